/*
 * Parses a colon-separated list of groups such as "imu,2:frames", where each group is split on
 * commas and its first token names a sample kind. Every group is handed to the callback in order.
 */
#include "replay/sample_kinds.hpp"

#include <map>

#include "util/error.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

using namespace sample_kind;

const std::map<std::string, Kind>& kindNames() {
    // Several names share one kind, so "gps" and "gnss" give the same value.
    static const std::map<std::string, Kind> kinds = {{"all", ALL}, {"imu", IMU}, {"acc", ACC}, {"accelerometer", ACC},
        {"gyro", GYRO}, {"gyroscope", GYRO}, {"barometer", BAROMETER}, {"mag", MAG}, {"magnetometer", MAG},
        {"frames", FRAMES}, {"gnss", GNSS}, {"gps", GNSS}, {"lidar", LIDAR}, {"external", EXTERNAL},
        {"externalPose", EXTERNAL}, {"jsonl", JSONL}, {"features", FEATURES}, {"occlusion", OCCLUSION},
        {"velocity", VELOCITY}, {"speed", VELOCITY}, {"altitude", ALTITUDE}, {"vps", VPS}, {"freeze", FREEZE},
        {"heading", HEADING}};
    return kinds;
}

}  // namespace

void forEachKindGroup(const std::string& text, const KindOption& option,
    const std::function<void(sample_kind::Kind, const std::vector<std::string>&)>& group) {
    for (const std::string& part : util::splitString(text, ':')) {
        const std::vector<std::string> tokens = util::splitString(part, ',');
        // The token count is checked before anything else, so even a "null" group must fit the
        // option's expected count.
        if (!option.tokenCountFits(tokens.size())) {
            util::throwError(
                "Failed parsing -%s type `%s`. Expected %s.", option.name, part.c_str(), option.expectedTokens);
        }
        // "null" ends parsing: groups after it are ignored, while groups before it have already
        // been handed to the callback.
        if (tokens[0] == "null") break;
        const auto kind = kindNames().find(tokens[0]);
        // A kind that is known but not below option.kindCount is rejected exactly like an unknown
        // name.
        if (kind == kindNames().end() || kind->second >= option.kindCount) {
            util::throwError("Failed to parse -%s sensor kind `%s`.", option.name, tokens[0].c_str());
        }
        group(kind->second, tokens);
    }
}

}  // namespace odometry
