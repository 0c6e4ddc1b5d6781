// Stereo initialisation of the filter. For the first frames after the filter
// was initialised, a stereo back end runs this instead of its ordinary visual
// update: the 3-D points of a reference frame's stereo tracks become
// reference points, and on the following frames the camera pose solved
// against them (RANSAC absolute pose) becomes a tight position and
// orientation update of the current pose.
//
// States: no reference -> reference once a frame yields at least 20 stereo
// points; back to no reference when fewer than 3 correspondences remain (the
// success count restarts) or the reference frame leaves the track store (it
// does not). Done after cameraTrailLength / 2 successful updates, or when it
// gives up: no overlapping camera pair on the first call, or
// stereoInitializerMaxFrames frames without finishing (a scene whose frames
// never show 20 stereo points would otherwise never get a visual update).
//
// Single-threaded: runs on the thread that processes synchronised samples.
#ifndef QUORVANE_ODOMETRY_INIT_EKF_INIT_HPP
#define QUORVANE_ODOMETRY_INIT_EKF_INIT_HPP

#include <memory>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {

class DebugPublisher;

class EkfInit {
public:
    virtual ~EkfInit();

    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;
    // Stereo initialisation is over: finished, or given up.
    virtual bool isDone() const = 0;
    // It gave up (see above). From the frame on which this turns true, the
    // back end runs its ordinary visual update instead.
    virtual bool hasGivenUp() const = 0;
    // One step on a frame, in place of the visual update: `camera` and
    // vioFrames[0] are the first processed frame's (camera 0 of the track
    // store), `features` the frame's tracked features. True when it applied
    // an update or gave up.
    virtual bool initialize(EKF& ekf, const TrackStore& trackStore, const tracker::Camera& camera,
        const std::vector<tracker::Feature>& features, const tracker::FrameSet::FrameList& vioFrames,
        const tracker::FrameSet& frameSet) = 0;

    // Null when useStereoInitializer is off (the back end's own switch,
    // read here too; useStereoTrackGeometry, the visual update's stereo
    // geometry, does not turn it off: without stored stereo points the
    // newest observations' two views are triangulated here). Throws "Quorvane error: EkfInit requires -useStereo." when
    // tracker.useStereo is off. Keeps a reference to `parameters`, which
    // must outlive it.
    static std::unique_ptr<EkfInit> build(const Parameters& parameters);
    static std::unique_ptr<EkfInit> build(const Parameters&&) = delete;
};

}  // namespace odometry

#endif
