/*
 * Turns each SLAM input into a key frame. The frame is placed by the odometry pose through
 * mapTransform_, or by an odometry link accumulated from the newest stored key frame. It then gets
 * constraints, cameras and image info. With mapPointsFromVioTracks, valid features become
 * observations of map points looked up by track id, creating points from feature depth, and an
 * optional MapPointCreator runs after them. The track-to-map-point maps persist across key frames
 * and drop tracks the current key frame did not see. updateMapTransform moves the odometry-to-map
 * transform toward the one that puts the last odometry pose at a given map pose.
 */
#include "slam/mapping/key_frame_creator.hpp"

#include <algorithm>
#include <cstddef>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Geometry>

#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/mapping/descriptor_view.hpp"
#include "slam/mapping/map_point_creator.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace slam {
namespace {

using tracker::Feature;

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(
        int* nextMapPointId, const tracker::FrameSet& firstFrameSet, const odometry::Parameters& parameters)
        : slam_(parameters.slam),
          nextMapPointId_(nextMapPointId),
          rollingShutterDepth_(automaticAdapterIsCeres(parameters)) {
        // With derived frames, mapPointCreator_ stays null and process skips that step.
        if (!firstFrameSet.usesDerivedFrames()) {
            mapPointCreator_ = MapPointCreator::build(nextMapPointId, firstFrameSet, parameters);
        }
    }

