// A synthetic SLAM map for the loop-closure tests and benchmarks: a camera
// on a circle of radius 2 m in a round room looks out at the wall (radius
// about 6 m), one key frame per step of the circle and per second. Wall
// points carry random 32-byte descriptors (their texture); every map point
// stores its point's texture with a few random bits flipped.
//
// The map is what a SLAM would have built from drifting odometry: key frame i
// has the map and odometry pose drift_i * truth_i (drift_i a yaw about the
// room's axis and a shift, both growing with i), its odometry link carries the
// drifted relative pose, and a map point is placed from the drifted pose of
// the key frame that first saw it. A point seen again after a gap of more
// than two key frames becomes a new map point (the odometry did not
// re-associate it), so a second lap duplicates the first lap's points.
// Observations are the true pixels of a 640 x 480 pinhole camera (f 400) with
// Gaussian noise (half a pixel by default) and the true depth.
#ifndef QUORVANE_TESTS_SLAM_LOOP_CLOSURE_LOOP_SCENE_HPP
#define QUORVANE_TESTS_SLAM_LOOP_CLOSURE_LOOP_SCENE_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace looptest {

using Descriptor = std::array<std::uint8_t, 32>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

struct SceneOptions {
    int wallPoints = 1400;
    double stepDegrees = 10;                               // circle angle between key frames
    double yawDriftDegrees = 0;                            // per key frame
    Eigen::Vector3d shiftDrift = Eigen::Vector3d::Zero();  // per key frame, metres
    // Wall angles [180, 270) degrees repeat the texture of [0, 90), at
    // other places.
    bool repeatedTexture = false;
    int flippedBits = 6;      // per stored descriptor
    double pixelNoise = 0.5;  // standard deviation of the observed pixels
    unsigned seed = 7;
};

// world_T_camera at circle angle `degrees`, radius `radius`, looking out
// (image y down, world z up).
inline util::SE3 cameraOnCircle(double degrees, double radius = 2.0, double height = 1.5) {
    const double a = degrees * kDegrees;
    const Eigen::Vector3d z(std::cos(a), std::sin(a), 0);
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d R;
    R << x, y, z;
    return util::SE3(Eigen::Vector3d(radius * z.x(), radius * z.y(), height), Eigen::Quaterniond(R));
}

