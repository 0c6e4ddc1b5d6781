// Simulated sensor outages on a recording (the parameter `pauseData`):
// chosen kinds of data removed during chosen periods, the camera images
// darkened or frozen, or the replay ended.
#ifndef QUORVANE_REPLAY_PAUSE_DATA_FILTER_HPP
#define QUORVANE_REPLAY_PAUSE_DATA_FILTER_HPP

#include <memory>
#include <string>

#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"

namespace odometry {

// The text is groups KIND,START,END[,START,END...] separated by ':', the
// times in seconds from the first frames sample ("end" or -1: until the end
// of the recording); for example "frames,10,20:gnss,30,end". Kinds: all, imu,
// acc/accelerometer, gyro/gyroscope, barometer, mag/magnetometer, frames,
// gnss/gps, lidar, external/externalPose, jsonl, features (removes nothing),
// occlusion (images multiplied by the tracker's occlusion brightness
// factor), velocity/speed, altitude, vps, freeze (every camera shows the
// image it had when the period began), heading. A group "null..." ends the
// text. A period ending before its start is skipped with a warning.
//
// While "all" is paused every sample arrives cleared; an open-ended "all"
// period ends the stream. Samples before the first frame are judged at time
// 0. Once per second of recording time the periods that have ended are
// closed, and with them the frozen images, so a later "freeze" period
// freezes anew. The frozen images are copies, shared by the samples that
// show them; darkened images are new bitmaps (no stage writes into a
// bitmap it did not make).
//
// Throws, at construction: "Quorvane error: Failed parsing -pauseData type
// `GROUP`. Expected odd number of tokens.", "Quorvane error: Failed to parse
// -pauseData sensor kind `KIND`.", and the number errors of option_numbers.
class FilterPauseData : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(
        std::shared_ptr<InputFilter> upstream, const std::string& text, const ParametersTracker& tracker);
};

}  // namespace odometry

#endif
