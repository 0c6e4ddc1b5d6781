// The take-off initialiser: readiness from the moving frames of its history
// and the absolute pose it waits for, the global pose it keeps, the result
// and its biases (on the synthetic take-off against the truth), the IMU time
// gate, the trail handed to a visualiser and the refused settings. The motion
// test of the tracker control is scripted here; the end-to-end take-off run
// (tests/evaluation) uses the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "odometry/init/take_off_init.hpp"
#include "odometry/tracking/tracker_control.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/trajectory.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::TakeOffInit;

constexpr int kStill = 0, kUndecided = 1, kMoving = 2;

// Answers each frame with the next scripted motion verdict (still when the
// script has run out).
class ScriptedTrackerControl : public odometry::TrackerControl {
public:
    explicit ScriptedTrackerControl(std::shared_ptr<std::deque<int>> verdicts) : verdicts_(std::move(verdicts)) {}

    void apply(const odometry::OpticalFlowPredictorCallbacks& callbacks, std::shared_ptr<tracker::FrameSet>,
        const tracker::FrameSet::FrameList&, const Input&, Output& output) override {
        EXPECT_FALSE(callbacks.isTracking());  // the disabled predictor
        output.visualStationarity = kStill;
        if (!verdicts_->empty()) {
            output.visualStationarity = verdicts_->front();
            verdicts_->pop_front();
        }
    }
    void removeTrack(int) override {}
    void resetStationarity() override {}
    void clearCache() override {}
    void setDebugPublisher(odometry::DebugPublisher*) override {}

private:
    std::shared_ptr<std::deque<int>> verdicts_;
};

