/*
 * Moves sample times by constant per-kind offsets read from the shiftTime text. The text is parsed
 * once at construction into an array indexed by kind. Each next call pulls one sample from
 * upstream and edits its times in place. A non-zero "all" shift takes a short path that skips
 * every per-kind shift except the one on the frame entries. Otherwise the sample time collects the
 * shifts of every field present, and the own times of lidar, external-pose and global-pose records
 * follow with their kind's shift.
 */
#include "replay/shift_time_filter.hpp"

#include <array>
#include <vector>

#include "replay/option_numbers.hpp"
#include "replay/sample_kinds.hpp"

namespace odometry {
namespace {

using namespace sample_kind;

using Shifts = std::array<double, kClockKindCount>;

bool twoTokens(std::size_t count) { return count == 2; }

// Kinds that are not named keep a shift of 0, and a repeated kind overwrites the earlier value, so
// "gnss,1:gnss,2" gives 2. The option's kind count limits the kinds the callback can see to those
// below kClockKindCount, so the index fits the array.
Shifts parseShifts(const std::string& text) {
    Shifts shifts{};
    const KindOption option{"shiftTime", twoTokens, "two tokens", kClockKindCount};
    forEachKindGroup(text, option, [&](Kind kind, const std::vector<std::string>& tokens) {
        shifts[kind] = optionDouble(tokens[1], "shiftTime");
    });
    return shifts;
}

class FilterShiftTimeImpl : public FilterShiftTime {
public:
    FilterShiftTimeImpl(std::shared_ptr<InputFilter> upstream, const std::string& text)
        : upstream_(std::move(upstream)), shifts_(parseShifts(text)) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // The frames shift goes onto the entries first, so with "all" also set an entry moves by
        // both: frames 0.1 and all 0.2 move it by 0.3.
        if (sample.frames && shifts_[FRAMES] != 0) shiftEntries(sample, shifts_[FRAMES]);
        if (shifts_[ALL] != 0) {
            if (sample.frames) shiftEntries(sample, shifts_[ALL]);
            sample.time += shifts_[ALL];
            shiftRecordTimes(sample, shifts_[ALL]);
            return true;
        }
        shiftByKind(sample);
        shiftOwnTimesByKind(sample);
        return true;
    }

private:
    static void shiftEntries(InputSample& sample, double shift) {
        for (InputSample::Frame& f : *sample.frames) f.time += shift;
    }

    // Shifts add up over every field present: with acc 0.1 and imu 0.2, a sample carrying only an
    // accelerometer reading moves by 0.3.
    void shiftByKind(InputSample& s) const {
        double& t = s.time;
        // One addition each, in this order: the per-kind shift, then "imu".
        if (s.accelerometer) {
            t += shifts_[ACC];
            t += shifts_[IMU];
        }
        if (s.gyroscope) {
            t += shifts_[GYRO];
            t += shifts_[IMU];
        }
        if (s.barometer) t += shifts_[BAROMETER];
        if (s.magnetometer) t += shifts_[MAG];
        if (s.worldMagneticField) t += shifts_[MAG];
        if (s.lidar) t += shifts_[LIDAR];
        if (s.pose) t += shifts_[EXTERNAL];
        if (s.velocity) t += shifts_[VELOCITY];
        if (s.speed) t += shifts_[VELOCITY];
        if (s.altitude) t += shifts_[ALTITUDE];
        if (s.vpsPoints) t += shifts_[VPS];
        if (s.vpsWgsPoints) t += shifts_[VPS];
        if (s.heading) t += shifts_[HEADING];
        if (s.frames) t += shifts_[FRAMES];
        // A global pose of type 0 takes the gnss shift and type 1 the external one; any other type
        // adds nothing.
        if (s.globalPose && s.globalPose->type == 0) t += shifts_[GNSS];
        if (s.globalPose && s.globalPose->type == 1) t += shifts_[EXTERNAL];
    }

    // The records the engine receives with their own time move by their
    // kind's shift, as the sample's time does (ground-truth and recorded
    // global poses have no kind shift).
    void shiftOwnTimesByKind(InputSample& s) const {
        if (s.lidar) shiftLidarTimes(*s.lidar, shifts_[LIDAR]);
        if (s.pose) s.pose->pose.time += shifts_[EXTERNAL];
        if (s.globalPose && s.globalPose->type == 0) s.globalPose->time += shifts_[GNSS];
        if (s.globalPose && s.globalPose->type == 1) s.globalPose->time += shifts_[EXTERNAL];
    }

    std::shared_ptr<InputFilter> upstream_;
    Shifts shifts_;
};

}  // namespace

std::unique_ptr<InputFilter> FilterShiftTime::build(std::shared_ptr<InputFilter> upstream, const std::string& text) {
    return std::make_unique<FilterShiftTimeImpl>(std::move(upstream), text);
}

}  // namespace odometry
