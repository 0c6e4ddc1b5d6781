/*
 * Turns the SLAM map into the public mapping output. addKeyFrame wraps each committed key frame's
 * images in a frame set, with camera poses, velocities, visual markers and sparse features taken
 * from the map. updateKeyFrames then keeps those views and the map-point position table in step
 * with the map, and records the ids that changed. triggerCallback copies everything into a
 * MapperOutput and hands it to the hook and the output processor. The driver calls
 * updateKeyFrames, setMesh and triggerCallback in that order each step, after any addKeyFrame. The
 * lock in SharedState guards keyFrames_ against the release step, which may run on another thread
 * once an output is delivered.
 */
#include "slam/driver/mapper.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "api/camera_impl.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/key_frame_image_info.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/slam_camera.hpp"
#include "slam/mapper_output/frame_set_wrapper.hpp"
#include "slam/mapper_output/mesh_wrapper.hpp"
#include "slam/mapper_output/point_cloud_wrapper.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame.hpp"
#include "util/rigid_transform.hpp"

namespace slam {
namespace {

using quorvane::mapping::Frame;

quorvane::Vector3d toPublic(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d fromPublic(const quorvane::Vector3d& v) { return {v.x, v.y, v.z}; }

// Copies the pose matrix element by element into rows for the public pose type.
quorvane::Pose publicPose(double time, const util::SE3& pose) {
    const Eigen::Matrix4d m = pose.matrix();
    std::array<std::array<double, 4>, 4> rows{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) rows[r][c] = m(r, c);
    }
    return quorvane::Pose::fromMatrix(time, rows);
}

// The model's pixel of model coordinates; false when the model cannot
// convert them (or has no image at all).
bool toPixel(const Map& map, int cameraId, const Eigen::Vector2f& model, quorvane::PixelCoordinates& out) {
    if (!map.hasCamera(cameraId)) return false;
    const Camera& camera = map.camera(cameraId);
    if (!camera.model) return false;
    float in[2] = {model.x(), model.y()};
    float pixel[2] = {0, 0};
    // An exception from the camera model counts as a failed conversion.
    try {
        if (!camera.model->normalizedToPixel(in, pixel)) return false;
    } catch (const std::exception&) {
        return false;
    }
    out = {pixel[0], pixel[1]};
    return true;
}

// Callers pass -1.0 as depthScale for frames that are not depth frames.
std::shared_ptr<Frame> newFrame(
    std::shared_ptr<const quorvane::Camera> camera, std::shared_ptr<util::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// What the release step of an output needs; shared with the tasks, so a task
// destroyed after the mapper still finds it.
struct SharedState {
    std::mutex lock;
    std::condition_variable condition;
    // Set only by the release step of a final-map output; waitForFinalOutput waits on it.
    bool finalOutputDelivered = false;
};

class MapperImpl : public Mapper {
public:
    MapperImpl(api::OutputProcessor* outputProcessor, Hook hook, const tracker::FrameSet& firstFrameSet)
        : outputProcessor_(outputProcessor), hook_(std::move(hook)) {
        tracker::FrameSet::FrameList frames;
        firstFrameSet.getVioFrames(frames);
        // Index 0 is the identity. Entry i maps camera i into the primary camera's frame as
        // T0·Ti⁻¹ of the IMU-to-camera matrices. An index with a missing frame gets the identity.
        cameraToPrimary_.emplace_back();
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (frames[0] == nullptr || frames[i] == nullptr) {
                cameraToPrimary_.emplace_back();
                continue;
            }
            const Eigen::Matrix4d m = frames[0]->getImuToCamera() * frames[i]->getImuToCamera().inverse();
            cameraToPrimary_.push_back(util::SE3::fromMatrix(m));
        }
    }

    void addKeyFrame(const Map& map, const KeyFrame& keyFrame, const tracker::FrameSet& frameSet) override {
        // Motion stays default-constructed when the map has no image info for the key frame.
        KeyFrameMotion motion;
        if (map.hasKeyFrameImageInfo(keyFrame.id)) {
            const KeyFrameImageInfo& info = map.keyFrameImageInfo(keyFrame.id);
            motion.angularVelocity = toPublic(info.angularVelocity);
            motion.velocity = toPublic(info.velocity);
        }
        tracker::FrameSet::FrameList scratch;
        createCameras(frameSet, scratch);
        auto publicKeyFrame = std::make_shared<quorvane::mapping::KeyFrame>();
        publicKeyFrame->id = keyFrame.id;
        auto frames = buildFrameSet(frameSet, scratch, motion);
        addMarkers(map, keyFrame.id, *frames);
        publicKeyFrame->frameSet = frames;
        if (keyFrame.pointCloud) publicKeyFrame->pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
        // This is a placeholder; computeView overwrites it with the motion rotated into the map
        // frame.
        publicKeyFrame->angularVelocity = {0, 0, 0};
        {
            // The release step of an earlier output may be dropping the
            // images of a replaced entry.
            std::lock_guard<std::mutex> guard(state_->lock);
            keyFrames_[keyFrame.id] = publicKeyFrame;
        }
        computeView(map, keyFrame, *publicKeyFrame, &updatedMapPoints_);
        // Records the pose and map-point list the view was built from, which updateKeyFrames
        // compares against later.
        viewSources_.emplace(keyFrame.id, ViewSource{keyFrame.mapPose, map.observedMapPoints(keyFrame.id)});
        newKeyFrames_.insert(keyFrame.id);
        updatedKeyFrames_.insert(keyFrame.id);
    }

    // Both walks go by ascending id. The map may hold key frames the store
    // never got (those of a loaded map): they are passed over, so that a
    // stored key frame counts as removed only when the map lacks its id. A
    // view is computed again when its key frame moved, when the key frame's
    // map points changed (added, removed, merged) or when one of them moved:
    // an output's sparse features name only map points of its map, at their
    // positions there.
    void updateKeyFrames(const Map& map) override {
        auto mapKeyFrames = map.keyFrames();
        auto current = mapKeyFrames.begin();
        const auto end = mapKeyFrames.end();
        bool viewsChanged = false;
        for (auto stored = keyFrames_.begin(); stored != keyFrames_.end();) {
            const std::int64_t id = stored->first;
            while (current != end && current->id < id) ++current;
            // A stored id missing from the map is reported as updated and dropped from the store.
            if (current == end || current->id != id) {
                updatedKeyFrames_.insert(id);
                viewSources_.erase(id);
                viewsChanged = true;
                std::lock_guard<std::mutex> guard(state_->lock);
                stored = keyFrames_.erase(stored);
                continue;
            }
            const KeyFrame& keyFrame = *current;
            ViewSource& source = viewSources_[id];
            // Exact pose equality is required; any change rebuilds the view and its features.
            if (!samePose(source.pose, keyFrame.mapPose) || !viewIsCurrent(map, keyFrame, source, *stored->second)) {
                updatedKeyFrames_.insert(id);
                source.pose = keyFrame.mapPose;
                source.observed = map.observedMapPoints(id);
                computeView(map, keyFrame, *stored->second, &updatedMapPoints_);
                viewsChanged = true;
            }
            ++stored;
            ++current;
        }
        // Map points are dropped only when some view changed, since unchanged views show the same
        // points.
        if (viewsChanged) dropUnshownMapPoints();
        for (auto point = mapPoints_.begin(); point != mapPoints_.end();) {
            if (!map.hasMapPoint(point->first)) {
                updatedMapPoints_.insert(point->first);
                point = mapPoints_.erase(point);
                continue;
            }
            // A position change is detected by exact comparison and reported once per change.
            const quorvane::Vector3d position = toPublic(map.mapPoint(point->first).position);
            if (!samePosition(point->second, position)) {
                point->second = position;
                updatedMapPoints_.insert(point->first);
            }
            ++point;
        }
    }

    void setMesh(std::shared_ptr<reconstruction::StoredMesh> mesh) override {
        // The same mesh pointer means nothing changed, so the wrapper is kept.
        if (meshSource_ == mesh) return;
        if (!mesh) {
            // No mesh (of a map cleared since): the outputs carry none.
            meshSource_.reset();
            mesh_.reset();
            return;
        }
        auto record = std::dynamic_pointer_cast<const reconstruction::Mesh>(mesh);
        if (!record) return;  // only the engine's mesh record is published
        meshSource_ = mesh;
        mesh_ = std::make_shared<MeshWrapper>(record);
    }

    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<quorvane::mapping::MapperOutput>();
        output->finalMap = finalMap;
        output->map = std::make_shared<quorvane::mapping::Map>();
        std::vector<std::shared_ptr<FrameSetWrapper>> fresh;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            // Each key frame is copied with a copy of its frame set, so a later computeView does
            // not alter what this output shows.
            for (const auto& entry : keyFrames_) {
                const quorvane::mapping::KeyFrame& stored = *entry.second;
                auto copy = std::make_shared<quorvane::mapping::KeyFrame>();
                copy->id = stored.id;
                copy->pointCloud = stored.pointCloud;
                copy->angularVelocity = stored.angularVelocity;
                copy->frameSet = frameSetOf(stored)->copy();
                output->map->keyFrames.emplace(entry.first, std::move(copy));
            }
        }
        output->map->mapPoints = mapPoints_;
        output->mesh = mesh_;
        // updatedKeyFrames are listed by descending id and updatedMapPoints by ascending id.
        output->updatedKeyFrames.assign(updatedKeyFrames_.rbegin(), updatedKeyFrames_.rend());
        output->updatedMapPoints.assign(updatedMapPoints_.begin(), updatedMapPoints_.end());
        // Only the stored wrappers of key frames added since the last output are handed to the
        // release step.
        for (const std::int64_t id : newKeyFrames_) {
            const auto stored = keyFrames_.find(id);
            if (stored != keyFrames_.end())
                fresh.push_back(std::static_pointer_cast<FrameSetWrapper>(stored->second->frameSet));
        }
        newKeyFrames_.clear();
        updatedKeyFrames_.clear();
        updatedMapPoints_.clear();

