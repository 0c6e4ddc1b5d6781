// The reference run of the end-to-end sequence straight through the
// odometry's own inputs (odometry::Control's gyroscope, accelerometer and
// frame-set operations), with frame sets built as the front door's copy path
// builds them. The engine's front door must give the same trajectory bit for
// bit; benchmarks set the front door's cost against it.
#ifndef QUORVANE_TESTS_COMMON_CONTROL_RUN_HPP
#define QUORVANE_TESTS_COMMON_CONTROL_RUN_HPP

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "evaluation/engine_run.hpp"
#include "evaluation/frame_set_builder.hpp"
#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"
#include "odometry/control.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace test {
namespace control_run_detail {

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

}  // namespace control_run_detail

// The parameters of evaluation::endToEndConfiguration as a record.
inline odometry::Parameters endToEndParameters() {
    odometry::Parameters p;
    p.odometry.vioThread = false;
    p.odometry.deliverAllOutputs = true;
    p.odometry.startupZeroVelocityDuration = 0.3;
    return p;
}

// Runs the odometry (one Control with the back end of `backEnds`, by default
// the one the parameters choose) over the whole sequence, OpenCV
// single-threaded. With `timeStages`, the process-wide timing tables are
// enabled for the run and the session's stage times are returned.
inline evaluation::RunResult runControl(const evaluation::SequenceInput& input, const odometry::Parameters& parameters,
    bool timeStages = false, const odometry::BackEndFactory& backEnds = odometry::BackEndFactory::fromParameters()) {
    using namespace control_run_detail;
    const evaluation::OpenCvThreads singleThreaded(1);
    const GlobalTiming timing(timeStages);

    evaluation::RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    const auto onOutput = [&result](const odometry::Output& out) {
        // Frame outputs carry the frame set's tag, the frame index.
        if (out.tag < 0 || static_cast<std::size_t>(out.tag) >= result.frames.size()) return;
        evaluation::keepControlOutput(out, result.frames[static_cast<std::size_t>(out.tag)]);
    };
    std::unique_ptr<odometry::Control> control = odometry::Control::build(parameters, onOutput, nullptr, backEnds);
    evaluation::FrameSetBuilder builder(input.cameras(), parameters);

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
