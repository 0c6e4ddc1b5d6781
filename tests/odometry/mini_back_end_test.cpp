// The sensor input side end to end before the odometry control exists: a
// minimal back end between the sample synchroniser and the output queue
// predicts the filter with every IMU sample, applies the released position
// fixes and publishes an output per frame; the queue serves IMU-rate outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "common/random_draws.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/input/sample_sync.hpp"
#include "odometry/output/front_end.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/tracks/track_store.hpp"
#include "util/rotation.hpp"

namespace {

// Level flight around a circle of 5 m at 0.5 rad/s, heading along the
// motion, rising and falling 1 m; the IMU readings are exact.
struct CircleTruth {
    double radius = 5.0, rate = 0.5, lift = 1.0, g = 9.819;

    Eigen::Vector3d position(double t) const {
        return Eigen::Vector3d(radius * std::cos(rate * t), radius * std::sin(rate * t), lift * std::sin(0.5 * t));
    }
    Eigen::Vector3d velocity(double t) const {
        return Eigen::Vector3d(
            -radius * rate * std::sin(rate * t), radius * rate * std::cos(rate * t), 0.5 * lift * std::cos(0.5 * t));
    }
    Eigen::Vector3d acceleration(double t) const {
        return Eigen::Vector3d(-radius * rate * rate * std::cos(rate * t), -radius * rate * rate * std::sin(rate * t),
            -0.25 * lift * std::sin(0.5 * t));
    }
    // World-to-IMU: the IMU x axis along the motion.
    Eigen::Vector4d orientation(double t) const {
        const double yaw = rate * t + M_PI / 2;
        return Eigen::Vector4d(std::cos(yaw / 2), 0, 0, -std::sin(yaw / 2));
    }
    odometry::ImuSample imu(double t) const {
        odometry::ImuSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sample.gyroscope = Eigen::Vector3d(0, 0, rate);
        sample.accelerometer = util::rotationMatrix(orientation(t)) * (acceleration(t) + Eigen::Vector3d(0, 0, g));
        return sample;
    }
};

TEST(MiniBackEnd, OutputsFollowTheTruthWithinTheFilterUncertainty) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;  // deterministic: processing on this thread
    parameters.odometry.outputOnImuSamples = true;
    const CircleTruth truth;
    const double noiseScale2 = parameters.odometry.noiseScale * parameters.odometry.noiseScale;
    const double fixStd = 0.05;

    auto ekf = odometry::EKF::build(parameters);
    auto store = odometry::TrackStore::build(parameters);
    auto frontEnd = odometry::FrontEnd::build(parameters);
    bool initialized = false;
    int backEndOutputs = 0;
    auto sync = odometry::SampleSync::build(parameters,
        [&](odometry::SyncedSample& sample, const odometry::SampleSync::PoseList& poses,
            const std::vector<odometry::SampleSync::Trigger>&) {
            const double t = sample.imu.time;
            if (!initialized) {
                ekf->initialize(truth.position(t), truth.orientation(t), truth.velocity(t), true, 0.01);
                initialized = true;
            }
            ekf->predict(t, sample.imu.gyroscope, sample.imu.accelerometer);
            for (const auto& pose : poses) ekf->positionUpdate(pose.position, pose.positionCovariance, -1);
            if (!sample.frameSet) return backEndOutputs > 0;
            store->pushFrame(sample.frameSet->frameNumber, t, sample.frameSet->time);
            // The filter's time: the IMU sample that carries the frame.
            odometry::Output output;
            output.time = t;
            output.tag = sample.frameSet->tag;
            output.status = odometry::STATUS_TRACKING;
            output.setFromEkf(*ekf, *store, std::make_shared<odometry::Output::PoseTrail>());
            frontEnd->addOutput(output);
            ++backEndOutputs;
            return true;
        });

    std::mt19937 generator(3);
    std::normal_distribution<double> noise(0.0, fixStd);
    std::vector<odometry::Output> outputs;
    const int imuRate = 200;
    int lastFrame = 0;
    for (int k = 0; k <= 20 * imuRate; ++k) {
        const double t = double(k) / imuRate;
        const odometry::ImuSample imu = truth.imu(t);
        sync->addImu(imu);
        frontEnd->addImu(imu);
        frontEnd->addTrigger(t, -1);
        // Frames at 30 Hz and fixes at 10 Hz arrive with the IMU data of their time.
        if (t >= (lastFrame + 1) / 30.0) {
            const int frame = ++lastFrame;
            auto frameSet = std::make_shared<tracker::FrameSet>();
            frameSet->time = frameSet->receivedTime = frame / 30.0;
            frameSet->tag = frame;
            sync->addFrame(frameSet);
        }
        if (k % (imuRate / 10) == 0) {
            slam::PoseSampleMaybeWgs fix;
            fix.time = t;
            fix.position = truth.position(t) + test::drawVector3(noise, generator);
            fix.positionCovariance = fixStd * fixStd * Eigen::Matrix3d::Identity();
            sync->addPose(fix);
        }
        odometry::Output output;
        while (frontEnd->popOutput(output)) outputs.push_back(output);
    }

    ASSERT_GT(backEndOutputs, 590);
    ASSERT_GT(outputs.size(), 3950u);  // every IMU sample from the first back-end output on
    int axesChecked = 0, axesWithin = 0;
    double worstNormalised = 0, squaredSum = 0;
    for (const odometry::Output& output : outputs) {
        const Eigen::Vector3d error = output.position() - truth.position(output.time);
        const Eigen::Vector3d sigma = (output.positionCovariance().diagonal() / noiseScale2).cwiseSqrt();
        for (int axis = 0; axis < 3; ++axis) {
            ++axesChecked;
            if (std::abs(error(axis)) <= 3 * sigma(axis)) ++axesWithin;
            worstNormalised = std::max(worstNormalised, std::abs(error(axis)) / sigma(axis));
            squaredSum += std::pow(error(axis) / sigma(axis), 2);
        }
        EXPECT_LT(error.norm(), 0.2) << output.time;
    }
    // Consistent with its own uncertainty: the normalised squared error
    // averages about 1 (neither over- nor underconfident), and nearly every
    // error lies within 3σ. The errors are strongly correlated in time (one
    // excursion spans many outputs), so the share beyond 3σ is allowed a
    // little more than the 0.3 % of independent normal errors.
    const double meanSquared = squaredSum / axesChecked;
    EXPECT_GT(meanSquared, 0.3);
    EXPECT_LT(meanSquared, 3.0);
    EXPECT_GE(double(axesWithin) / axesChecked, 0.98) << "worst " << worstNormalised << " sigma";
    EXPECT_LT(worstNormalised, 5.0);
}

}  // namespace
