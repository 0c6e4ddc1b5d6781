// A planar target seen by a camera rig from known poses: the corners every
// camera detects in every frame, rendered by projecting the target through
// the camera models (with optional pixel noise).
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_CALIBRATION_SCENE_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_CALIBRATION_SCENE_HPP

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/optimization/poses_optimize.hpp"
#include "calibration/calibcore/camera/camera_model_cases.hpp"
#include "util/lie_group.hpp"

namespace test {

// rows x cols corners `spacing` apart in the target's plane z = 0,
// homogeneous, corner id = row·cols + column.
inline std::vector<Eigen::Vector4d> gridTarget(int rows, int cols, double spacing) {
    std::vector<Eigen::Vector4d> corners;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) corners.emplace_back(c * spacing, r * spacing, 0, 1);
    }
    return corners;
}

// A camera model record of `name` (any accepted alias) with the typical
// parameters of its model.
inline calibcore::CameraModelVariant typicalCamera(const std::string& name) {
    calibcore::CameraModelVariant camera = calibcore::camera_model_from_name(name);
    camera.set_parameter_vector(typicalParameters(camera.model_name().c_str()));
    return camera;
}

// A body pose T_w_i whose camera with extrinsic identity looks along the
// world's +z axis at `centre` from `distance`, turned by `rotation` (a
// rotation vector) about the view point and shifted by `offset`.
inline util::SE3 viewPose(const Eigen::Vector3d& centre, double distance, const Eigen::Vector3d& rotation,
    const Eigen::Vector3d& offset = Eigen::Vector3d::Zero()) {
    const Eigen::Quaterniond q = util::expSO3<double>(rotation);
    return util::SE3(centre + offset - q * Eigen::Vector3d(0, 0, distance), q);
}

// The corners camera c sees in each frame: projections that are valid and
// inside the image, plus Gaussian pixel noise of `sigma`; observations with
// fewer than `min_corners` corners are left out. Frames in time order.
inline std::vector<calibcore::CornerObservation> renderObservations(const calibcore::Calibration<double>& calib,
    const calibcore::FramePoses& poses, const std::vector<Eigen::Vector4d>& corners, const Eigen::Vector2i& size,
    double sigma, std::uint32_t seed, std::size_t min_corners = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<std::int64_t> times;
    for (const auto& entry : poses) times.push_back(entry.first);
    std::sort(times.begin(), times.end());
    std::vector<calibcore::CornerObservation> observations;
    for (const std::int64_t t : times) {
        for (std::size_t c = 0; c < calib.T_i_c.size(); ++c) {
            const Eigen::Matrix4d T_c_w = (poses.at(t) * calib.T_i_c[c]).inverse().matrix();
            std::vector<Eigen::Vector2d> pixels;
            std::vector<bool> valid;
            calib.intrinsics[c].project_points(corners, T_c_w, pixels, valid);
            calibcore::CornerObservation observation;
            observation.timestamp_ns = t;
            observation.cam_index = static_cast<std::int32_t>(c);
            for (std::size_t id = 0; id < corners.size(); ++id) {
                const Eigen::Vector2d& px = pixels[id];
                if (!valid[id] || px.x() < 0 || px.y() < 0 || px.x() >= size.x() || px.y() >= size.y()) continue;
                const double nx = noise(rng);
                const double ny = noise(rng);
                observation.corner_positions.push_back(px + Eigen::Vector2d(nx, ny));
                observation.corner_ids.push_back(static_cast<std::int32_t>(id));
            }
            if (observation.corner_ids.size() >= min_corners) observations.push_back(std::move(observation));
        }
    }
    return observations;
}

}  // namespace test

#endif
