// Every residual kind's Ceres cost function: its analytic Jacobians against
// Ceres' numeric differentiation (the gradient checker, quaternion blocks on
// Ceres' manifold) in double, and the kind's single-precision evaluator
// against central differences in float. One row per kind and variant:
// rolling shutter, and the variable-intrinsics records with each intrinsics
// count.
#include <gtest/gtest.h>

#include <ceres/gradient_checker.h>
#include <ceres/manifold.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/ceres/variable_intrinsics_cost_functions.hpp"
#include "slam/optimization/residual_samples.hpp"

namespace {

using test::Records;

// What one row makes: the cost function, the block values it is checked at,
// and the float check of the same record.
struct JacobianCase {
    std::unique_ptr<ceres::CostFunction> cost;
    std::vector<std::vector<double>> blocks;
    std::vector<bool> quaternion;
    // Blocks whose Jacobian is first order only: a rolling-shutter record's
    // camera blocks leave out the motion factor.
    std::vector<bool> firstOrder;
    std::function<void()> checkFloat;
    // Noise parameters, camera models, projections and image info the
    // record points to.
    std::shared_ptr<void> keepAlive;
};

struct JacobianRow {
    std::string name;
    std::function<JacobianCase(std::mt19937&)> make;
};

// The motion of a rolling-shutter record.
std::shared_ptr<slam::KeyFrameImageInfo> rollingShutterMotion() {
    auto info = std::make_shared<slam::KeyFrameImageInfo>();
    info->angularVelocity = Eigen::Vector3d(0.3, -1.1, 0.6);
    info->velocity = Eigen::Vector3d(0.4, 0.2, -0.9);
    info->rollingShutterSecondsPerUnit = 0.02f;
    return info;
}

template <typename Kind>
JacobianRow kindRow(const std::string& name, bool rollingShutter = false) {
    return {name, [rollingShutter](std::mt19937& rng) {
                static_cast<void>(rollingShutter);  // read only for reprojection rows
                using Traits = aft::ResidualKind<Kind>;
                auto noise = std::make_shared<slam::optimization::NoiseParameters>(test::moderateNoise());
                auto sample = test::makeSample(Kind(), rng);
                std::shared_ptr<slam::KeyFrameImageInfo> info;
                std::vector<bool> firstOrder(sample.blocks.size(), false);
                if constexpr (std::is_same_v<Kind, Records::ReprojectionError>) {
                    if (rollingShutter) {
                        info = rollingShutterMotion();
                        sample.record.keyFrameImageInfo = info.get();
                        sample.record.rollingShutterTimeOffset = 0.03f;
                        firstOrder = {false, false, false, true, true};
                    }
                }
                JacobianCase c;
                if constexpr (Traits::needsNoiseParameters) {
                    c.cost = slam::optimization::makeCeresErrorTerm(sample.record, *noise);
                } else {
                    c.cost = slam::optimization::makeCeresErrorTerm(sample.record);
                }
                c.blocks = sample.blocks;
                c.quaternion = test::orientationBlocks<Kind>();
                c.firstOrder = firstOrder;
                c.checkFloat = [sample, noise, firstOrder] {
                    test::expectJacobiansMatchFiniteDifferences<float, Traits::residualSize>(
                        [&](const double* const* values, float* residual, float* const* jacobians) {
                            Traits::template evaluate<float>(sample.record, noise.get(), values, residual, jacobians);
                        },
                        sample.blocks, test::orientationBlocks<Kind>(), firstOrder);
                };
                c.keepAlive = std::make_shared<std::pair<decltype(noise), decltype(info)>>(noise, info);
                return c;
            }};
}

// A pinhole (4 intrinsics) or BAL (3) camera model and its projection.
struct IntrinsicsCamera {
    std::unique_ptr<slam::Camera::Model> model;
    std::unique_ptr<slam::optimization::CameraModelProjection> projection;
    std::shared_ptr<slam::KeyFrameImageInfo> info;

