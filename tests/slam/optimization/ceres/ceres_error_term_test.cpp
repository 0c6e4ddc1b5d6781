/*
 * Checks that the Ceres cost functions built by makeCeresErrorTerm for reprojection records
 * reproduce the records' own double evaluator, and that they solve a realistic problem. The first
 * test feeds the same five blocks to the record's evaluate and to the term's Evaluate and requires
 * identical residuals and Jacobians. It repeats this with a null Jacobian array, with the
 * noise-carrying variant, and after the source record is changed. The BundleAdjustment fixture
 * builds a seeded synthetic stereo scene and records noisy observations that point at perturbed
 * estimate blocks. The test solves that scene and then judges the result statistically: the
 * whitened χ² against the degrees of freedom, and each estimate's Mahalanobis error under the
 * solution covariance.
 */
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"

#include <gtest/gtest.h>

#include <ceres/ceres.h>
#include <ceres/covariance.h>
#include <ceres/manifold.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/random_draws.hpp"
#include "slam/optimization/residual_test_support.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;
using slam::optimization::makeCeresErrorTerm;

// Block values t_k, q_k, p, t_c, q_c of a point 3.5 m in front of the camera.
struct Blocks {
    // One vector per block, in the term's order, with sizes 3, 4, 3, 3, 4; the point block (0.6,
    // 0.3, 3.5) gives the stated 3.5 m depth.
    std::vector<std::vector<double>> values;
    Blocks() {
        // Both orientations are normalised so the evaluator receives unit-length quaternions.
        const test::Quaternion4d q_k = test::Quaternion4d(0.1, -0.2, 0.15, 0.96).normalized();
        const test::Quaternion4d q_c = test::Quaternion4d(-0.05, 0.1, 0.02, 0.99).normalized();
        values = {{0.1, -0.2, 0.3}, {q_k.data(), q_k.data() + 4}, {0.6, 0.3, 3.5}, {0.05, 0.01, -0.02},
            {q_c.data(), q_c.data() + 4}};
    }
    // Returns pointers into values, which stay valid only while this Blocks lives and values is
    // not resized; count must not exceed the five blocks.
    std::vector<double*> pointers(int count) {
        std::vector<double*> out;
        for (int i = 0; i < count; ++i) out.push_back(values[i].data());
        return out;
    }
};

// The off-diagonal entries of the square-root information mix both residual rows, so any
// mishandling of the whitening would change the result; the comma initialiser fills it row by row
// as [[2, 0.1], [-0.3, 1.5]].
Reprojection reprojectionRecord() {
    Reprojection record;
    record.observation = Eigen::Vector2f(0.12f, 0.05f);
    record.sqrtInformation << 2, 0.1f, -0.3f, 1.5f;
    return record;
}

