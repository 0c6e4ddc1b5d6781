/*
 * Keeps diagnostic counts of the visual update's track outcomes and builds a track's display
 * pixels. visit, countSkip and classify add to per-frame counters. endFrame folds those counters
 * into the running totals and zeroes them, so frameCounts only holds what came since the last
 * endFrame. Each counting method does nothing when the record is disabled.
 */
#include "odometry/visual_update/visual_update_statistics.hpp"

#include <algorithm>

#include "odometry/geometry/track_geometry.hpp"
#include "tracker/cameras/camera.hpp"

namespace odometry {

VisualUpdateStatistics::VisualUpdateStatistics(int categoryCount, bool enabled)
    : categoryCount_(categoryCount), enabled_(enabled) {
    // When disabled, both maps stay empty, and every counting method returns before it touches
    // them.
    if (!enabled_) return;
    for (int c = 0; c < categoryCount_; ++c) {
        frameCounts_[c] = 0;
        totals_[c] = 0;
    }
}

void VisualUpdateStatistics::visit() {
    if (enabled_) ++visitedThisFrame_;
}

void VisualUpdateStatistics::countSkip(int category) {
    // operator[] inserts a category the constructor did not create, so even a key outside 0 ..
    // categoryCount - 1 is counted and later carried into the totals.
    if (enabled_) ++frameCounts_[category];
}

void VisualUpdateStatistics::warnLogicBug(int which) {
    // `which` is 1, 2 or 3 and selects its own throttle, so each kind of inconsistency is
    // rate-limited separately.
    if (logicBugThrottles_[which - 1].shouldPrint()) util::warnf("Visual update stats logic bug? %d", which);
}

void VisualUpdateStatistics::classify(
    std::uint8_t geometryStatus, ProjectionRowsResult rowsResult, GateResult testResult, bool accepted) {
    if (!enabled_) return;
    int category;
    // The checks run from the earliest stage to the latest, so the first failure wins. A track
    // whose geometry failed is counted there even if its rows or gate result also hold a failure
    // value.
    if (geometryStatus >= GEOMETRY_TWO_VIEW_FAILED && geometryStatus <= GEOMETRY_MISSING_FRAME) {
        category = TRACK_GEOMETRY_FAILED;
        if (accepted) warnLogicBug(1);
    } else if (rowsResult == ROWS_NOT_FINITE || rowsResult == ROWS_BEHIND_CAMERA) {
        category = TRACK_ROWS_FAILED;
        if (accepted) warnLogicBug(2);
    } else if (testResult == GATE_RMS_REJECTED) {
        category = TRACK_RMS_REJECTED;
    } else if (testResult == GATE_CHI2_REJECTED) {
        category = TRACK_CHI2_REJECTED;
    } else if (accepted) {
        category = TRACK_ACCEPTED;
    } else {
        warnLogicBug(3);
        category = TRACK_OTHER;
    }
    ++frameCounts_[category];
}

void VisualUpdateStatistics::endFrame() {
    if (!enabled_) return;
    visitedTotal_ += visitedThisFrame_;
    long long sum = 0;
    for (auto& [category, count] : frameCounts_) {
        totals_[category] += count;
        sum += count;
    }
    // Visited tracks that were neither skipped nor classified go to TRACK_OTHER. For example, 10
    // visits with 7 counted add 3. The clamp at 0 means that more counts than visits add nothing.
    const long long remainder = std::max<long long>(0, visitedThisFrame_ - sum);
    totals_[TRACK_OTHER] += remainder;
    visitedThisFrame_ = 0;
    for (auto& entry : frameCounts_) entry.second = 0;
}

void fillTrackVisualization(FrameVisualization::TrackRecord& record, const ObservationList& observations,
    const Eigen::Ref<const Eigen::VectorXd>& measured, const Eigen::Ref<const Eigen::VectorXd>& predicted,
    const std::vector<const tracker::Frame*>& frames, int firstCamera) {
    // With no observations, last stays -1 and all four vectors become empty. Trail indices {0, 3}
    // give length 8, with index 3 at entries 6 and 7.
    int last = -1;
    for (const ObservationPair& o : observations) last = std::max(last, o.first);
    const std::size_t length = 2 * static_cast<std::size_t>(last + 1);
    for (std::vector<double>* v : {&record.predictedFirstCamera, &record.measuredFirstCamera,
             &record.predictedOtherCameras, &record.measuredOtherCameras}) {
        v->assign(length, 0.0);
    }
    for (std::size_t k = 0; k < observations.size(); ++k) {
        const auto [j, c] = observations[k];
        // A display aid never stops processing: a frame that is not there
        // (allowMissingFrames) just leaves its entries empty.
        if (c < 0 || static_cast<std::size_t>(c) >= frames.size()) continue;
        const tracker::Frame* frame = frames[static_cast<std::size_t>(c)];
        if (!frame || !frame->camera) continue;
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(k);
        // There are two rows per observation, in observation order. A vector shorter than that
        // stops the loop rather than being read past its end.
        if (row + 1 >= measured.size() || row + 1 >= predicted.size()) break;
        const bool first = c == firstCamera;
        std::vector<double>& measuredOut = first ? record.measuredFirstCamera : record.measuredOtherCameras;
        std::vector<double>& predictedOut = first ? record.predictedFirstCamera : record.predictedOtherCameras;
        const std::size_t at = 2 * static_cast<std::size_t>(j);
        Eigen::Vector2d pixel;
        if (frame->camera->rayToPixel(Eigen::Vector3d(measured[row], measured[row + 1], 1), pixel)) {
            measuredOut[at] = pixel.x();
            measuredOut[at + 1] = pixel.y();
        }
        if (frame->camera->rayToPixel(Eigen::Vector3d(predicted[row], predicted[row + 1], 1), pixel)) {
            predictedOut[at] = pixel.x();
            predictedOut[at + 1] = pixel.y();
        }
    }
}

}  // namespace odometry
