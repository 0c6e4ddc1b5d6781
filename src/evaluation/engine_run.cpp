#include "evaluation/engine_run.hpp"

#include <memory>

#include <opencv2/core/utility.hpp>
#include <quorvane/vio.hpp>

#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace evaluation {
namespace {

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

std::unique_ptr<quorvane::Vio> buildEngine(const SequenceInput& input, const EngineRunOptions& options) {
    quorvane::Vio::Builder builder = quorvane::Vio::builder().setCalibrationJSON(input.calibrationJson());
    if (options.recordingFolder.empty()) {
        builder.setConfigurationYAML(options.configuration);
    } else {
        const std::string recording = std::string("\nrawRecording: ") + (options.rawImages ? "true" : "false") +
            "\nrecordingDropWhenBufferFull: false\n";
        builder.setConfigurationYAML(options.configuration + recording).setRecordingFolder(options.recordingFolder);
    }
    return builder.build();
}

}  // namespace

OpenCvThreads::OpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }

OpenCvThreads::~OpenCvThreads() { cv::setNumThreads(previous_); }

RunResult runEngine(const SequenceInput& input, const EngineRunOptions& options) {
    const OpenCvThreads singleThreaded(1);
    const GlobalTiming timing(options.timeStages);
    RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    std::unique_ptr<quorvane::Vio> vio = buildEngine(input, options);
    // Frame outputs carry the frame set's tag, the frame index.
    vio->setOutputCallback(
        [&result](std::shared_ptr<const quorvane::VioOutput> out) { keepFrameOutput(*out, result); });

    // Thread CPU time of all engine calls, and its value when each frame set
    // was handed over: a frame's time runs from its hand-over to the next
    // one, the IMU samples that complete its processing included.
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

    if (options.timeStages) {
        if (const auto table = util::globalTimingStats(util::GlobalTiming::VIO_FUNCTIONS)) {
            for (const auto& [label, sum] : table->snapshot().totals) result.stageSeconds[label] = sum.first;
        }
    }
    return result;
}

}  // namespace evaluation
