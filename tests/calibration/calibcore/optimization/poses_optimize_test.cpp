// The camera phase's problem: its defaults and state layout, refused uses,
// the bit-identical restore of rejected attempts, and a rendered two-camera
// calibration that converges from a perturbed start to the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "calibcore/optimization/poses_optimize.hpp"
#include "calibration_scene.hpp"
#include "common/error_text.hpp"
#include "util/lie_group.hpp"

namespace {

using calibcore::PosesOptimization;

struct StepResult {
    bool converged;
    double error;
    int num_points;
    double reprojection_error;
};

StepResult cameraStep(PosesOptimization& problem, bool print = false) {
    StepResult result{};
    result.converged = problem.levenberg_marquardt_step(
        true, true, 4.0, 1e-8, result.error, result.num_points, result.reprojection_error, print);
    return result;
}

TEST(PosesOptimization, DefaultsLayoutAndCalibrationReset) {
    PosesOptimization problem;
    EXPECT_EQ(problem.lm.lambda, 1e-6);
    EXPECT_EQ(problem.lm.lambda_min, 1e-12);
    EXPECT_EQ(problem.lm.lambda_max, 100);
    EXPECT_EQ(problem.lm.lambda_growth, 2);
    EXPECT_EQ(problem.lm.last_mean_reprojection_error, 0);
    EXPECT_EQ(problem.lm.consecutive_rejections, 0u);
    EXPECT_EQ(problem.calib, nullptr);

    problem.reset_calib(2, {"pinhole", "kb4"});
    ASSERT_EQ(problem.calib->T_i_c.size(), 2u);
    EXPECT_EQ(problem.calib->T_i_c[1].matrix(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(problem.calib->intrinsics[0].model_name(), "pinhole");
    EXPECT_EQ(problem.calib->intrinsics[1].model_name(), "kb4");
    EXPECT_EQ(problem.calib->imu_update_rate, 200);  // otherwise a default record

    problem.frame_poses[5] = util::SE3();
    problem.frame_poses[9] = util::SE3();
    problem.compute_state_layout();
    EXPECT_EQ(problem.extrinsic_offsets, (std::vector<std::uint64_t>{12, 18, 24}));
    EXPECT_EQ(problem.intrinsic_offsets, (std::vector<std::uint64_t>{24, 28, 36}));
    EXPECT_EQ(problem.opt_size, 36u);
    std::vector<std::uint64_t> poses = {problem.pose_offsets.at(5), problem.pose_offsets.at(9)};
    std::sort(poses.begin(), poses.end());
    EXPECT_EQ(poses, (std::vector<std::uint64_t>{0, 6}));
    EXPECT_EQ(problem.common_data.pose_offsets, &problem.pose_offsets);
    EXPECT_EQ(problem.common_data.calib, problem.calib.get());

    const std::string text = test::errorText([&] { problem.reset_calib(3, {"pinhole", "kb4"}); });
    EXPECT_EQ(text.rfind("Quorvane assert failed: 'cam_types.size() == num_cams' at ", 0), 0u) << text;
    EXPECT_EQ(
        test::errorText([&] { problem.reset_calib(1, {"kb5"}); }).rfind("Quorvane invalid camera type kb5 (", 0), 0u);
    EXPECT_EQ(problem.calib->intrinsics.size(), 2u);  // unchanged by the refused resets
}

TEST(PosesOptimization, RefusesStepsWithNothingToOptimise) {
    PosesOptimization problem;
    problem.reset_calib(1, {"pinhole"});
    problem.calib->intrinsics[0].set_parameter_vector(Eigen::Vector4d(400, 400, 320, 240));
    problem.calib_corner_pos_3d = test::gridTarget(3, 3, 0.1);
    problem.frame_poses[0] = util::SE3();
    double error = -1, reprojection = -1;
    int points = -1;
    // Steps before the layout.
    EXPECT_NE(test::errorText([&] {
        problem.levenberg_marquardt_step(true, true, 4, 1e-8, error, points, reprojection, false);
    }).find("assert failed"),
        std::string::npos);
    problem.compute_state_layout();
    // No observation.
    EXPECT_EQ(test::errorText(
                  [&] { problem.levenberg_marquardt_step(true, true, 4, 1e-8, error, points, reprojection, false); }),
        "Quorvane Optimization failed: no corner of the 0 observations can be projected: the camera model does not "
        "fit where the corners were seen. Check --cam_model (kb4 or ds for a wide-angle or fisheye lens) and the "
        "target.");
    // Observations whose corners all lie behind the camera.
    calibcore::CornerObservation behind;
    behind.corner_positions = {Eigen::Vector2d(320, 240)};
    behind.corner_ids = {4};
    problem.observations = {behind};
    EXPECT_EQ(test::errorText(
                  [&] { problem.levenberg_marquardt_step(true, true, 4, 1e-8, error, points, reprojection, false); }),
        "Quorvane Optimization failed: no corner of the 1 observations can be projected: the camera model does not "
        "fit where the corners were seen. Check --cam_model (kb4 or ds for a wide-angle or fisheye lens) and the "
        "target.");
    EXPECT_EQ(points, 0);
    // Thresholds.
    EXPECT_THROW(problem.levenberg_marquardt_step(true, true, 0, 1e-8, error, points, reprojection, false),
        std::invalid_argument);
}

// The bits of every frame pose, extrinsic and camera model (radtan8's
// limit radius included).
std::vector<unsigned char> stateBits(const PosesOptimization& problem) {
    std::vector<unsigned char> bits;
    const auto append = [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        bits.insert(bits.end(), bytes, bytes + size);
    };
    const auto appendPose = [&](const util::SE3& T) {
        append(T.translation.data(), sizeof(double) * 3);
        append(T.rotation.coeffs().data(), sizeof(double) * 4);
    };
    std::vector<std::int64_t> times;
    for (const auto& entry : problem.frame_poses) times.push_back(entry.first);
    std::sort(times.begin(), times.end());
    for (const std::int64_t t : times) appendPose(problem.frame_poses.at(t));
    for (const util::SE3& T : problem.calib->T_i_c) appendPose(T);
    for (const calibcore::CameraModelVariant& camera : problem.calib->intrinsics) {
        const Eigen::VectorXd p = camera.parameter_vector();
        append(p.data(), sizeof(double) * std::size_t(p.size()));
        if (const auto* radtan = std::get_if<calibcore::PinholeRadtan8Camera<double>>(&camera.model())) {
            const double rpmax = radtan->rpmax();
            append(&rpmax, sizeof rpmax);
        }
    }
    return bits;
}

// Detections say the rig should move 0.5 m towards a grid 1 m and 2 m
// away, but camera 0 also sees a corner just in front of its nearest
// valid depth, on its axis, detected where it projects: attempts that move
// the camera forward lose that corner and are rejected, whatever their step
// quality, until the damping turns the step around.
void buildNearCornerProblem(PosesOptimization& problem) {
    problem.reset_calib(2, {"pinhole", "pinhole-radtan8"});
    calibcore::Calibration<double>& calib = *problem.calib;
    calib.intrinsics[0].set_parameter_vector(Eigen::Vector4d(500, 500, 320, 240));
    calib.intrinsics[1] = test::typicalCamera("pinhole-radtan8");
    calib.T_i_c[0] = util::SE3(Eigen::Vector3d(0.001, 0.002, 0), util::expSO3<double>(Eigen::Vector3d(0.01, 0, 0)));
    calib.T_i_c[1] = util::SE3(Eigen::Vector3d(0.05, 0, 0), util::expSO3<double>(Eigen::Vector3d(0, 0.02, 0.01)));
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 5; ++col) {
            // Depths 1 m and 2 m: no change of focal length mimics the move.
            const double z = (row + col) % 2 ? 2.0 : 1.0;
            problem.calib_corner_pos_3d.emplace_back(z * (0.1 * col - 0.2), z * (0.1 * row - 0.2), z, 1);
        }
    }
    const int near = int(problem.calib_corner_pos_3d.size());
    problem.calib_corner_pos_3d.push_back(calib.T_i_c[0].matrix() * Eigen::Vector4d(0, 0, 1.0001e-5, 1));
    problem.frame_poses[7] = util::SE3();
    calibcore::FramePoses closer;
    closer[7] = util::SE3(Eigen::Vector3d(0, 0, 0.5), Eigen::Quaterniond::Identity());
    problem.observations =
        test::renderObservations(calib, closer, problem.calib_corner_pos_3d, Eigen::Vector2i(100000, 100000), 0.0, 1);
    ASSERT_EQ(problem.observations.size(), 2u);
    ASSERT_EQ(problem.observations[0].cam_index, 0);
    problem.observations[0].corner_positions.emplace_back(320, 240);
    problem.observations[0].corner_ids.push_back(near);
    problem.compute_state_layout();
}

// A step whose first attempts were rejected ends, bit for bit, where a step
// that started at the accepted damping ends: every rejected attempt (which
// moved the frame pose, the extrinsics and the intrinsics, radtan8's limit
// radius with them) was undone exactly.
TEST(PosesOptimization, RejectedAttemptsRestoreTheStateBitForBit) {
    PosesOptimization rejecting;
    buildNearCornerProblem(rejecting);
    testing::internal::CaptureStdout();
    const StepResult result = cameraStep(rejecting, true);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result.converged);
    EXPECT_EQ(result.num_points, 51);

