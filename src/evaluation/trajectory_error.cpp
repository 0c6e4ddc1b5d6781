/*
 * Measures how far the odometry's per-frame outputs in a RunResult lie from the sequence's true
 * IMU poses, and writes and reads the text files that carry the results. measure does the work: it
 * collects the frames with an output, fits a rigid alignment or takes a given one, and fills the
 * per-frame position and rotation errors, the relative error per metre and the true path length.
 * alignedTrajectoryError and errorUnderAlignment both call it. worstTrackingError calls it once
 * per group of TRACKING outputs, on a copy of the run in which only that group keeps its outputs.
 * writeAlignment and readAlignment round-trip one alignment matrix and its RMS error;
 * writeTrajectory writes TUM lines, and statusSequence run-length encodes the statuses.
 */
#include "evaluation/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "util/error.hpp"

namespace evaluation {
namespace {

// The status, "relocalizing" after INIT when it is set, and the world when
// it is not the first.
std::string statusName(const FrameResult& frame) {
    // A frame without an output is "none" and never carries a world suffix, so statusSequence
    // merges all such frames into one run whatever their worldIndex.
    if (!frame.hasOutput) return "none";
    std::string name;
    switch (frame.status) {
        case quorvane::TrackingStatus::TRACKING: name = "TRACKING"; break;
        case quorvane::TrackingStatus::LOST_TRACKING: name = "LOST"; break;
        // Every status other than TRACKING and LOST_TRACKING lands here, so any value not matched
        // above is reported as INIT.
        default: name = frame.relocalizing ? "INIT relocalizing" : "INIT";
    }
    if (frame.worldIndex != 0) name += " world " + std::to_string(frame.worldIndex);
    return name;
}

// The quaternion is normalized before it becomes a rotation matrix, so an output quaternion that
// is not exactly unit still gives a proper rotation.
Eigen::Isometry3d pose(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation) {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = orientation.normalized().toRotationMatrix();
    T.translation() = position;
    return T;
}

// The angle of the rotation q, degrees.
double angleDegrees(const Eigen::Quaterniond& q) {
    // Taking |w| folds q and -q, which are the same rotation, onto one angle in [0, 180]. For
    // example, 90° about z is q = (cos 45°, 0, 0, sin 45°): atan2(0.707, 0.707) = 45°, doubled to
    // 90°.
    return 2 * std::atan2(q.vec().norm(), std::abs(q.w())) * 180 / M_PI;
}

double rms(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v * v;
    // An empty list gives 0 rather than dividing by zero.
    return values.empty() ? 0 : std::sqrt(sum / static_cast<double>(values.size()));
}

// The relative error per metre (AlignedError) of the poses of the compared
// frames; sets relativeErrorPerMetre and stretches.
void relativeError(
    const std::vector<Eigen::Isometry3d>& truth, const std::vector<Eigen::Isometry3d>& estimate, AlignedError& error) {
    // Cumulative true distance along the compared frames only, so a stretch between two frames is
    // measured as the straight line between them, not over the IMU samples.
    std::vector<double> along(truth.size(), 0.0);
    for (std::size_t k = 1; k < truth.size(); ++k) {
        along[k] = along[k - 1] + (truth[k].translation() - truth[k - 1].translation()).norm();
    }
    std::vector<double> perMetre;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const auto j =
            static_cast<std::size_t>(std::lower_bound(along.begin(), along.end(), along[i] + 1.0) - along.begin());
        // along never decreases, so once a frame i has no partner 1 m ahead, no later frame has
        // one either. In the example, i=2 looks for 2.2, finds none, and the loop ends with two
        // stretches.
        if (j >= truth.size()) break;
        const Eigen::Isometry3d trueMotion = truth[i].inverse() * truth[j];
        const Eigen::Isometry3d estimatedMotion = estimate[i].inverse() * estimate[j];
        // The motions are relative, so a rigid alignment applied on the left of the estimate
        // cancels out. That is why the raw estimated poses are used here and the result does not
        // depend on the alignment.
        perMetre.push_back((trueMotion.inverse() * estimatedMotion).translation().norm() / (along[j] - along[i]));
    }
    error.stretches = static_cast<int>(perMetre.size());
    error.relativeErrorPerMetre = rms(perMetre);
}

// The rigid Umeyama alignment of `estimated` onto `truth` (the identity for
// fewer than three positions).
Eigen::Isometry3d umeyamaAlignment(
    const std::vector<Eigen::Vector3d>& estimated, const std::vector<Eigen::Vector3d>& truth) {
    Eigen::Isometry3d alignment = Eigen::Isometry3d::Identity();
    if (estimated.size() < 3) return alignment;
    Eigen::Matrix3Xd source(3, estimated.size()), target(3, estimated.size());
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        source.col(static_cast<Eigen::Index>(i)) = estimated[i];
        target.col(static_cast<Eigen::Index>(i)) = truth[i];
    }
    // With false, Umeyama fits rotation and translation only, with no scale. The 4 x 4 homogeneous
    // result is stored directly as the isometry's matrix.
    alignment.matrix() = Eigen::umeyama(source, target, false);
    return alignment;
}