Eigen::Vector4d imuQWorldOf(const Eigen::Quaterniond& world_q_imu) {
    const Eigen::Quaterniond q = world_q_imu.conjugate();
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

class TakeOffInitTest : public ::testing::Test {
protected:
    std::unique_ptr<TakeOffInit> build(bool globalPoseRequired = false) {
        auto verdicts = verdicts_;
        return TakeOffInit::buildWith(parameters_, globalPoseRequired, [this, verdicts](const odometry::Parameters& p) {
            trackerParameters_ = p;
            return std::make_unique<ScriptedTrackerControl>(verdicts);
        });
    }

    // Ten IMU samples at 200 Hz of a device at rest, then a frame whose
    // motion test gives `verdict`.
    void frame(TakeOffInit& init, int verdict) {
        for (int i = 0; i < 10; ++i) {
            t_ += 0.005;
            init.addImu(t_, accelerometer_, gyroscope_);
        }
        verdicts_->push_back(verdict);
        auto set = std::make_shared<tracker::FrameSet>();
        set->frameNumber = frameNumber_++;
        init.process(t_, set);
    }

    odometry::Parameters parameters_;
    std::optional<odometry::Parameters> trackerParameters_;
    std::shared_ptr<std::deque<int>> verdicts_ = std::make_shared<std::deque<int>>();
    double t_ = 0;
    int frameNumber_ = 0;
    Eigen::Vector3d accelerometer_ = Eigen::Vector3d(0.3, -0.2, 9.7);
    Eigen::Vector3d gyroscope_ = Eigen::Vector3d(0.01, -0.02, 0.005);
};

// With the defaults (history 10, moving fraction 0.4) four moving frames in
// the history before a frame make the initialiser ready at that frame; the
// count is over the history's capacity, undecided frames are not moving, and
// moving frames that left the history no longer count.
TEST_F(TakeOffInitTest, ReadyAtTheFrameAfterFourMovingFramesOfTen) {
    const struct {
        const char* name;
        std::vector<int> verdicts;
        int readyAt;  // index of the first frame after which it is ready; -1: never
    } cases[] = {
        {"four of ten", {0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 0, 0}, 10},
        {"three of ten", {0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0}, -1},
        {"undecided is not moving", {0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 0, 0, 0}, -1},
        {"four before the history is full", {2, 0, 2, 0, 2, 0, 2, 0, 0}, 7},
        {"moving frames leave the history", {2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        verdicts_->clear();
        const auto init = build();
        int readyAt = -1;
        for (std::size_t k = 0; k < c.verdicts.size(); ++k) {
            EXPECT_EQ(init->result().valid, init->isReady());
            frame(*init, c.verdicts[k]);
            if (init->isReady() && readyAt < 0) readyAt = static_cast<int>(k);
        }
        EXPECT_EQ(readyAt, c.readyAt);
        EXPECT_EQ(init->result().valid, c.readyAt >= 0);
    }
    static_cast<void>(kUndecided);
}

// The global-pose-required flag needs a position and an orientation; the
// position switch (takeOffMode with takeOffRequirePosition) needs a position
// only.
TEST_F(TakeOffInitTest, WaitsForTheAbsolutePoseItRequires) {
    enum Samples { NONE, POSITION, POSE };
    const struct {
        const char* name;
        bool globalPoseRequired;
        bool takeOffMode;
        bool requirePosition;
        Samples samples;
        bool ready;
    } cases[] = {
        {"nothing required", false, true, false, NONE, true},
        {"global pose, position only", true, true, false, POSITION, false},
        {"global pose, pose", true, true, false, POSE, true},
        {"position switch, nothing", false, true, true, NONE, false},
        {"position switch, position only", false, true, true, POSITION, true},
        {"position switch without take-off mode", false, false, true, NONE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parameters_.odometry.takeOffMode = c.takeOffMode;
        parameters_.odometry.takeOffRequirePosition = c.requirePosition;
        const auto init = build(c.globalPoseRequired);
        if (c.samples == POSITION) init->addPosition(0, Eigen::Vector3d(1, 2, 3), Eigen::Matrix3d::Identity());
        if (c.samples == POSE) {
            init->addPose(0, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), Eigen::Matrix3d::Identity());
        }
        for (int k = 0; k < 12; ++k) frame(*init, kMoving);
        EXPECT_EQ(init->isReady(), c.ready);
        EXPECT_EQ(init->hasPosition(), c.samples != NONE);
        EXPECT_EQ(init->hasOrientation(), c.samples == POSE);
    }
}

// Before readiness the result is all zero; at rest afterwards it is the
// gravity-aligned start with zero velocity and the biases of the readings.
TEST_F(TakeOffInitTest, ResultAtRest) {
    const auto init = build();
    for (int k = 0; k < 6; ++k) frame(*init, kStill);
    const TakeOffInit::Result none = init->result();
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.orientation, Eigen::Vector4d::Zero());
    EXPECT_EQ(none.position, Eigen::Vector3d::Zero());
    EXPECT_EQ(none.velocity, Eigen::Vector3d::Zero());
    for (int k = 0; k < 5; ++k) frame(*init, kMoving);
    const TakeOffInit::Result r = init->result();
    ASSERT_TRUE(r.valid);
    EXPECT_FALSE(r.yawKnown);
    EXPECT_FALSE(r.positionKnown);
    const Eigen::Vector3d up = util::rotationMatrix(r.orientation) * Eigen::Vector3d::UnitZ();
    EXPECT_LT((up - accelerometer_.normalized()).norm(), 1e-9);
    EXPECT_LT(r.velocity.norm(), 1e-9);
    EXPECT_LT(r.position.norm(), 1e-9);
    EXPECT_LT((r.gyroscopeBias - gyroscope_).norm(), 1e-15);
    const double g = parameters_.odometry.gravityMagnitude;
    EXPECT_LT((r.accelerometerBias - (accelerometer_.norm() - g) * accelerometer_.normalized()).norm(), 1e-12);
}

// An IMU sample at the time of the previous one is stored (it counts in the
// next frame's means) but not integrated.
TEST_F(TakeOffInitTest, RepeatedImuTimeIsNotIntegrated) {
    const auto init = build();
    for (int k = 0; k < 11; ++k) frame(*init, kMoving);
    ASSERT_TRUE(init->isReady());
    const TakeOffInit::Result before = init->result();
    init->addImu(t_, Eigen::Vector3d(50, 0, 0), gyroscope_);
    init->addImu(t_ - 0.001, Eigen::Vector3d(50, 0, 0), gyroscope_);
    EXPECT_EQ(init->result().velocity, before.velocity);
    init->addImu(t_ + 0.005, Eigen::Vector3d(50, 0, 0), gyroscope_);
    EXPECT_GT((init->result().velocity - before.velocity).norm(), 0.2);
}

// The first absolute position becomes the global position at once; later
// the position recorded with the oldest history frame replaces it, and the
// dead reckoning starts there.
TEST_F(TakeOffInitTest, GlobalPoseFromTheFirstSampleThenFromTheOldestFrame) {
    parameters_.odometry.takeOffHistoryFrames = 3;
    const auto init = build();
    Eigen::Vector3d position;
    Eigen::Vector4d orientation(0, 0, 0, 0);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    EXPECT_FALSE(init->initializingPose(position, orientation, covariance));
    EXPECT_EQ(covariance, Eigen::Matrix3d::Zero());

    init->addPosition(0, Eigen::Vector3d(1, 1, 1), 2 * Eigen::Matrix3d::Identity());
    EXPECT_FALSE(init->initializingPose(position, orientation, covariance));
    EXPECT_EQ(position, Eigen::Vector3d(1, 1, 1));
    EXPECT_EQ(covariance, 2 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(orientation, Eigen::Vector4d::Zero());
    frame(*init, kStill);  // frame 0 carries (1, 1, 1)
    init->addPosition(0, Eigen::Vector3d(2, 2, 2), 5 * Eigen::Matrix3d::Identity());
    frame(*init, kMoving);  // frame 1 carries (2, 2, 2)
    frame(*init, kMoving);
    init->initializingPose(position, orientation, covariance);
    EXPECT_EQ(position, Eigen::Vector3d(1, 1, 1));
    frame(*init, kMoving);  // frame 0 leaves the history
    init->initializingPose(position, orientation, covariance);
    EXPECT_EQ(position, Eigen::Vector3d(2, 2, 2));
    EXPECT_EQ(covariance, 2 * Eigen::Matrix3d::Identity());  // the first sample's

    const Eigen::Vector4d q = imuQWorldOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
    init->addPose(0, Eigen::Vector3d(3, 3, 3), q, Eigen::Matrix3d::Identity());
    EXPECT_TRUE(init->initializingPose(position, orientation, covariance));
    EXPECT_EQ(orientation, q);
    frame(*init, kMoving);
    ASSERT_TRUE(init->isReady());
    const TakeOffInit::Result r = init->result();
    EXPECT_TRUE(r.positionKnown);
    EXPECT_TRUE(r.yawKnown);
    EXPECT_LT((r.position - Eigen::Vector3d(2, 2, 2)).norm(), 1e-9);  // at rest since the oldest frame
}

// The visualiser gets the trail as it was before each frame; its index −1
// reads the newest entry.
TEST_F(TakeOffInitTest, VisualiserSeesTheTrailNewestFirst) {
    struct Seen {
        double time;
        int frameNumber;
        int trailSize;
        double newest;
        double beforeNewest;
    };
    class RecordingPublisher : public odometry::DebugPublisher {
    public:
        void publishFrame(double time, const odometry::VioAdapter& state, const tracker::FrameSet& set) override {
            seen.push_back({time, set.frameNumber, state.trailSize(), state.trailTime(-1),
                state.trailSize() > 0 ? state.trailTime(0) : -2.0});
        }
        std::vector<Seen> seen;
    };
    RecordingPublisher publisher;
    const auto init = build();
    init->setVisualizer(&publisher);
    for (int k = 0; k < 3; ++k) frame(*init, kStill);
    ASSERT_EQ(publisher.seen.size(), 3u);
    EXPECT_EQ(publisher.seen[0].trailSize, 0);
    EXPECT_EQ(publisher.seen[0].newest, -1.0);  // empty trail
    EXPECT_EQ(publisher.seen[1].newest, publisher.seen[0].time);
    EXPECT_EQ(publisher.seen[2].trailSize, 1);
    EXPECT_EQ(publisher.seen[2].newest, publisher.seen[1].time);
    EXPECT_EQ(publisher.seen[2].beforeNewest, publisher.seen[0].time);
    EXPECT_EQ(publisher.seen[2].frameNumber, 2);
}

// Frames before any accelerometer sample are not processed at all.
TEST_F(TakeOffInitTest, FramesBeforeTheFirstImuSampleAreIgnored) {
    const auto init = build();
    verdicts_->assign(20, kMoving);
    for (int k = 0; k < 10; ++k) init->process(0.1 * k, std::make_shared<tracker::FrameSet>());
    EXPECT_EQ(verdicts_->size(), 20u);
    verdicts_->clear();
    for (int k = 0; k < 4; ++k) frame(*init, kMoving);
    EXPECT_FALSE(init->isReady());  // the ignored frames did not count
}

// Its tracker control tests motion with the take-off angle and fraction; the
// history and IMU window must hold at least one entry.
TEST_F(TakeOffInitTest, ParametersOfItsOwnAndRefusals) {
    parameters_.odometry.takeOffAngleThreshold = 2.5;
    parameters_.odometry.takeOffStillFraction = 0.6;
    build();
    ASSERT_TRUE(trackerParameters_);
    EXPECT_EQ(trackerParameters_->tracker.visualStationarityAngleDegrees, 2.5);
    EXPECT_EQ(trackerParameters_->tracker.visualStationarityStillFraction, 0.6f);
    EXPECT_EQ(parameters_.tracker.visualStationarityAngleDegrees, 0.2);  // the caller's record is untouched

    parameters_.odometry.takeOffHistoryFrames = 0;
    EXPECT_EQ(test::errorText([&] { build(); }), "Quorvane error: `takeOffHistoryFrames` = 0: must be at least 1");
    parameters_.odometry.takeOffHistoryFrames = 10;
    parameters_.odometry.takeOffImuWindow = -3;
    EXPECT_EQ(test::errorText([&] { build(); }), "Quorvane error: `takeOffImuWindow` = -3: must be at least 1");
    EXPECT_THROW(build(), std::invalid_argument);
}

// Yaw-free differences between a dead-reckoned state (started from zero at
// the truth's `start`) and the truth `now`: height and vertical speed,
// horizontal distance and speed, and the tilt (the world up axis in the IMU
// frame).
struct YawFreeErrors {
    double height, verticalSpeed, horizontalDistance, horizontalSpeed, tilt;
};

YawFreeErrors yawFreeErrors(
    const TakeOffInit::Result& r, const simulation::TrajectoryState& start, const simulation::TrajectoryState& now) {
    const Eigen::Vector3d displacement = now.world_p_imu - start.world_p_imu;
    const Eigen::Vector3d estimateUp = util::rotationMatrix(r.orientation) * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d truthUp = now.world_q_imu.conjugate() * Eigen::Vector3d::UnitZ();
    return {r.position.z() - displacement.z(), r.velocity.z() - now.world_v_imu.z(),
        r.position.head<2>().norm() - displacement.head<2>().norm(),
        r.velocity.head<2>().norm() - now.world_v_imu.head<2>().norm(),
        std::acos(std::min(1.0, estimateUp.dot(truthUp)))};
}

// The synthetic take-off (still for 1 s, then rising 1 m with up to
// 4.25 m/s² while turning) with IMU noise, bias walk and initial biases: the
// motion test reports moving frames from 1.05 s on, so the initialiser is
// ready at the fifth moving frame with its oldest frame at rest. The
// gyroscope bias is recovered whole; of the accelerometer bias the component
// along gravity (the rest tilts the estimated orientation instead). The
// dead-reckoned state matches the truth in its yaw-free parts at readiness,
// and still 0.75 s later, carried on by the IMU alone through the steepest
// part of the climb.
TEST_F(TakeOffInitTest, BiasesAndStateOnTheSyntheticTakeOff) {
    const simulation::Trajectory trajectory(simulation::TrajectoryParameters::takeOff());
    simulation::ImuNoise noise;
    noise.initialGyroBias = Eigen::Vector3d(0.012, -0.02, 0.008);
    noise.initialAccBias = Eigen::Vector3d(0.15, -0.1, 0.12);
    const double g = parameters_.odometry.gravityMagnitude;
    const auto samples = simulation::simulateImu(trajectory, noise, 200, 2.0, g, 7);
    const auto init = build();
    double readyTime = -1;
    std::size_t i = 0;
    for (; i < samples.size() && readyTime < 0; ++i) {
        init->addImu(samples[i].t, samples[i].accelerometer, samples[i].gyroscope);
        if (i % 10 != 0) continue;  // frames at 20 Hz
        verdicts_->push_back(samples[i].t > 1.0 + 1e-9 ? kMoving : kStill);
        auto set = std::make_shared<tracker::FrameSet>();
        set->frameNumber = static_cast<int>(i / 10);
        init->process(samples[i].t, set);
        if (init->isReady()) readyTime = samples[i].t;
    }
    EXPECT_NEAR(readyTime, 1.25, 1e-9);
    const TakeOffInit::Result atReady = init->result();
    ASSERT_TRUE(atReady.valid);
    for (; i < samples.size(); ++i) init->addImu(samples[i].t, samples[i].accelerometer, samples[i].gyroscope);
    const TakeOffInit::Result atEnd = init->result();

    const double oldest = readyTime - 0.45;  // the history's oldest frame
    const simulation::ImuSample& atOldest = samples[static_cast<std::size_t>(std::lround(oldest * 200))];
    const simulation::TrajectoryState start = trajectory.state(oldest);
    const Eigen::Vector3d up_imu = start.world_q_imu.conjugate() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d gyroError = atReady.gyroscopeBias - atOldest.gyroBias;
    const double accAlongUp = (atReady.accelerometerBias - atOldest.accBias).dot(up_imu);
    std::printf(
        "take-off ready at %.2f s (rest until 1.00 s): gyroscope bias error %.2e rad/s (bias %.3f), "
        "accelerometer bias error along gravity %.4f m/s^2 (whole vector %.4f of a %.3f bias)\n",
        readyTime, gyroError.norm(), atOldest.gyroBias.norm(), accAlongUp,
        (atReady.accelerometerBias - atOldest.accBias).norm(), atOldest.accBias.norm());
    EXPECT_LT(gyroError.norm(), 1e-3);
    EXPECT_LT(std::abs(accAlongUp), 0.01);

    const struct {
        const char* when;
        double t;
        const TakeOffInit::Result& result;
        double positionBound, speedBound, tiltBound;
    } checks[] = {
        {"at readiness", readyTime, atReady, 0.005, 0.01, 0.03}, {"0.75 s later", 2.0, atEnd, 0.06, 0.15, 0.03}};
    for (const auto& c : checks) {
        const simulation::TrajectoryState now = trajectory.state(c.t);
        const YawFreeErrors e = yawFreeErrors(c.result, start, now);
        std::printf(
            "  %s (t = %.2f s, %.2f m up at %.2f m/s): height %+.4f m, vertical speed %+.4f m/s, "
            "horizontal distance %+.4f m, horizontal speed %+.4f m/s, tilt %.4f rad\n",
            c.when, c.t, (now.world_p_imu - start.world_p_imu).z(), now.world_v_imu.z(), e.height, e.verticalSpeed,
            e.horizontalDistance, e.horizontalSpeed, e.tilt);
        EXPECT_LT(std::abs(e.height), c.positionBound) << c.when;
        EXPECT_LT(std::abs(e.horizontalDistance), c.positionBound) << c.when;
        EXPECT_LT(std::abs(e.verticalSpeed), c.speedBound) << c.when;
        EXPECT_LT(std::abs(e.horizontalSpeed), c.speedBound) << c.when;
        EXPECT_LT(e.tilt, c.tiltBound) << c.when;
    }
}

}  // namespace