    // λ after k rejections from 1e-6: 1e-6·2·4·…·2^k (exact: powers of two).
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("[LINEARIZE] Error: ", 0), 0u) << output;
    double lambda = 1e-6, growth = 2;
    int rejected = 0, lost = 0;
    std::ostringstream expected_lambda;
    while (std::getline(lines, line) && line.rfind("\t[REJECTED] lambda:", 0) == 0) {
        expected_lambda.str("");
        expected_lambda << "\t[REJECTED] lambda:" << lambda << " step_quality: ";
        EXPECT_EQ(line.rfind(expected_lambda.str(), 0), 0u) << line;
        // A rejection for a lost corner although the cost fell.
        if (line.find("step_quality: -") == std::string::npos && line.find("num points 51") == std::string::npos)
            ++lost;
        lambda *= growth;
        growth *= 2;
        ++rejected;
    }
    EXPECT_GE(rejected, 2) << output;
    EXPECT_GE(lost, 1) << output;
    expected_lambda.str("");
    expected_lambda << "\t[ACCEPTED] lambda:" << lambda << " ";
    EXPECT_EQ(line.rfind(expected_lambda.str(), 0), 0u) << output;
    EXPECT_NE(line.find("num points 51"), std::string::npos);

    PosesOptimization direct;
    buildNearCornerProblem(direct);
    direct.lm.lambda = lambda;
    testing::internal::CaptureStdout();
    const StepResult direct_result = cameraStep(direct, true);
    const std::string direct_output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(direct_output.find("REJECTED"), std::string::npos) << direct_output;
    EXPECT_EQ(stateBits(direct), stateBits(rejecting));
    EXPECT_EQ(direct_result.error, result.error);
    EXPECT_EQ(direct_result.reprojection_error, result.reprojection_error);
    EXPECT_EQ(direct.lm.lambda, rejecting.lm.lambda);
}

