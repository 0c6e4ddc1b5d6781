// The key frame's image-info debug picture (debug channel 8): the key frame's
// image with what the map holds about it drawn over it.
#ifndef QUORVANE_SLAM_SLAM_BASE_KEY_FRAME_IMAGE_INFO_PICTURE_HPP
#define QUORVANE_SLAM_SLAM_BASE_KEY_FRAME_IMAGE_INFO_PICTURE_HPP

#include <opencv2/core/mat.hpp>

#include "slam/map/key_frame_image_info.hpp"
#include "slam/map/map.hpp"

namespace slam {

// A colour copy of `image` (8-bit; 1, 3 or 4 channels, other depths scaled to
// 8 bits) of camera `cameraId` of key frame `keyFrameId` (the pending one
// included) with:
//  - every observation of the key frame in that camera: a circle at the
//    observed pixel and a line to where the map point's position projects
//    with the key frame's map pose (green for map points other key frames
//    observe too, yellow for those only this one observes);
//  - the image row the rolling-shutter reference stands for, when the info
//    is present;
//  - the key frame id, the camera's angular velocity and velocity and the
//    readout time per model unit as text.
// Pixels the camera model cannot convert are left out; `image` is not
// changed. An empty image gives an empty picture.
cv::Mat keyFrameImageInfoPicture(
    const KeyFrameImageInfo& info, const cv::Mat& image, const Map& map, int keyFrameId, int cameraId);

}  // namespace slam

#endif
