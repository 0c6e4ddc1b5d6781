// A scene for the SLAM driver: the stereo pinhole rig moving along the
// synthetic sequence's trajectory in its room, whose walls carry points with
// one fixed descriptor each. Inputs hand the driver the visible points as
// odometry tracks with depth and descriptors, and a pose trail from the true
// poses moved by an optional odometry frame and drift.
//
// Stand-ins for the modules the test controls: re-recognition and
// single-shot localisation that recognise map points by identical
// descriptors (and place the key frame at its true pose), a
// loop-closure optimiser with a chosen answer, a pose optimiser that can be
// made to fail or throw, a bundle adjuster whose global adjustments can be
// made to fail, and a mapper that records what it is handed.
#ifndef QUORVANE_TESTS_SLAM_DRIVER_DRIVER_RIG_HPP
#define QUORVANE_TESTS_SLAM_DRIVER_DRIVER_RIG_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "simulation/room.hpp"
#include "simulation/trajectory.hpp"
#include "slam/bundle_adjustment/bundle_adjuster.hpp"
#include "slam/bundle_adjustment/pose_optimizer.hpp"
#include "slam/descriptor_bytes.hpp"
#include "slam/driver/classic_slam.hpp"
#include "slam/driver/mapper.hpp"
#include "slam/driver/mapper_callback_processor.hpp"
#include "slam/loop_closure/landmark_localizer.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/mapping/mapping_rig.hpp"
#include "util/output_processor.hpp"

namespace drivertest {

using slamtest::DescriptorBytes;

inline Eigen::Quaterniond about90z() {
    return Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
}

// For each map point `keyFrame` observes, a map point outside its local map
// (seen by no key frame that shares a map point with it and, unless
// `lastUnlinked` says that those up to it are never recent, by none of the
// five key frames before it) with the same descriptor: queryIdx the key
// frame's, trainIdx the other.
inline std::vector<cv::DMatch> sameDescriptorMatches(
    const slam::Map& map, const slam::KeyFrame& keyFrame, int lastUnlinked = -1) {
    std::map<std::string, int> others;
    const std::vector<int> own = map.observedMapPoints(keyFrame.id);
    std::set<int> local;
    for (const int m : own) {
        for (const int k : map.observers(m)) local.insert(k);
    }
    const auto inLocalMap = [&](int m) {
        for (const int k : map.observers(m)) {
            if (local.count(k) || (k > lastUnlinked && k > keyFrame.id - 6)) return true;
        }
        return false;
    };
    for (const slam::MapPoint& p : map.mapPoints()) {
        if (inLocalMap(p.id) || !map.hasDescriptors(p.id)) continue;
        for (const auto& d : map.descriptorObservations(p.id)) {
            others.emplace(std::string(reinterpret_cast<const char*>(d.descriptor()), 32), p.id);
        }
    }
    std::vector<cv::DMatch> out;
    for (const int m : own) {
        if (!map.hasDescriptors(m)) continue;
        const auto d = *map.descriptorObservations(m).begin();
        const auto found = others.find(std::string(reinterpret_cast<const char*>(d.descriptor()), 32));
        if (found != others.end()) out.emplace_back(m, found->second, 0.0f);
    }
    return out;
}

// The stored key frame observing most of the matched points.
inline const slam::KeyFrame* votedKeyFrame(const slam::Map& map, const std::vector<cv::DMatch>& matches) {
    std::map<int, int> votes;
    for (const cv::DMatch& m : matches) {
        for (const int k : map.observers(m.trainIdx)) ++votes[k];
    }
    const slam::KeyFrame* best = nullptr;
    int most = 0;
    for (const auto& [id, count] : votes) {
        const slam::KeyFrame* k = map.findKeyFrame(id, false);
        if (k && count > most) {
            best = k;
            most = count;
        }
    }
    return best;
}

struct Counters {
    int reRecognitions = 0;
    int unlinkedSearches = 0;
    int singleShots = 0;
    int loopClosures = 0;
    int poseOptimizations = 0;
    int globalAdjustments = 0;
};

class FakeReRecognition : public slam::ReRecognition {
public:
    using Truth = std::function<util::SE3(int frameNumber)>;
    FakeReRecognition(Counters& counters, const bool& recognise, const bool& recogniseUnlinked, Truth truth)
        : counters_(counters), recognise_(recognise), recogniseUnlinked_(recogniseUnlinked), truth_(std::move(truth)) {}