// Runs camera-phase steps until convergence (at most 70); false if the
// limit was reached first.
bool calibrate(PosesOptimization& problem, StepResult& result) {
    for (int step = 0; step < 70; ++step) {
        result = cameraStep(problem);
        if (result.converged) return true;
    }
    return false;
}

// Standard deviations of the estimate for pixel noise σ: σ·√diag((JᵀJ)⁻¹)
// over the slots the lineariser fills (0 elsewhere), at the current state.
Eigen::VectorXd standardDeviations(const PosesOptimization& problem, double sigma) {
    calibcore::PoseCornerLinearizer linearizer(problem.opt_size, problem.frame_poses, problem.common_data);
    linearizer.accumulate_all(problem.observations);
    linearizer.accum.assemble_hessian();
    const Eigen::MatrixXd L = Eigen::MatrixXd(linearizer.accum.hessian()).triangularView<Eigen::Lower>();
    const Eigen::MatrixXd H = L + L.transpose() - Eigen::MatrixXd(L.diagonal().asDiagonal());
    std::vector<Eigen::Index> slots;
    for (Eigen::Index i = 0; i < H.rows(); ++i) {
        if (H(i, i) > 1e-200) slots.push_back(i);
    }
    Eigen::MatrixXd reduced(slots.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        for (std::size_t j = 0; j < slots.size(); ++j) reduced(i, j) = H(slots[i], slots[j]);
    }
    const Eigen::MatrixXd covariance = reduced.ldlt().solve(Eigen::MatrixXd::Identity(reduced.rows(), reduced.cols()));
    Eigen::VectorXd deviations = Eigen::VectorXd::Zero(H.rows());
    for (std::size_t i = 0; i < slots.size(); ++i) deviations[slots[i]] = sigma * std::sqrt(covariance(i, i));
    return deviations;
}

