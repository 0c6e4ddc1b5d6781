// trackerMasks text: parsed and turned into rectangles for two cameras. A
// text is either accepted or refused with std::invalid_argument.
#include <stdexcept>

#include "fuzz_target.hpp"
#include "parameters/parameters.hpp"
#include "tracker/outliers/tracker_masks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    odometry::Parameters parameters;
    parameters.tracker.trackerMasks = fuzz::text(data, size);
    if (parameters.tracker.trackerMasks.empty()) return 0;
    try {
        const tracker::CameraImageSizes cameras = {cv::Size(640, 480), cv::Size(1280, 720)};
        for (const tracker::MaskRect& r : tracker::computeTrackerMasks(cameras, parameters)) {
            const cv::Size size = *cameras.at(r.cameraIndex);
            // Every bound of an accepted rectangle lies within the image.
            for (const int x : {r.x0, r.x1}) {
                if (x < 0 || x > size.width) __builtin_trap();
            }
            for (const int y : {r.y0, r.y1}) {
                if (y < 0 || y > size.height) __builtin_trap();
            }
        }
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
