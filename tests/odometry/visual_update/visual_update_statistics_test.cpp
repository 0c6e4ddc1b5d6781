/*
 * Tests the per-frame classification counter for visual updates, plus the pixel layout written by
 * fillTrackVisualization. Each frame, visit() counts a track, countSkip(n) puts one track in
 * category n, and classify() turns the geometry, row and gate results plus the accepted flag into
 * a single category. Impossible combinations also print a rate-limited warning to standard error.
 * endFrame() then adds the frame counts to the totals, puts visited tracks left unclassified in
 * category 8, and resets the frame. A disabled instance records and prints nothing.
 */
#include "odometry/visual_update/visual_update_statistics.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "odometry/visual_update/visual_scene.hpp"

namespace {

using odometry::VisualUpdateStatistics;

using namespace odometry;

// One row of the classification table: the three stage results and the accepted flag given to
// classify, the one category that must count exactly one, and the exact text expected on standard
// error.
struct ClassifyCase {
    TrackGeometryCode geometry;
    ProjectionRowsResult rows;
    GateResult test;
    bool accepted;
    VisualUpdateCategory category;
    const char* warning;  // expected standard-error text
};

// Geometry is checked first, then the rows, then the gate, and known points count as successful
// geometry. A track that is accepted although its geometry or rows failed, or one with all stages
// passed and an untested gate, is still counted but raises a numbered warning.
TEST(VisualUpdateStatistics, ClassifiesInOrderAndWarnsOnImpossibleCombinations) {
    const ClassifyCase cases[] = {
        {GEOMETRY_SUCCESS, ROWS_BUILT, GATE_ACCEPTED, true, TRACK_ACCEPTED, ""},
        {GEOMETRY_KNOWN_POINT, ROWS_BUILT, GATE_ACCEPTED, true, TRACK_ACCEPTED, ""},  // a known point
        {GEOMETRY_TWO_VIEW_FAILED, ROWS_BUILT, GATE_NOT_TESTED, false, TRACK_GEOMETRY_FAILED, ""},
        {GEOMETRY_OUT_OF_RANGE, ROWS_BEHIND_CAMERA, GATE_NOT_TESTED, false, TRACK_GEOMETRY_FAILED,
            ""},  // the geometry decides first
        {GEOMETRY_AT_ANCHOR_CENTRE, ROWS_BUILT, GATE_ACCEPTED, true, TRACK_GEOMETRY_FAILED,
            "Quorvane WARN: Visual update stats logic bug? 1\n"},
        {GEOMETRY_SUCCESS, ROWS_NOT_FINITE, GATE_NOT_TESTED, false, TRACK_ROWS_FAILED, ""},
        {GEOMETRY_KNOWN_POINT, ROWS_BEHIND_CAMERA, GATE_NOT_TESTED, false, TRACK_ROWS_FAILED, ""},
        {GEOMETRY_SUCCESS, ROWS_BEHIND_CAMERA, GATE_NOT_TESTED, true, TRACK_ROWS_FAILED,
            "Quorvane WARN: Visual update stats logic bug? 2\n"},
        {GEOMETRY_SUCCESS, ROWS_BUILT, GATE_RMS_REJECTED, false, TRACK_RMS_REJECTED, ""},
        {GEOMETRY_SUCCESS, ROWS_BUILT, GATE_CHI2_REJECTED, false, TRACK_CHI2_REJECTED, ""},
        {GEOMETRY_SUCCESS, ROWS_BUILT, GATE_NOT_TESTED, false, TRACK_OTHER,
            "Quorvane WARN: Visual update stats logic bug? 3\n"},
    };
    // A fresh counter per row, so the frame counts hold this row's classification only.
    for (const ClassifyCase& c : cases) {
        VisualUpdateStatistics statistics(9, true);
        statistics.visit();
        // Capture starts after visit(), so only what classify prints is compared.
        testing::internal::CaptureStderr();
        statistics.classify(c.geometry, c.rows, c.test, c.accepted);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        for (int k = 0; k < 9; ++k) {
            // at() is used on all nine keys, so an enabled counter holds an entry for every
            // category, even those still at zero.
            EXPECT_EQ(statistics.frameCounts().at(k), k == c.category ? 1 : 0)
                << "geometry " << c.geometry << " rows " << c.rows << " test " << c.test << " category " << k;
        }
    }
}

// Categories used here: countSkip(1) and countSkip(2) fill 1 and 2, an accepted track goes to 0, a
// chi-squared rejection goes to 6, and the visited remainder goes to 8.
TEST(VisualUpdateStatistics, FrameTotalsAndRemainder) {
    VisualUpdateStatistics statistics(9, true);
    for (int i = 0; i < 7; ++i) statistics.visit();
    statistics.countSkip(1);
    statistics.countSkip(2);
    statistics.classify(GEOMETRY_SUCCESS, ROWS_BUILT, GATE_ACCEPTED, true);
    statistics.classify(GEOMETRY_SUCCESS, ROWS_BUILT, GATE_CHI2_REJECTED, false);
    // Only visit() raises the visited count; skips and classifications leave it at seven.
    EXPECT_EQ(statistics.visitedThisFrame(), 7);
    statistics.endFrame();
    // Seven visited, four classified: three go to category 8.
    EXPECT_EQ(statistics.totals().at(8), 3);
    EXPECT_EQ(statistics.totals().at(0), 1);
    EXPECT_EQ(statistics.totals().at(1), 1);
    EXPECT_EQ(statistics.totals().at(6), 1);
    EXPECT_EQ(statistics.visitedTotal(), 7);
    EXPECT_EQ(statistics.visitedThisFrame(), 0);
    for (const auto& entry : statistics.frameCounts()) EXPECT_EQ(entry.second, 0);

    // A frame that classifies more than it visited adds no negative
    // remainder.
    statistics.countSkip(1);
    // This frame has zero visits against one skip, which would give a remainder of 0 - 1 = -1; it
    // is clamped, so category 8 stays at 3 while category 1 grows to 2.
    statistics.endFrame();
    EXPECT_EQ(statistics.totals().at(8), 3);
    EXPECT_EQ(statistics.totals().at(1), 2);
}

TEST(VisualUpdateStatistics, DisabledCountsAndPrintsNothing) {
    // With the second argument false, even the impossible combinations below neither count nor
    // warn.
    VisualUpdateStatistics statistics(9, false);
    testing::internal::CaptureStderr();
    statistics.visit();
    statistics.countSkip(1);
    statistics.classify(GEOMETRY_AT_ANCHOR_CENTRE, ROWS_BUILT, GATE_ACCEPTED, true);
    statistics.classify(GEOMETRY_SUCCESS, ROWS_BUILT, GATE_NOT_TESTED, false);
    statistics.endFrame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The maps stay empty, so at() on them would throw here.
    EXPECT_TRUE(statistics.frameCounts().empty());
    EXPECT_TRUE(statistics.totals().empty());
    EXPECT_EQ(statistics.visitedTotal(), 0);
}

TEST(VisualUpdateStatistics, RepeatedLogicBugWarningsAreRateLimited) {
    VisualUpdateStatistics statistics(9, true);
    testing::internal::CaptureStderr();
    // No visit() precedes these calls, yet every call is still counted: only the printing is
    // limited.
    for (int i = 0; i < 100; ++i) statistics.classify(GEOMETRY_SUCCESS, ROWS_BUILT, GATE_NOT_TESTED, false);
    const std::string text = testing::internal::GetCapturedStderr();
    // The 1st, 10th and 100th occurrence.
    std::size_t lines = 0;
    // Each warning ends in one newline, so counting newlines counts warnings.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(statistics.frameCounts().at(8), 100);
}

// Coordinates come in (x, y) pairs in observation order, where an observation is {trail index,
// camera}. Each pixel is centre + f times the coordinate, and it is stored per camera at twice its
// trail index. Example: observation {3, 0} has (0.1, -0.2), which lands at
// measuredFirstCamera[6..7] as (cx + 0.1f, cy - 0.2f). Slots nothing observed stay zero.
TEST(TrackVisualization, PixelsByTrailIndexAndCamera) {
    test::VisualRig rig;
    const odometry::ObservationList observations = {{0, 0}, {3, 0}, {0, 1}, {2, 1}};
    Eigen::VectorXd measured(8), predicted(8);
    measured << 0, 0, 0.1, -0.2, 0.2, 0.1, -0.5, 0;
    predicted = measured + Eigen::VectorXd::Constant(8, 0.01);
    predicted[6] = 0.5;  // pixel (606, 240)
    odometry::FrameVisualization::TrackRecord record;
    odometry::fillTrackVisualization(record, observations, measured, predicted, rig.list, 0);
    const double f = test::kSceneFocal, cx = test::kSceneWidth / 2.0, cy = test::kSceneHeight / 2.0;
    ASSERT_EQ(record.measuredFirstCamera.size(), 8u);  // largest trail index 3
    ASSERT_EQ(record.predictedOtherCameras.size(), 8u);
    EXPECT_DOUBLE_EQ(record.measuredFirstCamera[0], cx);
    EXPECT_DOUBLE_EQ(record.measuredFirstCamera[1], cy);
    EXPECT_DOUBLE_EQ(record.measuredFirstCamera[6], cx + 0.1 * f);
    EXPECT_DOUBLE_EQ(record.measuredFirstCamera[7], cy - 0.2 * f);
    EXPECT_DOUBLE_EQ(record.measuredFirstCamera[2], 0.0);  // trail index 1: none
    EXPECT_DOUBLE_EQ(record.measuredOtherCameras[0], cx + 0.2 * f);
    // Observation {2, 1} lands at measuredOtherCameras[4]; its predicted x was replaced by 0.5,
    // hence cx + 0.5f.
    EXPECT_DOUBLE_EQ(record.measuredOtherCameras[4], cx - 0.5 * f);
    EXPECT_DOUBLE_EQ(record.predictedOtherCameras[4], cx + 0.5 * f);
    EXPECT_DOUBLE_EQ(record.predictedFirstCamera[0], cx + 0.01 * f);

    // A missing frame is left out instead of stopping the update.
    std::vector<const tracker::Frame*> frames = {rig.list[0], nullptr};
    odometry::FrameVisualization::TrackRecord partial;
    odometry::fillTrackVisualization(partial, observations, measured, predicted, frames, 0);
    EXPECT_DOUBLE_EQ(partial.measuredFirstCamera[6], cx + 0.1 * f);
    // Every camera-1 entry stays zero because that camera's frame is null, while camera 0 is still
    // filled.
    for (double v : partial.measuredOtherCameras) EXPECT_EQ(v, 0.0);
}

}  // namespace
