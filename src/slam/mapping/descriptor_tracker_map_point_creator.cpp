/*
 * Creates map points for key frames that carry descriptor key points. A private descriptor tracker
 * follows the first two VIO frames from key frame to key frame, guided by KeyFramePrediction,
 * which projects each point from its map point or from a fixed depth. The tracker's output goes to
 * VioMapPointCreator as a SlamInput. When key-frame features are stored, the newly created
 * key-point links are then matched against the stored ones and duplicate map points go to the
 * Deduplicator. The tracker is built on the first call, and the member vectors are reused as
 * scratch space between calls.
 */
#include "slam/mapping/descriptor_tracker_map_point_creator.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "slam/mapping/deduplicator.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/variants/descriptor_tracker.hpp"

namespace slam {

// The previous key frame's world pose is composed once here, so each prediction call only has to
// choose between two matrices.
KeyFramePrediction::KeyFramePrediction(const Map& map, const TrackMap& trackToMapPoint,
    const util::SE3& world_T_keyFrame, const util::SE3& keyFrame_T_previous, const Eigen::Matrix4d& imuToFirstCamera,
    double stereoPredictionDepth)
    : map_(map),
      trackToMapPoint_(trackToMapPoint),
      world_T_keyFrame_(world_T_keyFrame.matrix()),
      world_T_previous_((world_T_keyFrame * keyFrame_T_previous).matrix()),
      imuToFirstCamera_(imuToFirstCamera),
      depth_(stereoPredictionDepth) {}

void KeyFramePrediction::operator()(const std::vector<tracker::Feature::Point>& points,
    const std::vector<std::int32_t>& trackIds, const tracker::Frame* from, const tracker::Frame* to, int fromPrevious,
    int toPrevious, std::vector<tracker::Feature::Point>& predicted) const {
    // Exactly one output is pushed per input point, in order, so predicted[i] always belongs to
    // points[i].
    predicted.clear();
    // Key-frame coordinates are those of the first camera: C_0 * inverse(C_a)
    // takes camera a's coordinates into them (C_i: IMU to camera i).
    const Eigen::Matrix4d world_T_from =
        (fromPrevious ? world_T_previous_ : world_T_keyFrame_) * imuToFirstCamera_ * from->getImuToCamera().inverse();
    // This is the inverse chain: world coordinates to key-frame (first-camera) coordinates to
    // frame b's camera.
    const Eigen::Matrix4d to_T_world = to->getImuToCamera() * imuToFirstCamera_.inverse() *
        (toPrevious ? world_T_previous_ : world_T_keyFrame_).inverse();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const tracker::Feature::Point u = points[i];
        Eigen::Vector3d X;
        bool placed = false;
        // trackIds.at throws if it is shorter than points.
        const auto known = trackToMapPoint_.find(trackIds.at(i));
        // A track's map point is used only while it is still in the map; a stale link falls back
        // to the depth guess.
        if (known != trackToMapPoint_.end() && map_.hasMapPoint(known->second)) {
            X = map_.mapPoint(known->second).position;
            placed = true;
        } else {
            Eigen::Vector3d ray;
            if (from->camera->pixelToRay(Eigen::Vector2d(u.x, u.y), ray)) {
                // For example, a ray (0, 0, 1) with depth 2 gives the point (0, 0, 2) in frame a's
                // camera, which is then taken to world coordinates.
                X = (world_T_from * (depth_ * ray).homogeneous()).head<3>();
                placed = true;
            }
        }
        Eigen::Vector2d pixel;
        if (placed && to->camera->rayToPixel((to_T_world * X.homogeneous()).head<3>(), pixel)) {
            predicted.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
        } else {
            // A point that cannot be placed or projected keeps its own pixel, so the tracker
            // searches where the point was.
            predicted.push_back(u);
        }
    }
}

namespace {

class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
public:
    DescriptorTrackerMapPointCreatorImpl(int* nextMapPointId, const odometry::Parameters& parameters)
        : parameters_(parameters),
          deduplicator_(Deduplicator::build(parameters.slam)),
          vioCreator_(VioMapPointCreator::build(nextMapPointId, parameters)) {}

