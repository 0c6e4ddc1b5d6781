/*
 * Turns public VioOutput values into FrameResult entries indexed by tag, and compares two
 * RunResults frame by frame, either bit for bit or by the largest position gap.
 */
#include "evaluation/run_result.hpp"

#include <algorithm>

namespace evaluation {

void keepFrameOutput(const quorvane::VioOutput& output, RunResult& result) {
    // A negative tag, or one beyond the frames the caller sized, is dropped; a repeated tag
    // overwrites the earlier output.
    if (output.tag < 0 || static_cast<std::size_t>(output.tag) >= result.frames.size()) return;
    FrameResult& frame = result.frames[static_cast<std::size_t>(output.tag)];
    frame.hasOutput = true;
    frame.status = output.status;
    frame.relocalizing = output.relocalizing;
    frame.worldIndex = output.worldIndex;
    const quorvane::Vector3d& p = output.pose.position;
    frame.world_p_imu = Eigen::Vector3d(p.x, p.y, p.z);
    const quorvane::Quaternion& q = output.pose.orientation;
    // Reordered to (w, x, y, z) to match the layout of FrameResult's vector.
    frame.world_q_imu = Eigen::Vector4d(q.w, q.x, q.y, q.z);
}

bool sameTrajectory(const RunResult& a, const RunResult& b) {
    if (a.frames.size() != b.frames.size()) return false;
    for (std::size_t k = 0; k < a.frames.size(); ++k) {
        const FrameResult& x = a.frames[k];
        const FrameResult& y = b.frames[k];
        if (x.hasOutput != y.hasOutput) return false;
        if (!x.hasOutput) continue;
        // Exact comparison with no tolerance on positions or quaternion components; frames without
        // output, and the timing and failure fields, are not compared.
        if (x.status != y.status || x.relocalizing != y.relocalizing || x.worldIndex != y.worldIndex ||
            x.world_p_imu != y.world_p_imu || x.world_q_imu != y.world_q_imu) {
            return false;
        }
    }
    return true;
}

double largestPositionDifference(const RunResult& a, const RunResult& b) {
    if (a.frames.size() != b.frames.size()) return -1;
    double largest = 0;
    for (std::size_t k = 0; k < a.frames.size(); ++k) {
        const FrameResult& x = a.frames[k];
        const FrameResult& y = b.frames[k];
        if (x.hasOutput != y.hasOutput) return -1;
        // Frames without output on both sides are skipped, so two runs without any output give 0.
        if (x.hasOutput) largest = std::max(largest, (x.world_p_imu - y.world_p_imu).norm());
    }
    return largest;
}

}  // namespace evaluation
