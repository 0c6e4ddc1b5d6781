// Byte-exact data.jsonl lines of every kind but the frame lines: key order at
// every depth, number forms, optional keys.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_limit.hpp"
#include "recorder/jsonl_fixture.hpp"

namespace {

using quorvane::Vector3d;
using recorder::RecorderImpl;

// A symmetric covariance; kCovarianceJson is its exact written form, row by row, with whole values
// as 1.0 and 0.0.
const recorder::Matrix3 kCovariance{{{1.0, 0.5, 0.25}, {0.5, 2.0, 0.0}, {0.25, 0.0, 3.0}}};
const char* const kCovarianceJson = "[[1.0,0.5,0.25],[0.5,2.0,0.0],[0.25,0.0,3.0]]";
// Non-finite values are written as null, as the cases below show.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One line kind: a name printed on failure, the call that records it, and its exact expected text.
struct LineCase {
    const char* name;
    std::function<void(RecorderImpl&)> record;
    std::string expected;
};

// Splices the covariance JSON between the text before and after it.
std::string cov(const std::string& before, const std::string& after) { return before + kCovarianceJson + after; }

// Only type, orientation and orientation variance vary between cases. In the expected lines type 0
// is named "gps", 1 "external" and 2 "groundTruth".
quorvane::InputGlobalPose globalPose(int type, quorvane::Quaternion q, double orientationVariance) {
    quorvane::InputGlobalPose pose;
    pose.time = 4.0;
    pose.coordinates = {60.25, 24.5, 12.0};
    pose.enuPositionCovariance = kCovariance;
    pose.enuOrientation = q;
    pose.enuOrientationVariance = orientationVariance;
    pose.type = type;
    return pose;
}

// Static so every call returns the same cases in the same order. The test records them all into
// one recording, so case i matches line i + 1.
const std::vector<LineCase>& lineCases() {
    static const std::vector<LineCase> cases = {
        {"gyroscope",
            [](RecorderImpl& r) {
                r.recordGyro(3.0, Vector3d{0.5, 1.0, 2.0});
            },
            R"({"sensor":{"type":"gyroscope","values":[0.5,1.0,2.0]},"time":3.0})"},
        {"accelerometer",
            [](RecorderImpl& r) {
                // Exponents are written with at least two digits: 1e-7 becomes 1e-07.
                r.recordAcc(0.25, Vector3d{-9.81, 0.0, 1e-7});
            },
            R"({"sensor":{"type":"accelerometer","values":[-9.81,0.0,1e-07]},"time":0.25})"},
        {"magnetometer",
            [](RecorderImpl& r) {
                r.recordMagnetometer(1.0, Vector3d{20.0, -4.5, 40.0});
            },
            R"({"sensor":{"type":"magnetometer","values":[20.0,-4.5,40.0]},"time":1.0})"},
        {"altitude float widened, exponent time", [](RecorderImpl& r) { r.recordAltitude(1e-05, 0.1f); },
            R"({"sensor":{"type":"altitude","values":[0.10000000149011612]},"time":1e-05})"},
        {"heading", [](RecorderImpl& r) { r.recordHeading(2.0, 90.5f); },
            R"({"sensor":{"type":"heading","values":[90.5]},"time":2.0})"},
        {"speed", [](RecorderImpl& r) { r.recordSpeed(2.0, 1.5, 0.01); },
            R"({"sensor":{"type":"speed","values":[1.5],"variance":0.01},"time":2.0})"},
        {"non-finite numbers as null",
            [](RecorderImpl& r) {
                r.recordGyro(5.0, Vector3d{kNaN, kInf, -kInf});
            },
            R"({"sensor":{"type":"gyroscope","values":[null,null,null]},"time":5.0})"},
        {"number forms",
            [](RecorderImpl& r) {
                // A large whole time keeps all its digits plus .0, while 1.5e20 and 1e16 switch to
                // exponent form (1.5e+20, 1e+16).
                r.recordAcc(123456789012345.0, Vector3d{1.5e20, 0.0001, 1e16});
            },
            R"({"sensor":{"type":"accelerometer","values":[1.5e+20,0.0001,1e+16]},"time":123456789012345.0})"},
        {"barometer without temperature", [](RecorderImpl& r) { r.recordBarometer(1.0, 1013.25, {}); },
            R"({"barometer":{"pressureHectopascals":1013.25},"time":1.0})"},
        {"barometer with temperature", [](RecorderImpl& r) { r.recordBarometer(1.0, 1013.25, 293.15); },
            R"({"barometer":{"pressureHectopascals":1013.25,"temperatureKelvins":293.15},"time":1.0})"},
        {"world magnetic field",
            [](RecorderImpl& r) {
                // Keys are sorted, so "time" comes before "worldMagneticField".
                r.recordWorldMagneticField(2.0, Vector3d{1.0, 2.0, 3.0});
            },
            R"({"time":2.0,"worldMagneticField":{"vector":[1.0,2.0,3.0]}})"},
        {"external velocity",
            [](RecorderImpl& r) {
                r.recordVelocity(2.0, Vector3d{1.0, -2.0, 0.5}, kCovariance);
            },
            cov(R"({"externalVelocity":{"velocity":{"x":1.0,"y":-2.0,"z":0.5},"velocityCovariance":)",
                R"(},"time":2.0})")},
        {"external pose",
            [](RecorderImpl& r) {
                // The quaternion is given as x, y, z, w ({0.5, -0.5, 0.25, 0.75}) and written with
                // w first by key order.
                r.recordExternalPose(quorvane::Pose{7.5, {1.0, 2.0, 3.0}, {0.5, -0.5, 0.25, 0.75}}, kCovariance, 0.02);
            },
            cov(R"({"externalPose":{"orientation":{"w":0.75,"x":0.5,"y":-0.5,"z":0.25},"orientationVariance":0.02,)"
                R"("position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":)",
                R"(},"time":7.5})")},
        {"named local pose",
            [](RecorderImpl& r) {
                r.recordPose("lidar", quorvane::Pose{1.5, {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}});
            },
            R"({"pose":{"name":"lidar","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":1.5})"},
        {"named WGS pose, non-ASCII name as UTF-8",
            [](RecorderImpl& r) {
                // The name's non-ASCII bytes are written as they are, not as escapes.
                r.recordPoseWgs("m\xc3\xa4st", 3.0, {60.25, 24.5, 12.0}, quorvane::Quaternion{0.0, 0.0, 0.5, 0.5});
            },
            "{\"pose\":{\"altitude\":12.0,\"enuOrientation\":{\"w\":0.5,\"x\":0.0,\"y\":0.0,\"z\":0.5},"
            "\"latitude\":60.25,\"longitude\":24.5,\"name\":\"m\xc3\xa4st\"},\"time\":3.0}"},
        {"global pose with orientation and variance",
            [](RecorderImpl& r) {
                // Type 0 with variance 0.5: both orientation keys are written.
                r.recordGlobalPose(globalPose(0, {0.0, 0.0, 0.0, 1.0}, 0.5));
            },
            cov(R"({"pose":{"altitude":12.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                R"("enuOrientationVariance":0.5,"enuPositionCovariance":)",
                R"(,"latitude":60.25,"longitude":24.5,"name":"gps"},"time":4.0})")},
        {"global pose without orientation, ground truth",
            [](RecorderImpl& r) {
                // An all-zero quaternion writes no orientation, and variance -1.0 writes no
                // variance.
                r.recordGlobalPose(globalPose(2, {0.0, 0.0, 0.0, 0.0}, -1.0));
            },
            cov(R"({"pose":{"altitude":12.0,"enuPositionCovariance":)",
                R"(,"latitude":60.25,"longitude":24.5,"name":"groundTruth"},"time":4.0})")},
        {"global pose with a NaN orientation component, external",
            [](RecorderImpl& r) {
                // One NaN component still writes the orientation, with null for w. Variance 0.0
                // writes no variance key, as with -1.0.
                r.recordGlobalPose(globalPose(1, {0.0, 0.0, 0.0, kNaN}, 0.0));
            },
            cov(R"({"pose":{"altitude":12.0,"enuOrientation":{"w":null,"x":0.0,"y":0.0,"z":0.0},)"
                R"("enuPositionCovariance":)",
                R"(,"latitude":60.25,"longitude":24.5,"name":"external"},"time":4.0})")},
        {"VPS against 3-D points with variances",
            [](RecorderImpl& r) {
                // The variances key appears here because one value is not -1. With only -1 values,
                // as in the next case, it is omitted; NaN keeps it.
                r.recordVps(6.0,
                    std::vector<quorvane::CameraRayTo3DMatch>{
                        {{0.0, 0.0, 1.0}, {1.0, 2.0, 3.0}, -1.0}, {{0.5, 0.0, 1.0}, {4.0, 5.0, 6.0}, 0.25}},
                    1);
            },
            R"({"time":6.0,"vps":{"cameraInd":1,"points":[[1.0,2.0,3.0],[4.0,5.0,6.0]],)"
            R"("rays":[[0.0,0.0,1.0],[0.5,0.0,1.0]],"variances":[-1.0,0.25]}})"},
        {"VPS against WGS coordinates without variances, default camera",
            [](RecorderImpl& r) {
                // Camera index -1 takes the default, which is 0 here and comes from the parameters
                // in the next test.
                r.recordVps(
                    6.0, std::vector<quorvane::CameraRayToWgsMatch>{{{0.0, 0.0, 1.0}, {60.0, 24.0, 5.0}, -1.0}}, -1);
            },
            R"({"time":6.0,"vps":{"cameraInd":0,"latLonAlt":[[60.0,24.0,5.0]],"rays":[[0.0,0.0,1.0]]}})"},
        {"VPS with a NaN variance carries variances",
            [](RecorderImpl& r) {
                r.recordVps(
                    6.0, std::vector<quorvane::CameraRayTo3DMatch>{{{0.0, 0.0, 1.0}, {1.0, 2.0, 3.0}, kNaN}}, 0);
            },
            R"({"time":6.0,"vps":{"cameraInd":0,"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.0,1.0]],"variances":[null]}})"},
        {"dropped frame", [](RecorderImpl& r) { r.frameDrop(0.5); }, R"({"droppedFrame":true,"time":0.5})"},
        {"trigger as the front door records it",
            [](RecorderImpl& r) {
                // recordJson writes the given object as one line with its keys sorted.
                r.recordJson(nlohmann::json{{"time", 8.25}, {"trigger", nlohmann::json{{"tag", 12}}}});
            },
            R"({"time":8.25,"trigger":{"tag":12}})"},
        {"JSON object keys sorted at every depth",
            [](RecorderImpl& r) {
                // Sorting is by byte order at every depth, so "B" precedes "a", and objects inside
                // arrays are sorted too. Array order is kept.
                r.recordJson(nlohmann::json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":true},"B":null})"));
            },
            R"({"B":null,"a":{"b":true,"y":[{"c":2,"d":1}]},"z":1})"},
    };
    return cases;
}

