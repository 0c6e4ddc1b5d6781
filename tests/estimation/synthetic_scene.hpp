// Seeded synthetic cameras and points for the estimation tests.
#ifndef QUORVANE_TESTS_ESTIMATION_SYNTHETIC_SCENE_HPP
#define QUORVANE_TESTS_ESTIMATION_SYNTHETIC_SCENE_HPP

#include "common/random_draws.hpp"
#include "estimation/absolute_pose.hpp"

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <random>
#include <vector>

namespace test {

// A world-to-camera pose: p_camera = camera_R_world * p_world + camera_p_world.
struct Pose {
    Eigen::Matrix3d camera_R_world;
    Eigen::Vector3d camera_p_world;
    Eigen::Vector3d world_p_camera() const { return -camera_R_world.transpose() * camera_p_world; }
    Eigen::Vector3d toCamera(const Eigen::Vector3d& p_world) const { return camera_R_world * p_world + camera_p_world; }
};

inline double uniform(std::mt19937& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline Pose randomPose(std::mt19937& rng, double maxAngle = 0.6) {
    std::uniform_real_distribution<double> unit(-1, 1);
    const Eigen::Vector3d axis = drawVector3(unit, rng).normalized();
    Pose pose;
    pose.camera_R_world = Eigen::AngleAxisd(uniform(rng, -maxAngle, maxAngle), axis).toRotationMatrix();
    pose.camera_p_world = drawVector3(unit, rng);
    return pose;
}

// A point in front of the camera (depth 2..8, inside a ~90 degree field of view), in world coordinates.
inline Eigen::Vector3d pointInView(std::mt19937& rng, const Pose& pose) {
    const double depth = uniform(rng, 2, 8);
    const double x = uniform(rng, -0.8, 0.8) * depth;
    const double y = uniform(rng, -0.8, 0.8) * depth;
    const Eigen::Vector3d camera(x, y, depth);
    return pose.camera_R_world.transpose() * (camera - pose.camera_p_world);
}

// Correspondences of `count` points; the first `outliers` get a random feature.
inline std::vector<estimation::FeatureCorrespondence2D3D> correspondences(
    std::mt19937& rng, const Pose& pose, int count, int outliers = 0, double noise = 0) {
    std::vector<estimation::FeatureCorrespondence2D3D> result;
    std::normal_distribution<double> gaussian(0.0, noise > 0 ? noise : 1.0);
    for (int i = 0; i < count; ++i) {
        estimation::FeatureCorrespondence2D3D c;
        c.worldPoint = pointInView(rng, pose);
        c.feature = pose.toCamera(c.worldPoint).hnormalized();
        if (noise > 0) c.feature += drawVector2(gaussian, rng);
        std::uniform_real_distribution<double> anywhere(-0.8, 0.8);
        if (i < outliers) c.feature = drawVector2(anywhere, rng);
        result.push_back(c);
    }
    return result;
}

// OpenCV's pose for the correspondences (identity camera matrix), by the
// given cv::solvePnP method; false when OpenCV finds none.
inline bool openCvPose(
    const std::vector<estimation::FeatureCorrespondence2D3D>& correspondences, int method, Pose* pose) {
    std::vector<cv::Point3d> object;
    std::vector<cv::Point2d> image;
    for (const auto& c : correspondences) {
        object.emplace_back(c.worldPoint.x(), c.worldPoint.y(), c.worldPoint.z());
        image.emplace_back(c.feature.x(), c.feature.y());
    }
    cv::Mat rvec, tvec, R;
    if (!cv::solvePnP(object, image, cv::Mat::eye(3, 3, CV_64F), cv::Mat(), rvec, tvec, false, method)) return false;
    cv::Rodrigues(rvec, R);
    cv::cv2eigen(R, pose->camera_R_world);
    cv::cv2eigen(tvec, pose->camera_p_world);
    return true;
}

inline double rotationAngle(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

}  // namespace test

#endif
