// The camera phase's normal equations against central differences of the
// corner residuals over the whole state vector, for every camera model and
// every switch; where each observation's blocks land; the error evaluator.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "calibcore/optimization/pose_corner_linearizer.hpp"
#include "calibcore/optimization/poses_optimize.hpp"
#include "calibration_scene.hpp"
#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "util/lie_group.hpp"

namespace {

using calibcore::CornerObservation;
using calibcore::PosesOptimization;

// Huber threshold in pixels; buildRig's residual norms of 0.3 and 2.5 fall below it and 6 and 11
// above it, so both weight branches are exercised.
constexpr double kHuber = 4.0;

// Two cameras (both extrinsics away from identity, camera 0's fixing the
// gauge) see a 5x6 grid from two frames. Detections are the projections
// moved by 0.3 to 11 pixels, so that corners fall on both sides of the
// Huber threshold.
void buildRig(PosesOptimization& problem, const std::string& cam0, const std::string& cam1) {
    // A fresh calibration owned through the shared pointer; stackedResiduals copies it before
    // moving parameters, so the problem itself is never changed.
    problem.calib = std::make_shared<calibcore::Calibration<double>>();
    calibcore::Calibration<double>& calib = *problem.calib;
    calib.intrinsics = {test::typicalCamera(cam0), test::typicalCamera(cam1)};
    calib.T_i_c = {
        util::SE3(Eigen::Vector3d(0.01, -0.02, 0.005), util::expSO3<double>(Eigen::Vector3d(0.02, -0.03, 0.1))),
        util::SE3(Eigen::Vector3d(0.08, 0.01, -0.01), util::expSO3<double>(Eigen::Vector3d(-0.05, 0.04, -0.02)))};
    // A 5×6 grid of corners 0.05 apart; corner ids index this list in the residual code below.
    problem.calib_corner_pos_3d = test::gridTarget(5, 6, 0.05);
    const Eigen::Vector3d centre(0.125, 0.1, 0);
    // Frames are keyed by the timestamps 1000 and 2000, the same keys later looked up in
    // pose_offsets.
    problem.frame_poses[1000] = test::viewPose(centre, 0.6, Eigen::Vector3d(0.1, -0.2, 0.05));
    problem.frame_poses[2000] =
        test::viewPose(centre, 0.8, Eigen::Vector3d(-0.15, 0.1, 0.3), Eigen::Vector3d(0.05, -0.03, 0));
    problem.observations = test::renderObservations(
        calib, problem.frame_poses, problem.calib_corner_pos_3d, Eigen::Vector2i(640, 480), 0.0, 1);
    // Cycled over every corner of every observation in order: corner k is moved by amplitudes[k %
    // 4] along the angle 0.7·k rad, e.g. k = 5 by 2.5 pixels at 3.5 rad, so the residual
    // (projection − detection) takes that amplitude as its norm, with varied directions.
    const double amplitudes[] = {0.3, 2.5, 6.0, 11.0};
    int k = 0;
    for (CornerObservation& observation : problem.observations) {
        for (Eigen::Vector2d& position : observation.corner_positions) {
            const double angle = 0.7 * k;
            position -= amplitudes[k++ % 4] * Eigen::Vector2d(std::cos(angle), std::sin(angle));
        }
    }
    // Run after the poses and calibration are in place; the tests read the pose, extrinsic and
    // intrinsic offsets and opt_size only after it.
    problem.compute_state_layout();
}

// Every corner residual of the state moved by `delta` (the step's own
// increments: right increments of poses and extrinsics, the models'
// apply_increment), for the corners projected at delta = 0.
Eigen::VectorXd stackedResiduals(const PosesOptimization& problem, const Eigen::VectorXd& delta) {
    // Works on copies, so the numeric Jacobian can evaluate many deltas from the same unchanged
    // problem.
    calibcore::Calibration<double> calib = *problem.calib;
    calibcore::FramePoses poses = problem.frame_poses;
    // Each frame pose moves by its 6-slot segment at pose_offsets[t].
    for (auto& [t, T] : poses) T = util::plusRightDecoupledSE3<double>(T, delta.segment<6>(problem.pose_offsets.at(t)));
    for (std::size_t c = 0; c < calib.T_i_c.size(); ++c) {
        calib.T_i_c[c] =
            util::plusRightDecoupledSE3<double>(calib.T_i_c[c], delta.segment<6>(problem.extrinsic_offsets[c]));
        // Each model takes the segment of parameter_count() slots starting at its intrinsic
        // offset.
        calib.intrinsics[c].apply_increment(
            delta.segment(problem.intrinsic_offsets[c], calib.intrinsics[c].parameter_count()));
    }
    std::vector<double> residuals;
    for (const CornerObservation& observation : problem.observations) {
        const std::size_t c = static_cast<std::size_t>(observation.cam_index);
        // The frame pose times the camera's extrinsic, inverted, maps target points into the
        // camera frame, the T_c_w that project_points takes.
        const Eigen::Matrix4d T_c_w = (poses.at(observation.timestamp_ns) * calib.T_i_c[c]).inverse().matrix();
        std::vector<Eigen::Vector4d> points;
        for (const int id : observation.corner_ids) points.push_back(problem.calib_corner_pos_3d[id]);
        std::vector<Eigen::Vector2d> pixels;
        std::vector<bool> valid;
        calib.intrinsics[c].project_points(points, T_c_w, pixels, valid);
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_TRUE(valid[i]);  // the rig keeps every corner well inside every model's domain
            // Same sign as the lineariser's residual, projection minus detection, so Jᵀ·w·r
            // compares directly with its gradient.
            const Eigen::Vector2d r = pixels[i] - observation.corner_positions[i];
            residuals.push_back(r.x());
            residuals.push_back(r.y());
        }
    }
    // Residuals come in x, y pairs per corner, in observation order; the Map is copied into the
    // returned vector.
    return Eigen::Map<Eigen::VectorXd>(residuals.data(), Eigen::Index(residuals.size()));
}

