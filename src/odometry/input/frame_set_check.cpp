/*
 * Validates a frame set on the caller's side before processing. It throws on the first camera
 * whose image is missing, that lacks a camera model, whose size mismatches its calibration, or
 * that is not grey.
 */
#include "odometry/input/frame_set_check.hpp"

#include <vector>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "util/engine_bitmap.hpp"
#include "util/error.hpp"

namespace odometry {

void checkFrameSet(const tracker::FrameSet& frameSet) {
    // Sets with tracker images, features, depth pairs or descriptors return at once, without image
    // checks.
    if (frameSet.trackerImages[0] || frameSet.hasFeatureFrame() || frameSet.hasAlignedDepthPair() ||
        frameSet.hasUnalignedDepthPair() || frameSet.getDescriptorKind() != tracker::DESCRIPTOR_NONE) {
        return;
    }
    // The image list of the layout, with a null entry for every camera whose
    // frame is missing, invalid or without a picture.
    std::vector<tracker::Frame*> frames;
    frameSet.getVioFrames(frames);
    for (std::size_t c = 0; c < frames.size(); ++c) {
        const tracker::Frame* frame = frames[c];
        if (!frame || !frame->isValid() || !frame->bitmap || frame->bitmap->empty()) {
            util::throwError("camera %zu: no image", c);
        }
        if (!frame->camera) util::throwError("camera %zu: no camera model", c);
        const util::Bitmap& image = *frame->bitmap;
        int width = 0, height = 0;
        // Each mismatch names the camera by its place in the list. For example: camera 1 with a
        // 640x480 image against a 1280x720 calibration.
        frame->camera->getSize(width, height);
        if (image.getWidth() != width || image.getHeight() != height) {
            util::throwError(
                "camera %zu: image %dx%d, calibration %dx%d", c, image.getWidth(), image.getHeight(), width, height);
        }
        if (image.getColorFormat() != quorvane::ColorFormat::GRAY) {
            util::throwError("camera %zu: image format %d, the odometry takes 8-bit grey (1)", c,
                static_cast<int>(image.getColorFormat()));
        }
    }
}

}  // namespace odometry
