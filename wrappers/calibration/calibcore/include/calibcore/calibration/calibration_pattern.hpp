// The calibration target: the 3-D position of every corner by corner id, and
// the factory of the target's detectors, one per thread that detects.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_CALIBRATION_PATTERN_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_CALIBRATION_PATTERN_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

// One target detector; used by one thread at a time.
class AbstractCalibrationPattern {
public:
    virtual ~AbstractCalibrationPattern() = default;

    // Fills both records with the positions, ids and refinement radii of the
    // corners found in `image` (rejected: found but refused); when nothing is
    // found `detected` stays empty. The time and camera identify the image
    // for targets whose corners come from elsewhere.
    virtual void detect_corners(const DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected,
        std::int64_t timestamp_ns, std::int32_t cam_index) = 0;

    // The target's straight lines of corners: each inner list holds the ids
    // of the corners on one line, in order along it.
    virtual std::vector<std::vector<std::int32_t>> grid_lines() const = 0;
};

class CalibrationPattern {
public:
    using Factory = std::function<std::unique_ptr<AbstractCalibrationPattern>()>;

    // `corner_pos_3d`: (x, y, z, 1) in metres in the target's frame, index =
    // corner id. `factory` makes an independent detector on every call.
    // `pattern_points`: further target points in the same form that the
    // calibration projects for its report (none by default).
    CalibrationPattern(
        std::vector<Eigen::Vector4d> corner_pos_3d, Factory factory, std::vector<Eigen::Vector4d> pattern_points = {});

    // A new detector in exclusive ownership.
    std::unique_ptr<AbstractCalibrationPattern> create_pattern() const;

    const std::vector<Eigen::Vector4d>& corner_pos_3d() const { return corner_pos_3d_; }
    std::size_t corner_count() const { return corner_pos_3d_.size(); }
    const std::vector<Eigen::Vector4d>& pattern_points() const { return pattern_points_; }
    // The corner of `id`; an id outside the list throws the tool's error
    // "Corner id <id> is not a corner of the target (<count> corners)".
    const Eigen::Vector4d& corner(std::int64_t id) const;

private:
    std::vector<Eigen::Vector4d> corner_pos_3d_;
    Factory factory_;
    std::vector<Eigen::Vector4d> pattern_points_;
};

}  // namespace calibcore

#endif
