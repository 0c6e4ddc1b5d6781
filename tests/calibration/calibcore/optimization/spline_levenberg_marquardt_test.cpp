// The camera-IMU phase's Levenberg-Marquardt step: recovery of the rig's
// extrinsics, the time offset, the IMU biases and gravity from a simulated
// stereo-IMU recording; the damping rules, the bit-identical restore of a
// rejected attempt and the printed lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibcore/optimization/spline_linearize.hpp"
#include "calibration/calibcore/optimization/cam_imu_scene.hpp"

namespace spline_levenberg_marquardt_test {

using Problem = calibcore::SplineOptimization<5, double>;

constexpr double kGyroNoise = 1.7e-4;
constexpr double kAccelNoise = 2e-3;

// The calibration the optimisation starts from: the truth with extrinsics
// about 2 degrees and 2 cm off, no time offset and no biases.
calibcore::Calibration<double> initialGuess(const test::CamImuScene& scene) {
    calibcore::Calibration<double> initial = scene.truth;
    initial.cam_time_offset_ns = 0;
    initial.accel_bias = {};
    initial.gyro_bias = {};
    initial.gyro_noise_std.setConstant(kGyroNoise);
    initial.accel_noise_std.setConstant(kAccelNoise);
    for (std::size_t c = 0; c < initial.T_i_c.size(); ++c) {
        Eigen::Matrix<double, 6, 1> error;
        error << 0.015, -0.01, 0.012, 0.03, -0.02, 0.025;
        initial.T_i_c[c] = util::plusRightDecoupledSE3<double>(initial.T_i_c[c], error);
    }
    return initial;
}

// `seconds` of the scene: stereo frames at 20 Hz with 0.3 px corner noise,
// IMU at 200 Hz.
void setUp(Problem& problem, const test::CamImuScene& scene, double seconds) {
    const auto imu = test::simulateSceneImu(scene, 200, seconds, kGyroNoise, kAccelNoise, 5);
    test::setUpSplineProblem(
        problem, scene, initialGuess(scene), test::frameTimes(0.1, seconds - 0.1, 0.05), 0.3, imu, 9);
}

struct StepResult {
    bool converged = false;
    double error = 0;
    int num_points = 0;
    double reprojection_error = 0;
    std::string printed;
};

// One step as the camera-IMU phase runs it: corners and time offset.
StepResult step(Problem& problem, double stop_threshold = 1e-8, bool print = false) {
    StepResult result;
    ::testing::internal::CaptureStdout();
    result.converged = problem.levenbergMarquardtStep(false, false, true, true, false, false, 4.0, stop_threshold,
        result.error, result.num_points, result.reprojection_error, print);
    result.printed = ::testing::internal::GetCapturedStdout();
    return result;
}

double rotationErrorDegrees(const util::SE3& a, const util::SE3& b) {
    return util::logSO3<double>(a.rotation * b.rotation.inverse()).norm() * 180 / M_PI;
}

class SplineRecovery : public ::testing::TestWithParam<std::string> {};

// From extrinsics 2 degrees and 2 cm off, a zero time offset (truth 3.2 ms)
// and zero biases to the truth within the rig's noise.
TEST_P(SplineRecovery, RecoversExtrinsicsTimeOffsetBiasesAndGravity) {
    const test::CamImuScene scene = test::makeCamImuScene(GetParam());
    Problem problem(10000000, 1e-12);
    setUp(problem, scene, 4.0);
    int steps = 0;
    bool converged = false;
    while (!converged && steps < 50) {
        converged = step(problem).converged;
        ++steps;
    }
    EXPECT_TRUE(converged);
    const calibcore::Calibration<double>& calib = *problem.calib;
    for (std::size_t c = 0; c < calib.T_i_c.size(); ++c) {
        const double rotation = rotationErrorDegrees(calib.T_i_c[c], scene.truth.T_i_c[c]);
        const double translation = (calib.T_i_c[c].translation - scene.truth.T_i_c[c].translation).norm();
        EXPECT_LT(rotation, 0.1) << "camera " << c;
        EXPECT_LT(translation, 0.002) << "camera " << c;
        std::cout << GetParam() << " camera " << c << ": rotation error " << rotation << " deg, translation error "
                  << translation * 1e3 << " mm\n";
    }
    const double offset_error_ms = double(calib.cam_time_offset_ns - scene.truth.cam_time_offset_ns) * 1e-6;
    EXPECT_LT(std::abs(offset_error_ms), 0.5);
    std::cout << GetParam() << ": time offset error " << offset_error_ms << " ms after " << steps << " steps\n";
    EXPECT_LT((calib.gyro_bias.values.head<3>() - scene.truth.gyro_bias.values.head<3>()).norm(), 5e-4);
    EXPECT_LT((calib.accel_bias.values.head<3>() - scene.truth.accel_bias.values.head<3>()).norm(), 0.08);
    EXPECT_LT((problem.gravity - scene.gravity()).norm(), 0.03);
}

INSTANTIATE_TEST_SUITE_P(
    Models, SplineRecovery, ::testing::Values("pinhole", "ds", "kb4", "eucm", "ucm", "pinhole-radtan8", "kb18"));

// Everything an attempt may change, copied.
struct Snapshot {
    explicit Snapshot(const Problem& p)
        : spline(p.spline), calib(*p.calib), mocap(*p.mocap_calib), gravity(p.gravity) {}
    calibcore::Se3Spline<5, double> spline;
    calibcore::Calibration<double> calib;
    calibcore::MocapCalibration<double> mocap;
    Eigen::Vector3d gravity;
};

template <typename T>
bool sameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Knots, biases, gravity, extrinsics, intrinsics, motion-capture transforms
// and both time offsets, bit for bit.
void expectIdentical(const Snapshot& a, const Snapshot& b) {
    ASSERT_EQ(a.spline.num_knots(), b.spline.num_knots());
    for (std::size_t k = 0; k < a.spline.num_knots(); ++k) {
        const util::SE3 ka = a.spline.getKnot(k), kb = b.spline.getKnot(k);
        EXPECT_TRUE(sameBytes(ka.translation, kb.translation) && sameBytes(ka.rotation, kb.rotation)) << k;
    }
    EXPECT_EQ(a.spline.minTimeNs(), b.spline.minTimeNs());
    EXPECT_TRUE(sameBytes(a.calib.accel_bias.values, b.calib.accel_bias.values));
    EXPECT_TRUE(sameBytes(a.calib.gyro_bias.values, b.calib.gyro_bias.values));
    EXPECT_TRUE(sameBytes(a.gravity, b.gravity));
    for (std::size_t c = 0; c < a.calib.T_i_c.size(); ++c) {
        EXPECT_TRUE(sameBytes(a.calib.T_i_c[c].translation, b.calib.T_i_c[c].translation));
        EXPECT_TRUE(sameBytes(a.calib.T_i_c[c].rotation, b.calib.T_i_c[c].rotation));
        const Eigen::VectorXd pa = a.calib.intrinsics[c].parameter_vector();
        const Eigen::VectorXd pb = b.calib.intrinsics[c].parameter_vector();
        EXPECT_EQ(std::memcmp(pa.data(), pb.data(), sizeof(double) * std::size_t(pa.size())), 0);
    }
    EXPECT_TRUE(sameBytes(a.mocap.T_mocap_world.translation, b.mocap.T_mocap_world.translation));
    EXPECT_TRUE(sameBytes(a.mocap.T_imu_body.rotation, b.mocap.T_imu_body.rotation));
    EXPECT_EQ(a.mocap.time_offset_ns, b.mocap.time_offset_ns);
    EXPECT_EQ(a.calib.cam_time_offset_ns, b.calib.cam_time_offset_ns);
}

std::vector<double> printedLambdas(const std::string& printed, const std::string& verdict) {
    std::vector<double> lambdas;
    const std::regex line(
        "\t\\[" + verdict + "\\] lambda:(\\S+) step_quality: \\S+ max_inc: \\S+ Error: \\S+ num points -?\\d+");
    std::istringstream lines(printed);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) lambdas.push_back(std::stod(match[1]));
    }
    return lambdas;
}

