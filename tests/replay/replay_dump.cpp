// Reads a recording folder through the data.jsonl reader and prints every
// sample as one JSON line on standard output (the members present, lidar
// points in full), for tests/python/test_lidar_points.py:
//
//   replay_dump FOLDER [-key=value ...]
#include <cstdio>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_loading.hpp"
#include "replay/input_jsonl.hpp"

namespace {

using nlohmann::json;

json lidarJson(const util::LidarSample& lidar) {
    json points = json::array();
    for (const util::LidarSample::Point& p : lidar.points) {
        points.push_back({p.x, p.y, p.z, p.time, p.reflectivity, p.intensity, p.valid});
    }
    return {{"model", lidar.model}, {"time", lidar.time}, {"endTime", lidar.endTime}, {"points", points}};
}

json sampleJson(const odometry::InputSample& s) {
    json out = {{"time", s.time}};
    if (s.lidar) out["lidar"] = lidarJson(*s.lidar);
    if (s.gyroscope) out["gyroscope"] = {s.gyroscope->x, s.gyroscope->y, s.gyroscope->z};
    if (s.frames) out["frameNumber"] = s.frameNumber;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: replay_dump FOLDER [-key=value ...]\n");
        return 2;
    }
    std::unique_ptr<CommandLineParameters> parameters;
    try {
        // The folder stands where the items expect the program name.
        parameters = std::make_unique<CommandLineParameters>(argc - 1, argv + 1, true);
    } catch (const odometry::HelpRequested& help) {
        std::cout << help.what() << std::flush;
        return 0;
    }
    const std::unique_ptr<odometry::InputJSONL> input = odometry::InputJSONL::build(argv[1], *parameters, false);
    odometry::InputSample sample;
    while (input->next(sample)) std::cout << sampleJson(sample).dump() << "\n";
    return 0;
}
