// One report of the track statistics (track_statistics.hpp): where tracks
// started and ended, as grids over the image. A record of its own so that the
// debug output can carry it.
#ifndef QUORVANE_TRACKER_RECORDS_TRACK_STATISTICS_REPORT_HPP
#define QUORVANE_TRACKER_RECORDS_TRACK_STATISTICS_REPORT_HPP

#include <Eigen/Core>

namespace tracker {

// Cell size in pixels and the four grids (rows x columns).
struct TrackStatisticsReport {
    double cellWidth = 0;
    double cellHeight = 0;
    Eigen::MatrixXd startTotal;   // by start cell, since construction
    Eigen::MatrixXd endTotal;     // by end cell, since construction
    Eigen::MatrixXd startRecent;  // by start cell, events of the last 15 s
    Eigen::MatrixXd endRecent;    // by end cell, events of the last 15 s
};

}  // namespace tracker

#endif
