// The output and trigger queue with its propagator: dead reckoning, the
// smoothing of corrections, the trigger rules and the consumer side.
#include "odometry/output/front_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/output/output_propagator.hpp"

namespace {

using odometry::FrontEnd;
using odometry::Output;

// World-to-IMU orientation of a yaw ψ (the body turned by ψ about the vertical).
Eigen::Vector4d yawOrientation(double yaw) { return Eigen::Vector4d(std::cos(yaw / 2), 0, 0, -std::sin(yaw / 2)); }

// The truth: constant velocity and a constant turn rate about the device's z
// axis, which `tilt` (world_R_imu at time 0) may lean away from the vertical.
struct Motion {
    Eigen::Vector3d p0 = Eigen::Vector3d(3, -2, 1);
    Eigen::Vector3d v = Eigen::Vector3d(1.0, 0.5, 0.1);
    double yawRate = 0.3;
    double g = 9.819;
    Eigen::Matrix3d tilt = Eigen::Matrix3d::Identity();

    Eigen::Vector3d position(double t) const { return p0 + t * v; }
    Eigen::Matrix3d world_R_imu(double t) const {
        return tilt * Eigen::AngleAxisd(yawRate * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    }
    Eigen::Vector4d orientation(double t) const {
        if (tilt.isIdentity(0.0)) return yawOrientation(yawRate * t);
        const Eigen::Quaterniond q(world_R_imu(t).transpose());
        return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    }
    // World frame.
    Eigen::Vector3d angularVelocity() const { return tilt * Eigen::Vector3d(0, 0, yawRate); }
    odometry::ImuSample imu(double t) const {
        odometry::ImuSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sample.gyroscope = Eigen::Vector3d(0, 0, yawRate);
        // Unaccelerated: the specific force is gravity's reaction, in the
        // device's axes.
        sample.accelerometer = world_R_imu(t).transpose() * Eigen::Vector3d(0, 0, g);
        return sample;
    }
    Output backEndOutput(double t) const {
        Output output;
        output.time = t;
        output.tag = 1000 + static_cast<int>(std::lround(t * 30));
        output.status = odometry::STATUS_TRACKING;
        output.setPosition(position(t));
        output.setOrientation(orientation(t));
        output.setVelocity(v);
        output.setPositionCovariance(0.01 * Eigen::Matrix3d::Identity());
        return output;
    }
};

odometry::ImuSample restingImu(double t) {
    Motion rest;
    rest.v.setZero();
    rest.yawRate = 0;
    return rest.imu(t);
}

Output restingOutput(double t, const Eigen::Vector3d& position) {
    Output output;
    output.time = t;
    output.status = odometry::STATUS_TRACKING;
    output.setPosition(position);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return output;
}

double orientationError(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    return std::min((a - b).norm(), (a + b).norm());
}

std::vector<Output> popAll(FrontEnd& frontEnd) {
    std::vector<Output> outputs;
    Output output;
    while (frontEnd.popOutput(output)) outputs.push_back(output);
    return outputs;
}

struct MotionCase {
    const char* name;
    Eigen::Vector3d velocity;
    double yawRate;
    Eigen::Matrix3d tilt;
};

void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class ImuRateOutputs : public ::testing::TestWithParam<MotionCase> {};

// A level device turning about the vertical cannot tell a rotation from its
// transpose; a tilted one, at rest and moving, can.
TEST_P(ImuRateOutputs, FollowTheTruthBetweenLateBackEndOutputs) {
    odometry::Parameters parameters;
    parameters.odometry.outputOnImuSamples = true;
    auto frontEnd = FrontEnd::build(parameters);
    Motion motion;
    motion.v = GetParam().velocity;
    motion.yawRate = GetParam().yawRate;
    motion.tilt = GetParam().tilt;
    int nextFrame = 0;
    std::vector<Output> outputs;
    for (int k = 0; k <= 2000; ++k) {
        const double t = k / 1000.0;
        frontEnd->addImu(motion.imu(t));
        frontEnd->addTrigger(t, -1);
        // The back end's output for frame j arrives once the IMU data is 50 ms past it.
        while (nextFrame / 30.0 + 0.05 <= t) frontEnd->addOutput(motion.backEndOutput(nextFrame++ / 30.0));
        for (const Output& output : popAll(*frontEnd)) outputs.push_back(output);
    }
    // Triggers before the first back-end output was taken (at 50 ms) give nothing.
    ASSERT_GT(outputs.size(), 1940u);
    for (const Output& output : outputs) {
        EXPECT_EQ(output.tag, -1);
        EXPECT_EQ(output.status, odometry::STATUS_TRACKING);
        EXPECT_LT((output.position() - motion.position(output.time)).norm(), 1e-9) << output.time;
        EXPECT_LT(orientationError(output.orientation(), motion.orientation(output.time)), 1e-9) << output.time;
        EXPECT_LT((output.velocity() - motion.v).norm(), 1e-9);
        EXPECT_LT((output.angularVelocity.cast<double>() - motion.angularVelocity()).norm(), 1e-6);
        EXPECT_LT(output.acceleration.norm(), 1e-5);
    }
    for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_NEAR(outputs[i].time - outputs[i - 1].time, 0.001, 1e-12);
}

// world_R_imu of a device leaning 0.4 rad about x, then 0.25 rad about y.
Eigen::Matrix3d leaning() {
    return (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(0.25, Eigen::Vector3d::UnitY()))
        .toRotationMatrix();
}

INSTANTIATE_TEST_SUITE_P(Motions, ImuRateOutputs,
    ::testing::Values(MotionCase{"LevelTurning", Eigen::Vector3d(1.0, 0.5, 0.1), 0.3, Eigen::Matrix3d::Identity()},
        MotionCase{"TiltedAtRest", Eigen::Vector3d::Zero(), 0.0, leaning()},
        MotionCase{"TiltedMoving", Eigen::Vector3d(1.0, 0.5, 0.1), 0.3, leaning()}),
    [](const ::testing::TestParamInfo<MotionCase>& info) { return info.param.name; });

class Smoothing : public ::testing::Test {
protected:
    // At rest at the origin, an IMU sample and an IMU-rate trigger every
    // millisecond up to `until`; back-end outputs at 0.0 (origin) and at 0.5
    // at `jump`. Returns the trigger outputs.
    std::vector<Output> run(const Eigen::Vector3d& jump, bool initializationCompleted, double until,
        const Eigen::Vector4d& orientation = Eigen::Vector4d(1, 0, 0, 0)) {
        odometry::Parameters parameters;
        parameters.odometry.smoothOutputCorrections = true;
        auto frontEnd = FrontEnd::build(parameters);
        frontEnd->addOutput(restingOutput(0.0, Eigen::Vector3d::Zero()));
        std::vector<Output> outputs;
        for (int k = 0; k <= std::lround(until * 1000); ++k) {
            const double t = k / 1000.0;
            frontEnd->addImu(restingImu(t));
            frontEnd->addTrigger(t, -1);
            if (k == 500) {
                Output corrected = restingOutput(0.5, jump);
                corrected.setOrientation(orientation);
                corrected.initializationCompleted = initializationCompleted;
                frontEnd->addOutput(corrected);
            }
            for (const Output& output : popAll(*frontEnd)) outputs.push_back(output);
        }
        return outputs;
    }
};

TEST_F(Smoothing, SmallJumpDecaysLinearlyOverTheSmoothingDuration) {
    const std::vector<Output> outputs = run(Eigen::Vector3d(0.1, 0, 0), false, 6.0);
    // 0.5 s between the back-end outputs over the single-precision rate 0.1.
    const double d = 0.5 / static_cast<double>(0.1f);
    int checked = 0;
    for (const Output& output : outputs) {
        const double t = output.time;
        const double expected = t <= 0.5 ? 0.0 : 0.1 * std::min(1.0, (t - 0.5) / d);
        EXPECT_NEAR(output.position().x(), expected, 1e-9) << t;
        EXPECT_LT(std::abs(output.position().y()) + std::abs(output.position().z()), 1e-12);
        ++checked;
    }
    EXPECT_EQ(checked, 6000);  // every trigger after the first back-end output
    EXPECT_EQ(outputs.back().position().x(), 0.1);
}

// An orientation jump fades along the short arc, also when the new output
// hands the rotation over as -q (q and -q are one rotation): the angle left
// to the new orientation shrinks linearly to zero.
TEST_F(Smoothing, OrientationJumpFadesAlongTheShortArcWhateverItsSign) {
    const double angle = 0.2;
    const double d = 0.5 / static_cast<double>(0.1f);
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        const Eigen::Vector4d target = sign * yawOrientation(angle);
        const std::vector<Output> outputs = run(Eigen::Vector3d::Zero(), false, 6.0, target);
        ASSERT_EQ(outputs.size(), 6000u);
        for (const Output& output : outputs) {
            const double t = output.time;
            const double left = t <= 0.5 ? angle : angle * (1 - std::min(1.0, (t - 0.5) / d));
            const double cosHalf = std::min(1.0, std::abs(output.orientation().normalized().dot(target)));
            EXPECT_NEAR(2 * std::acos(cosHalf), left, 1e-6) << t;
        }
    }
}

TEST_F(Smoothing, LargeJumpsAndTheInitialisationOutputApplyAtOnce) {
    for (const auto& [jump, initialization] : {std::pair<double, bool>{0.3, false}, {0.1, true}}) {
        const std::vector<Output> outputs = run(Eigen::Vector3d(jump, 0, 0), initialization, 0.6);
        for (const Output& output : outputs) {
            if (output.time > 0.5) {
                EXPECT_NEAR(output.position().x(), jump, 1e-12) << output.time;
            }
        }
    }
}

// A queue at rest with its first back-end output at 5.0 taken.
struct RestingQueue {
    explicit RestingQueue(const odometry::Parameters& parameters) : frontEnd(FrontEnd::build(parameters)) {}

