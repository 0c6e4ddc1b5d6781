// The point files of recorded lidar sweeps: packed little-endian records
// whose layout depends on the lidar model (util::lidarModelFromName codes).
//
//   model                    size  fields (byte offset: type)
//   0 Livox MID-70            19   0,4,8: float x,y,z; 12: uint32 time offset ns; 16: uint8 reflectivity
//   1 Ouster OS0-64           48   0,4,8: float x,y,z; 16: float intensity; 20: uint32 time offset ns;
//                                  24: uint16 reflectivity
//   2 Hesai PandarXT-32       48   0,4,8: float x,y,z; 16: float intensity; 24: double time s; 32: uint16 ring
//   3 RoboSense M1            32   0,4,8: float x,y,z; 16: float intensity; 24: double time s
//   4 RoboSense M1 XYZIRT     23   0,4,8: float x,y,z; 12: uint8 intensity; 13: uint16 ring; 15: double time s
#ifndef QUORVANE_REPLAY_LIDAR_POINTS_HPP
#define QUORVANE_REPLAY_LIDAR_POINTS_HPP

#include <cstddef>
#include <string>

#include "util/lidar_sample.hpp"

namespace odometry {

// Bytes per record of a model; 0 for an unknown code.
std::size_t lidarRecordSize(int model);

// What decoding left out.
struct LidarDecodeSummary {
    // Hesai records with a ring number of 32 or more (the rings are 0 to 31).
    std::size_t ringsOutOfRange = 0;
    // Records with a time that is not finite.
    std::size_t nonFiniteTimes = 0;
};

// Appends the points of `bytes` (whole records; a shorter tail is ignored)
// to `sample`, whose model and time are set, and sets its end time (the
// largest point time, at least 0):
// - Livox and Ouster: time = sample time + offset / 1e9; Ouster keeps the
//   records whose x, y and z are not all 0.
// - Hesai: every record, the gaps between ring numbers filled with invalid
//   placeholder points (at the previous record's time) so that each run of 32
//   points holds rings 0 to 31.
// - RoboSense M1: records of non-zero intensity, times rebased so that the
//   first point's time is the sample time.
// - RoboSense M1 XYZIRT: records of non-zero intensity; the sample time
//   becomes the smallest point time, then `timeOffset` is added to it, to
//   the end time and to every point time.
// Records with a non-finite time are left out.
LidarDecodeSummary decodeLidarPoints(const std::string& bytes, double timeOffset, util::LidarSample& sample);

}  // namespace odometry

#endif
