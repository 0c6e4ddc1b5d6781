// The CPU time of an end-to-end run frame by frame: its distribution, the
// slowest frames with their stages, and every frame's split as a table.
#ifndef QUORVANE_EVALUATION_FRAME_TIMING_HPP
#define QUORVANE_EVALUATION_FRAME_TIMING_HPP

#include <cstddef>
#include <string>

#include "evaluation/run_result.hpp"

namespace evaluation {

// CPU seconds per frame set over a run. The percentiles are the values of
// rank floor(n·p) of the n frames in ascending order (median: rank n/2).
struct CpuDistribution {
    std::size_t frames = 0;
    double mean = 0;
    double median = 0;
    double p95 = 0;
    double p99 = 0;
    double max = 0;
};

CpuDistribution cpuDistribution(const RunResult& run);

// The `count` slowest frames, slowest first, one line each: index, time,
// status, CPU ms, minor page faults, then the stages and the parts timed within them (ms) in
// the columns of the run's sums ("-" where a frame has none).
std::string slowestFrames(const RunResult& run, std::size_t count);

// Every frame's line (as slowestFrames, in frame order, tab-separated with
// a header line) into `path`. Throws std::runtime_error when it cannot be
// written.
void writeFrameTimes(const RunResult& run, const std::string& path);

}  // namespace evaluation

#endif