    // Samples every 5 ms, at k / 200 s (exact decimal times).
    void imuUntil(double until) {
        for (; next / 200.0 <= until + 1e-9; ++next) frontEnd->addImu(restingImu(next / 200.0));
    }

    std::unique_ptr<FrontEnd> frontEnd;
    int next = 980;  // 4.9 s
};

TEST(TriggerRules, OutputsComeOnlyAfterTheFirstBackEndOutputIsTaken) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    testing::internal::CaptureStderr();
    queue.frontEnd->addTrigger(4.95, 1);  // no back-end output yet: dropped
    Output first = restingOutput(5.0, Eigen::Vector3d::Zero());
    first.setPositionCovariance(Eigen::Matrix3d::Identity());
    queue.frontEnd->addOutput(first);
    queue.imuUntil(5.0);
    queue.frontEnd->addTrigger(5.0, 2);  // dropped: the output at 5.0 is not taken yet
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
    queue.imuUntil(5.005);  // now it is
    queue.frontEnd->addTrigger(5.012, 3);
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());  // IMU data has not reached 5.012
    queue.imuUntil(5.015);
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, 5.012);  // the trigger's input time
    EXPECT_EQ(outputs[0].tag, 3);
    EXPECT_EQ(outputs[0].status, odometry::STATUS_TRACKING);
    EXPECT_EQ(outputs[0].positionCovariance(), Eigen::Matrix3d::Identity());
}

