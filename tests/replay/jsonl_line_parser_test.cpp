// The data.jsonl line kinds as a table: each line, what the sample holds
// afterwards and what is warned.
#include "replay/jsonl_line_parser.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/error_text.hpp"
#include "replay_fixture.hpp"

namespace {

using odometry::InputSample;
using odometry::JsonlLineParser;

using Check = std::function<void(const InputSample&)>;

// One table row: a data.jsonl line, the check run on the parsed sample and a piece of the expected
// standard error; each row becomes a test named after it.
struct Case {
    const char* name;
    std::string line;
    Check check;          // empty: the sample must come back cleared
    std::string warning;  // a piece of the expected standard error; empty: nothing written
};

// With this printer, gtest shows a row by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// When the optional is empty, ASSERT_TRUE ends this helper before v is read.
void expectVector(const util::Optional<quorvane::Vector3d>& v, double x, double y, double z) {
    ASSERT_TRUE(v);
    EXPECT_EQ(v->x, x);
    EXPECT_EQ(v->y, y);
    EXPECT_EQ(v->z, z);
}

// Diagonal a, b, c and exactly 0 elsewhere; a gps accuracy of 2, for example, gives 4, 4, 4.
void expectDiagonal(const odometry::Matrix3d& m, double a, double b, double c) {
    const double d[3] = {a, b, c};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(m[r][k], r == k ? d[r] : 0.0) << r << "," << k;
    }
}

// True for a line that parses but fills nothing: the time is set, with no content and no skip
// flag.
bool onlyTime(const InputSample& s, double t) { return s.time == t && !odometry::hasContent(s) && !s.shouldSkip; }

// Each row gets a new temporary folder as its recording folder, which lidar and descriptor paths
// must stay inside.
class Parsing : public testing::TestWithParam<Case> {
protected:
    test::TempFolder folder;
    CommandLineParameters parameters{0, nullptr, true};
};

