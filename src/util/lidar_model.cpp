/*
 * Maps a lidar model's display name to its integer code, the code being the name's position in a
 * fixed table.
 */
#include "util/lidar_model.hpp"

#include "util/error.hpp"

namespace util {

int lidarModelFromName(const std::string& name) {
    static const char* const kNames[] = {
        "Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1", "RoboSense M1 XYZIRT"};
    for (int code = 0; code < 5; ++code) {
        if (name == kNames[code]) return code;
    }
    throwError("Unknown lidar model `%s`.", name.c_str());
}

}  // namespace util
