/*
 * Turns per-camera grey images into configured tracker frame sets. The constructor builds one
 * camera model per calibration and lists the frame-to-camera map, IMU-to-camera transforms and
 * rolling-shutter data once. build then wraps the images as an input frame set, fills a new frame
 * set from it, clones each bitmap, attaches the calibrated cameras and configures the set with
 * those lists. keepControlOutput translates a control output into a FrameResult.
 */
#include "evaluation/frame_set_builder.hpp"

#include "util/error.hpp"

namespace evaluation {

FrameSetBuilder::FrameSetBuilder(
    const std::vector<api::CameraCalibration>& cameras, const odometry::Parameters& parameters)
    : parameters_(parameters), config_(tracker::FrameSetConfig::build()) {
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const api::CameraCalibration& calibration = cameras[c];
        cameras_.push_back(tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight));
        // Frame c maps to camera c: one frame per calibration, in calibration order.
        frameToCamera_.push_back(c);
        imuToCamera_.push_back(calibration.imuToCamera);
        rollingShutters_.push_back({calibration.shutterRollTimeSeconds, calibration.rollingShutterLeftToRight});
    }
}

std::shared_ptr<tracker::FrameSet> FrameSetBuilder::build(const std::vector<cv::Mat>& images, double time, int tag) {
    if (images.size() != cameras_.size())
        util::throwError("%zu images for %zu cameras", images.size(), cameras_.size());
    std::vector<quorvane::InputFrame> frames(images.size());
    for (std::size_t c = 0; c < images.size(); ++c) {
        const cv::Mat& image = images[c];
        if (image.type() != CV_8UC1) util::throwError("camera %zu: the image is not 8-bit grey", c);
        quorvane::InputFrame& f = frames[c];
        // The input frame points into the caller's image memory, so the images must stay alive
        // while the set is filled from it.
        f.data = image.data;
        f.width = image.cols;
        f.height = image.rows;
        // step[0] is bytes per row and may exceed cols for an image that is a region of a larger
        // one.
        f.stride = static_cast<int>(image.step[0]);
        f.colorFormat = quorvane::ColorFormat::GRAY;
    }
    quorvane::InputFrameSet input;
    input.frames = frames.data();
    input.frameCount = static_cast<int>(frames.size());
    input.time = time;
    input.tag = tag;
    auto set = std::make_shared<tracker::FrameSet>();
    set->setFromInputFrameSet(input, config_);
    for (std::size_t c = 0; c < set->frames.size(); ++c) {
        tracker::Frame& frame = *set->frames[c];
        frame.bitmap = std::shared_ptr<util::Bitmap>(frame.bitmap->clone());
        // The calibrated camera replaces whatever camera the frame had, whatever the image size.
        frame.camera = cameras_[c];
    }
    // Configuration runs after the cameras are attached.
    config_->configure(*set, frameToCamera_, imuToCamera_, rollingShutters_, parameters_);
    return set;
}

void keepControlOutput(const odometry::Output& out, FrameResult& frame) {
    frame.hasOutput = true;
    switch (out.status) {
        case odometry::STATUS_TRACKING: frame.status = quorvane::TrackingStatus::TRACKING; break;
        case odometry::STATUS_LOST: frame.status = quorvane::TrackingStatus::LOST_TRACKING; break;
        // Any other odometry status becomes INIT.
        default: frame.status = quorvane::TrackingStatus::INIT;
    }
    frame.relocalizing = out.relocalizing;
    frame.worldIndex = out.worldIndex;
    frame.world_p_imu = out.position();
    // The filter keeps imu_q_world; its conjugate rotates IMU vectors into the world.
    const Eigen::Vector4d q = out.orientation();
    // Negating the vector part conjugates the quaternion: (0.7, 0.1, 0.2, 0.3) becomes (0.7, -0.1,
    // -0.2, -0.3).
    frame.world_q_imu = Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

}  // namespace evaluation
