// The odometry end to end under faults. Each row of the table injects one
// fault into the main program's sequence (20 s, full motion from 1 s,
// TRACKING from 0.1 s) at 4 s, fed through odometry::Control with the
// end-to-end settings, once with processing on the caller's thread and once
// with the worker thread (blocking replay, so that feeding faster than real
// time drops no frame sets). The run stops 6 s after the fault ends. Every
// row must show:
//  - no hang (with the worker, the last frame set's output comes), no
//    non-finite output, no input call refused except the bad frame sets;
//  - an honest status: every run of consecutive TRACKING outputs, aligned
//    rigidly onto the truth by itself, stays within 0.5 m of it;
//  - no TRACKING left standing: over a stretch of frame sets without output
//    longer than 2 s (the engine's 1.5 s of IMU data without a frame
//    output, and a margin), the last output before it is not TRACKING (the
//    engine repeats it as LOST);
//  - TRACKING on every frame set from 2 s after the fault's end on;
//  - over those frame sets, an aligned RMS error within twice the clean
//    run's over the same frame sets (both aligned by themselves).
// A row whose input ends with its fault (nothing to recover on) is checked
// up to the fault's end. The row of an IMU at a tenth of its rate keeps a
// larger error for as long as it lasts: its bound is its own (the point of
// that fault is the engine's warning, tested apart).
// The rows marked SLAM run with the SLAM on as a mapper callback turns it on
// (against a clean run with it), its work in the odometry's thread so that
// the rows are the same in every run: the odometry must recover as without
// it, and the map must go on growing.
// The rows run on parallel threads while the suite is set up (the sequence
// folder is read, or written once when missing); the tests check them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "common/control_run.hpp"
#include "common/photos.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/fault_injection.hpp"
#include "evaluation/sequence_input.hpp"
#include "simulation/room.hpp"
#include "util/files.hpp"

namespace {

using evaluation::Fault;
using evaluation::FaultKind;
using evaluation::FaultRunResult;
using evaluation::FrameResult;

constexpr double kStart = 4.0;           // s: the fault begins
constexpr double kRecovery = 2.0;        // s after the fault's end: TRACKING again
constexpr double kWindow = 4.0;          // s compared with the clean run
constexpr double kHonestDistance = 0.5;  // m
constexpr double kErrorFactor = 2.0;     // against the clean run
constexpr double kSilence = 2.0;         // s of frame sets without output after TRACKING
// The IMU at a tenth of its rate: the filter's noise values no longer fit
// and its error stays larger for as long as it lasts (4.7 times the clean
// run's in the row's window; 5.7 times over whole runs of the 20 s
// sequence, seeds 1 to 4). The bound keeps room and still catches a drift.
constexpr double kSlowRateErrorFactor = 8;
// The clean runs' rows in the results.
constexpr int kClean = -1;
constexpr int kCleanSlam = -2;

struct Row {
    FaultKind kind;
    double duration;      // s, from kStart to the end of the fault
    int refusedSets;      // frame sets addFrameSet must refuse
    const char* refusal;  // text every refusal contains
    bool slam = false;    // the SLAM on through a mapper callback
    // The input ends with the fault; else it goes on for kRecovery and
    // kWindow after it.
    bool endsWithFault = false;
    double errorFactor = kErrorFactor;
};

// The fault table.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {FaultKind::NON_FINITE_IMU, 0.03, 0, ""},
        {FaultKind::IMU_TIME_BACK_ONCE, 0, 0, ""},
        {FaultKind::IMU_TIME_BACK_TWICE, 0, 0, ""},
        {FaultKind::IMU_RESENT, 0, 0, ""},
        {FaultKind::IMU_RESENT_LATER, 0, 0, ""},
        {FaultKind::IMU_RESENT_AS_FLOAT, 0, 0, ""},
        {FaultKind::IMU_TIME_AHEAD_ONCE, 0, 0, ""},
        {FaultKind::IMU_CLOCK_BACK, 0, 0, ""},
        {FaultKind::IMU_CLOCK_AHEAD, 0, 0, ""},
        {FaultKind::IMU_GAP, 1.0, 0, ""},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, ""},
        {FaultKind::FRAMES_OUT_OF_ORDER, 1.0, 0, ""},
        {FaultKind::FRAMES_DUPLICATED, 1.0, 0, ""},
        {FaultKind::BLACK_THEN_WHITE, 4.0, 0, ""},
        {FaultKind::MISSING_CAMERA_IMAGE, 0.5, 10, "camera 1"},
        {FaultKind::WRONG_SIZE_IMAGE, 0.5, 10, "camera 0: image 376x240, calibration 752x480"},
        {FaultKind::NO_FRAMES, 5.0, 0, ""},
        {FaultKind::TWO_THREAD_INPUT, 0, 0, ""},
        {FaultKind::DESTRUCTION_WITH_QUEUED_WORK, 0, 0, ""},
        {FaultKind::FRAME_TIME_FAR_AHEAD_ONCE, 0, 0, ""},
        {FaultKind::FRAME_TIME_AHEAD_ONCE, 0, 0, ""},
        {FaultKind::IMU_AHEAD_OF_FRAMES, 8.0, 0, "", false, true},
        {FaultKind::IMU_SLOW_RATE, 0, 0, "", false, false, kSlowRateErrorFactor},
        {FaultKind::IMU_GAP, 1.0, 0, "", true},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, "", true},
        {FaultKind::NO_FRAMES, 5.0, 0, "", true},
    };
    return table;
}

