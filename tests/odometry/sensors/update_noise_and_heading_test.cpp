// The IMU anomaly filter, the update-rate uncertainty and the heading state.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/imu_anomaly_filter.hpp"
#include "util/rotation.hpp"

namespace {

struct AnomalyCase {
    std::string name;
    int count;
    std::vector<double> inputs;    // x components; y = z = 0
    std::vector<double> expected;  // what popSample yields after all inputs
};

class AnomalySequences : public ::testing::TestWithParam<AnomalyCase> {};

TEST_P(AnomalySequences, PassOnlyWhatIsNotASpike) {
    auto filter = odometry::ImuAnomalyFilter::build(0.5, GetParam().count);
    std::vector<double> out;
    std::vector<double> times;
    for (std::size_t i = 0; i < GetParam().inputs.size(); ++i) {
        filter->addSample(0.01 * i, Eigen::Vector3d(GetParam().inputs[i], 0, 0));
        double t;
        Eigen::Vector3d v;
        while (filter->popSample(t, v)) {
            out.push_back(v.x());
            times.push_back(t);
        }
    }
    EXPECT_EQ(out, GetParam().expected);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]);
}

INSTANTIATE_TEST_SUITE_P(ImuAnomalyFilter, AnomalySequences,
    ::testing::Values(AnomalyCase{"OneSampleSpikeDropped", 2, {0, 2, 0}, {0, 0}},
        AnomalyCase{"TwoSampleSpikeDropped", 2, {0, 2, 2, 0}, {0, 0}},
        AnomalyCase{"ThreeOutliersAreAStep", 2, {0, 2, 2, 2, 2}, {0, 2, 2, 2, 2}},
        AnomalyCase{"HeldSampleBlocksOutput", 2, {0, 2}, {0}},
        AnomalyCase{"ExactThresholdIsNormal", 2, {0, 0.5, 1.0}, {0, 0.5, 1.0}},
        AnomalyCase{"FirstSampleAccepted", 2, {7}, {7}},
        AnomalyCase{"ComparedWithValueBeforeSpike", 1, {0, 2, 0.4, 3, 3}, {0, 0.4, 3, 3}},
        AnomalyCase{"CountZeroPassesEverything", 0, {0, 2, 0, 5}, {0, 2, 0, 5}},
        AnomalyCase{"NotANumberIsASpike", 2, {0, NAN, 0.1}, {0, 0.1}}),
    [](const ::testing::TestParamInfo<AnomalyCase>& info) { return info.param.name; });

TEST(ImuAnomalyFilter, RefusesANegativeCount) {
    EXPECT_THROW(odometry::ImuAnomalyFilter::build(0.5, -1), std::invalid_argument);
}

TEST(EkfUpdateUncertainty, ScalesWithTheUpdateRate) {
    auto uncertainty = odometry::EkfUpdateUncertainty::build(1.0, 0.04);
    struct Step {
        double time;
        double expected;
    };
    const std::vector<Step> steps = {
        {10.0, 0.04},     // first call
        {10.25, 0.16},    // 0.25 s later: 4 times
        {12.25, 0.04},    // 2 s later
        {12.25, 4000.0},  // same time: spacing floored at 1e-5 s
        {13.25, 0.04},    // exactly the interval
        {13.0, 4000.0},   // earlier than the newest: largest value, newest time stays
        {13.75, 0.08},    // 0.5 s after 13.25, not 0.75 s after 13.0
    };
    for (const Step& step : steps) EXPECT_NEAR(uncertainty->uncertainty(step.time), step.expected, 1e-12) << step.time;
}

odometry::HeadingSample headingAt(double time, float degrees) {
    odometry::HeadingSample sample;
    sample.time = time;
    sample.heading = degrees;
    return sample;
}

const Eigen::Vector4d IDENTITY(1, 0, 0, 0);

