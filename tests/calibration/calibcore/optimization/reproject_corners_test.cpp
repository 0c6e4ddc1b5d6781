// Target points projected into a camera: pixels, validity and ray angles.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibcore/optimization/reproject_corners.hpp"
#include "calibration_scene.hpp"

namespace {

TEST(ReprojectCorners, AnglesAndValidity) {
    const calibcore::CameraModelVariant pinhole = test::typicalCamera("pinhole");
    // The camera sits 1 m behind the world origin: world (x, y, z) is
    // camera (x, y, z + 1); the homogeneous coordinate takes part.
    Eigen::Matrix4d T_c_w = Eigen::Matrix4d::Identity();
    T_c_w(2, 3) = 1;
    const std::vector<Eigen::Vector4d> points = {
        {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 2, 1}, {0, 0, -2, 1}, {0.1, 0, -1 + 5e-6, 1}, {2, 2, 1, 2}};
    std::vector<Eigen::Vector2d> projected = {Eigen::Vector2d(9, 9)};
    std::vector<bool> valid;
    std::vector<Eigen::Vector2d> angles(10);
    calibcore::reproject_corners(pinhole, points, T_c_w, projected, valid, angles);
    ASSERT_EQ(projected.size(), points.size());
    ASSERT_EQ(angles.size(), points.size());
    EXPECT_EQ(valid, (std::vector<bool>{true, true, true, false, false, true}));

    EXPECT_NEAR(angles[0].x(), M_PI / 4, 1e-15);
    EXPECT_NEAR(angles[0].y(), M_PI / 2, 1e-15);
    EXPECT_NEAR(angles[1].x(), M_PI / 4, 1e-15);
    EXPECT_EQ(angles[1].y(), 0);
    EXPECT_EQ(angles[2], Eigen::Vector2d(0, 0));
    EXPECT_NEAR(angles[3].x(), M_PI, 1e-15);  // behind: the ray points away
    // (2, 2, 1, 2) is (2, 2, 1 + 2) in the camera.
    EXPECT_NEAR(angles[5].x(), std::atan2(std::sqrt(8.0), 3.0), 1e-15);
    EXPECT_TRUE(projected[5].isApprox(Eigen::Vector2d(400 * 2 / 3.0 + 320, 410 * 2 / 3.0 + 240), 1e-14));
    EXPECT_TRUE(projected[0].isApprox(Eigen::Vector2d(720, 240), 1e-14));

    // Behind a kb18 camera: not valid, and the pixel the model leaves
    // unwritten comes back as (0, 0).
    calibcore::reproject_corners(test::typicalCamera("kb18"), {points[3]}, T_c_w, projected, valid, angles);
    EXPECT_EQ(valid, std::vector<bool>{false});
    EXPECT_EQ(projected[0], Eigen::Vector2d::Zero());
}

}  // namespace