    void matchMapPointsOutsideLocalMap(const slam::Map& map, const slam::KeyFrame& keyFrame, const slam::Camera&, bool,
        bool, Result& result) override {
        ++counters_.reRecognitions;
        result = Result();
        result.pose = keyFrame.mapPose;
        if (!recognise_) return;
        result.matches = sameDescriptorMatches(map, keyFrame);
        result.keyFrame = result.matches.size() >= 10 ? votedKeyFrame(map, result.matches) : nullptr;
        if (!result.keyFrame) {
            result.matches.clear();
            return;
        }
        result.pose = truth_(keyFrame.frameIndex);
    }
    void matchWholeMap(
        const slam::Map& map, const slam::KeyFrame& keyFrame, const slam::Camera& camera, Result& result) override {
        matchMapPointsOutsideLocalMap(map, keyFrame, camera, false, true, result);
    }
    void matchUnlinkedKeyFrames(
        const slam::Map& map, const slam::KeyFrame& keyFrame, const slam::Camera&, Result& result) override {
        ++counters_.unlinkedSearches;
        result = Result();
        result.pose = keyFrame.mapPose;
        if (!recognise_ || !recogniseUnlinked_) return;
        result.matches = sameDescriptorMatches(map, keyFrame, lastUnlinked_);
        result.keyFrame = result.matches.size() >= 10 ? votedKeyFrame(map, result.matches) : nullptr;
        if (!result.keyFrame) {
            result.matches.clear();
            return;
        }
        result.pose = truth_(keyFrame.frameIndex);
    }
    void setUnlinkedKeyFrames(int lastId) override { lastUnlinked_ = lastId; }

private:
    Counters& counters_;
    const bool& recognise_;
    const bool& recogniseUnlinked_;
    Truth truth_;
    int lastUnlinked_ = -1;
};

// Recognises by descriptors and places the pending key frame at the pose
// `truth` gives for its frame number, with the map points only it observes.
class FakeLocalizer : public slam::Localizer {
public:
    using Truth = std::function<util::SE3(int frameNumber)>;
    FakeLocalizer(Counters& counters, Truth truth) : counters_(counters), truth_(std::move(truth)) {}

    bool localize(slam::Map& map, const slam::Camera&, slam::ReRecognition::Result& result) override {
        ++counters_.singleShots;
        result = slam::ReRecognition::Result();
        slam::KeyFrame* pending = map.pendingKeyFrame();
        if (!pending) return false;
        result.matches = sameDescriptorMatches(map, *pending);
        result.keyFrame = result.matches.size() >= 10 ? votedKeyFrame(map, result.matches) : nullptr;
        if (!result.keyFrame) {
            result.matches.clear();
            return false;
        }
        pending->mapPose = truth_(pending->frameIndex);
        // Its own map points move with it, from their depths.
        for (const slam::MapPointObservation& o : map.observationsOfKeyFrame(pending->id)) {
            Eigen::Vector3d position;
            if (map.observerCount(o.mapPointId) == 1 &&
                slam::MapPointObservation::pointFromDepth(o, pending->mapPose, map, position)) {
                map.mapPoint(o.mapPointId).position = position;
            }
        }
        return true;
    }
    cv::Mat visualize(const cv::Mat& image) override { return image; }

private:
    Counters& counters_;
    Truth truth_;
};

class FakeLoopClosureOptimizer : public slam::LoopClosureOptimizer {
public:
    FakeLoopClosureOptimizer(Counters& counters, const bool& accept) : counters_(counters), accept_(accept) {}
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&, slam::LoopClosureStats&) override { return false; }
    bool closeLoop(slam::Map&, slam::KeyFrame&, const slam::KeyFrame&, const slam::LoopClosureRequest&,
        slam::LoopClosureStats&) override {
        ++counters_.loopClosures;
        return accept_;
    }

private:
    Counters& counters_;
    const bool& accept_;
};