// The slots the lineariser fills: not camera 0's extrinsic, not the
// translation of the others without opt_extrinsic_translation, no
// intrinsics without opt_intrinsics, none past a model's active count.
Eigen::VectorXd linearisedSlots(const PosesOptimization& problem) {
    // Holds 1 for each slot the lineariser fills and 0 elsewhere; the expected Hessian and
    // gradient are masked with it.
    const auto& data = problem.common_data;
    Eigen::VectorXd mask = Eigen::VectorXd::Ones(Eigen::Index(problem.opt_size));
    // Camera 0's extrinsic fixes the gauge, so all six of its slots stay empty.
    mask.segment<6>(problem.extrinsic_offsets[0]).setZero();
    for (std::size_t c = 0; c < problem.calib->intrinsics.size(); ++c) {
        // The translation is the first three slots of an extrinsic's segment.
        if (c > 0 && !data.opt_extrinsic_translation) mask.segment<3>(problem.extrinsic_offsets[c]).setZero();
        const auto& camera = problem.calib->intrinsics[c];
        const int N = camera.parameter_count();
        const int active = camera.active_parameter_count;
        // Active counts from 1 to N − 1 limit the filled slots, while a count below 1 or of at
        // least N fills all N; with N = 8 and an active count of 2, the last six slots are zeroed.
        const int kept = !data.opt_intrinsics ? 0 : (active >= 1 && active < N ? active : N);
        mask.segment(problem.intrinsic_offsets[c] + kept, N - kept).setZero();
    }
    return mask;
}

// One rig configuration: the two model names passed to test::typicalCamera and the two
// optimisation switches.
struct LinearizerCase {
    const char* name;
    const char* cam0;
    const char* cam1;
    bool opt_intrinsics;
    bool opt_extrinsic_translation;
};

// Lets GoogleTest print a case by its name in failure messages.
void PrintTo(const LinearizerCase& c, std::ostream* os) { *os << c.name; }

class NormalEquations : public ::testing::TestWithParam<LinearizerCase> {};