        // The lambda holds the shared state, not the mapper, so it can run after the mapper is
        // gone. It clears the images of those stored frames under the lock.
        auto release = [state = state_, fresh = std::move(fresh), finalMap]() {
            std::lock_guard<std::mutex> guard(state->lock);
            for (const auto& frames : fresh) {
                for (auto* frame :
                    {&frames->primaryFrame, &frames->secondaryFrame, &frames->rgbFrame, &frames->depthFrame}) {
                    if (*frame) (*frame)->image.reset();
                }
            }
            if (finalMap) {
                state->finalOutputDelivered = true;
                state->condition.notify_all();
            }
        };
        if (hook_) {
            // The hook runs synchronously on this thread before the output is queued.
            hook_(output);
            // The hook may have published a newer mesh (the final map's).
            output->mesh = mesh_;
        }
        if (outputProcessor_ != nullptr && outputProcessor_->hasMapperCallback()) {
            auto task = std::make_shared<api::MapperOutputTask>();
            task->output = output;
            task->release = std::move(release);
            outputProcessor_->addMapperOutput(std::move(task));
        } else {
            // Without a processor callback, the images are released at once.
            release();
        }
    }

    void waitForFinalOutput() override {
        // Blocks until a final-map output has been released; it waits indefinitely if
        // triggerCallback(true) never runs.
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->condition.wait(guard, [this] { return state_->finalOutputDelivered; });
    }

private:
    // What a key frame's view was computed from.
    struct ViewSource {
        util::SE3 pose;             // its map pose
        std::vector<int> observed;  // its map-point list
    };

