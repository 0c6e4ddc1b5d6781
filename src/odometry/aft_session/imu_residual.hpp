// How well the window's newest key frame agrees with the IMU: the IMU factor
// that links it to the key frame before it, evaluated at the map's values.
// After an optimisation that weighed the images against the IMU, a large
// residual says that the two disagree about the motion (a frozen camera, IMU
// readings the device cannot have made).
#ifndef QUORVANE_ODOMETRY_AFT_SESSION_IMU_RESIDUAL_HPP
#define QUORVANE_ODOMETRY_AFT_SESSION_IMU_RESIDUAL_HPP

#include "slam/map/map.hpp"

namespace aft {

// The squared norm of the whitened residual (15 rows: position, velocity,
// rotation, accelerometer- and gyroscope-bias change) of the IMU factor from
// the second newest key frame to the newest one, at their map poses and IMU
// states; negative when the map has fewer than two key frames or no IMU
// factor links them (a window without IMU states, a merged link of another
// kind).
double newestImuResidual(const slam::Map& map);

}  // namespace aft

#endif