// Localised from the start, never localising again, asking for a new map
// at every failure when `reset` is set.
class FakeLandmarkLocalizer : public slam::LandmarkLocalizer {
public:
    explicit FakeLandmarkLocalizer(const bool& reset) : reset_(reset) {}
    bool isLocalized() const override { return true; }
    bool localize(slam::Map&, slam::ReRecognition::Result&) override { return false; }
    bool shouldReset(const slam::Map&) override { return reset_; }

private:
    const bool& reset_;
};

// The real pose optimiser, or a failure (after moving the key frame by a
// metre with MOVE_AND_FAIL) or an exception on request.
class SwitchedPoseOptimizer : public slam::PoseOptimizer {
public:
    enum Mode { REAL, FAIL, MOVE_AND_FAIL, THROW };
    SwitchedPoseOptimizer(const odometry::Parameters& parameters, Counters& counters, const Mode& mode)
        : real_(slam::PoseOptimizer::build(parameters)), counters_(counters), mode_(mode) {}
    bool optimize(slam::Map& map, slam::KeyFrame& keyFrame, bool afterIcp) override {
        ++counters_.poseOptimizations;
        if (mode_ == THROW) throw std::runtime_error("pose optimiser failure");
        if (mode_ == FAIL) return false;
        if (mode_ == MOVE_AND_FAIL) {
            keyFrame.mapPose.translation += Eigen::Vector3d(1, 0, 0);
            return false;
        }
        return real_->optimize(map, keyFrame, afterIcp);
    }
    cv::Mat debugImage(const slam::Map& map, const cv::Mat& image, const slam::KeyFrame& k) const override {
        return real_->debugImage(map, image, k);
    }
    bool hasMapPointQuery() const override { return false; }
    bool isOutlier(int id) const override { return real_->isOutlier(id); }

private:
    std::unique_ptr<slam::PoseOptimizer> real_;
    Counters& counters_;
    const Mode& mode_;
};

// The real bundle adjuster, whose global adjustments fail (leaving the map
// as it was) while `failGlobal` is set.
class SwitchedBundleAdjuster : public slam::BundleAdjuster {
public:
    SwitchedBundleAdjuster(const odometry::Parameters& parameters, Counters& counters, const bool& failGlobal)
        : real_(slam::BundleAdjuster::build(parameters)), counters_(counters), failGlobal_(failGlobal) {}
    Status localBundleAdjustment(slam::Map& map, int minKeyFrameId, const Priority& priority) override {
        return real_->localBundleAdjustment(map, minKeyFrameId, priority);
    }
    Status vioBundleAdjustment(slam::Map& map, const std::vector<int>& fixed, const Priority& priority) override {
        return real_->vioBundleAdjustment(map, fixed, priority);
    }
    Status globalBundleAdjustment(slam::Map& map) override {
        ++counters_.globalAdjustments;
        return failGlobal_ ? FAILED : real_->globalBundleAdjustment(map);
    }
    Status loopClosureBundleAdjustment(slam::Map& map, const int& stopKeyFrameId, const Priority& priority) override {
        return real_->loopClosureBundleAdjustment(map, stopKeyFrameId, priority);
    }
    void setExternallyReferenced() override { real_->setExternallyReferenced(); }
    bool containsMapPoint(int id) const override { return real_->containsMapPoint(id); }
    bool isMapPointFixed(int id) const override { return real_->isMapPointFixed(id); }
    bool containsKeyFrame(int id) const override { return real_->containsKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return real_->isKeyFrameFixed(id); }
    bool isReferenceKeyFrame(int id) const override { return real_->isReferenceKeyFrame(id); }
    void noteCaller(const char* name) override { real_->noteCaller(name); }
    slam::MapOptimizer& mapOptimizer() override { return real_->mapOptimizer(); }
    const slam::MapSlice& buildGlobalSlice(slam::Map& map) override { return real_->buildGlobalSlice(map); }
    const std::string& lastName() const override { return real_->lastName(); }
    Status lastStatus() const override { return real_->lastStatus(); }
    std::uint32_t removedMapPoints() const override { return real_->removedMapPoints(); }
    std::uint32_t removedObservations() const override { return real_->removedObservations(); }
    const slam::MapSlice& lastSlice() const override { return real_->lastSlice(); }

private:
    std::unique_ptr<slam::BundleAdjuster> real_;
    Counters& counters_;
    const bool& failGlobal_;
};

