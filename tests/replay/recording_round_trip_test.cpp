// A recording made by the engine's recorder reads back through the
// data.jsonl reader to the same samples, value for value: every record
// operation next to the sample its line must give.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/input_jsonl.hpp"
#include "replay_fixture.hpp"

namespace {

using odometry::InputSample;
using quorvane::ColorFormat;
using Frame = InputSample::Frame;

// Compares one member path of got and want and puts its spelled-out name in the failure message;
// it needs locals named got, want and where in scope.
#define EXPECT_SAME(member) EXPECT_EQ(got.member, want.member) << where << ": " #member

// Uses exact equality with no tolerance, so every value must survive the trip through the recorded
// text unchanged.
void expectSameMatrix(const odometry::Matrix3d& got, const odometry::Matrix3d& want, const std::string& where) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[r][c], want[r][c]) << where << " [" << r << "][" << c << "]";
    }
}

void expectSameVector(const util::Optional<quorvane::Vector3d>& got, const util::Optional<quorvane::Vector3d>& want,
    const std::string& where) {
    // If presence differs, ASSERT_EQ leaves only this helper, and the dereferences below run only
    // when both vectors are set.
    ASSERT_EQ(bool(got), bool(want)) << where;
    if (!want) return;
    EXPECT_EQ(got->x, want->x) << where;
    EXPECT_EQ(got->y, want->y) << where;
    EXPECT_EQ(got->z, want->z) << where;
}

// Features are matched by position, so the reader must keep the recorded order; the id and both
// coordinates must be equal.
void expectSameFeatures(const std::vector<quorvane::MonocularFeature>& got,
    const std::vector<quorvane::MonocularFeature>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].id, want[k].id) << where;
        EXPECT_EQ(got[k].point.x, want[k].point.x) << where;
        EXPECT_EQ(got[k].point.y, want[k].point.y) << where;
    }
}

void expectSameFrame(const Frame& got, const Frame& want, const std::string& where) {
    EXPECT_SAME(focalLengthX);
    EXPECT_SAME(focalLengthY);
    EXPECT_SAME(principalPointX);
    EXPECT_SAME(principalPointY);
    EXPECT_SAME(time);
    EXPECT_SAME(hasDepth);
    EXPECT_SAME(unalignedDepth);
    EXPECT_SAME(depthScale);
    EXPECT_SAME(colorFormat);
    EXPECT_SAME(missingBitmap);
    EXPECT_SAME(width);
    EXPECT_SAME(height);
    EXPECT_SAME(depthWidth);
    EXPECT_SAME(depthHeight);
    EXPECT_SAME(descriptorPath);
    EXPECT_SAME(exposureTimeSeconds);
    EXPECT_SAME(gain);
    expectSameFeatures(got.features, want.features, where + " features");
}

void expectSameGlobalPose(
    const quorvane::InputGlobalPose& got, const quorvane::InputGlobalPose& want, const std::string& where) {
    EXPECT_SAME(time);
    EXPECT_SAME(coordinates.latitude);
    EXPECT_SAME(coordinates.longitude);
    EXPECT_SAME(coordinates.altitude);
    expectSameMatrix(got.enuPositionCovariance, want.enuPositionCovariance, where);
    EXPECT_SAME(enuOrientation.x);
    EXPECT_SAME(enuOrientation.y);
    EXPECT_SAME(enuOrientation.z);
    EXPECT_SAME(enuOrientation.w);
    EXPECT_SAME(enuOrientationVariance);
    EXPECT_SAME(type);
}

void expectSamePose(const InputSample::Pose& got, const InputSample::Pose& want, const std::string& where) {
    EXPECT_SAME(pose.time);
    EXPECT_SAME(pose.position.x);
    EXPECT_SAME(pose.position.y);
    EXPECT_SAME(pose.position.z);
    EXPECT_SAME(pose.orientation.x);
    EXPECT_SAME(pose.orientation.y);
    EXPECT_SAME(pose.orientation.z);
    EXPECT_SAME(pose.orientation.w);
    EXPECT_SAME(orientationVariance);
    expectSameMatrix(got.positionCovariance, want.positionCovariance, where);
}

// Each match is compared as its raw sizeof(Match) bytes, so every field must read back
// bit-identical.
template <typename Match>
void expectSameMatches(const util::Optional<std::vector<Match>>& got, const util::Optional<std::vector<Match>>& want,
    const std::string& where) {
    ASSERT_EQ(bool(got), bool(want)) << where;
    if (!want) return;
    ASSERT_EQ(got->size(), want->size()) << where;
    for (std::size_t k = 0; k < got->size(); ++k) {
        EXPECT_EQ(std::memcmp(&got->at(k), &want->at(k), sizeof(Match)), 0) << where << " match " << k;
    }
}

