#include "estimation/relative_pose.hpp"

#include "estimation/five_point_relative_pose.hpp"
#include "estimation/sample_consensus_impl.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <limits>

namespace estimation {

template class SampleConsensusEstimator<RelativePoseEstimator>;
template std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> buildRansacVariant(
    int, const RansacSettings&, const RelativePoseEstimator&);

void decomposeEssentialMatrix(
    const Eigen::Matrix3d& E, Eigen::Matrix3d* rotation1, Eigen::Matrix3d* rotation2, Eigen::Vector3d* translation) {
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(E, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    if (U.determinant() < 0) U.col(2) *= -1.0;
    if (V.determinant() < 0) V.col(2) *= -1.0;
    Eigen::Matrix3d D;
    D << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *rotation1 = U * D * V.transpose();
    *rotation2 = U * D.transpose() * V.transpose();
    *translation = U.col(2).normalized();
}

bool pointInFrontOfBothCameras(
    const FeatureCorrespondence& correspondence, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& position) {
    const Eigen::Vector3d d1 = correspondence.feature1.homogeneous();
    const Eigen::Vector3d d2 = rotation.transpose() * correspondence.feature2.homogeneous();
    const Eigen::Vector3d& c = position;
    const double d1d2 = d1.dot(d2);
    return d2.squaredNorm() * d1.dot(c) - d1d2 * d2.dot(c) > 0 && d1d2 * d1.dot(c) - d1.squaredNorm() * d2.dot(c) > 0;
}

int essentialToRelativePose(const Eigen::Matrix3d& E, const std::vector<FeatureCorrespondence>& correspondences,
    Eigen::Matrix3d* rotation, Eigen::Vector3d* position) {
    Eigen::Matrix3d R1, R2;
    Eigen::Vector3d t;
    decomposeEssentialMatrix(E, &R1, &R2, &t);
    const Eigen::Matrix3d rotations[4] = {R1, R1, R2, R2};
    const Eigen::Vector3d positions[4] = {
        -R1.transpose() * t, R1.transpose() * t, -R2.transpose() * t, R2.transpose() * t};
    int bestCount = -1;
    for (int i = 0; i < 4; ++i) {
        int count = 0;
        for (const FeatureCorrespondence& correspondence : correspondences)
            if (pointInFrontOfBothCameras(correspondence, rotations[i], positions[i])) ++count;
        if (count > bestCount) {
            bestCount = count;
            *rotation = rotations[i];
            *position = positions[i];
        }
    }
    return bestCount;
}

double squaredSampsonDistance(
    const Eigen::Matrix3d& E, const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2) {
    const Eigen::Vector3d x1 = feature1.homogeneous();
    const Eigen::Vector3d x2 = feature2.homogeneous();
    const double e = x2.dot(E * x1);
    const Eigen::Vector3d u = E * x1;
    const Eigen::Vector3d v = E.transpose() * x2;
    return e * e / (u[0] * u[0] + u[1] * u[1] + v[0] * v[0] + v[1] * v[1]);
}

bool RelativePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence>& subset, std::vector<RelativePose>* poses) const {
    // Only a sampler that draws fewer than five data (the exhaustive pairs) gets here short.
    if (subset.size() < 5) return false;
    thread_local std::vector<Eigen::Vector2d> points1, points2;
    thread_local std::vector<Eigen::Matrix3d> essentialMatrices;
    points1.clear();
    points2.clear();
    essentialMatrices.clear();
    for (const FeatureCorrespondence& correspondence : subset) {
        points1.push_back(correspondence.feature1);
        points2.push_back(correspondence.feature2);
    }
    if (!fivePointRelativePose(points1, points2, &essentialMatrices)) return false;
    poses->reserve(poses->size() + 4 * essentialMatrices.size());
    const size_t before = poses->size();
    for (const Eigen::Matrix3d& E : essentialMatrices) {
        RelativePose pose;
        pose.essentialMatrix = E;
        if (essentialToRelativePose(E, subset, &pose.rotation, &pose.position) > 3) poses->push_back(pose);
    }
    return poses->size() > before;
}

double RelativePoseEstimator::error(const FeatureCorrespondence& correspondence, const RelativePose& pose) const {
    if (!pointInFrontOfBothCameras(correspondence, pose.rotation, pose.position))
        return std::numeric_limits<double>::max();
    return squaredSampsonDistance(pose.essentialMatrix, correspondence.feature1, correspondence.feature2);
}

bool estimateRelativePose(const RansacSettings& settings, int ransacType,
    const std::vector<FeatureCorrespondence>& correspondences, RelativePose* relativePose, RansacOutcome* outcome) {
    const RelativePoseEstimator estimator;
    const auto variant = buildRansacVariant(ransacType, settings, estimator);
    return variant->estimate(correspondences, relativePose, outcome);
}

}  // namespace estimation
