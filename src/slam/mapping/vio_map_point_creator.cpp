/*
 * Gives each odometry track of a key-frame input one map point in the shared map, and records
 * which track made which map point. createFromTracks runs every feature through observe, which
 * takes the position from the first point's depth, from a second point in the same key frame, or
 * by triangulating against an earlier key frame that is still pending. A feature whose position
 * stays unknown has its normalized pixels stored in pending_ under its track, and attachPending
 * turns those into observations once the point exists. cameraPoses_, observation_, handled_ and
 * presentTracks_ are scratch state rebuilt on every call; pending_ is the only state that lasts
 * from one call to the next.
 */
#include "slam/mapping/vio_map_point_creator.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "slam/mapping/descriptor_view.hpp"
#include "tracker/cameras/camera.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace slam {
namespace {

using tracker::Feature;

// An observation made before its track had a position.
struct PendingObservation {
    // Only kept while the key frame exists: attachPending and triangulate skip entries whose key
    // frame findKeyFrame no longer returns.
    int keyFrameId = 0;
    // Normalized model coordinates as observe stores them, first valid point first.
    std::vector<PixelObservation> pixels;
};

// The world pose of map camera `cameraId` in a key frame at `keyFramePose`.
util::SE3 cameraWorldPose(const Map& map, const util::SE3& keyFramePose, int cameraId) {
    // keyFramePose * camera.pose⁻¹ gives the camera's world pose. Map camera ids and feature
    // camera indices are used interchangeably throughout, so camera i must be vioFrames[i]'s
    // camera.
    return keyFramePose * map.camera(cameraId).pose.inverse();
}

class VioMapPointCreatorImpl : public VioMapPointCreator {
public:
    VioMapPointCreatorImpl(int* nextMapPointId, const odometry::Parameters& parameters)
        : parameters_(parameters), nextMapPointId_(nextMapPointId) {}

