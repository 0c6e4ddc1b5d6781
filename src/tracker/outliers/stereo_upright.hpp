// The upright two-point model of stereo groups: the reference frame's stereo
// pairs are triangulated, and both these points and the current camera's
// rays are rotated into world-aligned axes with the filter's camera
// orientations, so that the motion left between the frames is a rotation
// about the vertical axis plus a translation. Two correspondences determine
// it (two-point pose with a known rotation axis), in plain RANSAC.
#ifndef QUORVANE_TRACKER_OUTLIERS_STEREO_UPRIGHT_HPP
#define QUORVANE_TRACKER_OUTLIERS_STEREO_UPRIGHT_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "estimation/sample_consensus.hpp"
#include "parameters/parameters.hpp"
#include "tracker/outliers/ransac_pipeline.hpp"
#include "tracker/records/motion_priors.hpp"

namespace tracker {

// A 3-D point in world-aligned axes with its origin at the reference camera,
// and the current camera's viewing ray of it in world-aligned axes.
struct UprightCorrespondence {
    Eigen::Vector3d point;
    Eigen::Vector3d ray;
};

// Maps a point into the current camera's world-aligned axes:
// P = R(rotation) * point + translation; rotation stored x, y, z, w.
struct UprightPose {
    Eigen::Vector4d rotation = Eigen::Vector4d(0, 0, 0, 1);
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// The two-point model with the rotation axis (0, 0, 1).
class UprightEstimator : public estimation::Estimator<UprightCorrespondence, UprightPose> {
public:
    double sampleSize() const override { return 2; }
    // The (at most two) poses of the first two correspondences.
    bool estimateModel(const std::vector<UprightCorrespondence>& data, std::vector<UprightPose>* models) const override;
    // 1 - cos of the angle between the predicted and the observed ray: 0 for
    // an exact match, 2 for the opposite direction.
    double error(const UprightCorrespondence& datum, const UprightPose& pose) const override;

    const Eigen::Vector3d axis = Eigen::Vector3d(0, 0, 1);
};

class StereoUpright2p {
public:
    virtual ~StereoUpright2p() = default;

    // Fits the model to the group with the filter's camera-to-world poses of
    // the reference and the current frame. On success sets the mask entry of
    // every inlier (the mask holds one false entry per match), `result`'s
    // model (4) and inlier count, and returns true; otherwise returns false
    // and leaves `result` alone. Pairs that do not triangulate in front of
    // the reference camera, or whose current pixel has no ray, take no part
    // (and stay outliers).
    virtual bool run(const StereoGroup& group, const CameraPosePrior& prior, RansacResult& result,
        std::vector<bool>& inlierMask) = 0;

    // Seeds the sample-consensus engine of the calling thread with
    // ransacSeed. The parameters are read now.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