// Optional parts are first checked for presence and then compared field by field. images, lidar
// and recordedGlobalPose must stay empty whatever was recorded.
void expectSameSample(const InputSample& got, const InputSample& want, const std::string& where) {
    EXPECT_SAME(time);
    EXPECT_SAME(frameNumber);
    EXPECT_SAME(vpsCameraIndex);
    EXPECT_SAME(triggerTag);
    EXPECT_SAME(shouldSkip);
    expectSameVector(got.accelerometer, want.accelerometer, where + " accelerometer");
    expectSameVector(got.gyroscope, want.gyroscope, where + " gyroscope");
    expectSameVector(got.magnetometer, want.magnetometer, where + " magnetometer");
    expectSameVector(got.worldMagneticField, want.worldMagneticField, where + " worldMagneticField");
    EXPECT_SAME(altitude);
    EXPECT_SAME(heading);
    ASSERT_EQ(bool(got.speed), bool(want.speed)) << where;
    if (want.speed) {
        EXPECT_SAME(speed->speed);
        EXPECT_SAME(speed->variance);
    }
    ASSERT_EQ(bool(got.barometer), bool(want.barometer)) << where;
    if (want.barometer) {
        EXPECT_SAME(barometer->pressureHectopascals);
        EXPECT_SAME(barometer->temperatureKelvins);
    }
    expectSameMatches(got.vpsPoints, want.vpsPoints, where + " vpsPoints");
    expectSameMatches(got.vpsWgsPoints, want.vpsWgsPoints, where + " vpsWgsPoints");
    ASSERT_EQ(bool(got.frames), bool(want.frames)) << where;
    if (want.frames) {
        ASSERT_EQ(got.frames->size(), want.frames->size()) << where;
        for (std::size_t k = 0; k < got.frames->size(); ++k) {
            expectSameFrame(got.frames->at(k), want.frames->at(k), where + " camera " + std::to_string(k));
        }
    }
    EXPECT_FALSE(got.images) << where;
    ASSERT_EQ(bool(got.globalPose), bool(want.globalPose)) << where;
    if (want.globalPose) expectSameGlobalPose(*got.globalPose, *want.globalPose, where + " globalPose");
    EXPECT_FALSE(got.lidar) << where;
    ASSERT_EQ(bool(got.velocity), bool(want.velocity)) << where;
    if (want.velocity) {
        EXPECT_SAME(velocity->velocity.x);
        EXPECT_SAME(velocity->velocity.y);
        EXPECT_SAME(velocity->velocity.z);
        expectSameMatrix(got.velocity->covariance, want.velocity->covariance, where + " velocity");
    }
    ASSERT_EQ(bool(got.pose), bool(want.pose)) << where;
    if (want.pose) expectSamePose(*got.pose, *want.pose, where + " pose");
    // jsonLine is compared as text; only the free-form line recorded with recordJsonString sets it
    // in the expectations.
    EXPECT_SAME(jsonLine);
    EXPECT_FALSE(got.recordedGlobalPose) << where;
}

// One recording folder: the recorder and the samples its lines must give.
class Recording {
public:
    Recording() {
        odometry::Parameters parameters;
        parameters.odometry.rawRecording = true;  // raw image streams: no ffmpeg needed
        recorder = recorder::Recorder::build(folder.path(), parameters);
        // Because the header line is expected[0], expected[k] lines up with data.jsonl line k+1,
        // which is how checkReadBack labels failures.
        expected.emplace_back();  // the header line reads back empty
    }

    // A sample at time t, appended to the expected ones.
    InputSample& expect(double t) {
        expected.emplace_back();
        expected.back().time = t;
        return expected.back();
    }

    // A frames sample with `cameras` default entries at time t.
    InputSample& expectFrames(double t, int number, std::size_t cameras) {
        InputSample& s = expect(t);
        s.frameNumber = number;
        Frame entry;
        entry.time = t;
        s.frames = std::vector<Frame>(cameras, entry);
        return s;
    }

