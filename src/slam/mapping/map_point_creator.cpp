#include "slam/mapping/map_point_creator.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "slam/descriptors/descriptors.hpp"
#include "slam/mapping/deduplicator.hpp"
#include "slam/mapping/descriptor_tracker_map_point_creator.hpp"
#include "slam/mapping/vio_map_point_matcher.hpp"
#include "slam/search/map_search.hpp"
#include "slam/search/reprojection_search.hpp"
#include "slam/triangulation/triangulator.hpp"
#include "tracker/frames/frame.hpp"

namespace slam {
namespace {

// Two map points a key frame observes closer than this (pixels, one camera)
// are one point seen twice.
constexpr float kSamePixelRadius = 1.0f;
// Stored key frames whose points join the local-map candidates in a fixed
// map: at most this many nearest, within this distance (m) and with optical
// axes at most 60 degrees apart.
constexpr std::size_t kNearbyKeyFrames = 5;
constexpr double kNearbyDistance = 2.0;
constexpr double kNearbyMinAxisCosine = 0.5;

class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(int* nextMapPointId, const tracker::FrameSet& frameSet, const odometry::Parameters& parameters)
        : parameters_(parameters), detectorParameters_(keyFrameDetectorParameters(parameters)) {
        tracker::FrameSet::FrameList frames;
        frameSet.getVioFrames(frames);
        if (frames.empty() || !frames.front()) throw std::out_of_range("invalid vector subscript");
        stereo_ = frames.size() == 2;
        descriptors_ = Descriptors::build(parameters);
        reprojectionSearch_ = ReprojectionSearch::build(parameters.slam);
        mapSearch_ = MapSearch::build();
        matcher_ = VioMapPointMatcher::build(stereo_, parameters.slam);
        if (frameSet.usesDerivedFrames()) {
            descriptorTrackerCreator_ = DescriptorTrackerMapPointCreator::build(nextMapPointId, parameters);
        } else if (parameters.slam.slamKeyPointCount != 0) {
            triangulator_ = Triangulator::build(frameSet, nextMapPointId, parameters);
            detector_ = descriptors_->createDetector(frames.front()->getWidth(), frames.front()->getHeight(),
                parameters.slam.slamKeyPointCount, 0, detectorParameters_);
        }
    }

    int createMapPoints(Map& map, KeyFrame& keyFrame, const KeyFrame* previous, const tracker::FrameSet& frameSet,
        const std::vector<tracker::Feature>* features, const Camera& camera, float focalLength, int secondCameraId,
        TrackMap& trackToMapPoint, TrackMap& mapPointToTrack, const util::SE3& keyFrame_T_previous,
        bool mergeDuplicates, bool allCameras) override {
        if (descriptorTrackerCreator_) {
            return static_cast<int>(descriptorTrackerCreator_->processSlamDescriptorTracker(
                map, keyFrame, previous != nullptr, keyFrame_T_previous, trackToMapPoint, mapPointToTrack, frameSet));
        }
        if (!detector_) return 0;
        const cv::Mat* image = frameSet.bitmapAt(0, frames_);
        KeyPointDescriptors& keyPoints = map.keyFrameFeaturesOrCreate(keyFrame.id).forCamera(camera.id);
        if (!image) return 0;
        detector_->detect(*image, keyPoints, nullptr);

        std::size_t result = 0;
        if (stereo_ && frameSet.frameCount(frames_) >= 2) {
            result += static_cast<std::size_t>(triangulator_->triangulateStereo(map, frameSet, camera,
                map.camera(secondCameraId), focalLength, keyPoints, leftover_, createdIds_, keyFrame));
            if (features) {
                matcher_->matchTracks(map, frameSet, *features, keyPoints, createdIds_, keyFrame, trackToMapPoint);
            }
            keyPoints = leftover_;
            if (previous && map.hasKeyFrameFeatures(previous->id) && parameters_.slam.slamStereoLocalMapSearch) {
                result += searchLocalMapByReprojection(map, keyFrame, camera);
            }
            if (parameters_.slam.slamStereoTemporalTriangulation) {
                result += triangulateTemporal(map, keyFrame, previous, camera, focalLength, keyFrame_T_previous);
            }
            for (const Camera& c : map.cameras()) {
                if (c.id != camera.id && !allCameras) continue;
                result += deduplicateLocalMapByReprojection(
                    map, keyFrame, nullptr, frameSet, mapPointToTrack, c, false, mergeDuplicates);
            }
        } else {
            createdIds_.clear();
            if (features) {
                matcher_->matchTracks(map, frameSet, *features, keyPoints, createdIds_, keyFrame, trackToMapPoint);
            }
            result += searchLocalMapByReprojection(map, keyFrame, camera);
            result += triangulateTemporal(map, keyFrame, previous, camera, focalLength, keyFrame_T_previous);
        }
        mergeSamePixelPoints(map, keyFrame, trackToMapPoint, mapPointToTrack);
        return static_cast<int>(result);
    }