    std::size_t processSlamDescriptorTracker(Map& map, KeyFrame& keyFrame, bool track, const util::SE3& motion,
        TrackMap& trackToMapPoint, TrackMap& mapPointToTrack, const tracker::FrameSet& frameSet) override {
        frameSet.getVioFrames(scratch_);
        // Only the first two VIO frames are used; there are fewer if the frame set has fewer.
        frames_.assign(scratch_.begin(),
            scratch_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(scratch_.size(), 2)));
        // The tracker is built from the frame set of the first call and kept for all later calls.
        if (!tracker_) buildTracker(frameSet);
        // This clear matters: without track, the SlamInput below carries no features or
        // descriptors.
        tracked_.features.clear();
        tracked_.descriptors.clear();
        if (track) {
            // The prediction holds references to map and trackToMapPoint, and it is used only
            // during the track call below.
            const KeyFramePrediction prediction(map, trackToMapPoint, keyFrame.mapPose, motion,
                frames_.at(0)->getImuToCamera(), parameters_.tracker.stereoPredictionDepth);
            // std::cref makes the predictor refer to this local prediction instead of copying it,
            // so the predictor must not outlive this block.
            const tracker::FlowPredictor predictor = std::cref(prediction);
            tracker_->track(frames_, predictor, frameSet.frameNumber, tracked_, nullptr);
        }
        SlamInput input;
        input.frameIndex = frameSet.frameNumber;
        input.features = std::move(tracked_.features);
        input.descriptors = std::move(tracked_.descriptors);
        tracked_.features.clear();
        // After a move the vectors' state is unspecified, so they are cleared to start empty for
        // the next call.
        tracked_.descriptors.clear();
        // Cleared so that it holds only the links made by this call's createFromTracks.
        createdLinks_.clear();
        vioCreator_->createFromTracks(map, keyFrame, trackToMapPoint, mapPointToTrack, createdLinks_, frames_, input);
        // Merging needs tracking to have continued and features stored for this key frame;
        // otherwise there is nothing to match against.
        if (parameters_.slam.storeKeyFrameFeatures && track && map.hasKeyFrameFeatures(keyFrame.id)) {
            storedLinks_ = map.keyFrameFeatures(keyFrame.id).single();
            mergeDuplicates(map, trackToMapPoint, mapPointToTrack);
        }
        // The result is always 1.
        return 1;
    }

private:
    void buildTracker(const tracker::FrameSet& frameSet) {
        std::vector<tracker::FramePairOverlap> found;
        tracker::findFrameOverlaps(frameSet, frames_, found);
        std::vector<tracker::OverlapRect> overlaps;
        for (const tracker::FramePairOverlap& o : found) {
            overlaps.push_back({o.viewerPosition, o.otherPosition, o.x0, o.y0, o.x1, o.y1});
        }
        tracker_ = tracker::DescriptorTracker::build(
            static_cast<tracker::FrameDescriptorKind>(frameSet.getDescriptorKind()), false, overlaps, parameters_);
    }

    // A created link naming the same key point as a stored one merges the
    // created map point into the stored one.
    void mergeDuplicates(Map& map, TrackMap& trackToMapPoint, TrackMap& mapPointToTrack) {
        // Links are keyed by (first, second), which identifies the key point; third holds the map
        // point id.
        const auto byKeyPoint = [](const FrameTrackRecord& a, const FrameTrackRecord& b) {
            return std::make_pair(a.first, a.second) < std::make_pair(b.first, b.second);
        };
        // Both lists are sorted by the same key so that one merge-like walk finds every pair of
        // equal keys. For example, created (0, 5, 40) meets stored (0, 5, 12) and gives a record
        // that keeps 12 and removes 40.
        std::stable_sort(createdLinks_.begin(), createdLinks_.end(), byKeyPoint);
        std::stable_sort(storedLinks_.begin(), storedLinks_.end(), byKeyPoint);
        merged_.clear();
        records_.clear();
        auto created = createdLinks_.begin();
        auto stored = storedLinks_.begin();
        while (created != createdLinks_.end() && stored != storedLinks_.end()) {
            if (byKeyPoint(*created, *stored)) {
                ++created;
            } else if (byKeyPoint(*stored, *created)) {
                ++stored;
            } else {
                const int n = created->third;
                const int e = stored->third;
                // Each map point takes part in at most one record per pass. This means a kept
                // point is never also removed by another record, and the stored point must still
                // exist.
                if (n != e && map.hasMapPoint(e) && !merged_.contains(n) && !merged_.contains(e)) {
                    // The record is built as queryIdx = kept stored point and trainIdx = removed
                    // created point. The distance is unused by the Deduplicator.
                    records_.emplace_back(e, n, std::numeric_limits<float>::max());
                    const auto track = mapPointToTrack.find(n);
                    // The removed point's track is unlinked from both maps so that the track no
                    // longer names a point about to leave the map.
                    if (track != mapPointToTrack.end()) {
                        trackToMapPoint.erase(track->second);
                        mapPointToTrack.erase(track);
                    }
                    merged_.insert(n);
                    merged_.insert(e);
                }
                // Advancing both sides pairs repeated keys one to one, in sorted order.
                ++created;
                ++stored;
            }
        }
        // The kept ids were checked by hasMapPoint above, so the deduplicator's up-front existence
        // check passes.
        if (!records_.empty()) deduplicator_->deduplicate(map, records_);
    }

    // This is a reference: the parameters passed to build must outlive the creator.
    const odometry::Parameters& parameters_;
    std::unique_ptr<Deduplicator> deduplicator_;
    std::unique_ptr<VioMapPointCreator> vioCreator_;
    std::unique_ptr<tracker::DescriptorTracker> tracker_;
    tracker::FrameSet::FrameList scratch_;
    std::vector<const tracker::Frame*> frames_;
    tracker::DescriptorTracker::Output tracked_;
    std::vector<FrameTrackRecord> createdLinks_;
    std::vector<FrameTrackRecord> storedLinks_;
    absl::flat_hash_set<int> merged_;
    std::vector<cv::DMatch> records_;
};

}  // namespace

std::unique_ptr<DescriptorTrackerMapPointCreator> DescriptorTrackerMapPointCreator::build(
    int* nextMapPointId, const odometry::Parameters& parameters) {
    return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(nextMapPointId, parameters);
}

}  // namespace slam
