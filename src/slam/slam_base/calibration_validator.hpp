// The online calibration validator as the SLAM drivers see it: after every
// successful map optimisation it collects what it needs from the map. The
// drivers build slam::OptimizedCalibrationValidator through a factory, which
// tests may replace.
#ifndef QUORVANE_SLAM_SLAM_BASE_CALIBRATION_VALIDATOR_HPP
#define QUORVANE_SLAM_SLAM_BASE_CALIBRATION_VALIDATOR_HPP

#include <functional>
#include <memory>

#include "slam/calibration_validator/optimized_calibration_validator.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

using CalibrationValidatorFactory =
    std::function<std::unique_ptr<OptimizedCalibrationValidator>(const odometry::Parameters&)>;

}  // namespace slam

#endif