    std::size_t searchLocalMapByReprojection(Map& map, KeyFrame& keyFrame, const Camera& camera) override {
        KeyPointDescriptors& keyPoints = map.keyFrameFeaturesOrCreate(keyFrame.id).forCamera(camera.id);
        records_.clear();
        recordKeyPoint_.clear();
        const DescriptorObservation unset{0, 0, 0, 0, -1};
        for (std::uint64_t k = 0; k < keyPoints.size(); ++k) {
            const DescriptorKeyPoint& p = keyPoints.keyPoint(k);
            for (const DescriptorRef descriptor : keyPoints.descriptorsOf(k)) {
                records_.emplace_back(p.x, p.y, static_cast<int>(k), unset, descriptor.bytes);
                recordKeyPoint_.push_back(k);
            }
        }
        collectNeighbourhood(map, keyFrame, keyFrame.previous ? *keyFrame.previous : keyFrame);
        search(map, keyFrame, camera);

        matched_.assign(keyPoints.size(), 0);
        std::size_t count = 0;
        for (const cv::DMatch& match : matches_) {
            const KeyPointWithDescriptorObservation& record = records_.at(static_cast<std::size_t>(match.queryIdx));
            const float pixel[2] = {record.x, record.y};
            float model[2];
            if (!camera.model->pixelToNormalized(pixel, model)) continue;
            MapPointObservation& o = map.addObservation(keyFrame.id, match.trainIdx);
            o.depth = -1;
            o.flag = false;
            o.pixels = {{camera.id, model[0], model[1]}};
            matched_[recordKeyPoint_[static_cast<std::size_t>(match.queryIdx)]] = 1;
            ++count;
        }
        unmatched_.clear();
        for (std::uint64_t k = 0; k < keyPoints.size(); ++k) {
            if (!matched_[k]) unmatched_.appendFrom(keyPoints, k);
        }
        keyPoints = unmatched_;
        return count;
    }

    std::size_t deduplicateLocalMapByReprojection(Map& map, KeyFrame& keyFrame, const KeyFrame* other,
        const tracker::FrameSet&, const TrackMap& skip, const Camera& camera, bool useSkip, bool merge) override {
        records_.clear();
        for (const MapPointObservation& o : map.observationsOfKeyFrame(keyFrame.id)) {
            const int t = o.mapPointId;
            if (useSkip && skip.contains(t)) continue;
            if (o.pixels.empty() || o.pixels.front().cameraId != camera.id) continue;
            const float model[2] = {o.pixels.front().x, o.pixels.front().y};
            float pixel[2];
            if (!camera.model->normalizedToPixel(model, pixel)) continue;
            if (map.observerCount(t) > 1) continue;
            for (const DescriptorObservationView& view : map.descriptorObservations(t)) {
                records_.emplace_back(pixel[0], pixel[1], t, view.observation(), view.descriptor());
            }
        }
        if (records_.empty()) return 0;
        collectNeighbourhood(map, keyFrame, other ? *other : keyFrame.previous ? *keyFrame.previous : keyFrame);
        search(map, keyFrame, camera);

        std::size_t count = 0;
        for (const cv::DMatch& match : matches_) {
            const int t = records_.at(static_cast<std::size_t>(match.queryIdx)).keyPointId;
            const int o = match.trainIdx;
            if (!map.hasObservation(keyFrame.id, t) || !map.hasMapPoint(o)) continue;
            if (merge) {
                map.mapPoint(t).position = map.mapPoint(o).position;
                observers_.assign(map.observers(o).begin(), map.observers(o).end());
                for (const int k : observers_) copyObservation(map, k, o, t);
                map.removeMapPoint(o);
            } else {
                copyObservation(map, keyFrame.id, t, o);
                map.removeObservation(keyFrame.id, t);
            }
            ++count;
        }
        return count;
    }

private:
    struct SeenPixel {
        int cameraId;
        float x, y;
        int mapPointId;
    };