class SplineSteps : public ::testing::Test {
protected:
    void SetUp() override { setUp(problem, scene, 1.2); }
    const test::CamImuScene scene = test::makeCamImuScene("pinhole");
    Problem problem{10000000, 1e-12};
};

// An accelerometer reading of 1e200 makes every cost infinite: with the
// time offset in the state each attempt's increment would carry it out of
// range, so the guard refuses it before anything changes (the next test
// rejects attempts that were applied). Ten in a row: damping 1e-12, 2e-12,
// 8e-12, 6.4e-11, 1.024e-9, ... (growth doubling), convergence reported,
// the state as before.
TEST_F(SplineSteps, RejectedAttemptsRestoreTheStateBitForBit) {
    problem.accel_samples[problem.accel_samples.size() / 2].value.x() = 1e200;
    const Snapshot before(problem);
    const StepResult result = step(problem, 1e-8, true);
    EXPECT_TRUE(result.converged);
    expectIdentical(before, Snapshot(problem));
    const std::vector<double> lambdas = printedLambdas(result.printed, "REJECTED");
    ASSERT_EQ(lambdas.size(), 10u) << result.printed;
    double expected = 1e-12;
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(lambdas[std::size_t(k)], expected, 1e-5 * expected) << k;
        expected = std::min(expected * std::pow(2.0, k + 1), 100.0);
    }
    EXPECT_EQ(problem.lambda, 100);
    EXPECT_EQ(problem.consecutive_rejections, 10u);
    EXPECT_TRUE(std::regex_search(result.printed, std::regex("^\\[LINEARIZE\\] Error: inf num points \\d+\n")))
        << result.printed;
    EXPECT_NE(result.printed.find("[CONVERGED]\n"), std::string::npos);
    // The outputs are the linearisation's.
    EXPECT_EQ(result.error, std::numeric_limits<double>::infinity());
    EXPECT_GT(result.num_points, 0);

    // The next step converges at its first rejection.
    const StepResult again = step(problem, 1e-8, true);
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(printedLambdas(again.printed, "REJECTED").size(), 1u);
    EXPECT_EQ(problem.consecutive_rejections, 11u);
    expectIdentical(before, Snapshot(problem));
}

