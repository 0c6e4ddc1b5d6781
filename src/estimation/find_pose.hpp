// Camera pose from 2-D/3-D correspondences: robust P3P, then either DLS
// refinement over all inliers (choosing the candidate nearest a prior) or a
// rigid 3D-3D alignment when the features also have camera-frame positions.
//
// Poses are 4x4 world-to-camera matrices: camera point = pose * world point.
// Lives in the estimation library (namespace util) so that util need not
// depend on estimation.
#ifndef QUORVANE_ESTIMATION_FIND_POSE_HPP
#define QUORVANE_ESTIMATION_FIND_POSE_HPP

#include "estimation/absolute_pose.hpp"

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace util {

class FindPose {
public:
    struct Result {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();               // world to camera; identity after failure
        std::vector<int> inliers;                                         // of the robust estimation
        bool refined = false;                                             // pose from DLS refinement
        bool aligned = false;                                             // pose from 3D-3D alignment
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();  // camera to world
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
    };

    // The RANSAC settings come from the tracker group (absolute-pose fields,
    // ransacMinInlierRatio, ransacSeed); the main-group switches
    // findPoseDlsRefinement and findPose3dAlignment are read again on every
    // call, so the parameters must outlive the object. minInliers: least
    // correspondences and inliers for success. relaxedInlierRatio: assume an
    // inlier ratio of 0.01 instead of the parameter's. Seeds the constructing
    // thread's random engine.
    static std::unique_ptr<FindPose> build(
        const odometry::Parameters& parameters, int minInliers, bool relaxedInlierRatio);
    static std::unique_ptr<FindPose> build(
        const odometry::Parameters&&, int minInliers, bool relaxedInlierRatio) = delete;
    virtual ~FindPose() = default;

    // cameraPoints: index-parallel to the correspondences, the features'
    // positions in the camera frame. prior_T_world: the prior camera pose
    // (world to camera); only the camera position it implies is used. ransacType: variant code, used only by the
    // call that builds the estimator. Returns true when result->pose holds an
    // accepted pose. Throws std::out_of_range when an inlier has no camera point.
    virtual bool findPose(const std::vector<estimation::FeatureCorrespondence2D3D>& correspondences,
        const std::vector<Eigen::Vector3d>& cameraPoints, const Eigen::Matrix4d& prior_T_world, Result* result,
        int ransacType) = 0;
};

}  // namespace util

#endif
