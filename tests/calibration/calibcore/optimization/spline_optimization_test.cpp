/*
 * Tests the spline problem's setup and update rules. These cover knot counts for a sample span,
 * the initial fit from poses and the weights it sets, and the state vector's layout for two
 * cameras. They also cover turning second increments into nanosecond offsets, trimming
 * motion-capture samples to the spline, and how applyIncrement moves each state block. Most tests
 * build a Problem by hand from pose samples; the last one starts from spline_problem::fillProblem
 * so every block has non-trivial values.
 */
#include "calibcore/optimization/spline_optimization.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "spline_problem.hpp"
#include "util/lie_group.hpp"

namespace spline_optimization_test {

using spline_problem::kSpacingNs;
using spline_problem::Problem;

// Example for 1 s at 10 ms spacing: 106 knots end at (106 − 4)·10 ms − 1 ns = 1.02 s − 1 ns, at
// least one spacing past the last sample.
TEST(SplineOptimization, KnotCountsCoverTheSamples) {
    struct Case {
        std::int64_t span_ns;
        std::size_t knots;
        std::size_t coarse_knots;
    };
    const Case cases[] = {
        {1000000000, 106, 11},  // 1 s
        {150000000, 21, 6},     // under 0.2 s
        {0, 6, 6},
        {1234567891, 129, 12},  // not a multiple of the spacing
        {60000000000, 6006, 306},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span_ns);
        EXPECT_EQ(calibcore::initial_knot_count(c.span_ns, kSpacingNs), c.knots);
        EXPECT_EQ(calibcore::coarse_knot_count(c.span_ns), c.coarse_knots);
        // Fine spline: covers the last sample by at least one spacing.
        const std::int64_t fine_end = std::int64_t(c.knots - 4) * kSpacingNs - 1;
        EXPECT_GE(fine_end, c.span_ns + kSpacingNs - 1);
        // Coarse spline: covers every fine knot's time.
        const std::int64_t coarse_end = std::int64_t(c.coarse_knots - 4) * calibcore::kCoarseSplineSpacingNs - 1;
        // The coarse spline must reach the time of the last fine knot, (knots − 1) spacings after
        // the start.
        EXPECT_GE(coarse_end, std::int64_t(c.knots - 1) * kSpacingNs);
        EXPECT_GE(coarse_end, c.span_ns + calibcore::kCoarseSplineSpacingNs - 1);
    }
}

TEST(SplineOptimization, InitialFitFollowsThePoses) {
    Problem problem(kSpacingNs, 1e-12);
    problem.calib = std::make_shared<calibcore::Calibration<double>>(spline_problem::calibrationWith({"pinhole"}));
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    const std::int64_t start = spline_problem::kStartNs;
    // Pose samples from 50 ms to 1.05 s every 5 ms: 201 samples over exactly 1 s, so the fit must
    // produce the 106 knots of the first case above.
    for (std::int64_t t = start; t <= start + 1000000000; t += 5000000)
        problem.addPoseSample(t, spline_problem::analyticPose(double(t) * 1e-9));
    problem.fitInitialSpline();
    EXPECT_EQ(problem.spline.num_knots(), 106u);
    // The fitted spline starts at the first sample's time, not at zero.
    EXPECT_EQ(problem.spline.minTimeNs(), start);
    EXPECT_GE(problem.spline.maxTimeNs(), problem.max_time_ns);
    // The coarse spline smooths over 0.2 s and lags by design; the fit is a
    // start, close to the path.
    for (std::int64_t t = start; t <= start + 1000000000; t += 100000000) {
        const util::SE3 fitted = problem.spline.poseAt(t);
        const util::SE3 truth = spline_problem::analyticPose(double(t) * 1e-9);
        EXPECT_LT((fitted.translation - truth.translation).norm(), 0.5);
        EXPECT_LT(fitted.rotation.angularDistance(truth.rotation), 0.5);
    }
    // Weights from the noise densities at the IMU rate.
    const double gyro_std = std::sqrt(problem.calib->imu_update_rate) * problem.calib->gyro_noise_std[0];
    EXPECT_DOUBLE_EQ(problem.common_data.gyro_weights[0], 1 / (gyro_std * gyro_std));
    EXPECT_EQ(problem.common_data.pose_weight, 1e4);
    EXPECT_EQ(problem.common_data.mocap_weight, 1e4);
    EXPECT_TRUE(problem.common_data.opt_gravity);
    // common_data holds a pointer to the problem's own gravity, so evaluators read the value that
    // increments update.
    EXPECT_EQ(problem.common_data.gravity, &problem.gravity);
}

