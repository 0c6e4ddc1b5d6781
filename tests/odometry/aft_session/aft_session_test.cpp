// The optimiser session: samples without a frame give nothing, frames give
// outputs of the window, repeated frame sets do not reach it, the prior pose
// survives a re-creation and is taken only from a quaternion that is not
// zero, and so does the SLAM behind the window, told of the restart.
#include "odometry/aft_session/aft_session.hpp"

#include <gtest/gtest.h>

#include "common/rendered_rig.hpp"
#include "common/temp_folder.hpp"
#include "odometry/output/odometry_output.hpp"
#include "slam/window/slam_link/window_slam.hpp"

namespace {

using odometry::AftSession;
using odometry::BackEnd;

struct AftSessionFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetMaker> maker;
    // Each frame set's images a grey level apart from the last ones, unless
    // `repeat` holds those (a frozen camera).
    bool repeat = false;
    int shade = 0;
    int samples = 0;
    int frames = 0;

    AftSessionFixture() {
        parameters.slam.aftBackEndEnabled = true;
        maker = std::make_unique<test::FrameSetMaker>(test::PinholeRig::stereo(0.1), parameters);
    }

    // IMU samples at rest at 100 Hz up to the next frame (every fifth); the
    // results of all of them, the frame's last.
    std::vector<BackEnd::ProcessResult> untilFrame(BackEnd& session, odometry::Output& out) {
        std::vector<BackEnd::ProcessResult> results;
        while (true) {
            ++samples;
            odometry::SyncedSample sample;
            sample.imu.time = samples * 0.01;
            sample.imu.accelerometer = Eigen::Vector3d(0, 0, 9.819);
            const bool frame = samples % 5 == 0;
            if (frame) {
                if (!repeat) ++shade;
                const cv::Mat image(480, 752, CV_8UC1, cv::Scalar(100 + shade % 2));
                sample.frameSet = maker->make({image, image}, sample.imu.time, frames++);
                sample.frameSet->tag = 1000 + frames;
            }
            results.push_back(session.process(sample, {}, {}, out));
            if (frame) return results;
        }
    }
};

TEST_F(AftSessionFixture, OnlyFramesGiveOutputsOfTheWindow) {
    auto session = AftSession::build(parameters, nullptr);
    EXPECT_EQ(session->statusText(), "UNINITIALIZED, frame 0, KPs 0");
    odometry::Output out;
    const std::vector<BackEnd::ProcessResult> results = untilFrame(*session, out);
    ASSERT_EQ(results.size(), 5u);
    for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], BackEnd::NO_OUTPUT) << i;
    EXPECT_EQ(results.back(), BackEnd::OUTPUT);
    EXPECT_DOUBLE_EQ(out.time, 0.05);
    EXPECT_EQ(out.tag, 1001);
    EXPECT_EQ(out.status, odometry::STATUS_NONE) << "nothing optimised yet";
    EXPECT_LT(out.position().norm(), 1e-12);
    untilFrame(*session, out);
    EXPECT_EQ(session->statusText(), "UNINITIALIZED, frame 1, KPs 0");
    EXPECT_FALSE(session->isInitializing());
}

