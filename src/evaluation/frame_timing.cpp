/*
 * Turns a RunResult's per-frame CPU seconds and stage timings into summaries. cpuDistribution
 * sorts a copy of the CPU times and reads ranks from it. slowestFrames formats a fixed-width table
 * of the heaviest frames, and writeFrameTimes writes every frame as tab-separated text. Both
 * tables take their columns from the run-wide stage sums and then the detail sums. A frame lacking
 * a label therefore gets a placeholder instead of shifting the columns.
 */
#include "evaluation/frame_timing.hpp"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <vector>

#include "util/error.hpp"

namespace evaluation {
namespace {

const char* statusLabel(const FrameResult& frame) {
    // A frame that never got an output prints "none", whatever its status field holds.
    if (!frame.hasOutput) return "none";
    switch (frame.status) {
        case quorvane::TrackingStatus::TRACKING: return "TRACKING";
        case quorvane::TrackingStatus::LOST_TRACKING: return "LOST";
        default: return "INIT";
    }
}

// The columns of a frame line: the stages, then the parts within them.
struct Column {
    std::string label;
    bool detail;
};

std::vector<Column> columns(const RunResult& run) {
    std::vector<Column> list;
    // std::map order puts the labels alphabetically, stages first and then details.
    for (const auto& entry : run.stageSeconds) list.push_back({entry.first, false});
    for (const auto& entry : run.detailSeconds) list.push_back({entry.first, true});
    return list;
}

// The frame's milliseconds in a column, or `absent`.
std::string cell(const FrameResult& frame, const Column& column, int decimals, const char* absent) {
    const std::map<std::string, double>& values = column.detail ? frame.detailSeconds : frame.stageSeconds;
    const auto found = values.find(column.label);
    if (found == values.end()) return absent;
    // Seconds become milliseconds with the precision passed in: 0.0123 s at 2 decimals gives
    // "12.30".
    return util::format("%.*f", decimals, 1e3 * found->second);
}

}  // namespace

CpuDistribution cpuDistribution(const RunResult& run) {
    CpuDistribution d;
    std::vector<double> cpu;
    for (const FrameResult& frame : run.frames) cpu.push_back(frame.cpuSeconds);
    d.frames = cpu.size();
    // An empty run gives zeros with frames 0.
    if (cpu.empty()) return d;
    std::sort(cpu.begin(), cpu.end());
    const auto rank = [&cpu](double fraction) {
        // The rank is floor(n·fraction), clamped to the last index: for 10 frames the median is
        // index 5 and both p95 and p99 are index 9.
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(cpu.size()));
        return cpu[std::min(index, cpu.size() - 1)];
    };
    d.mean = std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size());
    d.median = rank(0.5);
    d.p95 = rank(0.95);
    d.p99 = rank(0.99);
    d.max = cpu.back();
    return d;
}

std::string slowestFrames(const RunResult& run, std::size_t count) {
    std::vector<std::size_t> order(run.frames.size());
    std::iota(order.begin(), order.end(), 0);
    // count is clamped so the partial sort range stays within the frames.
    count = std::min(count, order.size());
    // Only the first count positions are sorted, by descending CPU time; ties come in an
    // unspecified order.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
        [&run](std::size_t a, std::size_t b) { return run.frames[a].cpuSeconds > run.frames[b].cpuSeconds; });
    const std::vector<Column> list = columns(run);
    std::string text = util::format("  %6s %8s %-8s %8s %7s", "frame", "t (s)", "status", "cpu ms", "faults");
    for (const Column& column : list) text += " | " + column.label;
    text += "\n";
    for (std::size_t i = 0; i < count; ++i) {
        const FrameResult& frame = run.frames[order[i]];
        text += util::format("  %6zu %8.2f %-8s %8.2f %7ld", order[i], frame.time, statusLabel(frame),
            1e3 * frame.cpuSeconds, frame.pageFaults);
        for (const Column& column : list) {
            // Each cell is padded to its label's width, so it lines up under the header.
            text += util::format(" | %*s", static_cast<int>(column.label.size()), cell(frame, column, 2, "-").c_str());
        }
        text += "\n";
    }
    return text;
}

void writeFrameTimes(const RunResult& run, const std::string& path) {
    std::ofstream file(path);
    const std::vector<Column> list = columns(run);
    file << "frame\tt\tstatus\tcpu_ms\tpage_faults";
    for (const Column& column : list) file << '\t' << column.label;
    file << '\n';
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        const FrameResult& frame = run.frames[k];
        file << util::format(
            "%zu\t%.6f\t%s\t%.4f\t%ld", k, frame.time, statusLabel(frame), 1e3 * frame.cpuSeconds, frame.pageFaults);
        // Absent cells are written as "0" rather than "-", so every column stays numeric.
        for (const Column& column : list) file << '\t' << cell(frame, column, 4, "0");
        file << '\n';
    }
    file.close();
    // Closing flushes the stream; a failed open or any failed write leaves the stream failed,
    // which this check catches.
    if (!file) util::throwError("cannot write %s", path.c_str());
}

}  // namespace evaluation