struct Case {
    int row;
    bool worker;
};

std::string caseName(const Case& c) {
    const Row& row = rows()[static_cast<std::size_t>(c.row)];
    std::string name = evaluation::faultName(row.kind) + (row.slam ? " with SLAM" : "");
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name + (c.worker ? "_worker" : "_caller");
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (bool worker : {false, true}) {
        for (int r = 0; r < static_cast<int>(rows().size()); ++r) all.push_back({r, worker});
    }
    return all;
}

Fault faultOf(const Row& row) { return {row.kind, kStart, kStart + row.duration}; }
double stopOf(const Row& row) { return kStart + row.duration + (row.endsWithFault ? 0 : kRecovery + kWindow); }
// The clean run covers every row's comparison window.
double cleanStop() {
    double stop = 0;
    for (const Row& r : rows()) stop = std::max(stop, stopOf(r));
    return stop;
}

odometry::Parameters parametersFor(bool worker) {
    odometry::Parameters p = test::endToEndParameters();
    p.odometry.vioThread = worker;
    p.odometry.blockingReplay = worker;
    return p;
}

// Rigid alignment of `estimated` onto `truth`; the errors after it.
std::vector<double> alignedErrors(
    const std::vector<Eigen::Vector3d>& estimated, const std::vector<Eigen::Vector3d>& truth) {
    const Eigen::Index n = static_cast<Eigen::Index>(estimated.size());
    Eigen::Matrix3Xd source(3, n), target(3, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        source.col(i) = estimated[static_cast<std::size_t>(i)];
        target.col(i) = truth[static_cast<std::size_t>(i)];
    }
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    if (n >= 3) alignment.matrix() = Eigen::umeyama(source, target, false);
    std::vector<double> errors;
    for (Eigen::Index i = 0; i < n; ++i) errors.push_back((alignment * source.col(i) - target.col(i)).norm());
    return errors;
}

double rms(const std::vector<double>& errors) {
    double sum = 0;
    for (double e : errors) sum += e * e;
    return errors.empty() ? 0 : std::sqrt(sum / static_cast<double>(errors.size()));
}

bool tracking(const FrameResult& frame) {
    return frame.hasOutput && frame.status == quorvane::TrackingStatus::TRACKING;
}

// Largest error of a TRACKING output, each run of consecutive TRACKING
// outputs aligned by itself; the time of that output.
std::pair<double, double> worstTrackingError(const FaultRunResult& run, const evaluation::SequenceInput& input) {
    std::pair<double, double> worst{0, -1};
    std::vector<Eigen::Vector3d> estimated, truth;
    std::vector<double> times;
    const auto flush = [&] {
        const std::vector<double> errors = alignedErrors(estimated, truth);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (errors[i] > worst.first) worst = {errors[i], times[i]};
        }
        estimated.clear();
        truth.clear();
        times.clear();
    };
    const std::vector<FrameResult>& frames = run.run.frames;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (!frames[k].hasOutput) continue;
        if (!tracking(frames[k])) {
            flush();
            continue;
        }
        estimated.push_back(frames[k].world_p_imu);
        truth.push_back(input.truth(static_cast<int>(k)).world_p_imu);
        times.push_back(frames[k].time);
    }
    flush();
    return worst;
}

