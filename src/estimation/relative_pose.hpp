// Relative pose of two calibrated views from correspondences of normalised
// image points: the five-point solver, essential-matrix decomposition with the
// cheirality test, the Sampson distance, and their sample-consensus estimator.
#ifndef QUORVANE_ESTIMATION_RELATIVE_POSE_HPP
#define QUORVANE_ESTIMATION_RELATIVE_POSE_HPP

#include "estimation/sample_consensus.hpp"

#include <Eigen/Core>
#include <limits>
#include <vector>

namespace estimation {

struct FeatureCorrespondence {
    Eigen::Vector2d feature1;  // normalised point in the first view
    Eigen::Vector2d feature2;  // normalised point in the second view
};

// x2^T E x1 = 0 for x1 = (feature1, 1), x2 = (feature2, 1). A point X in
// first-camera coordinates has the second-camera coordinates
// rotation * (X - position): position is the second camera's centre in the
// first camera's frame (unit length as produced here).
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The two rotations second_R_first and the unit translation second_p_first
// (up to sign) compatible with E = [second_p_first]x second_R_first.
void decomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* second_R_first_a,
    Eigen::Matrix3d* second_R_first_b, Eigen::Vector3d* second_p_first);

// The same for an exactly essential E (two equal singular values and a zero
// one, up to rounding, as the five-point solver returns them), in closed form
// without an SVD: every column of cof(E) = s^2 t t^T R is a multiple of t, and
// with E = s [t]x R, |t| = 1, the two rotations are cof(E) / s^2 -/+ [t]x E / s.
// For a matrix far from essential the results are not rotations: use
// decomposeEssentialMatrix there.
void decomposeExactEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* second_R_first_a,
    Eigen::Matrix3d* second_R_first_b, Eigen::Vector3d* second_p_first);

// Both depths of the midpoint triangulation of the two rays are positive.
// Never holds for first_p_second = 0.
bool pointInFrontOfBothCameras(const FeatureCorrespondence& correspondence, const Eigen::Matrix3d& second_R_first,
    const Eigen::Vector3d& first_p_second);

// Of the four candidate poses of E, writes the first with the most
// correspondences in front of both cameras and returns that count.
int essentialToRelativePose(const Eigen::Matrix3d& E, const std::vector<FeatureCorrespondence>& correspondences,
    Eigen::Matrix3d* second_R_first, Eigen::Vector3d* first_p_second);

double squaredSampsonDistance(
    const Eigen::Matrix3d& E, const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2);

class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    // inlierThreshold: the consensus' error threshold. A residual at or above
    // it is an outlier whether the point is behind a camera or not, so the
    // cheirality test runs only below it.
    explicit RelativePoseEstimator(double inlierThreshold = std::numeric_limits<double>::infinity())
        : inlierThreshold_(inlierThreshold) {}
    double sampleSize() const override { return 5; }
    // Five-point solutions whose chosen pose has at least 4 of the 5
    // correspondences in front of both cameras. False for fewer than five.
    bool estimateModel(
        const std::vector<FeatureCorrespondence>& subset, std::vector<RelativePose>* poses) const override;
    // Squared Sampson distance; the largest double for a point behind a
    // camera, where the distance is below the inlier threshold.
    double error(const FeatureCorrespondence& correspondence, const RelativePose& pose) const override;
    // error() of every datum, with the per-model work done once.
    void residuals(const std::vector<FeatureCorrespondence>& data, const RelativePose& pose,
        std::vector<double>* residuals) const override;
    void residualRange(const std::vector<FeatureCorrespondence>& data, size_t begin, size_t end,
        const RelativePose& pose, double* out) const override;
    // Sampson distances and the largest double for points behind a camera.
    bool nonNegativeErrors() const override { return true; }

private:
    double inlierThreshold_;
};

extern template class SampleConsensusEstimator<RelativePoseEstimator>;
extern template std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> buildRansacVariant(
    int, const RansacSettings&, const RelativePoseEstimator&);

// One robust estimation with a variant built for this call. relativePose is
// the starting value and receives the best candidate.
bool estimateRelativePose(const RansacSettings& settings, int ransacType,
    const std::vector<FeatureCorrespondence>& correspondences, RelativePose* relativePose, RansacOutcome* outcome);

}  // namespace estimation

#endif
