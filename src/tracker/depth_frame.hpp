// Depth belonging to one camera image (metric depth bitmap or stereo
// disparity). Only the declaration lives here so far: frames and frame sets
// hold depth frames through shared pointers; the behaviour comes with the
// depth-frame implementation.
#ifndef QUORVANE_TRACKER_DEPTH_FRAME_HPP
#define QUORVANE_TRACKER_DEPTH_FRAME_HPP

namespace tracker {

class DepthFrame {
public:
    virtual ~DepthFrame();
};

}  // namespace tracker

#endif
