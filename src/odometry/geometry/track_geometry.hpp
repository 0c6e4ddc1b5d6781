// Per-track geometry of the visual update: a world point for a feature track
// and its derivatives with respect to the observing trail poses and the
// camera time shift, from one of three routines:
//  - stereo-point fusion (tracks whose observations carry stereo points):
//    the stored stereo points carried into one reference camera and fused by
//    an information-weighted mean in inverse-depth coordinates;
//  - linear ray intersection (useLinearTriangulation): the least-squares
//    intersection of the observation rays, in closed form;
//  - the general routine: a two-view start refined by Gauss-Newton in
//    inverse-depth coordinates of the first observation's camera, with the
//    derivatives carried through every step (forward sensitivities).
//
// Derivatives with respect to an orientation quaternion treat its four
// components (w, x, y, z) as independent (see ObservationCameraPose).
#ifndef QUORVANE_ODOMETRY_GEOMETRY_TRACK_GEOMETRY_HPP
#define QUORVANE_ODOMETRY_GEOMETRY_TRACK_GEOMETRY_HPP

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/geometry/observation_camera_poses.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Result codes of the geometry routines; every code but SUCCESS fails the
// track.
enum TrackGeometryCode : std::uint8_t {
    GEOMETRY_SUCCESS = 0,
    GEOMETRY_KNOWN_POINT = 1,       // set by the track update for a known point
    GEOMETRY_TWO_VIEW_FAILED = 2,   // the initial two-view triangulation failed
    GEOMETRY_BEHIND_CAMERA = 3,     // the point is behind an observing camera
    GEOMETRY_NO_INFORMATION = 4,    // too little information, or a non-finite result
    GEOMETRY_NOT_CONVERGED = 5,     // no convergence within the iteration limit
    GEOMETRY_OUT_OF_RANGE = 6,      // outside the accepted distances (track update)
    GEOMETRY_AT_ANCHOR_CENTRE = 7,  // the point is exactly the anchor camera centre
    GEOMETRY_MISSING_FRAME = 8,     // an observation's camera frame is missing (track update)
};

// One track, as the track update hands it to the geometry.
struct VisualTrack {
    // (trail index, camera) pairs in selection order (for selection 0 the
    // second member is the view index).
    ObservationList observations;
    // Per observation: readout-corrected normalised image point, and its
    // velocity in normalised units per second.
    const std::vector<Eigen::Vector2d>& coordinates;
    const std::vector<Eigen::Vector2d>& velocities;
    // Per observation: the camera pose record.
    const std::vector<ObservationCameraPose>& cameraPoses;
    ObservationSelection selection = SELECTION_MONO;
    bool useStereoGeometry = false;
    // Produce the derivatives the measurement rows need.
    bool computeJacobians = true;
    // The filter carries the camera time shift.
    bool estimateTimeShift = true;
};

class TrackGeometry {
public:
    // Keeps a reference to `parameters` (read at every call) and sizes the
    // general routine's work matrices from cameraTrailLength.
    explicit TrackGeometry(const Parameters& parameters);
    explicit TrackGeometry(const Parameters&&) = delete;

    // Dispatch: stereo-point fusion when the track's useStereoGeometry and
    // useStereoTrackGeometry are set, else the linear routine when
    // useLinearTriangulation is set, else the general routine. Any
    // non-finite point or derivative fails the track (GEOMETRY_NO_INFORMATION).
    std::uint8_t compute(const VisualTrack& track, TrackGeometryResult& result);

    // The linear least-squares intersection of the observation rays; uses no
    // parameter and no member. Codes 0, 3 and 4 (a singular ray system or
    // another non-finite result).
    static std::uint8_t triangulateRays(const VisualTrack& track, TrackGeometryResult& result);

    // The general routine. Codes 0, 2, 3, 4, 5, 7.
    std::uint8_t triangulateInverseDepth(const VisualTrack& track, TrackGeometryResult& result);

private:
    // Stereo-point fusion. Codes 0, 3, 4.
    std::uint8_t fuseStereoPoints(const VisualTrack& track, TrackGeometryResult& result);
    // Its stages: the first two observations of each trail frame as a pair
    // (false when there is none); one pair's point in inverse-depth
    // coordinates of the reference (first pair's) camera, weighted by its
    // information, into G and H with its derivative terms; the fused point's
    // derivatives from M H^-1 (M = d(point)/d(u*)).
    bool findStereoPairs(const VisualTrack& track);
    void accumulateStereoPair(const VisualTrack& track, Eigen::Index k, Eigen::Vector3d& G, Eigen::Matrix3d& H);
    void fusedPointDerivatives(const VisualTrack& track, const Eigen::Matrix3d& MHinv, const Eigen::Vector3d& uStar,
        const Eigen::Vector3d& pStar, TrackGeometryResult& result) const;

    const Parameters& parameters_;
    // General routine: G_k = dg/dx_k in the first 7N + 1 columns, and the
    // 3x3 blocks K_k = dH/dx_k side by side; sized for the largest track,
    // 2 (L + 1) observations, at construction.
    Eigen::MatrixXd triangulationGradientDerivatives_;
    Eigen::MatrixXd triangulationNormalDerivatives_;
    // d(theta)/dx_k during the iterations, d(point)/dx_k at the end.
    Eigen::MatrixXd triangulationSensitivities_;
    // Stereo-point fusion: derivatives of the information-weighted sum and
    // of the information matrix, 7 columns (blocks) per pair plus the time
    // shift.
    Eigen::MatrixXd gradientDerivatives_;
    Eigen::MatrixXd informationDerivatives_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stereoPairs_;
};

}  // namespace odometry

#endif
