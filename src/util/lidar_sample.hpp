// One lidar scan as the engine receives it.
#ifndef QUORVANE_UTIL_LIDAR_SAMPLE_HPP
#define QUORVANE_UTIL_LIDAR_SAMPLE_HPP

#include <cstdint>
#include <vector>

namespace util {

// Pooled by the front door and handed around as std::shared_ptr; the sample
// synchroniser reads only `time`.
struct LidarSample {
    struct Point {
        float x = 0, y = 0, z = 0;  // metres, sensor frame
        double time = 0;            // seconds, odometry clock
        float reflectivity = 0;     // not read by the odometry
        float intensity = 0;
        bool valid = false;
    };

    std::int32_t model = 0;  // code of util::lidarModelFromName
    double time = 0;         // seconds, odometry clock
    double endTime = 0;      // seconds: the largest point time (never below 0 as the replay fills it)
    std::vector<Point> points;
};

}  // namespace util

#endif
