// The engine's VIO output: camera poses and the output JSON, byte for byte.
// tests/python/test_api_types.py parses the same JSON with Python's json.
#include "api/vio_output.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/output_json_extras.hpp"
#include "common/error_text.hpp"
#include "sample_output.hpp"
#include "util/type_conversions.hpp"

namespace {

// A rigid transform with identity rotation and the given translation, used as a camera-to-output
// entry.
api::Matrix4Array translationPose(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
    return util::matrix4ToArray(m);
}

std::vector<std::string> topLevelKeys(const std::string& text) {
    // Parsing with ordered_json preserves the key order of the text. The expected key lists below
    // are alphabetical.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);  // keeps the text's key order
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

// A 640×480 pinhole with focal length 400 and centre (320, 240).
std::shared_ptr<const quorvane::Camera> someCamera() {
    return quorvane::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480);
}

TEST(OutputJson, FullOutputIsByteExact) {
    api::Output output;
    test::fillSampleOutput(output, true);
    // Compared character for character, so number formatting, key order and null for NaN all
    // matter.
    EXPECT_EQ(output.asJson(), test::sampleOutputJson());
}

TEST(OutputJson, GlobalPoseOnlyWhenPresent) {
    api::Output output;
    test::fillSampleOutput(output, false);
    // With globalPose null its key is missing. With the output's default relocalizing and
    // worldIndex values, neither of those keys appears either.
    const std::vector<std::string> expected = {"acceleration", "angularVelocity", "orientation", "position",
        "positionCovariance", "status", "time", "velocity", "velocityCovariance"};
    EXPECT_EQ(topLevelKeys(output.asJson()), expected);
}

// The SLAM's marks are written only when set: relocalizing when true, the
// world when it is not the first.
TEST(OutputJson, RelocalizingAndTheWorldOnlyWhenSet) {
    api::Output output;
    test::fillSampleOutput(output, false);
    // The three cases: only relocalizing, only a world index of 3, and both.
    for (const auto& [relocalizing, world] : {std::pair{true, 0}, std::pair{false, 3}, std::pair{true, 1}}) {
        output.relocalizing = relocalizing;
        output.worldIndex = world;
        const nlohmann::json json = nlohmann::json::parse(output.asJson());
        EXPECT_EQ(json.contains("relocalizing"), relocalizing);
        if (relocalizing) {
            EXPECT_EQ(json["relocalizing"], true);
        }
        // World index 0 is never written; any other value is written as a number.
        EXPECT_EQ(json.contains("worldIndex"), world != 0);
        if (world != 0) {
            EXPECT_EQ(json["worldIndex"], world);
        }
    }
}

TEST(OutputJson, StatusWordsAndInvalidStatuses) {
    api::Output output;
    test::fillSampleOutput(output, false);
    const std::pair<quorvane::TrackingStatus, std::string> words[] = {{quorvane::TrackingStatus::INIT, "INIT"},
        {quorvane::TrackingStatus::TRACKING, "TRACKING"}, {quorvane::TrackingStatus::LOST_TRACKING, "LOST_TRACKING"}};
    for (const auto& [status, word] : words) {
        output.status = status;
        EXPECT_EQ(nlohmann::json::parse(output.asJson())["status"], word);
    }
    // 3 is none of the three named statuses checked above, so asJson fails with this message
    // instead of writing a word.
    output.status = static_cast<quorvane::TrackingStatus>(3);
    EXPECT_EQ(test::errorText([&] { output.asJson(); }), "Quorvane error: invalid tracking status");

    output.status = quorvane::TrackingStatus::TRACKING;
    auto global = test::sampleGlobalPose();
    output.globalPose = global;
    for (const auto& [status, word] :
        {std::pair{quorvane::GnssVioOutputStatus::VIO, "VIO"}, std::pair{quorvane::GnssVioOutputStatus::VPS, "VPS"}}) {
        global->status = status;
        EXPECT_EQ(nlohmann::json::parse(output.asJson())["globalPose"]["status"], word);
    }
    // A status of −1 fails with its own message, distinct from the tracking-status one.
    global->status = static_cast<quorvane::GnssVioOutputStatus>(-1);
    EXPECT_EQ(test::errorText([&] { output.asJson(); }), "Quorvane error: invalid GnssVioOutputStatus status");
}

TEST(OutputJson, BaseClassWritesNothing) {
    // A user subclass that overrides only getCameraPose inherits an asJson that returns the empty
    // string.
    struct UserOutput : quorvane::VioOutput {
        quorvane::CameraPose getCameraPose(int) const override { return {}; }
    };
    EXPECT_EQ(UserOutput().asJson(), "");
}

class OutputJsonExtrasTest : public ::testing::Test {
protected:
    // Every diagnostic field is set. The pose trail holds two entries, the newer time first.
    OutputJsonExtrasTest() {
        test::fillSampleOutput(output, true);
        api::OutputDiagnostics& d = output.diagnostics;
        d.focalLength = 400.5f;
        d.gyroscopeBias = {0.001, -0.002, 0.5};
        d.accelerometerBias = {0.1, 0.2, 0.3};
        d.accelerometerTransform = {1, 1, 1};
        d.gyroscopeBiasVariance = {1e-6, 1e-6, 1e-6};
        d.stationaryImu = true;
        d.trackingQuality = 0.75f;
        d.hasAboveGroundLevel = true;
        d.aboveGroundLevelMeters = 1.25;
        output.poseTrail = {{1234.0, {1, 2, 3}, {0, 0, 0, 1}}, {1233.5, {0, 0, 0}, {0, 0, 1, 0}}};
    }

