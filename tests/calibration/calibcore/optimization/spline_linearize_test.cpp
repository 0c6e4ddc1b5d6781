/*
 * Checks the spline lineariser against residuals written out from their definitions. For each of
 * the four residual kinds, a parameterised test builds the Hessian and gradient with the
 * lineariser. It then rebuilds them as JᵀJ and Jᵀr from a central-difference Jacobian of
 * weightedResiduals, taken through residualsAfter, which applies an increment and then restores
 * the problem. symmetricHessian expands the accumulator's lower-triangle blocks into a full matrix
 * so the two can be compared entry by entry. Two further tests check which state entries stay
 * empty when IMU scale or gravity are not optimised, and how samples at or past the spline's time
 * range are used, skipped or refused.
 */
#include "calibcore/optimization/spline_linearize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/numeric_diff.hpp"
#include "spline_problem.hpp"
#include "util/lie_group.hpp"

namespace spline_linearize_test {

using spline_problem::Problem;
using Linearizer = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator<double>>;
using ErrorSum = calibcore::ComputeErrorSplineOpt<5, double>;

// One value per residual family; the parameterised suite runs once for each, and kindName gives
// each run its name suffix.
enum class Kind { Accel, Gyro, Pose, Mocap };

std::string kindName(Kind kind) {
    switch (kind) {
        case Kind::Accel: return "accel";
        case Kind::Gyro: return "gyro";
        case Kind::Pose: return "pose";
        case Kind::Mocap: return "mocap";
    }
    // Reached only for a value outside the four enumerators, since every listed case returns.
    return "";
}

// Serves both the lineariser and the error evaluator because both are driven through the same four
// accumulate_* calls; only the sample queue matching kind is passed, so other kinds add nothing.
template <typename Evaluator>
void accumulate(Evaluator& evaluator, const Problem& problem, Kind kind) {
    switch (kind) {
        case Kind::Accel: evaluator.accumulate_accel(problem.accel_samples); break;
        case Kind::Gyro: evaluator.accumulate_gyro(problem.gyro_samples); break;
        case Kind::Pose: evaluator.accumulate_poses(problem.pose_samples); break;
        case Kind::Mocap: evaluator.accumulate_mocap(problem.mocap_samples); break;
    }
}

// The residuals of one kind, each scaled by the square root of its weight,
// written from their definitions with the spline's plain evaluations.
Eigen::VectorXd weightedResiduals(const Problem& p, Kind kind) {
    std::vector<double> out;
    // Each entry is multiplied by the square root of its own weight, so the squared norm of the
    // result is the weighted cost Σ wᵢ·rᵢ².
    const auto push = [&out](const Eigen::VectorXd& r, const Eigen::VectorXd& sqrt_w) {
        for (Eigen::Index i = 0; i < r.size(); ++i) out.push_back(sqrt_w[i] * r[i]);
    };
    const auto& cd = p.common_data;
    const auto& spline = p.spline;
    switch (kind) {
        case Kind::Accel:
            for (const auto& s : p.accel_samples) {
                // Accelerometer residual: the spline's second position derivative plus gravity,
                // rotated from world into the body frame by the transposed rotation, minus the
                // bias-calibrated reading.
                const Eigen::Matrix3d RT = spline.poseAt(s.time_ns).rotationMatrix().transpose();
                const Eigen::Vector3d a = spline.position_spline().evaluate<2>(s.time_ns);
                push(RT * (a + p.gravity) - p.calib->accel_bias.calibrate(s.value), cd.accel_weights.cwiseSqrt());
            }
            break;
        case Kind::Gyro:
            // Gyroscope residual: the rotation spline's body-frame angular velocity minus the
            // bias-calibrated reading, three entries per sample.
            for (const auto& s : p.gyro_samples)
                push(spline.rotation_spline().velocityBody(s.time_ns) - p.calib->gyro_bias.calibrate(s.value),
                    cd.gyro_weights.cwiseSqrt());
            break;
        case Kind::Pose:
            for (const auto& s : p.pose_samples) {
                const util::SE3 T = spline.poseAt(s.time_ns);
                Eigen::Matrix<double, 6, 1> r;
                // Translation difference first, then the rotation log, giving six entries that all
                // share the single pose weight.
                r << T.translation - s.pose.translation, util::logSO3<double>(T.rotation * s.pose.rotation.inverse());
                push(r, Eigen::VectorXd::Constant(6, std::sqrt(cd.pose_weight)));
            }
            break;
        case Kind::Mocap:
            for (const auto& s : p.mocap_samples) {
                // Motion-capture times are shifted by the calibration's time offset before lookup;
                // with the 3 ms offset of fillProblem, a sample stamped 50 ms is evaluated at 53
                // ms.
                const std::int64_t t = s.time_ns + p.mocap_calib->time_offset_ns;
                // The range is half-open: a shifted time equal to maxTimeNs is skipped, matching
                // the lineariser's behaviour checked in TimeRangeEdges.
                if (t < spline.minTimeNs() || t >= spline.maxTimeNs()) continue;
                // The error transform is the identity when the measured pose equals the predicted
                // body pose in the motion-capture frame; normalized() keeps its rotation a unit
                // rotation before the log.
                const util::SE3 T_e =
                    (s.pose.inverse() * p.mocap_calib->T_mocap_world * spline.poseAt(t) * p.mocap_calib->T_imu_body)
                        .normalized();
                Eigen::Matrix<double, 6, 1> r;
                r << T_e.translation, util::logSO3<double>(T_e.rotation);
                push(r, Eigen::VectorXd::Constant(6, std::sqrt(cd.mocap_weight)));
            }
            break;
    }
    // out is destroyed on return, so the mapped data is copied into the returned VectorXd rather
    // than kept as a map.
    return Eigen::Map<Eigen::VectorXd>(out.data(), Eigen::Index(out.size()));
}

// The residuals after the increment x, the problem put back afterwards.
Eigen::VectorXd residualsAfter(Problem& p, const Eigen::VectorXd& x, Kind kind) {
    // The spline, both calibrations (dereferenced, so values rather than shared pointers) and
    // gravity are saved before applyIncrement mutates the problem.
    const auto spline = p.spline;
    const auto calib = *p.calib;
    const auto mocap = *p.mocap_calib;
    const Eigen::Vector3d gravity = p.gravity;
    p.applyIncrement(x, p.intrinsic_offsets);
    const Eigen::VectorXd r = weightedResiduals(p, kind);
    // Restoring is needed because the numeric Jacobian calls this once per perturbation; without
    // it, each column would be differentiated around the state the previous call left behind.
    p.spline = spline;
    *p.calib = calib;
    *p.mocap_calib = mocap;
    p.gravity = gravity;
    return r;
}

// The symmetric matrix whose lower triangle the accumulator holds.
Eigen::MatrixXd symmetricHessian(calibcore::SparseHashAccumulator<double>& accum) {
    // assemble_hessian must run before hessian() is read.
    accum.assemble_hessian();
    const Eigen::MatrixXd dense = Eigen::MatrixXd(accum.hessian());
    const Eigen::MatrixXd lower = dense.triangularView<Eigen::Lower>();
    // Adding the transpose doubles the diagonal, e.g. a stored 4 becomes 8, so the next line
    // writes the single diagonal back.
    Eigen::MatrixXd full = lower + lower.transpose();
    full.diagonal() = dense.diagonal();
    return full;
}

// Fixture for the parameterised suite; SetUp turns on IMU-scale optimisation so the scale entries
// are also checked against the numeric Jacobian.
class SplineLinearize : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // 60 ms of samples at 5 ms steps from kStartNs gives 13 samples of each kind.
        spline_problem::fillProblem(problem, 60000000);
        problem.common_data.opt_imu_scale = true;
    }
    // A default member initialiser, so every test instance starts from a freshly constructed
    // problem before SetUp fills it.
    Problem problem{spline_problem::kSpacingNs, 1e-12};
};