// With K = 17 knots the knots take 6·17 = 102 entries and the IMU block (9 + 12 + 3) takes 24. Two
// 6-entry extrinsics start at 126 and 132, pinhole (4) and kb4 (8) intrinsics at 138 and 142, and
// motion capture at 150 with 14 entries, for 164 in all. Each offset list has one more entry than
// cameras, its last value being where the next block starts.
TEST(SplineOptimization, StateLayoutOfTwoCameras) {
    Problem problem(kSpacingNs, 1e-12);
    problem.calib =
        std::make_shared<calibcore::Calibration<double>>(spline_problem::calibrationWith({"pinhole", "kb4"}));
    const std::uint64_t K = 17;
    problem.spline.resetKnots(util::SE3(), K);
    problem.computeStateLayout();
    EXPECT_EQ(problem.imu_offset, 6 * K);
    EXPECT_EQ(problem.extrinsic_offsets, (std::vector<std::uint64_t>{6 * K + 24, 6 * K + 30, 6 * K + 36}));
    EXPECT_EQ(problem.intrinsic_offsets, (std::vector<std::uint64_t>{6 * K + 36, 6 * K + 40, 6 * K + 48}));
    EXPECT_EQ(problem.mocap_offset, 6 * K + 48);
    EXPECT_EQ(problem.state_size, 6 * K + 62);
}

