/*
 * Checks that the velocity generator makes a pseudo velocity sample by differencing the newest
 * stored pose with one at least 2 s older. Poses older than the window are dropped when generate
 * runs. A generated sample carries identity covariance, the newest pose's time and the
 * pseudo-measurement flag. An input velocity handed to generate turns generation off until
 * setEnabled(true).
 */
#include "odometry/sensors/velocity_generator.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

slam::PoseSample poseAt(double time, double x) {
    slam::PoseSample sample;
    sample.time = time;
    sample.position = Eigen::Vector3d(x, 0, 0);
    return sample;
}

struct GeneratorCase {
    std::string name;
    std::vector<std::pair<double, double>> poses;  // (time, x)
    double generateAt;
    bool produces;
    double velocityX;
    double time;
};

class VelocityExamples : public ::testing::TestWithParam<GeneratorCase> {};

TEST_P(VelocityExamples, DifferencesTheNewestWithOneAtLeastASpanOlder) {
    odometry::Parameters parameters;
    auto generator = odometry::VelocityGenerator::build(parameters);
    // All poses go in before generate, which trims the history against the time it is given.
    for (const auto& [time, x] : GetParam().poses) generator->addPose(poseAt(time, x));
    odometry::Optional<odometry::VelocitySample> velocity;
    generator->generate(GetParam().generateAt, velocity);
    ASSERT_EQ(bool(velocity), GetParam().produces);
    if (!velocity) return;
    EXPECT_DOUBLE_EQ(velocity->velocity.x(), GetParam().velocityX);
    EXPECT_EQ(velocity->velocity.y(), 0.0);
    EXPECT_EQ(velocity->time, GetParam().time);
    EXPECT_EQ(velocity->velocityCovariance, Eigen::Matrix3d::Identity());
    EXPECT_TRUE(velocity->pseudoMeasurement);
}

// TwoSecondsBack: (3, 3) against (1, 1) gives 2/2 = 1. TooOld: 6.5 s apart exceeds three 2 s
// spans. ExactlyThreeSpans: 12/6 = 2. RepeatedTimeIgnored: the second pose at 2 s is dropped,
// giving 4/2 = 2, stamped 2 s rather than the call's 2.5 s.
INSTANTIATE_TEST_SUITE_P(VelocityGenerator, VelocityExamples,
    ::testing::Values(GeneratorCase{"TwoSecondsBack", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 3.0, true, 1.0, 3.0},
        GeneratorCase{"TooOld", {{0, 0}, {6.5, 13}}, 6.5, false, 0, 0},
        GeneratorCase{"ExactlyThreeSpans", {{0, 0}, {6.0, 12}}, 6.0, true, 2.0, 6.0},
        GeneratorCase{"NothingOldEnough", {{0, 0}, {1.5, 3}}, 1.5, false, 0, 0},
        GeneratorCase{"RepeatedTimeIgnored", {{0, 0}, {2, 4}, {2, 100}}, 2.5, true, 2.0, 2.0},
        GeneratorCase{"OnePose", {{0, 0}}, 0.0, false, 0, 0},
        // The window is 3 · 2 + 1.2 = 7.2 s: a pose 7.2 s old stays, one
        // 7.3 s old is gone.
        GeneratorCase{"EdgeOfTheWindow", {{0, 0}, {5.0, 10}}, 7.2, true, 2.0, 5.0},
        GeneratorCase{"TrimmedAtGenerate", {{0, 0}, {5.0, 10}}, 7.3, false, 0, 0}),
    [](const ::testing::TestParamInfo<GeneratorCase>& info) { return info.param.name; });

TEST(VelocityGenerator, AnInputVelocitySwitchesItOff) {
    odometry::Parameters parameters;
    auto generator = odometry::VelocityGenerator::build(parameters);
    for (int i = 0; i <= 4; ++i) generator->addPose(poseAt(i, 2.0 * i));

    odometry::Optional<odometry::VelocitySample> input = odometry::VelocitySample();
    input->velocity = Eigen::Vector3d(7, 7, 7);
    // The supplied velocity is left as it is and not marked as a pseudo measurement. The checks
    // below show it also turns generation off for later calls.
    generator->generate(4.0, input);
    EXPECT_EQ(input->velocity, Eigen::Vector3d(7, 7, 7));  // untouched
    EXPECT_FALSE(input->pseudoMeasurement);

    odometry::Optional<odometry::VelocitySample> none;
    generator->generate(4.0, none);
    EXPECT_FALSE(none);  // stays off
    // Re-enabled, the newest pose, x = 8 at 4 s, against any older one (x = 2t) gives 2 m/s.
    generator->setEnabled(true);
    generator->generate(4.0, none);
    ASSERT_TRUE(none);
    EXPECT_DOUBLE_EQ(none->velocity.x(), 2.0);

    generator->setEnabled(false);
    odometry::Optional<odometry::VelocitySample> off;
    generator->generate(4.0, off);
    EXPECT_FALSE(off);
}

}  // namespace
