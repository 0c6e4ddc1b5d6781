// aft::OutputConverter: the window's state as an odometry output: the pose of
// the newest key frame, its velocity and IMU biases, the bias-corrected rates
// of the last IMU sample, a pose trail of the other key frames and a point
// cloud of the map points the newest key frame observes.
//
// Orientation convention: a key frame's map pose stores the key-frame-to-map
// rotation as a quaternion (x, y, z, w); every orientation written out is its
// conjugate (map-to-IMU, the output's convention) in the order w, x, y, z,
// that is (w, −x, −y, −z).
#ifndef QUORVANE_ODOMETRY_AFT_SESSION_OUTPUT_CONVERTER_HPP
#define QUORVANE_ODOMETRY_AFT_SESSION_OUTPUT_CONVERTER_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/aft_session/slam_aft.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/window/key_frames/window_key_frame_creator.hpp"

namespace aft {

class OutputConverter {
public:
    // The key-frame creator (not owned) answers which track a map point came
    // from; it must outlive the converter. The parameters are not read.
    static std::unique_ptr<OutputConverter> build(
        const odometry::Parameters& parameters, const KeyFrameCreator* keyFrameCreator);

    virtual ~OutputConverter() = default;
    // Clears the estimate part of the output.
    virtual void initOutput(odometry::Output& output) = 0;
    // Time and pose of `newest` always; then status LOST (quality 0) when
    // `failed`, NONE when not `initialized`, else TRACKING with velocity,
    // biases, rates, pose trail and point cloud. The pose trail and point
    // cloud lists come from pools of at most 100 lists held at once.
    virtual void convert(const slam::Map& map, const slam::KeyFrame& newest, const slam::SlamAft::Sample& sample,
        bool initialized, bool failed, odometry::Output& output) = 0;
    // The key frame's map position and its converted orientation (w first).
    virtual void getPose(const slam::KeyFrame& keyFrame, Eigen::Vector3d& position, Eigen::Vector4d& orientation) = 0;
};

// (w, −x, −y, −z) of the key frame's map-pose quaternion.
Eigen::Vector4d outputOrientation(const slam::KeyFrame& keyFrame);

}  // namespace aft

#endif