// The printed max_inc of every attempt with that verdict.
std::vector<double> printedIncrements(const std::string& printed, const std::string& verdict) {
    std::vector<double> increments;
    const std::regex line("\t\\[" + verdict + "\\] lambda:\\S+ step_quality: \\S+ max_inc: (\\S+) Error: .*");
    std::istringstream lines(printed);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) increments.push_back(std::stod(match[1]));
    }
    return increments;
}

// Rejected attempts that were applied: without the time offset in the
// state no guard refuses an increment, so each attempt moves the knots, the
// biases and gravity (finite increments of every size up to 1e200), the
// reading of 1e200 keeps its cost infinite and the attempt is rejected. The
// state comes back bit for bit after all ten.
TEST_F(SplineSteps, AppliedAndRejectedAttemptsRestoreTheStateBitForBit) {
    problem.accel_samples[problem.accel_samples.size() / 2].value.x() = 1e200;
    const Snapshot before(problem);
    StepResult result;
    ::testing::internal::CaptureStdout();
    result.converged = problem.levenbergMarquardtStep(false, false, true, false, false, false, 4.0, 1e-8, result.error,
        result.num_points, result.reprojection_error, true);
    result.printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.converged);
    const std::vector<double> increments = printedIncrements(result.printed, "REJECTED");
    ASSERT_EQ(increments.size(), 10u) << result.printed;
    for (double increment : increments) {
        EXPECT_TRUE(std::isfinite(increment) && increment > 1) << "an attempt that was applied: " << increment;
    }
    expectIdentical(before, Snapshot(problem));
}