// What the mapper was handed: committed key frames and, at each update, the
// map's key frames (id, frame number, map pose) and map-point count.
struct MapperLog {
    // A loop-closure edge with the noise of its key frame's odometry link.
    struct Edge {
        int from = 0;
        int to = 0;
        slam::PoseNoise noise{};
        slam::PoseNoise linkNoise{};
    };
    struct View {
        std::map<int, std::pair<int, util::SE3>> keyFrames;
        std::size_t mapPoints = 0;
        std::vector<Edge> edges;
    };
    std::vector<int> committed;
    std::vector<std::vector<int>> committedObservations;
    View latest;
    std::vector<std::string> calls;
};

class RecordingMapper : public slam::Mapper {
public:
    explicit RecordingMapper(MapperLog& log) : log_(log) {}
    void addKeyFrame(const slam::Map& map, const slam::KeyFrame& keyFrame, const tracker::FrameSet&) override {
        log_.committed.push_back(keyFrame.id);
        log_.committedObservations.push_back(map.observedMapPoints(keyFrame.id));
        log_.calls.push_back("addKeyFrame");
    }
    void updateKeyFrames(const slam::Map& map) override {
        log_.latest = MapperLog::View();
        for (const slam::KeyFrame& k : map.keyFrames()) {
            log_.latest.keyFrames[k.id] = {k.frameIndex, k.mapPose};
            for (const slam::LoopClosureEdge& e : map.loopClosureEdgesOf(k.id)) {
                MapperLog::Edge edge{e.from, e.to, e.noise, {}};
                if (k.previous && map.hasOdometryLink(k.previous->id, k.id)) {
                    edge.linkNoise = map.odometryLink(k.previous->id, k.id).noise;
                }
                log_.latest.edges.push_back(edge);
            }
        }
        log_.latest.mapPoints = map.mapPointCount();
        log_.calls.push_back("updateKeyFrames");
    }
    void setMesh(std::shared_ptr<reconstruction::StoredMesh>) override {}
    void triggerCallback(bool finalMap) override { log_.calls.push_back(finalMap ? "final" : "trigger"); }
    void waitForFinalOutput() override { log_.calls.push_back("waitForFinalOutput"); }

private:
    MapperLog& log_;
};

using test::MapperCallbackProcessor;

// The scene and the modules of one driver.
class DriverRig {
public:
    // With a readout (seconds) every camera is a rolling shutter whose rows
    // see the world as the camera moves at `angularVelocity` and `velocity`.
    explicit DriverRig(double readout = 0) : rig(true, false, readout), readout_(readout) {
        parameters().slam.slamKeyPointCount = 0;
        simulation::TrajectoryParameters t;
        t.restSeconds = 0.4;
        t.rampSeconds = 0.6;
        trajectory_ = std::make_unique<simulation::Trajectory>(t);
        imu_T_camera_.linear() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
        std::mt19937 rng(11);
        const simulation::RoomParameters room;
        std::uniform_real_distribution<double> unit(0, 1);
        std::uniform_int_distribution<int> face(0, 5);
        for (int i = 0; i < 3000; ++i) {
            Eigen::Vector3d p =
                room.min + (room.max - room.min).cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
            const int f = face(rng);
            p[f / 2] = f % 2 ? room.max[f / 2] : room.min[f / 2];
            points.push_back(p);
            descriptors.push_back(slamtest::randomDescriptorBytes(rng));
        }
    }

