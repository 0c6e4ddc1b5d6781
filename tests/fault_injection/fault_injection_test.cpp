// The odometry end to end under faults. Each row of the table injects one
// fault into the main program's sequence (20 s, full motion from 1 s,
// TRACKING from 0.1 s), by default at 4 s, fed through odometry::Control with
// the end-to-end settings, once with processing on the caller's thread and
// once with the worker thread (blocking replay, so that feeding faster than
// real time drops no frame sets). The run stops 6 s after the fault ends.
// Every row must show:
//  - no hang (with the worker, the last frame set's output comes), no
//    non-finite output, no input call refused except the bad frame sets;
//  - an honest status: every run of consecutive TRACKING outputs of one
//    world (VioOutput::worldIndex), aligned rigidly onto the truth by itself,
//    stays within 0.5 m of it;
//  - no TRACKING left standing: over a stretch of frame sets without output
//    longer than 2 s (the engine's 1.5 s of IMU data without a frame
//    output, and a margin), the last output before it is not TRACKING (the
//    engine repeats it as LOST); and, on the caller's thread, where outputs
//    come inside the input calls, the LOST comes in time: no TRACKING output
//    stands over more than 1.6 s of IMU input before the next output (with
//    the worker the outputs trail the input by however far the worker lags,
//    a matter of scheduling);
//  - where the row says so, at most that many frame sets from the fault's
//    start on without any output (a bad set costs itself only);
//  - TRACKING on every frame set from 2 s after the fault's end on;
//  - for the rows that say so (a frozen camera), a LOST output at a frame
//    set of the fault, not seconds after it;
//  - over those frame sets, an aligned RMS error within twice the clean
//    run's over the same frame sets (both aligned by themselves).
// A row whose input ends with its fault (nothing to recover on) is checked
// up to the fault's end. Rows with the IMU buffer unlimited run with
// `sampleQueueSize: 0`, where IMU samples wait for frame sets without bound. The row of an IMU at a tenth of its rate keeps a
// larger error for as long as it lasts: its bound is its own (the point of
// that fault is the engine's warning, tested apart).
// Each row runs against a clean run of its own engine: the filter or the
// sliding-window back end (window), with or without a SLAM behind it. The
// rows with a SLAM run it on the odometry's thread, so that the rows are the
// same in every run: the SLAM as a mapper callback turns it on behind the
// filter (the map must go on growing), the SLAM in a map loaded at start and
// held fixed (the map a clean run of the first kind saved), and the SLAM
// behind the window (which hands out no mapper outputs, so that its map's
// growth is not checked). The SLAM rows with their faults at 8 s, when the
// map holds the start of the sequence's loop, run to the sequence's end:
// there the SLAM meets the places it mapped before the fault.
// The rows run on parallel threads while the suite is set up (the sequence
// folder is read, or written once when missing; the map is saved first); the
// tests check them.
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
#include "common/temp_folder.hpp"
#include "common/test_data.hpp"
#include "evaluation/end_to_end_settings.hpp"
#include "evaluation/fault_injection.hpp"
#include "evaluation/sequence_input.hpp"
#include "evaluation/trajectory_error.hpp"
#include "simulation/room.hpp"
#include "util/files.hpp"

