// Where in the image tracks start and end, and how far they travel: a
// diagnostic for display. The image is divided into a grid of 15 cells along
// its longer side (square-ish cells); every ended track adds the square root
// of its pixel travel to the cell where it started and to the cell where it
// ended, since construction and over the last 15 seconds.
#ifndef QUORVANE_TRACKER_TRACK_STATISTICS_HPP
#define QUORVANE_TRACKER_TRACK_STATISTICS_HPP

#include <memory>

#include "tracker/records/feature.hpp"
#include "tracker/records/track_statistics_report.hpp"

namespace tracker {

class TrackStatistics {
public:
    // One report: cell size in pixels and the four grids.
    using Report = TrackStatisticsReport;

    virtual ~TrackStatistics() = default;
    // Records where the track `feature.id` starts (its observation 0); a
    // track already started keeps its first start.
    virtual void trackStarted(double time, const Feature& feature) = 0;
    // Records the end of a started track. Throws std::out_of_range ("invalid
    // map<K, T> key") for a track never started. An end outside the image
    // counts at the nearest border cell.
    virtual void trackEnded(double time, const Feature& feature) = 0;
    // The grids, with the recent ones over events later than time - 15 s.
    virtual std::unique_ptr<Report> report(double time) = 0;

    // The grid of an image of the given size (the first VIO frame's).
    static std::unique_ptr<TrackStatistics> build(int width, int height);
};

}  // namespace tracker

#endif