TEST_P(NormalEquations, EqualThoseOfNumericallyDifferentiatedResiduals) {
    const LinearizerCase& c = GetParam();
    PosesOptimization problem;
    buildRig(problem, c.cam0, c.cam1);
    problem.common_data.opt_intrinsics = c.opt_intrinsics;
    problem.common_data.opt_extrinsic_translation = c.opt_extrinsic_translation;
    problem.common_data.huber_threshold = kHuber;

    // Accumulates every observation's blocks, then assembles them before the Hessian is read.
    calibcore::PoseCornerLinearizer linearizer(problem.opt_size, problem.frame_poses, problem.common_data);
    linearizer.accumulate_all(problem.observations);
    linearizer.accum.assemble_hessian();
    // Only the lower triangle of the assembled Hessian is taken and mirrored into a full matrix; L
    // + Lᵀ counts the diagonal twice, hence the subtraction.
    const Eigen::MatrixXd L = Eigen::MatrixXd(linearizer.accum.hessian()).triangularView<Eigen::Lower>();
    const Eigen::MatrixXd H = L + L.transpose() - Eigen::MatrixXd(L.diagonal().asDiagonal());
    const Eigen::VectorXd& g = linearizer.accum.gradient();

    // Central differences, each slot stepped in proportion to its value's size.
    const Eigen::Index n = Eigen::Index(problem.opt_size);
    // Intrinsic slots are scaled by the size of their parameter, at least 1, so a focal length of
    // 400 gets a 400-times larger step, while pose and extrinsic slots keep scale 1. The Jacobian
    // over the scaled variable is multiplied by the inverse scale to give derivatives per unit of
    // the real increment.
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(n);
    for (std::size_t cam = 0; cam < 2; ++cam) {
        const Eigen::VectorXd p = problem.calib->intrinsics[cam].parameter_vector();
        scale.segment(problem.intrinsic_offsets[cam], p.size()) = p.cwiseAbs().cwiseMax(1.0);
    }
    const Eigen::VectorXd r = stackedResiduals(problem, Eigen::VectorXd::Zero(n));
    const Eigen::MatrixXd J =
        test::numericJacobian(
            [&](const Eigen::VectorXd& s) { return stackedResiduals(problem, s.cwiseProduct(scale)); },
            Eigen::VectorXd::Zero(n)) *
        scale.cwiseInverse().asDiagonal();
    // The Huber weight per corner comes from its residual norm: 1 below 4 and 4/e above, e.g. 4/11
    // for an 11-pixel offset; both rows of the corner share it.
    Eigen::VectorXd w(r.size());
    for (Eigen::Index k = 0; k < r.size(); k += 2) {
        const double e = r.segment<2>(k).norm();
        w.segment<2>(k).setConstant(e < kHuber ? 1.0 : kHuber / e);
    }
    const Eigen::VectorXd m = linearisedSlots(problem);
    // Gauss-Newton normal equations with the Huber weights held fixed, restricted by the mask, so
    // unfilled rows and columns must come out zero.
    const Eigen::MatrixXd expectedH = m.asDiagonal() * (J.transpose() * w.asDiagonal() * J) * m.asDiagonal();
    const Eigen::VectorXd expectedG = m.asDiagonal() * (J.transpose() * w.asDiagonal() * r);
    // Guards that the rig really has corners on both sides of the threshold.
    ASSERT_GT((w.array() < 1).count(), 0);
    ASSERT_GT((w.array() == 1).count(), 0);

    // Entry by entry, relative to the scale |H_ij| ≤ √(H_ii·H_jj) allows.
    const double cost = r.dot(w.asDiagonal() * r);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double si = std::sqrt(expectedH(i, i));
        // Cauchy–Schwarz bounds |g_i| = |J_iᵀ·W·r| by √H_ii·√(rᵀ·W·r), so the tolerance is
        // relative to the largest value the entry could take; the 1e-250 term lets masked slots,
        // whose bound is 0, pass only when the lineariser leaves them at zero.
        EXPECT_LE(std::abs(g[i] - expectedG[i]), 1e-5 * si * std::sqrt(cost) + 1e-250) << "gradient " << i;
        for (Eigen::Index j = 0; j <= i; ++j) {
            // The same bound for H: |H_ij| ≤ √(H_ii·H_jj).
            const double tolerance = 1e-5 * si * std::sqrt(expectedH(j, j)) + 1e-250;
            EXPECT_LE(std::abs(H(i, j) - expectedH(i, j)), tolerance) << "H(" << i << ", " << j << ")";
        }
    }

    // The error evaluator sums exactly what the lineariser does.
    calibcore::PoseCornerErrorSum error_sum(problem.opt_size, problem.frame_poses, problem.common_data);
    for (const CornerObservation& observation : problem.observations) error_sum.add_observation(observation);
    // Exact equality: the evaluator must add the same terms in the same order as the lineariser.
    EXPECT_EQ(error_sum.error, linearizer.error);
    EXPECT_EQ(error_sum.reprojection_error, linearizer.reprojection_error);
    EXPECT_EQ(error_sum.num_points, linearizer.num_points);
    // Every corner was projected, so each residual pair counts as one point.
    EXPECT_EQ(linearizer.num_points, r.size() / 2);
    // Per corner, w·e²·(2 − w) is the Huber cost: e = 11 and w = 4/11 give 121·(4/11)·(18/11) = 72
    // = 2·4·11 − 16, and below the threshold it is e².
    EXPECT_NEAR(linearizer.error, (w.array() * (2 - w.array()) * r.array().square()).sum(), 1e-9 * linearizer.error);
}

