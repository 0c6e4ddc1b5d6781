// Synthetic scenes for the registration tests: surfaces of boxes and planes
// sampled at random with exact normals, cut to a region, seen from a key
// frame's pose with Gaussian noise on every point.
#ifndef QUORVANE_TESTS_SLAM_REGISTRATION_REGISTRATION_SCENE_HPP
#define QUORVANE_TESTS_SLAM_REGISTRATION_REGISTRATION_SCENE_HPP

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "common/random_draws.hpp"
#include "slam/map/map.hpp"
#include "util/point_cloud.hpp"
#include "util/rigid_transform.hpp"

namespace test {

// An axis-aligned rectangle: origin, two edge vectors and its normal.
struct Patch {
    Eigen::Vector3d origin;
    Eigen::Vector3d u;
    Eigen::Vector3d v;
    Eigen::Vector3d normal;
};

struct Scene {
    std::vector<Patch> patches;

    // A box standing on the floor: its four sides and its top.
    void addBox(const Eigen::Vector3d& low, const Eigen::Vector3d& high) {
        const Eigen::Vector3d d = high - low;
        const Eigen::Vector3d ex(d.x(), 0, 0), ey(0, d.y(), 0), ez(0, 0, d.z());
        patches.push_back({low, ey, ez, -Eigen::Vector3d::UnitX()});
        patches.push_back({low + ex, ey, ez, Eigen::Vector3d::UnitX()});
        patches.push_back({low, ex, ez, -Eigen::Vector3d::UnitY()});
        patches.push_back({low + ey, ex, ez, Eigen::Vector3d::UnitY()});
        patches.push_back({low + ez, ex, ey, Eigen::Vector3d::UnitZ()});
    }
};

// A room 6 m x 4 m x 2.5 m (floor and four walls) with two boxes.
inline Scene roomScene() {
    Scene s;
    s.patches.push_back({{0, 0, 0}, {6, 0, 0}, {0, 4, 0}, Eigen::Vector3d::UnitZ()});
    s.patches.push_back({{0, 0, 0}, {6, 0, 0}, {0, 0, 2.5}, Eigen::Vector3d::UnitY()});
    s.patches.push_back({{0, 4, 0}, {6, 0, 0}, {0, 0, 2.5}, -Eigen::Vector3d::UnitY()});
    s.patches.push_back({{0, 0, 0}, {0, 4, 0}, {0, 0, 2.5}, Eigen::Vector3d::UnitX()});
    s.patches.push_back({{6, 0, 0}, {0, 4, 0}, {0, 0, 2.5}, -Eigen::Vector3d::UnitX()});
    s.addBox({2.8, 1.0, 0}, {3.4, 1.8, 0.8});
    s.addBox({3.3, 2.5, 0}, {3.8, 3.2, 1.2});
    s.addBox({2.2, 3.0, 0}, {2.5, 3.7, 1.5});
    s.addBox({3.6, 0.3, 0}, {3.9, 0.8, 1.8});
    return s;
}

// A floor alone: translation along it is not observable.
inline Scene planeScene() {
    Scene s;
    s.patches.push_back({{0, 0, 0}, {6, 0, 0}, {0, 4, 0}, Eigen::Vector3d::UnitZ()});
    return s;
}

// A corridor along x: floor and two walls, nothing across it.
inline Scene corridorScene() {
    Scene s;
    s.patches.push_back({{0, 0, 0}, {6, 0, 0}, {0, 2, 0}, Eigen::Vector3d::UnitZ()});
    s.patches.push_back({{0, 0, 0}, {6, 0, 0}, {0, 0, 2.5}, Eigen::Vector3d::UnitY()});
    s.patches.push_back({{0, 2, 0}, {6, 0, 0}, {0, 0, 2.5}, -Eigen::Vector3d::UnitY()});
    return s;
}

// The points of the scene with xMin <= x < xMax (world frame), drawn at
// `density` per square metre, each moved by N(0, noise²) per axis, in the
// coordinates of a key frame at world pose `pose`; normals exact.
inline std::shared_ptr<util::PointCloud> sceneCloud(
    const Scene& scene, const util::SE3& pose, double xMin, double xMax, double density, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, noise);
    const util::SE3 toKeyFrame = pose.inverse();
    const Eigen::Matrix3d rotation = toKeyFrame.rotationMatrix();
    auto cloud = std::make_shared<util::PointCloud>();
    for (const Patch& patch : scene.patches) {
        const double area = patch.u.cross(patch.v).norm();
        const int count = static_cast<int>(std::lround(area * density));
        for (int i = 0; i < count; ++i) {
            const double a = unit(rng);
            const double b = unit(rng);
            const Eigen::Vector3d p = patch.origin + a * patch.u + b * patch.v + drawVector3(gauss, rng);
            if (p.x() < xMin || p.x() >= xMax) continue;
            cloud->points.push_back(toKeyFrame.transformPoint(p).cast<float>());
            cloud->normals.push_back((rotation * patch.normal).cast<float>());
        }
    }
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : cloud->points) sum += p.cast<double>();
    if (!cloud->points.empty()) cloud->centroid = (sum / static_cast<double>(cloud->points.size())).cast<float>();
    return cloud;
}

