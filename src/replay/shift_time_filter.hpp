// Clock offsets on a recording (the parameter `shiftTime`): the sample times
// of chosen kinds of data moved by constant amounts.
#ifndef QUORVANE_REPLAY_SHIFT_TIME_FILTER_HPP
#define QUORVANE_REPLAY_SHIFT_TIME_FILTER_HPP

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace odometry {

// The text is groups KIND,SECONDS separated by ':', for example "gnss,-0.5"
// (GNSS fixes 0.5 s earlier); a later group of a kind replaces an earlier one
// and a group "null,..." ends the text. Kinds: all, imu, acc/accelerometer,
// gyro/gyroscope, barometer, mag/magnetometer, frames (also every frame
// entry's own time), gnss/gps, lidar, external/externalPose, features
// (shifts nothing), velocity/speed, altitude, vps, heading. "imu" adds to the
// accelerometer and gyroscope shifts. A non-zero "all" shift moves every
// sample and replaces the per-kind shifts, except that "frames" still moves
// the frame entries' times. Recorded pass-through lines, recorded global
// poses and ground-truth fixes are never shifted by a per-kind shift.
// The own time of a record the engine receives with it (a global or
// recorded global pose, an external pose, a lidar sweep and its points)
// moves as its sample's time does. Samples keep their place in the stream.
//
// Throws, at construction: "Quorvane error: Failed parsing -shiftTime type
// `GROUP`. Expected two tokens.", "Quorvane error: Failed to parse
// -shiftTime sensor kind `KIND`.", and the number errors of option_numbers.
class FilterShiftTime : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const std::string& text);
};

}  // namespace odometry

#endif