// Covers each model across the two cameras, a reduced parameter set, rotation-only extrinsics and
// fixed intrinsics; the generator names each instance after its case.
INSTANTIATE_TEST_SUITE_P(CameraModels, NormalEquations,
    ::testing::Values(LinearizerCase{"pinhole_ucm", "pinhole", "ucm", true, true},
        LinearizerCase{"eucm_ds", "eucm", "ds", true, true},
        LinearizerCase{"kb4_radtan8", "kb4", "pinhole-radtan8", true, true},
        LinearizerCase{"kb18_pinhole", "kb18", "pinhole", true, true},
        LinearizerCase{"reduced_kb2_radtan4", "kb2", "pinhole-radtan4", true, true},
        LinearizerCase{"rotation_only_extrinsics", "ds", "kb4", true, false},
        LinearizerCase{"no_intrinsics", "ucm", "eucm", false, true}),
    [](const ::testing::TestParamInfo<LinearizerCase>& info) { return std::string(info.param.name); });

// The position and size of every stored Hessian block; as a set it hides duplicates, which the
// later size comparison checks for.
std::set<std::tuple<int, int, int, int>> blockKeys(const calibcore::PoseCornerLinearizer& linearizer) {
    std::set<std::tuple<int, int, int, int>> keys;
    for (const auto& entry : linearizer.accum.hessian_blocks()) {
        keys.emplace(entry.first.row, entry.first.col, entry.first.rows, entry.first.cols);
    }
    return keys;
}

