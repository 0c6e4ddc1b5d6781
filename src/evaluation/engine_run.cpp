#include "evaluation/engine_run.hpp"

#include <memory>

#include <opencv2/core/utility.hpp>
#include <quorvane/vio.hpp>

#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace evaluation {
namespace {

class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

// Public status of an output back to the odometry's status codes.
odometry::TrackingStatus odometryStatus(quorvane::TrackingStatus status) {
    switch (status) {
        case quorvane::TrackingStatus::TRACKING: return odometry::STATUS_TRACKING;
        case quorvane::TrackingStatus::LOST_TRACKING: return odometry::STATUS_LOST;
        default: return odometry::STATUS_INIT;
    }
}

}  // namespace

std::string endToEndConfiguration() {
    return "vioThread: false\n"
           "deliverAllOutputs: true\n"
           "startupZeroVelocityDuration: 0.3\n"
           "asyncOutputs: false\n";
}

RunResult runEngine(const SequenceInput& input, const std::string& calibrationJson, const std::string& configuration,
    const std::string& recordingFolder) {
    const OpenCvThreads singleThreaded(1);
    RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    quorvane::Vio::Builder builder = quorvane::Vio::builder().setCalibrationJSON(calibrationJson);
    if (recordingFolder.empty()) {
        builder.setConfigurationYAML(configuration);
    } else {
        builder.setConfigurationYAML(configuration + "rawRecording: true\nrecordingDropWhenBufferFull: false\n")
            .setRecordingFolder(recordingFolder);
    }
    std::unique_ptr<quorvane::Vio> vio = builder.build();
    vio->setOutputCallback([&result](std::shared_ptr<const quorvane::VioOutput> out) {
        // Frame outputs carry the frame set's tag, the frame index.
        if (out->tag < 0 || static_cast<std::size_t>(out->tag) >= result.frames.size()) return;
        FrameResult& frame = result.frames[static_cast<std::size_t>(out->tag)];
        frame.hasOutput = true;
        frame.status = odometryStatus(out->status);
        frame.world_p_imu = Eigen::Vector3d(out->pose.position.x, out->pose.position.y, out->pose.position.z);
        // The public orientation is the conjugate of the filter's.
        const quorvane::Quaternion& q = out->pose.orientation;
        frame.imu_q_world = Eigen::Vector4d(q.w, -q.x, -q.y, -q.z);
    });

    double cpu = 0;
    std::vector<double> handOver;
    std::vector<cv::Mat> images;
    const auto timed = [&cpu](const auto& call) {
        const double start = util::threadCpuSeconds();
        call();
        cpu += util::threadCpuSeconds() - start;
    };
    for (const ImuReading& s : input.imu()) {
        while (handOver.size() < frameTimes.size() && frameTimes[handOver.size()] <= s.t) {
            const int k = static_cast<int>(handOver.size());
            input.images(k, images);
            if (images.size() != 2) util::throwError("stereo input needs 2 images, got %zu", images.size());
            const cv::Mat left = images[0].isContinuous() ? images[0] : images[0].clone();
            const cv::Mat right = images[1].isContinuous() ? images[1] : images[1].clone();
            handOver.push_back(cpu);
            timed([&] {
                vio->addStereoFrames(frameTimes[static_cast<std::size_t>(k)], left.cols, left.rows, left.data,
                    right.data, quorvane::ColorFormat::GRAY, k);
            });
        }
        timed([&] {
            vio->addGyro(s.t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        });
    }
    timed([&] { vio.reset(); });
    for (std::size_t k = 0; k < handOver.size(); ++k) {
        result.frames[k].cpuSeconds = (k + 1 < handOver.size() ? handOver[k + 1] : cpu) - handOver[k];
    }
    return result;
}

}  // namespace evaluation
