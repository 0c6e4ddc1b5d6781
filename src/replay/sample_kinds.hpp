// The kinds of recorded data that the replay's per-kind perturbation options
// (pauseData, shiftTime) name, and the reading of those options' texts:
// groups separated by ':' whose tokens are separated by ',', the first token
// naming the kind.
#ifndef QUORVANE_REPLAY_SAMPLE_KINDS_HPP
#define QUORVANE_REPLAY_SAMPLE_KINDS_HPP

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace odometry {
namespace sample_kind {

enum Kind {
    ALL = 0,
    IMU,
    ACC,
    GYRO,
    BAROMETER,
    MAG,
    FRAMES,
    GNSS,
    LIDAR,
    EXTERNAL,
    FEATURES,
    VELOCITY,
    ALTITUDE,
    VPS,
    HEADING,
    // Kinds of simulated outages only: data without a clock of its own
    // (pass-through lines) and changes of the camera images.
    JSONL,
    OCCLUSION,
    FREEZE,
    KIND_COUNT,
};

// The kinds before this one have a clock that can be shifted.
constexpr int kClockKindCount = JSONL;

}  // namespace sample_kind

// How a per-kind option reads: its name in errors, the token counts its
// groups may have and how its errors describe them, and how many kinds
// (from the first) it knows.
struct KindOption {
    const char* name;                     // "pauseData"
    bool (*tokenCountFits)(std::size_t);  // of a group, the kind's name included
    const char* expectedTokens;           // "odd number of tokens"
    int kindCount;                        // the kinds below this one
};

// Calls `group` with the kind and the tokens of each group of `text` in
// order, up to a group whose first token is "null". Throws "Quorvane error:
// Failed parsing -NAME type `GROUP`. Expected EXPECTED." for a group whose
// token count does not fit and "Quorvane error: Failed to parse -NAME sensor
// kind `KIND`." for a kind the option does not know.
void forEachKindGroup(const std::string& text, const KindOption& option,
    const std::function<void(sample_kind::Kind, const std::vector<std::string>&)>& group);

}  // namespace odometry

#endif