    explicit IntrinsicsCamera(int count) {
        const double pinhole[4] = {450, 460, 320, 240};
        const double bal[3] = {450, 0.05, -0.01};
        if (count == 4) model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, pinhole, 4);
        if (count == 3) model = slam::Camera::Model::build(slam::Camera::Model::BAL, bal, 3);
        if (model) projection = std::make_unique<slam::optimization::CameraModelProjection>(*model);
    }
    // The model coordinates of a normalised point, or the point itself
    // without a model.
    Eigen::Vector2d image(const Eigen::Vector2d& n) const {
        if (!model) return n;
        Eigen::Vector2d u;
        model->projectWithJacobians(n.data(), u.data(), nullptr, nullptr, nullptr);
        return u;
    }
    std::vector<double> intrinsics() const {
        return std::vector<double>(model->parameters(), model->parameters() + model->parameterCount());
    }
};

template <int R, typename Record>
void attachFloatCheck(JacobianCase& c, const Record& record, const std::vector<bool>& firstOrder) {
    const std::vector<std::vector<double>> blocks = c.blocks;
    const std::vector<bool> quaternion = c.quaternion;
    c.checkFloat = [record, blocks, quaternion, firstOrder] {
        test::expectJacobiansMatchFiniteDifferences<float, R>(
            [&](const double* const* values, float* residual, float* const* jacobians) {
                ASSERT_TRUE(record.template evaluate<float>(values, residual, jacobians));
            },
            blocks, quaternion, firstOrder);
    };
}

// The depth-aided record with `count` intrinsics: blocks t_k, q_k, p and the
// intrinsics; a full 3 x 3 weight, so that the intrinsics reach the
// inverse-depth row as well.
JacobianRow depthRow(int count, bool rollingShutter) {
    const std::string name = "DepthAndIntrinsics" + std::to_string(count) + (rollingShutter ? "RollingShutter" : "");
    return {name, [count, rollingShutter](std::mt19937& rng) {
                auto camera = std::make_shared<IntrinsicsCamera>(count);
                const test::ReprojectionBlocks scene = test::reprojectionBlocks(rng);
                const Eigen::Vector2d n = scene.p_cam.head<2>() / scene.p_cam.z();
                const Eigen::Vector2d image = camera->image(n) + 0.01 * test::randomVector(rng, -1, 1).head<2>();
                Records::ReprojectionErrorWithDepthAndIntrinsics record;
                record.observation =
                    Eigen::Vector3f(float(image.x()), float(image.y()), float(1 / scene.p_cam.z() + 0.01));
                record.sqrtInformation = test::randomWeight<3>(rng);
                record.cameraTranslation = Eigen::Map<const Eigen::Vector3d>(scene.blocks[3].data());
                record.cameraRotation = Eigen::Map<const Eigen::Vector4d>(scene.blocks[4].data());
                record.intrinsicCount = count;
                record.projection = camera->projection.get();
                if (rollingShutter) {
                    camera->info = rollingShutterMotion();
                    record.keyFrameImageInfo = camera->info.get();
                    record.rollingShutterTimeOffset = 0.03f;
                }
                JacobianCase c;
                c.cost = slam::optimization::makeDepthAndIntrinsicsCostFunction(record);
                c.blocks = {scene.blocks[0], scene.blocks[1], scene.blocks[2]};
                c.quaternion = {false, true, false};
                if (count > 0) {
                    c.blocks.push_back(camera->intrinsics());
                    c.quaternion.push_back(false);
                }
                c.firstOrder.assign(c.blocks.size(), false);
                attachFloatCheck<3>(c, record, c.firstOrder);
                c.keepAlive = camera;
                return c;
            }};
}