    // Map points the key frame observes at the same pixel of one camera (a
    // track's point and a key point's, or points merged elsewhere) become
    // one: the oldest (lowest id) stays, the others merge into it through
    // the deduplicator; a track of a removed point moves to the kept point
    // unless that has a track of its own.
    void mergeSamePixelPoints(
        Map& map, const KeyFrame& keyFrame, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack) {
        seenPixels_.clear();
        for (const MapPointObservation& o : map.observationsOfKeyFrame(keyFrame.id)) {
            for (const PixelObservation& p : o.pixels) {
                if (!map.hasCamera(p.cameraId)) continue;
                const float model[2] = {p.x, p.y};
                float pixel[2];
                if (!map.camera(p.cameraId).model->normalizedToPixel(model, pixel)) continue;
                seenPixels_.push_back({p.cameraId, pixel[0], pixel[1], o.mapPointId});
            }
        }
        std::sort(seenPixels_.begin(), seenPixels_.end(), [](const SeenPixel& a, const SeenPixel& b) {
            return a.cameraId != b.cameraId ? a.cameraId < b.cameraId : a.x < b.x;
        });
        keptOf_.clear();
        const float r2 = kSamePixelRadius * kSamePixelRadius;
        for (std::size_t i = 0; i < seenPixels_.size(); ++i) {
            const SeenPixel& a = seenPixels_[i];
            for (std::size_t j = i + 1; j < seenPixels_.size(); ++j) {
                const SeenPixel& b = seenPixels_[j];
                if (b.cameraId != a.cameraId || b.x - a.x >= kSamePixelRadius) break;
                const float dy = b.y - a.y;
                if ((b.x - a.x) * (b.x - a.x) + dy * dy >= r2) continue;
                const int ra = keptPoint(a.mapPointId);
                const int rb = keptPoint(b.mapPointId);
                if (ra != rb) keptOf_[std::max(ra, rb)] = std::min(ra, rb);
            }
        }
        if (keptOf_.empty()) return;
        mergeRecords_.clear();
        for (const auto& entry : keptOf_) mergeRecords_.emplace_back(keptPoint(entry.first), entry.first, 0.0f);
        // In id order, so that the map changes alike in every run.
        std::sort(mergeRecords_.begin(), mergeRecords_.end(),
            [](const cv::DMatch& a, const cv::DMatch& b) { return a.trainIdx < b.trainIdx; });
        for (const cv::DMatch& r : mergeRecords_) moveTrack(r.trainIdx, r.queryIdx, trackToMapPoint, mapPointToTrack);
        deduplicator_->deduplicate(map, mergeRecords_);
    }

    // The point that `id` merges into (itself when none).
    int keptPoint(int id) const {
        for (auto it = keptOf_.find(id); it != keptOf_.end(); it = keptOf_.find(id)) id = it->second;
        return id;
    }

    static void moveTrack(int removed, int kept, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack) {
        const auto link = mapPointToTrack.find(removed);
        if (link == mapPointToTrack.end()) return;
        const int track = link->second;
        mapPointToTrack.erase(link);
        if (mapPointToTrack.contains(kept)) {
            trackToMapPoint.erase(track);
            return;
        }
        trackToMapPoint[track] = kept;
        mapPointToTrack[kept] = track;
    }

    // The candidates for `keyFrame`: the map points covisible with
    // `reference`; in a map held fixed, those of the stored key frames near
    // it too, when there are none or when the stored map's passes were joined
    // by a loop closure.
    void collectNeighbourhood(const Map& map, const KeyFrame& keyFrame, const KeyFrame& reference) {
        collectCandidates(map, reference, &reference != &keyFrame);
        if (!parameters_.slam.fixedMap || !keyFrame.previous) return;
        if (candidates_.empty() || storedPassesJoined(map, *keyFrame.previous)) collectNearbyCandidates(map, keyFrame);
    }

    // Whether the stored map holds a loop closure, decided once, when first
    // asked: between key frames older than the asking key frame's previous
    // one (the run's own edges left out; the run keeps only its newest key
    // frame). A loop closure joins the passes over one place, so that the key
    // frames near the pose hold the points the covisible ones hold, where
    // they add matches. Without one a second pass holds a drifted copy of the
    // place, whose matches pull the run off.
    bool storedPassesJoined(const Map& map, const KeyFrame& previous) {
        if (!storedPassesJoined_) storedPassesJoined_ = hasLoopClosureBefore(map, previous.id);
        return *storedPassesJoined_;
    }

    static bool hasLoopClosureBefore(const Map& map, int id) {
        for (const KeyFrame& k : map.keyFrames()) {
            if (k.id >= id) break;
            for (const LoopClosureEdge& edge : map.loopClosureEdgesOf(k.id)) {
                if (edge.to < id) return true;
            }
        }
        return false;
    }

    // Map points of the reference key frame's covisible key frames.
    void collectCandidates(const Map& map, const KeyFrame& reference, bool includeOwn) {
        candidates_.clear();
        seen_.clear();
        mapSearch_->findSecondNeighborMapPoints(
            map, reference,
            [&](int id) {
                if (seen_.insert(id).second) candidates_.push_back(id);
            },
            includeOwn, 1);
    }