// The longest time a TRACKING output stood while the frame sets after it
// (before `stop`) gave no output.
double trackingLeftStanding(const FaultRunResult& run, double stop) {
    const std::vector<FrameResult>& frames = run.run.frames;
    double longest = 0;
    const FrameResult* last = nullptr;  // the latest frame set with output
    for (const FrameResult& frame : frames) {
        if (frame.time >= stop) break;
        if (frame.hasOutput) {
            last = &frame;
        } else if (last && tracking(*last)) {
            longest = std::max(longest, frame.time - last->time);
        }
    }
    return longest;
}

// Aligned RMS error over the frame sets of [from, to) (all with output).
double windowError(const FaultRunResult& run, const evaluation::SequenceInput& input, double from, double to) {
    std::vector<Eigen::Vector3d> estimated, truth;
    const std::vector<FrameResult>& frames = run.run.frames;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (frames[k].time < from || frames[k].time >= to || !frames[k].hasOutput) continue;
        estimated.push_back(frames[k].world_p_imu);
        truth.push_back(input.truth(static_cast<int>(k)).world_p_imu);
    }
    return rms(alignedErrors(estimated, truth));
}

std::string sequenceFolder() {
    const char* folder = std::getenv("QUORVANE_SEQUENCE_DIR");
    return folder && *folder ? folder : QUORVANE_DEFAULT_SEQUENCE_DIR;
}

class FaultInjection : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        const std::string folder = sequenceFolder();
        const bool photos = test::photosAvailable();
        if (!photos && !util::fileExists(util::joinPath(folder, "settings.txt"))) return;
        evaluation::writeEndToEndSequence(folder, 20, 1, std::max(1, threadCount()));
        input_ = evaluation::SequenceInput::loadFolder(folder).release();

        // What the selected tests need, computed on parallel threads.
        std::vector<std::pair<int, bool>> jobs;  // row (kClean, kCleanSlam: clean), worker
        for (bool worker : {false, true}) {
            bool any[2] = {false, false};
            for (const Case& c : cases()) {
                if (c.worker != worker || !selected(c)) continue;
                jobs.push_back({c.row, worker});
                any[rows()[static_cast<std::size_t>(c.row)].slam] = true;
            }
            if (any[0]) jobs.push_back({kClean, worker});
            if (any[1]) jobs.push_back({kCleanSlam, worker});
        }
        // Longest runs first, so that no thread is left with a long one at the end.
        const auto length = [](const std::pair<int, bool>& job) {
            return job.first < 0 ? cleanStop() : stopOf(rows()[static_cast<std::size_t>(job.first)]);
        };
        std::stable_sort(jobs.begin(), jobs.end(), [&](const auto& a, const auto& b) { return length(a) > length(b); });
        std::mutex mutex;
        std::size_t next = 0;
        const auto work = [&] {
            while (true) {
                std::pair<int, bool> job;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (next == jobs.size()) return;
                    job = jobs[next++];
                }
                FaultRunResult result = run(job.first, job.second);
                std::lock_guard<std::mutex> lock(mutex);
                results()[job] = std::move(result);
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount(); ++i) threads.emplace_back(work);
        for (std::thread& t : threads) t.join();
    }

    static void TearDownTestSuite() {
        results().clear();
        delete input_;
        input_ = nullptr;
    }

    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(input_ != nullptr, "OpenCV sample images"); }

    static FaultRunResult run(int row, bool worker) {
        odometry::Parameters parameters = parametersFor(worker);
        parameters.slam.slamThread = false;  // read with the SLAM only
        if (row == kClean) return evaluation::runWithFault(*input_, parameters, Fault{}, cleanStop());
        if (row == kCleanSlam) return evaluation::runWithFaultAndMapper(*input_, parameters, Fault{}, cleanStop());
        const Row& r = rows()[static_cast<std::size_t>(row)];
        if (r.slam) return evaluation::runWithFaultAndMapper(*input_, parameters, faultOf(r), stopOf(r));
        return evaluation::runWithFault(*input_, parameters, faultOf(r), stopOf(r));
    }

    static bool selected(const Case& c) {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        const std::string name = "Row/" + caseName(c);
        for (int i = 0; suite && i < suite->total_test_count(); ++i) {
            const ::testing::TestInfo* info = suite->GetTestInfo(i);
            if (info->should_run() && name == info->name()) return true;
        }
        return false;
    }

    static int threadCount() {
        const char* value = std::getenv("QUORVANE_FAULT_THREADS");
        if (value && std::atoi(value) > 0) return std::atoi(value);
        return 4;
    }

    static std::map<std::pair<int, bool>, FaultRunResult>& results() {
        static std::map<std::pair<int, bool>, FaultRunResult> all;
        return all;
    }

    static evaluation::SequenceInput* input_;
};