// Kind 0 through a projection of `count` intrinsics, the camera pose blocks
// variable.
JacobianRow variableCameraRow(int count, bool rollingShutter) {
    const std::string name = "VariableCamera" + std::to_string(count) + (rollingShutter ? "RollingShutter" : "");
    return {name, [count, rollingShutter](std::mt19937& rng) {
                auto camera = std::make_shared<IntrinsicsCamera>(count);
                const test::ReprojectionBlocks scene = test::reprojectionBlocks(rng);
                const Eigen::Vector2d image = camera->image(scene.p_cam.head<2>() / scene.p_cam.z()) +
                    2.0 * test::randomVector(rng, -1, 1).head<2>();
                Records::ReprojectionErrorWithVariableCamera record;
                record.observation = image.cast<float>();
                record.sqrtInformation = test::randomWeight<2>(rng) * 0.5f;
                record.intrinsicCount = count;
                record.projection = camera->projection.get();
                JacobianCase c;
                c.firstOrder.assign(6, false);
                if (rollingShutter) {
                    camera->info = rollingShutterMotion();
                    record.keyFrameImageInfo = camera->info.get();
                    record.rollingShutterTimeOffset = 0.03f;
                    c.firstOrder = {false, false, false, true, true, false};
                }
                c.cost = slam::optimization::makeVariableCameraCostFunction(record);
                c.blocks = scene.blocks;
                c.blocks.push_back(camera->intrinsics());
                c.quaternion = {false, true, false, false, true, false};
                attachFloatCheck<2>(c, record, c.firstOrder);
                c.keepAlive = camera;
                return c;
            }};
}

std::vector<JacobianRow> jacobianRows() {
    return {kindRow<Records::ReprojectionError>("Reprojection"),
        kindRow<Records::ReprojectionError>("ReprojectionRollingShutter", true),
        kindRow<Records::ReprojectionErrorWithDepth>("ReprojectionWithDepth"),
        kindRow<Records::PoseGraphConstraint>("PoseGraph"),
        kindRow<Records::RobustPoseGraphConstraint>("RobustPoseGraph"),
        kindRow<Records::PositionPrior>("PositionPrior"), kindRow<Records::OrientationPrior>("OrientationPrior"),
        kindRow<Records::PosePrior>("PosePrior"), kindRow<Records::AbsolutePositionPrior>("AbsolutePositionPrior"),
        kindRow<Records::ImuFactor>("ImuFactor"), kindRow<test::RecoveredImuBlock>("RecoveredImuFactor"),
        kindRow<Records::VioFactor>("VioFactor"), kindRow<Records::ImuStatePrior>("ImuStatePrior"),
        kindRow<Records::GravityPrior>("GravityPrior"), kindRow<Records::GaugeFixConstraint>("GaugeFix"),
        depthRow(0, false), depthRow(0, true), depthRow(3, false), depthRow(4, false), depthRow(4, true),
        variableCameraRow(3, false), variableCameraRow(4, false), variableCameraRow(4, true)};
}

class CostFunctionJacobians : public ::testing::TestWithParam<JacobianRow> {};

TEST_P(CostFunctionJacobians, MatchNumericDifferentiation) {
    ceres::EigenQuaternionManifold quaternion;
    for (const unsigned seed : {42u, 43u}) {
        std::mt19937 rng(seed);
        JacobianCase c = GetParam().make(rng);
        std::vector<const ceres::Manifold*> manifolds;
        std::vector<double*> parameters;
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            manifolds.push_back(c.quaternion[b] ? &quaternion : nullptr);
            parameters.push_back(c.blocks[b].data());
        }
        // The checker differentiates in the four ambient coordinates; the
        // relative-motion factors' logarithm has derivatives off the unit
        // sphere that grow like 1/(1 − w), so its Ridders steps start at
        // 1e-6 (relative), small against 1 − w of nearby key-frame pairs.
        ceres::NumericDiffOptions options;
        options.ridders_relative_initial_step_size = 1e-6;
        ceres::GradientChecker checker(c.cost.get(), &manifolds, options);
        ceres::GradientChecker::ProbeResults results;
        checker.Probe(parameters.data(), 1e-7, &results);
        ASSERT_EQ(results.local_jacobians.size(), c.blocks.size()) << results.error_log;
        // Relative to each block's largest entry: the checker's own verdict
        // compares entry by entry, failing zeros that come out 1e-13.
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            if (c.firstOrder[b]) continue;
            const Eigen::MatrixXd& analytic = results.local_jacobians[b];
            const Eigen::MatrixXd& numeric = results.local_numeric_jacobians[b];
            EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-7 * std::max(1.0, numeric.cwiseAbs().maxCoeff()))
                << "block " << b << " (seed " << seed << ")\n"
                << results.error_log;
        }
        c.checkFloat();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CostFunctionJacobians, ::testing::ValuesIn(jacobianRows()),
    [](const ::testing::TestParamInfo<JacobianRow>& info) { return info.param.name; });

}  // namespace
