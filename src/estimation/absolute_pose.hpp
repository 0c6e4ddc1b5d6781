// Robust absolute pose of a calibrated camera from 2-D/3-D correspondences:
// P3P inside the sample-consensus loop, scored by squared reprojection error
// in normalised image coordinates.
#ifndef QUORVANE_ESTIMATION_ABSOLUTE_POSE_HPP
#define QUORVANE_ESTIMATION_ABSOLUTE_POSE_HPP

#include "estimation/sample_consensus.hpp"

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace estimation {

struct FeatureCorrespondence2D3D {
    Eigen::Vector2d feature;  // normalised image point (X/Z, Y/Z)
    Eigen::Vector3d worldPoint;
};

// A world point X has the camera coordinates rotation * (X - position).
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  // world to camera
    Eigen::Vector3d position = Eigen::Vector3d::Zero();      // camera centre in world
};

class CalibratedAbsolutePoseEstimator : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double sampleSize() const override { return 3; }
    // P3P on the first three correspondences; one pose per finite solution.
    // False when P3P fails, no solution is finite or the subset holds fewer
    // than three correspondences.
    bool estimateModel(const std::vector<FeatureCorrespondence2D3D>& subset,
        std::vector<CalibratedAbsolutePose>* poses) const override;
    // Squared distance between the projection and the feature; a point at
    // depth 0 gives an infinite or NaN residual (never an inlier).
    double error(const FeatureCorrespondence2D3D& correspondence, const CalibratedAbsolutePose& pose) const override;
    // error() of data [begin, end) in one loop, without a call per datum.
    void residualRange(const std::vector<FeatureCorrespondence2D3D>& data, size_t begin, size_t end,
        const CalibratedAbsolutePose& pose, double* out) const override;
    bool nonNegativeErrors() const override { return true; }
};

extern template class SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>;
extern template std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> buildRansacVariant(
    int, const RansacSettings&, const CalibratedAbsolutePoseEstimator&);

// Keeps one estimator and one variant alive for estimation frame after frame.
class ReusableCalibratedAbsolutePoseEstimator {
public:
    // ransacType: 1 PROSAC, 3 exhaustive pairs, otherwise RANSAC. Keeps a copy
    // of the settings.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> build(
        const RansacSettings& settings, int ransacType);
    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;
    // Runs the kept variant; see SampleConsensusEstimator::estimate.
    virtual bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
        CalibratedAbsolutePose* bestPose, RansacOutcome* outcome) = 0;
};

}  // namespace estimation

#endif
