#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "common/mapping_key_frames.hpp"
#include "common/surface_mesh.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/surface_samples.hpp"
#include "simulation/renderer.hpp"
#include "simulation/room.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

// The default room ([-4, 4] x [-3, 3] x [0, 3]); depth needs no texture.
std::shared_ptr<const simulation::Room> plainRoom() {
    const simulation::RoomParameters room;
    std::array<cv::Mat, simulation::kFaceCount> textures;
    for (cv::Mat& texture : textures) texture = cv::Mat(8, 8, CV_8UC1, cv::Scalar(128));
    return std::make_shared<const simulation::Room>(room.min, room.max, textures);
}

// Key frames of depth images of the room, most looking at the wall x = 4,
// one towards the corner with the wall y = 3: the mesh of the wall lies within
// 1 cm of its plane and covers what the cameras saw of it.
TEST(RoomMesh, WallWithinACentimetreOfItsPlane) {
    const auto camera = test::smallRoomCamera();
    const auto renderer = simulation::Renderer::build(plainRoom(), *camera);
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> views = test::wallViewpoints();
    views.push_back({{2.0, 1.8, 1.4}, {4, 2.8, 1.4}});
    std::mt19937 random(21);
    const odometry::ParametersSlam parameters;
    std::vector<reconstruction::SurfaceSample> samples;
    std::int64_t id = 1;
    for (const auto& [centre, target] : views) {
        const util::SE3 pose = test::lookingAlong(centre, target - centre);
        cv::Mat depth;
        renderer->renderDepth(pose, depth);
        const auto cloud = test::cloudFromDepth(depth, *camera, 1, 0.002, random);
        ASSERT_TRUE(
            reconstruction::appendKeyFrameSamples(test::keyFrameAt(id++, pose, cloud), parameters, {}, samples));
    }
    ASSERT_GT(samples.size(), 100000u);
    const isosurface::TriangleMesh<float> mesh = test::meshOfSamples(samples, parameters);

    // Triangles facing the cameras (outward normals point into free space)
    // over the middle of the wall.
    const auto inRegion = [](const Eigen::Vector3f& p) {
        return std::abs(p.y()) < 0.8f && p.z() > 0.9f && p.z() < 2.1f;
    };
    double area = 0, worst = 0;
    int vertices = 0;
    for (const isosurface::Triangle& t : mesh.triangles) {
        Eigen::Vector3f p[3];
        for (int k = 0; k < 3; ++k) p[k] = Eigen::Vector3f(mesh.positions[t[k]].data());
        const Eigen::Vector3f n = (p[1] - p[0]).cross(p[2] - p[0]);
        if (!(inRegion(p[0]) && inRegion(p[1]) && inRegion(p[2])) || !(n.x() < -0.7f * n.norm())) continue;
        area += 0.5 * n.norm();
        for (const Eigen::Vector3f& v : p) {
            worst = std::max(worst, std::abs(static_cast<double>(v.x()) - 4.0));
            ++vertices;
        }
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_GT(vertices, 1000);
    EXPECT_GT(area, 0.85 * 1.6 * 1.2);
    EXPECT_LT(area, 1.05 * 1.6 * 1.2);
}

}  // namespace
