// Prints what tests/python/test_api_types.py checks against SciPy and
// Python's json:
//   api_types_dump euler   one line per case: yaw pitch roll (degrees, in),
//                          qx qy qz qw of eulerToQuaternion, and the yaw, pitch
//                          and roll that getQuaternion* return for it;
//   api_types_dump json    the sample output's asJson, without and with extras.
#include <cstdio>
#include <cstring>
#include <vector>

#include <quorvane/types.hpp>

#include "api/output_json_extras.hpp"
#include "api/vio_output.hpp"
#include "sample_output.hpp"

namespace {

void printEuler(double yaw, double pitch, double roll) {
    const quorvane::Quaternion q = quorvane::eulerToQuaternion(yaw, pitch, roll);
    std::printf("%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", yaw, pitch, roll, q.x, q.y, q.z, q.w,
        quorvane::getQuaternionYaw(q), quorvane::getQuaternionPitch(q), quorvane::getQuaternionRoll(q));
}

void dumpEuler() {
    // Headings away from 0 and ±180, where the branch of the decomposition
    // would depend on rounding; pitches up to the poles.
    for (double yaw = -170; yaw < 180; yaw += 40) {
        for (double pitch : {-89.5, -60.0, -25.0, 0.0, 10.0, 45.0, 75.0, 89.5}) {
            for (double roll = -175; roll < 180; roll += 50) printEuler(yaw, pitch, roll);
        }
    }
    printEuler(10, 20, 30);
    printEuler(-30, 20, 10);
    printEuler(90, 0, 0);
    printEuler(725, -3, 400);  // angles beyond a turn
}

void dumpJson() {
    api::Output output;
    test::fillSampleOutput(output, true);
    std::printf("%s\n", output.asJson().c_str());

    output.diagnostics.focalLength = 412.25f;
    output.diagnostics.trackingQuality = 0.1f;  // widened from float: 0.10000000149011612
    output.diagnostics.hasAboveGroundLevel = true;
    output.diagnostics.aboveGroundLevelMeters = 2e-7;
    output.poseTrail = {{1234.0, {1, 2, 3}, {0, 0, 0, 1}}};
    output.extraJson = api::OutputJsonExtras::build()->update(output, 10.5, 1e15, true);
    std::printf("%s\n", output.asJson().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "euler") == 0) {
        dumpEuler();
    } else if (argc == 2 && std::strcmp(argv[1], "json") == 0) {
        dumpJson();
    } else {
        std::fprintf(stderr, "usage: %s euler|json\n", argv[0]);
        return 2;
    }
    return 0;
}