    odometry::Parameters& parameters() { return rig.parameters; }

    // world_T_camera (first camera) at frame n (20 frames per second).
    util::SE3 truePose(int n) const {
        const auto custom = customPoses.find(n);
        if (custom != customPoses.end()) return custom->second;
        const simulation::TrajectoryState s = trajectory_->state(0.05 * n);
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.linear() = s.world_q_imu.toRotationMatrix();
        world_T_imu.translation() = s.world_p_imu;
        return util::SE3::fromMatrix((world_T_imu * imu_T_camera_).matrix());
    }

    // The odometry's estimate of truePose(n): in the odometry frame
    // odometry_T_world, with a drift of `driftPerFrame` metres along x and
    // `yawDriftPerFrame` radians about the vertical per frame.
    util::SE3 odometryPose(int n) const {
        const Eigen::Quaterniond yaw(Eigen::AngleAxisd(yawDriftPerFrame * n, Eigen::Vector3d::UnitZ()));
        const util::SE3 drift(Eigen::Vector3d(driftPerFrame * n, 0, 0), yaw);
        return odometry_T_world * drift * truePose(n);
    }

    // The input of frame n: the points seen from the true pose (first
    // `trackOffset` added to their track ids) and a trail of frames n,
    // n - 1, ..., n - 9.
    std::shared_ptr<slam::Slam::Input> input(int n, int trackOffset = 0) {
        auto in = std::make_shared<slam::Slam::Input>();
        const std::shared_ptr<tracker::FrameSet> frameSet = rig.makeFrameSet(n);
        frameSet->time += timeOffset;
        in->frameSet = frameSet;
        in->frameIndex = n;
        for (int k = n; k > n - 10 && k >= 0; --k) {
            slam::PoseTrailEntry e;
            e.camera_T_world = odometryPose(k).inverse().matrix();
            // Diagonal 3x3 blocks: orientation (rad²) then position (m²).
            for (const std::size_t i : {0, 4, 8}) e.noise[i] = k > 0 ? 1e-6 : 0.0;
            for (const std::size_t i : {9, 13, 17}) e.noise[i] = k > 0 ? 1e-6 : 0.0;
            e.time = 0.05 * k + timeOffset;
            e.frameNumber = k;
            in->poseTrail.push_back(e);
        }
        const util::SE3 pose = truePose(n);
        in->angularVelocity = angularVelocity;
        in->velocity = velocity;
        for (std::size_t i = 0; i < points.size() && in->pointCloud.points.size() < cloudPoints; ++i) {
            if (visible(pose, points[i]))
                in->pointCloud.points.push_back(pose.inverse().transformPoint(points[i]).cast<float>());
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!visible(pose, points[i])) continue;
            in->features.push_back(
                rig.feature(static_cast<int>(i) + 1 + trackOffset, rowPose(pose, points[i]), points[i], true, true));
            const tracker::PendingObservation home{{0, 0, 0, 1, -1}, descriptors[i].data()};
            const bool described = !withoutDescriptor || !withoutDescriptor(static_cast<int>(i));
            in->descriptors.addEntry(described ? std::optional(home) : std::nullopt, std::nullopt, 32);
        }
        return in;
    }

    // world_T_camera as the row that sees `world` is read: the camera moved
    // at constant rates from the frame time (rows 0 to 480 read over the
    // readout, the middle one at the frame time), found by iterating.
    util::SE3 rowPose(const util::SE3& pose, const Eigen::Vector3d& world) const {
        if (readout_ == 0) return pose;
        double dt = 0;
        util::SE3 seen = pose;
        for (int k = 0; k < 20; ++k) {
            const double angle = angularVelocity.norm() * dt;
            const Eigen::Quaterniond turn = angle == 0
                ? Eigen::Quaterniond::Identity()
                : Eigen::Quaterniond(Eigen::AngleAxisd(angle, angularVelocity.normalized()));
            seen = util::SE3(pose.translation + pose.rotation * (velocity * dt), pose.rotation * turn);
            dt = (rig.pixel(seen, 0, world).y() - 240) * readout_ / 480;
        }
        return seen;
    }

    bool visible(const util::SE3& keyFramePose, const Eigen::Vector3d& world) const {
        for (int c = 0; c < 2; ++c) {
            const Eigen::Vector3d p = rig.cameraPose(keyFramePose, c).inverse().transformPoint(world);
            if (p.z() < 0.3) return false;
            Eigen::Vector2d pixel;
            if (!rig.vioFrames.at(static_cast<std::size_t>(c))->camera->rayToPixel(p, pixel)) return false;
            if (pixel.x() < 5 || pixel.y() < 5 || pixel.x() > 747 || pixel.y() > 475) return false;
        }
        return true;
    }

    slam::SyncSlam::Modules modules() {
        slam::SyncSlam::Modules m;
        m.poseOptimizer = [this](const odometry::Parameters& p) {
            return std::make_unique<SwitchedPoseOptimizer>(p, counters, poseMode);
        };
        m.reRecognition = [this](const odometry::Parameters&, slam::DebugPublisher*) {
            return std::make_unique<FakeReRecognition>(
                counters, recognise, recogniseUnlinked, [this](int n) { return truePose(n); });
        };
        m.loopClosureOptimizer = [this](slam::Deduplicator*, const odometry::Parameters&, slam::DebugPublisher*) {
            return std::make_unique<FakeLoopClosureOptimizer>(counters, acceptLoops);
        };
        m.singleShotLocalizer = [this](slam::ReRecognition*) {
            return std::make_unique<FakeLocalizer>(counters, [this](int n) { return truePose(n); });
        };
        m.landmarkLocalizer = [this](const odometry::ParametersSlam&, slam::LoopClosureOptimizer*) {
            return std::make_unique<FakeLandmarkLocalizer>(resetLandmarkMap);
        };
        m.mapper = [this](api::OutputProcessor*, slam::Mapper::Hook, const tracker::FrameSet&) {
            return std::make_unique<RecordingMapper>(mapperLog);
        };
        m.bundleAdjuster = [this](const odometry::Parameters& p) {
            return std::make_unique<SwitchedBundleAdjuster>(p, counters, failGlobalAdjustments);
        };
        return m;
    }

    std::unique_ptr<slam::SyncSlam> build(int firstFrame = 0) {
        return slam::SyncSlam::build(parameters(), *input(firstFrame), &processor, publisher, modules());
    }

    slamtest::MappingRig rig;
    std::vector<Eigen::Vector3d> points;
    std::vector<DescriptorBytes> descriptors;
    double timeOffset = 0;                 // seconds added to the input times (another session's clock)
    std::size_t cloudPoints = 0;           // points of the input's cloud (key-frame coordinates)
    std::map<int, util::SE3> customPoses;  // replace the trajectory's poses at these frames
    // Points whose tracks come without a descriptor (none when empty).
    std::function<bool(int point)> withoutDescriptor;
    util::SE3 odometry_T_world;
    // The camera's rates (camera coordinates) the inputs give.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    double driftPerFrame = 0;
    double yawDriftPerFrame = 0;
    Counters counters;
    SwitchedPoseOptimizer::Mode poseMode = SwitchedPoseOptimizer::REAL;
    bool recognise = true;
    bool recogniseUnlinked = true;  // the search among the key frames before a restart, when `recognise`
    bool acceptLoops = false;
    bool resetLandmarkMap = false;
    bool failGlobalAdjustments = false;
    MapperLog mapperLog;
    MapperCallbackProcessor processor;
    slam::DebugPublisher* publisher = nullptr;  // not owned

private:
    double readout_ = 0;
    std::unique_ptr<simulation::Trajectory> trajectory_;
    Eigen::Isometry3d imu_T_camera_ = Eigen::Isometry3d::Identity();
};

}  // namespace drivertest

#endif