    // In a map held fixed the run's key frames are dropped step by step, so
    // covisibility with the previous one reaches the map only while every
    // step has matched it: one step that misses would leave the map out of
    // reach until relocalisation. The points of the stored key frames that
    // look the same way from nearby reach it again, once the run is placed in
    // the map (a key frame with a previous one): before, its pose is the
    // odometry's, in another frame.
    void collectNearbyCandidates(const Map& map, const KeyFrame& keyFrame) {
        const Eigen::Vector3d axis = keyFrame.mapPose.rotationMatrix().col(2);
        const Eigen::Vector3d centre = keyFrame.mapPose.translation;
        nearby_.clear();
        for (const KeyFrame& k : map.keyFrames()) {
            if (k.id == keyFrame.id || (keyFrame.previous && k.id == keyFrame.previous->id)) continue;
            const double d2 = (k.mapPose.translation - centre).squaredNorm();
            if (d2 > kNearbyDistance * kNearbyDistance) continue;
            if (k.mapPose.rotationMatrix().col(2).dot(axis) < kNearbyMinAxisCosine) continue;
            nearby_.emplace_back(d2, k.id);
        }
        const std::size_t count = std::min(nearby_.size(), kNearbyKeyFrames);
        std::partial_sort(nearby_.begin(), nearby_.begin() + static_cast<std::ptrdiff_t>(count), nearby_.end());
        for (std::size_t i = 0; i < count; ++i) {
            for (int id : map.observedMapPoints(nearby_[i].second)) {
                if (seen_.insert(id).second) candidates_.push_back(id);
            }
        }
    }

    // records_ against candidates_ that the key frame does not observe yet.
    void search(const Map& map, const KeyFrame& keyFrame, const Camera& camera) {
        const int keyFrameId = keyFrame.id;
        reprojectionSearch_->searchByReprojection(
            map, keyFrame, camera, candidates_, records_,
            [&map, keyFrameId](const MapPoint& p) { return !map.hasObservation(keyFrameId, p.id); }, true, matches_);
    }

    std::size_t triangulateTemporal(Map& map, KeyFrame& keyFrame, const KeyFrame* previous, const Camera& camera,
        float focalLength, const util::SE3& keyFrame_T_previous) {
        if (!previous || !map.hasKeyFrameFeatures(previous->id)) return 0;
        const KeyFrameFeatures& before = map.keyFrameFeatures(previous->id);
        if (!before.hasCamera(camera.id)) return 0;
        const int created = triangulator_->triangulateWithKeyFrame(map, camera, focalLength, previous->id, keyFrame.id,
            before.camera(camera.id), map.keyFrameFeatures(keyFrame.id).camera(camera.id), keyFrame_T_previous);
        return static_cast<std::size_t>(created);
    }

    const odometry::Parameters& parameters_;
    // The detector keeps a reference to its parameters.
    const odometry::Parameters detectorParameters_;
    bool stereo_ = false;
    std::unique_ptr<Descriptors> descriptors_;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
    std::unique_ptr<MapSearch> mapSearch_;
    std::unique_ptr<VioMapPointMatcher> matcher_;
    std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTrackerCreator_;
    std::unique_ptr<Triangulator> triangulator_;
    std::unique_ptr<Descriptors::Detector> detector_;
    std::unique_ptr<Deduplicator> deduplicator_ = Deduplicator::build(parameters_.slam);

    tracker::FrameSet::FrameList frames_;
    KeyPointDescriptors leftover_;
    KeyPointDescriptors unmatched_;
    std::vector<int> createdIds_;
    std::vector<int> candidates_;
    absl::flat_hash_set<int> seen_;
    std::vector<std::pair<double, int>> nearby_;
    std::optional<bool> storedPassesJoined_;
    std::vector<KeyPointWithDescriptorObservation> records_;
    std::vector<std::uint64_t> recordKeyPoint_;
    std::vector<char> matched_;
    std::vector<cv::DMatch> matches_;
    std::vector<int> observers_;
    std::vector<SeenPixel> seenPixels_;
    absl::flat_hash_map<int, int> keptOf_;
    std::vector<cv::DMatch> mergeRecords_;
};

}  // namespace

odometry::Parameters keyFrameDetectorParameters(const odometry::Parameters& parameters) {
    // A corner found on several pyramid levels lands within a pixel or two of
    // itself once scaled to the full image, while key points of one level lie
    // far further apart.
    constexpr float kLevelMergeRadius = 3.0f;
    odometry::Parameters p = parameters;
    p.slam.orbMergeRadius = std::max(p.slam.orbMergeRadius, kLevelMergeRadius);
    return p;
}

std::unique_ptr<MapPointCreator> MapPointCreator::build(
    int* nextMapPointId, const tracker::FrameSet& frameSet, const odometry::Parameters& parameters) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, frameSet, parameters);
}

}  // namespace slam
