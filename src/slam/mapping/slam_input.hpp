// What the odometry hands the SLAM for every key-frame candidate (the
// record slam::Slam::Input): the frame set, its feature tracks with their
// descriptors, the pose trail, the optional absolute pose and point cloud.
#ifndef QUORVANE_SLAM_MAPPING_SLAM_INPUT_HPP
#define QUORVANE_SLAM_MAPPING_SLAM_INPUT_HPP

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "slam/map/key_frame_constraint.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/descriptor_store.hpp"
#include "tracker/records/feature.hpp"
#include "util/point_cloud.hpp"

namespace slam {

// One pose of the odometry's trail.
struct PoseTrailEntry {
    Eigen::Matrix4d camera_T_world = Eigen::Matrix4d::Identity();  // world to the first camera
    // Noise of the motion from this entry to the next older one: two 3x3
    // blocks, row by row; zeros for the oldest entry.
    std::array<double, 18> noise{};
    double time = 0;  // seconds
    int frameNumber = 0;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

struct SlamInput {
    std::shared_ptr<const tracker::FrameSet> frameSet;
    std::vector<tracker::Feature> features;
    // Entry n holds the descriptors of features[n] (or nothing at all).
    tracker::TrackDescriptorStore descriptors;
    int frameIndex = 0;  // the frame number of the input
    // Newest first; never empty when it reaches the SLAM.
    std::vector<PoseTrailEntry, Eigen::aligned_allocator<PoseTrailEntry>> poseTrail;
    bool hasAbsolutePose = false;
    AbsolutePoseSample absolutePose;
    // The camera's rates at the frame time.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // The odometry fuses external absolute poses: the SLAM then neither
    // closes loops nor moves the odometry's map transform.
    bool externalPoseActive = false;
    // The odometry started again (its session was made anew) since the
    // previous input: this pose trail is in a new odometry world, unlinked
    // to the earlier ones, and the SLAM relocalises the key frame in its map.
    bool odometryRestarted = false;
    // Points supplied with the input (lidar), taken as the key frame's cloud
    // when useInputPointCloud is set; empty when none.
    util::PointCloud pointCloud;
};

}  // namespace slam

#endif