// Layout of the rig: poses at 0 and 6, extrinsics at 12 and 18, intrinsics
// at 24 (pinhole, 4) and 28 (kb4, 8).
TEST(PoseCornerLinearizer, BlocksLandWhereTheirParametersAre) {
    PosesOptimization problem;
    buildRig(problem, "pinhole", "kb4");
    problem.common_data.huber_threshold = kHuber;
    problem.common_data.opt_extrinsic_translation = true;
    // Two poses of 6 slots take 0 to 11, the extrinsics 12 to 23, and the intrinsics 24 (pinhole,
    // 4) and 28 (kb4, 8); the third entry of each list is where that section ends, so 36 is the
    // end of the state.
    ASSERT_EQ(problem.extrinsic_offsets, (std::vector<std::uint64_t>{12, 18, 24}));
    ASSERT_EQ(problem.intrinsic_offsets, (std::vector<std::uint64_t>{24, 28, 36}));
    // pose_offsets is keyed by timestamp; the blocks below are stored with the larger offset as
    // row, so a pose column pairs with extrinsic and intrinsic rows.
    const int p0 = int(problem.pose_offsets.at(1000)), p1 = int(problem.pose_offsets.at(2000));

    // Camera 0 alone: its frame's pose block and, with intrinsics, their
    // blocks; never its extrinsic.
    std::vector<CornerObservation> camera0;
    for (const CornerObservation& o : problem.observations) {
        if (o.cam_index == 0) camera0.push_back(o);
    }
    // One observation of camera 0 per frame.
    ASSERT_EQ(camera0.size(), 2u);
    problem.common_data.opt_intrinsics = false;
    calibcore::PoseCornerLinearizer no_intrinsics(problem.opt_size, problem.frame_poses, problem.common_data);
    no_intrinsics.accumulate_all(camera0);
    // With intrinsics off and camera 0's extrinsic fixed, only the two pose diagonal blocks
    // remain, and every slot from 12 on has zero gradient.
    EXPECT_EQ(blockKeys(no_intrinsics), (std::set<std::tuple<int, int, int, int>>{{p0, p0, 6, 6}, {p1, p1, 6, 6}}));
    EXPECT_TRUE(no_intrinsics.accum.gradient().tail(24).isZero(0));

    problem.common_data.opt_intrinsics = true;
    calibcore::PoseCornerLinearizer all(problem.opt_size, problem.frame_poses, problem.common_data);
    all.accumulate_all(problem.observations);
    // No block links the two frames, since each observation sees a single frame.
    const std::set<std::tuple<int, int, int, int>> expected = {{p0, p0, 6, 6}, {p1, p1, 6, 6}, {24, p0, 4, 6},
        {24, p1, 4, 6}, {24, 24, 4, 4},                                   // camera 0 intrinsics
        {18, p0, 6, 6}, {18, p1, 6, 6}, {18, 18, 6, 6},                   // camera 1 extrinsic
        {28, p0, 8, 6}, {28, p1, 8, 6}, {28, 18, 8, 6}, {28, 28, 8, 8}};  // camera 1 intrinsics
    EXPECT_EQ(blockKeys(all), expected);
    // Camera 0's extrinsic gets no gradient even with all observations.
    EXPECT_TRUE(all.accum.gradient().segment<6>(12).isZero(0));
    // Both cameras share each frame's pose block, both frames each camera's
    // extrinsic and intrinsics blocks: four observations, one entry each.
    EXPECT_EQ(all.accum.hessian_blocks().size(), expected.size());

    // An observation without corners adds its (zero) blocks and no sums.
    CornerObservation empty;
    // An observation of camera 1 in frame 1000 with no corners still adds the six blocks its
    // parameters span (pose, extrinsic and intrinsics, each with itself and the earlier ones), all
    // zero, and no points or error.
    empty.timestamp_ns = 1000;
    empty.cam_index = 1;
    calibcore::PoseCornerLinearizer lone(problem.opt_size, problem.frame_poses, problem.common_data);
    lone.accumulate_all({empty});
    EXPECT_EQ(lone.num_points, 0);
    EXPECT_EQ(lone.error, 0);
    EXPECT_EQ(blockKeys(lone).size(), 6u);
    for (const auto& entry : lone.accum.hessian_blocks()) EXPECT_TRUE(entry.second.isZero(0));
}

TEST(PoseCornerLinearizer, InconsistentObservationsAreRefused) {
    PosesOptimization problem;
    buildRig(problem, "pinhole", "ucm");
    problem.common_data.huber_threshold = kHuber;
    // A fresh lineariser per call, so each refusal is tested on its own.
    const auto linearise = [&](const CornerObservation& observation) {
        calibcore::PoseCornerLinearizer linearizer(problem.opt_size, problem.frame_poses, problem.common_data);
        linearizer.accumulate_all({observation});
    };
    CornerObservation observation = problem.observations.front();
    // Only cameras 0 and 1 exist; the indexes 2 and −1 throw out_of_range.
    observation.cam_index = 2;
    EXPECT_THROW(linearise(observation), std::out_of_range);
    observation.cam_index = -1;
    EXPECT_THROW(linearise(observation), std::out_of_range);
    observation = problem.observations.front();
    // A timestamp with no frame pose throws out_of_range.
    observation.timestamp_ns = 1500;
    EXPECT_THROW(linearise(observation), std::out_of_range);
    observation = problem.observations.front();
    // One fewer id than positions trips an assertion instead of an exception.
    observation.corner_ids.pop_back();
    EXPECT_NE(test::errorText([&] { linearise(observation); }).find("assert failed"), std::string::npos);
}

}  // namespace