    // Call this once, after the last record call: it destroys the recorder, so nothing can be
    // recorded afterwards. It reads the folder back, requires the reader to write nothing to
    // stderr, and then compares the samples one by one.
    void checkReadBack() {
        recorder.reset();  // every queued line reaches data.jsonl
        CommandLineParameters parameters(0, nullptr, true);
        const auto input = odometry::InputJSONL::build(folder.path(), parameters, false);
        std::vector<InputSample> got;
        const std::string warnings = test::stderrOf([&] { got = test::drain(*input); });
        EXPECT_EQ(warnings, "");
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            expectSameSample(got[k], expected[k], "line " + std::to_string(k + 1));
    }

    // Members are destroyed in reverse order, so the recorder is closed before the temporary
    // folder goes. The folder is also built before the constructor body passes its path to the
    // recorder.
    test::TempFolder folder;
    std::unique_ptr<recorder::Recorder> recorder;
    std::vector<InputSample> expected;
};

// Sets the depth size equal to the colour size; the unaligned depth case overrides depthWidth and
// depthHeight afterwards.
Frame sized(Frame f, int width, int height, ColorFormat format) {
    f.width = f.depthWidth = width;
    f.height = f.depthHeight = height;
    f.colorFormat = format;
    return f;
}

// Gives three features with ids first, first+1 and first+7, so someFeatures(3) gives ids 3, 4 and
// 10. The fractional, negative and tiny coordinates test exact float round trips.
std::vector<quorvane::MonocularFeature> someFeatures(int first) {
    return {{first, {1.5f, 2.25f}}, {first + 1, {0.1f, 3.7f}}, {first + 7, {-4.0f, 1e-3f}}};
}

