// slam::ICP: aligns the point clouds of key frames (and of merged segments)
// by iterative closest points, for four uses: refining the odometry step
// between consecutive key frames, refining a loop-closure candidate's pose,
// detecting a loop by proximity alone, and aligning two arbitrary key frames
// (multi-way registration).
//
// Clouds are converted from the key frames' util::PointCloud (key-frame
// coordinates), filtered (subsampling, normals when estimated) and cached by
// key-frame id; the local clouds of odometry refinement, loop closure and
// proximity add neighbouring key frames placed by their odometry links. Both
// clouds of a run are in map coordinates and the chain starts from the
// identity. A run fails when a cloud has fewer than icpMinPoints points,
// when the estimate leaves the rotation or translation bound, when the
// overlap is below the operation's minimum, or when the translation block of
// the covariance is degenerate (smallest over largest eigenvalue below the
// minimum ratio, or not a number: a plane, a corridor).
//
// The chain runs on the point-cloud library Open3D (see icp_chain.hpp). Its
// settings are read when the instance is built: a value it cannot honour
// (icpSpectralDecomposition, icpPerformanceInspector, out-of-range numbers)
// throws std::invalid_argument naming the key.
//
// Not thread-safe: one owner thread per instance.
#ifndef QUORVANE_SLAM_REGISTRATION_ICP_HPP
#define QUORVANE_SLAM_REGISTRATION_ICP_HPP

#include <limits>
#include <memory>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "util/point_cloud.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapSearch;

class ICP {
public:
    struct Result {
        bool success = false;
        // On success: the corrected pose of the reading key frame relative
        // to the reference key frame (reference map pose inverse times the
        // corrected reading map pose), normalised.
        util::SE3 pose;
        // Odometry-link noise: set by compute (its argument) and by
        // refineVioTransform (the link's); not by the other operations.
        PoseNoise noise{};
        // The same relative pose before the alignment.
        util::SE3 initialPose;
        // Not set by the operations; the SLAM driver hands them on to its
        // debug publisher.
        std::shared_ptr<util::PointCloud> referenceCloud;
        std::shared_ptr<util::PointCloud> readingCloud;
        // Of the last run that reached the alignment: the overlap, the
        // degeneracy ratio (translation block taken at the matched points'
        // centre) and the covariance of the map-frame correction
        // (rotation then translation, left perturbation of the reading's
        // map pose).
        double overlap = 0;
        double eigenRatio = std::numeric_limits<double>::quiet_NaN();
        Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
    };

    // Keeps references to parameters.slam and mapSearch, which must outlive
    // the instance. Never null.
    static std::unique_ptr<ICP> build(const odometry::Parameters& parameters, MapSearch* mapSearch);
    static std::unique_ptr<ICP> build(const odometry::Parameters&&, MapSearch* mapSearch) = delete;

    virtual ~ICP() = default;

    // Aligns `reading` onto `reference` (their own clouds, at their map
    // poses) with the given gates.
    virtual Result compute(const KeyFrame& reference, const KeyFrame& reading, const PoseNoise& noise, float minOverlap,
        float minEigenRatio, bool use4Dof) = 0;
    // Aligns `current` onto the local cloud of `previous` and up to
    // icpVioKeyFrames - 1 key frames before it; fails without the odometry
    // link (previous, current).
    virtual Result refineVioTransform(const Map& map, const KeyFrame& previous, const KeyFrame& current) = 0;
    // Aligns the local cloud of `current`, placed at `currentPose`, onto the
    // local cloud around `candidate`.
    virtual Result refineLoopClosureTransform(
        const Map& map, const KeyFrame& candidate, const KeyFrame& current, const util::SE3& currentPose) = 0;
    // Looks for the key frame nearest to `current` outside its most recent
    // predecessors and aligns their local clouds; `candidate` receives it or
    // null. At most once per reRecognitionMinTimeGap after a success.
    virtual Result proximityDetection(const Map& map, const KeyFrame*& candidate, const KeyFrame& current) = 0;
};

}  // namespace slam

#endif