TEST_P(Parsing, FillsTheSampleOfItsLineKind) {
    const Case& c = GetParam();
    const auto parser = JsonlLineParser::build(folder.path(), parameters, false, "data.jsonl");
    InputSample sample = odometry::InputSample();
    sample.altitude = 5.0f;  // the parser clears what the sample held
    // 17 is the line number handed to parse, and the warnings quote it back.
    const std::string warnings = test::stderrOf([&] { parser->parse(c.line, 17, sample); });
    if (c.check) {
        c.check(sample);
    } else {
        // With no check, the sample must hold time 0 and nothing else, which also shows that the
        // altitude set above was cleared.
        EXPECT_TRUE(onlyTime(sample, 0.0));
    }
    // An expected warning is matched as a substring; an empty one requires standard error to stay
    // empty.
    if (c.warning.empty()) {
        EXPECT_EQ(warnings, "");
    } else {
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
}

// Lines that parse come first and malformed ones after the comment near the end; each row is a
// separate test case.
const Case kLines[] = {
    {"Header", R"({"sdkVersion":"1.53.1","version":"1.0.0"})", nullptr, ""},
    {"HeaderWithTime", R"({"time":3.0,"version":"1.0.0"})", nullptr, ""},
    {"NoTime", R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})", nullptr, ""},
    {"NotAnObject", R"([1,2,3])", nullptr, ""},
    {"UnknownKind", R"({"somethingNew":{"a":1},"time":2.5})", [](auto& s) { EXPECT_TRUE(onlyTime(s, 2.5)); }, ""},
    {"DroppedFrame", R"({"droppedFrame":true,"time":0.25})", [](auto& s) { EXPECT_TRUE(onlyTime(s, 0.25)); }, ""},
    {"Depth", R"({"depth":{"x":1},"time":1.0})", [](auto& s) { EXPECT_TRUE(onlyTime(s, 1.0)); }, ""},
    {"Gyroscope", R"({"sensor":{"type":"gyroscope","values":[0.5,1.0,2.0]},"time":3.0})",
        [](auto& s) {
            // A gyro line sets only the gyroscope; the altitude set before parsing is gone.
            EXPECT_EQ(s.time, 3.0);
            expectVector(s.gyroscope, 0.5, 1, 2);
            EXPECT_FALSE(s.accelerometer);
            EXPECT_FALSE(s.altitude);
        },
        ""},
    {"AccelerometerWithExtraKeys",
        R"({"extra":[1],"sensor":{"note":"x","type":"accelerometer","values":[0.01,9.81,-0.3,7]},"time":1e-05})",
        [](auto& s) {
            // Extra keys are ignored, a fourth value is dropped, and the time may be written with
            // an exponent.
            EXPECT_EQ(s.time, 1e-05);
            expectVector(s.accelerometer, 0.01, 9.81, -0.3);
        },
        ""},
    {"Magnetometer", R"({"sensor":{"type":"magnetometer","values":[10,-20,30]},"time":1.0})",
        [](auto& s) { expectVector(s.magnetometer, 10, -20, 30); }, ""},
    {"Altitude", R"({"sensor":{"type":"altitude","values":0.10000000149011612},"time":1.0})",
        [](auto& s) { EXPECT_EQ(*s.altitude, 0.1f); }, ""},
    {"Heading", R"({"sensor":{"type":"heading","values":271.5},"time":1.0})",
        [](auto& s) { EXPECT_EQ(*s.heading, 271.5f); }, ""},
    {"HeadingAsTheRecorderWritesIt", R"({"sensor":{"type":"heading","values":[271.5]},"time":1.0})",
        [](auto& s) { EXPECT_EQ(*s.heading, 271.5f); }, ""},
    {"SpeedWithoutVariance", R"({"sensor":{"type":"speed","values":3.5},"time":1.0})",
        [](auto& s) {
            EXPECT_EQ(s.speed->speed, 3.5f);
            EXPECT_EQ(s.speed->variance, -1.0f);
        },
        ""},
    {"SpeedWithVariance", R"({"sensor":{"type":"speed","values":3.5,"variance":0.25},"time":1.0})",
        [](auto& s) { EXPECT_EQ(s.speed->variance, 0.25f); }, ""},
    {"UnknownSensor", R"({"sensor":{"type":"thermometer","values":20},"time":1.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 1.0)); }, ""},
    {"BarometerWithoutTemperature", R"({"barometer":{"pressureHectopascals":1013.25},"time":1.0})",
        [](auto& s) {
            // The pressure is required (see PressureMissing below), but the temperature may be
            // absent.
            EXPECT_EQ(s.barometer->pressureHectopascals, 1013.25);
            EXPECT_FALSE(s.barometer->temperatureKelvins);
        },
        ""},
    {"BarometerWithTemperature", R"({"barometer":{"pressureHectopascals":1000,"temperatureKelvins":293.15},"time":1})",
        [](auto& s) { EXPECT_EQ(*s.barometer->temperatureKelvins, 293.15); }, ""},
    {"FramesOfCameraTwoOnly",
        R"({"frames":[{"cameraInd":2,"colorFormat":"gray","width":8,"height":4}],"number":5,"time":2.0})",
        [](auto& s) {
            // Camera 2 alone gives three entries, index + 1; cameras 0 and 1 get placeholders with
            // the line's time, -1 for unknown numbers and BGR.
            EXPECT_EQ(s.frameNumber, 5);
            ASSERT_EQ(s.frames->size(), 3u);
            for (int k = 0; k < 2; ++k) {
                const InputSample::Frame& f = s.frames->at(k);
                EXPECT_EQ(f.time, 2.0);
                EXPECT_EQ(f.focalLengthX, -1);
                EXPECT_EQ(f.colorFormat, quorvane::ColorFormat::BGR);
                EXPECT_EQ(f.width, -1);
                EXPECT_EQ(f.depthScale, -1);
            }
            const InputSample::Frame& f = s.frames->at(2);
            EXPECT_EQ(f.colorFormat, quorvane::ColorFormat::GRAY);
            EXPECT_EQ(f.width, 8);
            EXPECT_EQ(f.depthWidth, 8) << "the image size when no depth size is given";
            EXPECT_EQ(f.depthHeight, 4);
            EXPECT_FALSE(s.shouldSkip);
            EXPECT_FALSE(s.images) << "the reader never fills images";
        },
        ""},
    {"FrameEntryKeys",
        R"({"frames":[{"aligned":false,"cameraInd":0,"cameraParameters":{"focalLengthX":400,"focalLengthY":410,"focalLength":500,"principalPointX":320.5,"principalPointY":null},"colorFormat":"gray16","depthHeight":240,"depthScale":0.001,"depthWidth":320,"descriptorPath":"freak1/00000003.bin","exposureTimeSeconds":0.004999999888241291,"features":[{"id":7,"point":[1.5,2.25]},{"id":-2,"point":[0.1,3]}],"gain":2.0,"height":480,"missingBitmap":true,"time":1.25,"width":640}],"number":3,"shouldSkip":true,"time":1.0})",
        [](auto& s) {
            // Every frame key at once. The entry's own time 1.25 overrides the line's 1.0,
            // focalLength 500 is ignored because both focal lengths are given, a null principal
            // point stays -1, and aligned false with a depth scale gives unaligned depth.
            EXPECT_TRUE(s.shouldSkip);
            const InputSample::Frame& f = s.frames->at(0);
            EXPECT_EQ(f.time, 1.25);
            EXPECT_EQ(f.focalLengthX, 400);
            EXPECT_EQ(f.focalLengthY, 410) << "focalLength is read only without both focal lengths";
            EXPECT_EQ(f.principalPointX, 320.5);
            EXPECT_EQ(f.principalPointY, -1) << "null is not given";
            EXPECT_EQ(f.colorFormat, quorvane::ColorFormat::GRAY16);
            EXPECT_TRUE(f.hasDepth);
            EXPECT_EQ(f.depthScale, 0.001);
            EXPECT_TRUE(f.unalignedDepth);
            EXPECT_EQ(f.width, 640);
            EXPECT_EQ(f.depthWidth, 320);
            EXPECT_EQ(f.depthHeight, 240);
            EXPECT_TRUE(f.missingBitmap);
            // 0.004999999888241291 is 0.005f written as a double, so it reads back as exactly that
            // float; the altitude row's value works the same way for 0.1f.
            EXPECT_EQ(*f.exposureTimeSeconds, 0.005f);
            EXPECT_EQ(*f.gain, 2.0f);
            EXPECT_EQ(f.descriptorPath, "freak1/00000003.bin");
            ASSERT_EQ(f.features.size(), 2u);
            // Feature ids may be negative, and points are stored as floats.
            EXPECT_EQ(f.features[0].id, 7);
            EXPECT_EQ(f.features[0].point.y, 2.25f);
            EXPECT_EQ(f.features[1].id, -2);
            EXPECT_EQ(f.features[1].point.x, 0.1f);
        },
        ""},
    {"OlderSingleFocalLength",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLength":500}}],"number":0,"time":1})",
        [](auto& s) {
            // A lone focalLength fills both axes.
            EXPECT_EQ(s.frames->at(0).focalLengthX, 500);
            EXPECT_EQ(s.frames->at(0).focalLengthY, 500);
        },
        ""},
    {"HasDepthFalseReadsNoDepth",
        R"({"frames":[{"cameraInd":0,"depthScale":0.001,"hasDepth":false}],"number":0,"time":1})",
        [](auto& s) {
            // hasDepth false wins over a depth scale, which then stays -1.
            EXPECT_FALSE(s.frames->at(0).hasDepth);
            EXPECT_EQ(s.frames->at(0).depthScale, -1);
        },
        ""},
    {"ZeroDepthScaleIsNoDepth", R"({"frames":[{"cameraInd":0,"depthScale":0.0,"aligned":false}],"number":0,"time":1})",
        [](auto& s) {
            // A scale of 0 means no depth, and aligned false then sets no unaligned flag.
            EXPECT_FALSE(s.frames->at(0).hasDepth);
            EXPECT_FALSE(s.frames->at(0).unalignedDepth);
        },
        ""},
    {"ColourFormatNames",
        R"({"frames":[{"cameraInd":0,"colorFormat":"none"},{"cameraInd":1,"colorFormat":"gray"},{"cameraInd":2,"colorFormat":"rgb"},{"cameraInd":3,"colorFormat":"rgba"},{"cameraInd":4,"colorFormat":"gray16"}],"number":0,"time":1})",
        [](auto& s) {
            using F = quorvane::ColorFormat;
            // By camera index: "none" to NONE, "gray" to GRAY, both "rgb" and "rgba" to RGB, and
            // "gray16" to GRAY16.
            const F want[] = {F::NONE, F::GRAY, F::RGB, F::RGB, F::GRAY16};
            for (int k = 0; k < 5; ++k) EXPECT_EQ(s.frames->at(k).colorFormat, want[k]) << k;
        },
        ""},
    {"LaterEntryOfACameraWins",
        R"({"frames":[{"cameraInd":1,"width":1},{"cameraInd":1,"width":2}],"number":0,"time":1})",
        [](auto& s) { EXPECT_EQ(s.frames->at(1).width, 2); }, ""},
    {"DescriptorPathOutsideTheFolder",
        R"({"frames":[{"cameraInd":0,"descriptorPath":"../../etc/passwd"}],"number":0,"time":1})",
        [](auto& s) { EXPECT_EQ(s.frames->at(0).descriptorPath, ""); }, "leaves the recording folder"},
    {"MissingLidarFile", R"({"lidar":{"dataFile":"lidar/000.bin","model":"Livox MID-70"},"time":4.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 4.0)); }, "Lidar data file(s) not found: "},
    {"LidarFileOutsideTheFolder", R"({"lidar":{"dataFile":"/etc/passwd","model":"Livox MID-70"},"time":4.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 4.0)); }, "leaves the recording folder"},
    {"GpsWithAccuracy", R"({"gps":{"accuracy":2,"altitude":12.5,"latitude":60.1,"longitude":24.9},"time":5.0})",
        [](auto& s) {
            // A gps accuracy of 2 becomes the variance 2 x 2 = 4 on each axis; with no orientation
            // the quaternion is all zero with variance -1, and the type is 0, the same as a pose
            // named gps.
            const quorvane::InputGlobalPose& g = *s.globalPose;
            EXPECT_EQ(g.time, 5.0);
            EXPECT_EQ(g.coordinates.latitude, 60.1);
            EXPECT_EQ(g.coordinates.longitude, 24.9);
            EXPECT_EQ(g.coordinates.altitude, 12.5);
            expectDiagonal(g.enuPositionCovariance, 4, 4, 4);
            EXPECT_EQ(g.enuOrientation.w, 0);
            EXPECT_EQ(g.enuOrientationVariance, -1);
            EXPECT_EQ(g.type, 0);
        },
        ""},
    {"RtkGpsWithVerticalAccuracyAndOrientation",
        R"({"rtkgps":{"accuracy":2,"verticalAccuracy":3,"altitude":1,"latitude":2,"longitude":3,"enuOrientation":{"w":0.5,"x":0.5,"y":-0.5,"z":0.5},"enuOrientationVariance":0.01},"time":5.0})",
        [](auto& s) {
            // Horizontal accuracy 2 gives 4 for east and north, and vertical accuracy 3 gives 9
            // for up.
            expectDiagonal(s.globalPose->enuPositionCovariance, 4, 4, 9);
            EXPECT_EQ(s.globalPose->enuOrientation.y, -0.5);
            EXPECT_EQ(s.globalPose->enuOrientationVariance, 0.01);
        },
        ""},
    {"GpsWithCovariance",
        R"({"gps":{"altitude":1,"latitude":2,"longitude":3,"accuracy":9,"enuPositionCovariance":[[1,0,0],[0,2,0],[0,0,3]]},"time":5.0})",
        [](auto& s) { expectDiagonal(s.globalPose->enuPositionCovariance, 1, 2, 3); }, ""},
    {"ExternalPose",
        R"({"externalPose":{"orientation":{"w":0.9238795325112867,"x":0.0,"y":0.0,"z":0.38268343236508984},"orientationVariance":0.001,"position":{"x":1.0,"y":2.0,"z":0.5},"positionCovariance":[[0.5,0.01,0.0],[0.01,0.5,0.0],[0.0,0.0,2.25]]},"time":6.0})",
        [](auto& s) {
            // Values are kept as the parsed doubles, and the whole covariance is kept,
            // off-diagonal terms included.
            const InputSample::Pose& p = *s.pose;
            EXPECT_EQ(p.pose.time, 6.0);
            EXPECT_EQ(p.pose.position.y, 2.0);
            EXPECT_EQ(p.pose.orientation.z, 0.38268343236508984);
            EXPECT_EQ(p.pose.orientation.w, 0.9238795325112867);
            EXPECT_EQ(p.orientationVariance, 0.001);
            EXPECT_EQ(p.positionCovariance[0][1], 0.01);
            EXPECT_EQ(p.positionCovariance[2][2], 2.25);
        },
        ""},
    {"ExternalPoseDefaults", R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":6.0})",
        [](auto& s) {
            // These are the defaults when only a position is given.
            EXPECT_EQ(s.pose->orientationVariance, 1);
            expectDiagonal(s.pose->positionCovariance, 1, 1, 1);
            EXPECT_EQ(s.pose->pose.orientation.w, 0) << "no orientation: all zero";
        },
        ""},
    {"ExternalPoseWithLatitude", R"({"externalPose":{"altitude":1,"latitude":2,"longitude":3},"time":6.0})",
        [](auto& s) {
            // With a latitude instead of a position, the line becomes a global pose of type 0, not
            // a pose.
            EXPECT_EQ(s.globalPose->type, 0);
            EXPECT_FALSE(s.pose);
        },
        ""},
    {"ExternalPoseWithInvalidPosition", R"({"externalPose":{"position":{"x":null,"y":2,"z":3}},"time":6.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 6.0)); }, "Quorvane WARN: Invalid position in `externalPose` pose.\n"},
    {"ExternalPoseWithInvalidOrientation",
        R"({"externalPose":{"orientation":{"y":1},"position":{"x":1,"y":2,"z":3}},"time":6.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 6.0)); }, "Quorvane WARN: Invalid orientation in `externalPose` pose.\n"},
    {"ExternalPoseWithoutPosition", R"({"externalPose":{"orientation":{"w":1,"x":0,"y":0,"z":0}},"time":6.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 6.0)); }, ""},
    {"NamedPoseOfTheExternalPoseName",
        R"({"pose":{"name":"externalPose","orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3}},"time":6.0})",
        [](auto& s) { EXPECT_EQ(s.pose->pose.position.z, 3); }, ""},
    {"NamedPoseOfAnotherName",
        R"({"pose":{"name":"camera","orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":1,"y":2,"z":3}},"time":6.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 6.0)); }, ""},
    {"WgsPoseGroundTruth",
        R"({"pose":{"altitude":1,"enuOrientation":{"w":1,"x":0,"y":0,"z":0},"latitude":2,"longitude":3,"name":"groundTruth"},"time":7.0})",
        [](auto& s) {
            // A pose line with a latitude takes its global pose type from its name: groundTruth 2,
            // external 1, gps 0, and any other name nothing. Without accuracy or covariance, the
            // position covariance is identity.
            EXPECT_EQ(s.globalPose->type, 2);
            EXPECT_EQ(s.globalPose->enuOrientation.w, 1);
            EXPECT_EQ(s.globalPose->enuOrientationVariance, -1);
            expectDiagonal(s.globalPose->enuPositionCovariance, 1, 1, 1);
        },
        ""},
    {"WgsPoseGps",
        R"({"pose":{"altitude":12.5,"enuPositionCovariance":[[0.5,0.01,0.0],[0.01,0.5,0.0],[0.0,0.0,2.25]],"latitude":60.1,"longitude":24.9,"name":"gps"},"time":7.0})",
        [](auto& s) {
            // A given covariance is kept whole, and no orientation leaves w at 0.
            EXPECT_EQ(s.globalPose->type, 0);
            EXPECT_EQ(s.globalPose->enuPositionCovariance[1][0], 0.01);
            EXPECT_EQ(s.globalPose->enuOrientation.w, 0);
        },
        ""},
    {"WgsPoseExternal",
        R"({"pose":{"altitude":1,"enuOrientationVariance":0.5,"latitude":2,"longitude":3,"name":"external"},"time":7.0})",
        [](auto& s) {
            EXPECT_EQ(s.globalPose->type, 1);
            EXPECT_EQ(s.globalPose->enuOrientationVariance, 0.5);
        },
        ""},
    {"WgsPoseOfAnotherName", R"({"pose":{"altitude":1,"latitude":2,"longitude":3,"name":"camera"},"time":7.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 7.0)); }, ""},
    {"Trigger", R"({"time":8.0,"trigger":{"tag":12}})", [](auto& s) { EXPECT_EQ(s.triggerTag, 12); }, ""},
    {"TriggerWithoutTag", R"({"time":8.0,"trigger":{}})", [](auto& s) { EXPECT_TRUE(onlyTime(s, 8.0)); }, ""},
    {"VpsMoreRaysThanPoints",
        R"({"time":9.0,"vps":{"points":[[1,2,3],[4,5,6],[7,8,9]],"rays":[[0,0,1],[0,1,0],[1,0,0],[1,1,1],[2,2,2]]}})",
        [](auto& s) {
            // Three points and five rays give three matches, the two extra rays being dropped.
            // Without variances each match has -1, and the camera index falls back to the
            // parameters' default, 0 here.
            EXPECT_EQ(s.vpsCameraIndex, 0) << "the default VPS camera index";
            ASSERT_EQ(s.vpsPoints->size(), 3u);
            EXPECT_EQ(s.vpsPoints->at(2).point.x, 7);
            EXPECT_EQ(s.vpsPoints->at(1).ray.y, 1);
            for (const auto& m : *s.vpsPoints) EXPECT_EQ(m.variance, -1);
            EXPECT_FALSE(s.vpsWgsPoints);
            EXPECT_FALSE(s.pose);
        },
        ""},
    {"VpsWgsWithVariances",
        R"({"time":9.0,"vps":{"cameraInd":1,"latLonAlt":[[60.1,24.9,10.0],[60.2,25.0,11.0]],"rays":[[0,0,1],[0,1,0]],"variances":[0.5,2.0,3.0]}})",
        [](auto& s) {
            // Two coordinates, two rays and three variances give two matches, each variance taken
            // by index and the third unused.
            EXPECT_EQ(s.vpsCameraIndex, 1);
            ASSERT_EQ(s.vpsWgsPoints->size(), 2u);
            EXPECT_EQ(s.vpsWgsPoints->at(1).coordinates.longitude, 25.0);
            EXPECT_EQ(s.vpsWgsPoints->at(1).variance, 2.0);
        },
        ""},
    {"VpsWithPointsAndLatLonAlt", R"({"time":9.0,"vps":{"latLonAlt":[[1,2,3]],"points":[[1,2,3]],"rays":[[0,0,1]]}})",
        [](auto& s) {
            // The entry with both point kinds is skipped, yet the camera index is 0 rather than
            // the cleared -1.
            EXPECT_FALSE(s.vpsPoints);
            EXPECT_FALSE(s.vpsWgsPoints);
            EXPECT_EQ(s.vpsCameraIndex, 0);
        },
        "Quorvane WARN: vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is "
        "skipped\n"},
    {"ExternalVelocity",
        R"({"externalVelocity":{"velocity":{"x":1.5,"y":-2.0,"z":0.25},"velocityCovariance":[[0.1,0,0],[0,0.2,0],[0,0,0.3]]},"time":10.0})",
        [](auto& s) {
            // A velocity covariance is read whole, and without one it is identity.
            EXPECT_EQ(s.velocity->velocity.x, 1.5);
            expectDiagonal(s.velocity->covariance, 0.1, 0.2, 0.3);
        },
        ""},
    {"ExternalVelocityWithoutCovariance", R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3}},"time":10.0})",
        [](auto& s) { expectDiagonal(s.velocity->covariance, 1, 1, 1); }, ""},
    {"WorldMagneticField", R"({"time":11.0,"worldMagneticField":{"vector":[20.5,-1,40]}})",
        [](auto& s) { expectVector(s.worldMagneticField, 20.5, -1, 40); }, ""},
    {"GroundTruthPassThrough", R"({"groundTruth":{"position":{"x":1}},"time":12.0})",
        [](auto& s) { EXPECT_EQ(*s.jsonLine, R"({"groundTruth":{"position":{"x":1}},"time":12.0})"); }, ""},
    {"OutputPreviousBecomesOutput", R"({"outputPrevious":{"outputPrevious":1},"time":12.0})",
        [](auto& s) { EXPECT_EQ(*s.jsonLine, R"({"output":{"outputPrevious":1},"time":12.0})"); }, ""},
    {"GlobalPoseWithoutRecordingInit", R"({"globalPose":{"coordinates":{}},"time":13.0})",
        [](auto& s) { EXPECT_TRUE(onlyTime(s, 13.0)); }, ""},
    // Malformed lines: skipped, the line number named, the sample cleared.
    {"NotJson", R"({"time":1.0,)", nullptr,
        "Quorvane WARN: Failed to parse JSONL input: `{\"time\":1.0,`\nQuorvane WARN: exception line 17 of data.jsonl: "
        "[json.exception.parse_error."},
    {"EmptyLine", "", nullptr, "Failed to parse JSONL input: ``"},
    {"InvalidUtf8", "{\"pose\":{\"name\":\"\xff\"},\"time\":1}", nullptr, "exception line 17 of data.jsonl"},
    {"TimeNotANumber", R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":"3"})", nullptr,
        "Quorvane WARN: Skipped line 17 of data.jsonl: `time` is not a number\n"},
    {"TimeNull", R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":null})", nullptr, "`time` is not a number"},
    {"TimeInfinite", R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":1e999})", nullptr,
        "number overflow parsing '1e999'"},
    {"ValueNull", R"({"sensor":{"type":"gyroscope","values":[null,2,3]},"time":1})", nullptr,
        "`sensor.values` is not a number"},
    {"ValueInfinite", R"({"sensor":{"type":"accelerometer","values":[1,-1e400,3]},"time":1})", nullptr,
        "Failed to parse JSONL input"},
    {"ValuesTooShort", R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})", nullptr,
        "`sensor.values` is too short"},
    {"EmptyAltitudeArray", R"({"sensor":{"type":"altitude","values":[]},"time":1})", nullptr,
        "`sensor.values` is too short"},
    {"ValuesMissing", R"({"sensor":{"type":"gyroscope"},"time":1})", nullptr, "`values` is missing"},
    {"SensorNotAnObject", R"({"sensor":"gyroscope","time":1})", nullptr, "`type` is in a value that is not an object"},
    {"AltitudeBeyondFloat", R"({"sensor":{"type":"altitude","values":1e300},"time":1})", nullptr,
        "`sensor.values` is beyond the range of a float"},
    {"PressureMissing", R"({"barometer":{"temperatureKelvins":290},"time":1})", nullptr,
        "`pressureHectopascals` is missing"},
    {"FramesNotAnArray", R"({"frames":{"cameraInd":0},"number":0,"time":1})", nullptr, "`frames` is not an array"},
    {"FrameWithoutCameraIndex", R"({"frames":[{"width":4}],"number":0,"time":1})", nullptr, "`cameraInd` is missing"},
    {"FractionalCameraIndex", R"({"frames":[{"cameraInd":0.5}],"number":0,"time":1})", nullptr,
        "`cameraInd` is not an integer"},
    {"WidthOutOfRange", R"({"frames":[{"cameraInd":0,"width":1e20}],"number":0,"time":1})", nullptr,
        "`width` is out of range"},
    {"FeatureIdOutOfRange",
        R"({"frames":[{"cameraInd":0,"features":[{"id":4294967296,"point":[1,2]}]}],"number":0,"time":1})", nullptr,
        "`features[].id` is out of range"},
    {"FrameNumberAsText", R"({"frames":[],"number":"3","time":1})", nullptr, "`number` is not a number"},
    {"GpsWithoutLatitude", R"({"gps":{"altitude":1,"longitude":3},"time":1})", nullptr, "`latitude` is missing"},
    {"VpsVariancesTooShort",
        R"({"time":1,"vps":{"points":[[1,2,3],[4,5,6]],"rays":[[0,0,1],[0,1,0]],"variances":[1]}})", nullptr,
        "`vps.variances` is too short"},
    {"VelocityNotFinite", R"({"externalVelocity":{"velocity":{"x":1,"y":1e999,"z":3}},"time":1})", nullptr,
        "number overflow parsing '1e999'"},
    {"CovarianceRowTooShort",
        R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3},"velocityCovariance":[[1,0,0],[0,1],[0,0,1]]},"time":1})",
        nullptr, "`externalVelocity.velocityCovariance` is too short"},
};