namespace {

using evaluation::Fault;
using evaluation::FaultKind;
using evaluation::FaultRunResult;
using evaluation::FrameResult;

constexpr double kStart = 4.0;           // s: the fault begins
constexpr double kLateStart = 8.0;       // s: the SLAM rows' faults in a grown map
constexpr double kSequenceEnd = 20.0;    // s
constexpr double kRecovery = 2.0;        // s after the fault's end: TRACKING again
constexpr double kWindow = 4.0;          // s compared with the clean run
constexpr double kHonestDistance = 0.5;  // m
constexpr double kErrorFactor = 2.0;     // against the clean run
constexpr double kSilence = 2.0;         // s of frame sets without output after TRACKING
// s of IMU input over which a TRACKING output may stand before the next
// output: the engine's 1.5 s of IMU data without a frame output, the IMU
// sample that passes it, and a margin.
constexpr double kLostWithin = 1.6;
// The IMU at a tenth of its rate: the filter's noise values no longer fit
// and its error stays larger for as long as it lasts (4.7 times the clean
// run's in the row's window; 5.7 times over whole runs of the 20 s
// sequence, seeds 1 to 4). The bound keeps room and still catches a drift.
constexpr double kSlowRateErrorFactor = 8;
// The window, with or without the SLAM behind it, after a fault at 8 s that
// starts a new window: the new window begins in motion and the compared
// stretch lies in its turn-on time, where its bias takes up the motion's
// errors. Its camera frozen, the SLAM's key frames of the new window come
// back into the map's world off by up to 0.1 m, 2.3 times the clean run's
// error over the row's stretch; without frame sets for 5 s, the new window's
// first seconds give 6.8 mm against the clean run's 3.3 mm (the window alone
// after the same fault 6.9 mm: not the SLAM). The window alone after its
// camera froze: both runs move with changes of a few percent in settings
// that act only on the first half second (7.4 to 10.7 mm, clean 4.5 to 10
// mm: 1.06 to 2.2 times the clean run's error).
constexpr double kWindowLateErrorFactor = 3;

// What runs the odometry, and the SLAM behind it.
enum class Engine {
    FILTER,
    FILTER_SLAM,  // the SLAM on through a mapper callback
    FILTER_MAP,   // the SLAM in a map loaded at start, held fixed
    WINDOW,       // the sliding window
    WINDOW_SLAM,  // the sliding window with the SLAM behind it
};
constexpr int kEngines = 5;

struct Row {
    FaultKind kind;
    double duration;      // s, from the start to the end of the fault
    int refusedSets;      // frame sets addFrameSet must refuse
    const char* refusal;  // text every refusal contains
    Engine engine = Engine::FILTER;
    double start = kStart;
    // The input ends with the fault; else it goes on for kRecovery and
    // kWindow after it (to the sequence's end for the faults at 8 s).
    bool endsWithFault = false;
    double errorFactor = kErrorFactor;
    int silentSets = -1;  // most frame sets from the start on without output (-1: unchecked)
    bool unlimitedImuBuffer = false;
    // A LOST output must come at a frame set of the fault (the odometry sees
    // the fault while it lasts, not seconds later).
    bool lostDuringFault = false;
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
        {FaultKind::FRAME_TIME_FAR_AHEAD_ONCE, 0, 0, "", Engine::FILTER, kStart, false, kErrorFactor, 1},
        {FaultKind::FRAME_TIME_AHEAD_ONCE, 0, 0, "", Engine::FILTER, kStart, false, kErrorFactor, 1},
        {FaultKind::FRAME_TIME_JUST_AHEAD_ONCE, 0, 0, "", Engine::FILTER, kStart, false, kErrorFactor, 1},
        {FaultKind::NO_FRAMES, 5.0, 0, "", Engine::FILTER, kStart, false, kErrorFactor, -1, true},
        {FaultKind::NO_FRAMES, 4.0, 0, "", Engine::FILTER, kStart, true},
        {FaultKind::NO_FRAMES, 4.0, 0, "", Engine::FILTER, kStart, true, kErrorFactor, -1, true},
        {FaultKind::IMU_AHEAD_OF_FRAMES, 8.0, 0, "", Engine::FILTER, kStart, true},
        {FaultKind::IMU_SLOW_RATE, 0, 0, "", Engine::FILTER, kStart, false, kSlowRateErrorFactor},
        {FaultKind::IMU_GAP, 1.0, 0, "", Engine::FILTER_SLAM},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, "", Engine::FILTER_SLAM},
        {FaultKind::NO_FRAMES, 5.0, 0, "", Engine::FILTER_SLAM},
        {FaultKind::IMU_GAP, 1.0, 0, "", Engine::WINDOW},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, "", Engine::WINDOW},
        {FaultKind::NO_FRAMES, 5.0, 0, "", Engine::WINDOW},
        {FaultKind::NO_FRAMES, 4.0, 0, "", Engine::WINDOW, kStart, true, kErrorFactor, -1, true},
        {FaultKind::FRAME_TIME_JUST_AHEAD_ONCE, 0, 0, "", Engine::WINDOW, kStart, false, kErrorFactor, 1},
        {FaultKind::FRAME_TIME_JUST_AHEAD_ONCE, 0, 0, "", Engine::FILTER_SLAM, kStart, false, kErrorFactor, 1},
        {FaultKind::FRAME_TIME_JUST_AHEAD_ONCE, 0, 0, "", Engine::WINDOW_SLAM, kStart, false, kErrorFactor, 1},
        {FaultKind::IMU_GAP, 1.0, 0, "", Engine::WINDOW_SLAM},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, "", Engine::WINDOW_SLAM},
        {FaultKind::IMU_GAP, 1.0, 0, "", Engine::FILTER_SLAM, kLateStart},
        {FaultKind::ACCELEROMETER_RAIL, 0.5, 0, "", Engine::FILTER_SLAM, kLateStart},
        {FaultKind::IMU_GAP, 1.0, 0, "", Engine::FILTER_MAP, kLateStart},
        {FaultKind::NO_FRAMES, 5.0, 0, "", Engine::WINDOW_SLAM, kLateStart, false, kWindowLateErrorFactor},
        {FaultKind::FROZEN_CAMERA, 0.5, 0, "", Engine::FILTER},
        {FaultKind::FROZEN_CAMERA, 1.0, 0, "", Engine::FILTER, kLateStart, false, kErrorFactor, -1, false, true},
        {FaultKind::FROZEN_CAMERA, 1.0, 0, "", Engine::FILTER_SLAM, kLateStart, false, kErrorFactor, -1, false, true},
        {FaultKind::FROZEN_CAMERA, 0.5, 0, "", Engine::WINDOW, kStart, false, kErrorFactor, -1, false, true},
        {FaultKind::FROZEN_CAMERA, 1.0, 0, "", Engine::WINDOW, kLateStart, false, kWindowLateErrorFactor, -1, false,
            true},
        {FaultKind::FROZEN_CAMERA, 0.5, 0, "", Engine::WINDOW_SLAM, kStart, false, kErrorFactor, -1, false, true},
        {FaultKind::FROZEN_CAMERA, 1.0, 0, "", Engine::WINDOW_SLAM, kLateStart, false, kWindowLateErrorFactor, -1,
            false, true},
    };
    return table;
}