    static bool samePosition(const quorvane::Vector3d& a, const quorvane::Vector3d& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }

    // The key frame still observes the map points of its view, in the same
    // order, at the positions its sparse features give them.
    static bool viewIsCurrent(
        const Map& map, const KeyFrame& keyFrame, const ViewSource& source, const quorvane::mapping::KeyFrame& view) {
        if (map.observedMapPoints(keyFrame.id) != source.observed) return false;
        const FrameSetWrapper& frames = *frameSetOf(view);
        for (const auto* frame : {frames.primaryFrame.get(), frames.secondaryFrame.get()}) {
            if (frame == nullptr) continue;
            for (const quorvane::FeaturePoint& feature : frame->sparseFeatures) {
                const int id = static_cast<int>(feature.id);
                if (!samePosition(feature.position, toPublic(map.mapPoint(id).position))) return false;
            }
        }
        return true;
    }

    // Map points no stored key frame's frames show any more leave the
    // outputs' map points.
    void dropUnshownMapPoints() {
        shown_.clear();
        for (const auto& entry : keyFrames_) {
            const FrameSetWrapper& frames = *frameSetOf(*entry.second);
            for (const auto* frame : {frames.primaryFrame.get(), frames.secondaryFrame.get()}) {
                if (frame == nullptr) continue;
                for (const quorvane::FeaturePoint& feature : frame->sparseFeatures) shown_.insert(feature.id);
            }
        }
        for (auto point = mapPoints_.begin(); point != mapPoints_.end();) {
            if (shown_.count(point->first) != 0) {
                ++point;
                continue;
            }
            updatedMapPoints_.insert(point->first);
            point = mapPoints_.erase(point);
        }
    }

