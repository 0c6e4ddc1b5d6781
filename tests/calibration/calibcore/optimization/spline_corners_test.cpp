// Corner residuals on the pose spline: their normal-equation blocks against
// finite differences of the residuals by the whole state (knots, extrinsics,
// intrinsics, time offset) for every camera model, the switches, and the
// time range of an observation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "calibcore/optimization/spline_linearize.hpp"
#include "calibration/calibcore/optimization/cam_imu_scene.hpp"
#include "common/numeric_diff.hpp"

namespace spline_corners_test {

using Problem = calibcore::SplineOptimization<5, double>;
using Linearizer = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator<double>>;
using ErrorSum = calibcore::ComputeErrorSplineOpt<5, double>;

constexpr double kHuber = 1.0;

// A short stretch of the scene: poses every 5 ms, three stereo frames with
// 1.5 px noise (so that some corners lie beyond the Huber threshold), and a
// calibration a little off the truth.
void fillProblem(Problem& problem, const std::string& model) {
    const test::CamImuScene scene = test::makeCamImuScene(model);
    auto calib = std::make_shared<calibcore::Calibration<double>>(scene.truth);
    calib->cam_time_offset_ns = 2500000;
    for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
        Eigen::Matrix<double, 6, 1> nudge;
        nudge << 0.004, -0.003, 0.002, 0.01, -0.008, 0.006;
        calib->T_i_c[c] = util::plusRightDecoupledSE3<double>(calib->T_i_c[c], nudge);
        Eigen::VectorXd p = calib->intrinsics[c].parameter_vector();
        p.head<4>() += Eigen::Vector4d(3, -2, 1.5, -1);
        calib->intrinsics[c].set_parameter_vector(p);
    }
    problem.calib = calib;
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    problem.calib_corner_pos_3d = scene.corners;
    for (std::int64_t t = test::toNs(0.2); t <= test::toNs(0.34); t += 5000000)
        problem.addPoseSample(t, scene.imuPose(t));
    for (const auto& observation : test::observeCorners(scene, test::frameTimes(0.22, 0.28, 0.03), 1.5, 3))
        problem.addCornerObservation(
            observation.time_ns, observation.camera, observation.points, observation.corner_ids);
    problem.fitInitialSpline();
    problem.common_data.huber_threshold = kHuber;
}

// One counted corner: its observation, its index and its frozen weight √w.
struct CornerRef {
    std::size_t observation = 0;
    std::size_t index = 0;
    double sqrt_weight = 1;
};

// The pixel of corner `index` of an observation, from the definitions: the
// spline pose at the shifted time, T_c_w = (T_w_i·T_i_c)⁻¹, the camera's
// projection.
bool projectCorner(
    const Problem& p, const calibcore::CornerObservationData& o, std::size_t index, Eigen::Vector2d& pixel) {
    const std::size_t c = std::size_t(o.camera);
    const std::int64_t t = o.time_ns + p.calib->cam_time_offset_ns;
    if (t < p.spline.minTimeNs() || t >= p.spline.maxTimeNs()) return false;
    const Eigen::Matrix4d T_c_w = (p.spline.poseAt(t) * p.calib->T_i_c[c]).inverse().matrix();
    std::vector<Eigen::Vector2d> pixels;
    std::vector<bool> valid;
    p.calib->intrinsics[c].project_points(
        {p.calib_corner_pos_3d[std::size_t(o.corner_ids[index])]}, T_c_w, pixels, valid);
    pixel = pixels[0];
    return valid[0];
}

struct CornerTotals {
    std::vector<CornerRef> refs;
    double error = 0;
    double reprojection_error = 0;
};

// The counted corners of the current state with their Huber weights and
// cost Σ w·e²·(2 − w).
CornerTotals countCorners(const Problem& p) {
    CornerTotals totals;
    for (std::size_t k = 0; k < p.corner_samples.size(); ++k) {
        const auto& o = p.corner_samples[k];
        for (std::size_t i = 0; i < o.points.size(); ++i) {
            Eigen::Vector2d pixel;
            if (!projectCorner(p, o, i, pixel)) continue;
            const double e = (pixel - o.points[i]).norm();
            const double w = e < kHuber ? 1.0 : kHuber / e;
            totals.refs.push_back(CornerRef{k, i, std::sqrt(w)});
            totals.error += w * e * e * (2 - w);
            totals.reprojection_error += e;
        }
    }
    return totals;
}

Eigen::VectorXd weightedResiduals(const Problem& p, const std::vector<CornerRef>& refs) {
    Eigen::VectorXd r(2 * Eigen::Index(refs.size()));
    for (std::size_t k = 0; k < refs.size(); ++k) {
        const auto& o = p.corner_samples[refs[k].observation];
        Eigen::Vector2d pixel;
        const bool valid = projectCorner(p, o, refs[k].index, pixel);
        const Eigen::Vector2d ri = valid ? Eigen::Vector2d(refs[k].sqrt_weight * (pixel - o.points[refs[k].index]))
                                         : Eigen::Vector2d::Constant(NAN);
        r.segment<2>(2 * Eigen::Index(k)) = ri;
    }
    return r;
}