// H = JᵀWJ and g = JᵀWr with J the central-difference Jacobian of the
// residuals by the whole state's increment, entry by entry against the
// scale √(H_ii·H_jj) of the entry.
TEST_P(SplineLinearize, NormalEquationsEqualNumericOnes) {
    const Kind kind = GetParam();
    Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
    accumulate(lin, problem, kind);
    // Only blocks on or below the block diagonal may be stored; symmetricHessian relies on this
    // when it mirrors the lower triangle.
    for (const auto& [key, block] : lin.accum.hessian_blocks())
        EXPECT_GE(key.row, key.col) << "block above the diagonal";

    // Increments are relative to the current state, so the zero vector is the linearisation point.
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(Eigen::Index(problem.state_size));
    const Eigen::VectorXd r = weightedResiduals(problem, kind);
    ASSERT_GT(r.size(), 0);
    const Eigen::MatrixXd J =
        test::numericJacobian([&](const Eigen::VectorXd& x) { return residualsAfter(problem, x, kind); }, x0, 1e-6);
    // J already carries the square-root weights from weightedResiduals, so JᵀJ and Jᵀr equal JᵀWJ
    // and JᵀWr without another weight factor.
    const Eigen::MatrixXd H_num = J.transpose() * J;
    const Eigen::VectorXd g_num = J.transpose() * r;
    const Eigen::MatrixXd H = symmetricHessian(lin.accum);
    const Eigen::VectorXd& g = lin.accum.gradient();

    // Column norms of J, floored: central differences carry an absolute
    // rounding error per entry, which dominates columns of knots that weigh
    // little at the samples' times.
    Eigen::VectorXd scale = H_num.diagonal().cwiseSqrt();
    // Example: if the largest column norm is 1e4, every column scale is raised to at least 10.
    scale = scale.cwiseMax(1e-3 * scale.maxCoeff());
    int bad = 0;
    for (Eigen::Index i = 0; i < H.rows(); ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) {
            // Tolerance relative to the entry's scale plus a small absolute term; scales 100 and
            // 10 allow a difference of about 1e-3.
            const double allowed = 1e-6 * scale[i] * scale[j] + 1e-9;
            // bad increments only on a mismatch, and after ten mismatches further ones are no
            // longer printed; the test has already failed by then.
            if (std::abs(H(i, j) - H_num(i, j)) > allowed && bad++ < 10)
                ADD_FAILURE() << kindName(kind) << " H(" << i << ", " << j << ") " << H(i, j) << " numeric "
                              << H_num(i, j);
        }
        // By Cauchy–Schwarz |gᵢ| is at most the column norm times ‖r‖, so the gradient tolerance
        // uses that product as its scale.
        const double allowed = 1e-6 * scale[i] * r.norm() + 1e-9;
        if (std::abs(g[i] - g_num[i]) > allowed && bad++ < 10)
            ADD_FAILURE() << kindName(kind) << " g(" << i << ") " << g[i] << " numeric " << g_num[i];
    }
    // The cost, from the lineariser, the error evaluator and the definitions.
    ErrorSum sum(problem.state_size, &problem.spline, problem.common_data);
    accumulate(sum, problem, kind);
    // The lineariser's error is the full weighted squared norm, not half of it.
    EXPECT_NEAR(lin.error, r.squaredNorm(), 1e-10 * r.squaredNorm());
    EXPECT_NEAR(sum.error, lin.error, 1e-12 * lin.error);
    // Only spline residuals were accumulated, so the camera point count and reprojection error
    // stay zero in both evaluators.
    EXPECT_EQ(lin.num_points, 0);
    EXPECT_EQ(lin.reprojection_error, 0);
    EXPECT_EQ(sum.num_points, 0);
}