    void process(Map& map, const SlamInput& input, bool notTracking) override {
        // Entry 0 is the newest trail entry; at() throws on an empty trail.
        const PoseTrailEntry& newest = input.poseTrail.at(0);
        const util::SE3 odometryPose = util::SE3::fromMatrix(newest.camera_T_world).inverse();
        // The id is consumed even when process returns early below.
        KeyFrame& keyFrame = map.beginKeyFrame(nextKeyFrameId_++);
        keyFrame.frameIndex = input.frameIndex;
        keyFrame.time = input.frameSet->time;
        keyFrame.previous = nullptr;
        if (slam_.useAbsolutePosePrior && input.hasAbsolutePose) {
            map.addConstraint(keyFrame.id) = KeyFrameConstraint::makeAbsolutePose(input.absolutePose);
        }
        // This is recorded first so that updateMapTransform aligns against this key frame's
        // odometry pose.
        lastOdometryPose_ = odometryPose;
        keyFrame.odometryPose = mapTransform_ * odometryPose;
        // This is the default placement; a successful linkToPrevious overwrites pose.
        util::SE3 pose = mapTransform_ * odometryPose;
        if (!slam_.fixedMap) map.addConstraint(keyFrame.id) = KeyFrameConstraint::makePosePrior();

        util::SE3 keyFrame_T_previous;
        // A link is attempted only while tracking and when the map already holds key frames.
        const bool linked =
            map.keyFrameCount() > 0 && !notTracking && linkToPrevious(map, input, keyFrame, pose, keyFrame_T_previous);
        // A missing link closes the chain, so the next link restarts from the stored key frame.
        if (!linked) chainOpen_ = false;
        // This lets the next call find this input's frame in its pose trail.
        previousTrailFrame_ = newest.frameNumber;
        lastKeyFrameId_ = keyFrame.id;

        keyFrame.mapPose = pose;
        // Only the map pose is flattened; odometryPose keeps its height.
        if (slam_.zeroKeyFrameHeight) keyFrame.mapPose.translation.z() = 0;
        input.frameSet->getVioFrames(frames_);
        vioFrames_.assign(frames_.begin(), frames_.end());
        addCameras(map);
        storeImageInfo(map, keyFrame, input);
        // Without VIO tracks, processing stops after cameras and image info, and the track maps
        // are left as they were.
        if (!slam_.mapPointsFromVioTracks) return;

        cameraPoses_.clear();
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            // The pose of camera i is pose * inverse(camera i relative to the first camera), as
            // set by addCameras.
            cameraPoses_.push_back(pose * map.camera(static_cast<int>(i)).pose.inverse());
        }
        seen_.clear();
        // rowTiming_ stays null unless the depth residuals model the rolling shutter.
        rowTiming_ = rollingShutterDepth_ ? rollingShutterInfo(keyFrame.id, map) : nullptr;
        // Descriptors are used only when there is exactly one entry per feature.
        const bool withDescriptors = input.descriptors.size() == input.features.size();
        for (std::size_t n = 0; n < input.features.size(); ++n) addTrack(map, keyFrame, input, n, withDescriptors);
        if (mapPointCreator_) {
            mapPointCreator_->createMapPoints(map, keyFrame, notTracking ? nullptr : keyFrame.previous, *input.frameSet,
                &input.features, map.camera(0), static_cast<float>(frames_.at(0)->camera->getFocalLength()), 1,
                trackToMapPoint_, mapPointToTrack_, keyFrame_T_previous, false, false);
        }
        // This runs after every feature, so seen_ holds all map points this key frame observed.
        forgetUnseenTracks();
    }

    void resetOdometryLink() override {}

    void setNextKeyFrameId(int id) override {
        // Ids must be positive and may never move backwards.
        if (id <= 0) util::throwCheckFailure(110);
        if (id < nextKeyFrameId_) util::throwCheckFailure(111);
        nextKeyFrameId_ = id;
    }

    void updateMapTransform(const util::SE3& keyFrameMapPose, bool immediate) override {
        const util::SE3& O = lastOdometryPose_;
        const Eigen::Matrix3d yaw = util::yawRotation((keyFrameMapPose * O.inverse()).rotationMatrix());
        Eigen::Matrix4d M = keyFrameMapPose.matrix();
        M.topLeftCorner<3, 3>() = yaw * O.rotationMatrix();
        // target * O equals M, so target maps the odometry pose to the key frame's position, with
        // O's rotation turned by yaw.
        const util::SE3 target = util::SE3::fromMatrix(M * O.inverse().matrix());
        if (immediate) {
            mapTransform_ = target;
            return;
        }
        // A b of 0 keeps the old transform and 1 jumps to target. For example, 0.25 moves a
        // quarter of the way in translation.
        const double b = slam_.mapTransformBlend;
        // Eigen's slerp takes the shorter arc and blends linearly when the
        // rotations are within rounding of each other.
        const Eigen::Quaterniond q = mapTransform_.rotation.normalized().slerp(b, target.rotation.normalized());
        const Eigen::Vector3d t = (1 - b) * mapTransform_.translation + b * target.translation;
        Eigen::Matrix4d blended = Eigen::Matrix4d::Identity();
        blended.topLeftCorner<3, 3>() = q.toRotationMatrix();
        blended.topRightCorner<3, 1>() = t;
        mapTransform_ = util::SE3::fromMatrix(blended);
    }

    void forgetTracks() override {
        trackToMapPoint_.clear();
        mapPointToTrack_.clear();
    }

    int trackIdOfMapPoint(int mapPointId) const override {
        const auto it = mapPointToTrack_.find(mapPointId);
        return it == mapPointToTrack_.end() ? -1 : it->second;
    }

