/*
 * Turns configured image fractions into pixel rectangles per camera and marks the feature
 * observations inside them. Text is split on "_" and then ",", each piece parsed strictly;
 * computeTrackerMasks scales each group of four fractions by a camera's image size.
 * applyTrackerMasks computes the rectangles once into TrackerMasks and then tests every
 * observation against every rectangle, so later changes of sizes or parameters are not seen. The
 * Frame overloads only turn frames into optional sizes.
 */
#include "tracker/outliers/tracker_masks.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "tracker/frames/frame.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Empty parts are kept: "0,0,1,1_" yields a trailing empty part, whose empty piece parseFraction
// refuses.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        // For the last part end is npos, so the length overshoots and substr takes the rest of the
        // text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// A fraction of the image, named by `key` in errors: a number (blanks around
// it allowed), finite and within [0, 1]. Anything else would become an
// undefined float-to-int conversion of the pixel bound.
double checkedFraction(double value, const std::string& text, const char* key) {
    // Written as a negated conjunction so NaN, failing both comparisons, is refused too.
    if (!(value >= 0.0 && value <= 1.0)) {
        throw std::invalid_argument(
            std::string("invalid ") + key + " value: \"" + text + "\" is not a fraction in [0, 1]");
    }
    return value;
}

double parseFraction(const std::string& piece) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    // Reset because strtod sets errno only on a range error.
    errno = 0;
    const double value = std::strtod(begin, &end);
    const char* rest = end;
    while (*rest == ' ' || *rest == '\t') ++rest;
    // strtod skips leading blanks and the loop skips trailing ones; the length test also refuses a
    // piece with an embedded NUL, where c_str() would stop early.
    if (end == begin || *rest != '\0' || rest != begin + piece.size()) {
        throw std::invalid_argument("invalid trackerMasks value: \"" + piece + "\" is not a number");
    }
    // Any ERANGE result is turned into infinity so the range check refuses it.
    return checkedFraction(errno == ERANGE ? std::numeric_limits<double>::infinity() : value, piece, "trackerMasks");
}

// One rectangle per complete group of four fractions; the rest is ignored.
void appendRectangles(
    const std::vector<double>& v, const std::optional<cv::Size>& size, std::size_t camera, std::vector<MaskRect>& out) {
    // A camera without a size gets a warning and no rectangles; the others go on.
    if (!size) {
        util::warnf("Failed to set tracker masks for camera %zu.", camera);
        return;
    }
    const double w = size->width;
    const double h = size->height;
    // Only whole groups of four: six values give one rectangle. With width 640 and height 480,
    // fractions 0, 0, 1, 0.1 give (0, 0, 640, 48), truncated toward zero.
    for (std::size_t k = 0; k + 4 <= v.size(); k += 4) {
        out.push_back({static_cast<std::int32_t>(w * v[k]), static_cast<std::int32_t>(h * v[k + 1]),
            static_cast<std::int32_t>(w * v[k + 2]), static_cast<std::int32_t>(h * v[k + 3]), camera});
    }
}

bool inside(const MaskRect& r, const Feature::Point& p) {
    // Coordinates are truncated and bounds are inclusive, so x1 = width still covers the last
    // column.
    const int x = static_cast<int>(p.x);
    const int y = static_cast<int>(p.y);
    return r.x0 <= x && x <= r.x1 && r.y0 <= y && y <= r.y1;
}

}  // namespace

std::vector<std::vector<double>> parseTrackerMasks(const std::string& text) {
    std::vector<std::vector<double>> values;
    for (const std::string& part : split(text, '_')) {
        values.emplace_back();
        for (const std::string& piece : split(part, ',')) values.back().push_back(parseFraction(piece));
    }
    return values;
}

std::vector<MaskRect> computeTrackerMasks(const CameraImageSizes& cameras, const odometry::Parameters& parameters) {
    const odometry::ParametersTracker& p = parameters.tracker;
    std::vector<MaskRect> rectangles;
    if (!p.trackerMasks.empty()) {
        const std::vector<std::vector<double>> values = parseTrackerMasks(p.trackerMasks);
        // With one part n is 1 when any camera exists, and that part is applied to every camera.
        const bool everyCamera = values.size() == 1;
        // Parts beyond the camera count are ignored; cameras past the last part get no rectangles.
        const std::size_t n = std::min(cameras.size(), values.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (everyCamera) {
                for (std::size_t j = 0; j < cameras.size(); ++j) appendRectangles(values[i], cameras[j], j, rectangles);
            } else {
                appendRectangles(values[i], cameras[i], i, rectangles);
            }
        }
    } else if (p.trackerMaskFractions.size() >= 2) {
        for (const double value : p.trackerMaskFractions) {
            // Only validates; the fractions were not parsed from text, so they are checked here.
            checkedFraction(value, util::format("%g", value), "trackerMaskFractions");
        }
        for (std::size_t j = 0; j < cameras.size(); ++j) {
            appendRectangles(p.trackerMaskFractions, cameras[j], j, rectangles);
        }
    }
    return rectangles;
}

void applyTrackerMasks(const CameraImageSizes& cameras, std::vector<Feature>& features, TrackerMasks& masks,
    const odometry::Parameters& parameters) {
    if (!masks.computed) {
        masks.rectangles = computeTrackerMasks(cameras, parameters);
        masks.computed = true;
    }
    for (const MaskRect& r : masks.rectangles) {
        for (Feature& f : features) {
            for (int k = 0; k < 2; ++k) {
                // A negative camera index means that slot has no observation.
                if (f.cameraIndex[k] < 0 || static_cast<std::uint64_t>(f.cameraIndex[k]) != r.cameraIndex) continue;
                if (!inside(r, f.pixel[k])) continue;
                // Reached for k == 1 only when the first observation lay outside this rectangle,
                // because of the break below.
                if (k == 1 && parameters.tracker.allowMonoTracks) {
                    f.status[1] = Feature::MASKED;
                } else {
                    f.status[0] = Feature::MASKED;
                    f.status[1] = Feature::MASKED;
                }
                // Stops at the first observation inside this rectangle; later rectangles still
                // test the feature.
                break;
            }
        }
    }
}

CameraImageSizes cameraImageSizes(const std::vector<const Frame*>& frames) {
    CameraImageSizes sizes;
    sizes.reserve(frames.size());
    for (const Frame* frame : frames) {
        // A missing frame becomes an empty size, which later yields the warning.
        if (frame == nullptr) {
            sizes.emplace_back();
        } else {
            sizes.emplace_back(cv::Size(frame->getWidth(), frame->getHeight()));
        }
    }
    return sizes;
}

std::vector<MaskRect> computeTrackerMasks(
    const std::vector<const Frame*>& frames, const odometry::Parameters& parameters) {
    return computeTrackerMasks(cameraImageSizes(frames), parameters);
}

void applyTrackerMasks(const std::vector<const Frame*>& frames, std::vector<Feature>& features, TrackerMasks& masks,
    const odometry::Parameters& parameters) {
    // The frames are read only for the first computation of the rectangles.
    CameraImageSizes sizes;
    // Once computed, the sizes stay empty and applyTrackerMasks never reads them.
    if (!masks.computed) sizes = cameraImageSizes(frames);
    applyTrackerMasks(sizes, features, masks, parameters);
}

}  // namespace tracker