// The residuals after the increment x, the problem put back afterwards.
// The time offset is set exactly (the increment's own path truncates to
// whole nanoseconds, too coarse for a central difference).
Eigen::VectorXd residualsAfter(Problem& p, Eigen::VectorXd x, const std::vector<CornerRef>& refs) {
    const auto spline = p.spline;
    const auto calib = *p.calib;
    const Eigen::Index u = Eigen::Index(p.mocap_offset + 13);
    const double dt = x[u];
    x[u] = 0;
    p.applyIncrement(x, p.intrinsic_offsets);
    p.calib->cam_time_offset_ns = calib.cam_time_offset_ns + std::llround(dt * 1e9);
    const Eigen::VectorXd r = weightedResiduals(p, refs);
    p.spline = spline;
    *p.calib = calib;
    return r;
}

// The symmetric matrix whose lower triangle the accumulator holds.
Eigen::MatrixXd symmetricHessian(calibcore::SparseHashAccumulator<double>& accum) {
    accum.assemble_hessian();
    const Eigen::MatrixXd dense = Eigen::MatrixXd(accum.hessian());
    const Eigen::MatrixXd lower = dense.triangularView<Eigen::Lower>();
    Eigen::MatrixXd full = lower + lower.transpose();
    full.diagonal() = dense.diagonal();
    return full;
}

template <typename Evaluator>
void addCorners(Evaluator& evaluator, const Problem& p) {
    for (const auto& o : p.corner_samples) {
        p.calib->intrinsics[std::size_t(o.camera)].visit([&](const auto& camera) {
            if constexpr (std::is_same<Evaluator, Linearizer>::value)
                evaluator.linearizeCorners(o, camera);
            else
                evaluator.addCornerError(o, camera);
        });
    }
}

struct Case {
    std::string model;
    bool opt_intrinsics;
    bool opt_time_offset;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.model + (info.param.opt_intrinsics ? "_intrinsics" : "") +
        (info.param.opt_time_offset ? "_timeoffset" : "");
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

class SplineCorners : public ::testing::TestWithParam<Case> {};

// H = JᵀJ and g = Jᵀr of the √w-weighted residuals, J by central
// differences over the whole state; the columns of a switched-off block are
// left out of J, so that its rows and columns must be empty. Entries agree
// to 1e-4 of √(H_ii·H_jj): the spline's pose Jacobian by a segment's last
// rotation knot, which weighs little, is good to a few 1e-5 of its size
// (a wrong sign or factor anywhere is off by order 1).
TEST_P(SplineCorners, BlocksEqualNumericOnes) {
    const Case& param = GetParam();
    Problem problem(10000000, 1e-12);
    fillProblem(problem, param.model);
    problem.common_data.opt_intrinsics = param.opt_intrinsics;
    problem.common_data.opt_cam_time_offset = param.opt_time_offset;

    Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
    addCorners(lin, problem);
    for (const auto& [key, block] : lin.accum.hessian_blocks())
        EXPECT_GE(key.row, key.col) << "block above the diagonal";

    const CornerTotals totals = countCorners(problem);
    ASSERT_GT(totals.refs.size(), 100u);
    int beyond_huber = 0;
    for (const CornerRef& ref : totals.refs) beyond_huber += ref.sqrt_weight < 1;
    EXPECT_GT(beyond_huber, 10);
    const Eigen::VectorXd r = weightedResiduals(problem, totals.refs);
    const Eigen::VectorXd x0 = Eigen::VectorXd::Zero(Eigen::Index(problem.state_size));
    Eigen::MatrixXd J = test::numericJacobian(
        [&](const Eigen::VectorXd& x) { return residualsAfter(problem, x, totals.refs); }, x0, 1e-6);
    ASSERT_TRUE(J.allFinite());
    const auto& offsets = problem.intrinsic_offsets;
    if (!param.opt_intrinsics)
        J.middleCols(Eigen::Index(offsets.front()), Eigen::Index(offsets.back() - offsets.front())).setZero();
    if (!param.opt_time_offset) J.col(Eigen::Index(problem.mocap_offset + 13)).setZero();
    const Eigen::MatrixXd H_num = J.transpose() * J;
    const Eigen::VectorXd g_num = J.transpose() * r;
    const Eigen::MatrixXd H = symmetricHessian(lin.accum);
    const Eigen::VectorXd& g = lin.accum.gradient();

    Eigen::VectorXd scale = H_num.diagonal().cwiseSqrt();
    scale = scale.cwiseMax(1e-4 * scale.maxCoeff());
    int bad = 0;
    for (Eigen::Index i = 0; i < H.rows(); ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) {
            const double allowed = 1e-4 * scale[i] * scale[j];
            if (std::abs(H(i, j) - H_num(i, j)) > allowed && bad++ < 10)
                ADD_FAILURE() << "H(" << i << ", " << j << ") " << H(i, j) << " numeric " << H_num(i, j) << " allowed "
                              << allowed;
        }
        if (std::abs(g[i] - g_num[i]) > 1e-4 * scale[i] * r.norm() && bad++ < 10)
            ADD_FAILURE() << "g(" << i << ") " << g[i] << " numeric " << g_num[i];
    }
    // Every column that should take part does.
    EXPECT_GT(H_num(Eigen::Index(problem.extrinsic_offsets[1]), Eigen::Index(problem.extrinsic_offsets[1])), 0);
    if (param.opt_intrinsics) {
        EXPECT_GT(H_num(Eigen::Index(offsets[1]), Eigen::Index(offsets[1])), 0);
    }
    if (param.opt_time_offset) {
        const Eigen::Index u = Eigen::Index(problem.mocap_offset + 13);
        EXPECT_GT(H_num(u, u), 0);
    }

