// Frame sets of a sequence built as the front door's copy path builds them:
// the images copied into bitmaps the frame set owns, each frame given its
// camera (calibrated size), the set configured against one layout with the
// calibration's lists.
#ifndef QUORVANE_EVALUATION_FRAME_SET_BUILDER_HPP
#define QUORVANE_EVALUATION_FRAME_SET_BUILDER_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "evaluation/run_result.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/camera_calibration.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace evaluation {

class FrameSetBuilder {
public:
    // The parameters must outlive the builder.
    FrameSetBuilder(const std::vector<api::CameraCalibration>& cameras, const odometry::Parameters& parameters);
    FrameSetBuilder(const std::vector<api::CameraCalibration>& cameras, const odometry::Parameters&&) = delete;

    // One 8-bit grey image per camera, of any size (the camera models stay
    // those of the calibration). Throws std::runtime_error for another count
    // or type, and the layout's own errors.
    std::shared_ptr<tracker::FrameSet> build(const std::vector<cv::Mat>& images, double time, int tag);

private:
    const odometry::Parameters& parameters_;
    std::shared_ptr<tracker::FrameSetConfig> config_;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
    std::vector<std::size_t> frameToCamera_;
    std::vector<Eigen::Matrix4d> imuToCamera_;
    std::vector<tracker::RollingShutter> rollingShutters_;
};

// Keeps an output of odometry::Control in `frame` in the public terms the
// engine's outputs use (status, IMU position, world_q_imu).
void keepControlOutput(const odometry::Output& out, FrameResult& frame);

}  // namespace evaluation

#endif
