/*
 * Copies caller feature arrays into tracker feature records, taking only the id and the pixel
 * coordinates; every other field keeps the record's defaults, such as status NONE and camera index
 * -1.
 */
#include "tracker/records/feature_conversions.hpp"

namespace util {

namespace {

tracker::Feature::Point toPoint(const quorvane::PixelCoordinates& p) { return {p.x, p.y}; }

}  // namespace

void toTrackerFeatures(
    const quorvane::MonocularFeature* features, std::size_t count, std::vector<tracker::Feature>& out) {
    // Clearing first leaves the output holding only this call's records, even when the vector is
    // reused between frames.
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.pixel[0] = toPoint(features[i].point);
        out.push_back(feature);
    }
}

void toTrackerStereoFeatures(
    const quorvane::StereoFeature* features, std::size_t count, std::vector<tracker::Feature>& out) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.pixel[0] = toPoint(features[i].firstPoint);
        feature.pixel[1] = toPoint(features[i].secondPoint);
        out.push_back(feature);
    }
}

}  // namespace util