inline util::SE3 poseOf(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& translation) {
    return util::SE3(translation, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Rotation vector then translation of a small transform.
inline Eigen::Matrix<double, 6, 1> tangentOf(const util::SE3& t) {
    const Eigen::AngleAxisd aa(t.normalized().rotation);
    Eigen::Matrix<double, 6, 1> out;
    out << aa.angle() * aa.axis(), t.translation;
    return out;
}

// A walk through the room and back in nine key frames: 1-3 and 7-9 see the
// same part of it. The odometry links carry the true relative poses (noise
// 1e-4 on the diagonals); the map poses from key frame driftFrom on are
// off by `drift` (map frame); the odometry poses are true.
struct Walk {
    static constexpr int kKeyFrames = 9;

    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::vector<util::SE3> truth;

    Walk(const util::SE3& drift, int driftFrom) {
        const double x[kKeyFrames] = {1.5, 2.0, 2.5, 3.5, 4.5, 5.0, 2.6, 2.1, 1.6};
        slam::PoseNoise noise{};
        for (int i : {0, 4, 8, 9, 13, 17}) noise[i] = 1e-4f;
        for (int i = 0; i < kKeyFrames; ++i) {
            const int id = i + 1;
            truth.push_back(poseOf({0.2, -0.3, 1}, 0.2 * i, {x[i], 2.0 + 0.1 * i, 1.2}));
            slam::KeyFrame& k = map->createKeyFrame(id);
            k.time = 10.0 * i;
            k.odometryPose = truth[i];
            k.mapPose = id >= driftFrom ? drift * truth[i] : truth[i];
            k.pointCloud = sceneCloud(roomScene(), truth[i], x[i] - 1.5, x[i] + 1.5, 150, 0.01, 40 + id);
            if (i == 0) continue;
            map->linkToPreviousKeyFrame(id, id - 1);
            map->odometryLinkOrCreate(id - 1, id) =
                slam::KeyFrameLink::makeRelativePose(truth[i].inverse() * truth[i - 1], noise);
        }
    }

    const slam::KeyFrame& keyFrame(int id) const { return map->keyFrame(id, false); }
    // True pose of key frame b relative to key frame a.
    util::SE3 relative(int a, int b) const { return truth[a - 1].inverse() * truth[b - 1]; }
};

// Rotation and translation error of a relative pose.
inline Eigen::Matrix<double, 6, 1> relativeError(const util::SE3& estimate, const util::SE3& truth) {
    return tangentOf(truth.inverse() * estimate);
}

}  // namespace test

#endif
