// Attaches block-matching depth to the first frame of a rectified stereo
// frame pair: the pair's disparity becomes a depth frame whose pixel queries
// the block matcher answers.
#ifndef QUORVANE_TRACKER_FRAMES_DEPTH_FRAME_FACTORY_HPP
#define QUORVANE_TRACKER_FRAMES_DEPTH_FRAME_FACTORY_HPP

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class DepthFrameFactory {
public:
    virtual ~DepthFrameFactory();

    // Does nothing unless there are two frames, both with a bitmap, neither a
    // depth frame, the first without a depth frame and with a non-zero
    // disparity-to-depth matrix. Otherwise computes the disparity of frame 0
    // (left) and frame 1 (right) and stores a depth frame from the pool
    // "depth frame" in frame 0. The block matcher is built on the first pair
    // and keeps that pair's size and matrix; it answers the depth frames'
    // queries, so they must not outlive the factory. The frames' layout must
    // be configured (their IMU-to-camera transforms are read).
    virtual void attachStereoDepth(std::vector<Frame*> frames) = 0;

    // `parameters` is not owned and must outlive the factory and its frames.
    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters& parameters);
    static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