TEST(JsonLinesTest, EveryLineKindIsWrittenByteExact) {
    test::Recording recording;
    for (const LineCase& c : lineCases()) c.record(*recording);
    const std::vector<std::string> lines = recording.finish();
    // Plus one for the header line that finish returns first.
    ASSERT_EQ(lines.size(), lineCases().size() + 1);
    EXPECT_EQ(lines[0], R"({"sdkVersion":"1.53.1","version":"1.0.0"})");
    for (std::size_t i = 0; i < lineCases().size(); ++i)
        EXPECT_EQ(lines[i + 1], lineCases()[i].expected) << lineCases()[i].name;
}

TEST(JsonLinesTest, DefaultVpsCameraIndexComesFromTheParameters) {
    odometry::Parameters parameters = test::rawRecordingParameters();
    // Only index -1 takes this default; the explicit 2 is written as given.
    parameters.odometry.vpsDefaultCameraIndex = 3;
    test::Recording recording(parameters);
    recording->recordVps(1.0, std::vector<quorvane::CameraRayTo3DMatch>{}, -1);
    recording->recordVps(1.0, std::vector<quorvane::CameraRayTo3DMatch>{}, 2);
    const std::vector<std::string> lines = recording.finishBody();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"time":1.0,"vps":{"cameraInd":3,"points":[],"rays":[]}})");
    EXPECT_EQ(lines[1], R"({"time":1.0,"vps":{"cameraInd":2,"points":[],"rays":[]}})");
}