// Evaluate forwards Ceres' arrays to the double evaluator unchanged.
TEST(CeresErrorTerm, ForwardsToTheEvaluator) {
    Blocks blocks;
    const Reprojection record = reprojectionRecord();
    const auto term = makeCeresErrorTerm(record);
    // A reprojection yields two residuals, one per normalised image coordinate.
    EXPECT_EQ(term->num_residuals(), 2);
    EXPECT_EQ(term->parameter_block_sizes(), (std::vector<int32_t>{3, 4, 3, 3, 4}));
    const std::vector<double*> parameters = blocks.pointers(5);

    double expected[2], residual[2];
    // Each buffer holds 2 rows times at most 4 columns, which is 8 doubles; the size-3 blocks use
    // only 6 of them.
    double e[5][8], J[5][8];
    double* expectedJacobians[5] = {e[0], e[1], e[2], e[3], e[4]};
    // The point block gets a null Jacobian pointer, so the term must skip it while still filling
    // the other four.
    double* jacobians[5] = {J[0], J[1], nullptr, J[3], J[4]};
    // The null first argument means the reference evaluation runs without noise parameters,
    // matching the plain term.
    record.evaluate<double>(nullptr, parameters.data(), expected, expectedJacobians);
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual, jacobians));
    // Exact equality rather than a tolerance: forwarding must not change the arithmetic at all.
    EXPECT_EQ(residual[0], expected[0]);
    EXPECT_EQ(residual[1], expected[1]);
    for (int b : {0, 1, 3, 4}) {
        // Blocks 1 and 4 are quaternions, giving 2×4 = 8 entries; blocks 0 and 3 give 2×3 = 6.
        for (int i = 0; i < (b == 1 || b == 4 ? 8 : 6); ++i) EXPECT_EQ(J[b][i], e[b][i]);
    }
    // Residuals alone.
    residual[0] = residual[1] = 0;
    // A null Jacobian array must still produce the residuals.
    ASSERT_TRUE(term->Evaluate(parameters.data(), residual, nullptr));
    EXPECT_EQ(residual[0], expected[0]);

    // The member that also carries the adapter's noise parameters.
    const slam::optimization::NoiseParameters noise;
    const auto withNoise = makeCeresErrorTerm(record, noise);
    // Passing noise parameters selects the type that stores them, and it is parameterised by the
    // same block sizes.
    static_assert(std::is_same_v<decltype(withNoise)::element_type,
        slam::optimization::GenericCeresErrorTermWithNoiseParameters<Reprojection, 3, 4, 3, 3, 4>>);
    ASSERT_TRUE(withNoise->Evaluate(parameters.data(), residual, nullptr));
    EXPECT_EQ(residual[0], expected[0]);

    // The term holds its own copy of the record.
    Reprojection changed = record;
    // The term is built before the record is changed, so the residual must still match the
    // original observation.
    const auto copy = makeCeresErrorTerm(changed);
    changed.observation = Eigen::Vector2f(5, 5);
    copy->Evaluate(parameters.data(), residual, nullptr);
    EXPECT_EQ(residual[0], expected[0]);
}

// A small stereo bundle adjustment: key frames seeing points through two
// cameras (kind 0) and some points with a depth (kind 1), observations with
// Gaussian noise of known deviation, started from perturbed values.
class BundleAdjustment : public ::testing::Test {
protected:
    // The first key frame stays at its true value and is held constant, so only kKeyFrames − 1 = 5
    // frames are estimated.
    static constexpr int kKeyFrames = 6;
    static constexpr double kSigma = 0.002;       // normalised image noise (1 px at f = 500)
    // This becomes the third diagonal entry of the depth records' square-root information, giving
    // 1/0.004 = 250.
    static constexpr double kDepthSigma = 0.004;  // inverse-distance noise, 1/m

    struct KeyFrame {
        double position[3];
        double orientation[4];
    };
    struct Camera {
        double position[3];
        double orientation[4] = {0, 0, 0, 1};
    };

    // A fixed seed makes every draw in SetUp and observe reproducible, and those draws depend on
    // the call order.
    std::mt19937 rng{31};
    std::vector<KeyFrame> truthKeyFrames, keyFrames;
    std::vector<Eigen::Vector3d> truthPoints;
    std::vector<std::array<double, 3>> points;
    // observe adds a camera position to key-frame coordinates, so the −0.12 x offset of the second
    // camera forms the stereo baseline; both cameras keep the identity orientation.
    Camera cameras[2] = {{{0, 0, 0}}, {{-0.12, 0, 0}}};
    std::vector<Reprojection> reprojections;
    std::vector<ReprojectionWithDepth> depthObservations;

