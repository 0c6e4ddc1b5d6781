/*
 * Runs feature tracking for each frame set and judges visual stationarity from how far tracked
 * bearings turn. TrackerControlImpl picks per frame between a descriptor tracker, when the frame
 * set carries a descriptor kind, and an optical-flow tracker, creating each lazily through the
 * factories and handing both one predictor. The predictor places points in the target camera from
 * filter poses, a triangulated track point or a fixed depth. After tracking, bearings of valid
 * features are stored per camera and matched by track id against reference bearings kept from the
 * last frame not judged still, and the time since that frame decides `stationary`.
 */
#include "odometry/tracking/tracker_control.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Geometry>

#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

namespace {

using Bearings = absl::flat_hash_map<int, Eigen::Vector3f>;

class TrackerControlImpl : public TrackerControl {
public:
    TrackerControlImpl(const Parameters& parameters, TrackerFactories factories)
        : parameters_(parameters), factories_(std::move(factories)) {
        const tracker::FrameDescriptorKind kind = configuredDescriptorKind(parameters);
        if (kind != tracker::DESCRIPTOR_NONE && kind != tracker::DESCRIPTOR_ORB && kind != tracker::DESCRIPTOR_FREAK) {
            throw std::invalid_argument("Quorvane error: Unknown FrameDescriptorKind.");
        }
        // Missing factories fall back to the built-in trackers, so apply can always call them.
        if (!factories_.opticalFlow) {
            factories_.opticalFlow = [](const Parameters& p) { return tracker::Tracker::build(p); };
        }
        if (!factories_.descriptor) {
            factories_.descriptor = [](tracker::FrameDescriptorKind k,
                                        const std::vector<tracker::OverlapRect>& overlaps, const Parameters& p) {
                return tracker::DescriptorTracker::build(k, true, overlaps, p);
            };
        }
    }

