// The check a frame set passes before the odometry takes it: made on the
// caller's thread, so that a bad set is refused there with an error that
// names the camera, instead of failing later in processing (where, with the
// worker thread, it would stop the odometry).
#ifndef QUORVANE_ODOMETRY_INPUT_FRAME_SET_CHECK_HPP
#define QUORVANE_ODOMETRY_INPUT_FRAME_SET_CHECK_HPP

#include "tracker/frames/frame_set.hpp"

namespace odometry {

// For a set whose processed frames are images (FrameSet::getVioFrames; sets
// backed by tracker images, pre-tracked features, descriptors or depth pairs
// pass, and so does a set without a layout, which has nothing to process):
// each camera of the layout's image list, numbered by its place there, must
// have a valid frame with a camera model and an 8-bit grey image of the
// model's (the calibrated) size. Throws std::runtime_error "Quorvane error: "
// followed by the first fault: "camera N: no image", "camera N: no camera
// model", "camera N: image WxH, calibration WxH" or "camera N: image format
// F, the odometry takes 8-bit grey (1)".
void checkFrameSet(const tracker::FrameSet& frameSet);

}  // namespace odometry

#endif