    static bool samePose(const util::SE3& a, const util::SE3& b) {
        // Components are compared exactly, so a quaternion and its negation count as different
        // poses.
        return a.translation.x() == b.translation.x() && a.translation.y() == b.translation.y() &&
            a.translation.z() == b.translation.z() && a.rotation.x() == b.rotation.x() &&
            a.rotation.y() == b.rotation.y() && a.rotation.z() == b.rotation.z() && a.rotation.w() == b.rotation.w();
    }

    static FrameSetWrapper* frameSetOf(const quorvane::mapping::KeyFrame& keyFrame) {
        // Relies on every stored frame set having been built by buildFrameSet.
        return static_cast<FrameSetWrapper*>(keyFrame.frameSet.get());
    }

    void createCameras(const tracker::FrameSet& frameSet, tracker::FrameSet::FrameList& scratch) {
        // Each camera is created once, from the first frame set that provides it.
        if (!primaryCamera_) {
            auto model = frameSet.cameraAt(0, scratch);
            if (model) primaryCamera_ = std::make_shared<api::CameraImpl>(model);
        }
        const std::shared_ptr<tracker::DepthFrame> depth = frameSet.primaryDepthFrame(scratch);
        if (depth) {
            // A depth frame without a depth bitmap is an error here.
            if (!depth->getDepthBitmap()) throw std::runtime_error("Quorvane error: no depth frame available");
            if (!depthCamera_) createDepthCamera(frameSet, *depth);
        }
        if (!secondaryCamera_ && hasSecondaryImage(frameSet, scratch)) {
            auto model = frameSet.cameraAt(1, scratch);
            if (model) secondaryCamera_ = std::make_shared<api::CameraImpl>(model);
        }
    }

    void createDepthCamera(const tracker::FrameSet& frameSet, const tracker::DepthFrame& depth) {
        const std::shared_ptr<util::Bitmap> bitmap = depth.getDepthBitmap();
        depthAligned_ = frameSet.hasAlignedDepthPair();
        const std::shared_ptr<const tracker::Camera> model =
            depth.getDepthCamera() ? depth.getDepthCamera() : depth.getCamera();
        if (!depthAligned_) {
            if (model) depthCamera_ = std::make_shared<api::CameraImpl>(model);
            return;
        }
        const auto primary = std::dynamic_pointer_cast<const api::CameraImpl>(primaryCamera_);
        int width = 0;
        int height = 0;
        if (primary && primary->model()) primary->model()->getSize(width, height);
        // An aligned depth image of the primary camera's size reuses the primary camera. Otherwise
        // the depth model is scaled: for example, a 640×480 primary with 320×240 depth gets a
        // 320×240 ScaledCamera.
        if (bitmap->getWidth() == width && bitmap->getHeight() == height) {
            depthCamera_ = primaryCamera_;
        } else if (model) {
            depthCamera_ = std::make_shared<api::ScaledCamera>(model, bitmap->getWidth(), bitmap->getHeight());
        }
    }

    static bool hasSecondaryImage(const tracker::FrameSet& frameSet, tracker::FrameSet::FrameList& scratch) {
        if (frameSet.frameCount(scratch) < 2) return false;
        const auto second = frameSet.imageCopyAt(1);
        // The second image counts only if it exists and is a different pointer from the first.
        return second && second != frameSet.imageCopyAt(0);
    }

