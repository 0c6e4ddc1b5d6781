/*
 * Estimates a world-to-camera pose from 2-D/3-D correspondences in up to three stages. findPose
 * runs the reusable P3P sample-consensus estimator, built on the first call from the settings the
 * constructor fills once, and turns its rotation and camera centre into a 4x4 matrix with the
 * inliers. With DLS refinement on and at least four inliers, refineByDls re-solves over all
 * inliers and keeps the candidate nearest the prior; otherwise, with alignment on, alignPoints
 * fits a rigid transform from gated world points to camera-frame points. The member vectors are
 * scratch space reused by every call.
 */
#include "estimation/find_pose.hpp"

#include "estimation/dls_pnp.hpp"
#include "parameters/parameters.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <limits>

namespace util {
namespace {

using estimation::FeatureCorrespondence2D3D;

class FindPoseImpl : public FindPose {
public:
    // Only the settings are prepared here; the estimator waits for findPose because the variant
    // code arrives with the first call.
    FindPoseImpl(const odometry::Parameters& parameters, int minInliers, bool relaxedInlierRatio)
        : parameters_(parameters), minInliers_(minInliers) {
        const odometry::ParametersTracker& tracker = parameters.tracker;
        settings_.randomGenerator =
            std::make_shared<estimation::RandomNumberGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        settings_.errorThreshold = tracker.absolutePoseErrorThreshold;
        settings_.failureProbability = tracker.absolutePoseFailureProbability;
        settings_.minInlierRatio = relaxedInlierRatio ? 0.01 : tracker.ransacMinInlierRatio;
        settings_.minIterations = tracker.absolutePoseMinIterations;
        settings_.maxIterations = tracker.absolutePoseMaxIterations;
        settings_.useMle = tracker.absolutePoseUseMle;
    }

    bool findPose(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior_T_world, Result* result,
        int ransacType) override;

private:
    bool refineByDls(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior_T_world, Result* result);
    bool alignPoints(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, Result* result);

    const odometry::Parameters& parameters_;
    const int minInliers_;
    estimation::RansacSettings settings_;
    // Null until the first findPose; later calls reuse it and ignore their own ransacType.
    std::unique_ptr<estimation::ReusableCalibratedAbsolutePoseEstimator> estimator_;
    estimation::RansacOutcome outcome_;
    // Work buffers, cleared with their capacity kept.
    std::vector<Eigen::Vector2d> inlierFeatures_;
    std::vector<Eigen::Vector3d> inlierWorldPoints_;
    std::vector<Eigen::Vector3d> inlierCameraPoints_;
    std::vector<Eigen::Quaterniond> candidate_q_world_;
    std::vector<Eigen::Vector3d> candidate_p_world_;
    std::vector<Eigen::Matrix4d> accepted_T_world_;
    std::vector<int> alignmentIndices_;
};

bool FindPoseImpl::findPose(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior_T_world, Result* result,
    int ransacType) {
    // Checked before *result is reset, so this early exit leaves the caller's result untouched.
    if (static_cast<int>(correspondences.size()) < minInliers_) return false;
    *result = Result();
    // P3P needs three samples, so this holds even when minInliers_ is below three.
    if (correspondences.size() < 3) return false;
    if (!estimator_) estimator_ = estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings_, ransacType);

    estimation::CalibratedAbsolutePose robustPose;
    if (!estimator_->estimate(correspondences, &robustPose, &outcome_)) return false;
    result->inliers = outcome_.inliers;
    if (static_cast<int>(result->inliers.size()) < minInliers_) return false;

    result->pose.topLeftCorner<3, 3>() = robustPose.rotation;
    // From camera = R (X - c) = R X - R c: e.g. R identity and centre c = (1, 2, 3) give
    // translation (-1, -2, -3).
    result->pose.topRightCorner<3, 1>() = -robustPose.rotation * robustPose.position;
    // Saved before refinement or alignment may replace pose, so this stays the robust pose in
    // float.
    result->ransacPoseInverse = result->pose.inverse().cast<float>();

