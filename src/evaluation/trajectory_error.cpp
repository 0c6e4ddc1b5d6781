#include "evaluation/trajectory_error.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <Eigen/Geometry>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

}  // namespace

AlignedError alignedTrajectoryError(const RunResult& run, const SequenceInput& input) {
    AlignedError error;
    std::vector<Eigen::Vector3d> estimated;
    for (std::size_t k = 0; k < run.frames.size(); ++k) {
        const FrameResult& frame = run.frames[k];
        if (!frame.hasOutput) continue;
        estimated.push_back(frame.world_p_imu);
        error.truePositions.push_back(input.truth(static_cast<int>(k)).world_p_imu);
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
    double sum = 0;
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        error.alignedPositions.push_back(error.alignment * estimated[i]);
        const double e = (error.alignedPositions.back() - error.truePositions[i]).norm();
        sum += e * e;
        error.maxError = std::max(error.maxError, e);
    }
    error.rmsError = std::sqrt(sum / static_cast<double>(estimated.size()));
    return error;
}

void writeTrajectory(const RunResult& run, const std::string& path) {
    std::ofstream file(path);
    file << "# t px py pz qw qx qy qz (world_T_imu of each frame output)\n";
    char line[256];
    for (const FrameResult& frame : run.frames) {
        if (!frame.hasOutput) continue;
        const Eigen::Vector4d& q = frame.world_q_imu;
        std::snprintf(line, sizeof(line), "%.6f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", frame.time,
            frame.world_p_imu.x(), frame.world_p_imu.y(), frame.world_p_imu.z(), q(0), q(1), q(2), q(3));
        file << line;
    }
    file.close();
    if (!file) util::throwError("cannot write %s", path.c_str());
}

void writeTopView(const AlignedError& error, const std::string& path, int size) {
    cv::Mat canvas(size, size, CV_8UC3, cv::Scalar(255, 255, 255));
    Eigen::Vector2d low(1e300, 1e300), high(-1e300, -1e300);
    for (const auto* list : {&error.truePositions, &error.alignedPositions}) {
        for (const Eigen::Vector3d& p : *list) {
            low = low.cwiseMin(p.head<2>());
            high = high.cwiseMax(p.head<2>());
        }
    }
    if (error.truePositions.empty()) {
        low.setZero();
        high.setOnes();
    }
    const double margin = 40;
    const double span = std::max((high - low).maxCoeff(), 1e-3);
    const double scale = (size - 2 * margin) / span;
    const Eigen::Vector2d centre = (low + high) / 2;
    const auto pixel = [&](const Eigen::Vector3d& p) {
        const Eigen::Vector2d d = (p.head<2>() - centre) * scale;
        return cv::Point(
            static_cast<int>(std::lround(size / 2.0 + d.x())), static_cast<int>(std::lround(size / 2.0 - d.y())));
    };
    const auto draw = [&](const std::vector<Eigen::Vector3d>& positions, const cv::Scalar& colour) {
        for (std::size_t i = 1; i < positions.size(); ++i) {
            cv::line(canvas, pixel(positions[i - 1]), pixel(positions[i]), colour, 2, cv::LINE_AA);
        }
    };
    draw(error.truePositions, cv::Scalar(0, 160, 0));
    draw(error.alignedPositions, cv::Scalar(0, 0, 220));
    const int bar = static_cast<int>(std::lround(scale));
    cv::line(canvas, cv::Point(20, size - 20), cv::Point(20 + bar, size - 20), cv::Scalar(0, 0, 0), 2);
    cv::putText(canvas, "1 m", cv::Point(24, size - 28), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1);
    cv::putText(canvas, "truth", cv::Point(20, 24), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 160, 0), 2);
    cv::putText(
        canvas, "estimate (aligned)", cv::Point(20, 48), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 220), 2);
    if (!cv::imwrite(path, canvas)) util::throwError("cannot write %s", path.c_str());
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