class LoopScene {
public:
    explicit LoopScene(const SceneOptions& options) : options_(options), random_(options.seed) {
        map_ = slam::Map::build();
        slam::Camera& camera = map_->cameraOrCreate(0);
        const double intrinsics[4] = {kFocal, kFocal, 320, 240};
        camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, intrinsics, 4);
        makeWall();
    }

    slam::Map& map() { return *map_; }
    const slam::Camera& camera() const { return map_->camera(0); }
    const SceneOptions& options() const { return options_; }

    util::SE3 truePose(int i) const { return cameraOnCircle(i * options_.stepDegrees); }
    util::SE3 drift(int i) const {
        const Eigen::Quaterniond yaw(
            Eigen::AngleAxisd(i * options_.yawDriftDegrees * kDegrees, Eigen::Vector3d::UnitZ()));
        return util::SE3(options_.shiftDrift * i, yaw);
    }
    util::SE3 driftedPose(int i) const { return drift(i) * truePose(i); }

    // Stores key frame i (after key frame i - 1) with its observations, new
    // map points and odometry link.
    slam::KeyFrame& addKeyFrame(int i) {
        slam::KeyFrame& k = map_->createKeyFrame(i);
        fillKeyFrame(k, i, truePose(i), driftedPose(i));
        if (i > 0 && map_->findKeyFrame(i - 1, false) != nullptr) link(i - 1, i);
        return k;
    }

    // The pending key frame `id`, truly at `world_T_camera`, at time `time`,
    // with map pose `guess` and map points of its own (new ids, placed from
    // the guess), after the last stored key frame.
    slam::KeyFrame& addPendingKeyFrame(int id, const util::SE3& world_T_camera, const util::SE3& guess, double time) {
        slam::KeyFrame& k = map_->beginKeyFrame(id);
        k.time = time;
        for (int j = 0; j < static_cast<int>(points_.size()); ++j) {
            Eigen::Vector2d pixel;
            double depth;
            if (!sees(world_T_camera, points_[j], pixel, depth)) continue;
            const int m = createPoint(j, guess * world_T_camera.inverse());
            observe(k.id, m, pixel, depth);
        }
        k.mapPose = guess;
        k.odometryPose = guess;
        if (const slam::KeyFrame* last = lastStored()) map_->linkToPreviousKeyFrame(id, last->id);
        return k;
    }

    int truePointOf(int mapPointId) const { return truth_.at(mapPointId); }
    const Eigen::Vector3d& truePoint(int j) const { return points_.at(j); }
    int nextMapPointId() const { return nextId_; }

    // Key-frame map positions against the true ones, after the rigid
    // alignment of Umeyama (no scale): RMS error in metres.
    double alignedError() const {
        Eigen::Matrix3Xd estimated(3, static_cast<int>(map_->keyFrameCount()));
        Eigen::Matrix3Xd truth(3, estimated.cols());
        int c = 0;
        for (const slam::KeyFrame& k : map_->keyFrames()) {
            estimated.col(c) = k.mapPose.translation;
            truth.col(c) = truePose(k.id).translation;
            ++c;
        }
        const Eigen::Matrix4d T = Eigen::umeyama(estimated, truth, false);
        const Eigen::Matrix3Xd aligned = (T.topLeftCorner<3, 3>() * estimated).colwise() + T.topRightCorner<3, 1>();
        return std::sqrt((aligned - truth).colwise().squaredNorm().mean());
    }

