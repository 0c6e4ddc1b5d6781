// Bitmaps, cameras and transforms shared by the tracker-image tests.
#ifndef QUORVANE_TESTS_TRACKER_IMAGE_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_TRACKER_IMAGE_TEST_SUPPORT_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "tracker/camera.hpp"
#include "util/bitmap.hpp"

namespace test {

// An owned bitmap holding a copy of `mat`.
inline std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->asMat());
    return bitmap;
}

inline std::shared_ptr<const tracker::Camera> pinhole(int width, int height, double focal) {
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
