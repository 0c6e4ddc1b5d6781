#include "evaluation/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <Eigen/Geometry>

#include "util/error.hpp"

namespace evaluation {
namespace {

const char* statusName(const FrameResult& frame) {
    if (!frame.hasOutput) return "none";
    switch (frame.status) {
        case quorvane::TrackingStatus::TRACKING: return "TRACKING";
        case quorvane::TrackingStatus::LOST_TRACKING: return "LOST";
        default: return "INIT";
    }
}

Eigen::Isometry3d pose(const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation) {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = orientation.normalized().toRotationMatrix();
    T.translation() = position;
    return T;
}

// The angle of the rotation q, degrees.
double angleDegrees(const Eigen::Quaterniond& q) {
    return 2 * std::atan2(q.vec().norm(), std::abs(q.w())) * 180 / M_PI;
}

double rms(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v * v;
    return values.empty() ? 0 : std::sqrt(sum / static_cast<double>(values.size()));
}

// The relative error per metre (AlignedError) of the poses of the compared
// frames; sets relativeErrorPerMetre and stretches.
void relativeError(
    const std::vector<Eigen::Isometry3d>& truth, const std::vector<Eigen::Isometry3d>& estimate, AlignedError& error) {
    std::vector<double> along(truth.size(), 0.0);
    for (std::size_t k = 1; k < truth.size(); ++k) {
        along[k] = along[k - 1] + (truth[k].translation() - truth[k - 1].translation()).norm();
    }
    std::vector<double> perMetre;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const auto j =
            static_cast<std::size_t>(std::lower_bound(along.begin(), along.end(), along[i] + 1.0) - along.begin());
        if (j >= truth.size()) break;
        const Eigen::Isometry3d trueMotion = truth[i].inverse() * truth[j];
        const Eigen::Isometry3d estimatedMotion = estimate[i].inverse() * estimate[j];
        perMetre.push_back((trueMotion.inverse() * estimatedMotion).translation().norm() / (along[j] - along[i]));
    }
    error.stretches = static_cast<int>(perMetre.size());
    error.relativeErrorPerMetre = rms(perMetre);
}

}  // namespace

AlignedError alignedTrajectoryError(const RunResult& run, const SequenceInput& input) {
    AlignedError error;
    std::vector<Eigen::Vector3d> estimated;
    std::vector<Eigen::Isometry3d> estimatedPoses, truePoses;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        const FrameResult& frame = run.frames[k];
        if (!frame.hasOutput) continue;
        const TruePose truth = input.truth(static_cast<int>(k));
        const Eigen::Vector4d& q = frame.world_q_imu;
        estimated.push_back(frame.world_p_imu);
        estimatedPoses.push_back(pose(frame.world_p_imu, Eigen::Quaterniond(q(0), q(1), q(2), q(3))));
        truePoses.push_back(pose(truth.world_p_imu, truth.world_q_imu));
        error.truePositions.push_back(truth.world_p_imu);
        error.times.push_back(frame.time);
        error.statuses.push_back(frame.status);
    }
    error.poses = static_cast<int>(estimated.size());
    if (estimated.empty()) return error;
    if (estimated.size() >= 3) {
        Eigen::Matrix3Xd source(3, estimated.size()), target(3, estimated.size());
        for (std::size_t i = 0; i < estimated.size(); ++i) {
            source.col(static_cast<Eigen::Index>(i)) = estimated[i];
            target.col(static_cast<Eigen::Index>(i)) = error.truePositions[i];
        }
        error.alignment.matrix() = Eigen::umeyama(source, target, false);
    }
    const Eigen::Quaterniond alignmentRotation(error.alignment.linear());
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        error.alignedPositions.push_back(error.alignment * estimated[i]);
        const double e = (error.alignedPositions.back() - error.truePositions[i]).norm();
        error.positionErrors.push_back(e);
        error.maxError = std::max(error.maxError, e);
        const Eigen::Quaterniond trueOrientation(truePoses[i].linear());
        const Eigen::Quaterniond estimatedOrientation(estimatedPoses[i].linear());
        const double angle = angleDegrees(trueOrientation.conjugate() * alignmentRotation * estimatedOrientation);
        error.rotationErrors.push_back(angle);
        error.maxRotationError = std::max(error.maxRotationError, angle);
    }
    error.rmsError = rms(error.positionErrors);
    error.rmsRotationError = rms(error.rotationErrors);
    relativeError(truePoses, estimatedPoses, error);
    error.distance = input.pathLengthBetween(error.times.front(), error.times.back());
    return error;
}

void writeTrajectory(const RunResult& run, const std::string& path) {
    std::ofstream file(path);
    file << "# t x y z qx qy qz qw (TUM order; world_T_imu of each frame output: the IMU position in the world and "
            "the rotation of IMU vectors into the world)\n";
    char line[256];
    for (const FrameResult& frame : run.frames) {
        if (!frame.hasOutput) continue;
        const Eigen::Vector4d& q = frame.world_q_imu;  // w, x, y, z
        std::snprintf(line, sizeof(line), "%.6f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", frame.time,
            frame.world_p_imu.x(), frame.world_p_imu.y(), frame.world_p_imu.z(), q(1), q(2), q(3), q(0));
        file << line;
    }
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

std::string statusSequence(const RunResult& run) {
    std::string text;
    const char* current = nullptr;
    int count = 0;
    const auto flush = [&]() {
        if (!current) return;
        if (!text.empty()) text += ", ";
        text += std::string(current) + " x" + std::to_string(count);
    };
    for (const FrameResult& frame : run.frames) {
        const char* name = statusName(frame);
        if (current && std::string(current) == name) {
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
