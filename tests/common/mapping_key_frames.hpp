// Key frames for the reconstruction tests: point clouds held in vectors,
// frame sets with a primary camera pose, and clouds made from rendered depth
// images of the synthetic room.
#ifndef QUORVANE_TESTS_COMMON_MAPPING_KEY_FRAMES_HPP
#define QUORVANE_TESTS_COMMON_MAPPING_KEY_FRAMES_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <quorvane/mapping.hpp>

#include "tracker/cameras/camera.hpp"
#include "util/rigid_transform.hpp"

namespace test {

class VectorPointCloud : public quorvane::mapping::PointCloud {
public:
    std::vector<quorvane::Vector3f> positions;
    std::vector<quorvane::Vector3f> normals;          // empty or one per point
    std::vector<std::array<std::uint8_t, 3>> colors;  // empty or one per point

    std::size_t size() const override { return positions.size(); }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !colors.empty(); }
    quorvane::Vector3f getPosition(std::size_t i) const override { return positions.at(i); }
    quorvane::Vector3f getNormal(std::size_t i) const override { return normals.at(i); }
    std::array<std::uint8_t, 3> getRGB24(std::size_t i) const override { return colors.at(i); }
    const float* getPositionData() const override { return positions.empty() ? nullptr : &positions[0].x; }
    const float* getNormalData() const override { return normals.empty() ? nullptr : &normals[0].x; }
    const std::uint8_t* getRGB24Data() const override { return colors.empty() ? nullptr : colors[0].data(); }
};

class PrimaryOnlyFrameSet : public quorvane::mapping::FrameSet {
public:
    std::shared_ptr<const quorvane::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const quorvane::mapping::Frame>&) const override {
        return nullptr;
    }
    std::shared_ptr<const quorvane::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const quorvane::mapping::Frame>&) const override {
        return nullptr;
    }
};

// A key frame whose primary camera sits at world_T_camera.
inline quorvane::mapping::KeyFrame keyFrameAt(
    std::int64_t id, const util::SE3& world_T_camera, std::shared_ptr<quorvane::mapping::PointCloud> cloud) {
    auto frameSet = std::make_shared<PrimaryOnlyFrameSet>();
    frameSet->primaryFrame = std::make_shared<quorvane::mapping::Frame>();
    quorvane::Pose& pose = frameSet->primaryFrame->cameraPose.pose;
    pose.position = {world_T_camera.translation.x(), world_T_camera.translation.y(), world_T_camera.translation.z()};
    const Eigen::Quaterniond q = world_T_camera.rotation.normalized();
    pose.orientation = {q.x(), q.y(), q.z(), q.w()};
    return {id, frameSet, std::move(cloud), {0, 0, 0}};
}

// world_T_camera of a camera at `centre` looking along `forward`, image y
// pointing down for world z up.
inline util::SE3 lookingAlong(const Eigen::Vector3d& centre, const Eigen::Vector3d& forward) {
    const Eigen::Vector3d z = forward.normalized();
    const Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ()).normalized();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d world_R_camera;
    world_R_camera << x, y, z;
    return util::SE3(centre, Eigen::Quaterniond(world_R_camera));
}

// Camera centres and targets of six views of the room's wall x = 4 (room
// [-4, 4] x [-3, 3] x [0, 3]) from about 2 m.
inline std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> wallViewpoints() {
    return {
        {{1.6, -0.8, 1.1}, {4, 0.2, 1.5}},
        {{1.8, 0.7, 1.6}, {4, -0.1, 1.4}},
        {{2.0, 0.0, 1.4}, {4, 0.0, 1.6}},
        {{1.5, 0.3, 1.0}, {4, -0.3, 1.2}},
        {{1.9, -0.4, 1.9}, {4, 0.3, 1.7}},
        {{1.7, 0.9, 1.2}, {4, 0.1, 1.3}},
    };
}

// A 160 x 120 pinhole camera of focal length 150 for room views.
inline std::unique_ptr<tracker::Camera> smallRoomCamera() {
    tracker::Camera::Parameters p;
    p.focalLengthX = 150;
    p.focalLengthY = 150;
    p.principalPointX = 79.5;
    p.principalPointY = 59.5;
    return tracker::Camera::build(p, 160, 120);
}

// The point cloud of a depth image (camera z, metres; 0 for no depth) in the
// camera frame, every `step`-th pixel, depth quantised to millimetres with
// Gaussian noise of `noise` metres added first; normals from the neighbouring
// pixels' points, turned towards the camera.
inline std::shared_ptr<VectorPointCloud> cloudFromDepth(
    const cv::Mat& depth, const tracker::Camera& camera, int step, double noise, std::mt19937& random) {
    std::normal_distribution<double> gaussian(0.0, noise);
    cv::Mat points(depth.rows, depth.cols, CV_64FC3, cv::Scalar(0, 0, 0));
    for (int v = 0; v < depth.rows; ++v) {
        for (int u = 0; u < depth.cols; ++u) {
            const double z = depth.at<float>(v, u);
            Eigen::Vector3d ray;
            if (z <= 0 || !camera.pixelToRay(Eigen::Vector2d(u, v), ray) || ray.z() <= 0) continue;
            const double measured = std::round((z + (noise > 0 ? gaussian(random) : 0.0)) * 1000.0) / 1000.0;
            const Eigen::Vector3d p = ray / ray.z() * measured;
            points.at<cv::Vec3d>(v, u) = cv::Vec3d(p.x(), p.y(), p.z());
        }
    }
    auto at = [&](int u, int v) {
        const cv::Vec3d& p = points.at<cv::Vec3d>(v, u);
        return Eigen::Vector3d(p[0], p[1], p[2]);
    };
    auto cloud = std::make_shared<VectorPointCloud>();
    const int span = 2;
    for (int v = span; v + span < depth.rows; v += step) {
        for (int u = span; u + span < depth.cols; u += step) {
            const Eigen::Vector3d p = at(u, v);
            if (p.z() <= 0) continue;
            const Eigen::Vector3d du = at(u + span, v) - at(u - span, v);
            const Eigen::Vector3d dv = at(u, v + span) - at(u, v - span);
            Eigen::Vector3d n = du.cross(dv);
            if (n.norm() <= 0) continue;
            n.normalize();
            if (n.dot(p) > 0) n = -n;  // facing the camera
            cloud->positions.push_back(
                {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
            cloud->normals.push_back({static_cast<float>(n.x()), static_cast<float>(n.y()), static_cast<float>(n.z())});
        }
    }
    return cloud;
}

}  // namespace test

#endif
