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

// The running sums of a process-wide timing table, read between the timed
// calls; each frame gets the growth since the previous reading.
class StageSums {
public:
    explicit StageSums(util::GlobalTiming table) : table_(table) {}

    // The growth of every label since the previous call.
    void takeGrowth(std::map<std::string, double>& growth) {
        growth.clear();
        const auto stats = util::globalTimingStats(table_);
        if (!stats) return;
        for (const auto& [label, sum] : stats->snapshot().totals) {
            double& before = sums_[label];
            if (sum.first != before) growth[label] = sum.first - before;
            before = sum.first;
        }
    }

    const std::map<std::string, double>& sums() const { return sums_; }

private:
    util::GlobalTiming table_;
    std::map<std::string, double> sums_;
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

namespace {

// Writes `parameters` into `folder` unless its settings.txt already names
// `settings` (and `regenerate` is false).
bool writeSequence(const std::string& folder, const simulation::SequenceParameters& parameters,
    const std::string& settings, int threads, bool regenerate) {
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

std::string sequenceSettings(const simulation::SequenceParameters& parameters, double duration, std::uint64_t seed) {
    return util::format("end-to-end sequence: duration %.6g s, seed %llu, rest %.6g s, ramp %.6g s\n", duration,
        static_cast<unsigned long long>(seed), parameters.trajectory.restSeconds, parameters.trajectory.rampSeconds);
}

}  // namespace

bool writeEndToEndSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate) {
    const simulation::SequenceParameters parameters = endToEndSequence(duration, seed);
    return writeSequence(folder, parameters, sequenceSettings(parameters, duration, seed), threads, regenerate);
}

bool writeHarderSequence(
    const std::string& folder, double duration, std::uint64_t seed, double readout, int threads, bool regenerate) {
    const simulation::SequenceParameters parameters = harderSequence(duration, seed, readout);
    const std::string settings = sequenceSettings(parameters, duration, seed) +
        util::format("lively motion, rolling shutter readout %.6g s\n", readout);
    return writeSequence(folder, parameters, settings, threads, regenerate);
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
    long faults = 0;
    std::vector<double> handOver;
    std::vector<long> faultsAtHandOver;
    std::vector<cv::Mat> images;
    const auto timed = [&cpu, &faults](const auto& call) {
        const long faultsBefore = util::threadMinorPageFaults();
        const double start = util::threadCpuSeconds();
        call();
        cpu += util::threadCpuSeconds() - start;
        faults += util::threadMinorPageFaults() - faultsBefore;
    };
    // The stage sums are read at each hand-over (outside the timed calls):
    // their growth belongs to the previous frame.
    StageSums stages(util::GlobalTiming::VIO_FUNCTIONS), details(util::GlobalTiming::EXTRA_OVERLAPPING);
    std::map<std::string, double> beforeFirst;
    const auto closeFrame = [&](std::size_t k) {
        if (!timeStages) return;
        stages.takeGrowth(k > 0 ? result.frames[k - 1].stageSeconds : beforeFirst);
        details.takeGrowth(k > 0 ? result.frames[k - 1].detailSeconds : beforeFirst);
    };
    // Each frame set arrives when the IMU reaches its time.
    for (const ImuReading& s : input.imu()) {
        while (handOver.size() < frameTimes.size() && frameTimes[handOver.size()] <= s.t) {
            const int k = static_cast<int>(handOver.size());
            input.images(k, images);
            std::shared_ptr<tracker::FrameSet> set = builder.build(images, frameTimes[handOver.size()], k);
            closeFrame(handOver.size());
            handOver.push_back(cpu);
            faultsAtHandOver.push_back(faults);
            timed([&] { control->addFrameSet(set); });
        }
        timed([&] {
            control->addGyro(s.t, s.gyroscope);
            control->addAcc(s.t, s.accelerometer);
        });
    }
    timed([&] { control.reset(); });
    closeFrame(handOver.size());
    for (std::size_t k = 0; k < handOver.size(); ++k) {
        result.frames[k].cpuSeconds = (k + 1 < handOver.size() ? handOver[k + 1] : cpu) - handOver[k];
        result.frames[k].pageFaults =
            (k + 1 < handOver.size() ? faultsAtHandOver[k + 1] : faults) - faultsAtHandOver[k];
    }

    if (timeStages) {
        result.stageSeconds = stages.sums();
        result.detailSeconds = details.sums();
    }
    return result;
}

}  // namespace evaluation
