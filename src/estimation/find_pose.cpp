#include "estimation/find_pose.hpp"

#include "estimation/dls_pnp.hpp"
#include "odometry/parameters/parameters.hpp"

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
        const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior, Result* result,
        int ransacType) override;

private:
    bool refineByDls(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior, Result* result);
    bool alignPoints(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, Result* result);

    const odometry::Parameters& parameters_;
    const int minInliers_;
    estimation::RansacSettings settings_;
    std::unique_ptr<estimation::ReusableCalibratedAbsolutePoseEstimator> estimator_;
    estimation::RansacOutcome outcome_;
    // Work buffers, cleared with their capacity kept.
    std::vector<Eigen::Vector2d> inlierFeatures_;
    std::vector<Eigen::Vector3d> inlierWorldPoints_;
    std::vector<Eigen::Vector3d> inlierCameraPoints_;
    std::vector<Eigen::Quaterniond> candidateRotations_;
    std::vector<Eigen::Vector3d> candidateTranslations_;
    std::vector<Eigen::Matrix4d> acceptedCandidates_;
    std::vector<int> alignmentIndices_;
};

bool FindPoseImpl::findPose(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior, Result* result, int ransacType) {
    if (static_cast<int>(correspondences.size()) < minInliers_) return false;
    *result = Result();
    if (correspondences.size() < 3) return false;
    if (!estimator_) estimator_ = estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings_, ransacType);

    estimation::CalibratedAbsolutePose robustPose;
    if (!estimator_->estimate(correspondences, &robustPose, &outcome_)) return false;
    result->inliers = outcome_.inliers;
    if (static_cast<int>(result->inliers.size()) < minInliers_) return false;

    result->pose.topLeftCorner<3, 3>() = robustPose.rotation;
    result->pose.topRightCorner<3, 1>() = -robustPose.rotation * robustPose.position;
    result->ransacPoseInverse = result->pose.inverse().cast<float>();

    if (parameters_.odometry.findPoseDlsRefinement && result->inliers.size() >= 4 &&
        refineByDls(correspondences, cameraPoints, prior, result))
        return true;
    if (parameters_.odometry.findPose3dAlignment) return alignPoints(correspondences, cameraPoints, result);
    return !parameters_.odometry.findPoseDlsRefinement;
}

bool FindPoseImpl::refineByDls(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior, Result* result) {
    inlierFeatures_.clear();
    inlierWorldPoints_.clear();
    inlierCameraPoints_.clear();
    for (const int index : result->inliers) {
        const FeatureCorrespondence2D3D& correspondence = correspondences.at(static_cast<size_t>(index));
        inlierFeatures_.push_back(correspondence.feature);
        inlierWorldPoints_.push_back(correspondence.worldPoint);
        inlierCameraPoints_.push_back(cameraPoints.at(static_cast<size_t>(index)));
    }
    candidateRotations_.clear();
    candidateTranslations_.clear();
    estimation::dlsPnp(inlierFeatures_, inlierWorldPoints_, settings_.randomGenerator->randVector4d(),
        &candidateRotations_, &candidateTranslations_);

    // Keep the candidates that put every inlier at a non-negative depth.
    acceptedCandidates_.clear();
    for (size_t i = 0; i < candidateRotations_.size(); ++i) {
        Eigen::Matrix4d candidate = Eigen::Matrix4d::Identity();
        candidate.topLeftCorner<3, 3>() = candidateRotations_[i].toRotationMatrix();
        candidate.topRightCorner<3, 1>() = candidateTranslations_[i];
        const bool inFront =
            std::none_of(inlierWorldPoints_.begin(), inlierWorldPoints_.end(), [&](const Eigen::Vector3d& X) {
                return (candidate.topLeftCorner<3, 3>() * X + candidate.topRightCorner<3, 1>()).z() < 0;
            });
        if (inFront) acceptedCandidates_.push_back(candidate);
    }
    if (acceptedCandidates_.empty()) return false;

    // The candidate whose camera centre lies nearest the prior's; ties keep the earlier.
    const Eigen::Vector3d priorCentre = prior.inverse().topRightCorner<3, 1>();
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Eigen::Matrix4d& candidate : acceptedCandidates_) {
        const double distance = (priorCentre - candidate.inverse().topRightCorner<3, 1>()).squaredNorm();
        if (distance < bestDistance) {
            bestDistance = distance;
            result->pose = candidate;
        }
    }
    result->refined = true;
    return true;
}

bool FindPoseImpl::alignPoints(const std::vector<FeatureCorrespondence2D3D>& correspondences,
    const std::vector<Eigen::Vector3d>& cameraPoints, Result* result) {
    // Gate at twice the harmonic mean of the world-point distances.
    double inverseDistanceSum = 0;
    for (const FeatureCorrespondence2D3D& correspondence : correspondences)
        inverseDistanceSum += 1.0 / std::max(correspondence.worldPoint.norm(), 0.001);
    const double gate = 2.0 / (inverseDistanceSum / static_cast<double>(correspondences.size()));

    alignmentIndices_.clear();
    for (const int index : result->inliers) {
        const Eigen::Vector3d& X = correspondences.at(static_cast<size_t>(index)).worldPoint;
        const Eigen::Vector3d& Y = cameraPoints.at(static_cast<size_t>(index));
        if (std::max(X.squaredNorm(), Y.squaredNorm()) <= gate * gate) alignmentIndices_.push_back(index);
    }
    if (static_cast<int>(alignmentIndices_.size()) < minInliers_) return false;

    // Rigid alignment of world points onto camera points (Kabsch / Wahba).
    const double count = static_cast<double>(alignmentIndices_.size());
    Eigen::Vector3d meanX = Eigen::Vector3d::Zero(), meanY = Eigen::Vector3d::Zero();
    for (const int index : alignmentIndices_) {
        meanX += correspondences[static_cast<size_t>(index)].worldPoint / count;
        meanY += cameraPoints[static_cast<size_t>(index)] / count;
    }
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    for (const int index : alignmentIndices_)
        H += (correspondences[static_cast<size_t>(index)].worldPoint - meanX) *
            (cameraPoints[static_cast<size_t>(index)] - meanY).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    Eigen::Matrix3d R = V * U.transpose();
    if (R.determinant() < 0) R = V * Eigen::Vector3d(1, 1, -1).asDiagonal() * U.transpose();

    result->pose.setIdentity();
    result->pose.topLeftCorner<3, 3>() = R;
    result->pose.topRightCorner<3, 1>() = meanY - R * meanX;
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
