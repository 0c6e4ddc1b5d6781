#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/renderer.hpp"
#include "simulation/room.hpp"
#include "test_rooms.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/files.hpp"

namespace {

// A small strongly distorted camera with tangential terms.
std::unique_ptr<tracker::Camera> smallCamera() {
    tracker::Camera::Parameters p;
    p.focalLengthX = 200;
    p.focalLengthY = 198;
    p.principalPointX = 122.5;
    p.principalPointY = 87.0;
    p.model = 2;
    p.distortionCoefficients = {-0.3, 0.09, 1e-3, -8e-4, 0, 0, 0, 0};
    return tracker::Camera::build(p, 240, 180);
}

// world_T_camera for a camera at `centre` whose optical axis (z) points along
// `forward`, rolled by `roll` radians about it; image x right and y down with
// world z up.
util::SE3 lookAlong(const Eigen::Vector3d& centre, const Eigen::Vector3d& forward, double roll) {
    const Eigen::Vector3d z = forward.normalized();
    const Eigen::Vector3d helper = std::abs(z.z()) > 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d x = z.cross(helper).normalized();  // right
    const Eigen::Vector3d y = z.cross(x);                    // down for a level camera
    Eigen::Matrix3d world_R_camera;
    world_R_camera << x, y, z;
    world_R_camera = world_R_camera * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return util::SE3(centre, Eigen::Quaterniond(world_R_camera));
}

// The rendered blobs sit where the camera model's forward projection images
// them: this ties the per-pixel rays (inverse distortion), the face texture
// placement, the texel-centre convention and the pose convention to the
// forward projection, across all six faces.
TEST(Renderer, BlobsAppearWhereTheCameraProjectsThem) {
    const simulation::RoomParameters parameters;
    std::vector<test::Blob> blobs;
    const auto room = test::blobRoom(parameters, 4.0, blobs);
    const auto camera = smallCamera();
    const auto renderer = simulation::Renderer::build(room, *camera);
    EXPECT_EQ(renderer->invalidPixelCount(), 0);

    const util::SE3 poses[] = {
        lookAlong(Eigen::Vector3d(1.2, 0.3, 1.4), Eigen::Vector3d(1, 0.1, 0.05), 0.1),
        lookAlong(Eigen::Vector3d(-1.5, 0.5, 1.6), Eigen::Vector3d(-1, -0.3, 0.2), -0.3),
        lookAlong(Eigen::Vector3d(0.4, -1.0, 1.2), Eigen::Vector3d(0.2, -1, -0.1), 0.5),
        lookAlong(Eigen::Vector3d(-0.5, 1.2, 1.5), Eigen::Vector3d(-0.1, 1, 0.3), 0.0),
        lookAlong(Eigen::Vector3d(0.3, 0.2, 1.8), Eigen::Vector3d(0.3, 0.4, -1), 0.7),     // floor
        lookAlong(Eigen::Vector3d(-0.2, -0.4, 1.3), Eigen::Vector3d(-0.2, 0.3, 1), -1.2),  // ceiling
        lookAlong(Eigen::Vector3d(1.5, 1.0, 1.5), Eigen::Vector3d(1, 0.8, 0.4), 0.2),      // corner
    };
    size_t checked = 0;
    double worst = 0;
    std::vector<bool> faceSeen(simulation::kFaceCount, false);
    cv::Mat image;
    for (const util::SE3& pose : poses) {
        renderer->render(pose, image);
        ASSERT_EQ(image.size(), cv::Size(240, 180));
        const auto errors = test::blobErrors(image, *camera, pose, blobs, 7);
        EXPECT_GE(errors.size(), 2u);
        for (double e : errors) worst = std::max(worst, e);
        checked += errors.size();
    }
    EXPECT_GE(checked, 40u);
    EXPECT_LT(worst, 0.04);
}

// A texture much finer than the pixels renders as its mean (mip levels), not
// as moire: here every pixel covers at least three texels of a one-texel
// checkerboard.
TEST(Renderer, FineTextureRendersAsItsMean) {
    const simulation::RoomParameters parameters;
    const auto renderer = simulation::Renderer::build(test::checkerRoom(parameters), *smallCamera());
    cv::Mat image;
    renderer->render(lookAlong(Eigen::Vector3d(-2.5, 0.2, 1.5), Eigen::Vector3d(1, 0, 0), 0.2), image);
    cv::Scalar mean, deviation;
    cv::meanStdDev(image, mean, deviation);
    double low, high;
    cv::minMaxLoc(image, &low, &high);
    EXPECT_NEAR(mean[0], 127.5, 1.0);
    EXPECT_LT(deviation[0], 2.0);
    EXPECT_GE(low, 120);
    EXPECT_LE(high, 135);
}

// A uniform room renders to that value everywhere: every pixel of the default
// rig's cameras has a ray and hits a face.
TEST(Renderer, UniformRoomFillsEveryPixel) {
    const simulation::RoomParameters parameters;
    const auto room = test::uniformRoom(parameters, 131);
    for (const api::CameraCalibration& calibration : simulation::defaultStereoRig()) {
        const auto camera = tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight);
        const auto renderer = simulation::Renderer::build(room, *camera);
        EXPECT_EQ(renderer->invalidPixelCount(), 0);
        cv::Mat image;
        renderer->render(lookAlong(Eigen::Vector3d(0.5, -0.5, 1.0), Eigen::Vector3d(1, 1, -0.5), 0.3), image);
        ASSERT_EQ(image.size(), cv::Size(752, 480));
        double low, high;
        cv::minMaxLoc(image, &low, &high);
        EXPECT_EQ(low, 131);
        EXPECT_EQ(high, 131);
    }
}

