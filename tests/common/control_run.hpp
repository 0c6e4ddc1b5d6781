// The reference run of the end-to-end sequence straight through the
// odometry's own inputs (odometry::Control's gyroscope, accelerometer and
// frame-set operations), with frame sets built as the front door's copy path
// builds them. The engine's front door must give the same trajectory bit for
// bit; benchmarks set the front door's cost against it.
#ifndef QUORVANE_TESTS_COMMON_CONTROL_RUN_HPP
#define QUORVANE_TESTS_COMMON_CONTROL_RUN_HPP

#include <memory>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"
#include "odometry/control.hpp"
#include "odometry/output/output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace test {
namespace control_run_detail {

// Sets OpenCV's thread count for a scope.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

// Keeps the process-wide timing tables for a scope.
class GlobalTiming {
public:
    explicit GlobalTiming(bool enabled) : enabled_(enabled) {
        if (enabled_) util::enableGlobalTimingStats(false);
    }
    ~GlobalTiming() {
        if (enabled_) util::disableGlobalTimingStats();
    }

private:
    bool enabled_;
};

// Builds the frame sets of a sequence as the front door's copy path does:
// the images copied into bitmaps the frame set owns, each frame given its
// camera, the set configured against one layout with the calibration.
class FrameSetBuilder {
public:
    FrameSetBuilder(const std::vector<api::CameraCalibration>& cameras, const odometry::Parameters& parameters)
        : parameters_(parameters), config_(tracker::FrameSetConfig::build()) {
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            const api::CameraCalibration& calibration = cameras[c];
            cameras_.push_back(tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight));
            frameToCamera_.push_back(c);
            imuToCamera_.push_back(calibration.imuToCamera);
            rollingShutters_.push_back({calibration.shutterRollTimeSeconds, calibration.rollingShutterLeftToRight});
        }
    }

    std::shared_ptr<tracker::FrameSet> build(const std::vector<cv::Mat>& images, double time, int tag) {
        if (images.size() != cameras_.size())
            util::throwError("%zu images for %zu cameras", images.size(), cameras_.size());
        std::vector<quorvane::InputFrame> frames(images.size());
        for (std::size_t c = 0; c < images.size(); ++c) {
            const cv::Mat& image = images[c];
            if (image.type() != CV_8UC1) util::throwError("camera %zu: the image is not 8-bit grey", c);
            quorvane::InputFrame& f = frames[c];
            f.data = image.data;
            f.width = image.cols;
            f.height = image.rows;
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
            frame.camera = cameras_[c];
        }
        config_->configure(*set, frameToCamera_, imuToCamera_, rollingShutters_, parameters_);
        return set;
    }

private:
    const odometry::Parameters& parameters_;
    std::shared_ptr<tracker::FrameSetConfig> config_;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
    std::vector<std::size_t> frameToCamera_;
    std::vector<Eigen::Matrix4d> imuToCamera_;
    std::vector<tracker::RollingShutter> rollingShutters_;
};

inline quorvane::TrackingStatus publicStatus(odometry::TrackingStatus status) {
    switch (status) {
        case odometry::STATUS_TRACKING: return quorvane::TrackingStatus::TRACKING;
        case odometry::STATUS_LOST: return quorvane::TrackingStatus::LOST_TRACKING;
        default: return quorvane::TrackingStatus::INIT;
    }
}

}  // namespace control_run_detail

// The parameters of evaluation::endToEndConfiguration as a record.
inline odometry::Parameters endToEndParameters() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    p.odometry.deliverAllOutputs = true;
    p.odometry.startupZeroVelocityDuration = 0.3;
    return p;
}

// Runs the odometry (one Control with the default back end) over the whole
// sequence, OpenCV single-threaded. With `timeStages`, the process-wide
// timing tables are enabled for the run and the session's stage times are
// returned.
inline evaluation::RunResult runControl(
    const evaluation::SequenceInput& input, const odometry::Parameters& parameters, bool timeStages = false) {
    using namespace control_run_detail;
    const OpenCvThreads singleThreaded(1);
    const GlobalTiming timing(timeStages);

    evaluation::RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    const auto onOutput = [&result](const odometry::Output& out) {
        // Frame outputs carry the frame set's tag, the frame index.
        if (out.tag < 0 || static_cast<std::size_t>(out.tag) >= result.frames.size()) return;
        evaluation::FrameResult& frame = result.frames[static_cast<std::size_t>(out.tag)];
        frame.hasOutput = true;
        frame.status = publicStatus(out.status);
        frame.world_p_imu = out.position();
        // The filter keeps imu_q_world; its conjugate rotates IMU vectors into the world.
        const Eigen::Vector4d q = out.orientation();
        frame.world_q_imu = Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
    };
    std::unique_ptr<odometry::Control> control = odometry::Control::build(parameters, onOutput, nullptr);
    FrameSetBuilder builder(input.cameras(), parameters);

    // Thread CPU time of all odometry calls, and its value when each frame
    // set was handed over: a frame's time runs from its hand-over to the
    // next one, the IMU samples that complete its processing included.
    double cpu = 0;
    std::vector<double> handOver;
    std::vector<cv::Mat> images;
    const auto timed = [&cpu](const auto& call) {
        const double start = util::threadCpuSeconds();
        call();
        cpu += util::threadCpuSeconds() - start;
    };
    // Each frame set arrives when the IMU reaches its time.
    for (const evaluation::ImuReading& s : input.imu()) {
        while (handOver.size() < frameTimes.size() && frameTimes[handOver.size()] <= s.t) {
            const int k = static_cast<int>(handOver.size());
            input.images(k, images);
            std::shared_ptr<tracker::FrameSet> set = builder.build(images, frameTimes[handOver.size()], k);
            handOver.push_back(cpu);
            timed([&] { control->addFrameSet(set); });
        }
        timed([&] {
            control->addGyro(s.t, s.gyroscope);
            control->addAcc(s.t, s.accelerometer);
        });
    }
    // The shutdown is no frame's work.
    control.reset();
    for (std::size_t k = 0; k < handOver.size(); ++k) {
        result.frames[k].cpuSeconds = (k + 1 < handOver.size() ? handOver[k + 1] : cpu) - handOver[k];
    }

    if (timeStages) {
        if (const auto table = util::globalTimingStats(util::GlobalTiming::VIO_FUNCTIONS)) {
            for (const auto& [label, sum] : table->snapshot().totals) result.stageSeconds[label] = sum.first;
        }
    }
    return result;
}

}  // namespace test

#endif