    // DLS needs four or more points; with fewer inliers, or when refinement keeps no candidate,
    // control falls through to alignment.
    if (parameters_.odometry.findPoseDlsRefinement && result->inliers.size() >= 4 &&
        refineByDls(correspondences, cameraPoints, prior_T_world, result))
        return true;
    if (parameters_.odometry.findPose3dAlignment) return alignPoints(correspondences, cameraPoints, result);
    // Without alignment, success means refinement was off: the robust pose is accepted then, while
    // refinement that was on but failed returns false with that pose still in result.
    return !parameters_.odometry.findPoseDlsRefinement;
}

bool FindPoseImpl::refineByDls(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior_T_world, Result* result) {
    inlierFeatures_.clear();
    inlierWorldPoints_.clear();
    inlierCameraPoints_.clear();
    for (const int index : result->inliers) {
        const FeatureCorrespondence2D3D& correspondence = correspondences.at(static_cast<size_t>(index));
        inlierFeatures_.push_back(correspondence.feature);
        inlierWorldPoints_.push_back(correspondence.worldPoint);
        inlierCameraPoints_.push_back(cameraPoints.at(static_cast<size_t>(index)));
    }
    candidate_q_world_.clear();
    candidate_p_world_.clear();
    // Each call draws a new random linear form from the shared generator, advancing its state for
    // the next estimation.
    estimation::dlsPnp(inlierFeatures_, inlierWorldPoints_, settings_.randomGenerator->randVector4d(),
        &candidate_q_world_, &candidate_p_world_);

    // Keep the candidates that put every inlier at a non-negative depth.
    accepted_T_world_.clear();
    for (size_t i = 0; i < candidate_q_world_.size(); ++i) {
        Eigen::Matrix4d candidate_T_world = Eigen::Matrix4d::Identity();
        // dlsPnp reports camera = R p_world + p, so the quaternion and translation fill the
        // world-to-camera matrix directly.
        candidate_T_world.topLeftCorner<3, 3>() = candidate_q_world_[i].toRotationMatrix();
        candidate_T_world.topRightCorner<3, 1>() = candidate_p_world_[i];
        const bool inFront =
            std::none_of(inlierWorldPoints_.begin(), inlierWorldPoints_.end(), [&](const Eigen::Vector3d& p_world) {
                return (candidate_T_world.topLeftCorner<3, 3>() * p_world + candidate_T_world.topRightCorner<3, 1>())
                           .z() < 0;
            });
        if (inFront) accepted_T_world_.push_back(candidate_T_world);
    }
    if (accepted_T_world_.empty()) return false;

    // The candidate whose camera centre lies nearest the prior's; ties keep the earlier.
    const Eigen::Vector3d world_p_prior = prior_T_world.inverse().topRightCorner<3, 1>();
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Eigen::Matrix4d& candidate_T_world : accepted_T_world_) {
        const Eigen::Vector3d world_p_candidate = candidate_T_world.inverse().topRightCorner<3, 1>();
        const double distance = (world_p_prior - world_p_candidate).squaredNorm();
        if (distance < bestDistance) {
            bestDistance = distance;
            result->pose = candidate_T_world;
        }
    }
    // Only pose is replaced; ransacPoseInverse still describes the robust estimate.
    result->refined = true;
    return true;
}

bool FindPoseImpl::alignPoints(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, Result* result) {
    // Gate at twice the harmonic mean of the world-point distances.
    double inverseDistanceSum = 0;
    for (const FeatureCorrespondence2D3D& correspondence : correspondences)
        inverseDistanceSum += 1.0 / std::max(correspondence.worldPoint.norm(), 0.001);
    // Harmonic mean is n over the sum of inverse distances: distances 1 and 3 give sum 4/3, mean
    // 1.5, gate 3. The 0.001 floor gives a point at the origin weight 1000, shrinking the gate;
    // all correspondences count, not only inliers.
    const double gate = 2.0 / (inverseDistanceSum / static_cast<double>(correspondences.size()));

    alignmentIndices_.clear();
    for (const int index : result->inliers) {
        const Eigen::Vector3d& p_world = correspondences.at(static_cast<size_t>(index)).worldPoint;
        const Eigen::Vector3d& p_camera = cameraPoints.at(static_cast<size_t>(index));
        // Both the world point and its camera-frame point must lie within the gate of their
        // origins; squared norms avoid a square root.
        if (std::max(p_world.squaredNorm(), p_camera.squaredNorm()) <= gate * gate) alignmentIndices_.push_back(index);
    }
    // Too few gated inliers: result keeps the robust pose and inliers, but findPose reports
    // failure.
    if (static_cast<int>(alignmentIndices_.size()) < minInliers_) return false;

    // Rigid alignment of world points onto camera points (Kabsch / Wahba).
    const double count = static_cast<double>(alignmentIndices_.size());
    Eigen::Vector3d mean_world = Eigen::Vector3d::Zero(), mean_camera = Eigen::Vector3d::Zero();
    for (const int index : alignmentIndices_) {
        mean_world += correspondences[static_cast<size_t>(index)].worldPoint / count;
        mean_camera += cameraPoints[static_cast<size_t>(index)] / count;
    }
    // Cross-covariance of centred world and camera points; its SVD U S V^T yields the rotation V
    // U^T mapping world onto camera.
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (const int index : alignmentIndices_)
        H += (correspondences[static_cast<size_t>(index)].worldPoint - mean_world) *
            (cameraPoints[static_cast<size_t>(index)] - mean_camera).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    Eigen::Matrix3d camera_R_world = V * U.transpose();
    // A reflection (determinant -1) becomes a rotation by negating the direction of the smallest
    // singular value, which JacobiSVD puts last.
    if (camera_R_world.determinant() < 0) camera_R_world = V * Eigen::Vector3d(1, 1, -1).asDiagonal() * U.transpose();

    result->pose.setIdentity();
    result->pose.topLeftCorner<3, 3>() = camera_R_world;
    // Chosen so the world centroid maps exactly onto the camera centroid.
    result->pose.topRightCorner<3, 1>() = mean_camera - camera_R_world * mean_world;
    result->aligned = true;
    result->alignedPoseInverse = result->pose.inverse().cast<float>();
    return true;
}

}  // namespace

std::unique_ptr<FindPose> FindPose::build(
    const odometry::Parameters& parameters, int minInliers, bool relaxedInlierRatio) {
    return std::make_unique<FindPoseImpl>(parameters, minInliers, relaxedInlierRatio);
}

}  // namespace util
