// Diagnostics of the visual update's track loop: the outcome category of
// every track looked at, per frame and in total, and the display record of a
// measured track. Neither influences the estimate.
#ifndef QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_STATISTICS_HPP
#define QUORVANE_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_STATISTICS_HPP

#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "tracker/frames/frame.hpp"
#include "util/error.hpp"

namespace odometry {

// Outcome categories of one track.
enum VisualUpdateCategory : int {
    TRACK_ACCEPTED = 0,          // applied as an update or moved into a filter point slot
    TRACK_TOO_SHORT = 1,         // fewer selected observations than minVisualTrackLength
    TRACK_SKIPPED_REJECTED = 2,  // in the rejected-track set
    TRACK_GEOMETRY_FAILED = 3,   // geometry status 2 to 8 (6: outside the accepted distances)
    TRACK_ROWS_FAILED = 4,       // measurement rows failed
    TRACK_RMS_REJECTED = 5,      // rejected by the residual RMS gate
    TRACK_CHI2_REJECTED = 6,     // rejected by the chi-squared test
    TRACK_UNUSED_CATEGORY = 7,
    TRACK_OTHER = 8,  // anything else, including tracks visited but never classified
};

class VisualUpdateStatistics {
public:
    // Keys 0 .. categoryCount - 1 are present (0) in both maps when enabled;
    // a disabled record counts nothing.
    VisualUpdateStatistics(int categoryCount, bool enabled);

    // One track taken from the track order.
    void visit();
    // A track skipped before the measurement (categories 1 and 2).
    void countSkip(int category);
    // A measured track. GATE_NOT_TESTED stands for a track that failed
    // before the test, GEOMETRY_KNOWN_POINT for a known point. Combinations
    // that cannot occur print "Visual update stats logic bug? N".
    void classify(std::uint8_t geometryStatus, ProjectionRowsResult rowsResult, GateResult testResult, bool accepted);
    // Adds the frame's counts to the totals, the visited tracks that no
    // category holds to category 8, and starts the next frame.
    void endFrame();

    bool enabled() const { return enabled_; }
    int visitedThisFrame() const { return visitedThisFrame_; }
    long long visitedTotal() const { return visitedTotal_; }
    const std::map<int, int>& frameCounts() const { return frameCounts_; }
    const std::map<int, long long>& totals() const { return totals_; }

private:
    void warnLogicBug(int which);

    int categoryCount_;
    bool enabled_;
    int visitedThisFrame_ = 0;
    long long visitedTotal_ = 0;
    std::map<int, int> frameCounts_;
    std::map<int, long long> totals_;
    util::WarningThrottle logicBugThrottles_[3];
};

// Fills the four pixel vectors of a track's display record from the measured
// and predicted normalised points (two entries per observation, in
// observation order): each vector is 2 (largest trail index + 1) long, trail
// index j at entries 2j and 2j + 1, zero where there is none; an observation
// goes to the first-camera vectors when its camera is `firstCamera`. An
// observation whose frame is missing, or whose point does not project, is
// left out.
void fillTrackVisualization(FrameVisualization::TrackRecord& record, const ObservationList& observations,
    const Eigen::Ref<const Eigen::VectorXd>& measured, const Eigen::Ref<const Eigen::VectorXd>& predicted,
    const std::vector<const tracker::Frame*>& frames, int firstCamera);

}  // namespace odometry

#endif
