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

namespace util {

// The fields of the parameter record that the pose finder reads, with their
// defaults: the two main-group switches and the tracker's absolute-pose RANSAC
// settings.
struct FindPoseParameters {
    bool useDlsRefinement = true;   // refine the robust pose by DLS PnP over the inliers
    bool use3dAlignment = true;     // otherwise align world points onto camera points
    double minInlierRatio = 0.1;
    double absolutePoseRansacErrorThreshold = 0.0001;
    double absolutePoseRansacFailureProbability = 0.0001;
    int absolutePoseRansacMaxIterations = 500;
    int absolutePoseRansacMinIterations = 50;
    bool absolutePoseRansacUseMle = true;
    int absolutePoseRansacSeed = 4649;
};

class FindPose {
public:
    struct Result {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();  // world to camera; identity after failure
        std::vector<int> inliers;                            // of the robust estimation
        bool refined = false;                                // pose from DLS refinement
        bool aligned = false;                                // pose from 3D-3D alignment
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();   // camera to world
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
    };

    // The parameters are read again on every call (the two switches) and must
    // outlive the object. minInliers: least correspondences and inliers for
    // success. relaxedInlierRatio: assume an inlier ratio of 0.01 instead of
    // the parameter's. Seeds the constructing thread's random engine.
    static std::unique_ptr<FindPose> build(const FindPoseParameters& parameters, int minInliers,
                                           bool relaxedInlierRatio);
    virtual ~FindPose() = default;

    // cameraPoints: index-parallel to the correspondences, the features'
    // positions in the camera frame. prior: world-to-camera, only the camera
    // position it implies is used. ransacType: variant code, used only by the
    // call that builds the estimator. Returns true when result->pose holds an
    // accepted pose. Throws std::out_of_range when an inlier has no camera point.
    virtual bool findPose(const std::vector<estimation::FeatureCorrespondence2D3D>& correspondences,
                          const std::vector<Eigen::Vector3d>& cameraPoints,
                          const Eigen::Matrix4d& prior, Result* result, int ransacType) = 0;
};

}  // namespace util

#endif