// Rows are named by their name field, which gtest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(LineKinds, Parsing, testing::ValuesIn(kLines),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Lines that refuse the recording: an error, after a warning that names the line.
struct Refusal {
    // A row: the line, and the exact error text its parse must throw.
    const char* name;
    std::string line;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.name; }

// No fixture state: each test makes its own folder and parser.
class Refusing : public testing::TestWithParam<Refusal> {};

TEST_P(Refusing, ThrowsTheErrorAfterAWarningWithTheLineNumber) {
    test::TempFolder folder;
    // points.bin exists so that the lidar row finds its data file and reaches the model.
    test::writeFile(folder / "points.bin", std::string(19, '\0'));
    CommandLineParameters parameters(0, nullptr, true);
    const auto parser = JsonlLineParser::build(folder.path(), parameters, false, "data.jsonl");
    InputSample sample;
    std::string error;
    const std::string warnings =
        test::stderrOf([&] { error = test::errorText([&] { parser->parse(GetParam().line, 4, sample); }); });
    EXPECT_EQ(error, GetParam().error);
    EXPECT_NE(warnings.find("line 4 of data.jsonl"), std::string::npos) << warnings;
}

// Unknown colour names, a frames line without number, camera indices 5 and -1 (0 to 4 parse in the
// table above) and an unknown lidar model each refuse the recording rather than skip the line.
const Refusal kRefusals[] = {
    {"UnknownColourName", R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":0,"time":1})",
        "Quorvane error: Unsupported recorder color format bgr"},
    {"EncodedH264", R"({"frames":[{"cameraInd":0,"colorFormat":"encoded_h264"}],"number":0,"time":1})",
        "Quorvane error: Unsupported recorder color format encoded_h264"},
    {"FramesWithoutNumber", R"({"frames":[{"cameraInd":0}],"time":1})",
        "Quorvane error: `frames` line does not contain field `number`."},
    {"CameraIndexFive", R"({"frames":[{"cameraInd":5}],"number":0,"time":1})", "Quorvane error: x:1203"},
    {"NegativeCameraIndex", R"({"frames":[{"cameraInd":-1}],"number":0,"time":1})", "Quorvane error: x:1203"},
    {"UnknownLidarModel", R"({"lidar":{"dataFile":"points.bin","model":"Velodyne"},"time":1})",
        "Quorvane error: Unknown lidar model `Velodyne`."},
};