TEST(RecordingRoundTrip, SensorPoseVpsAndFreeFormLines) {
    Recording r;
    const recorder::Matrix3 cov = {{{0.5, 0.01, 0.0}, {0.01, 0.5, 0.0}, {0.0, 0.0, 2.25}}};
    const quorvane::Quaternion q{0.0, 0.0, 0.38268343236508984, 0.9238795325112867};

    r.recorder->recordGyro(0.5, {0.5, 1, 2});
    r.expect(0.5).gyroscope = quorvane::Vector3d{0.5, 1, 2};
    // A time of 1e-05 and an added 1e-9 must read back exactly, so the recorder has to write
    // enough digits for small values and long mantissas.
    r.recorder->recordAcc(1e-05, {0.01, 9.81 + 1e-9, -0.3});
    r.expect(1e-05).accelerometer = quorvane::Vector3d{0.01, 9.81 + 1e-9, -0.3};
    r.recorder->recordMagnetometer(0.7, {30.25, -1e-7, 45});
    r.expect(0.7).magnetometer = quorvane::Vector3d{30.25, -1e-7, 45};
    r.recorder->recordWorldMagneticField(0.8, {20, 0, -40});
    r.expect(0.8).worldMagneticField = quorvane::Vector3d{20, 0, -40};
    r.recorder->recordAltitude(0.9, 0.1f);
    r.expect(0.9).altitude = 0.1f;
    r.recorder->recordHeading(1.0, 271.3f);
    r.expect(1.0).heading = 271.3f;
    r.recorder->recordSpeed(1.1, 3.25, 0.5);
    r.expect(1.1).speed = InputSample::Speed{3.25f, 0.5f};
    // A negative variance is read back as given; neither side rejects it.
    r.recorder->recordSpeed(1.15, 2.0, -1.0);
    r.expect(1.15).speed = InputSample::Speed{2.0f, -1.0f};
    // A barometer without a temperature reads back with an empty temperature rather than a default
    // value.
    r.recorder->recordBarometer(1.2, 1013.25, {});
    r.expect(1.2).barometer = InputSample::Barometer{1013.25, {}};
    r.recorder->recordBarometer(1.3, 1000.5, 293.15);
    r.expect(1.3).barometer = InputSample::Barometer{1000.5, 293.15};

    // Type 0 has no orientation, type 1 has an orientation and a variance, and type 2 has an
    // orientation with no variance. Times are 1.4, 2.4 and 3.4, and the latitude moves by 1e-7 per
    // type.
    for (int type = 0; type < 3; ++type) {
        quorvane::InputGlobalPose pose;
        pose.time = 1.4 + type;
        pose.coordinates = {60.1 + 1e-7 * type, 24.9, 12.5};
        pose.enuPositionCovariance = cov;
        if (type > 0) pose.enuOrientation = q;
        if (type == 1) pose.enuOrientationVariance = 0.25;
        pose.type = type;
        r.recorder->recordGlobalPose(pose);
        r.expect(pose.time).globalPose = pose;
    }
    // A WGS pose reads back as a global pose with an identity covariance, the given orientation
    // and the default type.
    r.recorder->recordPoseWgs("gps", 4.5, {61.0, 25.0, 3.0}, q);
    quorvane::InputGlobalPose wgs;
    wgs.time = 4.5;
    wgs.coordinates = {61.0, 25.0, 3.0};
    wgs.enuPositionCovariance = odometry::identityMatrix3();
    wgs.enuOrientation = q;
    r.expect(4.5).globalPose = wgs;

    const quorvane::Pose pose{5.0, {1.0, 2.0, 0.1}, q};
    r.recorder->recordPose("externalPose", pose);
    // Under the name "externalPose", a pose reads back with an identity covariance and an
    // orientation variance of 1.0.
    r.expect(5.0).pose = InputSample::Pose{pose, odometry::identityMatrix3(), 1.0};
    r.recorder->recordPose("camera", pose);
    r.expect(5.0);  // another name: only the time
    // recordExternalPose keeps the covariance and variance it is given instead of the defaults
    // above.
    r.recorder->recordExternalPose({5.1, {3, 2, 1}, q}, cov, 0.001);
    r.expect(5.1).pose = InputSample::Pose{{5.1, {3, 2, 1}, q}, cov, 0.001};
    r.recorder->recordVelocity(5.2, {1.5, -2, 0.25}, cov);
    r.expect(5.2).velocity = InputSample::Velocity{{1.5, -2, 0.25}, cov};

    const std::vector<quorvane::CameraRayTo3DMatch> points = {
        {{0, 0, 1}, {1, 2, 3}, -1}, {{0.5, 0, 1}, {4, 5, 6}, 0.2}};
    // With camera index 1, vpsCameraIndex reads back as 1.
    r.recorder->recordVps(5.3, points, 1);
    InputSample& vps = r.expect(5.3);
    vps.vpsPoints = points;
    vps.vpsCameraIndex = 1;
    const std::vector<quorvane::CameraRayToWgsMatch> wgsPoints = {{{0, 0, 1}, {60.1, 24.9, 10}, -1}};
    r.recorder->recordVps(5.4, wgsPoints, -1);
    InputSample& vpsWgs = r.expect(5.4);
    vpsWgs.vpsWgsPoints = wgsPoints;
    vpsWgs.vpsCameraIndex = 0;  // the default camera index of the parameters

    // A JSON object with a trigger tag reads back as triggerTag 12 and no jsonLine.
    r.recorder->recordJson(nlohmann::json{{"time", 5.5}, {"trigger", nlohmann::json{{"tag", 12}}}});
    r.expect(5.5).triggerTag = 12;
    // A line recorded as a string reads back with jsonLine equal to the whole text, and its time
    // is taken from the "time" key.
    const std::string groundTruth = R"({"groundTruth":{"position":{"x":1.0,"y":2.0,"z":3.0}},"time":5.6})";
    r.recorder->recordJsonString(groundTruth);
    r.expect(5.6).jsonLine = groundTruth;
    r.checkReadBack();
}