// A trigger without a finite time can never be ordered or reached; it is
// dropped instead of yielding an output stamped with that time.
TEST(TriggerRules, NonFiniteTriggerTimesAreDropped) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()));
    queue.imuUntil(5.005);
    testing::internal::CaptureStderr();
    queue.frontEnd->addTrigger(NAN, 7);
    queue.frontEnd->addFrameTrigger(INFINITY, 8);
    queue.frontEnd->addTrigger(-INFINITY, 9);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
    queue.frontEnd->addTrigger(5.005, 10);
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, 5.005);
    EXPECT_EQ(outputs[0].tag, 10);
}

// Smoothing over a zero rate would last forever: every output would be NaN.
TEST(OutputQueueBuild, RefusesASmoothingRateThatIsNotPositive) {
    for (const float rate : {0.0f, -0.1f, NAN}) {
        odometry::Parameters parameters;
        parameters.odometry.smoothOutputCorrections = true;
        parameters.odometry.outputSmoothingRate = rate;
        try {
            FrontEnd::build(parameters);
            ADD_FAILURE() << rate << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("outputSmoothingRate"), std::string::npos) << e.what();
        }
        parameters.odometry.smoothOutputCorrections = false;
        EXPECT_NO_THROW(FrontEnd::build(parameters));
    }
}

TEST(TriggerRules, PropagatorHoldsTheStateOfTheLastSampleBeforeTheTime) {
    odometry::Parameters parameters;
    odometry::OutputPropagator propagator(parameters);
    EXPECT_FALSE(propagator.predict(1.0).usable());  // before any output
    const Motion motion;
    for (int k = 0; k <= 3; ++k) propagator.addImu(motion.imu(5.0 + 0.005 * k));
    propagator.applyOutput(motion.backEndOutput(5.0), 0, 0.2);
    const odometry::MotionState s = propagator.predict(5.012);
    EXPECT_EQ(s.time, 5.01);
    EXPECT_LT((s.position - motion.position(5.01)).norm(), 1e-12);
    // Never backwards; an unusable state once every sample is used.
    EXPECT_EQ(propagator.predict(5.0).time, 5.01);
    EXPECT_EQ(propagator.predict(5.02).time, 5.015);
    EXPECT_FALSE(propagator.predict(5.03).usable());
    // An older sample neither moves the clock back nor integrates anything.
    propagator.addImu(motion.imu(5.001));
    propagator.addImu(motion.imu(5.02));
    const odometry::MotionState after = propagator.predict(5.02);
    EXPECT_EQ(after.time, 5.02);
    EXPECT_LT((after.position - motion.position(5.02)).norm(), 1e-12);
}

