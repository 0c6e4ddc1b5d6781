// What the main program says of a SLAM run's map at its end: the key frames
// and loop-closure links of the map the SLAM kept at shutdown (from its
// key-frame pose trail, the JSON lines written to poseTrailPath) and what
// the final mapper output held.
#ifndef QUORVANE_EVALUATION_MAP_SUMMARY_HPP
#define QUORVANE_EVALUATION_MAP_SUMMARY_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/run_result.hpp"

namespace evaluation {

// How a run with the configuration (YAML) tells of its map.
struct MapSummaryPlan {
    bool slam = false;          // the configuration turns SLAM on
    bool mapperOutputs = true;  // its SLAM gives mapper outputs (none behind the sliding window)
    std::string poseTrailPath;  // where the SLAM writes its pose trail
    // To append to the configuration: sets poseTrailPath to the fallback
    // when the configuration has none; empty otherwise.
    std::string addedConfiguration;
    // The file at poseTrailPath before the run (device, inode, size and
    // change time), empty when there was none: an earlier run's trail is
    // kept until the engine replaces it whole, and never taken for this
    // run's.
    std::string earlierTrail;
};

// Reads the configuration as the engine does (refusals included). Refuses a
// poseTrailPath that names something other than a regular file (a device,
// a pipe, a folder), which the summary could not read back: "Quorvane
// error: `poseTrailPath: PATH` is not a regular file: ...".
MapSummaryPlan planMapSummary(const std::string& configuration, const std::string& fallbackPoseTrailPath);

// True when the file at the plan's poseTrailPath is not the one that was
// there when the plan was made: the run wrote its trail.
bool poseTrailWritten(const MapSummaryPlan& plan);

struct PoseTrailSummary {
    std::size_t keyFrames = 0;
    // (key frame, key frame it closes a loop to), in file order.
    std::vector<std::pair<std::int64_t, std::int64_t>> loopClosureLinks;
};

// Throws "Quorvane error: cannot read <path>" or "...: line N is not a
// pose-trail record" for a file it cannot use.
PoseTrailSummary readPoseTrailSummary(const std::string& path);

// The lines to print (each ends in a newline): the map at shutdown from the
// pose trail (plan.poseTrailPath), and the final mapper output of `run` (its
// watched mapper events) when there is one, or that the plan's SLAM gives
// none.
std::string describeMap(const PoseTrailSummary& trail, const MapSummaryPlan& plan, const RunResult& run);

}  // namespace evaluation

#endif