// An accepted attempt: λ·max(1/3, 1 − (2q − 1)³), growth back to 2, the
// outputs those of the new state, the mean kept for the next stop test,
// which is strict.
TEST_F(SplineSteps, AcceptedAttemptUpdatesDampingAndStopTest) {
    problem.lambda_growth = 16;
    problem.consecutive_rejections = 4;
    const StepResult first = step(problem, 1e-8, true);
    EXPECT_FALSE(first.converged);
    const std::regex accepted(
        "\t\\[ACCEPTED\\] lambda:1e-12 step_quality: (\\S+) max_inc: \\S+ Error: (\\S+) num points (\\d+)\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(first.printed, match, accepted)) << first.printed;
    const double q = std::stod(match[1]);
    EXPECT_NEAR(problem.lambda, std::max(1e-18, 1e-12 * std::max(1.0 / 3, 1 - std::pow(2 * q - 1, 3))), 1e-6 * 1e-12);
    EXPECT_EQ(problem.lambda_growth, 2);
    EXPECT_EQ(problem.consecutive_rejections, 0u);
    EXPECT_EQ(std::stoi(match[3]), first.num_points);
    // The outputs are the error evaluator's on the accepted state.
    calibcore::ComputeErrorSplineOpt<5, double> sum(problem.state_size, &problem.spline, problem.common_data);
    for (const auto& o : problem.corner_samples)
        problem.calib->intrinsics[std::size_t(o.camera)].visit([&](const auto& cam) { sum.addCornerError(o, cam); });
    sum.accumulate_accel(problem.accel_samples);
    sum.accumulate_gyro(problem.gyro_samples);
    EXPECT_EQ(sum.error, first.error);
    EXPECT_EQ(sum.num_points, first.num_points);
    EXPECT_EQ(sum.reprojection_error, first.reprojection_error);
    const double mean = first.reprojection_error / first.num_points;
    EXPECT_EQ(problem.last_mean_reprojection_error, mean);
    // The flags and threshold stay in the context.
    EXPECT_TRUE(problem.common_data.opt_cam_time_offset);
    EXPECT_FALSE(problem.common_data.opt_intrinsics);
    EXPECT_EQ(problem.common_data.huber_threshold, 4.0);

    // The stop test is strict: on twin problems, a first step (compared
    // against 0) whose mean equals the threshold does not converge, one just
    // above it does.
    const double m1 = mean;
    Problem c(10000000, 1e-12), d(10000000, 1e-12);
    setUp(c, scene, 1.2);
    setUp(d, scene, 1.2);
    EXPECT_FALSE(step(c, m1).converged);
    EXPECT_TRUE(step(d, std::nextafter(m1, 1e300)).converged);
}

// Preconditions and the case with nothing to project.
TEST(SplineStepGuards, RefusesAnUnfittedProblemAndOneWithoutCorners) {
    Problem unfitted(10000000, 1e-12);
    double e = 0, r = 0;
    int n = 0;
    EXPECT_THROW(unfitted.levenbergMarquardtStep(false, false, true, false, false, false, 4, 1e-8, e, n, r, false),
        std::runtime_error);

    const test::CamImuScene scene = test::makeCamImuScene("pinhole");
    Problem problem(10000000, 1e-12);
    setUp(problem, scene, 1.2);
    EXPECT_THROW(problem.levenbergMarquardtStep(false, false, true, false, false, false, 0, 1e-8, e, n, r, false),
        std::invalid_argument);
    // Every observation moved out of the spline's range.
    for (auto& o : problem.corner_samples) o.time_ns = problem.spline.maxTimeNs() + 1;
    EXPECT_THROW(problem.levenbergMarquardtStep(false, false, true, false, false, false, 4, 1e-8, e, n, r, false),
        std::runtime_error);
    // Without corners the IMU alone is optimised; nothing is counted.
    EXPECT_FALSE(problem.levenbergMarquardtStep(false, false, false, false, false, false, 4, 1e-8, e, n, r, false));
    EXPECT_EQ(n, 0);
}

}  // namespace spline_levenberg_marquardt_test
