// The noise record of the optimisation problems: weights of the robust
// reprojection loss, the IMU factors and the priors, computed once from
// odometry::Parameters and read while problems are built and evaluated.
#ifndef QUORVANE_SLAM_OPTIMIZATION_PROBLEM_NOISE_PARAMETERS_HPP
#define QUORVANE_SLAM_OPTIMIZATION_PROBLEM_NOISE_PARAMETERS_HPP

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {
namespace optimization {

// Fifteen floats in this order. With the common scale
//   s = float(observationNoise / (visualUpdateStd · float(0.00218353)))
// (109.91376 with the default parameters) every weight is computed in double
// and stored as float. Other descriptions of the record name some fields by
// their role: huberThreshold is reprojectionHuberThreshold, the IMU factor's
// velocity and rotation weights are accWeight and gyroWeight, its bias drifts
// accBiasRandomWalk and gyroBiasRandomWalk, the gauge weight is
// gaugeFixWeight and the velocity-only prior weight zeroVelocityWeight.
struct NoiseParameters {
    float reprojectionHuberThreshold = 0;  // Huber threshold of kinds 0 and 1; ≤ 0: no robust loss
    float visualNoise = 0;                 // the SLAM visual noise, numerator of s
    float gravity = 0;                     // gravity magnitude, m/s²
    float imuPositionWeight = 0;           // 1e4 / float(s·min(acc noise, gyro noise))
    float accWeight = 0;                   // 1 / (s·acc noise)
    float gyroWeight = 0;                  // 1 / (s·gyro noise)
    float accBiasRandomWalk = 0;           // s·acc bias random walk
    float gyroBiasRandomWalk = 0;          // s·gyro bias random walk
    float velocityPriorWeight = 0;         // 1 / (s·initial velocity deviation)
    float accBiasPriorWeight = 0;          // 1 / (s·initial acc bias deviation·1000)
    float gyroBiasPriorWeight = 0;         // 1 / (s·initial gyro bias deviation)
    float gaugeFixWeight = 0;              // gravityPriorWeight / gauge divisor, in float
    float gravityPriorWeight = 0;          // 0.5 / (s·orientation deviation)
    float intrinsicsPriorWeight = 0;       // 1 / intrinsics prior deviation
    float zeroVelocityWeight = 0;          // 1 / (s·zero-velocity deviation)

    // All zero.
    NoiseParameters() = default;
    // From the parameter record. Throws std::invalid_argument naming the key
    // when a noise level a weight is made of is not one the configuration's
    // load accepts (odometry::checkNoiseLevel; a random walk may be 0), or
    // gaugeDivisor is not finite and positive.
    explicit NoiseParameters(const odometry::Parameters& parameters);

    // Mean of the IMU-state prior: nine zeros.
    static Eigen::Matrix<float, 9, 1> zeroPriorMean();
    // Square-root weight of the IMU-state prior: diagonal, velocityPriorWeight
    // on 0-2, gyroBiasPriorWeight on 3-5, accBiasPriorWeight on 6-8.
    Eigen::Matrix<float, 9, 9> imuStatePriorInformation() const;
    // Velocity-only prior: zeroVelocityWeight on diagonal 0-2, zero elsewhere.
    Eigen::Matrix<float, 9, 9> velocityPriorInformation() const;
};

}  // namespace optimization
}  // namespace slam

#endif
