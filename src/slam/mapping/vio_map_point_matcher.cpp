/*
 * Pairs odometry tracks that already have map points with key points detected in the key frame's
 * first VIO image. For each eligible track, the nearest free lowest-octave key point within
 * vioTrackMatchMaxPixelDistance is claimed, greedily in feature order, and taken_ stops a key
 * point from being claimed twice. What happens to a match is chosen once at build time: either the
 * key point's own map point is folded into the track's, or the key point's descriptors are copied
 * onto the track's map point.
 */
#include "slam/mapping/vio_map_point_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "tracker/cameras/camera.hpp"

namespace slam {
namespace {

using tracker::Feature;

class VioMapPointMatcherImpl : public VioMapPointMatcher {
public:
    VioMapPointMatcherImpl(bool merge, const odometry::ParametersSlam& parameters)
        : parameters_(parameters), merge_(merge) {}

    std::size_t matchTracks(Map& map, const tracker::FrameSet& frameSet, const std::vector<Feature>& features,
        const KeyPointDescriptors& keyPoints, const std::vector<int>& keyPointMapPoints, const KeyFrame& keyFrame,
        const TrackMap& trackToMapPoint) override {
        if (parameters_.vioTrackMatchMaxPixelDistance < 0) return 0;
        // Squared to match the squared pixel distances below, e.g. a distance of 2 gives 4, so an
        // offset of (1, 1.5) with 3.25 matches.
        const float limit = parameters_.vioTrackMatchMaxPixelDistance * parameters_.vioTrackMatchMaxPixelDistance;
        // Reset on every call: claims never carry over between key frames.
        taken_.assign(keyPoints.size(), 0);
        const double focalLength = frameSet.cameraAt(0, frames_)->getFocalLength();
        std::size_t count = 0;
        for (const Feature& f : features) {
            // Writing !(depth > 0) also rejects a NaN depth. Only tracks whose first point lies in
            // camera 0 are used, because the key points are from that image.
            if (!(f.depth > 0) || f.cameraIndex[0] != 0) continue;
            const auto track = trackToMapPoint.find(f.id);
            // The track's map point must already be observed by this key frame, as
            // createFromTracks arranges.
            if (track == trackToMapPoint.end() || !map.hasObservation(keyFrame.id, track->second)) continue;
            const std::optional<std::uint64_t> k = nearestFreeKeyPoint(keyPoints, f.pixel[0], limit);
            if (!k) continue;
            taken_[*k] = 1;
            ++count;
            if (merge_) {
                mergeKeyPointMapPoint(map, keyPointMapPoints, *k, track->second);
            } else {
                lendDescriptors(map, keyPoints, *k, keyFrame, track->second, focalLength);
            }
        }
        return count;
    }

private:
    // The untaken key point with a first descriptor of octave 0 (or below)
    // nearest to `pixel`, when nearer than sqrt(limit).
    std::optional<std::uint64_t> nearestFreeKeyPoint(
        const KeyPointDescriptors& keyPoints, const Feature::Point& pixel, float limit) const {
        std::optional<std::uint64_t> best;
        float bestDistance = 0;
        for (std::uint64_t k = 0; k < keyPoints.size(); ++k) {
            if (taken_[k]) continue;
            const KeyPointDescriptors::Range descriptors = keyPoints.descriptorsOf(k);
            // Key points whose first descriptor comes from a coarser pyramid level are skipped,
            // since their position is less precise than a track's pixel.
            if (descriptors.size() == 0 || (*descriptors.begin()).level > 0) continue;
            const DescriptorKeyPoint& p = keyPoints.keyPoint(k);
            const double dx = static_cast<double>(p.x) - pixel.x;
            const double dy = static_cast<double>(p.y) - pixel.y;
            const auto distance = static_cast<float>(dx * dx + dy * dy);
            if (!best || distance < bestDistance) {
                best = k;
                bestDistance = distance;
            }
        }
        // The test is strict, so a key point exactly at the limit does not match.
        if (best && bestDistance < limit) return best;
        return std::nullopt;
    }

    // The map point triangulated from the key point joins the track's map
    // point m: its descriptors move over and it leaves the map.
    static void mergeKeyPointMapPoint(Map& map, const std::vector<int>& keyPointMapPoints, std::uint64_t k, int m) {
        // No entry, -1, the track's own point or a point already removed leaves the map unchanged.
        if (k >= keyPointMapPoints.size()) return;
        const int b = keyPointMapPoints[k];
        if (b < 0 || b == m || !map.hasMapPoint(b)) return;
        for (const DescriptorObservationView& view : map.descriptorObservations(b)) {
            map.addDescriptorFrom(m, view, map.descriptorBytes());
        }
        map.removeMapPoint(b);
    }

    // The track's map point m takes the key point's descriptors, seen from
    // the key frame, and the key frame's observation of it that distance.
    void lendDescriptors(Map& map, const KeyPointDescriptors& keyPoints, std::uint64_t k, const KeyFrame& keyFrame,
        int m, double focalLength) const {
        const Eigen::Vector3f d = (map.mapPoint(m).position - keyFrame.mapPose.translation).cast<float>();
        const float distance = d.norm();
        // The clamp avoids dividing by zero when the point sits at the key frame's position.
        const Eigen::Vector3f direction = d / std::max(1e-6f, distance);
        // The key frame's observation of m takes the straight-line distance to the point as its
        // depth.
        map.observation(keyFrame.id, m).depth = distance;
        DescriptorObservation values;
        values.directionX = direction.x();
        values.directionY = direction.y();
        values.directionZ = direction.z();
        values.scale = 0;
        for (const DescriptorRef descriptor : keyPoints.descriptorsOf(k)) {
            // log(scale^level · distance / focal), e.g. factor 1.2, level 1, distance 3, focal 600
            // give log(0.006) ≈ −5.12. A zero distance makes the log infinite, which is stored as
            // −1.
            const float term = std::log(std::pow(parameters_.orbScaleFactor, static_cast<float>(descriptor.level)) *
                distance / static_cast<float>(focalLength));
            values.logDistance = std::isfinite(term) ? term : -1.0f;
            map.addDescriptor(m, values, descriptor.bytes, descriptor.length);
        }
    }

    const odometry::ParametersSlam& parameters_;
    const bool merge_;
    std::vector<int> taken_;
    tracker::FrameSet::FrameList frames_;
};

}  // namespace

std::unique_ptr<VioMapPointMatcher> VioMapPointMatcher::build(bool merge, const odometry::ParametersSlam& parameters) {
    return std::make_unique<VioMapPointMatcherImpl>(merge, parameters);
}

}  // namespace slam
