// Track statistics: the grid of start and end cells, the weights of ended
// tracks, and the window of recent events.
#include <gtest/gtest.h>

#include <cmath>

#include "common/error_text.hpp"
#include "tracker/track_statistics.hpp"

namespace {

using tracker::Feature;
using tracker::TrackStatistics;

Feature at(std::int32_t id, float x, float y) {
    Feature f;
    f.id = id;
    f.pixel[0] = {x, y};
    return f;
}

// 15 cells along the longer side, the nearest whole number of square-ish
// cells along the shorter one.
TEST(TrackStatistics, GridFollowsTheLongerSide) {
    std::unique_ptr<TrackStatistics::Report> landscape = TrackStatistics::build(640, 480)->report(0);
    EXPECT_EQ(landscape->startTotal.cols(), 15);
    EXPECT_EQ(landscape->startTotal.rows(), 11);  // 480 / 42.667 = 11.25
    EXPECT_NEAR(landscape->cellWidth, 42.667, 1e-3);
    EXPECT_NEAR(landscape->cellHeight, 43.636, 1e-3);
    std::unique_ptr<TrackStatistics::Report> portrait = TrackStatistics::build(480, 640)->report(0);
    EXPECT_EQ(portrait->startTotal.cols(), 11);
    EXPECT_EQ(portrait->startTotal.rows(), 15);
    EXPECT_EQ(portrait->endRecent.rows(), 15);
}

// A track ending 16 px from its start adds sqrt(16) = 4 at its start cell
// and at its end cell; it stays in the recent grids for 15 s, in the totals
// for good.
TEST(TrackStatistics, EndedTracksWeighTheirTravel) {
    std::unique_ptr<TrackStatistics> statistics = TrackStatistics::build(640, 480);
    statistics->trackStarted(1.0, at(7, 10, 10));
    statistics->trackStarted(2.0, at(7, 300, 300));  // an existing start stays
    statistics->trackEnded(3.0, at(7, 10, 26));
    std::unique_ptr<TrackStatistics::Report> r = statistics->report(17.9);
    EXPECT_DOUBLE_EQ(r->startTotal(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(r->endTotal(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(r->startTotal.sum(), 4.0);
    EXPECT_DOUBLE_EQ(r->startRecent(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(r->endRecent.sum(), 4.0);

    r = statistics->report(18.0);  // exactly 15 s old: gone from the recent grids
    EXPECT_DOUBLE_EQ(r->startRecent.sum(), 0.0);
    EXPECT_DOUBLE_EQ(r->endTotal(0, 0), 4.0);

    // Ended once: a second end is a track never started.
    EXPECT_EQ(test::errorText([&] { statistics->trackEnded(4.0, at(7, 0, 0)); }), "invalid map<K, T> key");
}

// A track that flowed out of the image ends at the nearest border cell.
TEST(TrackStatistics, EndsOutsideTheImageCountAtTheBorder) {
    std::unique_ptr<TrackStatistics> statistics = TrackStatistics::build(640, 480);
    statistics->trackStarted(0, at(1, 630, 470));
    statistics->trackEnded(1, at(1, 630 + 9, 470 + 12 + 1000));  // 1000 px below the image
    statistics->trackStarted(0, at(2, 5, 5));
    statistics->trackEnded(1, at(2, -3, -4));
    std::unique_ptr<TrackStatistics::Report> r = statistics->report(1);
    EXPECT_NEAR(r->endTotal(10, 14), std::sqrt(std::hypot(9.0, 1012.0)), 1e-9);
    EXPECT_NEAR(r->startTotal(10, 14), std::sqrt(std::hypot(9.0, 1012.0)), 1e-9);
    EXPECT_NEAR(r->endTotal(0, 0), std::sqrt(std::hypot(8.0, 9.0)), 1e-9);
}

}  // namespace