TEST_F(AftSessionFixture, ThePriorPoseSurvivesARebuildAndNeedsAQuaternion) {
    auto session = AftSession::build(parameters, nullptr);
    const Eigen::Vector4d yawed(std::cos(0.25), 0, 0, std::sin(0.25));  // world-to-IMU, w first
    session->restartInitialization(Eigen::Vector3d(1, 2, 3), yawed, false);
    session->restartInitialization(Eigen::Vector3d(7, 7, 7), Eigen::Vector4d::Zero(), false);  // ignored
    session = AftSession::rebuild(std::move(session));
    odometry::Output out;
    untilFrame(*session, out);
    EXPECT_LT((out.position() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-12) << "the first key frame sits at the prior";
    EXPECT_LT((out.orientation() - yawed).norm(), 1e-6) << "level, with the prior's heading";
}

// Frame sets that repeat the images before them (a frozen camera) do not
// reach the window: no output, until maxDuplicateFrameGap (0.3 s) has gone by
// since the last kept one. A window begun anew takes its first frame set
// from images that changed, not from a repeat kept by the time gap.
TEST_F(AftSessionFixture, RepeatedFrameSetsDoNotReachTheWindow) {
    auto session = AftSession::build(parameters, nullptr);
    odometry::Output out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(untilFrame(*session, out).back(), BackEnd::OUTPUT);
    EXPECT_EQ(session->statusText(), "UNINITIALIZED, frame 2, KPs 0");
    repeat = true;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(untilFrame(*session, out).back(), BackEnd::NO_OUTPUT) << "repeat " << i;
    EXPECT_EQ(session->statusText(), "UNINITIALIZED, frame 2, KPs 0") << "the window saw none of them";
    bool kept = false;
    for (int i = 0; i < 4 && !kept; ++i) kept = untilFrame(*session, out).back() == BackEnd::OUTPUT;
    EXPECT_TRUE(kept) << "a repeat 0.35 s after the last kept frame set";

    session = AftSession::rebuild(std::move(session));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(untilFrame(*session, out).back(), BackEnd::NO_OUTPUT) << "repeat " << i;
    repeat = false;
    EXPECT_EQ(untilFrame(*session, out).back(), BackEnd::OUTPUT);
}

// Building the session checks the configuration without a SLAM that saves:
// a map file at mapSavePath stays as it is (a checking SLAM destroyed at once
// would replace it by its empty map). The session's own SLAM, behind the
// window, saves its map when the session ends.
TEST_F(AftSessionFixture, BuildingLeavesAnExistingMapFileAlone) {
    test::TempFolder folder;
    const std::string earlier = "the map of an earlier run";
    const std::string path = folder.write("map.bin", earlier);
    parameters.slam.useSlam = true;
    parameters.slam.slamThread = false;
    parameters.slam.mapSavePath = path;
    testing::internal::CaptureStderr();
    auto session = AftSession::build(parameters, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test::readFileBytes(path), earlier);
    odometry::Output out;
    for (int i = 0; i < 3; ++i) untilFrame(*session, out);
    EXPECT_EQ(test::readFileBytes(path), earlier) << "saved at the end only";
    session.reset();
    EXPECT_NE(test::readFileBytes(path), earlier);
}

// What the SLAM behind the window was sent: per message its key frames and
// the restart mark.
struct SentToSlam {
    int slamsBuilt = 0;
    std::vector<std::pair<std::vector<int>, bool>> messages;
};

class RecordingSlam : public aft::SyncSlam {
public:
    explicit RecordingSlam(SentToSlam& sent) : sent_(sent) {}
    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        std::vector<int> ids;
        for (const slam::KeyFrame& k : message.map->keyFrames()) ids.push_back(k.id);
        sent_.messages.push_back({ids, message.odometryRestarted});
        response = aft::SlamToVioResponse();
    }

private:
    SentToSlam& sent_;
};

// A reset re-creates the session, not the SLAM behind the window: its map
// lives on. The new window's first message says so, and its key frames take
// ids the SLAM has not seen.
TEST_F(AftSessionFixture, TheSlamBehindTheWindowOutlivesARebuildAndIsToldOfTheRestart) {
    parameters.slam.useSlam = true;
    parameters.slam.slamThread = false;
    parameters.slam.slamSyncPeriod = 2;
    parameters.slam.initialExchangeSkip = 0;
    // The device rests here; the window skips its exchanges at rest unless
    // no distance counts as one.
    parameters.slam.windowRedundancyDistance = 0;
    SentToSlam sent;
    auto session = AftSession::build(parameters, nullptr, [&sent](const odometry::Parameters&) {
        ++sent.slamsBuilt;
        return std::make_unique<RecordingSlam>(sent);
    });
    odometry::Output out;
    for (int i = 0; i < 4; ++i) untilFrame(*session, out);
    session = AftSession::rebuild(std::move(session));
    for (int i = 0; i < 4; ++i) untilFrame(*session, out);
    EXPECT_EQ(sent.slamsBuilt, 1);
    using Message = std::pair<std::vector<int>, bool>;
    EXPECT_EQ(
        sent.messages, (std::vector<Message>{{{1, 2}, false}, {{2, 3, 4}, false}, {{5, 6}, true}, {{6, 7, 8}, false}}));
}

TEST(AftSessionBuild, RefusesWhatTheOptimiserWouldRefuse) {
    odometry::Parameters parameters;
    parameters.slam.aftBackEndEnabled = true;
    parameters.odometry.vioOptimizationPeriod = -2;
    EXPECT_THROW(AftSession::build(parameters, nullptr), std::invalid_argument);
}

}  // namespace
