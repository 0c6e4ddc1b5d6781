/*
 * Plans and produces the end-of-run SLAM map summary. planMapSummary runs before the run: it reads
 * the configuration and supplies a poseTrailPath line when it has none. It then refuses
 * non-regular paths and stamps whatever file is already there. After the run, poseTrailWritten
 * compares stamps to tell whether this run wrote the trail. readPoseTrailSummary counts the key
 * frames and loop-closure links in the JSON lines, and describeMap joins that count with the run's
 * last final-map mapper event into printable lines.
 */
#include "evaluation/map_summary.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "parameters/engine_configuration.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace evaluation {
namespace {

// Links listed by their key frames; the rest counted.
constexpr std::size_t kListedLinks = 12;

// Makes a count with its noun, plural unless the count is one: 1 gives "1 key frame", 0 gives "0
// key frames".
std::string counted(std::size_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// The identity of the file at `path` (links followed), empty without one.
// A file replaced whole is a new inode, so the stamp changes with it.
std::string fileStamp(const std::string& path) {
    struct stat status;
    // A path with nothing there gives an empty stamp.
    if (::stat(path.c_str(), &status) != 0) return "";
    // A rewrite in place also changes the change time, so the stamp differs even when the inode
    // and size stay the same.
    return util::format("%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(status.st_dev),
        static_cast<unsigned long long>(status.st_ino), static_cast<long long>(status.st_size),
        static_cast<long long>(status.st_ctim.tv_sec), static_cast<long>(status.st_ctim.tv_nsec));
}

void checkPoseTrailPath(const std::string& path) {
    struct stat status;
    // A missing path passes, since the run creates the file; stat follows links, so a link to a
    // regular file passes too.
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return;
    util::throwError(
        "`poseTrailPath: %s` is not a regular file: the map summary reads the pose trail back. Give the path of a "
        "file (the run replaces it whole at its end).",
        path.c_str());
}

}  // namespace

MapSummaryPlan planMapSummary(const std::string& configuration, const std::string& fallbackPoseTrailPath) {
    odometry::Parameters parameters;
    odometry::loadConfigurationTexts(parameters, configuration, "");
    MapSummaryPlan plan;
    plan.slam = parameters.slam.useSlam;
    // Without SLAM the plan keeps its defaults: an empty path and no stamp.
    if (!plan.slam) return plan;
    // With the back end behind the sliding window enabled, the mapper gives no outputs.
    plan.mapperOutputs = !parameters.slam.aftBackEndEnabled;
    plan.poseTrailPath = parameters.slam.poseTrailPath;
    if (plan.poseTrailPath.empty()) {
        plan.poseTrailPath = fallbackPoseTrailPath;
        // Dumping the path as JSON quotes and escapes it, and a JSON string is also a valid YAML
        // scalar, so a path containing a colon stays one value.
        plan.addedConfiguration = "poseTrailPath: " + nlohmann::json(fallbackPoseTrailPath).dump() + "\n";
    }
    checkPoseTrailPath(plan.poseTrailPath);
    plan.earlierTrail = fileStamp(plan.poseTrailPath);
    return plan;
}

bool poseTrailWritten(const MapSummaryPlan& plan) {
    const std::string stamp = fileStamp(plan.poseTrailPath);
    // A missing file, or a file with the same stamp as before, means no trail was written.
    return !stamp.empty() && stamp != plan.earlierTrail;
}

PoseTrailSummary readPoseTrailSummary(const std::string& path) {
    std::ifstream file(path);
    if (!file) util::throwError("cannot read %s", path.c_str());
    PoseTrailSummary summary;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // Blank lines are skipped but still counted, so reported line numbers match the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing without exceptions returns a discarded value on bad JSON, which the check below
        // turns into the summary's own error.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record.contains("id") ||
            !record["id"].is_number_integer()) {
            util::throwError("%s: line %d is not a pose-trail record", path.c_str(), number);
        }
        ++summary.keyFrames;
        const auto ids = record.find("loopClosureIds");
        // A record without loopClosureIds counts as a key frame with no links.
        if (ids == record.end()) continue;
        if (!ids->is_array()) util::throwError("%s: line %d is not a pose-trail record", path.c_str(), number);
        for (const nlohmann::json& to : *ids) {
            if (!to.is_number_integer())
                util::throwError("%s: line %d is not a pose-trail record", path.c_str(), number);
            // Each id in the array adds one link from this record's id.
            summary.loopClosureLinks.emplace_back(record["id"].get<std::int64_t>(), to.get<std::int64_t>());
        }
    }
    return summary;
}

std::string describeMap(const PoseTrailSummary& trail, const MapSummaryPlan& plan, const RunResult& run) {
    std::ostringstream out;
    out << "  SLAM map at shutdown (" << plan.poseTrailPath << "): " << counted(trail.keyFrames, "key frame") << ", "
        << counted(trail.loopClosureLinks.size(), "loop-closure link");
    // At most kListedLinks links are named: with 14 links, the first 12 are listed and then ",
    // ...".
    for (std::size_t i = 0; i < trail.loopClosureLinks.size() && i < kListedLinks; ++i) {
        out << (i == 0 ? " (key frame " : ", ") << trail.loopClosureLinks[i].first << " to "
            << trail.loopClosureLinks[i].second;
    }
    if (trail.loopClosureLinks.size() > kListedLinks) out << ", ...";
    if (!trail.loopClosureLinks.empty()) out << ")";
    out << "\n";
    const MapperEvent* last = nullptr;
    for (const MapperEvent& event : run.mapperEvents) {
        // The last event flagged as a final map wins.
        if (event.finalMap) last = &event;
    }
    // The plan is checked first, so a SLAM without mapper outputs is never reported as missing its
    // final output.
    if (!plan.mapperOutputs) {
        out << "  No mapper outputs: the SLAM behind the sliding window gives none\n";
    } else if (last == nullptr) {
        out << "  No final mapper output\n";
    } else {
        out << "  Final mapper output: " << counted(last->keyFrames, "key frame") << " of this run, "
            << counted(last->mapPoints, "map point") << " (those their frames show)\n";
    }
    return out.str();
}

}  // namespace evaluation
