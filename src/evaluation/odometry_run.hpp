// The odometry run end to end on a sequence through the inputs the public
// interface uses (odometry::Control's gyroscope, accelerometer and frame-set
// operations), with every frame output kept and the CPU time measured.
#ifndef QUORVANE_EVALUATION_ODOMETRY_RUN_HPP
#define QUORVANE_EVALUATION_ODOMETRY_RUN_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "evaluation/sequence_input.hpp"
#include "odometry/output/tracking_status.hpp"
#include "parameters/parameters.hpp"
#include "simulation/sequence.hpp"

namespace evaluation {

// One frame set of the run.
struct FrameResult {
    double time = 0;
    bool hasOutput = false;
    odometry::TrackingStatus status = odometry::STATUS_NONE;  // the output's status
    Eigen::Vector3d world_p_imu = Eigen::Vector3d::Zero();
    // The filter's orientation, imu_q_world (w, x, y, z).
    Eigen::Vector4d imu_q_world = Eigen::Vector4d(1, 0, 0, 0);
    // Thread CPU time of every odometry call since the previous frame set
    // was handed over, this one's included (s): the IMU propagation and
    // the frame's processing.
    double cpuSeconds = 0;
    // Minor page faults over the same calls: memory touched for the first
    // time, as a newly allocated or growing buffer does.
    long pageFaults = 0;
    // With stage timing, that time split into the session's stages (same
    // labels as RunResult::stageSeconds; the rest is synchronisation and
    // glue), and the parts of the stages timed within them (detailSeconds:
    // "flow", "stereo matching", "RANSAC", "detection"...).
    std::map<std::string, double> stageSeconds;
    std::map<std::string, double> detailSeconds;
};

struct RunResult {
    std::vector<FrameResult> frames;
    // Thread CPU seconds per stage over the whole run, when stage timing was
    // asked for ("propagation", "tracking", "visual update", "output"...).
    std::map<std::string, double> stageSeconds;
    // The same for the parts timed within the stages.
    std::map<std::string, double> detailSeconds;
};

// The configuration of the end-to-end runs: the defaults, with processing on
// the caller's thread (deterministic), every frame output delivered (the
// initialising ones too), and start-up zero-velocity updates only while the
// sequence's device is known to rest (endToEndSequence holds it still for
// 0.4 s).
odometry::Parameters endToEndParameters();

// The sequence of the end-to-end runs: the generator's defaults (IMU noise
// and bias walk included) started from rest (0.4 s still, full motion 0.6 s
// later), so that gravity is seen undisturbed at initialisation and the
// motion is lively within the first second, with image noise of one grey
// level.
simulation::SequenceParameters endToEndSequence(double duration, std::uint64_t seed);

// Writes endToEndSequence(duration, seed) into `folder`, rendering on
// `threads` workers, unless the folder already holds that sequence (its
// settings.txt, written last, names these settings) and `regenerate` is
// false. The main program and the fault-injection suite share the folder
// this way. True when the sequence was written; std::runtime_error when a
// file cannot be written.
bool writeEndToEndSequence(
    const std::string& folder, double duration, std::uint64_t seed, int threads, bool regenerate = false);

// The same for harderSequence(duration, seed, readout); its settings.txt adds
// the motion and readout, so the two sequences never take each other's folder.
bool writeHarderSequence(const std::string& folder, double duration, std::uint64_t seed, double readout, int threads,
    bool regenerate = false);

// A harder sequence: endToEndSequence with the lively motion (quick yaw
// turns, simulation::TrajectoryParameters::lively) seen by rolling-shutter
// cameras that read their rows out over `readout` seconds (written to
// calibration.json as each camera's shutterRollTimeSeconds).
simulation::SequenceParameters harderSequence(double duration, std::uint64_t seed, double readout);

// Runs the odometry (one Control with the default back end) over the whole
// sequence. OpenCV runs single-threaded during the run. With `timeStages`,
// the process-wide timing tables are enabled for the run and the session's
// stage times are returned, in sum and for every frame.
RunResult runOdometry(const SequenceInput& input, const odometry::Parameters& parameters, bool timeStages = false);

}  // namespace evaluation

#endif
