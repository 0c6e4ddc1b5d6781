// The online calibration validator as the SLAM drivers see it: after every
// successful map optimisation it collects what it needs from the map. Its
// implementation (snapshots, ranking, the result file) lives with the
// calibration tools; the drivers receive it through a factory.
#ifndef QUORVANE_SLAM_SLAM_BASE_CALIBRATION_VALIDATOR_HPP
#define QUORVANE_SLAM_SLAM_BASE_CALIBRATION_VALIDATOR_HPP

#include <functional>
#include <memory>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class OptimizedCalibrationValidator {
public:
    virtual ~OptimizedCalibrationValidator() = default;
    virtual void collect(const Map& map) = 0;
};

using CalibrationValidatorFactory =
    std::function<std::unique_ptr<OptimizedCalibrationValidator>(const odometry::Parameters&)>;

}  // namespace slam

#endif