TEST(RecordingRoundTrip, MonocularStereoAndFeatureFrameLines) {
    Recording r;
    // image is 8x4 grey bytes of value 7, and small is 6x4 bytes of value 9.
    const std::vector<std::uint8_t> image(8 * 4, 7), small(6 * 4, 9);
    // The fields map in order to focalLengthX, focalLengthY, principalPointX and principalPointY,
    // as the expectations below show.
    const recorder::Intrinsics left{400, 410, 320.5, 240.25}, right{401, 411, 321.5, 0};
    const auto features = someFeatures(3);

    r.recorder->recordMonoFrame(1.0, 8, 4, image.data(), &left, ColorFormat::GRAY, 30);
    // Frame numbers count frame lines in this recording, whatever the kind of call: 0 here, then 1
    // to 5 below.
    Frame& mono = r.expectFrames(1.0, 0, 1).frames->at(0);
    mono = sized(mono, 8, 4, ColorFormat::GRAY);
    mono.focalLengthX = 400, mono.focalLengthY = 410, mono.principalPointX = 320.5, mono.principalPointY = 240.25;

    // With no intrinsics, the focal lengths and principal point stay at their Frame defaults.
    r.recorder->recordMonoFrame(
        1.1, 8, 4, features.data(), features.size(), image.data(), nullptr, ColorFormat::GRAY, 30);
    Frame& withFeatures = r.expectFrames(1.1, 1, 1).frames->at(0);
    withFeatures = sized(withFeatures, 8, 4, ColorFormat::GRAY);
    withFeatures.features = features;

    r.recorder->recordMonoFeatures(1.2, 8, 4, features.data(), features.size());
    Frame& onlyFeatures = r.expectFrames(1.2, 2, 1).frames->at(0);
    onlyFeatures = sized(onlyFeatures, 8, 4, ColorFormat::BGR);  // no "colorFormat": the default
    onlyFeatures.missingBitmap = true;
    onlyFeatures.features = features;

    // Stereo features are split by camera: camera 0 gets each first point and camera 1 each second
    // point, both under the same id.
    const std::vector<quorvane::StereoFeature> stereo = {{4, {1, 2}, {0.5f, 2}}, {9, {3, 4.25f}, {2.75f, 4}}};
    r.recorder->recordStereoFeatures(1.3, 8, 4, stereo.data(), stereo.size());
    InputSample& stereoFeatures = r.expectFrames(1.3, 3, 2);
    for (int c = 0; c < 2; ++c) {
        Frame& f = stereoFeatures.frames->at(c);
        f = sized(f, 8, 4, ColorFormat::BGR);
        f.missingBitmap = true;
        for (const auto& s : stereo) f.features.push_back({s.id, c == 0 ? s.firstPoint : s.secondPoint});
    }

    // Both cameras get the same image; each keeps its own intrinsics.
    r.recorder->recordStereoFrame(1.4, 8, 4, image.data(), image.data(), &left, &right, ColorFormat::GRAY, 30);
    InputSample& pair = r.expectFrames(1.4, 4, 2);
    for (int c = 0; c < 2; ++c) pair.frames->at(c) = sized(pair.frames->at(c), 8, 4, ColorFormat::GRAY);
    Frame& l = pair.frames->at(0);
    l.focalLengthX = 400, l.focalLengthY = 410, l.principalPointX = 320.5, l.principalPointY = 240.25;
    Frame& rr = pair.frames->at(1);
    rr.focalLengthX = 401, rr.focalLengthY = 411, rr.principalPointX = 321.5, rr.principalPointY = 0;

    // Camera 0's stream holds 8x4 images: a 6x4 image is refused, which
    // gives a dropped-frame line before its frame line.
    r.recorder->recordMonoFrame(1.5, 6, 4, small.data(), nullptr, ColorFormat::GRAY, 30);
    // The dropped-frame line reads back with only its time. The refused frame still takes frame
    // number 5 and reads back with no bitmap and the default format.
    r.expect(1.5);
    Frame& refused = r.expectFrames(1.5, 5, 1).frames->at(0);
    refused = sized(refused, 6, 4, ColorFormat::BGR);
    refused.missingBitmap = true;
    r.checkReadBack();
}

TEST(RecordingRoundTrip, RgbdFrameLines) {
    Recording r;
    // color is 8x4 RGB at 3 bytes per pixel; depth is 4x2 at 2 bytes per pixel, 16 bytes in all.
    const std::vector<std::uint8_t> color(8 * 4 * 3, 1), depth(4 * 2 * 2, 2);
    for (int k = 0; k < 2; ++k) {
        const double t = 2.0 + k;
        // Only the first frame (k = 0) is aligned, so only the second reads back with
        // unalignedDepth set.
        const bool aligned = k == 0;
        r.recorder->recordRGBDFrame(
            t, 8, 4, 4, 2, color.data(), depth.data(), ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 30, aligned);
        InputSample& s = r.expectFrames(t, k, 2);
        s.frames->at(0) = sized(s.frames->at(0), 8, 4, ColorFormat::RGB);
        // The depth entry is camera 1 and takes the depth size of 4x2, not the colour size.
        Frame& d = s.frames->at(1) = sized(s.frames->at(1), 4, 2, ColorFormat::GRAY16);
        d.hasDepth = true;
        d.depthScale = 0.001;
        d.unalignedDepth = !aligned;
    }
    r.checkReadBack();
}