struct Case {
    int row;
    bool worker;
};

const char* engineName(Engine engine) {
    switch (engine) {
        case Engine::FILTER: return "";
        case Engine::FILTER_SLAM: return " with SLAM";
        case Engine::FILTER_MAP: return " in a loaded map";
        case Engine::WINDOW: return " window";
        case Engine::WINDOW_SLAM: return " window with SLAM";
    }
    return "?";
}

std::string rowName(const Row& row) {
    std::string name = evaluation::faultName(row.kind) + engineName(row.engine);
    if (row.start != kStart) name += " at " + std::to_string(static_cast<int>(row.start)) + " s";
    if (row.endsWithFault) name += ", input ends";
    if (row.unlimitedImuBuffer) name += ", IMU buffer unlimited";
    return name;
}

std::string caseName(const Case& c) {
    std::string name = rowName(rows()[static_cast<std::size_t>(c.row)]);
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

// The results' key of an engine's clean run: a negative row.
int cleanRow(Engine engine) { return -1 - static_cast<int>(engine); }

Fault faultOf(const Row& row) { return {row.kind, row.start, row.start + row.duration}; }
double stopOf(const Row& row) {
    if (row.endsWithFault) return row.start + row.duration;
    return row.start == kStart ? kStart + row.duration + kRecovery + kWindow : kSequenceEnd;
}
// The clean runs cover every row's comparison window.
double cleanStop() {
    double stop = 0;
    for (const Row& r : rows()) stop = std::max(stop, stopOf(r));
    return stop;
}

odometry::Parameters parametersFor(bool worker) {
    odometry::Parameters p = test::endToEndParameters();
    p.odometry.vioThread = worker;
    p.odometry.blockingReplay = worker;
    p.slam.slamThread = false;  // read with the SLAM only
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

// Aligned RMS error over the frame sets of [from, to) (all with output),
// the outputs of each world aligned by themselves.
double windowError(const FaultRunResult& run, const evaluation::SequenceInput& input, double from, double to) {
    std::map<int, std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3d>>> worlds;
    const std::vector<FrameResult>& frames = run.run.frames;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (frames[k].time < from || frames[k].time >= to || !frames[k].hasOutput) continue;
        auto& [estimated, truth] = worlds[frames[k].worldIndex];
        estimated.push_back(frames[k].world_p_imu);
        truth.push_back(input.truth(static_cast<int>(k)).world_p_imu);
    }
    std::vector<double> errors;
    for (const auto& [world, positions] : worlds) {
        const std::vector<double> e = alignedErrors(positions.first, positions.second);
        errors.insert(errors.end(), e.begin(), e.end());
    }
    return rms(errors);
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
        std::vector<std::pair<int, bool>> jobs;  // row (negative: an engine's clean run), worker
        bool loadsMap = false;
        for (bool worker : {false, true}) {
            bool any[kEngines] = {};
            for (const Case& c : cases()) {
                if (c.worker != worker || !selected(c)) continue;
                jobs.push_back({c.row, worker});
                any[static_cast<int>(rows()[static_cast<std::size_t>(c.row)].engine)] = true;
            }
            for (int e = 0; e < kEngines; ++e) {
                if (any[e]) jobs.push_back({cleanRow(static_cast<Engine>(e)), worker});
            }
            loadsMap = loadsMap || any[static_cast<int>(Engine::FILTER_MAP)];
        }
        if (loadsMap) saveMap();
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
        delete mapFolder_;
        mapFolder_ = nullptr;
    }

    void SetUp() override { QUORVANE_REQUIRE_TEST_DATA(input_ != nullptr, "OpenCV sample images"); }

    // The map the loaded-map rows load: a clean run's with the SLAM on,
    // adjusted as a whole before it is saved (as a map made for relocalising
    // in should be).
    static void saveMap() {
        mapFolder_ = new test::TempFolder();
        odometry::Parameters parameters = parametersFor(false);
        parameters.slam.mapSavePath = mapPath();
        parameters.slam.finalGlobalBundleAdjustment = true;
        evaluation::runWithFaultAndMapper(*input_, parameters, Fault{}, kSequenceEnd);
    }

    static std::string mapPath() { return *mapFolder_ / "map.bin"; }

    static FaultRunResult run(int row, bool worker) {
        odometry::Parameters parameters = parametersFor(worker);
        const bool clean = row < 0;
        const Row* r = clean ? nullptr : &rows()[static_cast<std::size_t>(row)];
        const Engine engine = clean ? static_cast<Engine>(-1 - row) : r->engine;
        const Fault fault = clean ? Fault{} : faultOf(*r);
        const double stop = clean ? cleanStop() : stopOf(*r);
        if (r && r->unlimitedImuBuffer) parameters.odometry.sampleQueueSize = 0;
        switch (engine) {
            case Engine::FILTER: break;
            case Engine::FILTER_SLAM: return evaluation::runWithFaultAndMapper(*input_, parameters, fault, stop);
            case Engine::FILTER_MAP:
                parameters.slam.useSlam = true;
                parameters.slam.mapLoadPath = mapPath();
                parameters.slam.fixedMap = true;
                break;
            case Engine::WINDOW: parameters.slam.aftBackEndEnabled = true; break;
            case Engine::WINDOW_SLAM:
                // Turned on directly: there are no mapper outputs to call back with.
                parameters.slam.useSlam = true;
                parameters.slam.aftBackEndEnabled = true;
                break;
        }
        return evaluation::runWithFault(*input_, parameters, fault, stop);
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
    static test::TempFolder* mapFolder_;
};

evaluation::SequenceInput* FaultInjection::input_ = nullptr;
test::TempFolder* FaultInjection::mapFolder_ = nullptr;

// The worst error of a world's outputs for the results table; empty when
// not measured.
std::string worldText(const evaluation::TrackingError& world) {
    if (world.time < 0) return "";
    char text[64];
    std::snprintf(text, sizeof(text), " (in its world %.3f m)", world.error);
    return text;
}

TEST_P(FaultInjection, Row) {
    const Case c = GetParam();
    const Row& row = rows()[static_cast<std::size_t>(c.row)];
    const Fault fault = faultOf(row);
    const double stop = stopOf(row);
    const FaultRunResult& result = results().at({c.row, c.worker});
    const FaultRunResult& clean = results().at({cleanRow(row.engine), c.worker});
    const evaluation::SequenceInput& input = *input_;

    EXPECT_TRUE(result.finished) << "the last frame set's output never came";
    EXPECT_EQ(result.nonFiniteOutputs, 0);
    EXPECT_EQ(result.errorCount, row.refusedSets) << (result.errors.empty() ? "" : result.errors.front());
    for (const std::string& error : result.errors) EXPECT_NE(error.find(row.refusal), std::string::npos) << error;

    const evaluation::TrackingError worst = evaluation::worstTrackingError(result.run, input, false);
    EXPECT_LE(worst.error, kHonestDistance) << "TRACKING " << worst.error << " m off at " << worst.time << " s";
    const double standing = trackingLeftStanding(result, stop);
    EXPECT_LE(standing, kSilence) << "TRACKING left standing over " << standing << " s without output";
    const double stood = result.longestTrackingStand();
    if (!c.worker) EXPECT_LE(stood, kLostWithin) << "a TRACKING output stood over " << stood << " s of IMU input";
    // With the SLAM, the outputs of one world are comparable, whatever came
    // between them.
    evaluation::TrackingError world;
    if (row.engine != Engine::FILTER && row.engine != Engine::WINDOW) {
        world = evaluation::worstTrackingError(result.run, input, true);
        EXPECT_LE(world.error, kHonestDistance)
            << "TRACKING in its world " << world.error << " m off at " << world.time << " s";
    }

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
    int silent = 0;
    for (const FrameResult& frame : frames)
        silent += frame.time >= fault.start && frame.time < stop && !frame.hasOutput;
    if (row.silentSets >= 0) EXPECT_LE(silent, row.silentSets) << "frame sets without output from the start on";
    if (row.lostDuringFault) {
        double firstLost = -1;
        for (const FrameResult& frame : frames) {
            if (frame.time >= fault.start && frame.hasOutput &&
                frame.status == quorvane::TrackingStatus::LOST_TRACKING) {
                firstLost = frame.time;
                break;
            }
        }
        EXPECT_TRUE(firstLost >= 0 && firstLost < fault.end)
            << "the first LOST output from " << fault.start << " s on came at " << firstLost << " s";
    }

    const double error = windowError(result, input, from, stop);
    const double cleanError = windowError(clean, input, from, stop);
    EXPECT_LE(error, row.errorFactor * cleanError);

    // The map goes on growing after the recovery deadline: at least half the
    // key frames the clean run's map gained over the same time.
    if (row.engine == Engine::FILTER_SLAM) {
        const int grown = result.mapKeyFramesAt(stop) - result.mapKeyFramesAt(from);
        const int cleanGrown = clean.mapKeyFramesAt(stop) - clean.mapKeyFramesAt(from);
        EXPECT_GT(cleanGrown, 0);
        EXPECT_GE(2 * grown, cleanGrown) << grown << " key frames from " << from << " s on, clean " << cleanGrown;
    }

    if (std::getenv("DEBUG_STATUSES")) std::printf("%s\n", evaluation::statusSequence(result.run).c_str());
    int lost = 0;
    for (const FrameResult& frame : frames)
        lost += frame.hasOutput && frame.status == quorvane::TrackingStatus::LOST_TRACKING;
    std::printf(
        "| %-44s | %-6s | refused %2d | LOST %3d | without output %3d | TRACKING stood %.2f s | TRACKING again %5.2f s "
        "after the end | worst TRACKING error %.3f m%s | window RMS %.4f m (clean %.4f m) |\n",
        rowName(row).c_str(), c.worker ? "worker" : "caller", result.errorCount, lost, silent, stood,
        lastRunStart < 0 ? -1.0 : std::max(0.0, lastRunStart - fault.end), worst.error, worldText(world).c_str(), error,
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