    std::string withExtras(bool poseTrail) {
        // The numbers 10.5 and 7.25 appear as travelledDistance and travelledDistanceXY in the
        // written JSON. The text returned by update is stored in extraJson, and asJson merges it
        // with the output's own keys.
        output.extraJson = extras->update(output, 10.5, 7.25, poseTrail);
        return output.asJson();
    }

    api::Output output;
    std::unique_ptr<api::OutputJsonExtras> extras = api::OutputJsonExtras::build();
};

TEST_F(OutputJsonExtrasTest, FullKeyOrderAndValues) {
    const std::string text = withExtras(false);
    // After merging, the output's own keys and the extras' keys are interleaved in one
    // alphabetical order.
    const std::vector<std::string> expected = {"aboveGroundLevelMeters", "acceleration", "angularVelocity",
        "biasCovarianceDiagonal", "biasMean", "focalLength", "globalPose", "orientation", "poseTrail", "position",
        "positionCovariance", "stationary", "stationaryImu", "stationaryVisual", "status", "time", "trackingQuality",
        "travelledDistance", "travelledDistanceXY", "velocity", "velocityCovariance"};
    EXPECT_EQ(topLevelKeys(text), expected);
    // The output's own keys replace the extras' (the covariances are null in
    // the template); the pose trail stays an empty array; "stationary" is never
    // written.
    const std::string expectedParts[] = {R"("aboveGroundLevelMeters":1.25,)",
        R"("biasMean":{"accelerometerAdditive":{"x":0.1,"y":0.2,"z":0.3},)"
        R"("accelerometerTransform":{"x":1.0,"y":1.0,"z":1.0},)"
        R"("gyroscopeAdditive":{"x":0.001,"y":-0.002,"z":0.5}},)",
        R"("focalLength":400.5,)", R"("poseTrail":[],)",
        R"("positionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],)",
        R"("stationary":false,"stationaryImu":true,"stationaryVisual":false,)",
        R"("trackingQuality":0.75,"travelledDistance":10.5,"travelledDistanceXY":7.25,)"};
    // Each fragment must appear verbatim; the comparison is by substring, not by parsing.
    for (const std::string& part : expectedParts) EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(OutputJsonExtrasTest, AboveGroundLevelOnlyInOutputsThatCarryIt) {
    EXPECT_NE(withExtras(false).find("aboveGroundLevelMeters"), std::string::npos);
    // Clearing the flag drops the key, even though the value 1.25 stays set.
    output.diagnostics.hasAboveGroundLevel = false;
    EXPECT_EQ(withExtras(false).find("aboveGroundLevelMeters"), std::string::npos);
}

TEST_F(OutputJsonExtrasTest, PoseTrailInTrailOrder) {
    const std::string text = withExtras(true);
    // The entries appear in stored order (1234.0, then 1233.5), not sorted by time. The quaternion
    // {0, 0, 1, 0} is written with w 0 and z 1.
    EXPECT_NE(text.find(R"("poseTrail":[{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                        R"("position":{"x":1.0,"y":2.0,"z":3.0},"time":1234.0},)"
                        R"({"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0},)"
                        R"("position":{"x":0.0,"y":0.0,"z":0.0},"time":1233.5}],)"),
        std::string::npos)
        << text;
    // The next update rewrites the trail rather than appending to it.
    output.poseTrail.resize(1);
    // After resizing to one entry, the trail written holds one entry.
    EXPECT_EQ(nlohmann::json::parse(withExtras(true))["poseTrail"].size(), 1u);
}

