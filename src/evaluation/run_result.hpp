// What an end-to-end run keeps of each frame set: its output's status and
// pose in the public frames, and the CPU time the run spent on it.
#ifndef QUORVANE_EVALUATION_RUN_RESULT_HPP
#define QUORVANE_EVALUATION_RUN_RESULT_HPP

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <quorvane/output.hpp>
#include <quorvane/types.hpp>

namespace evaluation {

// One frame set of the run.
struct FrameResult {
    double time = 0;
    bool hasOutput = false;
    quorvane::TrackingStatus status = quorvane::TrackingStatus::INIT;  // the output's status
    bool relocalizing = false;
    int worldIndex = 0;  // poses of different worlds are not comparable
    Eigen::Vector3d world_p_imu = Eigen::Vector3d::Zero();
    // The rotation of IMU vectors into the world (w, x, y, z), like the
    // public output's orientation and the sequence's ground truth.
    Eigen::Vector4d world_q_imu = Eigen::Vector4d(1, 0, 0, 0);
    // Thread CPU time of every engine call since the previous frame set
    // was handed over, this one's included (s): the IMU propagation and
    // the frame's processing (the engine's shutdown after the last frame
    // is not counted).
    double cpuSeconds = 0;
    // Minor page faults over the same calls: memory touched for the first
    // time, as a newly allocated or growing buffer does.
    long pageFaults = 0;
    // With stage timing, that time split into the session's stages (same
    // labels as RunResult::stageSeconds; the rest is the front door,
    // synchronisation and glue), and the parts of the stages timed within
    // them (detailSeconds: "flow", "stereo matching", "RANSAC",
    // "detection"...).
    std::map<std::string, double> stageSeconds;
    std::map<std::string, double> detailSeconds;
    // What the engine raised at its shutdown for output files it was asked
    // to write and could not (a map, a pose trail, a mesh) or a recording
    // that failed as it closed; empty when none.
    std::string outputFailure;
};

// A mapper output as the run received it (EngineRunOptions::watchMap).
struct MapperEvent {
    std::size_t keyFrames = 0;        // key frames in its map
    std::size_t mapPoints = 0;        // map points in its map
    bool finalMap = false;            // the final output, made at shutdown
    double earliestKeyFrameTime = 0;  // the data time of the earliest of them (s); 0 without any
    // The newest frame with an output when it arrived; -1 before any.
    int lastOutputFrame = -1;
};

struct RunResult {
    std::vector<FrameResult> frames;
    // The mapper outputs in the order they arrived, when watched.
    std::vector<MapperEvent> mapperEvents;
    // Thread CPU seconds per stage over the whole run, when stage timing was
    // asked for ("propagation", "tracking", "visual update", "output"...).
    std::map<std::string, double> stageSeconds;
    // The same for the parts timed within the stages.
    std::map<std::string, double> detailSeconds;
    // What the engine raised at its shutdown for output files it was asked
    // to write and could not (a map, a pose trail, a mesh); empty when none.
    std::string outputFailure;
};

// Keeps a frame output in `result` (its tag, the frame index, picks the
// frame; outputs of other tags are ignored): status and IMU pose.
void keepFrameOutput(const quorvane::VioOutput& output, RunResult& result);

// Whether two runs gave the same outputs, statuses and poses bit for bit.
bool sameTrajectory(const RunResult& a, const RunResult& b);

// The largest distance between the positions of two runs over the frames
// where both have an output (m); -1 when their outputs are on different
// frames.
double largestPositionDifference(const RunResult& a, const RunResult& b);

}  // namespace evaluation

#endif