    std::shared_ptr<FrameSetWrapper> buildFrameSet(
        const tracker::FrameSet& frameSet, tracker::FrameSet::FrameList& scratch, const KeyFrameMotion& motion) {
        auto frames = std::make_shared<FrameSetWrapper>(depthAligned_, aligners_, undistorters_, motion);
        // The colour frame shares the primary camera. The depth frame uses the depth camera and
        // keeps the depth scale.
        if (auto image = frameSet.imageCopyAt(0)) frames->primaryFrame = newFrame(primaryCamera_, image, -1.0);
        if (frameSet.frameCount(scratch) > 0) {
            if (auto color = frameSet.colorBitmapAt(0, scratch))
                frames->rgbFrame = newFrame(primaryCamera_, color, -1.0);
        }
        if (auto depth = frameSet.primaryDepthFrame(scratch)) {
            frames->depthFrame = newFrame(depthCamera_, depth->getDepthBitmap(), depth->getDepthScale());
        }
        if (hasSecondaryImage(frameSet, scratch)) {
            frames->secondaryFrame = newFrame(secondaryCamera_, frameSet.imageCopyAt(1), -1.0);
        }
        return frames;
    }

    void addMarkers(const Map& map, int keyFrameId, FrameSetWrapper& frames) const {
        const KeyFrame* keyFrame = map.findKeyFrame(keyFrameId, true);
        // Marker poses take the key frame's time, or 0 when the key frame is not found.
        const double time = keyFrame != nullptr ? keyFrame->time : 0.0;
        for (const LandmarkObservation& observation : map.landmarkObservationsOfKeyFrame(keyFrameId)) {
            quorvane::mapping::VisualMarker marker{};
            marker.id = observation.landmarkId;
            marker.size = observation.size;
            marker.hasPose = observation.hasPose;
            marker.pose = publicPose(time, observation.pose);
            // Markers without exactly four corners, or with any point failing to convert, are
            // skipped.
            if (observation.cornerPixels.size() != 4) continue;
            bool converted = toPixel(map, observation.cameraId, observation.center, marker.center);
            for (std::size_t k = 0; k < 4 && converted; ++k) {
                converted = toPixel(map, observation.cameraId, observation.cornerPixels[k], marker.corners[k]);
            }
            if (!converted) continue;
            // Camera 0 markers go to the primary and colour frames, camera 1 markers to the
            // secondary frame; others are dropped.
            if (observation.cameraId == 0) {
                if (frames.primaryFrame) frames.primaryFrame->visualMarkers.push_back(marker);
                if (frames.rgbFrame) frames.rgbFrame->visualMarkers.push_back(marker);
            } else if (observation.cameraId == 1 && frames.secondaryFrame) {
                frames.secondaryFrame->visualMarkers.push_back(marker);
            }
        }
    }

    void computeView(const Map& map, const KeyFrame& keyFrame, quorvane::mapping::KeyFrame& target,
        std::set<std::int64_t>* updatedMapPoints) {
        FrameSetWrapper& frames = *frameSetOf(target);
        const util::SE3& pose = keyFrame.mapPose;
        const Eigen::Matrix3d rotation = pose.rotationMatrix();
        // Motion is rotated from the key frame's body axes into the map frame.
        const Eigen::Vector3d angularVelocity = rotation * fromPublic(frames.motion().angularVelocity);
        const Eigen::Vector3d velocity = rotation * fromPublic(frames.motion().velocity);
        target.angularVelocity = toPublic(angularVelocity);
        const auto place = [&](Frame& frame, std::size_t transform) {
            const util::SE3 cameraPose = pose * transformAt(transform);
            frame.cameraPose.pose = publicPose(keyFrame.time, cameraPose);
            frame.cameraPose.velocity =
                toPublic(velocity + angularVelocity.cross(cameraPose.translation - pose.translation));
        };
        if (frames.primaryFrame) {
            place(*frames.primaryFrame, 0);
            sparseFeatures(map, keyFrame, 0, *frames.primaryFrame, updatedMapPoints);
        }
        if (frames.rgbFrame) {
            if (frames.primaryFrame) {
                // The colour frame takes the primary's pose, velocity and features instead of its
                // own.
                frames.rgbFrame->cameraPose.pose = frames.primaryFrame->cameraPose.pose;
                frames.rgbFrame->cameraPose.velocity = frames.primaryFrame->cameraPose.velocity;
                if (frames.rgbFrame != frames.primaryFrame) {
                    frames.rgbFrame->sparseFeatures = frames.primaryFrame->sparseFeatures;
                }
            } else {
                place(*frames.rgbFrame, 0);
            }
        }
        // Aligned depth sits at the primary camera; otherwise it uses transform 1.
        if (frames.depthFrame) place(*frames.depthFrame, frames.depthAligned() ? 0 : 1);
        if (frames.secondaryFrame) {
            place(*frames.secondaryFrame, 1);
            // Passing nullptr means the secondary camera's points are not added to the updated set
            // a second time.
            sparseFeatures(map, keyFrame, 1, *frames.secondaryFrame, nullptr);
        }
    }