TEST(TriggerRules, FrameTriggersUseTheTimeOffset) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    Motion motion;
    queue.frontEnd->addOutput(motion.backEndOutput(6.9));
    for (double t = 6.9; t <= 7.05; t += 0.001) queue.frontEnd->addImu(motion.imu(t));
    popAll(*queue.frontEnd);
    queue.frontEnd->setTimeOffset(0.02);
    queue.frontEnd->addFrameTrigger(7.0, 77);
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].time, 7.0);
    EXPECT_EQ(outputs[0].tag, 77);
    EXPECT_LT((outputs[0].position() - motion.position(6.98)).norm(), 2e-3);  // the sample at or before 6.98
    EXPECT_GT((outputs[0].position() - motion.position(7.0)).norm(), 0.015);
}

TEST(TriggerRules, LateTriggerWaitsForImuData) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()));
    queue.imuUntil(5.99);
    queue.frontEnd->addTrigger(6.0, 5);
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
    queue.imuUntil(6.0);
    ASSERT_EQ(popAll(*queue.frontEnd).size(), 1u);
}

TEST(TriggerRules, UnservableTriggersAreDiscardedWhenANewerOutputIsTaken) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    // A back-end output without an estimate: no trigger can be served.
    Output noEstimate = restingOutput(5.0, Eigen::Vector3d::Zero());
    noEstimate.setOrientation(Eigen::Vector4d::Zero());
    queue.frontEnd->addOutput(noEstimate);
    queue.imuUntil(6.05);
    queue.frontEnd->addTrigger(6.0, 1);
    queue.frontEnd->addOutput(restingOutput(6.1, Eigen::Vector3d::Zero()));
    testing::internal::CaptureStderr();
    queue.imuUntil(6.15);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: discarding trigger 6.000000\n");
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
}

TEST(TriggerRules, EarlierTriggersAreServedFromTheCurrentStateOrDiscarded) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    Motion motion;
    queue.frontEnd->addOutput(motion.backEndOutput(5.0));
    for (int k = 0; k <= 300; ++k) queue.frontEnd->addImu(motion.imu(4.9 + 0.001 * k));  // to 5.2
    queue.frontEnd->addTrigger(5.1, 1);
    queue.frontEnd->addTrigger(5.05, 2);  // after a later one was served
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].time, 5.05);                         // stamped with its own time...
    EXPECT_EQ(outputs[1].position(), outputs[0].position());  // ...but not moved backwards

    // Triggers beyond the IMU data wait, and are served in time order as it
    // comes, before the next back-end output is taken.
    queue.frontEnd->addOutput(motion.backEndOutput(5.3));
    queue.frontEnd->addTrigger(5.25, 3);  // IMU data is at 5.2: waits
    queue.frontEnd->addTrigger(5.21, 4);
    testing::internal::CaptureStderr();
    for (int k = 1; k <= 120; ++k) queue.frontEnd->addImu(motion.imu(5.2 + 0.001 * k));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "");
    const std::vector<Output> later = popAll(*queue.frontEnd);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].tag, 4);
    EXPECT_EQ(later[1].tag, 3);
}