// The calibration's intrinsics of both cameras and camera 1's extrinsic as
// one vector in the state's slots, the extrinsic as the right increment
// that takes `reference` there.
Eigen::VectorXd calibrationOffsets(const PosesOptimization& problem, const calibcore::Calibration<double>& estimate,
    const calibcore::Calibration<double>& reference) {
    Eigen::VectorXd offsets = Eigen::VectorXd::Zero(Eigen::Index(problem.opt_size));
    for (std::size_t c = 0; c < 2; ++c) {
        const Eigen::VectorXd p = estimate.intrinsics[c].parameter_vector();
        offsets.segment(problem.intrinsic_offsets[c], p.size()) = p - reference.intrinsics[c].parameter_vector();
    }
    const util::SE3& from = reference.T_i_c[1];
    const util::SE3& to = estimate.T_i_c[1];
    offsets.segment<3>(problem.extrinsic_offsets[1]) = from.rotation.conjugate() * (to.translation - from.translation);
    offsets.segment<3>(problem.extrinsic_offsets[1] + 3) =
        util::logSO3<double>(from.rotation.conjugate() * to.rotation);
    return offsets;
}

// A rendered two-camera calibration: a 7x9 grid seen by a fisheye (kb4) and
// a strongly distorted perspective camera (pinhole-radtan4) 10 cm apart
// from 24 poses, corners with 0.3 px noise. From intrinsics initialised as
// undistorted pinholes 3 % off in focal length and 5 px off in principal
// point, camera 1's extrinsic 1 cm and 1.5 degrees off and frame poses off
// by up to 2 cm and 2 degrees, the camera phase converges to the minimum it
// reaches from the truth (to 1 % of a standard deviation), and the truth lies within four standard
// deviations of the noise in every intrinsic and extrinsic parameter.
TEST(PosesOptimization, RenderedTwoCameraRigConvergesToTheTruth) {
    calibcore::Calibration<double> truth;
    // The perspective camera estimates k1, k2, p1, p2; its other four
    // coefficients stay at 0, where the start has them too.
    truth.intrinsics = {test::typicalCamera("kb4"), calibcore::camera_model_from_name("pinhole-radtan4")};
    truth.intrinsics[1].set_parameter_vector(
        (Eigen::VectorXd(12) << 400, 410, 320, 240, -0.2, 0.05, 0.001, -0.002, 0, 0, 0, 0).finished());
    truth.T_i_c = {util::SE3(),
        util::SE3(Eigen::Vector3d(0.1, 0.002, -0.003), util::expSO3<double>(Eigen::Vector3d(0.01, 0.03, -0.02)))};
    const std::vector<Eigen::Vector4d> target = test::gridTarget(7, 9, 0.04);
    const Eigen::Vector3d centre(0.16, 0.12, 0);
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    calibcore::FramePoses true_poses;
    for (int k = 0; k < 24; ++k) {
        const Eigen::Vector3d rotation(0.35 * unit(rng), 0.35 * unit(rng), 0.3 * unit(rng));
        const Eigen::Vector3d offset(0.05 * unit(rng) - 0.05, 0.05 * unit(rng), 0);
        true_poses[1000000 * std::int64_t(k + 1)] = test::viewPose(centre, 0.45 + 0.1 * unit(rng), rotation, offset);
    }
    const double sigma = 0.3;
    const std::vector<calibcore::CornerObservation> observations =
        test::renderObservations(truth, true_poses, target, Eigen::Vector2i(640, 480), sigma, 99, 12);
    ASSERT_GE(observations.size(), 40u);
    const auto setUp = [&](PosesOptimization& problem, const calibcore::FramePoses& poses) {
        problem.calib = std::make_shared<calibcore::Calibration<double>>(truth);
        problem.calib_corner_pos_3d = target;
        problem.observations = observations;
        problem.frame_poses = poses;
        problem.compute_state_layout();
    };

    // From the truth: the minimum the noise leaves.
    PosesOptimization from_truth;
    setUp(from_truth, true_poses);
    StepResult result{};
    ASSERT_TRUE(calibrate(from_truth, result));

    // From the perturbed start.
    calibcore::FramePoses start_poses;
    for (const auto& [t, T] : true_poses) {
        Eigen::Matrix<double, 6, 1> delta;
        for (int i = 0; i < 6; ++i) delta[i] = (i < 3 ? 0.02 : 0.035) * unit(rng);
        start_poses[t] = util::plusRightDecoupledSE3<double>(T, delta);
    }
    PosesOptimization problem;
    setUp(problem, start_poses);
    calibcore::Calibration<double>& calib = *problem.calib;
    calib.intrinsics[0].init_from_pinhole(Eigen::Vector4d(300 * 1.03, 310 * 1.03, 325, 236));
    calib.intrinsics[1].init_from_pinhole(Eigen::Vector4d(400 * 0.97, 410 * 0.97, 316, 243));
    calib.T_i_c[1] = util::plusRightDecoupledSE3<double>(
        calib.T_i_c[1], (Eigen::Matrix<double, 6, 1>() << 0.01, -0.006, 0.005, 0.02, -0.015, 0.01).finished());
    ASSERT_TRUE(calibrate(problem, result));

    // The mean norm of 2-D Gaussian noise is σ·√(π/2).
    EXPECT_NEAR(result.reprojection_error / result.num_points, sigma * std::sqrt(M_PI / 2), 0.1 * sigma);
    EXPECT_EQ(result.num_points, [&] {
        int corners = 0;
        for (const auto& observation : observations) corners += int(observation.corner_ids.size());
        return corners;
    }());
    // Camera 0's extrinsic fixes the gauge.
    EXPECT_EQ(calib.T_i_c[0].matrix(), Eigen::Matrix4d::Identity());

    const Eigen::VectorXd deviations = standardDeviations(problem, sigma);
    const Eigen::VectorXd from_minimum = calibrationOffsets(problem, calib, *from_truth.calib);
    const Eigen::VectorXd from_true = calibrationOffsets(problem, calib, truth);
    const Eigen::Index first = Eigen::Index(problem.extrinsic_offsets[1]);
    for (Eigen::Index i = first; i < Eigen::Index(problem.opt_size); ++i) {
        if (deviations[i] == 0) continue;  // a fixed coefficient
        EXPECT_LT(std::abs(from_minimum[i]), 0.01 * deviations[i]) << "slot " << i;
        EXPECT_LT(std::abs(from_true[i]), 4 * deviations[i]) << "slot " << i;
    }
}

}  // namespace
