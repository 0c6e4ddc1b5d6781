#include "replay/shift_time_filter.hpp"

#include <array>
#include <map>
#include <vector>

#include "replay/option_numbers.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

enum ShiftKind {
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
    KIND_COUNT,
};

const std::map<std::string, ShiftKind>& shiftKinds() {
    static const std::map<std::string, ShiftKind> kinds = {{"all", ALL}, {"imu", IMU}, {"acc", ACC},
        {"accelerometer", ACC}, {"gyro", GYRO}, {"gyroscope", GYRO}, {"barometer", BAROMETER}, {"mag", MAG},
        {"magnetometer", MAG}, {"frames", FRAMES}, {"gnss", GNSS}, {"gps", GNSS}, {"lidar", LIDAR},
        {"external", EXTERNAL}, {"externalPose", EXTERNAL}, {"features", FEATURES}, {"velocity", VELOCITY},
        {"speed", VELOCITY}, {"altitude", ALTITUDE}, {"vps", VPS}, {"heading", HEADING}};
    return kinds;
}

using Shifts = std::array<double, KIND_COUNT>;

Shifts parseShifts(const std::string& text) {
    Shifts shifts{};
    for (const std::string& group : util::splitString(text, ':')) {
        const std::vector<std::string> tokens = util::splitString(group, ',');
        if (tokens.size() != 2)
            util::throwError("Failed parsing -shiftTime type `%s`. Expected two tokens.", group.c_str());
        if (tokens[0] == "null") break;
        const auto kind = shiftKinds().find(tokens[0]);
        if (kind == shiftKinds().end())
            util::throwError("Failed to parse -shiftTime sensor kind `%s`.", tokens[0].c_str());
        shifts[kind->second] = optionDouble(tokens[1], "shiftTime");
    }
    return shifts;
}

class FilterShiftTimeImpl : public FilterShiftTime {
public:
    FilterShiftTimeImpl(std::shared_ptr<InputFilter> upstream, const std::string& text)
        : upstream_(std::move(upstream)), shifts_(parseShifts(text)) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (sample.frames && shifts_[FRAMES] != 0) shiftEntries(sample, shifts_[FRAMES]);
        if (shifts_[ALL] != 0) {
            if (sample.frames) shiftEntries(sample, shifts_[ALL]);
            sample.time += shifts_[ALL];
            return true;
        }
        shiftByKind(sample);
        return true;
    }

private:
    static void shiftEntries(InputSample& sample, double shift) {
        for (InputSample::Frame& f : *sample.frames) f.time += shift;
    }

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
        if (s.globalPose && s.globalPose->type == 0) t += shifts_[GNSS];
        if (s.globalPose && s.globalPose->type == 1) t += shifts_[EXTERNAL];
    }

    std::shared_ptr<InputFilter> upstream_;
    Shifts shifts_;
};

}  // namespace

std::unique_ptr<InputFilter> FilterShiftTime::build(std::shared_ptr<InputFilter> upstream, const std::string& text) {
    return std::make_unique<FilterShiftTimeImpl>(std::move(upstream), text);
}

}  // namespace odometry