    // The sums: lineariser, error evaluator and the definitions agree.
    ErrorSum sum(problem.state_size, &problem.spline, problem.common_data);
    addCorners(sum, problem);
    EXPECT_EQ(lin.num_points, int(totals.refs.size()));
    EXPECT_EQ(sum.num_points, lin.num_points);
    EXPECT_NEAR(lin.error, totals.error, 1e-9 * totals.error);
    EXPECT_NEAR(sum.error, lin.error, 1e-12 * lin.error);
    EXPECT_NEAR(lin.reprojection_error, totals.reprojection_error, 1e-9 * totals.reprojection_error);
    EXPECT_NEAR(sum.reprojection_error, lin.reprojection_error, 1e-12 * lin.reprojection_error);
}

INSTANTIATE_TEST_SUITE_P(Models, SplineCorners,
    ::testing::Values(Case{"pinhole", true, true}, Case{"pinhole-radtan8", true, true}, Case{"kb4", true, true},
        Case{"kb18", true, true}, Case{"ds", true, true}, Case{"eucm", true, true}, Case{"ucm", true, true},
        Case{"pinhole", false, false}, Case{"pinhole", true, false}, Case{"pinhole", false, true}),
    caseName);

class SplineCornerEdges : public ::testing::Test {
protected:
    void SetUp() override { fillProblem(problem, "pinhole"); }

    double errorOf(const calibcore::CornerObservationData& o) const {
        ErrorSum sum(problem.state_size, &problem.spline, problem.common_data);
        problem.calib->intrinsics[0].visit([&](const auto& camera) { sum.addCornerError(o, camera); });
        return sum.error;
    }

    Problem problem{10000000, 1e-12};
};

// The shifted time decides: [min, max) of the spline, offset added to the
// frame time.
TEST_F(SplineCornerEdges, ShiftedTimeSelectsThePose) {
    calibcore::CornerObservationData o = problem.corner_samples.front();
    ASSERT_EQ(o.camera, 0);
    const std::int64_t offset = problem.calib->cam_time_offset_ns;
    o.time_ns = problem.spline.minTimeNs() - offset;
    EXPECT_GT(errorOf(o), 0);
    o.time_ns = problem.spline.maxTimeNs() - offset;
    EXPECT_EQ(errorOf(o), 0);
    Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
    problem.calib->intrinsics[0].visit([&](const auto& camera) { lin.linearizeCorners(o, camera); });
    EXPECT_TRUE(lin.accum.hessian_blocks().empty());
    EXPECT_EQ(lin.num_points, 0);

    // Offset 0 and the frame at t + offset sees what offset o at t sees.
    o = problem.corner_samples.front();
    const double shifted = errorOf(o);
    problem.calib->cam_time_offset_ns = 0;
    o.time_ns += offset;
    EXPECT_EQ(errorOf(o), shifted);
    o.time_ns -= offset;
    EXPECT_NE(errorOf(o), shifted);
}

// No corners: nothing counted, yet every block is there, all zero.
TEST_F(SplineCornerEdges, EmptyObservationAddsZeroBlocks) {
    problem.common_data.opt_intrinsics = true;
    problem.common_data.opt_cam_time_offset = true;
    calibcore::CornerObservationData o = problem.corner_samples.front();
    o.points.clear();
    o.corner_ids.clear();
    Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
    problem.calib->intrinsics[0].visit([&](const auto& camera) { lin.linearizeCorners(o, camera); });
    EXPECT_EQ(lin.num_points, 0);
    EXPECT_EQ(lin.error, 0);
    EXPECT_EQ(lin.reprojection_error, 0);
    // 15 knot pairs, 5 knots by T_i_c, intrinsics and time offset each, and
    // T_i_c, intrinsics by T_i_c, intrinsics, time offset by T_i_c,
    // intrinsics and itself.
    EXPECT_EQ(lin.accum.hessian_blocks().size(), 15u + 15u + 6u);
    for (const auto& [key, block] : lin.accum.hessian_blocks()) EXPECT_EQ(block.cwiseAbs().maxCoeff(), 0);
    EXPECT_EQ(lin.accum.gradient().cwiseAbs().maxCoeff(), 0);
    // A camera without extrinsics is refused.
    o.camera = 2;
    EXPECT_THROW(problem.calib->intrinsics[0].visit([&](const auto& camera) { lin.linearizeCorners(o, camera); }),
        std::out_of_range);
}

}  // namespace spline_corners_test
