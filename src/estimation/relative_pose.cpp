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

void decomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* second_R_first_a,
    Eigen::Matrix3d* second_R_first_b, Eigen::Vector3d* second_p_first) {
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(E, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    if (U.determinant() < 0) U.col(2) *= -1.0;
    if (V.determinant() < 0) V.col(2) *= -1.0;
    Eigen::Matrix3d D;
    D << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *second_R_first_a = U * D * V.transpose();
    *second_R_first_b = U * D.transpose() * V.transpose();
    *second_p_first = U.col(2).normalized();
}

bool pointInFrontOfBothCameras(const FeatureCorrespondence& correspondence, const Eigen::Matrix3d& second_R_first,
    const Eigen::Vector3d& first_p_second) {
    // Both rays in the first camera's frame.
    const Eigen::Vector3d d1 = correspondence.feature1.homogeneous();
    const Eigen::Vector3d d2 = second_R_first.transpose() * correspondence.feature2.homogeneous();
    const Eigen::Vector3d& c = first_p_second;
    const double d1d2 = d1.dot(d2);
    return d2.squaredNorm() * d1.dot(c) - d1d2 * d2.dot(c) > 0 && d1d2 * d1.dot(c) - d1.squaredNorm() * d2.dot(c) > 0;
}

int essentialToRelativePose(const Eigen::Matrix3d& E, const std::vector<FeatureCorrespondence>& correspondences,
    Eigen::Matrix3d* second_R_first, Eigen::Vector3d* first_p_second) {
    Eigen::Matrix3d a_R_first, b_R_first;
    Eigen::Vector3d t;
    decomposeEssentialMatrix(E, &a_R_first, &b_R_first, &t);
    // The four candidates: either rotation, with the translation of either sign.
    const Eigen::Matrix3d candidate_R_first[4] = {a_R_first, a_R_first, b_R_first, b_R_first};
    const Eigen::Vector3d first_p_candidate[4] = {
        -a_R_first.transpose() * t, a_R_first.transpose() * t, -b_R_first.transpose() * t, b_R_first.transpose() * t};
    int bestCount = -1;
    for (int i = 0; i < 4; ++i) {
        int count = 0;
        for (const FeatureCorrespondence& correspondence : correspondences)
            if (pointInFrontOfBothCameras(correspondence, candidate_R_first[i], first_p_candidate[i])) ++count;
        if (count > bestCount) {
            bestCount = count;
            *second_R_first = candidate_R_first[i];
            *first_p_second = first_p_candidate[i];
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
