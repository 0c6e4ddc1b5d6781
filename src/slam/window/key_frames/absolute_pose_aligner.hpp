// Absolute pose samples (GNSS-derived or external poses delivered with the
// frames) in the window: their attachment to the key frame at their time, the
// interpolation of key-frame poses it relies on, and aft::AbsolutePoseAligner,
// which estimates once the rigid transform from the window's odometry frame
// into the absolute frame.
#ifndef QUORVANE_SLAM_WINDOW_KEY_FRAMES_ABSOLUTE_POSE_ALIGNER_HPP
#define QUORVANE_SLAM_WINDOW_KEY_FRAMES_ABSOLUTE_POSE_ALIGNER_HPP

#include <memory>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/window/key_frames/window_input.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

// The first consecutive pair of stored key frames (older o, newer n), walking
// from the newest, with o.time < t ≤ n.time: writes n's time and id and, when
// `relative` is not null, inverse(n.mapPose) · (the map pose interpolated at
// t: positions linearly, orientations by spherical interpolation). False
// when no pair brackets t.
bool interpolateKeyFramePose(const Map& map, double t, double& newerTime, int& newerKeyFrameId, util::SE3* relative);

}  // namespace slam

namespace aft {

using PendingAbsolutePoses = absl::flat_hash_map<int, slam::AbsolutePoseSample>;

// With `useAbsolutePosePrior` on and a sample in the frame input: stores the
// sample, as a constraint payload timed at the key frame after it, under that
// key frame's id (replacing an entry there). The position covariance is
// scaled by the kind's squared noise A; with an orientation (and
// `useSampleOrientation`) the pose is moved to the key frame's time and the
// orientation variance scaled by the squared noise B; without, the position
// stays the sample's and the orientation is identity with infinite
// covariance. A sample no key-frame pair brackets is dropped.
void attachAbsolutePoseSample(const slam::Map& map, const slam::WindowFrameInput& input, PendingAbsolutePoses& pending,
    const odometry::Parameters& parameters);

class AbsolutePoseAligner {
public:
    enum State : int { NOTHING_SEEN = 0, COLLECTING = 1, ALIGNED = 2 };

    // Keeps a reference to the parameters, which must outlive the aligner.
    static std::unique_ptr<AbsolutePoseAligner> build(const odometry::Parameters& parameters);
    static std::unique_ptr<AbsolutePoseAligner> build(const odometry::Parameters&&) = delete;

    virtual ~AbsolutePoseAligner() = default;
    // Looks at the window's absolute-pose constraints. Orientation mode (the
    // first constraint carries an orientation): aligned at once with the
    // sample pose times the inverse key-frame pose, reduced to its heading.
    // Position mode: aligned once the absolute positions spread farther than
    // `absoluteAlignmentDistance` from the first: a rotation about z (the
    // mean of the complex quotients of the centred positions) and the
    // centroid shift.
    virtual int update(const slam::Map& map) = 0;
    // Maps window coordinates to absolute ones; valid in state ALIGNED.
    virtual util::SE3 transform() const = 0;
};

}  // namespace aft

#endif
