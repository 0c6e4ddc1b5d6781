/*
 * Removes, darkens or freezes sensor data during time windows measured from the first frames
 * sample. parsePeriods turns the option text into a list of start/end windows for each kind. Each
 * next() computes the sample's relative time, then either clears the whole sample for an "all"
 * period or removes paused members, scales images for occlusion and substitutes frozen copies. A
 * period becomes active when first hit, and a sweep, at most once per second of recording time,
 * closes ended periods and drops the frozen images.
 */
#include "replay/pause_data_filter.hpp"

#include <map>
#include <vector>

#include "replay/image_scaling.hpp"
#include "replay/option_numbers.hpp"
#include "replay/sample_kinds.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

using namespace sample_kind;

struct Period {
    std::string kind;  // as written
    bool active = false;
    double start = 0;
    double end = -1;  // -1: until the end
};

using Periods = std::map<int, std::vector<Period>>;
using Images = std::map<int, std::shared_ptr<util::Bitmap>>;

// The kind token plus START,END pairs always gives an odd count.
bool oddCount(std::size_t count) { return count % 2 == 1; }

Periods parsePeriods(const std::string& text) {
    Periods periods;
    const KindOption option{"pauseData", oddCount, "odd number of tokens", KIND_COUNT};
    forEachKindGroup(text, option, [&](Kind kind, const std::vector<std::string>& tokens) {
        std::vector<Period>& list = periods[kind];
        // k walks the START,END pairs after the kind token: "gnss,1,2,3,4" gives the windows (1,2)
        // and (3,4).
        for (std::size_t k = 1; k + 1 < tokens.size(); k += 2) {
            Period period;
            period.kind = tokens[0];
            period.start = optionDouble(tokens[k], "pauseData");
            period.end = tokens[k + 1] == "end" ? -1.0 : optionDouble(tokens[k + 1], "pauseData");
            // "gnss,20,10" warns and is skipped; an open end is never compared with its start.
            if (period.start > period.end && period.end != -1.0) {
                util::warnf("-pauseData end time %f before start time %f for `%s`.", period.end, period.start,
                    tokens[0].c_str());
                continue;
            }
            list.push_back(period);
        }
    });
    return periods;
}

class FilterPauseDataImpl : public FilterPauseData {
public:
    FilterPauseDataImpl(
        std::shared_ptr<InputFilter> upstream, const std::string& text, const ParametersTracker& tracker)
        : upstream_(std::move(upstream)),
          periods_(parsePeriods(text)),
          occlusionFactor_(tracker.occlusionBrightnessFactor) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // Samples that arrive before the first frames sample are judged at t=0.
        if (!reference_ && sample.frames) reference_ = sample.time;
        const double t = reference_ ? sample.time - *reference_ : 0.0;
        if (paused(ALL, t)) {
            // Once an open-ended "all" period is reached the stream ends; a bounded one only
            // clears each sample.
            for (const Period& p : periods_[ALL]) {
                if (p.active && p.end == -1.0) return false;
            }
            sample.clear();
            return true;
        }
        removePaused(sample, t);
        // Occlusion runs before freeze, so when both periods hold the frozen snapshot is the
        // darkened image.
        if (sample.images && paused(OCCLUSION, t)) scaleImages(*sample.images, occlusionFactor_);
        if (sample.images && paused(FREEZE, t)) freeze(*sample.images);
        // With lastSweep_ starting at 0, the first sweep runs at t>1.0, and the next one more than
        // a second after it.
        if (t > lastSweep_ + 1.0) sweep(t);
        return true;
    }

private:
    // True when a period of `kind` holds t; the first such period becomes
    // active.
    bool paused(int kind, double t) {
        const auto found = periods_.find(kind);
        if (found == periods_.end()) return false;
        for (Period& p : found->second) {
            // Windows are half-open: a period 10,20 holds at t=10 but not at t=20.
            if (p.start <= t && (t < p.end || p.end == -1.0)) {
                p.active = true;
                return true;
            }
        }
        return false;
    }

    template <typename T>
    void remove(util::Optional<T>& member, int kind, double t) {
        if (member && paused(kind, t)) member.reset();
    }

    void removePaused(InputSample& s, double t) {
        remove(s.accelerometer, ACC, t);
        // An imu period removes both the accelerometer and the gyroscope readings.
        remove(s.accelerometer, IMU, t);
        remove(s.gyroscope, GYRO, t);
        remove(s.gyroscope, IMU, t);
        remove(s.barometer, BAROMETER, t);
        remove(s.magnetometer, MAG, t);
        remove(s.worldMagneticField, MAG, t);
        remove(s.lidar, LIDAR, t);
        remove(s.pose, EXTERNAL, t);
        remove(s.jsonLine, JSONL, t);
        remove(s.velocity, VELOCITY, t);
        remove(s.speed, VELOCITY, t);
        remove(s.altitude, ALTITUDE, t);
        remove(s.vpsPoints, VPS, t);
        remove(s.vpsWgsPoints, VPS, t);
        remove(s.heading, HEADING, t);
        // The pose type selects the periods: type 0 follows gnss periods and type 1 follows
        // external ones.
        if (s.globalPose && s.globalPose->type == 0) remove(s.globalPose, GNSS, t);
        if (s.globalPose && s.globalPose->type == 1) remove(s.globalPose, EXTERNAL, t);
        // Frames and images go together, so no image is left without its frame entry.
        if (s.frames && paused(FRAMES, t)) {
            s.frames.reset();
            s.images.reset();
        }
    }

    void freeze(Images& images) {
        // The snapshot is taken only once, at the first frozen sample after a clear; cameras whose
        // image was null or empty then show nullptr.
        if (frozen_.empty()) {
            for (const auto& entry : images) {
                if (entry.second && !entry.second->empty()) frozen_[entry.first] = entry.second->clone();
            }
        }
        for (auto& entry : images) {
            const auto found = frozen_.find(entry.first);
            entry.second = found == frozen_.end() ? nullptr : found->second;
        }
    }

    // Closes the periods that ended by t, and with them the frozen images.
    void sweep(double t) {
        lastSweep_ = t;
        for (auto& kind : periods_) {
            for (Period& p : kind.second) {
                // end>=0 leaves open-ended periods active for ever.
                if (p.active && p.end >= 0 && p.end <= t) {
                    p.active = false;
                    // Closing any ended period, of whatever kind, drops the snapshot, so a later
                    // freeze period captures fresh images.
                    frozen_.clear();
                }
            }
        }
    }

    std::shared_ptr<InputFilter> upstream_;
    Periods periods_;
    // The time of the first frames sample; a flag, so a first frame at 0.0 s counts.
    util::Optional<double> reference_;
    double lastSweep_ = 0;
    // Copied at construction, so later changes to the tracker parameters do not reach this filter.
    float occlusionFactor_;
    std::map<int, std::shared_ptr<util::Bitmap>> frozen_;
};

}  // namespace

std::unique_ptr<InputFilter> FilterPauseData::build(
    std::shared_ptr<InputFilter> upstream, const std::string& text, const ParametersTracker& tracker) {
    return std::make_unique<FilterPauseDataImpl>(std::move(upstream), text, tracker);
}

}  // namespace odometry