INSTANTIATE_TEST_SUITE_P(Lines, Refusing, testing::ValuesIn(kRefusals),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Built with true as the fourth argument, the parser reads globalPose lines; built with false, as
// in the table, such a line gives only its time. A line with both a globalPose and a gyro sensor
// fills just the global pose.
TEST(JsonlLineParser, RecordedGlobalPosesAreReadOnlyForRecordingInitialisation) {
    test::TempFolder folder;
    CommandLineParameters parameters(0, nullptr, true);
    const auto parser = JsonlLineParser::build(folder.path(), parameters, true, "data.jsonl");
    InputSample s;
    parser->parse(
        R"({"globalPose":{"coordinates":{"altitude":3,"latitude":1,"longitude":2},"enuPositionCovariance":[[2,0,0],[0,2,0],[0,0,2]],"orientation":{"w":1,"x":0,"y":0,"z":0},"velocity":{"x":1,"y":2,"z":3}},"sensor":{"type":"gyroscope","values":[1,2,3]},"time":20.0})",
        1, s);
    ASSERT_TRUE(s.recordedGlobalPose);
    EXPECT_FALSE(s.gyroscope) << "the first matching kind fills the sample";
    EXPECT_EQ(s.recordedGlobalPose->time, 20.0);
    EXPECT_EQ(s.recordedGlobalPose->coordinates.longitude, 2);
    EXPECT_EQ(s.recordedGlobalPose->velocity->z, 3);
    EXPECT_EQ(s.recordedGlobalPose->orientation->w, 1);
    expectDiagonal(s.recordedGlobalPose->positionCovariance, 2, 2, 2);
    // Without a velocityCovariance, the velocity covariance is identity.
    expectDiagonal(s.recordedGlobalPose->velocityCovariance, 1, 1, 1);
    // Reusing s: a second line without altitude, orientation or velocity leaves no recorded pose,
    // so parse drops what the first line set.
    const std::string warnings = test::stderrOf(
        [&] { parser->parse(R"({"globalPose":{"coordinates":{"latitude":1,"longitude":2}},"time":20.0})", 2, s); });
    EXPECT_FALSE(s.recordedGlobalPose) << "coordinates, orientation and velocity are required";
    EXPECT_NE(warnings.find("`altitude` is missing"), std::string::npos) << warnings;
}

// The parser keeps state across calls, so order matters: an external pose is read, then a VPS
// entry with a pose replaces it, and from then on external poses are ignored.
TEST(JsonlLineParser, ExternalPosesStopOnceVpsPosesAreRead) {
    test::TempFolder folder;
    CommandLineParameters parameters(0, nullptr, true);
    // With vpsUsePose on, the VPS pose is read, and the default camera index 2 applies because the
    // entry names none.
    parameters.parameters.odometry.vpsUsePose = true;
    parameters.parameters.odometry.vpsDefaultCameraIndex = 2;
    const auto parser = JsonlLineParser::build(folder.path(), parameters, false, "data.jsonl");
    const std::string external = R"({"externalPose":{"position":{"x":1,"y":2,"z":3}},"time":1.0})";
    InputSample s;
    parser->parse(external, 1, s);
    EXPECT_TRUE(s.pose);
    parser->parse(
        R"({"time":2.0,"vps":{"points":[],"rays":[],"pose":{"orientationVariance":0.5,"position":{"x":4,"y":5,"z":6}}}})",
        2, s);
    EXPECT_EQ(s.vpsCameraIndex, 2);
    // Empty point and ray lists still give a present, empty match list.
    EXPECT_TRUE(s.vpsPoints->empty());
    ASSERT_TRUE(s.pose);
    EXPECT_EQ(s.pose->pose.position.x, 4);
    EXPECT_EQ(s.pose->orientationVariance, 0.5);
    parser->parse(external, 3, s);
    EXPECT_TRUE(onlyTime(s, 1.0)) << "external poses stop";
}

// The same missing file parsed three times warns once, with the path joined to the recording
// folder.
TEST(JsonlLineParser, TheMissingLidarFileWarningComesOnce) {
    test::TempFolder folder;
    CommandLineParameters parameters(0, nullptr, true);
    const auto parser = JsonlLineParser::build(folder.path(), parameters, false, "data.jsonl");
    InputSample s;
    const std::string warnings = test::stderrOf([&] {
        for (int k = 0; k < 3; ++k)
            parser->parse(R"({"lidar":{"dataFile":"a.bin","model":"Livox MID-70"},"time":1})", k, s);
    });
    EXPECT_EQ(warnings, "Quorvane WARN: Lidar data file(s) not found: " + folder.path() + "/a.bin\n");
}

TEST(JsonlLineParser, ALidarFileLinkedOutsideTheFolderIsNotRead) {
    // A link inside the recording folder points into another folder; the target's location
    // decides, so nothing is read and a warning is written.
    test::TempFolder folder, elsewhere;
    // The target holds data, so only its location keeps it from being read.
    test::writeFile(elsewhere / "secret.bin", std::string(19 * 4, '\1'));
    std::filesystem::create_symlink(elsewhere / "secret.bin", folder / "points.bin");
    CommandLineParameters parameters(0, nullptr, true);
    const auto parser = JsonlLineParser::build(folder.path(), parameters, false, "data.jsonl");
    InputSample s;
    const std::string warnings = test::stderrOf(
        [&] { parser->parse(R"({"lidar":{"dataFile":"points.bin","model":"Livox MID-70"},"time":1})", 1, s); });
    EXPECT_FALSE(s.lidar);
    EXPECT_NE(warnings.find("leaves the recording folder"), std::string::npos) << warnings;
}

}  // namespace
