// The image stages of the replay's input chain: reading each frame's image
// from its camera's video input, intensity matching over time or between
// the two cameras of a stereo pair, and keeping the images of only every
// N-th frame.
//
// Bitmaps in a sample may be shared (a preloaded video serves the same
// bitmap on every pass over the recording, copies of a sample share
// pixels): these filters never write into a bitmap they did not make; an
// edited image is a new bitmap in the sample.
#ifndef QUORVANE_REPLAY_IMAGE_FILTERS_HPP
#define QUORVANE_REPLAY_IMAGE_FILTERS_HPP

#include <memory>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "replay/input_filter.hpp"
#include "replay/replay_video_setup.hpp"

namespace odometry {

// Fetches the image of every replayed camera (`cameraIndices`, shared with
// the replay) for each frames sample, completes the frame entries (colour
// format, intrinsics scaled to the delivered size, rotation by the
// per-camera `imageRotation`) and drops frames that are unusable (no image
// read and no features), skipped, or whose image could not be read (unless
// frame-set input is on, where such a camera just has no image).
//
// When the camera list is empty at the first frames sample (a recording
// without videos) it is filled with the cameras of that sample and the
// filter stays in no-video mode: frames pass without images, sized from
// the first frames sample (or the video inputs) and flagged `asFeatures`.
// In that mode, and with `readImages` off, a camera without a size throws
// "Could not determine video resolution for camera #C. Is the video file
// missing?".
//
// A frame the recording marks `missingBitmap` gets a black image of the size
// frames are delivered at (after resizing). Warns "Failed to read frame #N
// of camera #C. Likely video file ended before expected." once per camera.
// Frame numbers that restart at 0 (a repeated recording) reset every video
// input first.
class FilterReadImages : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream,
        std::shared_ptr<std::vector<int>> cameraIndices, std::unique_ptr<ReplayVideoSetup> setup,
        const CommandLineParameters& parameters);
};

// Brightness matching by tracker::matchIntensities. Temporal (`stereo`
// false): camera 0's image is matched with the tracker's
// `intensityMatchingFactor` to the previous matched image (the first is
// kept as it is). Stereo: when the sample holds exactly the images of
// cameras 0 and 1, camera 1's image is matched to camera 0's with factor 1.
// Colour images are converted to grey first (entries' colour format becomes
// GRAY); images that are neither 8-bit grey nor 8-bit colour, and missing
// images, are passed over.
class FilterMatchIntensities : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(
        std::shared_ptr<InputFilter> upstream, bool stereo, const ParametersTracker& tracker);
};

// Keeps the images of the 1st, (N+1)-th, (2N+1)-th, ... frames samples; the
// others arrive with every image released (entries kept, empty), every
// frame entry's colour format NONE and `missingBitmap` set.
class FilterKeyframeBitmaps : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, int interval);
};

}  // namespace odometry

#endif
