// Rooms with known content for the rendering tests, and a blob locator.
#ifndef QUORVANE_TESTS_SIMULATION_TEST_ROOMS_HPP
#define QUORVANE_TESTS_SIMULATION_TEST_ROOMS_HPP

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <opencv2/core.hpp>

#include "simulation/room.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/rigid_transform.hpp"

namespace test {

// Texel size of the test rooms, metres.
constexpr double kTexelSize = 0.005;
// Blob spacing, texels.
constexpr int kBlobSpacing = 100;

inline std::array<cv::Mat, simulation::kFaceCount> faceTextures(
    const simulation::RoomParameters& room, unsigned char value) {
    std::array<cv::Mat, simulation::kFaceCount> textures;
    for (int f = 0; f < simulation::kFaceCount; ++f) {
        const Eigen::Vector2d size = simulation::Room::faceSize(f, room.min, room.max);
        textures[f] = cv::Mat(static_cast<int>(std::lround(size.y() / kTexelSize)),
            static_cast<int>(std::lround(size.x() / kTexelSize)), CV_8UC1, cv::Scalar(value));
    }
    return textures;
}

// Every face a single grey value.
inline std::shared_ptr<const simulation::Room> uniformRoom(
    const simulation::RoomParameters& room, unsigned char value) {
    return std::make_shared<const simulation::Room>(room.min, room.max, faceTextures(room, value));
}

// Every face a checkerboard of single texels, 0 and 255.
inline std::shared_ptr<const simulation::Room> checkerRoom(const simulation::RoomParameters& room) {
    auto textures = faceTextures(room, 0);
    for (cv::Mat& texture : textures) {
        for (int j = 0; j < texture.rows; ++j) {
            for (int i = 0; i < texture.cols; ++i) texture.at<unsigned char>(j, i) = (i + j) % 2 ? 255 : 0;
        }
    }
    return std::make_shared<const simulation::Room>(room.min, room.max, textures);
}

// Every face smooth waves of grey (periods of 60 and 45 texels, 30 to 226):
// content at every pixel that moves with the camera.
inline std::shared_ptr<const simulation::Room> waveRoom(const simulation::RoomParameters& room) {
    auto textures = faceTextures(room, 0);
    for (cv::Mat& texture : textures) {
        for (int j = 0; j < texture.rows; ++j) {
            for (int i = 0; i < texture.cols; ++i) {
                texture.at<unsigned char>(j, i) = static_cast<unsigned char>(
                    std::lround(128 + 98 * std::sin(2 * M_PI * i / 60.0) * std::cos(2 * M_PI * j / 45.0)));
            }
        }
    }
    return std::make_shared<const simulation::Room>(room.min, room.max, textures);
}

// A blob's world centre, the face it lies on and its standard deviation (metres).
struct Blob {
    Eigen::Vector3d centre;
    int face;
    double sigma;
};

// Black faces with Gaussian blobs (peak 255, standard deviation `sigma`
// texels) centred on texels (i, j) at multiples of kBlobSpacing offset by
// half a spacing; `blobs` receives them.
inline std::shared_ptr<const simulation::Room> blobRoom(
    const simulation::RoomParameters& room, double sigma, std::vector<Blob>& blobs) {
    auto textures = faceTextures(room, 0);
    std::vector<std::array<int, 3>> centres;  // face, i, j
    for (int f = 0; f < simulation::kFaceCount; ++f) {
        cv::Mat& texture = textures[f];
        const int radius = static_cast<int>(5 * sigma);
        for (int cj = kBlobSpacing / 2; cj < texture.rows; cj += kBlobSpacing) {
            for (int ci = kBlobSpacing / 2; ci < texture.cols; ci += kBlobSpacing) {
                for (int j = cj - radius; j <= cj + radius; ++j) {
                    for (int i = ci - radius; i <= ci + radius; ++i) {
                        if (i < 0 || j < 0 || i >= texture.cols || j >= texture.rows) continue;
                        const double r2 = (i - ci) * (i - ci) + (j - cj) * (j - cj);
                        texture.at<unsigned char>(j, i) =
                            static_cast<unsigned char>(std::lround(255 * std::exp(-r2 / (2 * sigma * sigma))));
                    }
                }
                centres.push_back({f, ci, cj});
            }
        }
    }
    auto built = std::make_shared<const simulation::Room>(room.min, room.max, textures);
    blobs.clear();
    for (const auto& c : centres) blobs.push_back({built->textureToWorld(c[0], c[1], c[2]), c[0], sigma * kTexelSize});
    return built;
}

// Two world axes spanning the plane of a face (whose normal is axis face / 2).
inline Eigen::Matrix<double, 3, 2> inPlaneAxes(int face) {
    const int normal = face / 2;
    Eigen::Matrix<double, 3, 2> axes = Eigen::Matrix<double, 3, 2>::Zero();
    axes((normal + 1) % 3, 0) = 1;
    axes((normal + 2) % 3, 1) = 1;
    return axes;
}

// Intensity-weighted centroid of the window of half-size `radius` around
// `pixel`; false when the window leaves the image or holds no light.
inline bool centroid(const cv::Mat& image, const Eigen::Vector2d& pixel, int radius, Eigen::Vector2d& result) {
    const int u0 = static_cast<int>(std::lround(pixel.x())), v0 = static_cast<int>(std::lround(pixel.y()));
    if (u0 - radius < 0 || v0 - radius < 0 || u0 + radius >= image.cols || v0 + radius >= image.rows) return false;
    double sum = 0, su = 0, sv = 0;
    for (int v = v0 - radius; v <= v0 + radius; ++v) {
        for (int u = u0 - radius; u <= u0 + radius; ++u) {
            const double w = image.at<unsigned char>(v, u);
            sum += w;
            su += w * u;
            sv += w * v;
        }
    }
    if (sum <= 0) return false;
    result = Eigen::Vector2d(su / sum, sv / sum);
    return true;
}

// Where the centroid of a blob's image lies: the blob's Gaussian carried
// into the image by the camera's forward projection and weighted by the area
// magnification (the Jacobian determinant), integrated on the face over four
// standard deviations. Perspective and distortion shift this point off the
// projection of the blob's centre by up to a tenth of a pixel in the default
// rig's image corners.
inline Eigen::Vector2d imagedCentroid(const tracker::Camera& camera, const util::SE3& camera_T_world, const Blob& blob,
    const Eigen::Matrix<double, 3, 2>& inPlane) {
    const Eigen::Matrix3d camera_R_world = camera_T_world.rotationMatrix();
    const double step = 0.25 * blob.sigma;
    double weight = 0;
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    for (int a = -16; a <= 16; ++a) {
        for (int b = -16; b <= 16; ++b) {
            const Eigen::Vector2d offset(a * step, b * step);
            Eigen::Vector2d pixel;
            tracker::Camera::Jacobian dpixel_dray;
            if (!camera.rayToPixel(
                    camera_T_world.transformPoint(blob.centre + inPlane * offset), pixel, &dpixel_dray)) {
                continue;
            }
            const Eigen::Matrix2d dpixel_dplane = dpixel_dray * camera_R_world * inPlane;
            const double w =
                std::exp(-offset.squaredNorm() / (2 * blob.sigma * blob.sigma)) * std::abs(dpixel_dplane.determinant());
            weight += w;
            sum += w * pixel;
        }
    }
    return sum / weight;
}

// Distances (pixels) between each blob's centroid in `image` and where the
// camera at pose world_T_camera images it (imagedCentroid), for the blobs that
// are imaged well enough for a centroid: at least one pixel wide (standard
// deviation) in every direction, so that one sample per pixel resolves them,
// with the window of half-size `radius` inside the image and no other blob
// projected within 2.5 half-sizes.
inline std::vector<double> blobErrors(const cv::Mat& image, const tracker::Camera& camera,
    const util::SE3& world_T_camera, const std::vector<Blob>& blobs, int radius) {
    const util::SE3 camera_T_world = world_T_camera.inverse();
    const Eigen::Matrix3d camera_R_world = camera_T_world.rotationMatrix();
    std::vector<Eigen::Vector2d> projections;
    std::vector<const Blob*> resolved;  // null when not resolved
    for (const Blob& blob : blobs) {
        Eigen::Vector2d pixel;
        tracker::Camera::Jacobian dpixel_dray;
        if (!camera.rayToPixel(camera_T_world.transformPoint(blob.centre), pixel, &dpixel_dray)) continue;
        // Pixel offsets per metre along the face's two in-plane axes.
        const Eigen::Matrix2d dpixel_dplane = dpixel_dray * camera_R_world * inPlaneAxes(blob.face);
        const double narrowest = Eigen::JacobiSVD<Eigen::Matrix2d>(dpixel_dplane).singularValues()(1);
        projections.push_back(pixel);
        resolved.push_back(narrowest * blob.sigma >= 1.0 ? &blob : nullptr);
    }
    std::vector<double> errors;
    for (size_t i = 0; i < projections.size(); ++i) {
        bool crowded = false;
        for (size_t j = 0; j < projections.size(); ++j) {
            crowded = crowded || (j != i && (projections[j] - projections[i]).norm() < 2.5 * radius);
        }
        Eigen::Vector2d measured;
        if (resolved[i] && !crowded && centroid(image, projections[i], radius, measured)) {
            const Blob& blob = *resolved[i];
            errors.push_back((measured - imagedCentroid(camera, camera_T_world, blob, inPlaneAxes(blob.face))).norm());
        }
    }
    return errors;
}

}  // namespace test

#endif
