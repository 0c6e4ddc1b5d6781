// The odometry end to end under faults: a sequence fed through
// odometry::Control's inputs (as the reference Control run of the tests feeds it) with one fault
// injected into the input stream: broken IMU values or times, bad or missing
// frame sets, input from two threads, the Control destroyed with work queued.
// Every output is kept; the refusals of the input calls are counted.
#ifndef QUORVANE_EVALUATION_FAULT_INJECTION_HPP
#define QUORVANE_EVALUATION_FAULT_INJECTION_HPP

#include <limits>
#include <string>
#include <vector>

#include "evaluation/run_result.hpp"
#include "evaluation/sequence_input.hpp"
#include "parameters/parameters.hpp"

namespace evaluation {

enum class FaultKind {
    NONE,
    // Six IMU samples from `start` on carry NaN or ±inf in the gyroscope or
    // the accelerometer reading, or both.
    NON_FINITE_IMU,
    // The IMU sample at `start` is stamped kClockJump earlier.
    IMU_TIME_BACK_ONCE,
    // The two IMU samples from `start` on are stamped kClockJump earlier.
    IMU_TIME_BACK_TWICE,
    // Right after the IMU sample at `start`, the samples of the kClockJump
    // before it are sent again (a driver re-sending its recent samples).
    IMU_RESENT,
    // The same, the copies stamped 10 µs later than their originals.
    IMU_RESENT_LATER,
    // The same, the copies' readings rounded to float.
    IMU_RESENT_AS_FLOAT,
    // The IMU sample at `start` is stamped kClockJump later.
    IMU_TIME_AHEAD_ONCE,
    // From `start` on every IMU time is kClockJump earlier (the IMU clock
    // jumps back and stays offset from the frames' clock).
    IMU_CLOCK_BACK,
    // From `start` on every IMU time is kClockJump later (the IMU clock
    // jumps ahead and stays offset from the frames' clock).
    IMU_CLOCK_AHEAD,
    // No IMU samples over [start, end).
    IMU_GAP,
    // Every accelerometer axis at the ±kAccelerometerRail rail (by its sign)
    // over [start, end).
    ACCELEROMETER_RAIL,
    // At `start`, every IMU sample of [start, end) given at once, ahead of
    // the frame sets of that span, which follow as the sequence reaches them.
    IMU_AHEAD_OF_FRAMES,
    // From `start` on only every kSlowImuStep-th IMU sample, the last of
    // each kSlowImuStep (an IMU set to a tenth of its rate).
    IMU_SLOW_RATE,
    // The frame sets of [start, end) handed over pairwise swapped.
    FRAMES_OUT_OF_ORDER,
    // Each frame set of [start, end) handed over twice.
    FRAMES_DUPLICATED,
    // Both cameras black over the first half of [start, end), white over the
    // second.
    BLACK_THEN_WHITE,
    // Camera 1's image missing in the frame sets of [start, end), in turn:
    // no bitmap, a frame marked invalid, the frame left out of the set.
    MISSING_CAMERA_IMAGE,
    // Camera 0's image at half the calibrated size over [start, end).
    WRONG_SIZE_IMAGE,
    // No frame sets over [start, end).
    NO_FRAMES,
    // Every camera repeats the image it showed at `start` over [start, end)
    // (a frozen camera; the frame sets keep their times).
    FROZEN_CAMERA,
    // The frame set at `start` stamped kFarAheadFrameTime (a clock read as
    // garbage).
    FRAME_TIME_FAR_AHEAD_ONCE,
    // The frame set at `start` stamped kFrameTimeAhead later.
    FRAME_TIME_AHEAD_ONCE,
    // The frame set at `start` stamped kFrameTimeJustAhead later: just past
    // the step at which the engine holds a set stamped ahead.
    FRAME_TIME_JUST_AHEAD_ONCE,
    // From `start` on the frame sets come from a second thread.
    TWO_THREAD_INPUT,
    // Right after the frame set at `start` is handed over (so that it and
    // IMU samples wait in the synchroniser), the Control is destroyed and a
    // new one built, which gets the rest of the input.
    DESTRUCTION_WITH_QUEUED_WORK,
};

constexpr double kClockJump = 0.5;                   // s
constexpr double kAccelerometerRail = 16 * 9.80665;  // m/s²
constexpr int kSlowImuStep = 10;
constexpr double kFarAheadFrameTime = 1e12;   // s
constexpr double kFrameTimeAhead = 10;        // s
constexpr double kFrameTimeJustAhead = 1.02;  // s

struct Fault {
    FaultKind kind = FaultKind::NONE;
    double start = 0;  // s, on the sequence's clock
    // The input is clean again from here (equal to `start` for the faults
    // of one moment and for the lasting ones).
    double end = 0;
};

struct FaultRunResult {
    // The last output of every frame set (by tag), with the CPU times left 0.
    RunResult run;
    // Every output as it was delivered: its status, and the newest IMU time
    // handed over when it came (the input's progress; with the worker the
    // outputs trail it by however far the worker lags).
    struct Delivery {
        quorvane::TrackingStatus status = quorvane::TrackingStatus::INIT;
        double inputTime = 0;
    };
    std::vector<Delivery> deliveries;
    // The newest IMU time handed over when the input ended.
    double inputEnd = 0;
    int outputs = 0;  // delivered
    // Outputs with a non-finite position, orientation or velocity.
    int nonFiniteOutputs = 0;
    // Exceptions the input calls raised: how many, and the first texts.
    int errorCount = 0;
    std::vector<std::string> errors;
    // False when, with the worker, the output of the last frame set handed
    // over did not come within the wait (a hang, or a stopped worker).
    bool finished = true;
    // With a mapper: the mapper outputs, and per output the time of the
    // newest key frame and the key frames of the map, in delivery order.
    int mapperOutputs = 0;
    std::vector<std::pair<double, int>> mapGrowth;

    // The key frames of the map as its newest key frame reached time t (0
    // before the first mapper output).
    int mapKeyFramesAt(double t) const;
    // The longest stretch of IMU input handed over while the newest output
    // delivered was TRACKING (s): how long a TRACKING output stood before
    // the next output, or the input's end, came.
    double longestTrackingStand() const;
};

// Runs the odometry with `parameters` (vioThread chooses the worker) over the
// sequence's input before `stopAt`, with `fault` injected. OpenCV runs
// single-threaded for the run. Input calls that throw are recorded and the
// feeding goes on. With the worker, waits at the end (up to `waitSeconds`)
// for the last frame set's output before destroying the Control.
FaultRunResult runWithFault(const SequenceInput& input, const odometry::Parameters& parameters, const Fault& fault,
    double stopAt = std::numeric_limits<double>::infinity(), double waitSeconds = 60);

// The same with the SLAM turned on as a mapper callback turns it on (the
// engine builder's settings over `parameters`), its mapper outputs counted.
FaultRunResult runWithFaultAndMapper(const SequenceInput& input, const odometry::Parameters& parameters,
    const Fault& fault, double stopAt = std::numeric_limits<double>::infinity(), double waitSeconds = 60);

// The name of a fault kind as the fault table spells it ("non-finite IMU").
std::string faultName(FaultKind kind);

}  // namespace evaluation

#endif