// The error of the outputs of frames `fromFrame` on, under `given` or, when
// it is null, under the Umeyama alignment of their positions.
AlignedError measure(
    const RunResult& run, const SequenceInput& input, std::size_t fromFrame, const Eigen::Isometry3d* given) {
    AlignedError error;
    std::vector<Eigen::Vector3d> estimated;
    std::vector<Eigen::Isometry3d> estimatedPoses, truePoses;
    // Frame index k also indexes the sequence's truth. This relies on run.frames being in the
    // sequence's frame order, one entry per frame set.
    for (std::size_t k = fromFrame; k < run.frames.size(); ++k) {
        const FrameResult& frame = run.frames[k];
        if (!frame.hasOutput) continue;
        const TruePose truth = input.truth(static_cast<int>(k));
        // The output quaternion is stored as w, x, y, z in the four components, which is the
        // argument order of Eigen's Quaterniond constructor.
        const Eigen::Vector4d& q = frame.world_q_imu;
        estimated.push_back(frame.world_p_imu);
        estimatedPoses.push_back(pose(frame.world_p_imu, Eigen::Quaterniond(q(0), q(1), q(2), q(3))));
        truePoses.push_back(pose(truth.world_p_imu, truth.world_q_imu));
        error.truePositions.push_back(truth.world_p_imu);
        error.times.push_back(frame.time);
        error.statuses.push_back(frame.status);
    }
    error.poses = static_cast<int>(estimated.size());
    // The given alignment is stored before the empty-case return, so errorUnderAlignment reports
    // it even when no frame from fromFrame on has an output.
    if (given) error.alignment = *given;
    // With no outputs, every error stays 0 and the per-frame vectors stay empty; the code below
    // needs at least one pose for front() and back().
    if (estimated.empty()) return error;
    if (!given) error.alignment = umeyamaAlignment(estimated, error.truePositions);
    // The rotation part of the alignment is applied to the estimated orientations so they are
    // compared in the true frame, just as the positions are.
    const Eigen::Quaterniond alignmentRotation(error.alignment.linear());
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        error.alignedPositions.push_back(error.alignment * estimated[i]);
        const double e = (error.alignedPositions.back() - error.truePositions[i]).norm();
        error.positionErrors.push_back(e);
        error.maxError = std::max(error.maxError, e);
        const Eigen::Quaterniond trueOrientation(truePoses[i].linear());
        const Eigen::Quaterniond estimatedOrientation(estimatedPoses[i].linear());
        // The conjugate is the inverse for these unit quaternions, so this is the rotation from
        // the true orientation to the aligned estimate; its angle is the error.
        const double angle = angleDegrees(trueOrientation.conjugate() * alignmentRotation * estimatedOrientation);
        error.rotationErrors.push_back(angle);
        error.maxRotationError = std::max(error.maxRotationError, angle);
    }
    error.rmsError = rms(error.positionErrors);
    error.rmsRotationError = rms(error.rotationErrors);
    relativeError(truePoses, estimatedPoses, error);
    // Distance is measured over the IMU samples between the first and last compared output times,
    // so stretches without outputs still count.
    error.distance = input.pathLengthBetween(error.times.front(), error.times.back());
    return error;
}

}  // namespace

AlignedError alignedTrajectoryError(const RunResult& run, const SequenceInput& input) {
    return measure(run, input, 0, nullptr);
}

AlignedError errorUnderAlignment(
    const RunResult& run, const SequenceInput& input, const Eigen::Isometry3d& alignment, std::size_t fromFrame) {
    return measure(run, input, fromFrame, &alignment);
}

void writeAlignment(const AlignedError& error, const std::string& path) {
    std::ofstream file(path);
    // The first line must start with '#', because readAlignment rejects the file otherwise.
    file << "# true = alignment * estimate: the 4 x 4 matrix row by row, then the run's aligned RMS error (m)\n";
    char line[160];
    const Eigen::Matrix4d& m = error.alignment.matrix();
    for (int r = 0; r < 4; ++r) {
        // %.17g prints enough digits for each double to read back to the same value.
        std::snprintf(line, sizeof(line), "%.17g %.17g %.17g %.17g\n", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
        file << line;
    }
    std::snprintf(line, sizeof(line), "rms %.17g\n", error.rmsError);
    file << line;
    file.close();
    // Checking after close also catches a file that could not be opened, since writes to it then
    // fail the stream.
    if (!file) util::throwError("cannot write %s", path.c_str());
}

AlignmentRecord readAlignment(const std::string& path) {
    std::ifstream file(path);
    if (!file) util::throwError("cannot read %s", path.c_str());
    std::string comment;
    // The first line is read whole and only checked later for its leading '#'.
    std::getline(file, comment);
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) file >> m(r, c);
    }
    std::string label;
    AlignmentRecord record;
    file >> label >> record.rmsError;
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    // A rotation is orthonormal within 1e-6 (Frobenius norm) and has a positive determinant, which
    // rules out reflections.
    const bool rotation = (R.transpose() * R - Eigen::Matrix3d::Identity()).norm() < 1e-6 && R.determinant() > 0;
    // !file covers a missing number, a missing label and an unreadable value. The last row must be
    // exactly 0 0 0 1, which holds for what writeAlignment printed with 17 digits.
    if (!file || comment.rfind('#', 0) != 0 || label != "rms" || !m.allFinite() ||
        m.row(3) != Eigen::RowVector4d(0, 0, 0, 1) || !rotation || !std::isfinite(record.rmsError) ||
        record.rmsError < 0) {
        util::throwError(
            "%s: not an alignment file (a comment line, a 4 x 4 rigid transform, \"rms ERROR\")", path.c_str());
    }
    record.alignment.matrix() = m;
    return record;
}

