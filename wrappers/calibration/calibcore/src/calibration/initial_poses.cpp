/*
 * Estimates each camera's pose relative to the target in each frame with an OpenGV P3P RANSAC,
 * then reprojects all target corners with that pose. estimate_initial_pose turns detected pixels
 * into unit bearing vectors through the camera model and pairs them with the target's 3D corners.
 * estimate_initial_poses loops over the detection map and stores one record per key; the pose,
 * inlier count and reprojections are filled only when both the corner count and the inlier count
 * reach min_corners.
 */
#include "calibcore/calibration/initial_poses.hpp"

#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

#include "util/tool_error.hpp"

namespace calibcore {

// The RANSAC error is 1 − cos of the angle between a bearing and the reprojected point; this is
// the angle √2 pixels make at focal length fx. With fx = 500 the threshold is about 4.0e-6.
double initial_pose_threshold(double fx) { return 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx)); }

// Returns the number of RANSAC inliers, or 0 when there are too few usable corners or no model was
// found; pose is written only when the return is nonzero.
std::uint64_t estimate_initial_pose(const CameraModelVariant& camera, const std::vector<Eigen::Vector2d>& corners,
    const std::vector<std::int32_t>& ids, const CalibrationPattern& pattern, util::SE3& pose) {
    using Problem = opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem;
    QUORVANE_TOOL_CHECK(corners.size() == ids.size());
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const Eigen::Vector3d point = pattern.corner(ids[i]).head<3>();
        const auto [valid, bearing] = unproject_any_camera(camera, corners[i]);
        // Corners whose unprojection fails are dropped together with their target point, so the
        // two lists stay paired.
        if (!valid) continue;
        Eigen::Vector3d b = bearing.head<3>();
        // The bearing is made unit length, except a zero bearing, which would divide by zero.
        if (b.squaredNorm() > 0) b.normalize();
        bearings.push_back(b);
        points.push_back(point);
    }
    // P3P needs three correspondences to draw a sample.
    if (bearings.size() < 3) return 0;

    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    opengv::sac::Ransac<Problem> ransac;
    // A fixed seed: OpenGV seeds from the clock by default, which would make
    // every run's initial poses, and so its result, differ.
    ransac.sac_model_ = std::make_shared<Problem>(adapter, Problem::KNEIP, false);
    // The first parameter of the camera vector is taken as its focal length.
    ransac.threshold_ = initial_pose_threshold(camera.parameter_vector()[0]);
    ransac.max_iterations_ = 50;
    ransac.probability_ = 0.99;
    if (!ransac.computeModel(0)) return 0;

    const opengv::transformation_t& model = ransac.model_coefficients_;
    // The model is a 3×4 [R | t]; R is turned into a normalised quaternion to build the SE3.
    const Eigen::Matrix3d R = model.leftCols<3>();
    pose = util::SE3(model.col(3), Eigen::Quaterniond(R).normalized());
    return ransac.inliers_.size();
}

void estimate_initial_poses(const Calibration<double>& calib, const CalibrationPattern& pattern,
    const DetectedCornersMap& corners, InitialPosesMap& poses, std::size_t min_corners) {
    poses.clear();
    // Every key gets a record; a frame with too few corners or inliers keeps a default one.
    for (const auto& [key, detected] : corners) {
        InitialCameraPose record;
        if (detected.corner_positions.size() >= min_corners) {
            const CameraModelVariant& camera = calib.intrinsics.at(std::size_t(key.cam_index));
            const std::uint64_t inliers =
                estimate_initial_pose(camera, detected.corner_positions, detected.corner_ids, pattern, record.pose);
            if (inliers >= min_corners) {
                // The inverse is used as the target-to-camera transform that project_points
                // applies to the target corners.
                const util::SE3 T_c_t = record.pose.inverse();
                Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
                T.topLeftCorner<3, 3>() = T_c_t.normalized().rotationMatrix();
                T.topRightCorner<3, 1>() = T_c_t.translation;
                std::vector<bool> valid;
                // All target corners are projected, not only the detected ones; the per-point
                // validity flags are discarded.
                camera.project_points(pattern.corner_pos_3d(), T, record.reprojected_corners, valid);
                record.num_inliers = inliers;
            }
        }
        poses.emplace(key, std::move(record));
    }
}

}  // namespace calibcore