TEST(RecordingRoundTrip, DepthCameraFrameLines) {
    Recording r;
    // depth holds 8x4 GRAY16 pixels at 2 bytes each, and image holds 8x4 grey bytes for the two
    // other cameras.
    const std::vector<std::uint8_t> depth(8 * 4 * 2, 3), image(8 * 4, 4), smallDepth(4 * 2 * 2, 5);
    const auto features = someFeatures(20);
    r.recorder->recordDepthFeatures(3.0, 8, 4, features.data(), features.size(), depth.data(), ColorFormat::GRAY16,
        image.data(), image.data(), ColorFormat::GRAY, 0.002, 30);
    // The depth image is camera 0 and carries the features; the same grey image is recorded again
    // as cameras 1 and 2.
    InputSample& s = r.expectFrames(3.0, 0, 3);
    Frame& d = s.frames->at(0) = sized(s.frames->at(0), 8, 4, ColorFormat::GRAY16);
    d.hasDepth = true;
    d.depthScale = 0.002;
    d.features = features;
    for (int c = 1; c < 3; ++c) s.frames->at(c) = sized(s.frames->at(c), 8, 4, ColorFormat::GRAY);
    // checkReadBack has destroyed this recorder, so the unaligned case needs a new Recording in
    // its own folder, and its frame numbers start again at 0.
    r.checkReadBack();

    Recording unaligned;
    unaligned.recorder->recordUnalignedStereoDepth(4.0, 8, 4, features.data(), features.size(), 4, 2, smallDepth.data(),
        ColorFormat::GRAY16, 0.003, image.data(), ColorFormat::GRAY, 30);
    InputSample& u = unaligned.expectFrames(4.0, 0, 2);
    Frame& ud = u.frames->at(0) = sized(u.frames->at(0), 8, 4, ColorFormat::GRAY16);
    // The depth image is smaller than the 8x4 colour size that sized set, so its size is
    // overridden here.
    ud.depthWidth = 4;
    ud.depthHeight = 2;
    ud.hasDepth = true;
    ud.depthScale = 0.003;
    ud.unalignedDepth = true;
    ud.features = features;
    u.frames->at(1) = sized(u.frames->at(1), 8, 4, ColorFormat::GRAY);
    unaligned.checkReadBack();
}

TEST(RecordingRoundTrip, FrameSetLinesWithDescriptorFiles) {
    Recording r;
    const std::vector<std::uint8_t> image(8 * 4, 6), depth(4 * 2 * 2, 7);
    const auto features = someFeatures(40);
    // Three default descriptors are passed to the depth frame as extra data, which the recorder
    // writes to a descriptor file.
    std::vector<quorvane::FreakFeature> descriptors(3);
    const quorvane::FreakFeatureList list{descriptors.data(), descriptors.size()};
    for (int k = 0; k < 2; ++k) {
        std::vector<quorvane::InputFrame> frames(2);
        frames[0].data = image.data();
        frames[0].width = 8, frames[0].height = 4;
        frames[0].colorFormat = ColorFormat::GRAY;
        frames[0].depthScale = 1.0f;
        frames[0].exposureTimeSeconds = 0.005f;
        frames[0].gain = 2.5f;
        frames[0].features = features.data();
        frames[0].featureCount = features.size();
        frames[1].data = depth.data();
        frames[1].width = 4, frames[1].height = 2;
        frames[1].colorFormat = ColorFormat::GRAY16;
        frames[1].isDepth = true;
        frames[1].depthScale = 0.001f;
        frames[1].extraData = &list;
        frames[1].extraDataType = 7;
        quorvane::InputFrameSet set;
        set.frames = frames.data();
        set.frameCount = 2;
        set.time = 6.0 + k;
        r.recorder->recordFrameSet(set, 30);

        InputSample& s = r.expectFrames(set.time, k, 2);
        // Frame-set entries read back with the default BGR format, not the GRAY and GRAY16 formats
        // that were recorded.
        Frame& gray = s.frames->at(0) = sized(s.frames->at(0), 8, 4, ColorFormat::BGR);
        gray.exposureTimeSeconds = 0.005f;
        gray.gain = 2.5f;
        gray.features = features;
        Frame& d = s.frames->at(1) = sized(s.frames->at(1), 4, 2, ColorFormat::BGR);
        d.hasDepth = true;
        // The recorded scale is the float 0.001f, so the expected value is that float widened to
        // double; a double 0.001 would not compare equal.
        d.depthScale = static_cast<double>(0.001f);
        // Each frame set gets its own file with an eight-digit zero-padded number, so k = 1 gives
        // freak2/00000001.bin.
        d.descriptorPath = "freak2/0000000" + std::to_string(k) + ".bin";
    }
    r.checkReadBack();
    // The second frame set's descriptor file must hold all three descriptors, 3 × 78 bytes.
    EXPECT_EQ(test::readFileBytes(r.folder / "freak2/00000001.bin").size(), 3u * 78u);
}

}  // namespace