// 1.5e-9 s is 1.5 ns, which becomes +1; −1.5 ns becomes −1, and 0.1 ns becomes 0.
TEST(SplineOptimization, TimeOffsetsTruncateTowardZero) {
    struct Case {
        std::int64_t old_ns;
        double seconds;
        std::int64_t expected;
    };
    const Case cases[] = {
        {1000, 1e-10, 1000},
        {1000, 1.5e-9, 1001},
        {1000, -1.5e-9, 998},
        {0, -1.5e-9, -1},
        {0, 2.5, 2500000000},
        {-7, 0, -7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(calibcore::add_seconds_to_time_ns(c.old_ns, c.seconds), c.expected) << c.old_ns << " " << c.seconds;
    // NaN is refused, and so is 1e11 s, which is 1e20 ns and beyond the range of int64.
    EXPECT_THROW(calibcore::add_seconds_to_time_ns(0, std::numeric_limits<double>::quiet_NaN()), std::runtime_error);
    EXPECT_THROW(calibcore::add_seconds_to_time_ns(0, 1e11), std::runtime_error);
}

// Pose samples at 0 and 200 ms give 26 knots and the range [0, 220 ms − 1 ns]; low is 10 ms and
// high is 209 999 999 ns.
TEST(SplineOptimization, MocapSamplesAreTrimmedToOneSpacingInside) {
    Problem problem(kSpacingNs, 1e-12);
    problem.calib = std::make_shared<calibcore::Calibration<double>>(spline_problem::calibrationWith({"pinhole"}));
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    problem.addPoseSample(0, util::SE3());
    problem.addPoseSample(200000000, util::SE3());
    // Spline: 26 knots from 0, range [0, 220 ms − 1 ns].
    const std::int64_t low = kSpacingNs;
    const std::int64_t high = 220000000 - 1 - kSpacingNs;
    // Of these seven samples only low + 1, 100 ms and high − 1 lie strictly between low and high,
    // so both bounds are exclusive and three samples remain.
    for (std::int64_t t : {low - 5, low, low + 1, std::int64_t(100000000), high - 1, high, high + 3})
        problem.addMocapSample(t, util::SE3());
    // max_time_ns is set by pose samples only, so it stays 200 ms despite later motion-capture
    // times.
    EXPECT_EQ(problem.max_time_ns, 200000000);  // motion capture does not widen the range
    problem.fitInitialSpline();
    ASSERT_EQ(problem.spline.maxTimeNs(), 220000000 - 1);
    ASSERT_EQ(problem.mocap_samples.size(), 3u);
    EXPECT_EQ(problem.mocap_samples.front().time_ns, low + 1);
    EXPECT_EQ(problem.mocap_samples.back().time_ns, high - 1);
}

TEST(SplineOptimization, IncrementMovesEveryBlockByItsRule) {
    Problem problem(kSpacingNs, 1e-12);
    spline_problem::fillProblem(problem, 60000000);
    const util::SE3 knot2 = problem.spline.getKnot(2);
    const auto calib_before = *problem.calib;
    const auto mocap_before = *problem.mocap_calib;
    const Eigen::Vector3d gravity_before = problem.gravity;

    Eigen::VectorXd x = Eigen::VectorXd::Zero(Eigen::Index(problem.state_size));
    // Small, mutually distinct entries, so a block read from the wrong offset would not match by
    // chance.
    for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = 1e-3 * std::sin(double(i));
    problem.applyIncrement(x, problem.intrinsic_offsets);

    // Knot 2 occupies entries 12–17, six per knot: translation is added, and rotation is
    // left-multiplied by the exponential of the last three.
    const Eigen::Matrix<double, 6, 1> inc2 = x.segment<6>(12);
    const util::SE3 moved = problem.spline.getKnot(2);
    EXPECT_LT((moved.translation - knot2.translation - inc2.head<3>()).norm(), 1e-15);
    EXPECT_LT(
        moved.rotation.angularDistance(util::expSO3<double>(Eigen::Vector3d(inc2.tail<3>())) * knot2.rotation), 1e-14);
    const Eigen::Index o = Eigen::Index(problem.imu_offset);
    // Biases and gravity move by plain addition of their 9, 12 and 3 entries.
    EXPECT_LT((problem.calib->accel_bias.values - calib_before.accel_bias.values - x.segment<9>(o)).norm(), 1e-15);
    EXPECT_LT((problem.calib->gyro_bias.values - calib_before.gyro_bias.values - x.segment<12>(o + 9)).norm(), 1e-15);
    EXPECT_LT((problem.gravity - gravity_before - x.segment<3>(o + 21)).norm(), 1e-15);
    // Extrinsics and both motion-capture transforms use plusRightDecoupledSE3 on their six
    // entries.
    const util::SE3 T_i_c = util::plusRightDecoupledSE3<double>(
        calib_before.T_i_c[0], x.segment<6>(Eigen::Index(problem.extrinsic_offsets[0])));
    EXPECT_LT((problem.calib->T_i_c[0].translation - T_i_c.translation).norm(), 1e-15);
    const Eigen::VectorXd intrinsics = problem.calib->intrinsics[0].parameter_vector();
    // Pinhole intrinsics take four additive entries; the bound is looser than for the other
    // blocks.
    EXPECT_LT((intrinsics - calib_before.intrinsics[0].parameter_vector() -
                  x.segment(Eigen::Index(problem.intrinsic_offsets[0]), 4))
                  .norm(),
        1e-12);
    const Eigen::Index m = Eigen::Index(problem.mocap_offset);
    const util::SE3 T_mw = util::plusRightDecoupledSE3<double>(mocap_before.T_mocap_world, x.segment<6>(m));
    const util::SE3 T_ib = util::plusRightDecoupledSE3<double>(mocap_before.T_imu_body, x.segment<6>(m + 6));
    EXPECT_LT((problem.mocap_calib->T_mocap_world.translation - T_mw.translation).norm(), 1e-15);
    EXPECT_LT(problem.mocap_calib->T_imu_body.rotation.angularDistance(T_ib.rotation), 1e-15);
    // Entries m + 12 and m + 13 are seconds added to the motion-capture and camera time offsets
    // with the truncating conversion, while the clock offset has no entry and stays unchanged.
    EXPECT_EQ(
        problem.mocap_calib->time_offset_ns, calibcore::add_seconds_to_time_ns(mocap_before.time_offset_ns, x[m + 12]));
    EXPECT_EQ(problem.calib->cam_time_offset_ns,
        calibcore::add_seconds_to_time_ns(calib_before.cam_time_offset_ns, x[m + 13]));
    EXPECT_EQ(problem.mocap_calib->clock_offset_ns, mocap_before.clock_offset_ns);
}

}  // namespace spline_optimization_test
