// Codes of the supported lidar models.
#ifndef QUORVANE_UTIL_LIDAR_MODEL_HPP
#define QUORVANE_UTIL_LIDAR_MODEL_HPP

#include <string>

namespace util {

// Exact, case-sensitive lookup:
//   "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2,
//   "RoboSense M1" 3, "RoboSense M1 XYZIRT" 4.
// Throws std::runtime_error "Quorvane error: Unknown lidar model `name`." otherwise.
int lidarModelFromName(const std::string& name);

}  // namespace util

#endif
