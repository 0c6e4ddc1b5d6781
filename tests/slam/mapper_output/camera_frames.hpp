// Public cameras over the engine's models and frames over OpenCV images, with
// the same cameras' matrices for OpenCV's reference computations.
#ifndef QUORVANE_TESTS_SLAM_MAPPER_OUTPUT_CAMERA_FRAMES_HPP
#define QUORVANE_TESTS_SLAM_MAPPER_OUTPUT_CAMERA_FRAMES_HPP

#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <quorvane/mapping.hpp>

#include "api/camera_impl.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/engine_bitmap.hpp"

namespace test {

struct TestCamera {
    std::shared_ptr<const quorvane::Camera> camera;
    cv::Matx33d K;
    std::vector<double> distortion;  // OpenCV order; empty for none
};

// model 0 pinhole (coefficients k1 k2 k3 or none), 2 Brown-Conrady (8).
inline TestCamera testCamera(double fx, double fy, double cx, double cy, int model = 0,
    const std::vector<double>& coefficients = {}, int width = 320, int height = 240) {
    tracker::Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = cx;
    p.principalPointY = cy;
    p.model = model;
    p.distortionCoefficients = coefficients;
    std::shared_ptr<const tracker::Camera> engine = tracker::Camera::build(p, width, height);
    std::vector<double> opencv = coefficients;
    if (model == 0 && coefficients.size() == 3) opencv = {coefficients[0], coefficients[1], 0, 0, coefficients[2]};
    return {std::make_shared<api::CameraImpl>(engine), cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 1), opencv};
}

// A pose with camera-to-world rotation about the axis and the position.
inline quorvane::Pose poseOf(const Eigen::AngleAxisd& rotation, const Eigen::Vector3d& position) {
    const Eigen::Quaterniond q(rotation);
    return {0.0, {position.x(), position.y(), position.z()}, {q.x(), q.y(), q.z(), q.w()}};
}

// A frame whose image is a copy of `image`.
inline std::shared_ptr<quorvane::mapping::Frame> frameOf(const TestCamera& camera, const cv::Mat& image,
    const quorvane::Pose& pose = poseOf(Eigen::AngleAxisd::Identity(), Eigen::Vector3d::Zero()),
    double depthScale = -1.0) {
    auto frame = std::make_shared<quorvane::mapping::Frame>();
    frame->cameraPose.pose = pose;
    frame->cameraPose.camera = camera.camera;
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->asMat());
    frame->image = std::move(bitmap);
    frame->depthScale = depthScale;
    return frame;
}

inline cv::Mat matOf(const quorvane::mapping::Frame& frame) { return frame.image->asOpenCV(false); }

}  // namespace test

#endif