    void apply(const OpticalFlowPredictorCallbacks& callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
        const tracker::FrameSet::FrameList& vioFrames, const Input& input, Output& output) override {
        output.features.clear();
        output.descriptorObservations.clear();
        // Kept for collectBearings, which maps each feature's camera index to its frame.
        vioFrames_.assign(vioFrames.begin(), vioFrames.end());

        // Overlaps come from the first frame set only and are then cached; the same list goes to
        // every visualization and to the descriptor tracker when built.
        if (!overlaps_) {
            overlaps_ = std::make_shared<std::vector<tracker::OverlapRect>>();
            std::vector<tracker::FramePairOverlap> records;
            tracker::findFrameOverlaps(*frameSet, vioFrames_, records);
            for (const tracker::FramePairOverlap& r : records) {
                overlaps_->push_back({r.viewerPosition, r.otherPosition, r.x0, r.y0, r.x1, r.y1});
            }
        }
        if (input.visualization) input.visualization->overlaps = overlaps_;

        // Captures `callbacks` and `input` by reference, so it is valid only during this call.
        const tracker::FlowPredictor predictor =
            [&](const std::vector<tracker::Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
                const tracker::Frame* from, const tracker::Frame* to, int fromPrevious, int toPrevious,
                std::vector<tracker::Feature::Point>& predicted) {
                predict(callbacks, input, points, trackIds, *from, *to, fromPrevious, toPrevious, predicted);
            };

        const int kind = frameSet->getDescriptorKind();
        if (kind != tracker::DESCRIPTOR_NONE) {
            // Built once with the kind of the first frame set that had one; a later frame set with
            // another kind reuses it.
            if (!descriptorTracker_) {
                descriptorTracker_ =
                    factories_.descriptor(static_cast<tracker::FrameDescriptorKind>(kind), *overlaps_, parameters_);
                if (debugPublisher_) descriptorTracker_->setVisualizer(debugPublisher_);
            }
            descriptorOutput_.features.clear();
            descriptorOutput_.descriptors.clear();
            descriptorTracker_->track(
                vioFrames_, predictor, frameSet->frameNumber, descriptorOutput_, frameSet->trackerDebug.get());
            // Copied out because descriptorOutput_ is a member cleared every frame.
            output.features = descriptorOutput_.features;
            output.descriptorObservations = descriptorOutput_.descriptors;
        } else {
            tracker::CameraPosePrior prior;
            const tracker::CameraPosePrior* priorPointer = nullptr;
            if (parameters_.tracker.useStereoUpright2p) {
                const tracker::Frame* first = vioFrames_.at(0);
                if (first == nullptr) throw std::out_of_range("Quorvane error: no first VIO frame for the pose prior");
                const Eigen::Matrix4d imuToCamera = first->getImuToCamera();
                prior.previousCameraToWorld = callbacks.previousCameraPose(imuToCamera);
                prior.currentCameraToWorld = callbacks.cameraPose(imuToCamera);
                priorPointer = &prior;
            }
            if (!tracker_) {
                tracker_ = factories_.opticalFlow(parameters_);
                if (debugPublisher_) tracker_->setVisualizer(debugPublisher_);
            }
            tracker::Tracker::Input trackerInput;
            trackerInput.frameSet = frameSet;
            trackerInput.overlaps = overlaps_.get();
            trackerInput.predictor = &predictor;
            trackerInput.posePrior = priorPointer;
            // The tracker gets the caller's list, not the vioFrames_ copy.
            trackerInput.vioFrames = &vioFrames;
            tracker_->process(trackerInput, output.features);
        }
        // Appended to what the visualization already holds; nothing here clears it.
        if (input.visualization) {
            auto& list = input.visualization->features;
            list.insert(list.end(), output.features.begin(), output.features.end());
        }

        collectBearings(output.features);
        output.visualStationarity = verdict();
        // After an undecided or moving verdict the motion clock restarts and the reference takes
        // the current bearings; while the verdict stays 0 the reference is frozen, so slow drift
        // adds up against it until it reads as motion.
        if (output.visualStationarity != 0) {
            lastMotionTime_ = frameSet->time;
            // A change in camera count replaces the reference wholly; otherwise only cameras with
            // current bearings are refreshed.
            if (referenceBearings_.size() != currentBearings_.size()) referenceBearings_ = currentBearings_;
            for (std::size_t i = 0; i < currentBearings_.size(); ++i) {
                if (!currentBearings_[i].empty()) referenceBearings_[i] = currentBearings_[i];
            }
        }
        // lastMotionTime_ starts at +infinity, so this is false until a first non-zero verdict.
        // E.g. with visualStationarySeconds 2 and the last non-still frame at 10.0 s, the frame at
        // 12.0 s is the first reported stationary.
        output.stationary = frameSet->time - lastMotionTime_ >= parameters_.odometry.visualStationarySeconds;
        output.frameTimeDelta = firstCall_ ? 0.0 : frameSet->receivedTime - previousInputTime_;
        previousInputTime_ = frameSet->receivedTime;
        firstCall_ = false;
    }

    void removeTrack(int trackId) override {
        if (tracker_) tracker_->removeTrack(trackId);
    }

    // Clearing the reference forces verdict 1 next frame, which restarts the motion clock, so
    // stationary stays false for at least visualStationarySeconds; clearCache does the same.
    void resetStationarity() override { referenceBearings_.clear(); }

    void clearCache() override { referenceBearings_.clear(); }

