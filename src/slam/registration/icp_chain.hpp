// The ICP chain of slam::ICP on the point-cloud library (Open3D), configured
// from the SLAM group's icp* parameters: the subsampling filter, normal
// estimation, the matcher with its distance limit, the trimmed-distance and
// surface-normal outlier filters, the three error minimisers and the counter,
// differential and bound checkers. The library supplies clouds, k-d trees,
// voxel grids, normal estimation and the 6-DoF minimisers; icp_estimation
// adds the 4-DoF minimiser and the covariance.
//
// Only the registration library's sources include the library's headers:
// its cloud type is merely declared here.
#ifndef QUORVANE_SLAM_REGISTRATION_ICP_CHAIN_HPP
#define QUORVANE_SLAM_REGISTRATION_ICP_CHAIN_HPP

#include <Eigen/Core>

#include "slam/registration/icp_estimation.hpp"

namespace open3d {
namespace geometry {
class PointCloud;
}
}  // namespace open3d

namespace odometry {
struct ParametersSlam;
}

namespace slam {
namespace icp {

using Cloud = open3d::geometry::PointCloud;

// The chain's settings, checked when read: a value the chain cannot honour
// throws std::invalid_argument naming its key.
struct ChainSettings {
    bool pointToPlane = true;
    double octreeMaxSizeByNode = 0.1;  // below 0.001: no subsampling
    double maxMatchDistance = 0.15;
    double maxCorrespondenceAngle = 0.78;  // radians; 0 or less: no angle filter
    double trimRatio = 0.85;
    int maxIterations = 20;
    double minDiffRotation = 0.001;
    double minDiffTranslation = 0.001;
    double maxRotationNorm = 0.78;
    double maxTranslationNorm = 0.35;
    int normalKnn = 7;
    double normalMaxDistance = 0.1;

    static ChainSettings fromParameters(const odometry::ParametersSlam& parameters);
};

// The end of one alignment.
struct ChainOutcome {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();  // reading onto reference
    Matrix6d covariance = Matrix6d::Zero();                   // see alignmentCovariance
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();         // mean of the matched reading points
    int iterations = 0;
};

// Holds the calling thread's parallel regions of the library to one thread
// while it lives (the modules run on their owner's thread and start none).
class SingleThreadScope {
public:
    SingleThreadScope();
    ~SingleThreadScope();
    SingleThreadScope(const SingleThreadScope&) = delete;
    SingleThreadScope& operator=(const SingleThreadScope&) = delete;

private:
    int previous_;
};

class Chain {
public:
    explicit Chain(const ChainSettings& settings) : settings_(settings) {}

    const ChainSettings& settings() const { return settings_; }

    // The octree filter: a voxel grid of octreeMaxSizeByNode cells keeping
    // the first point of each cell with its normal (no averaging, so the
    // points keep their own noise). Nothing happens below 0.001.
    void subsample(Cloud& cloud) const;
    // Observation directions (sensor at the cloud's origin), surface normals
    // from at most normalKnn neighbours within normalMaxDistance, normals
    // turned towards the sensor; a point with fewer than three such
    // neighbours gets a zero normal.
    void estimateNormals(Cloud& cloud) const;
    // Iterates from the identity; false on a convergence error: the estimate
    // left the rotation or translation bound, or too few matches remained.
    bool align(const Cloud& reference, const Cloud& reading, Minimizer minimizer, ChainOutcome& out) const;
    // The fraction of the smaller cloud's points that the outlier filters keep
    // when it is matched against the larger one (the reading is taken as the
    // larger of two equal clouds).
    double overlap(const Cloud& reference, const Cloud& reading) const;

private:
    ChainSettings settings_;
};

}  // namespace icp
}  // namespace slam

#endif
