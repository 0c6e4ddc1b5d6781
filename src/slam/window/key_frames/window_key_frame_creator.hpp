// aft::KeyFrameCreator: turns the synchronised samples into key frames of the
// window's slam::Map. Every camera frame becomes a key frame: the IMU samples
// between two frames are preintegrated into an IMU factor linking the two key
// frames, and the new key frame's pose, velocity and biases are predicted
// from the previous one. It attaches the frame's cameras and tracks (as map
// points) to the key frame and adds the zero-velocity and initial-state
// priors. On the SLAM side it only rebuilds cameras and creates map points.
//
// Per frame: addState (which begins the map's pending key frame), addFrame
// (which completes it), then the owner commits it. The preintegrator restarts
// at the first IMU sample after each key frame, from that key frame's state
// after the owner's optimisation, so an IMU factor spans the samples after
// one key frame up to and including the sample of the next frame.
#ifndef QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_KEY_FRAME_CREATOR_HPP
#define QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_KEY_FRAME_CREATOR_HPP

#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "slam/window/key_frames/window_input.hpp"
#include "tracker/frames/frame_set.hpp"

namespace aft {

class KeyFrameCreator {
public:
    // `nextMapPointId` is the owner's map-point id counter, advanced by the
    // map-point creators. Keeps references to both arguments, which must
    // outlive the creator; the debug publisher (may be null) is not owned.
    static std::unique_ptr<KeyFrameCreator> build(
        int& nextMapPointId, const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher);
    static std::unique_ptr<KeyFrameCreator> build(
        int& nextMapPointId, const odometry::Parameters&&, bool vio, slam::DebugPublisher* debugPublisher) = delete;

    virtual ~KeyFrameCreator() = default;
    // For every synchronised IMU sample. True when the sample began the
    // map's pending key frame (ids counting up from nextKeyFrameId); false
    // for a sample without a frame and for one after which the
    // preintegrator holds nothing.
    virtual bool addState(slam::Map& map, const slam::WindowSample& sample) = 0;
    // Once per frame, after addState began its key frame: frame index and
    // time, the zero-velocity prior, the cameras and the map points. The
    // result is that of the periodic map-point creation (true when it did
    // not run).
    virtual bool addFrame(slam::Map& map, const slam::WindowFrameInput& input) = 0;
    // SLAM side: rebuilds the cameras (with triangulation on) and creates map
    // points for the newest key frame.
    virtual bool processFrameSet(slam::Map& map, const tracker::FrameSet& frameSet) = 0;
    // The track a map point was made from, −1 when none.
    virtual int trackIdForMapPoint(int mapPointId) const = 0;
    // The id addState gives the next key frame (1 at the start); a window
    // that follows an earlier one into the same SLAM goes on from that
    // one's, before its first key frame.
    virtual int nextKeyFrameId() const = 0;
    virtual void setNextKeyFrameId(int id) = 0;
    // SLAM side, when the window started anew: the tracks and the key frame
    // the map points were last triangulated against belong to the old
    // odometry world; the next key frame is triangulated against its own
    // previous one (none for the new window's first).
    virtual void forgetTracks() = 0;
};

// The first key frame's orientation (key frame to world, gravity along −z):
// roll and pitch from the accelerometer `acceleration` (the specific force
// at rest points up), heading (twist about z, atan2(M10 − M01, M00 + M11) of
// the rotation matrix M) from `prior` (key frame to world).
Eigen::Quaterniond initialOrientation(const Eigen::Vector3d& acceleration, const Eigen::Quaterniond& prior);

// The first camera's angular velocity and velocity in its own coordinates
// (the rolling-shutter rates of `info`) for a key frame at `keyFramePose`
// (IMU to world) with `state` (velocity in world coordinates), the camera at
// `imuToCamera` and the IMU turning at `gyroscope` (bias not removed).
void setCameraRates(const util::SE3& keyFramePose, const slam::KeyFrameImuState& state, const util::SE3& imuToCamera,
    const Eigen::Vector3d& gyroscope, slam::KeyFrameImageInfo& info);

}  // namespace aft

#endif