void writeTrajectory(const RunResult& run, const std::string& path) {
    std::ofstream file(path);
    file << "# t x y z qx qy qz qw (TUM order; world_T_imu of each frame output: the IMU position in the world and "
            "the rotation of IMU vectors into the world)\n";
    char line[256];
    for (const FrameResult& frame : run.frames) {
        if (!frame.hasOutput) continue;
        const Eigen::Vector4d& q = frame.world_q_imu;  // w, x, y, z
        // The stored w, x, y, z is reordered to TUM's qx qy qz qw. The time is printed to
        // microseconds.
        std::snprintf(line, sizeof(line), "%.6f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", frame.time,
            frame.world_p_imu.x(), frame.world_p_imu.y(), frame.world_p_imu.z(), q(1), q(2), q(3), q(0));
        file << line;
    }
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

namespace {

// Each frame's group (worstTrackingError), -1 for none; the number of groups.
int trackingGroups(const RunResult& run, bool wholeWorlds, std::vector<int>& group) {
    // Every frame starts outside any group; only TRACKING outputs get an index, from 0 upward.
    group.assign(run.frames.size(), -1);
    std::map<int, int> worldGroups;
    int groups = 0;
    int world = 0;
    bool open = false;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        const FrameResult& frame = run.frames[k];
        if (!frame.hasOutput) continue;
        const bool tracking = frame.status == quorvane::TrackingStatus::TRACKING;
        // A group closes at a non-TRACKING output or a change of world. Frames without an output
        // are skipped above without closing it, so a TRACKING run broken only by missing outputs
        // stays one group.
        if (!tracking || frame.worldIndex != world) open = false;
        world = frame.worldIndex;
        if (!tracking) continue;
        if (wholeWorlds) {
            // The argument is evaluated before the insertion, so a new world gets the next index
            // (0, 1, ...) in the order its first TRACKING output appears. A world seen before
            // keeps its existing index, because emplace does not overwrite.
            group[k] = worldGroups.emplace(world, static_cast<int>(worldGroups.size())).first->second;
            continue;
        }
        // Not-wholeWorlds example: TRACKING, TRACKING, LOST, TRACKING in world 0 gives groups 0,
        // 0, -1, 1, two groups in all.
        if (!open) ++groups;
        open = true;
        group[k] = groups - 1;
    }
    return wholeWorlds ? static_cast<int>(worldGroups.size()) : groups;
}

}  // namespace

TrackingError worstTrackingError(const RunResult& run, const SequenceInput& input, bool wholeWorlds) {
    std::vector<int> group;
    const int groups = trackingGroups(run, wholeWorlds, group);
    TrackingError worst;
    // The copy is changed in place for each group; only hasOutput is rewritten, so the frame data
    // stays as in the run.
    RunResult part = run;
    for (int g = 0; g < groups; ++g) {
        // Frames with group -1 never equal g, so each pass compares only that group's outputs.
        for (std::size_t k = 0; k < run.frames.size(); ++k) part.frames[k].hasOutput = group[k] == g;
        const AlignedError error = alignedTrajectoryError(part, input);
        // Groups with fewer than three poses would get the identity alignment and raw errors, so
        // they are skipped; this is how they count as aligned exactly.
        if (error.poses < 3) continue;
        for (std::size_t i = 0; i < error.positionErrors.size(); ++i) {
            // time < 0 marks that nothing has been measured yet, so the first measured error is
            // always taken, even when it is 0.
            if (worst.time < 0 || error.positionErrors[i] > worst.error)
                worst = {error.positionErrors[i], error.times[i]};
        }
    }
    return worst;
}

std::string statusSequence(const RunResult& run) {
    std::string text;
    std::string current;
    int count = 0;
    // An empty current means no frame has been seen yet; statusName never returns an empty string,
    // so only the very first call (or an empty run) is skipped. An empty run therefore yields "".
    const auto flush = [&]() {
        if (current.empty()) return;
        if (!text.empty()) text += ", ";
        text += current + " x" + std::to_string(count);
    };
    for (const FrameResult& frame : run.frames) {
        const std::string name = statusName(frame);
        // Neighbouring frames with equal names, including the world suffix, add to one "NAME
        // xCOUNT" entry.
        if (name == current) {
            ++count;
            continue;
        }
        flush();
        current = name;
        count = 1;
    }
    flush();
    return text;
}

}  // namespace evaluation