evaluation::SequenceInput* FaultInjection::input_ = nullptr;

TEST_P(FaultInjection, Row) {
    const Case c = GetParam();
    const Row& row = rows()[static_cast<std::size_t>(c.row)];
    const Fault fault = faultOf(row);
    const double stop = stopOf(row);
    const FaultRunResult& result = results().at({c.row, c.worker});
    const FaultRunResult& clean = results().at({row.slam ? kCleanSlam : kClean, c.worker});
    const evaluation::SequenceInput& input = *input_;

    EXPECT_TRUE(result.finished) << "the last frame set's output never came";
    EXPECT_EQ(result.nonFiniteOutputs, 0);
    EXPECT_EQ(result.errorCount, row.refusedSets) << (result.errors.empty() ? "" : result.errors.front());
    for (const std::string& error : result.errors) EXPECT_NE(error.find(row.refusal), std::string::npos) << error;

    const std::pair<double, double> worst = worstTrackingError(result, input);
    EXPECT_LE(worst.first, kHonestDistance) << "TRACKING " << worst.first << " m off at " << worst.second << " s";
    const double standing = trackingLeftStanding(result, stop);
    EXPECT_LE(standing, kSilence) << "TRACKING left standing over " << standing << " s without output";

    // The frame sets from the recovery deadline on, and when the last run
    // of TRACKING began.
    const double from = fault.end + kRecovery;
    const std::vector<FrameResult>& frames = result.run.frames;
    int late = 0;
    std::string lateFrames;
    double lastRunStart = -1;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const double t = frames[k].time;
        if (t >= stop) break;
        if (t >= fault.start && frames[k].hasOutput) {
            if (!tracking(frames[k])) {
                lastRunStart = -1;
            } else if (lastRunStart < 0) {
                lastRunStart = t;
            }
        }
        if (t >= from && !tracking(frames[k])) {
            if (++late <= 5) {
                lateFrames += " " + std::to_string(t) +
                    (frames[k].hasOutput ? " status " + std::to_string(static_cast<int>(frames[k].status))
                                         : " no output");
            }
        }
    }
    EXPECT_EQ(late, 0) << "frame sets without TRACKING from " << from << " s on:" << lateFrames;

    const double error = windowError(result, input, from, stop);
    const double cleanError = windowError(clean, input, from, stop);
    EXPECT_LE(error, row.errorFactor * cleanError);

    // The map goes on growing after the recovery deadline: at least half the
    // key frames the clean run's map gained over the same time.
    if (row.slam) {
        const int grown = result.mapKeyFramesAt(stop) - result.mapKeyFramesAt(from);
        const int cleanGrown = clean.mapKeyFramesAt(stop) - clean.mapKeyFramesAt(from);
        EXPECT_GT(cleanGrown, 0);
        EXPECT_GE(2 * grown, cleanGrown) << grown << " key frames from " << from << " s on, clean " << cleanGrown;
    }

    int lost = 0;
    for (const FrameResult& frame : frames)
        lost += frame.hasOutput && frame.status == quorvane::TrackingStatus::LOST_TRACKING;
    std::printf(
        "| %-30s | %-6s | refused %2d | LOST %3d | TRACKING again %5.2f s after the end | worst TRACKING "
        "error %.3f m | window RMS %.4f m (clean %.4f m) |\n",
        (evaluation::faultName(row.kind) + (row.slam ? " with SLAM" : "")).c_str(), c.worker ? "worker" : "caller",
        result.errorCount, lost, lastRunStart < 0 ? -1.0 : std::max(0.0, lastRunStart - fault.end), worst.first, error,
        cleanError);
}

INSTANTIATE_TEST_SUITE_P(Row, FaultInjection, ::testing::ValuesIn(cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// Writes the sequence once before the suites that read it (CTest fixture
// end_to_end_sequence), so that none of them writes it while another reads.
TEST(EndToEndSequence, WrittenForTheSuites) {
    const std::string folder = sequenceFolder();
    const bool photos = test::photosAvailable();
    QUORVANE_REQUIRE_TEST_DATA(
        photos || util::fileExists(util::joinPath(folder, "settings.txt")), "OpenCV sample images");
    const char* threads = std::getenv("QUORVANE_FAULT_THREADS");
    evaluation::writeEndToEndSequence(folder, 20, 1, threads && std::atoi(threads) > 0 ? std::atoi(threads) : 4);
    EXPECT_TRUE(evaluation::missingSequenceFiles(folder).empty()) << folder;
}

}  // namespace