    util::SE3 transformAt(std::size_t index) const {
        // An index past the known cameras falls back to the identity.
        return index < cameraToPrimary_.size() ? cameraToPrimary_[index] : util::SE3();
    }

    void sparseFeatures(
        const Map& map, const KeyFrame& keyFrame, int cameraId, Frame& frame, std::set<std::int64_t>* updated) {
        frame.sparseFeatures.clear();
        if (!map.hasCamera(cameraId)) return;
        for (const MapPointObservation& observation : map.observationsOfKeyFrame(keyFrame.id)) {
            // Every observed point is marked as updated, even if none of its pixels converts.
            if (updated != nullptr) updated->insert(observation.mapPointId);
            for (const PixelObservation& pixel : observation.pixels) {
                if (pixel.cameraId != cameraId) continue;
                quorvane::PixelCoordinates coordinates{};
                if (!toPixel(map, cameraId, Eigen::Vector2f(pixel.x, pixel.y), coordinates)) continue;
                const Eigen::Vector3d& position = map.mapPoint(observation.mapPointId).position;
                // Also refreshes the point's entry in the outputs' map-point table.
                mapPoints_[observation.mapPointId] = toPublic(position);
                frame.sparseFeatures.push_back({observation.mapPointId, coordinates, toPublic(position), 3});
            }
        }
    }

    api::OutputProcessor* outputProcessor_;
    Hook hook_;
    // Modified only under state_->lock, because release reads it concurrently. Ordered by id, as
    // updateKeyFrames needs.
    std::map<std::int64_t, std::shared_ptr<quorvane::mapping::KeyFrame>> keyFrames_;
    std::map<std::int64_t, quorvane::Vector3d> mapPoints_;
    std::shared_ptr<reconstruction::StoredMesh> meshSource_;
    std::shared_ptr<MeshWrapper> mesh_;
    std::map<std::int64_t, ViewSource> viewSources_;
    // The update sets accumulate between outputs and are cleared by triggerCallback.
    std::set<std::int64_t> updatedMapPoints_;
    std::set<std::int64_t> updatedKeyFrames_;
    std::set<std::int64_t> newKeyFrames_;
    std::unordered_set<std::int64_t> shown_;  // scratch of dropUnshownMapPoints
    std::shared_ptr<const quorvane::Camera> primaryCamera_;
    std::shared_ptr<const quorvane::Camera> secondaryCamera_;
    std::shared_ptr<const quorvane::Camera> depthCamera_;
    bool depthAligned_ = false;
    std::shared_ptr<AlignerCache> aligners_ = std::make_shared<AlignerCache>();
    std::shared_ptr<UndistorterCache> undistorters_ = std::make_shared<UndistorterCache>();
    // Filled once in the constructor from the first frame set.
    std::vector<util::SE3> cameraToPrimary_;
    std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>();
};

}  // namespace

std::unique_ptr<Mapper> Mapper::build(
    api::OutputProcessor* outputProcessor, Hook hook, const tracker::FrameSet& firstFrameSet) {
    return std::make_unique<MapperImpl>(outputProcessor, std::move(hook), firstFrameSet);
}

}  // namespace slam