private:
    static constexpr double kFocal = 400;

    void makeWall() {
        std::uniform_real_distribution<double> angle(0, 360), height(0.3, 2.7), radius(5.6, 6.4);
        std::vector<Descriptor> firstQuarter;
        for (int j = 0; j < options_.wallPoints; ++j) {
            const double a = angle(random_);
            const double r = radius(random_);
            points_.push_back(Eigen::Vector3d(r * std::cos(a * kDegrees), r * std::sin(a * kDegrees), height(random_)));
            Descriptor d;
            for (std::uint8_t& b : d) b = static_cast<std::uint8_t>(random_() & 0xff);
            textures_.push_back(d);
            if (a < 90) firstQuarter.push_back(d);
            angles_.push_back(a);
        }
        if (!options_.repeatedTexture) return;
        std::size_t next = 0;
        for (std::size_t j = 0; j < points_.size() && !firstQuarter.empty(); ++j) {
            if (angles_[j] >= 180 && angles_[j] < 270) textures_[j] = firstQuarter[next++ % firstQuarter.size()];
        }
    }

    bool sees(
        const util::SE3& world_T_camera, const Eigen::Vector3d& point, Eigen::Vector2d& pixel, double& depth) const {
        const Eigen::Vector3d p = world_T_camera.inverse().transformPoint(point);
        if (p.z() < 0.3) return false;
        pixel = Eigen::Vector2d(kFocal * p.x() / p.z() + 320, kFocal * p.y() / p.z() + 240);
        depth = p.norm();
        return pixel.x() > 8 && pixel.x() < 632 && pixel.y() > 8 && pixel.y() < 472;
    }

    Descriptor storedTexture(int j) {
        Descriptor d = textures_[j];
        std::uniform_int_distribution<int> bit(0, 255);
        for (int f = 0; f < options_.flippedBits; ++f) {
            const int b = bit(random_);
            d[b / 8] = static_cast<std::uint8_t>(d[b / 8] ^ (1u << (b % 8)));
        }
        return d;
    }

    // A new map point of true point j placed by map_T_world.
    int createPoint(int j, const util::SE3& map_T_world) {
        const int id = nextId_++;
        const Eigen::Vector3d position = map_T_world.transformPoint(points_[j]);
        map_->createMapPoint(id).position = position;
        truth_[id] = j;
        const Descriptor d = storedTexture(j);
        map_->addDescriptor(id, slam::DescriptorObservation(), d.data(), d.size());
        return id;
    }

    void setDirection(int id, const Eigen::Vector3d& centre) {
        const Eigen::Vector3d u = (map_->mapPoint(id).position - centre).normalized();
        slam::DescriptorObservation values;
        values.directionX = static_cast<float>(u.x());
        values.directionY = static_cast<float>(u.y());
        values.directionZ = static_cast<float>(u.z());
        Descriptor bytes;
        for (const slam::DescriptorObservationView view : map_->descriptorObservations(id)) {
            std::copy(view.descriptor(), view.descriptor() + 32, bytes.begin());
        }
        map_->clearDescriptors(id);
        map_->addDescriptor(id, values, bytes.data(), bytes.size());
    }

    void observe(int keyFrameId, int mapPointId, const Eigen::Vector2d& pixel, double depth) {
        slam::MapPointObservation& o = map_->addObservation(keyFrameId, mapPointId);
        o.depth = static_cast<float>(depth);
        std::normal_distribution<double> noise(0.0, options_.pixelNoise);
        const Eigen::Vector2d observed =
            options_.pixelNoise > 0 ? Eigen::Vector2d(pixel + Eigen::Vector2d(noise(random_), noise(random_))) : pixel;
        o.pixels.push_back({0, static_cast<float>(observed.x()), static_cast<float>(observed.y())});
        const slam::KeyFrame& k = map_->keyFrame(keyFrameId, true);
        if (map_->observerCount(mapPointId) == 1) setDirection(mapPointId, k.mapPose.translation);
    }

    void fillKeyFrame(slam::KeyFrame& k, int i, const util::SE3& truth, const util::SE3& drifted) {
        k.time = i;
        k.frameIndex = i;
        k.mapPose = drifted;
        k.odometryPose = drifted;
        for (int j = 0; j < static_cast<int>(points_.size()); ++j) {
            Eigen::Vector2d pixel;
            double depth;
            if (!sees(truth, points_[j], pixel, depth)) continue;
            auto last = lastSeen_.find(j);
            int m;
            if (last != lastSeen_.end() && last->second.first >= i - 2) {
                m = last->second.second;
            } else {
                m = createPoint(j, drifted * truth.inverse());
            }
            lastSeen_[j] = {i, m};
            observe(i, m, pixel, depth);
        }
    }

    void link(int a, int b) {
        map_->linkToPreviousKeyFrame(b, a);
        const util::SE3 b_T_a = map_->keyFrame(b, false).odometryPose.inverse() * map_->keyFrame(a, false).odometryPose;
        slam::PoseNoise noise{};
        for (int d = 0; d < 3; ++d) {
            noise[d * 4] = 1e-4f;      // (0.01 rad)²
            noise[9 + d * 4] = 4e-4f;  // (2 cm)²
        }
        map_->odometryLinkOrCreate(a, b) = slam::KeyFrameLink::makeRelativePose(b_T_a, noise);
    }

    const slam::KeyFrame* lastStored() const {
        const auto reversed = map_->keyFramesReversed();
        return reversed.begin() == reversed.end() ? nullptr : &*reversed.begin();
    }

    SceneOptions options_;
    std::mt19937 random_;
    std::unique_ptr<slam::Map> map_;
    std::vector<Eigen::Vector3d> points_;
    std::vector<double> angles_;
    std::vector<Descriptor> textures_;
    std::map<int, std::pair<int, int>> lastSeen_;  // true point -> (key frame, map point)
    std::map<int, int> truth_;                     // map point -> true point
    int nextId_ = 1;
};

}  // namespace looptest

#endif