// Each line of renderLines is that line of render's image from the line's
// own pose, before render's rounding: rows, or columns with byColumn.
TEST(Renderer, LinesAreSeenFromTheirOwnPoses) {
    const simulation::RoomParameters parameters;
    const auto renderer = simulation::Renderer::build(test::waveRoom(parameters), *smallCamera());
    const auto poseAt = [](double s) {
        return lookAlong(Eigen::Vector3d(-1.0 + 0.3 * s, 0.2, 1.4), Eigen::Vector3d(1, 0.4 * s, 0.1), 0.2 * s);
    };
    cv::Mat image, reference;
    for (bool byColumn : {false, true}) {
        const int lines = byColumn ? 240 : 180;
        std::vector<util::SE3> poses;
        for (int i = 0; i < lines; ++i) poses.push_back(poseAt(static_cast<double>(i) / lines));
        renderer->renderLines(poses, byColumn, image);
        ASSERT_EQ(image.type(), CV_32FC1);
        ASSERT_EQ(image.size(), cv::Size(240, 180));
        for (int i : {0, 1, lines / 2, lines - 1}) {
            renderer->render(poses[static_cast<size_t>(i)], reference);
            const cv::Mat line = byColumn ? image.col(i) : image.row(i);
            const cv::Mat expected = byColumn ? reference.col(i) : reference.row(i);
            int differing = 0;
            for (int k = 0; k < static_cast<int>(line.total()); ++k) {
                const float value = byColumn ? line.at<float>(k, 0) : line.at<float>(0, k);
                const int rounded = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, value + 0.5f)));
                differing += rounded != (byColumn ? expected.at<uint8_t>(k, 0) : expected.at<uint8_t>(0, k));
            }
            EXPECT_EQ(differing, 0) << (byColumn ? "column " : "row ") << i;
        }
        // The poses differ enough to be told apart: the last line is not the
        // first pose's.
        renderer->render(poses[0], reference);
        cv::Mat last;
        (byColumn ? image.col(lines - 1) : image.row(lines - 1)).convertTo(last, CV_8U);
        EXPECT_GT(
            cv::norm(last, byColumn ? reference.col(lines - 1) : reference.row(lines - 1), cv::NORM_L1), 10.0 * lines);
    }
    EXPECT_THROW(renderer->renderLines(std::vector<util::SE3>(10, poseAt(0)), false, image), std::invalid_argument);
    EXPECT_THROW(renderer->renderLines(
                     std::vector<util::SE3>(180, lookAlong(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(1, 0, 0), 0)),
                     false, image),
        std::runtime_error);
}

