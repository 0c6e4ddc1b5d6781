#include "slam/slam_base/key_frame_image_info_picture.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <opencv2/core.hpp>

namespace {

// A pinhole camera (f 400, 640 x 480) at the key frame's origin looking
// along z; two map points, one of them observed by another key frame too.
// The observed pixels are 2 px off where the points project.
struct PictureScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::KeyFrameImageInfo info;

    PictureScene() {
        const double intrinsics[4] = {400, 400, 320, 240};
        map->cameraOrCreate(0).model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, intrinsics, 4);
        map->createKeyFrame(1);
        map->createKeyFrame(2);
        map->createMapPoint(10).position = Eigen::Vector3d(0, 0, 4);     // projects to (320, 240)
        map->createMapPoint(11).position = Eigen::Vector3d(1, -0.5, 4);  // projects to (420, 190)
        map->addObservation(1, 10).pixels.push_back({0, 322, 240});
        map->addObservation(1, 11).pixels.push_back({0, 420, 192});
        map->addObservation(2, 11).pixels.push_back({0, 300, 200});
        info.angularVelocity = Eigen::Vector3d(0.1, 0.2, 0.3);
        info.rollingShutterReference = 240;
        info.rollingShutterSecondsPerUnit = 1e-4f;
    }
};

bool grey(const cv::Mat& picture, int x, int y) {
    const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
    return p[0] == 50 && p[1] == 50 && p[2] == 50;
}

TEST(KeyFrameImageInfoPicture, DrawsTheObservationsTheShutterRowAndTheNumbers) {
    PictureScene scene;
    const cv::Mat image(480, 640, CV_8UC1, cv::Scalar(50));
    const cv::Mat picture = slam::keyFrameImageInfoPicture(scene.info, image, *scene.map, 1, 0);
    ASSERT_EQ(picture.type(), CV_8UC3);
    ASSERT_EQ(picture.size(), image.size());
    EXPECT_EQ(cv::countNonZero(image != 50), 0) << "the image is not drawn on";
    // Circles of radius 3 around the observed pixels (own point yellow,
    // shared point green), the reference row across the image.
    EXPECT_FALSE(grey(picture, 325, 240));
    EXPECT_FALSE(grey(picture, 423, 192));
    EXPECT_GT(picture.at<cv::Vec3b>(192, 423)[1], picture.at<cv::Vec3b>(192, 423)[0]);
    EXPECT_FALSE(grey(picture, 600, 240));
    EXPECT_TRUE(grey(picture, 600, 300));
    EXPECT_TRUE(grey(picture, 300, 200)) << "key frame 2's observation is not drawn";
    // The text at the top left.
    cv::Mat top = picture(cv::Rect(0, 0, 200, 80)).clone().reshape(1);
    EXPECT_GT(cv::countNonZero(top != 50), 50);

    // Without image info, no row; an empty image gives an empty picture.
    const cv::Mat plain = slam::keyFrameImageInfoPicture(slam::KeyFrameImageInfo(), image, *scene.map, 1, 0);
    EXPECT_TRUE(grey(plain, 600, 240));
    EXPECT_TRUE(slam::keyFrameImageInfoPicture(scene.info, cv::Mat(), *scene.map, 1, 0).empty());
}

}  // namespace
