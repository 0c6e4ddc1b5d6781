// Turns the raw image frames of a frame set into undistorted (and, for a
// stereo pair, rectified) copies for the tracker.
//
// Built once from the first frame set when the tracker parameters ask for
// rectification (useRectification) or declare the input already undistorted
// and rectified (alreadyRectified); `rectify` then runs on every frame set.
// The pair is the first two image frames (bitmap, not depth) of the first
// set, or its one image frame. Copies are appended after the frames of the
// first set, flagged undistorted and naming their source frame, so the
// layout lists them as undistorted image frames and the frame selection
// prefers them. A stereo pair's disparity-to-depth matrix goes with the
// first copy, or with the first input frame when no copies are made.
//
// Used from one thread (the front door's).
#ifndef QUORVANE_TRACKER_FRAMES_FRAME_RECTIFIER_HPP
#define QUORVANE_TRACKER_FRAMES_FRAME_RECTIFIER_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

class FrameRectifier {
public:
    virtual ~FrameRectifier();

    // Appends or refreshes the copies: the set grows to the frame count of
    // the first set plus one slot per copy (extra frames are kept), and each
    // copy slot is reset and filled with the undistorted image (grey in
    // `bitmap`, the colour result in `colorBitmap` for colour input), the
    // target camera and the source frame's IMU-to-camera transform. Throws
    // "Quorvane error: unsuppored number of channels N" for an image of two
    // or more than four channels, and std::out_of_range when the set lacks a
    // frame of the pair. A source frame without a bitmap leaves its copy slot
    // reset (invalid).
    virtual void rectify(FrameSet& frameSet) = 0;

    // `first`: the first frame set, its frames carrying cameras and bitmaps.
    // `frameToCameraInd` maps frame indices to calibration cameras and
    // `imuToCamera` holds each camera's camera_T_imu. `parameters` is not
    // owned and must outlive the rectifier. Throws std::out_of_range for an
    // index missing from these lists, "Quorvane error: Frame rectifier needs
    // the camera of frame N" for a frame of the pair without camera, the
    // stereo rectifier's error for a pair without baseline and the
    // undistorter's "x:116" for a single camera with both
    // rectification switches set.
    static std::unique_ptr<FrameRectifier> build(const FrameSet& first,
        const std::vector<std::size_t>& frameToCameraInd, const std::vector<Eigen::Matrix4d>& imuToCamera,
        const odometry::Parameters& parameters);
    static std::unique_ptr<FrameRectifier> build(const FrameSet& first,
        const std::vector<std::size_t>& frameToCameraInd, const std::vector<Eigen::Matrix4d>& imuToCamera,
        const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
