// slam::SlamAft: the optimisation-based visual-inertial odometry. It keeps a
// short window of key frames (one per camera frame) in its own slam::Map,
// links consecutive key frames with IMU factors, optimises the window by a
// bundle adjustment with IMU factors, keeps the window at its configured
// length by culling and turns the newest key frame into the odometry output.
//
// Calling order per synchronised IMU sample: addSample; then, when it returned
// true (only samples that carry a frame are accepted), processFrame with that
// frame's input. Everything runs on the caller's thread.
#ifndef QUORVANE_SLAM_VIO_WINDOW_SLAM_AFT_HPP
#define QUORVANE_SLAM_VIO_WINDOW_SLAM_AFT_HPP

#include <memory>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/mapping/slam_input.hpp"
#include "slam/slam_base/debug_publisher.hpp"

namespace odometry {
class Output;
}

namespace slam {

class SlamAft {
public:
    // One synchronised IMU sample, built by the caller.
    struct Sample {
        double time = 0;  // seconds
        bool hasFrame = false;
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();      // rad/s
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();  // m/s²
        // The pose offered for the first key frame: its position, and the
        // heading of the orientation (quaternion x, y, z, w).
        Eigen::Vector3d positionPrior = Eigen::Vector3d::Zero();
        Eigen::Vector4f orientationPrior = Eigen::Vector4f(0, 0, 0, 1);
    };

    // An absolute pose measurement delivered with a frame.
    struct AbsolutePose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Identity();
        // w, x, y, z; all four exactly zero: the sample carries no orientation.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        double orientationVariance = 0;
        int kind = 0;  // global-pose kind of the parameters (0 GNSS, else external pose)
    };

    // What processFrame reads of one frame. `tracks` carries the frame set,
    // the tracker's features (and their descriptors) and the frame number
    // (frameIndex); its pose trail and absolute pose are not read.
    struct FrameInput {
        SlamInput tracks;
        bool stationary = false;
        bool hasAbsolutePose = false;
        AbsolutePose absolutePose;
    };

    // The sliding-window VIO. The parameters are copied. The debug publisher
    // (may be null) is not owned. Throws std::invalid_argument naming the key
    // for a configuration that would fail later, and "Quorvane error: x:83",
    // "x:84", "x:85" for useLandmarks, mapLoadPath and icpEnabled (not
    // supported by the window).
    static std::unique_ptr<SlamAft> build(const odometry::Parameters& parameters, DebugPublisher* debugPublisher);

    virtual ~SlamAft() = default;
    // Fills `output` from the window after the frame of the last accepted
    // sample; false (the output only cleared) when the last sample was not
    // accepted.
    virtual bool processFrame(const FrameInput& input, odometry::Output& output) = 0;
    // One IMU sample (gyroscope and accelerometer offsets removed here). True
    // when it began a key frame: `position` and `orientation` (w, x, y, z,
    // world-to-IMU) are then the predicted pose of that frame.
    virtual bool addSample(const Sample& sample, Eigen::Vector3d& position, Eigen::Vector4d& orientation) = 0;
};

}  // namespace slam

#endif
