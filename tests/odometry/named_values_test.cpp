// The named numbers of the odometry keep the numbers records, files and the
// public status rely on, and each has its name.
#include <gtest/gtest.h>

#include <string>

#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/init/vio_init.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/tracking_status.hpp"
#include "odometry/session/session_impl.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "odometry/visual_update/visual_update.hpp"

namespace {

using namespace odometry;

// One row of the table: the enumerator's integer, the number it must have, the name toString gives
// it, and the name it must have.
struct Named {
    int value;
    int number;
    std::string name;
    std::string expected;
};

// Casting to int lets enumerators of different enum types share one table.
template <typename Enum>
Named named(Enum value, int number, const char* expected) {
    return {static_cast<int>(value), number, toString(value), expected};
}

TEST(NamedValues, KeepTheirNumbersAndNames) {
    // Each row pins both the number and the name, so reordering an enum or renaming a value fails
    // here. The VPS result and VPS point result enums both use the text "APPLIED" for their value
    // 0.
    const Named cases[] = {
        named(STATUS_NONE, 0, "NONE"),
        named(STATUS_INIT, 1, "INIT"),
        named(STATUS_TRACKING, 2, "TRACKING"),
        named(STATUS_LOST, 3, "LOST"),
        named(TRACKING_LEVEL_GOOD, 0, "GOOD"),
        named(TRACKING_LEVEL_DEGRADED, 1, "DEGRADED"),
        named(TRACKING_LEVEL_NOT_TRACKING, 2, "NOT_TRACKING"),
        named(GATE_ACCEPTED, 0, "ACCEPTED"),
        named(GATE_NOT_TESTED, 1, "NOT_TESTED"),
        named(GATE_RMS_REJECTED, 2, "RMS_REJECTED"),
        named(GATE_CHI2_REJECTED, 3, "CHI2_REJECTED"),
        named(VIO_INIT_WAITING, 0, "WAITING"),
        named(VIO_INIT_PARTIAL, 1, "PARTIAL"),
        named(VIO_INIT_COMPLETE, 2, "COMPLETE"),
        named(VIO_INIT_WITH_VELOCITY, 3, "WITH_VELOCITY"),
        named(SessionImpl::NO_INITIALIZATION_OUTPUT, 0, "NO_INITIALIZATION_OUTPUT"),
        named(SessionImpl::INITIALIZATION_OUTPUT, 1, "INITIALIZATION_OUTPUT"),
        named(SessionImpl::INITIALIZED, 2, "INITIALIZED"),
        named(ROWS_BUILT, 0, "BUILT"),
        named(ROWS_NOT_FINITE, 1, "NOT_FINITE"),
        named(ROWS_BEHIND_CAMERA, 2, "BEHIND_CAMERA"),
        named(SELECTION_STEREO_PAIRS, 0, "STEREO_PAIRS"),
        named(SELECTION_STEREO, 1, "STEREO"),
        named(SELECTION_MONO, 2, "MONO"),
        named(VPS_APPLIED, 0, "APPLIED"),
        named(VPS_NOTHING_APPLIED, 1, "NOTHING_APPLIED"),
        named(VPS_NO_MATCHING_FRAME, 2, "NO_MATCHING_FRAME"),
        named(VPS_NO_CAMERA, 3, "NO_CAMERA"),
        named(VPS_POINT_APPLIED, 0, "APPLIED"),
        named(VPS_POINT_ROWS_FAILED, 1, "ROWS_FAILED"),
        named(VPS_POINT_REJECTED, 2, "REJECTED"),
        named(VPS_POINT_NOT_PROCESSED, 3, "NOT_PROCESSED"),
    };
    // The expected name labels a number mismatch, and the number labels a name mismatch, so a
    // failure identifies its row.
    for (const Named& c : cases) {
        EXPECT_EQ(c.value, c.number) << c.expected;
        EXPECT_EQ(c.name, c.expected) << c.number;
    }
    // Values outside an enum, whether too large or negative, give "?" instead of a name.
    EXPECT_STREQ(toString(static_cast<TrackingStatus>(7)), "?");
    EXPECT_STREQ(toString(static_cast<GateResult>(-1)), "?");
}

TEST(NamedValues, TheOutputStatusFieldKeepsItsSize) {
    // Output records carry the status as a 32-bit integer.
    EXPECT_EQ(sizeof(TrackingStatus), sizeof(std::int32_t));
    // Checks the Output field as well as the enum, since output records depend on the field's
    // size.
    EXPECT_EQ(sizeof(Output().status), sizeof(std::int32_t));
}

}  // namespace
