#include "evaluation/odometry_run.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <opencv2/core/utility.hpp>

#include "evaluation/frame_set_builder.hpp"
#include "odometry/control.hpp"
#include "odometry/output/output.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/timing_stats.hpp"

namespace evaluation {
namespace {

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

}  // namespace

odometry::Parameters endToEndParameters() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    p.odometry.deliverAllOutputs = true;
    p.odometry.startupZeroVelocityDuration = 0.3;
    return p;
}

simulation::SequenceParameters endToEndSequence(double duration, std::uint64_t seed) {
    simulation::SequenceParameters p;
    p.duration = duration;
    p.seed = seed;
    p.trajectory.restSeconds = 0.4;
    p.trajectory.rampSeconds = 0.6;
    // Sensor noise of one grey level: a camera at rest never repeats an
    // image exactly (the duplicate-frame check drops repeated ones).
    p.imageNoiseStd = 1.0;
    return p;
}

bool writeEndToEndSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate) {
    const simulation::SequenceParameters parameters = endToEndSequence(duration, seed);
    const std::string settings = util::format(
        "end-to-end sequence: duration %.6g s, seed %llu, rest %.6g s, ramp %.6g s\n", duration,
        static_cast<unsigned long long>(seed), parameters.trajectory.restSeconds, parameters.trajectory.rampSeconds);
    const std::string settingsPath = util::joinPath(folder, "settings.txt");
    if (!regenerate) {
        std::ifstream file(settingsPath);
        std::ostringstream text;
        text << file.rdbuf();
        if (file && text.str() == settings) return false;
    }
    // The old settings go first, so that a folder half rewritten is never
    // taken for a finished one.
    std::remove(settingsPath.c_str());
    simulation::SequenceGenerator::build(parameters)->write(folder, threads);
    std::ofstream file(settingsPath);
    file << settings;
    file.close();
    if (!file) util::throwError("cannot write %s", settingsPath.c_str());
    return true;
}

simulation::SequenceParameters harderSequence(double duration, std::uint64_t seed, double readout) {
    simulation::SequenceParameters p = endToEndSequence(duration, seed);
    simulation::TrajectoryParameters lively = simulation::TrajectoryParameters::lively();
    lively.restSeconds = p.trajectory.restSeconds;
    lively.rampSeconds = p.trajectory.rampSeconds;
    p.trajectory = lively;
    for (api::CameraCalibration& camera : p.cameras) camera.shutterRollTimeSeconds = readout;
    return p;
}

RunResult runOdometry(const SequenceInput& input, const odometry::Parameters& parameters, bool timeStages) {
    const OpenCvThreads singleThreaded(1);
    const GlobalTiming timing(timeStages);

    RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    const auto onOutput = [&result](const odometry::Output& out) {
        // Frame outputs carry the frame set's tag, the frame index.
        if (out.tag < 0 || static_cast<std::size_t>(out.tag) >= result.frames.size()) return;
        FrameResult& frame = result.frames[static_cast<std::size_t>(out.tag)];
        frame.hasOutput = true;
        frame.status = out.status;
        frame.world_p_imu = out.position();
        frame.imu_q_world = out.orientation();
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
    for (const ImuReading& s : input.imu()) {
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
    timed([&] { control.reset(); });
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

}  // namespace evaluation