TEST(TriggerRules, TriggersOlderThanTheLastServedAreDiscardedWithAWarning) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()));
    queue.imuUntil(5.2);
    queue.frontEnd->addTrigger(5.15, 1);
    ASSERT_EQ(popAll(*queue.frontEnd).size(), 1u);
    // A late back-end output at 5.1 without an estimate: nothing can be
    // served from it, so a trigger at 5.12 (older than the one served) waits.
    Output noEstimate = restingOutput(5.1, Eigen::Vector3d::Zero());
    noEstimate.setOrientation(Eigen::Vector4d::Zero());
    queue.frontEnd->addOutput(noEstimate);
    queue.frontEnd->addTrigger(5.12, 2);
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
    // The next back-end output takes it out with the warning.
    testing::internal::CaptureStderr();
    queue.frontEnd->addOutput(restingOutput(5.18, Eigen::Vector3d::Zero()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: unexpected trigger time, discarding\n");
    EXPECT_TRUE(popAll(*queue.frontEnd).empty());
}

TEST(TriggerRules, RepeatLastAsLostKeepsUnpoppedOutputs) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    queue.frontEnd->repeatLastAsLost();  // nothing queued yet: nothing happens
    queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()));
    queue.imuUntil(5.2);
    queue.frontEnd->addTrigger(5.1, 1);
    queue.frontEnd->addTrigger(5.15, 2);
    queue.frontEnd->repeatLastAsLost();
    queue.frontEnd->addTrigger(5.2, 3);  // dropped until the next back-end output
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].tag, 1);
    EXPECT_EQ(outputs[1].tag, 2);
    EXPECT_EQ(outputs[2].tag, 2);
    EXPECT_EQ(outputs[2].status, odometry::STATUS_LOST);
    EXPECT_EQ(outputs[1].status, odometry::STATUS_TRACKING);
    EXPECT_EQ(outputs[2].time, outputs[1].time);
}

// A base output of a tracking odometry serves no trigger past its limit
// (the frame-output deadline): dead reckoning never stands in for frame
// outputs that stopped. Such triggers wait for the next back-end output,
// which serves them at once, or are dropped by a lost one.
TEST(TriggerRules, ABaseServesNoTriggerPastItsLimit) {
    for (const bool lost : {false, true}) {
        odometry::Parameters parameters;
        RestingQueue queue(parameters);
        queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()), 5.1);
        queue.imuUntil(5.2);
        for (const int tag : {1, 2, 3, 4}) queue.frontEnd->addTrigger(5.0 + 0.05 * tag, tag);  // 5.05 to 5.2
        std::vector<Output> outputs = popAll(*queue.frontEnd);
        ASSERT_EQ(outputs.size(), 2u) << lost;
        EXPECT_EQ(outputs[1].tag, 2);
        if (lost) {
            queue.frontEnd->repeatLastAsLost();
            queue.imuUntil(5.4);
            outputs = popAll(*queue.frontEnd);
            ASSERT_EQ(outputs.size(), 1u);
            EXPECT_EQ(outputs[0].status, odometry::STATUS_LOST);
            EXPECT_EQ(outputs[0].tag, 2);
        } else {
            queue.frontEnd->addOutput(restingOutput(5.12, Eigen::Vector3d::Zero()));
            outputs = popAll(*queue.frontEnd);
            ASSERT_EQ(outputs.size(), 2u);
            EXPECT_EQ(outputs[0].tag, 3);
            EXPECT_EQ(outputs[1].tag, 4);
            EXPECT_EQ(outputs[1].status, odometry::STATUS_TRACKING);
        }
    }
}

TEST(TriggerRules, ImuRateTrailEntryAndPixelsChangeOnlyTheOutputsCopy) {
    odometry::Parameters parameters;
    parameters.odometry.outputOnImuSamples = true;
    RestingQueue queue(parameters);
    queue.frontEnd->setTimeOffset(0.01);
    Output backEnd = restingOutput(5.0, Eigen::Vector3d::Zero());
    auto trail = std::make_shared<Output::PoseTrail>(10);
    for (int i = 0; i < 10; ++i) (*trail)[i].time = 5.0 - 0.1 * i;
    backEnd.setPoseTrail(trail);
    backEnd.pointCloud = std::make_shared<Output::PointList>(3);
    for (auto& point : *backEnd.pointCloud) point.pixelX = point.pixelY = 10;
    queue.frontEnd->addOutput(backEnd);
    queue.imuUntil(5.2);
    queue.frontEnd->addTrigger(5.05, 1);
    queue.frontEnd->addTrigger(5.1, 2);
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_DOUBLE_EQ(outputs[0].poseTrailTime(0), 5.06);  // max(entry 1 = 4.9, 5.05 + 0.01)
    EXPECT_EQ(outputs[0].poseTrailFrameId(0), -1);
    EXPECT_DOUBLE_EQ(outputs[1].poseTrailTime(0), 5.11);
    EXPECT_EQ(outputs[0].poseTrailTime(1), 4.9);
    EXPECT_EQ((*trail)[0].time, 5.0);  // the back-end output's list is untouched
    for (const Output& output : outputs) {
        for (const auto& point : *output.pointCloud) EXPECT_EQ(point.pixelX, -1);
    }
    EXPECT_EQ((*backEnd.pointCloud)[0].pixelX, 10);
}

