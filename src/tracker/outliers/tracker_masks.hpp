// Tracker masks: rectangles, configured per camera as fractions of the image,
// inside which tracked features are discarded (status 9).
//
// Text format of `trackerMasks`: per camera a comma-separated list of image
// fractions, four per rectangle (x0, y0, x1, y1); cameras separated by "_". A
// text without "_" applies to every camera. Example: "0,0,1,0.1_0,0.9,1,1"
// masks the top tenth of camera 0 and the bottom tenth of camera 1.
#ifndef QUORVANE_TRACKER_OUTLIERS_TRACKER_MASKS_HPP
#define QUORVANE_TRACKER_OUTLIERS_TRACKER_MASKS_HPP

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/mask_rect.hpp"

namespace tracker {

struct TrackerMasks {
    bool computed = false;
    std::vector<MaskRect> rectangles;
};

class Frame;

// Image size of each VIO frame, by camera index; empty where the frame is
// missing.
using CameraImageSizes = std::vector<std::optional<cv::Size>>;

// The fractions of a `trackerMasks` text, one list per "_"-separated part.
// Every comma-separated piece must be a number (blanks around it allowed)
// within [0, 1]; anything else, NaN and infinities included, throws
// std::invalid_argument naming trackerMasks and the piece.
std::vector<std::vector<double>> parseTrackerMasks(const std::string& text);

// The rectangles of `trackerMasks`, or of `trackerMaskFractions` (applied to
// every camera) when the text is empty. A missing frame gets a warning and no
// rectangles. A text that parseTrackerMasks refuses, or a fraction list in
// use with a value outside [0, 1], throws std::invalid_argument naming the key.
std::vector<MaskRect> computeTrackerMasks(const CameraImageSizes& cameras, const odometry::Parameters& parameters);

// Computes the rectangles on the first call (`masks.computed`), then sets
// status 9 on observations inside them: only the second observation when it
// alone is inside and mono tracks are allowed (tracker allowMonoTracks), both
// otherwise.
void applyTrackerMasks(const CameraImageSizes& cameras, std::vector<Feature>& features, TrackerMasks& masks,
    const odometry::Parameters& parameters);

// The same for the VIO frames of a configured frame set, by camera index
// (null where a frame is missing); sizes come from the set's layout.
CameraImageSizes cameraImageSizes(const std::vector<const Frame*>& frames);
std::vector<MaskRect> computeTrackerMasks(
    const std::vector<const Frame*>& frames, const odometry::Parameters& parameters);
void applyTrackerMasks(const std::vector<const Frame*>& frames, std::vector<Feature>& features, TrackerMasks& masks,
    const odometry::Parameters& parameters);

}  // namespace tracker

#endif