// A VioOutput whose asJson returns fixed text; the camera pose is never used here.
class FixedJsonOutput : public quorvane::VioOutput {
public:
    explicit FixedJsonOutput(std::string json) : json_(std::move(json)) {}
    quorvane::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override { return json_; }

private:
    std::string json_;
};

// The text from asJson is copied into the line as it is, not reparsed or re-sorted. An empty text
// writes no line, and a null pointer writes nothing.
TEST(JsonLinesTest, VioOutputTextIsWrittenUnchangedAndItsReferenceReleased) {
    test::Recording recording;
    auto output = std::make_shared<FixedJsonOutput>(R"({"status":"TRACKING","time":1.0})");
    std::weak_ptr<FixedJsonOutput> watch = output;
    recording->recordVioOutput(std::move(output));
    // Expiry right after the call shows the recorder holds no reference to the output once it
    // returns.
    EXPECT_TRUE(watch.expired());
    recording->recordVioOutput(std::make_shared<FixedJsonOutput>(""));  // an output without JSON: no empty line
    recording->recordVioOutput(nullptr);
    EXPECT_EQ(recording.finishBody(), std::vector<std::string>{R"({"status":"TRACKING","time":1.0})"});
}

TEST(JsonLinesTest, JsonStringLineEnds) {
    const std::string oneLine = R"({"b":1, "a":2})";
    // The pretty text lists "b" before "a"; its compact line sorts them.
    const std::string pretty = "{\n  \"b\": 1,\n  \"a\": [1, 2]\n}\n";
    test::Recording recording;
    recording->recordJsonString(oneLine);          // no line feed: written as it is, one added
    recording->recordJsonString(oneLine + "\n");   // its only line feed ends it: written as it is
    recording->recordJsonString(pretty);           // several lines: one compact line
    recording->recordJsonString("not JSON");       // dropped
    recording->recordJsonString("{\"a\":1}\n\n");  // a second line feed: compact
    // JSON that is not an object is also written as it is.
    recording->recordJsonString("[1,2]");
    recording.finish();
    // Reads the raw file to check exact line feeds, skipping the header line.
    const std::string body = test::readFileBytes(recording.folder() / "data.jsonl");
    EXPECT_EQ(body.substr(body.find('\n') + 1),
        oneLine + "\n" + oneLine + "\n" + R"({"a":[1,2],"b":1})" + "\n" + R"({"a":1})" + "\n[1,2]\n");
}

}  // namespace