// Depth is the distance along the optical axis: constant over a wall faced
// square on, whatever the distortion, and each pixel's ray scaled by it ends
// on the room's boundary.
TEST(Renderer, DepthAlongTheOpticalAxis) {
    const simulation::RoomParameters parameters;
    const auto camera = smallCamera();
    const auto renderer = simulation::Renderer::build(test::uniformRoom(parameters, 128), *camera);
    cv::Mat depth;
    renderer->renderDepth(lookAlong(Eigen::Vector3d(1.5, 0.2, 1.5), Eigen::Vector3d(1, 0, 0), 0), depth);
    ASSERT_EQ(depth.type(), CV_32FC1);
    ASSERT_EQ(depth.size(), cv::Size(240, 180));
    double lo, hi;
    cv::minMaxLoc(depth, &lo, &hi);
    EXPECT_NEAR(lo, 2.5, 1e-5);
    EXPECT_NEAR(hi, 2.5, 1e-5);
    const util::SE3 pose = lookAlong(Eigen::Vector3d(2, 1, 1.5), Eigen::Vector3d(1, 1, -0.2), 0.3);
    renderer->renderDepth(pose, depth);
    for (int v = 0; v < depth.rows; v += 7) {
        for (int u = 0; u < depth.cols; u += 7) {
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(u, v), ray));
            const Eigen::Vector3d hit = pose.transformPoint(ray / ray.z() * depth.at<float>(v, u));
            const Eigen::Vector3d below = hit - parameters.min, above = parameters.max - hit;
            EXPECT_NEAR(std::min(below.minCoeff(), above.minCoeff()), 0, 1e-4) << u << " " << v;
        }
    }
}

TEST(Renderer, RefusesCameraOutsideTheRoom) {
    const simulation::RoomParameters parameters;
    const auto renderer = simulation::Renderer::build(test::uniformRoom(parameters, 1), *smallCamera());
    cv::Mat image;
    EXPECT_THROW(renderer->render(lookAlong(Eigen::Vector3d(4.5, 0, 1), Eigen::Vector3d(-1, 0, 0), 0), image),
        std::runtime_error);
    EXPECT_THROW(
        renderer->render(lookAlong(Eigen::Vector3d(0, 0, 3), Eigen::Vector3d(1, 0, 0), 0), image), std::runtime_error);
}

TEST(Room, TextureToWorldLiesOnTheFace) {
    const simulation::RoomParameters parameters;
    const auto room = test::uniformRoom(parameters, 0);
    for (int f = 0; f < simulation::kFaceCount; ++f) {
        const simulation::RoomTexture& face = room->face(f);
        const int w = face.levels[0].cols, h = face.levels[0].rows;
        // Texture corners (outer texel edges) are face corners; each point maps back.
        for (const Eigen::Vector2d& xy :
            {Eigen::Vector2d(-0.5, -0.5), Eigen::Vector2d(w - 0.5, h - 0.5), Eigen::Vector2d(17.25, 33.5)}) {
            const Eigen::Vector3d p = room->textureToWorld(f, xy.x(), xy.y());
            EXPECT_NEAR(face.uAxis.dot(p) + face.uOffset, xy.x(), 1e-9);
            EXPECT_NEAR(face.vAxis.dot(p) + face.vOffset, xy.y(), 1e-9);
            // Inside the box, on the face's plane (axis f / 2, at max for odd f).
            EXPECT_TRUE(
                ((p - parameters.min).array() >= -1e-12).all() && ((parameters.max - p).array() >= -1e-12).all());
            EXPECT_EQ(p(f / 2), f % 2 ? parameters.max(f / 2) : parameters.min(f / 2));
        }
        // The first texel row is the top of a wall (or the far +y edge of floor and ceiling).
        const Eigen::Vector3d top = room->textureToWorld(f, 0, -0.5);
        if (f < simulation::kFloor) {
            EXPECT_NEAR(top.z(), parameters.max.z(), 1e-12);
        } else {
            EXPECT_NEAR(top.y(), parameters.max.y(), 1e-12);
        }
    }
}