// The name generator makes runs such as
// Residuals/SplineLinearize.NormalEquationsEqualNumericOnes/accel.
INSTANTIATE_TEST_SUITE_P(Residuals, SplineLinearize,
    ::testing::Values(Kind::Accel, Kind::Gyro, Kind::Pose, Kind::Mocap),
    [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

TEST(SplineLinearizeOptions, WithoutImuScaleTheScaleEntriesStayZero) {
    Problem problem(spline_problem::kSpacingNs, 1e-12);
    spline_problem::fillProblem(problem, 60000000);
    // fillProblem leaves opt_imu_scale off; the checks below depend on that.
    ASSERT_FALSE(problem.common_data.opt_imu_scale);
    Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
    lin.accumulate_accel(problem.accel_samples);
    lin.accumulate_gyro(problem.gyro_samples);
    const int o = int(problem.imu_offset);
    // The accelerometer bias's 9-entry block at o and the gyroscope bias's 12-entry block at o + 9
    // are each stored once, even with scale optimisation off.
    EXPECT_EQ(lin.accum.hessian_blocks().count(calibcore::BlockKey{o, o, 9, 9}), 1u);
    EXPECT_EQ(lin.accum.hessian_blocks().count(calibcore::BlockKey{o + 9, o + 9, 12, 12}), 1u);
    const Eigen::MatrixXd H = symmetricHessian(lin.accum);
    // Accelerometer entries 3–8 and gyroscope entries 3–11 (state indices o + 12 to o + 20), the
    // ones the test's name calls scale entries, must get no Hessian row and no gradient.
    for (int i : {3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20}) {
        EXPECT_LT(H.row(o + i).cwiseAbs().maxCoeff(), 1e-300) << i;  // only the diagonal's seed
        EXPECT_EQ(lin.accum.gradient()[o + i], 0) << i;
    }
    // The leading bias entries of both sensors still receive information.
    EXPECT_GT(H(o, o), 0);
    EXPECT_GT(H(o + 9, o + 9), 0);
    // Gravity receives nothing from the gyroscope, and nothing at all when
    // it is not optimised.
    Linearizer gyro_only(problem.state_size, &problem.spline, problem.common_data);
    gyro_only.accumulate_gyro(problem.gyro_samples);
    // The accelerometer bias at o..o+8 and gravity at o+21..o+23 must get exactly zero gradient
    // from gyroscope residuals.
    EXPECT_EQ(gyro_only.accum.gradient().segment(o, 9).cwiseAbs().maxCoeff(), 0);
    EXPECT_EQ(gyro_only.accum.gradient().segment(o + 21, 3).cwiseAbs().maxCoeff(), 0);
    // A copy of common_data, so the problem's own options stay unchanged for the rest of the test.
    auto without_gravity = problem.common_data;
    without_gravity.opt_gravity = false;
    Linearizer accel_only(problem.state_size, &problem.spline, without_gravity);
    accel_only.accumulate_accel(problem.accel_samples);
    EXPECT_EQ(accel_only.accum.gradient().segment(o + 21, 3).cwiseAbs().maxCoeff(), 0);
    // No stored block may start at the gravity row once gravity is not optimised.
    for (const auto& [key, block] : accel_only.accum.hessian_blocks()) EXPECT_NE(key.row, o + 21);
}

TEST(SplineLinearizeOptions, TimeRangeEdges) {
    Problem problem(spline_problem::kSpacingNs, 1e-12);
    spline_problem::fillProblem(problem, 60000000);
    const auto& spline = problem.spline;
    const std::int64_t offset = problem.mocap_calib->time_offset_ns;
    Linearizer lin(problem.state_size, &spline, problem.common_data);
    // Empty queues add nothing.
    lin.accumulate_accel({});
    lin.accumulate_gyro({});
    lin.accumulate_poses({});
    lin.accumulate_mocap({});
    EXPECT_EQ(lin.error, 0);
    EXPECT_TRUE(lin.accum.hessian_blocks().empty());
    EXPECT_EQ(lin.accum.gradient().cwiseAbs().maxCoeff(), 0);

    // IMU samples at both ends are used; one past either end is refused.
    const Eigen::Vector3d reading(0.1, 0.2, 9.8);
    // IMU times are inclusive at both ends: a reading at exactly maxTimeNs or minTimeNs is used.
    lin.accumulate_accel({calibcore::AccelData{spline.maxTimeNs(), reading}});
    lin.accumulate_gyro({calibcore::GyroData{spline.minTimeNs(), reading}});
    EXPECT_GT(lin.error, 0);
    // A single nanosecond outside the range raises runtime_error for accelerometer, gyroscope and
    // pose samples alike.
    EXPECT_THROW(lin.accumulate_accel({calibcore::AccelData{spline.maxTimeNs() + 1, reading}}), std::runtime_error);
    EXPECT_THROW(lin.accumulate_gyro({calibcore::GyroData{spline.minTimeNs() - 1, reading}}), std::runtime_error);
    EXPECT_THROW(lin.accumulate_poses({calibcore::PoseData{spline.minTimeNs() - 1, util::SE3()}}), std::runtime_error);

    // Motion capture: [min, max) after the offset, the rest skipped.
    const calibcore::MocapPoseData at_min{spline.minTimeNs() - offset, util::SE3()};
    const calibcore::MocapPoseData at_max{spline.maxTimeNs() - offset, util::SE3()};
    ErrorSum min_only(problem.state_size, &spline, problem.common_data);
    min_only.accumulate_mocap({at_min});
    EXPECT_GT(min_only.error, 0);
    ErrorSum max_only(problem.state_size, &spline, problem.common_data);
    max_only.accumulate_mocap({at_max});
    // Unlike the IMU queues, the motion-capture end is exclusive and out-of-range samples are
    // skipped silently rather than refused.
    EXPECT_EQ(max_only.error, 0);
    Linearizer max_lin(problem.state_size, &spline, problem.common_data);
    max_lin.accumulate_mocap({at_max});
    EXPECT_TRUE(max_lin.accum.hessian_blocks().empty());

    // Both constructors refuse a null spline.
    EXPECT_THROW(Linearizer(problem.state_size, nullptr, problem.common_data), std::runtime_error);
    EXPECT_THROW(ErrorSum(problem.state_size, nullptr, problem.common_data), std::runtime_error);
}

}  // namespace spline_linearize_test