    void setDebugPublisher(DebugPublisher* publisher) override {
        debugPublisher_ = publisher;
        if (tracker_) tracker_->setVisualizer(publisher);
        if (descriptorTracker_) descriptorTracker_->setVisualizer(publisher);
    }

private:
    // One predicted pixel per input point, in order; a point that cannot be
    // placed is kept where it is.
    void predict(const OpticalFlowPredictorCallbacks& callbacks, const Input& input,
        const std::vector<tracker::Feature::Point>& points, const std::vector<std::int32_t>& trackIds,
        const tracker::Frame& from, const tracker::Frame& to, int fromPrevious, int toPrevious,
        std::vector<tracker::Feature::Point>& predicted) const {
        predicted.clear();
        predicted.reserve(points.size());
        const odometry::ParametersTracker& pt = parameters_.tracker;
        // groundDistance, when given, replaces the configured depth in every fallback below.
        const double distance = input.groundDistance ? *input.groundDistance : pt.flowPredictionDepth;
        const tracker::Camera& fromCamera = *from.camera;
        const tracker::Camera& toCamera = *to.camera;
        const Eigen::Matrix4d E_from = from.getImuToCamera();
        const Eigen::Matrix4d E_to = to.getImuToCamera();

        // Pixel of a point in the target camera, or the input point.
        const auto project = [&](const Eigen::Vector4d& X_to, const tracker::Feature::Point& keep) {
            Eigen::Vector2d pixel;
            if (toCamera.rayToPixel(X_to.head<3>(), pixel)) {
                predicted.push_back({static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            } else {
                predicted.push_back(keep);
            }
        };

        // Without tracking only a same-instant camera pair is predicted, through the extrinsics;
        // if either side is a previous frame the points come back unchanged.
        if (!callbacks.isTracking()) {
            if (fromPrevious != 0 || toPrevious != 0) {
                predicted = points;
                return;
            }
            // Two cameras at the same instant: the point at `distance` along
            // the ray, seen from the other camera.
            const Eigen::Matrix4d to_T_from = E_to * util::inversePoseMatrix(E_from);
            for (const tracker::Feature::Point& p : points) {
                Eigen::Vector3d ray;
                if (!fromCamera.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
                    predicted.push_back(p);
                    continue;
                }
                project(to_T_from * (ray * distance).homogeneous(), p);
            }
            return;
        }

        // Each side takes the previous or current filter pose, as the tracker asks.
        const Eigen::Matrix4d world_T_from =
            fromPrevious ? callbacks.previousCameraPose(E_from) : callbacks.cameraPose(E_from);
        const Eigen::Matrix4d to_T_world =
            toPrevious ? callbacks.previousWorldToCameraMatrix(E_to) : callbacks.worldToCameraMatrix(E_to);
        const Eigen::Matrix4d to_T_from = to_T_world * world_T_from;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const tracker::Feature::Point& p = points[i];
            Eigen::Vector3d ray;
            if (input.groundDistance) {
                if (!fromCamera.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
                    predicted.push_back(p);
                    continue;
                }
                // World vertical component of the ray: a ray pointing down
                // meets the ground plane `distance` below the camera.
                const double v = world_T_from.block<1, 3>(2, 0).dot(ray);
                // Dividing by -v makes the ray's world vertical component -1; e.g. v = -0.5
                // doubles the ray, and with distance 1.5 the point lands 1.5 below the camera. A
                // level or upward ray is placed at `distance` along it unscaled.
                if (v < 0) ray /= -v;
                project(to_T_from * (ray * distance).homogeneous(), p);
                continue;
            }
            // A triangulated track point is preferred and projected straight from the world;
            // trackIds.at(i) throws if there are fewer ids than points.
            Eigen::Vector3d p_world;
            if (callbacks.trackPoint(trackIds.at(i), !pt.skipTrackTriangulation,
                    parameters_.odometry.minVisualPointDistance, -1.0, -1.0, p_world)) {
                project(to_T_world * p_world.homogeneous(), p);
                continue;
            }
            if (!fromCamera.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) {
                predicted.push_back(p);
                continue;
            }
            project(to_T_from * (ray * distance).homogeneous(), p);
        }
    }

    void collectBearings(const std::vector<tracker::Feature>& features) {
        // One map per VIO frame, emptied each call; frames without valid features keep empty maps,
        // which verdict skips.
        currentBearings_.resize(vioFrames_.size());
        for (Bearings& b : currentBearings_) b.clear();
        for (const tracker::Feature& f : features) {
            if (!tracker::Feature::isValid(f.status[0])) continue;
            const tracker::Frame* frame = vioFrames_.at(static_cast<std::size_t>(f.cameraIndex[0]));
            if (frame == nullptr) continue;
            Eigen::Vector3d ray;
            if (!frame->camera->pixelToRay(Eigen::Vector2d(f.pixel[0].x, f.pixel[0].y), ray)) continue;
            // Keyed by track id, so a repeated id in one camera keeps the last bearing.
            currentBearings_[static_cast<std::size_t>(f.cameraIndex[0])][f.id] = ray.cast<float>();
        }
    }

    // 0 stationary, 1 undecided, 2 moving.
    int verdict() const {
        if (referenceBearings_.empty() || currentBearings_.empty()) return 1;
        const odometry::ParametersTracker& pt = parameters_.tracker;
        // E.g. 1 degree gives about 0.99985; a pair counts as still when its dot product reaches
        // that.
        const float threshold = std::cos(static_cast<float>(pt.visualStationarityAngleDegrees * M_PI / 180.0));
        int matched = 0;
        int still = 0;
        for (std::size_t i = 0; i < currentBearings_.size(); ++i) {
            if (currentBearings_[i].empty()) continue;
            // A camera that joined since the reference was taken has nothing
            // to compare with: undecided, and the reference is refreshed.
            if (i >= referenceBearings_.size()) return 1;
            const Bearings& reference = referenceBearings_[i];
            for (const auto& [id, bearing] : currentBearings_[i]) {
                const auto it = reference.find(id);
                if (it == reference.end()) continue;
                ++matched;
                if (bearing.dot(it->second) >= threshold) ++still;
            }
        }
        if (matched == 0) return 1;
        // Too few matches to decide; e.g. maxTracks 200 and a minimum fraction 0.1 need at least
        // 20.
        if (static_cast<float>(pt.maxTracks) * pt.visualStationarityMinTrackFraction > static_cast<float>(matched)) {
            return 1;
        }
        // E.g. 18 still of 20 matched is 0.9; with a still fraction of 0.8 that gives 0, below it
        // 2.
        return static_cast<float>(still) / static_cast<float>(matched) >= pt.visualStationarityStillFraction ? 0 : 2;
    }

    const Parameters& parameters_;
    TrackerFactories factories_;
    DebugPublisher* debugPublisher_ = nullptr;
    std::unique_ptr<tracker::Tracker> tracker_;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker_;
    std::shared_ptr<std::vector<tracker::OverlapRect>> overlaps_;
    std::vector<Bearings> referenceBearings_;
    bool firstCall_ = true;
    double previousInputTime_ = 0.0;
    // Time of the last frame whose verdict was not 0.
    double lastMotionTime_ = std::numeric_limits<double>::infinity();
    tracker::DescriptorTracker::Output descriptorOutput_;
    std::vector<const tracker::Frame*> vioFrames_;
    std::vector<Bearings> currentBearings_;
};

}  // namespace

tracker::FrameDescriptorKind configuredDescriptorKind(const Parameters& parameters) {
    const ParametersTracker& t = parameters.tracker;
    // ORB wins when both ORB and FREAK options are set.
    if (t.computeOrbDescriptors) return tracker::DESCRIPTOR_ORB;
    if (t.computeFreakDescriptors || t.recordedFreakDescriptors) return tracker::DESCRIPTOR_FREAK;
    return tracker::DESCRIPTOR_NONE;
}

std::unique_ptr<TrackerControl> TrackerControl::build(const Parameters& parameters, TrackerFactories factories) {
    return std::make_unique<TrackerControlImpl>(parameters, std::move(factories));
}

}  // namespace odometry