    void createFromTracks(Map& map, KeyFrame& keyFrame, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack,
        std::vector<FrameTrackRecord>& createdLinks, const std::vector<const tracker::Frame*>& vioFrames,
        const SlamInput& input) override {
        if (!parameters_.slam.mapPointsFromVioTracks) return;
        // One world pose per VIO frame, indexed like f.cameraIndex; observe reads it to place
        // depth-based positions.
        cameraPoses_.clear();
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            cameraPoses_.push_back(cameraWorldPose(map, keyFrame.mapPose, static_cast<int>(i)));
        }
        handled_.clear();
        presentTracks_.clear();
        // Descriptors are used only when there is exactly one entry per feature, so entry n lines
        // up with features[n].
        const bool withDescriptors = input.descriptors.size() == input.features.size();
        for (std::size_t n = 0; n < input.features.size(); ++n) {
            const Feature& f = input.features[n];
            presentTracks_.insert(f.id);
            // Every feature counts as present, even one that yields no map point, so its track
            // mapping survives forgetAbsentTracks.
            const std::optional<int> m = observe(map, keyFrame, f, vioFrames, trackToMapPoint, mapPointToTrack);
            // When two features resolve to the same map point, only the first adds an observation,
            // links and descriptors.
            if (!m || !handled_.insert(*m).second) continue;
            if (parameters_.slam.storeKeyFrameFeatures) appendLinks(f, *m, createdLinks);
            MapPointObservation& stored = map.addObservation(keyFrame.id, *m);
            // This copies the observation that observe just filled in. mapPointId is written
            // afterwards because the copy overwrote the value addObservation had set.
            stored = observation_;
            stored.mapPointId = *m;
            if (withDescriptors) addTrackDescriptors(map, *m, f, input.descriptors, n, cameraPoses_, vioFrames);
        }
        // This must run after the loop, because the loop fills presentTracks_.
        forgetAbsentTracks(trackToMapPoint, mapPointToTrack);
    }

private:
    // Fills observation_ from the feature's valid points and finds the
    // track's map point, creating it when its position is known now. None
    // when the feature gives no pixel or the point stays pending.
    std::optional<int> observe(Map& map, const KeyFrame& keyFrame, const Feature& f,
        const std::vector<const tracker::Frame*>& vioFrames, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack) {
        // Reset for each feature so that pixels from the previous feature never leak into this
        // one.
        observation_ = MapPointObservation();
        observation_.depth = f.depth;
        std::optional<Eigen::Vector3d> position;
        for (int j = 0; j < 2; ++j) {
            if (!Feature::isValid(f.status[j])) continue;
            const int c = f.cameraIndex[j];
            const Camera& camera = map.camera(c);
            const float pixel[2] = {f.pixel[j].x, f.pixel[j].y};
            float model[2];
            if (!camera.model->pixelToNormalized(pixel, model)) continue;
            // Only the first point's depth places the point: the ray through its pixel, scaled by
            // f.depth, moved into the world by camera c's pose.
            if (j == 0 && f.depth > 0) {
                Eigen::Vector3d ray;
                if (vioFrames.at(static_cast<std::size_t>(c))
                        ->camera->pixelToRay(Eigen::Vector2d(pixel[0], pixel[1]), ray)) {
                    position = cameraPoses_.at(static_cast<std::size_t>(c)).transformPoint(f.depth * ray);
                }
            }
            // The pixel is stored normalized, the form triangulateTwoViews expects.
            observation_.pixels.push_back({camera.id, model[0], model[1]});
        }
        if (observation_.pixels.empty()) return std::nullopt;

        const auto known = trackToMapPoint.find(f.id);
        // An unknown track draws a fresh id from the shared counter. That id is only recorded in
        // the track maps once the point is actually created below.
        const int m = known != trackToMapPoint.end() ? known->second : (*nextMapPointId_)++;
        if (map.hasMapPoint(m)) return m;
        // Only tried when depth gave no position; either a second view in this key frame or the
        // pending history supplies the other ray.
        if (!position) position = triangulate(map, keyFrame, f.id);
        if (!position) {
            // No observation is added now: the pixels wait here until a later input can place the
            // point.
            pending_[f.id].push_back({keyFrame.id, observation_.pixels});
            return std::nullopt;
        }
        map.createMapPoint(m).position = *position;
        trackToMapPoint[f.id] = m;
        mapPointToTrack[m] = f.id;
        // Called after the maps are updated, so earlier key frames gain their observations of m in
        // the same call that creates it.
        attachPending(map, f.id, m);
        return m;
    }

    std::optional<Eigen::Vector3d> triangulate(const Map& map, const KeyFrame& keyFrame, int track) const {
        const PixelObservation& p = observation_.pixels.front();
        const util::SE3 W = cameraWorldPose(map, keyFrame.mapPose, p.cameraId);
        // Two valid points in one feature (a stereo pair) triangulate within the key frame itself,
        // without needing history.
        if (observation_.pixels.size() > 1) {
            const PixelObservation& q = observation_.pixels[1];
            return triangulateTwoViews(map, W, p, cameraWorldPose(map, keyFrame.mapPose, q.cameraId), q);
        }
        const auto pending = pending_.find(track);
        if (pending == pending_.end()) return std::nullopt;
        // The earlier view of the same camera from the farthest position.
        double farthest = 0;
        const PendingObservation* best = nullptr;
        util::SE3 bestPose;
        for (const PendingObservation& o : pending->second) {
            const KeyFrame* earlier = map.findKeyFrame(o.keyFrameId, false);
            // Only earlier views through the same camera as this one's first point are considered.
            if (!earlier || o.pixels.front().cameraId != p.cameraId) continue;
            const util::SE3 V = cameraWorldPose(map, earlier->mapPose, p.cameraId);
            const double distance = (V.translation - W.translation).squaredNorm();
            if (distance > farthest) {
                farthest = distance;
                best = &o;
                bestPose = V;
            }
        }
        if (!best) return std::nullopt;
        return triangulateTwoViews(map, W, p, bestPose, best->pixels.front());
    }