    // Builds the truth, copies it into the estimates and perturbs them, and only then draws the
    // observations. keyFrames and points must not be resized after observe, because the records
    // keep raw pointers into them.
    void SetUp() override {
        std::normal_distribution<double> noise;
        for (int k = 0; k < kKeyFrames; ++k) {
            KeyFrame frame;
            // The trajectory moves 0.25 m in x and 0.04 m in z per frame, with a small sine in y;
            // for example k = 5 gives (1.25, 0.05·sin 5, 0.2).
            const Eigen::Vector3d t(0.25 * k, 0.05 * std::sin(k), 0.04 * k);
            // A random rotation vector with each component within ±0.06 rad, mapped to a
            // quaternion.
            const test::Quaternion4d q = test::quaternionExp(0.06 * test::randomVector(rng, -1, 1));
            std::copy(t.data(), t.data() + 3, frame.position);
            std::copy(q.data(), q.data() + 4, frame.orientation);
            truthKeyFrames.push_back(frame);
        }
        // 80 points with x in [−3, 3], y in [−2.1, 2.1] after scaling, and z in [4, 9], all in
        // front of the frames.
        for (int i = 0; i < 80; ++i) {
            Eigen::Vector3d p = test::randomVector(rng, -3, 3);
            p.y() *= 0.7;
            p.z() = std::uniform_real_distribution<double>(4, 9)(rng);
            truthPoints.push_back(p);
        }
        // Start: key frames 1.. moved by 5 cm and 2 degrees, points by 20 cm.
        keyFrames = truthKeyFrames;
        // The loop starts at 1 so the constant first frame keeps its true pose.
        for (int k = 1; k < kKeyFrames; ++k) {
            // Adds normal noise with a 5 cm standard deviation to each coordinate.
            for (int j = 0; j < 3; ++j) keyFrames[k].position[j] += 0.05 * noise(rng);
            // Left-multiplies the estimate by a small random rotation of up to 0.035 rad per axis.
            const test::Quaternion4d q =
                aft::quaternionProduct<double>(test::quaternionExp(0.035 * test::randomVector(rng, -1, 1)),
                    Eigen::Map<const test::Quaternion4d>(keyFrames[k].orientation));
            std::copy(q.data(), q.data() + 4, keyFrames[k].orientation);
        }
        for (const Eigen::Vector3d& p : truthPoints) {
            // Each point estimate starts about 20 cm per axis from its truth.
            const Eigen::Vector3d start = p + 0.2 * test::drawVector3(noise, rng);
            points.push_back({start.x(), start.y(), start.z()});
        }
        for (int k = 0; k < kKeyFrames; ++k) observe(k, noise);
    }

    // The observations of key frame k, from the true values, pointing at the
    // estimated blocks.
    void observe(int k, std::normal_distribution<double>& noise) {
        // Observations come from the true poses and points, while the parameter blocks they
        // reference are the perturbed estimates.
        const KeyFrame& frame = truthKeyFrames[k];
        const test::Quaternion4d q_k = Eigen::Map<const test::Quaternion4d>(frame.orientation);
        const Eigen::Vector3d t_k = Eigen::Map<const Eigen::Vector3d>(frame.position);
        for (size_t i = 0; i < truthPoints.size(); ++i) {
            // Takes the world point into key-frame coordinates with R_kᵀ(p − t_k).
            const Eigen::Vector3d p_key = test::rotationOf(q_k).transpose() * (truthPoints[i] - t_k);
            for (Camera& camera : cameras) {
                const Eigen::Vector3d p_cam = p_key + Eigen::Map<const Eigen::Vector3d>(camera.position);
                // Normalised image coordinates x/z and y/z.
                const Eigen::Vector2d n = p_cam.head<2>() / p_cam.z();
                // Points beyond ±0.7 in either normalised coordinate are treated as outside the
                // view and give no record.
                if (n.cwiseAbs().maxCoeff() > 0.7) continue;
                Reprojection record;
                record.observation = (n + kSigma * test::drawVector2(noise, rng)).cast<float>();
                // With 1/σ = 500 on the diagonal, a residual made of pure image noise is whitened
                // to unit variance.
                record.sqrtInformation = Eigen::Matrix2f::Identity() * static_cast<float>(1 / kSigma);
                // The pointers go to the estimate blocks and the shared camera blocks, so the
                // solver updates exactly these arrays.
                double* blocks[5] = {keyFrames[k].position, keyFrames[k].orientation, points[i].data(), camera.position,
                    camera.orientation};
                std::copy(blocks, blocks + 5, record.parameterBlocks);
                reprojections.push_back(record);
            }
            // Only every fourth point (i = 0, 4, 8, …) also gets a depth observation.
            if (i % 4 != 0) continue;
            // A depth in the first camera: the observed ray turned off the
            // true one by the image noise, the inverse distance noisy.
            const Eigen::Vector2d n = p_key.head<2>() / p_key.z();
            if (n.cwiseAbs().maxCoeff() > 0.7) continue;
            const Eigen::Vector2d e = kSigma * test::drawVector2(noise, rng);
            // Rotates about an axis perpendicular to e in the image plane by the angle |e|, which
            // perturbs the ray direction by about the image noise.
            const Eigen::Matrix3d tilt =
                Eigen::AngleAxisd(e.norm(), Eigen::Vector3d(-e.y(), e.x(), 0).normalized()).toRotationMatrix();
            ReprojectionWithDepth record;
            record.rayRotation = (tilt * test::rayRotationOf(n)).cast<float>();
            // The inverse of the Euclidean distance to the point, not of its z, plus noise of
            // 0.004 per metre.
            record.inverseDepth = static_cast<float>(1 / p_key.norm() + kDepthSigma * noise(rng));
            record.sqrtInformation = Eigen::Vector3f(1 / kSigma, 1 / kSigma, 1 / kDepthSigma).asDiagonal();
            // Depth records use only the key-frame pose and the point, with no camera blocks.
            double* blocks[3] = {keyFrames[k].position, keyFrames[k].orientation, points[i].data()};
            std::copy(blocks, blocks + 3, record.parameterBlocks);
            depthObservations.push_back(record);
        }
    }
};

