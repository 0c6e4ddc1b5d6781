#include "estimation/absolute_pose.hpp"

#include "estimation/p3p.hpp"
#include "estimation/sample_consensus_impl.hpp"

#include <Eigen/Geometry>

namespace estimation {

template class SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>;
template std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> buildRansacVariant(
    int, const RansacSettings&, const CalibratedAbsolutePoseEstimator&);

bool CalibratedAbsolutePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence2D3D>& subset, std::vector<CalibratedAbsolutePose>* poses) const {
    // Only a sampler that draws fewer than three data (the exhaustive pairs) gets here short.
    if (subset.size() < 3) return false;
    Eigen::Vector2d features[3];
    Eigen::Vector3d worldPoints[3];
    for (int i = 0; i < 3; ++i) {
        features[i] = subset[static_cast<size_t>(i)].feature;
        worldPoints[i] = subset[static_cast<size_t>(i)].worldPoint;
    }
    thread_local std::vector<Eigen::Matrix3d> camera_R_world;
    thread_local std::vector<Eigen::Vector3d> camera_p_world;
    if (!p3p(features, worldPoints, &camera_R_world, &camera_p_world)) return false;
    const size_t before = poses->size();
    for (size_t i = 0; i < camera_R_world.size(); ++i) {
        CalibratedAbsolutePose pose;
        pose.rotation = camera_R_world[i];
        pose.position = -camera_R_world[i].transpose() * camera_p_world[i];
        // A root with |cos theta| > 1 gives a NaN pose. It would score no
        // inliers, yet as the first candidate of a run it would still become
        // the best model; it is no model at all, so it is not offered.
        if (pose.rotation.allFinite() && pose.position.allFinite()) poses->push_back(pose);
    }
    return poses->size() > before;
}

namespace {

inline double reprojectionError(const FeatureCorrespondence2D3D& correspondence, const CalibratedAbsolutePose& pose) {
    const Eigen::Vector3d p_camera = pose.rotation * (correspondence.worldPoint - pose.position);
    return (p_camera.hnormalized() - correspondence.feature).squaredNorm();
}

}  // namespace

double CalibratedAbsolutePoseEstimator::error(
    const FeatureCorrespondence2D3D& correspondence, const CalibratedAbsolutePose& pose) const {
    return reprojectionError(correspondence, pose);
}

void CalibratedAbsolutePoseEstimator::residualRange(const std::vector<FeatureCorrespondence2D3D>& data, size_t begin,
    size_t end, const CalibratedAbsolutePose& pose, double* out) const {
    for (size_t i = begin; i < end; ++i) out[i - begin] = reprojectionError(data[i], pose);
}

namespace {

class ReusableImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableImpl(const RansacSettings& settings, int ransacType)
        : settings_(settings), variant_(buildRansacVariant(ransacType, settings_, estimator_)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences, CalibratedAbsolutePose* bestPose,
        RansacOutcome* outcome) override {
        return variant_->estimate(correspondences, bestPose, outcome);
    }

private:
    // Declared before the variant, which refers to both.
    RansacSettings settings_;  // own copy: the caller's record may be a temporary
    CalibratedAbsolutePoseEstimator estimator_;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> variant_;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::build(
    const RansacSettings& settings, int ransacType) {
    return std::make_unique<ReusableImpl>(settings, ransacType);
}

}  // namespace estimation
