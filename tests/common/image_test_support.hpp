// Bitmaps, cameras and transforms shared by the tracker tests.
#ifndef QUORVANE_TESTS_COMMON_IMAGE_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_COMMON_IMAGE_TEST_SUPPORT_HPP

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/image.hpp"
#include "util/engine_bitmap.hpp"

namespace test {

// An owned bitmap holding a copy of `mat`.
inline std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->asMat());
    return bitmap;
}

// The prepared grey pixels of an image the factories made on the CPU.
inline const cv::Mat& pixelsOf(const tracker::Image& image) {
    return dynamic_cast<const tracker::CpuImage&>(image).getMat();
}

// Focal lengths and principal point of a test camera, pixels.
struct Lens {
    double fx = 420;
    double fy = 410;
    double ppx = 322.5;
    double ppy = 238.5;
};

// Intrinsics of a camera model with its distortion coefficients.
inline tracker::Camera::Parameters intrinsics(
    int model, std::vector<double> coefficients, const Lens& lens = Lens(), float fieldOfViewDegrees = 180) {
    tracker::Camera::Parameters p;
    p.focalLengthX = lens.fx;
    p.focalLengthY = lens.fy;
    p.principalPointX = lens.ppx;
    p.principalPointY = lens.ppy;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    p.fieldOfViewDegrees = fieldOfViewDegrees;
    return p;
}

// A 16-bit depth bitmap of one raw value everywhere.
inline std::shared_ptr<util::Bitmap> depthBitmap(int width, int height, std::uint16_t value) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::UINT16);
    b->asMat().setTo(value);
    return b;
}

// A distortion-free pinhole camera with its principal point at the centre.
inline std::shared_ptr<const tracker::Camera> pinhole(int width = 640, int height = 480, double focal = 500) {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = focal;
    p.principalPointX = width / 2.0;
    p.principalPointY = height / 2.0;
    return tracker::Camera::build(p, width, height);
}

// Camera transforms of the IMU frame: camera 0 at the IMU, camera 1 `baseline`
// metres to its right (x), same orientation.
inline std::vector<Eigen::Matrix4d> stereoImuToCameras(double baseline) {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(0, 3) = -baseline;
    return {Eigen::Matrix4d::Identity(), second};
}

inline std::vector<Eigen::Matrix4d> monoImuToCameras() { return {Eigen::Matrix4d::Identity()}; }

}  // namespace test

#endif