TEST(OutputQueueBounds, ReadyOutputsDropTheOldestWithGrowingWarningIntervals) {
    odometry::Parameters parameters;
    RestingQueue queue(parameters);
    queue.frontEnd->addOutput(restingOutput(5.0, Eigen::Vector3d::Zero()));
    queue.imuUntil(30.0);
    testing::internal::CaptureStderr();
    for (int k = 0; k < 1010; ++k) queue.frontEnd->addTrigger(5.01 + 0.02 * k, k);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: dropping ready outputs\nQuorvane WARN: dropping ready outputs\n");
    const std::vector<Output> outputs = popAll(*queue.frontEnd);
    ASSERT_EQ(outputs.size(), 1000u);
    EXPECT_EQ(outputs.front().tag, 10);
}

TEST(OutputQueueBounds, PendingOutputsTriggersAndImuSamplesAreCapped) {
    odometry::Parameters parameters;
    parameters.odometry.triggerQueueSize = 50;
    RestingQueue queue(parameters);
    // Back-end outputs without IMU data behind them wait; the 101st drops
    // the oldest.
    testing::internal::CaptureStderr();
    for (int k = 0; k < 101; ++k) queue.frontEnd->addOutput(restingOutput(5.0 + 0.01 * k, Eigen::Vector3d::Zero()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: dropping pending back-end outputs\n");

    // Triggers that cannot be served (the base has no estimate) wait; the
    // 51st drops the earliest.
    auto frontEnd = FrontEnd::build(parameters);
    Output noEstimate = restingOutput(5.0, Eigen::Vector3d::Zero());
    noEstimate.setOrientation(Eigen::Vector4d::Zero());
    frontEnd->addOutput(noEstimate);
    frontEnd->addImu(restingImu(5.0));
    frontEnd->addImu(restingImu(5.005));
    testing::internal::CaptureStderr();
    for (int k = 0; k < 51; ++k) frontEnd->addTrigger(5.0 + 0.001 * k, k);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: dropping output triggers\n");

    // IMU samples without any back-end output are kept up to the cap.
    odometry::OutputPropagator propagator(parameters);
    testing::internal::CaptureStderr();
    const int count = static_cast<int>(util::QueueBound::kUnlimitedCapacity) + 10;
    for (int k = 0; k < count; ++k) propagator.addImu(restingImu(0.001 * k));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: dropping output queue IMU samples\nQuorvane WARN: dropping output queue IMU samples\n");
    EXPECT_EQ(propagator.bufferedSamples(), util::QueueBound::kUnlimitedCapacity);
    // The oldest went: an output at the first kept sample's time finds the
    // rest to integrate.
    propagator.applyOutput(restingOutput(0.001 * 10, Eigen::Vector3d::Zero()), 0, 0.2);
    EXPECT_EQ(propagator.bufferedSamples(), util::QueueBound::kUnlimitedCapacity - 1);
}

// A producer thread feeds IMU data, triggers and back-end outputs while a
// consumer thread pops: every served output arrives once, in order.
TEST(OutputQueueThreads, ProducerAndConsumerLoseNothing) {
    odometry::Parameters parameters;
    auto frontEnd = FrontEnd::build(parameters);
    const Motion motion;
    const int count = 3000;
    std::atomic<bool> producing{true};
    std::atomic<int> receivedCount{0};
    std::vector<Output> received;
    std::thread consumer([&] {
        Output output;
        while (true) {
            const bool done = !producing.load();
            while (frontEnd->popOutput(output)) {
                received.push_back(output);
                ++receivedCount;
            }
            if (done) break;
            std::this_thread::yield();
        }
    });
    std::thread producer([&] {
        int nextFrame = 0;
        for (int k = 0; k <= count; ++k) {
            // Stay well within the 1000 ready outputs the queue holds.
            while (k - 20 - receivedCount.load() > 500) std::this_thread::yield();
            const double t = k / 1000.0;
            frontEnd->addImu(motion.imu(t));
            while (nextFrame / 30.0 + 0.02 <= t) frontEnd->addOutput(motion.backEndOutput(nextFrame++ / 30.0));
            frontEnd->addTrigger(t, k);
        }
        producing.store(false);
    });
    producer.join();
    consumer.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count - 20 + 1));  // from 20 ms on
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].tag, static_cast<int>(i) + 20);
        EXPECT_LT((received[i].position() - motion.position(received[i].time)).norm(), 1e-9);
    }
}

}  // namespace
