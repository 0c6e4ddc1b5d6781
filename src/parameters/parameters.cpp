/*
 * Picks the global-pose uncertainty limit and noise scales from the main group by kind: the GNSS
 * fields for kind 0 and the external-pose fields for any other kind. It also copies the main group
 * for the caller.
 */
#include "parameters/parameters.hpp"

namespace odometry {

double Parameters::maxGlobalPoseUncertainty(int kind) const {
    return kind == 0 ? odometry.maxGnssUncertainty : odometry.maxExternalPoseUncertainty;
}

double Parameters::globalPoseNoiseA(int kind) const {
    return kind == 0 ? odometry.gnssPositionNoiseScale : odometry.externalPosePositionNoiseScale;
}

double Parameters::globalPoseNoiseB(int kind) const {
    return kind == 0 ? odometry.gnssOrientationNoiseScale : odometry.externalPoseOrientationNoiseScale;
}

std::unique_ptr<ParametersOdometry> Parameters::copyMainGroup() const {
    return std::make_unique<ParametersOdometry>(odometry);
}

}  // namespace odometry
