// A synthetic stereo bundle-adjustment problem for the solver tests and the
// solver benchmark: key frames moving sideways along a gentle curve, points
// in front of them, each point tracked over a few consecutive key frames and
// seen through two cameras (kind 0, Gaussian image noise), every fourth point
// also with a noisy depth from the first camera (kind 1). The first key frame
// is constant (the gauge); the stereo baseline and the depths fix the scale.
// The estimates start from perturbed values; reset() returns to them.
//
// Records point at the scene's own arrays, so a scene is neither copied nor
// moved.
#ifndef QUORVANE_TESTS_SLAM_OPTIMIZATION_SOLVER_BUNDLE_ADJUSTMENT_SCENE_HPP
#define QUORVANE_TESTS_SLAM_OPTIMIZATION_SOLVER_BUNDLE_ADJUSTMENT_SCENE_HPP

#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "common/random_draws.hpp"
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/ray_rotation.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/lie_group.hpp"

namespace test {

class BundleAdjustmentScene {
public:
    using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
    using ReprojectionWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;

    struct Options {
        int keyFrames = 6;
        int points = 80;
        int shortestTrack = 3;  // key frames a point is tracked over, at least
        int longestTrack = 6;   // and at most
        unsigned seed = 31;
        double sigma = 0.002;          // normalised image noise (1 px at f = 500)
        double depthSigma = 0.004;     // inverse-distance noise, 1/m
        double positionNoise = 0.05;   // start perturbation of key-frame positions, m
        double rotationNoise = 0.035;  // and of their orientations, rad
        double pointNoise = 0.2;       // and of the points, m
    };

    struct Pose {
        double position[3] = {0, 0, 0};
        double orientation[4] = {0, 0, 0, 1};
    };

    explicit BundleAdjustmentScene(const Options& options) : options_(options) {
        std::mt19937 rng(options.seed);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> unit(-1, 1);
        const auto rotationVector = [&](double scale) -> Eigen::Vector3d { return scale * drawVector3(unit, rng); };
        for (int k = 0; k < options.keyFrames; ++k) {
            Pose pose;
            const Eigen::Vector3d t(0.25 * k, 0.05 * std::sin(k), 0.04 * k);
            const Eigen::Vector4d q = util::expSO3<double>(rotationVector(0.06)).coeffs();
            std::copy(t.data(), t.data() + 3, pose.position);
            std::copy(q.data(), q.data() + 4, pose.orientation);
            truthKeyFrames.push_back(pose);
        }
        cameras[1].position[0] = -0.12;

        // Points born at a key frame, in its view, tracked for a few frames.
        std::uniform_int_distribution<int> birth(0, options.keyFrames - 1);
        std::uniform_int_distribution<int> track(options.shortestTrack, options.longestTrack);
        for (int i = 0; i < options.points; ++i) {
            const int b = birth(rng);
            const double z = std::uniform_real_distribution<double>(4, 9)(rng);
            const double x = 0.6 * z * unit(rng);
            const double y = 0.4 * z * unit(rng);
            const Eigen::Vector3d inView(x, y, z);
            truthPoints.push_back(rotation(truthKeyFrames[b]) * inView + position(truthKeyFrames[b]));
            trackStart_.push_back(b);
            trackLength_.push_back(track(rng));
        }

        keyFrames = truthKeyFrames;
        for (int k = 1; k < options.keyFrames; ++k) {
            for (double& p : keyFrames[k].position) p += options.positionNoise * normal(rng);
            const Eigen::Vector4d q =
                aft::quaternionProduct<double>(util::expSO3<double>(rotationVector(options.rotationNoise)).coeffs(),
                    Eigen::Map<const Eigen::Vector4d>(keyFrames[k].orientation));
            std::copy(q.data(), q.data() + 4, keyFrames[k].orientation);
        }
        for (const Eigen::Vector3d& p : truthPoints) {
            const Eigen::Vector3d start = p + options.pointNoise * drawVector3(normal, rng);
            points.push_back({start.x(), start.y(), start.z()});
        }
        startKeyFrames_ = keyFrames;
        startPoints_ = points;
        for (int i = 0; i < options.points; ++i) observe(i, rng);
    }

    BundleAdjustmentScene(const BundleAdjustmentScene&) = delete;
    BundleAdjustmentScene& operator=(const BundleAdjustmentScene&) = delete;

    // Back to the start values.
    void reset() {
        keyFrames = startKeyFrames_;
        points = startPoints_;
    }

    // Registers the blocks (key frame 0 and the cameras constant) and adds
    // every residual.
    void addTo(slam::ProblemAdapter& adapter) {
        for (size_t k = 0; k < keyFrames.size(); ++k) {
            slam::ProblemAdapter::PoseBlocks blocks;
            blocks.position = keyFrames[k].position;
            blocks.orientation = keyFrames[k].orientation;
            blocks.positionConstant = blocks.orientationConstant = k == 0;
            adapter.addPoseBlocks(blocks);
        }
        for (Pose& camera : cameras) {
            slam::ProblemAdapter::CameraBlocks blocks;
            blocks.position = camera.position;
            blocks.orientation = camera.orientation;
            blocks.positionConstant = blocks.orientationConstant = blocks.intrinsicsFixed = true;
            adapter.addPoseAndIntrinsicsBlocks(blocks);
        }
        for (auto& p : points) adapter.addPointBlock({p.data(), false});
        for (const Reprojection& record : reprojections) adapter.addReprojectionError(record);
        for (const ReprojectionWithDepth& record : depths) adapter.addReprojectionErrorWithDepth(record);
        adapter.finalize();
    }