TEST(HeadingState, AgreeingSampleGivesAnUpdateWithItsNoise) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);  // identity orientation: forward points east
    auto state = odometry::HeadingState::build(parameters);
    const auto result = state->process(headingAt(5.0, 90.0f), IDENTITY);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->time, 5.0);
    EXPECT_EQ(result->heading, 90.0f);
    EXPECT_EQ(result->variance, parameters.odometry.headingVariance);
    EXPECT_FALSE(result->resetOrientation);
    // 60° off still agrees (limit 75°); the noise follows the update rate.
    const auto second = state->process(headingAt(5.5, 150.0f), IDENTITY);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->resetOrientation);
    EXPECT_DOUBLE_EQ(second->variance, 2 * parameters.odometry.headingVariance);
}

TEST(HeadingState, TenDisagreeingSamplesInARowResetTheYaw) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    auto state = odometry::HeadingState::build(parameters);
    // A tilted orientation: the reset must keep its roll and pitch.
    const Eigen::Vector4d tilted = util::quaternionFromRotationMatrix(
        (Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY()))
            .toRotationMatrix());
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(state->process(headingAt(i, 0.0f), tilted)) << i;
    // An agreeing sample clears the count...
    ASSERT_TRUE(state->process(headingAt(9, 90.0f), tilted));
    for (int i = 10; i < 19; ++i) EXPECT_FALSE(state->process(headingAt(i, 0.0f), tilted)) << i;
    // ...so the reset comes at the 10th disagreeing sample after it.
    const auto result = state->process(headingAt(19, 0.0f), tilted);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->resetOrientation);
    const Eigen::Matrix3d before = util::rotationMatrix(tilted);
    const Eigen::Matrix3d after = util::rotationMatrix(result->orientation);
    EXPECT_NEAR(result->orientation.norm(), 1.0, 1e-12);
    // Forward now points north, horizontally; the vertical seen in the IMU
    // frame (roll and pitch) is unchanged.
    const Eigen::Vector3d forward = after.transpose() * parameters.imuForward;
    EXPECT_NEAR(std::atan2(forward.x(), forward.y()), 0.0, 1e-12);
    EXPECT_GT(forward.y(), 0);
    EXPECT_TRUE((after * Eigen::Vector3d::UnitZ()).isApprox(before * Eigen::Vector3d::UnitZ(), 1e-12));
    // The count starts over.
    EXPECT_FALSE(state->process(headingAt(20, 0.0f), tilted));
}

TEST(HeadingState, VerticalForwardDirectionIsInert) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(0, 0, 1);  // along the vertical of the identity orientation
    auto state = odometry::HeadingState::build(parameters);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(state->process(headingAt(i, 0.0f), IDENTITY));

    // The count stays where it was: 9 disagreements, vertical samples, then
    // the 10th disagreement resets.
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    auto counting = odometry::HeadingState::build(parameters);
    const Eigen::Vector4d pitchedUp =
        util::quaternionFromRotationMatrix(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix());
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(counting->process(headingAt(i, 0.0f), IDENTITY));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(counting->process(headingAt(9, 0.0f), pitchedUp));
    const auto result = counting->process(headingAt(10, 0.0f), IDENTITY);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->resetOrientation);
}

TEST(HeadingState, WithoutForwardDirectionWarnsOnceAndIgnoresHeadings) {
    odometry::Parameters parameters;  // imuForward not calibrated
    auto state = odometry::HeadingState::build(parameters);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(state->process(headingAt(0, 10.0f), IDENTITY));
    EXPECT_FALSE(state->process(headingAt(1, 10.0f), IDENTITY));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Heading input ignored: calibration.json gives no `imuForward` direction.\n");
}

TEST(HeadingState, NonFiniteHeadingIsIgnored) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1, 0, 0);
    auto state = odometry::HeadingState::build(parameters);
    EXPECT_FALSE(state->process(headingAt(0, NAN), IDENTITY));
    // It used no update: the next sample gets the base noise.
    const auto result = state->process(headingAt(0.1, 90.0f), IDENTITY);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->variance, parameters.odometry.headingVariance);
}

}  // namespace