private:
    // Links the key frame to the newest stored key frame with the odometry's
    // motion since it, and places it by that motion. False (no link) when
    // the previous input's frame is not in the pose trail: the odometry
    // dropped it (the trail keeps it while the key frame waits to be sent,
    // so this follows only an input the odometry dropped on losing tracking).
    bool linkToPrevious(
        Map& map, const SlamInput& input, KeyFrame& keyFrame, util::SE3& pose, util::SE3& keyFrame_T_previous) {
        // The newest key frame comes first; the caller's check ensures one exists.
        const KeyFrame& previous = *map.keyFramesReversed().begin();
        keyFrame.previous = &previous;
        const auto& trail = input.poseTrail;
        std::size_t r = 0;
        while (r < trail.size() && trail[r].frameNumber != previousTrailFrame_) ++r;
        if (r == trail.size()) {
            if (missingTrailWarning_.shouldPrint()) {
                util::warnf(
                    "SLAM key frame of frame %d: the previous key frame (frame %d) has left the odometry's pose "
                    "trail, so no odometry link joins them; the key frame is placed by the odometry-to-map "
                    "transform and held in the map by its points.",
                    input.frameIndex, previousTrailFrame_);
            }
            return false;
        }
        // The motion since the previous input, composed with the motion from
        // the stored key frame to that input when the input's pending key
        // frame was discarded.
        const bool fromStored = previous.id == lastKeyFrameId_ || !chainOpen_;
        if (fromStored) {
            linkPose_ = util::SE3();
            linkNoise_.fill(0);
        }
        // step maps frame r's camera coordinates to those of the newest frame.
        const util::SE3 step = util::SE3::fromMatrix(trail[0].camera_T_world * trail[r].camera_T_world.inverse());
        linkPose_ = step * linkPose_;
        // The noise of entries 0 to r - 1 is summed, and at least entry 0 when r is 0. For
        // example, r = 3 adds entries 0, 1 and 2.
        for (std::size_t e = 0; e < std::max<std::size_t>(r, 1); ++e) {
            for (std::size_t i = 0; i < linkNoise_.size(); ++i) linkNoise_[i] += static_cast<float>(trail[e].noise[i]);
        }
        chainOpen_ = true;
        // The new key frame is placed by inverting the accumulated motion from the stored key
        // frame.
        pose = previous.mapPose * linkPose_.inverse();
        keyFrame_T_previous = linkPose_;
        // An existing link between the two key frames is overwritten.
        map.odometryLinkOrCreate(previous.id, keyFrame.id) = KeyFrameLink::makeRelativePose(linkPose_, linkNoise_);
        return true;
    }

    void addCameras(Map& map) const {
        const Eigen::Matrix4d C0 = frames_.at(0)->getImuToCamera();
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const int id = static_cast<int>(i);
            // A camera is set up once, on the first key frame that has it, and is never updated
            // afterwards.
            if (map.hasCamera(id)) continue;
            Camera& camera = map.cameraOrCreate(id);
            camera.model = Camera::Model::wrapTrackerCamera(slam_, frames_[i]->camera);
            // This is camera i's pose relative to the first camera: C_i * inverse(C_0).
            camera.pose = util::SE3::fromMatrix(frames_[i]->getImuToCamera() * C0.inverse());
        }
    }

    void storeImageInfo(Map& map, const KeyFrame& keyFrame, const SlamInput& input) const {
        const tracker::Frame& first = *frames_.at(0);
        const double rollTime = first.getRollingShutter().shutterRollTimeSeconds;
        std::array<float, 2> reference{0, 0};
        // Without rolling-shutter info the reference stays zero, so the seconds per unit come out
        // as 0.
        if (slam_.storeRollingShutterInfo && rollTime > 0) {
            reference = map.camera(0).model->principalRowAndScale(first.getWidth(), first.getHeight());
        }
        KeyFrameImageInfo& info = map.keyFrameImageInfoOrCreate(keyFrame.id);
        info.angularVelocity = input.angularVelocity;
        info.velocity = input.velocity;
        info.rollingShutterReference = reference[0];
        // For example, a roll time of 0.03 s, scale 2 and height 480 give 0.03 * 2 / 480 =
        // 0.000125.
        info.rollingShutterSecondsPerUnit =
            static_cast<float>(rollTime) * reference[1] / static_cast<float>(first.getHeight());
    }

    // The observation of feature n's track; its map point when it has none
    // yet and the feature carries a depth.
    void addTrack(Map& map, const KeyFrame& keyFrame, const SlamInput& input, std::size_t n, bool withDescriptors) {
        const Feature& f = input.features[n];
        // A feature whose first point is invalid gives neither an observation nor a map point.
        if (!Feature::isValid(f.status[0])) return;
        MapPointObservation observation;
        observation.depth = f.depth;
        std::optional<Eigen::Vector3d> position;
        for (int j = 0; j < 2; ++j) {
            if ((j == 1 && !slam_.useSecondFeaturePoint) || !Feature::isValid(f.status[j])) continue;
            const int c = f.cameraIndex[j];
            const float pixel[2] = {f.pixel[j].x, f.pixel[j].y};
            float model[2];
            // Only pixels that the camera model can map are recorded.
            const bool modelled = map.camera(c).model->pixelToNormalized(pixel, model);
            if (modelled) observation.pixels.push_back({c, model[0], model[1]});
            Eigen::Vector3d ray;
            // Only the first point, with a positive depth, can give the map point its position.
            if (j == 0 && f.depth > 0 &&
                frames_.at(static_cast<std::size_t>(c))->camera->pixelToRay(Eigen::Vector2d(pixel[0], pixel[1]), ray)) {
                // The depth was seen as the feature's row was read.
                Eigen::Vector3d p = f.depth * ray;
                if (rowTiming_ != nullptr && modelled) {
                    p = rowTiming_->frameTimePoint(p, map.camera(c).model->readoutY(model));
                }
                position = cameraPoses_.at(static_cast<std::size_t>(c)).transformPoint(p);
            }
        }
        // With no mappable pixel, the track gets no observation and no map point for this key
        // frame.
        if (observation.pixels.empty()) return;
        if (Feature::isValid(f.status[1]) && observation.depth > 0) observation.flag = !slam_.useSecondFeaturePoint;

        const int m = mapPointOfTrack(map, f.id);
        // A map point gets at most one observation per key frame; a later feature naming the same
        // point returns here.
        if (!seen_.insert(m).second) return;
        if (!map.hasMapPoint(m)) {
            // A new map point needs a depth-based position; without one the id just drawn is left
            // unused.
            if (!position) return;
            map.createMapPoint(m).position = *position;
            trackToMapPoint_[f.id] = m;
            mapPointToTrack_[m] = f.id;
        }
        MapPointObservation& stored = map.addObservation(keyFrame.id, m);
        stored = observation;
        stored.mapPointId = m;
        // Descriptors are appended every time the point is observed, so they grow with each key
        // frame.
        if (withDescriptors) addTrackDescriptors(map, m, f, input.descriptors, n, cameraPoses_, vioFrames_);
    }

    // The track's map point; a new id when it has none or its map point is
    // gone.
    int mapPointOfTrack(const Map& map, int track) {
        const auto known = trackToMapPoint_.find(track);
        if (known != trackToMapPoint_.end()) {
            // A stale link is erased from both maps before a fresh id is drawn.
            if (map.hasMapPoint(known->second)) return known->second;
            mapPointToTrack_.erase(known->second);
            trackToMapPoint_.erase(known);
        }
        // The counter is shared with the other creators through the pointer, so ids stay unique
        // across them.
        return (*nextMapPointId_)++;
    }

    // Tracks whose map point this key frame did not observe lose their link.
    void forgetUnseenTracks() {
        for (auto it = trackToMapPoint_.begin(); it != trackToMapPoint_.end();) {
            if (seen_.contains(it->second)) {
                ++it;
                continue;
            }
            mapPointToTrack_.erase(it->second);
            trackToMapPoint_.erase(it++);
        }
    }

    const odometry::ParametersSlam& slam_;
    int* nextMapPointId_;
    // The optimisers' depth residuals model the rolling shutter; rowTiming_
    // is the current key frame's timing then (null without one).
    bool rollingShutterDepth_;
    const KeyFrameImageInfo* rowTiming_ = nullptr;
    int nextKeyFrameId_ = 1;
    std::unique_ptr<MapPointCreator> mapPointCreator_;
    // -1 means no key frame yet; this value matches no trail frame, so no link is attempted
    // against it.
    int previousTrailFrame_ = -1;
    // The link from the newest stored key frame to the last pending key frame
    // (lastKeyFrameId_), while chainOpen_.
    util::SE3 linkPose_;
    // Per-component noise summed over the trail entries spanned by linkPose_.
    PoseNoise linkNoise_{};
    int lastKeyFrameId_ = -1;
    bool chainOpen_ = false;
    util::SE3 mapTransform_;
    util::SE3 lastOdometryPose_;
    TrackMap trackToMapPoint_;
    TrackMap mapPointToTrack_;
    // The map points observed by the key frame being processed.
    absl::flat_hash_set<int> seen_;
    tracker::FrameSet::FrameList frames_;
    std::vector<const tracker::Frame*> vioFrames_;
    std::vector<util::SE3> cameraPoses_;
    util::WarningThrottle missingTrailWarning_;
};

}  // namespace

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(
    int* nextMapPointId, const tracker::FrameSet& firstFrameSet, const odometry::Parameters& parameters) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, firstFrameSet, parameters);
}

}  // namespace slam