TEST(Room, PhotoRoomCoversEveryFace) {
    QUORVANE_REQUIRE_TEST_DATA(test::photosAvailable(), "OpenCV sample images");
    const simulation::RoomParameters parameters;
    const auto room = simulation::buildPhotoRoom(parameters, simulation::kDefaultPhotoDirectory);
    for (int f = 0; f < simulation::kFaceCount; ++f) {
        const simulation::RoomTexture& face = room->face(f);
        const cv::Mat& texture = face.levels[0];
        EXPECT_EQ(texture.cols % 32, 0);
        EXPECT_EQ(texture.rows % 32, 0);
        EXPECT_GE(face.levels.size(), 6u);  // down to at most 25 texels a side
        EXPECT_NEAR(face.texelsPerMetre * parameters.texelSize, 1.0, 0.1);
        // Textured everywhere: every 1/8 x 1/4 block has contrast.
        for (int by = 0; by < 4; ++by) {
            for (int bx = 0; bx < 8; ++bx) {
                const cv::Rect block(bx * texture.cols / 8, by * texture.rows / 4, texture.cols / 8, texture.rows / 4);
                cv::Scalar mean, deviation;
                cv::meanStdDev(texture(block), mean, deviation);
                EXPECT_GT(deviation[0], 8.0) << "face " << f << " block " << bx << "," << by;
            }
        }
    }
    // A plain face instead of photographs: the other faces unchanged, the
    // plain one almost without contrast and without corners.
    simulation::RoomParameters plain = parameters;
    plain.plainFace = simulation::kWallXMax;
    const auto plainRoom = simulation::buildPhotoRoom(plain, simulation::kDefaultPhotoDirectory);
    for (int f = 0; f < simulation::kFaceCount; ++f) {
        const cv::Mat& texture = plainRoom->face(f).levels[0];
        if (f != plain.plainFace) {
            EXPECT_EQ(cv::norm(texture, room->face(f).levels[0], cv::NORM_INF), 0) << f;
            continue;
        }
        EXPECT_EQ(texture.size(), room->face(f).levels[0].size());
        cv::Scalar mean, deviation;
        cv::meanStdDev(texture, mean, deviation);
        EXPECT_NEAR(mean[0], 150, 1);
        EXPECT_LT(deviation[0], 3);
        // Corner strength (the structure tensor's smaller eigenvalue) far
        // below the photographs'.
        cv::Mat strength;
        double plainCorners = 0, photoCorners = 0;
        cv::cornerMinEigenVal(texture, strength, 5);
        cv::minMaxLoc(strength, nullptr, &plainCorners);
        cv::cornerMinEigenVal(room->face(f).levels[0], strength, 5);
        cv::minMaxLoc(strength, nullptr, &photoCorners);
        EXPECT_LT(plainCorners, 0.01 * photoCorners);
    }
    plain.plainFace = simulation::kFaceCount;
    EXPECT_THROW(simulation::buildPhotoRoom(plain, simulation::kDefaultPhotoDirectory), std::invalid_argument);
    try {
        simulation::buildPhotoRoom(parameters, "/nonexistent");
        ADD_FAILURE() << "no error for a missing photograph";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/graf1.png"), std::string::npos) << e.what();
    }
}

}  // namespace
