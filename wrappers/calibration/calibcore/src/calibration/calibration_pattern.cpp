/*
 * Holds a target's 3D corner positions, its pattern points and a factory for the target's
 * detector. Each `create_pattern` call asks the factory for a new detector and fails the run when
 * there is no factory or it yields none; `corner` looks a corner up by id.
 */
#include "calibcore/calibration/calibration_pattern.hpp"

#include <utility>

#include "util/tool_error.hpp"

namespace calibcore {

CalibrationPattern::CalibrationPattern(
    std::vector<Eigen::Vector4d> corner_pos_3d, Factory factory, std::vector<Eigen::Vector4d> pattern_points)
    : corner_pos_3d_(std::move(corner_pos_3d)),
      factory_(std::move(factory)),
      pattern_points_(std::move(pattern_points)) {}

std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::create_pattern() const {
    auto detector = factory_ ? factory_() : nullptr;
    QUORVANE_TOOL_CHECK(detector != nullptr);
    return detector;
}

const Eigen::Vector4d& CalibrationPattern::corner(std::int64_t id) const {
    // The negative test comes first, so the unsigned cast cannot wrap a negative id into range.
    if (id < 0 || static_cast<std::uint64_t>(id) >= corner_pos_3d_.size()) {
        util::throwToolError("Corner id %lld is not a corner of the target (%zu corners)", static_cast<long long>(id),
            corner_pos_3d_.size());
    }
    return corner_pos_3d_[static_cast<std::size_t>(id)];
}

}  // namespace calibcore