TEST(OutputCameraPose, IdentityTransformGivesTheOutputPose) {
    api::Output output;
    test::fillSampleOutput(output, false);
    output.pose.orientation =
        util::copyQuaternion(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY())));
    output.velocity = {0.5, -1, 2};
    // With a zero transform the camera pose equals the output pose, including the sample position
    // (1, −2.25, 1e-05).
    output.cameraToOutput = {translationPose(0, 0, 0)};
    output.cameras = {someCamera()};

    const quorvane::CameraPose cameraPose = output.getCameraPose(0);
    EXPECT_EQ(cameraPose.pose.time, output.pose.time);
    EXPECT_NEAR(cameraPose.pose.position.x, 1, 1e-15);
    EXPECT_NEAR(cameraPose.pose.position.z, 0.00001, 1e-15);
    const double dot = util::copyQuaternion(cameraPose.pose.orientation)
                           .coeffs()
                           .dot(util::copyQuaternion(output.pose.orientation).coeffs());
    EXPECT_NEAR(std::abs(dot), 1, 1e-15);
    // The offset is zero, so ω × r vanishes and the camera takes the output's velocity unchanged.
    EXPECT_EQ(cameraPose.velocity.x, 0.5);
    EXPECT_EQ(cameraPose.velocity.y, -1);
    EXPECT_EQ(cameraPose.camera, output.cameras[0]);
}

TEST(OutputCameraPose, CameraVelocityOfARotatingFrame) {
    api::Output output;
    output.pose = {3, {0, 0, 0}, {0, 0, 0, 1}};
    output.velocity = {0, 0, 0};
    output.angularVelocity = {0, 0, 1};
    output.cameraToOutput = {translationPose(0, 0, 0), translationPose(0.1, 0, 0)};
    output.cameras = {someCamera(), someCamera()};
    // (0, 0, 1) × (0.1, 0, 0) = (0, 0.1, 0), so a camera at rest at an offset still moves at 0.1
    // along y.
    const quorvane::CameraPose cameraPose = output.getCameraPose(1);
    EXPECT_NEAR(cameraPose.pose.position.x, 0.1, 1e-15);
    EXPECT_NEAR(cameraPose.velocity.x, 0, 1e-15);
    EXPECT_NEAR(cameraPose.velocity.y, 0.1, 1e-15);
    EXPECT_NEAR(cameraPose.velocity.z, 0, 1e-15);
}

TEST(OutputCameraPose, CameraToWorldIsOutputPoseTimesCameraToOutput) {
    api::Output output;
    output.pose = {1, {4, 5, 6},
        util::copyQuaternion(Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, 2, 3).normalized())))};
    Eigen::Matrix4d output_T_camera = Eigen::Matrix4d::Identity();
    output_T_camera.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitX()).toRotationMatrix();
    output_T_camera.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.02, 0.01);
    output.cameraToOutput = {util::matrix4ToArray(output_T_camera)};
    output.cameras = {someCamera()};
    // world_T_camera = world_T_output · output_T_camera; the two must agree to 1e-14.
    const Eigen::Matrix4d expected = util::arrayToMatrix4(output.pose.asMatrix()) * output_T_camera;
    const Eigen::Matrix4d actual = util::arrayToMatrix4(output.getCameraPose(0).getCameraToWorldMatrix());
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(OutputCameraPose, UnknownCameraIndexThrowsOutOfRange) {
    api::Output output;
    output.cameraToOutput = {translationPose(0, 0, 0), translationPose(1, 0, 0)};
    // Index 1 has a transform but no camera, and it still throws.
    output.cameras = {someCamera()};  // shorter than the transforms
    for (int index : {-1, 1, 2}) {
        try {
            output.getCameraPose(index);
            ADD_FAILURE() << index;
        } catch (const std::out_of_range& e) {
            // Every bad index, including −1, must raise std::out_of_range with this message.
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
    // Index 0 is valid in both vectors.
    EXPECT_NO_THROW(output.getCameraPose(0));
}

}  // namespace