    // The point seen at p by the camera at world pose Wp and at q by the
    // camera at Wq, in the world.
    std::optional<Eigen::Vector3d> triangulateTwoViews(const Map& map, const util::SE3& Wp, const PixelObservation& p,
        const util::SE3& Wq, const PixelObservation& q) const {
        const float pModel[2] = {p.x, p.y};
        const float qModel[2] = {q.x, q.y};
        Eigen::Vector3d rayP, rayQ;
        if (!map.camera(p.cameraId).model->pixelToUnitRay(pModel, rayP.data())) return std::nullopt;
        if (!map.camera(q.cameraId).model->pixelToUnitRay(qModel, rayQ.data())) return std::nullopt;
        Eigen::Vector3d point;
        // Wp⁻¹·Wq expresses q's camera in p's frame, so the point comes back in p's camera frame.
        // Points closer than minVisualPointDistance or farther than maxVisualPointDistance are
        // refused.
        if (!odometry::triangulateUnitRays(rayP, rayQ, (Wp.inverse() * Wq).matrix(),
                parameters_.odometry.minVisualPointDistance, parameters_.odometry.maxVisualPointDistance, point)) {
            return std::nullopt;
        }
        return Wp.transformPoint(point);
    }

    // The track's earlier observations of key frames that still exist become
    // observations of its new map point m.
    void attachPending(Map& map, int track, int m) {
        const auto pending = pending_.find(track);
        if (pending == pending_.end()) return;
        const Eigen::Vector3d position = map.mapPoint(m).position;
        for (const PendingObservation& o : pending->second) {
            const KeyFrame* earlier = map.findKeyFrame(o.keyFrameId, false);
            if (!earlier) continue;
            const util::SE3 V = cameraWorldPose(map, earlier->mapPose, o.pixels.front().cameraId);
            MapPointObservation& added = map.addObservation(o.keyFrameId, m);
            added.pixels = o.pixels;
            // flag is cleared on these late observations, unlike the current key frame's, which
            // take observe's default.
            added.flag = false;
            // Depth here is the distance from the earlier camera centre to the new point, not that
            // view's own measured depth.
            added.depth = static_cast<float>((position - V.translation).norm());
        }
        // The track's history is dropped once used, so it is attached only once.
        pending_.erase(pending);
    }

    static void appendLinks(const Feature& f, int m, std::vector<FrameTrackRecord>& links) {
        for (int j = 0; j < 2; ++j) {
            // Links need a camera and a key-point index. A point without a key-point index ends
            // the loop, so its second point is not linked either.
            if (f.cameraIndex[j] < 0) continue;
            if (f.pointIndex[j] < 0) break;
            if (!Feature::isValid(f.status[j])) continue;
            links.push_back(
                {static_cast<std::uint64_t>(f.cameraIndex[j]), static_cast<std::uint64_t>(f.pointIndex[j]), m});
        }
    }

    // The track maps keep only the tracks of this input.
    void forgetAbsentTracks(TrackMap& trackToMapPoint, TrackMap& mapPointToTrack) {
        // handled_ is reused here to hold the map points of the tracks still present.
        handled_.clear();
        for (const int track : presentTracks_) {
            const auto it = trackToMapPoint.find(track);
            if (it != trackToMapPoint.end()) handled_.insert(it->second);
        }
        // A map point keeps its reverse entry only if some present track still maps to it.
        absl::erase_if(mapPointToTrack, [&](const auto& entry) { return !handled_.contains(entry.first); });
        absl::erase_if(trackToMapPoint, [&](const auto& entry) { return !presentTracks_.contains(entry.first); });
    }

    const odometry::Parameters& parameters_;
    int* nextMapPointId_;
    absl::flat_hash_map<int, std::vector<PendingObservation>> pending_;
    absl::flat_hash_set<int> handled_;
    absl::flat_hash_set<int> presentTracks_;
    std::vector<util::SE3> cameraPoses_;
    MapPointObservation observation_;
};

}  // namespace

std::unique_ptr<VioMapPointCreator> VioMapPointCreator::build(
    int* nextMapPointId, const odometry::Parameters& parameters) {
    return std::make_unique<VioMapPointCreatorImpl>(nextMapPointId, parameters);
}

}  // namespace slam