TEST_F(BundleAdjustment, SolvesToTheNoiseLevel) {
    ceres::Problem::Options options;
    // The loss and the manifold are stack objects shared by many blocks, so the problem must not
    // delete them; the released cost functions are owned by the problem.
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    ceres::EigenQuaternionManifold quaternion;
    // Huber scaling at 1.5 whitened units.
    ceres::HuberLoss huber(1.5);
    for (int k = 0; k < kKeyFrames; ++k) {
        problem.AddParameterBlock(keyFrames[k].position, 3);
        problem.AddParameterBlock(keyFrames[k].orientation, 4, &quaternion);
    }
    // The first key frame fixes the gauge; the stereo baseline and the depths the scale.
    problem.SetParameterBlockConstant(keyFrames[0].position);
    problem.SetParameterBlockConstant(keyFrames[0].orientation);
    for (Camera& camera : cameras) {
        problem.AddParameterBlock(camera.position, 3);
        problem.AddParameterBlock(camera.orientation, 4, &quaternion);
        // The camera extrinsics are held constant, so the solver treats them as known calibration.
        problem.SetParameterBlockConstant(camera.position);
        problem.SetParameterBlockConstant(camera.orientation);
    }
    int residuals = 0;
    for (const Reprojection& record : reprojections) {
        // release() passes ownership of the term to the problem.
        problem.AddResidualBlock(makeCeresErrorTerm(record).release(), &huber,
            std::vector<double*>(record.parameterBlocks, record.parameterBlocks + 5));
        residuals += 2;
    }
    for (const ReprojectionWithDepth& record : depthObservations) {
        problem.AddResidualBlock(makeCeresErrorTerm(record).release(), &huber,
            std::vector<double*>(record.parameterBlocks, record.parameterBlocks + 3));
        residuals += 3;
    }
    // The χ² and covariance checks below need enough depth observations to fix the scale.
    ASSERT_GT(depthObservations.size(), 20u);
    // Six unknowns per estimated frame (three for position, three for the orientation tangent)
    // plus three per point: 6·5 + 3·80 = 270.
    const int unknowns = 6 * (kKeyFrames - 1) + 3 * static_cast<int>(points.size());

    ceres::Solver::Options solverOptions;
    // Dense Schur eliminates the point blocks before solving for the poses.
    solverOptions.linear_solver_type = ceres::DENSE_SCHUR;
    solverOptions.max_num_iterations = 50;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.FullReport();
    // The solve must cut the cost at least tenfold from the perturbed start.
    EXPECT_LT(summary.final_cost, 0.1 * summary.initial_cost);

    // χ² of the whitened residuals at the solution (without the loss) against
    // its expectation, the degrees of freedom, within 5 standard deviations.
    double chiSquared = 0;
    for (const Reprojection& record : reprojections) {
        const double* values[5] = {record.parameterBlocks[0], record.parameterBlocks[1], record.parameterBlocks[2],
            record.parameterBlocks[3], record.parameterBlocks[4]};
        double r[2];
        // Evaluates directly through the record, so the Huber loss that shaped the solve is left
        // out.
        record.evaluate<double>(nullptr, values, r, nullptr);
        chiSquared += r[0] * r[0] + r[1] * r[1];
    }
    for (const ReprojectionWithDepth& record : depthObservations) {
        const double* values[3] = {record.parameterBlocks[0], record.parameterBlocks[1], record.parameterBlocks[2]};
        double r[3];
        // The depth record's evaluate has no noise-parameter argument.
        record.evaluate<double>(values, r, nullptr);
        chiSquared += r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    }
    const double dof = residuals - unknowns;
    // χ² over dof degrees of freedom has variance 2·dof; for example, dof = 1730 gives a tolerance
    // of 5·√3460 ≈ 294.
    EXPECT_NEAR(chiSquared, dof, 5 * std::sqrt(2 * dof)) << "residuals " << residuals << ", unknowns " << unknowns;

    // Every estimate within noise of the truth: its squared Mahalanobis
    // distance under the solution's covariance below the 0.9999 quantile of χ²(3).
    ceres::Covariance::Options covarianceOptions;
    covarianceOptions.algorithm_type = ceres::DENSE_SVD;
    ceres::Covariance covariance(covarianceOptions);
    // Only the diagonal blocks of the frames and points are requested.
    std::vector<std::pair<const double*, const double*>> wanted;
    for (int k = 1; k < kKeyFrames; ++k) {
        wanted.emplace_back(keyFrames[k].position, keyFrames[k].position);
        wanted.emplace_back(keyFrames[k].orientation, keyFrames[k].orientation);
    }
    for (const auto& p : points) wanted.emplace_back(p.data(), p.data());
    // Compute fails if these blocks are rank-deficient at the solution, which is why gauge and
    // scale must be fixed.
    ASSERT_TRUE(covariance.Compute(wanted, &problem));
    const double quantile = 21.1;
    // Solves with an LDLT factorisation instead of inverting C to get eᵀC⁻¹e.
    const auto mahalanobis = [](const Eigen::Vector3d& error, const Eigen::Matrix3d& C) {
        return error.dot(C.ldlt().solve(error));
    };
    double worst = 0;
    for (int k = 1; k < kKeyFrames; ++k) {
        // Row-major because Ceres writes covariance blocks in row-major order.
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> C;
        covariance.GetCovarianceBlock(keyFrames[k].position, keyFrames[k].position, C.data());
        const Eigen::Vector3d positionError = Eigen::Map<const Eigen::Vector3d>(keyFrames[k].position) -
            Eigen::Map<const Eigen::Vector3d>(truthKeyFrames[k].position);
        worst = std::max(worst, mahalanobis(positionError, C));
        EXPECT_LT(mahalanobis(positionError, C), quantile) << "key frame " << k << " position";
        // Ceres' quaternion tangent: q = Exp(δ) ⊗ q_true, |δ| half the angle.
        covariance.GetCovarianceBlockInTangentSpace(keyFrames[k].orientation, keyFrames[k].orientation, C.data());
        const test::Quaternion4d q = Eigen::Map<const test::Quaternion4d>(keyFrames[k].orientation);
        const test::Quaternion4d qTrue = Eigen::Map<const test::Quaternion4d>(truthKeyFrames[k].orientation);
        // The log of q ⊗ conj(q_true) is the rotation error; it is halved to match the tangent
        // scale described above.
        const Eigen::Vector3d delta = 0.5 *
            aft::quaternionLog<double>(aft::quaternionProduct<double>(q, aft::quaternionConjugate<double>(qTrue)));
        worst = std::max(worst, mahalanobis(delta, C));
        EXPECT_LT(mahalanobis(delta, C), quantile) << "key frame " << k << " orientation";
    }
    for (size_t i = 0; i < points.size(); ++i) {
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> C;
        covariance.GetCovarianceBlock(points[i].data(), points[i].data(), C.data());
        const Eigen::Vector3d error = Eigen::Map<const Eigen::Vector3d>(points[i].data()) - truthPoints[i];
        worst = std::max(worst, mahalanobis(error, C));
        EXPECT_LT(mahalanobis(error, C), quantile) << "point " << i;
    }
    // Records the worst value and the χ² as properties in the test report, for inspection when the
    // test passes near its bounds.
    RecordProperty("worst_squared_mahalanobis", std::to_string(worst));
    RecordProperty("chi_squared", std::to_string(chiSquared) + " for " + std::to_string(dof) + " degrees of freedom");
}

}  // namespace