    // The same problem for Ceres, with the Huber loss of threshold 1.5 (the
    // default reprojection threshold) and the given quaternion manifold; the
    // problem must not own either.
    void addTo(ceres::Problem& problem, ceres::Manifold* quaternion, ceres::LossFunction* huber) {
        for (size_t k = 0; k < keyFrames.size(); ++k) {
            problem.AddParameterBlock(keyFrames[k].position, 3);
            problem.AddParameterBlock(keyFrames[k].orientation, 4, quaternion);
        }
        problem.SetParameterBlockConstant(keyFrames[0].position);
        problem.SetParameterBlockConstant(keyFrames[0].orientation);
        for (Pose& camera : cameras) {
            problem.AddParameterBlock(camera.position, 3);
            problem.AddParameterBlock(camera.orientation, 4, quaternion);
            problem.SetParameterBlockConstant(camera.position);
            problem.SetParameterBlockConstant(camera.orientation);
        }
        for (const Reprojection& record : reprojections) {
            problem.AddResidualBlock(slam::optimization::makeCeresErrorTerm(record).release(), huber,
                std::vector<double*>(record.parameterBlocks, record.parameterBlocks + 5));
        }
        for (const ReprojectionWithDepth& record : depths) {
            problem.AddResidualBlock(slam::optimization::makeCeresErrorTerm(record).release(), huber,
                std::vector<double*>(record.parameterBlocks, record.parameterBlocks + 3));
        }
    }

    // Every estimated value in one vector: the key frames' positions and
    // orientations (sign-normalised, w ≥ 0), then the points.
    Eigen::VectorXd values() const {
        Eigen::VectorXd v(7 * keyFrames.size() + 3 * points.size());
        int i = 0;
        for (const Pose& pose : keyFrames) {
            const double sign = pose.orientation[3] < 0 ? -1 : 1;
            for (double p : pose.position) v[i++] = p;
            for (double q : pose.orientation) v[i++] = sign * q;
        }
        for (const auto& p : points) {
            for (double c : p) v[i++] = c;
        }
        return v;
    }

    int observationCount() const { return static_cast<int>(reprojections.size() + depths.size()); }

    std::vector<Pose> truthKeyFrames, keyFrames;
    std::vector<Eigen::Vector3d> truthPoints;
    std::vector<std::array<double, 3>> points;
    std::array<Pose, 2> cameras;
    std::vector<Reprojection> reprojections;
    std::vector<ReprojectionWithDepth> depths;

private:
    static Eigen::Matrix3d rotation(const Pose& pose) {
        const double* q = pose.orientation;
        return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
    }
    static Eigen::Vector3d position(const Pose& pose) { return Eigen::Map<const Eigen::Vector3d>(pose.position); }

    // The observations of point i by the key frames of its track, from the
    // true values, pointing at the estimated blocks.
    void observe(int i, std::mt19937& rng) {
        std::normal_distribution<double> normal;
        const int last = std::min<int>(trackStart_[i] + trackLength_[i], static_cast<int>(keyFrames.size()));
        for (int k = trackStart_[i]; k < last; ++k) {
            const Pose& frame = truthKeyFrames[k];
            const Eigen::Vector3d p_key = rotation(frame).transpose() * (truthPoints[i] - position(frame));
            for (Pose& camera : cameras) {
                const Eigen::Vector3d p_cam = p_key + Eigen::Map<const Eigen::Vector3d>(camera.position);
                if (p_cam.z() < 0.5) continue;
                const Eigen::Vector2d n = p_cam.head<2>() / p_cam.z();
                if (n.cwiseAbs().maxCoeff() > 0.7) continue;
                Reprojection record;
                record.observation = (n + options_.sigma * drawVector2(normal, rng)).cast<float>();
                record.sqrtInformation = Eigen::Matrix2f::Identity() * static_cast<float>(1 / options_.sigma);
                double* blocks[5] = {keyFrames[k].position, keyFrames[k].orientation, points[i].data(), camera.position,
                    camera.orientation};
                std::copy(blocks, blocks + 5, record.parameterBlocks);
                reprojections.push_back(record);
            }
            if (i % 4 != 0 || p_key.z() < 0.5) continue;
            // A depth in the first camera: the observed ray turned off the
            // true one by the image noise, the inverse distance noisy.
            const Eigen::Vector2d n = p_key.head<2>() / p_key.z();
            if (n.cwiseAbs().maxCoeff() > 0.7) continue;
            const Eigen::Vector2d e = options_.sigma * drawVector2(normal, rng);
            const Eigen::Matrix3d tilt =
                Eigen::AngleAxisd(e.norm(), Eigen::Vector3d(-e.y(), e.x(), 0).normalized()).toRotationMatrix();
            ReprojectionWithDepth record;
            record.rayRotation = (tilt * rayRotationOf(n)).cast<float>();
            record.inverseDepth = static_cast<float>(1 / p_key.norm() + options_.depthSigma * normal(rng));
            record.sqrtInformation = Eigen::Vector3d(1 / options_.sigma, 1 / options_.sigma, 1 / options_.depthSigma)
                                         .cast<float>()
                                         .asDiagonal();
            double* blocks[3] = {keyFrames[k].position, keyFrames[k].orientation, points[i].data()};
            std::copy(blocks, blocks + 3, record.parameterBlocks);
            depths.push_back(record);
        }
    }

    Options options_;
    std::vector<int> trackStart_, trackLength_;
    std::vector<Pose> startKeyFrames_;
    std::vector<std::array<double, 3>> startPoints_;
};

}  // namespace test

#endif
