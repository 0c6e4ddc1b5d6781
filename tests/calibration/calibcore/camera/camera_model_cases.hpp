// Typical parameters and points of the seven calibration camera models,
// shared by their suites.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_CAMERA_CAMERA_MODEL_CASES_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_CAMERA_CAMERA_MODEL_CASES_HPP

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/double_sphere_camera.hpp"
#include "calibcore/camera/extended_unified_camera.hpp"
#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "calibcore/camera/kannala_brandt_camera4.hpp"
#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "calibcore/camera/unified_camera.hpp"

namespace test {

// Parameters of a 640x480 camera of each model, with distortion strong
// enough that every term matters.
inline Eigen::VectorXd typicalParameters(const char* model) {
    const std::string name = model;
    Eigen::VectorXd p;
    if (name == "pinhole") {
        p.resize(4);
        p << 400, 410, 320, 240;
    } else if (name == "ucm") {
        p.resize(5);
        p << 300, 310, 320, 240, 0.6;
    } else if (name == "eucm") {
        p.resize(6);
        p << 300, 310, 320, 240, 0.6, 1.2;
    } else if (name == "ds") {
        p.resize(6);
        p << 300, 310, 320, 240, -0.2, 0.6;
    } else if (name == "kb4") {
        p.resize(8);
        p << 300, 310, 320, 240, 0.05, -0.01, 0.002, -0.0005;
    } else if (name == "pinhole-radtan8") {
        p.resize(12);
        p << 400, 410, 320, 240, -0.2, 0.05, 0.001, -0.002, -0.003, 0.1, 0.01, 0.002;
    } else {  // kb18
        p.resize(22);
        p << 300, 310, 320, 240,          // fx, fy, cx, cy
            0.05, -0.01, 0.002, -0.0005,  // k1..k4
            0.01, -0.002, 0.001,          // l1..l3
            0.005, 0.001, -0.001,         // m1..m3
            0.1, -0.05, 0.02, 0.03,       // i1..i4
            -0.04, 0.05, 0.01, -0.02;     // j1..j4
    }
    return p;
}

template <typename Model>
Model typicalModel() {
    return Model(typicalParameters(Model::model_name()).template cast<typename Model::Scalar>());
}

// Seven points on a ring `angle` (radians) off the optical axis, at several
// depths and azimuths.
inline void addRing(std::vector<Eigen::Vector4d>& points, double angle) {
    for (int k = 0; k < 7; ++k) {
        const double azimuth = 0.3 + k * 0.9;
        const double depth = 0.5 + 0.7 * k;
        points.emplace_back(depth * std::sin(angle) * std::cos(azimuth), depth * std::sin(angle) * std::sin(azimuth),
            depth * std::cos(angle), 1);
    }
}

// Points in front of the camera on rings up to `maxAngle` (radians) off the
// optical axis, the axis included.
inline std::vector<Eigen::Vector4d> pointsWithin(double maxAngle) {
    std::vector<Eigen::Vector4d> points;
    points.emplace_back(0, 0, 2, 1);
    for (double fraction : {0.05, 0.35, 0.7, 1.0}) addRing(points, fraction * maxAngle);
    return points;
}

// The largest angle off the axis at which each model is exercised: the
// perspective models within their useful range, the fisheye ones beyond 60
// degrees; kb18 only where its unprojection can start (a normalised pixel
// inside the unit disc).
inline double usefulAngle(const char* model) {
    const std::string name = model;
    if (name == "pinhole") return 0.9;
    if (name == "pinhole-radtan8") return 0.7;
    if (name == "kb18") return 0.75;
    return 1.2;
}

// The largest angle off the axis, beyond 90 degrees, at which the models
// that see past the sideways direction are exercised, with their typical
// parameters: ucm and eucm (alpha 0.6, valid to 131.8 degrees) to 120
// degrees, ds (valid to 122.9) to 112, kb4 (valid everywhere; its typical
// polynomial rises up to 2.1 rad) to 103, where three Newton steps from
// theta = r still come within 1e-7. 0 for the models that stop at 90 degrees.
inline double wideAngle(const char* model) {
    const std::string name = model;
    if (name == "ucm" || name == "eucm") return 2.09;
    if (name == "ds") return 1.95;
    if (name == "kb4") return 1.8;
    return 0;
}

// Points behind the sideways direction: rings from 92 degrees off the axis
// up to `maxAngle` (radians).
inline std::vector<Eigen::Vector4d> pointsBeyondSideways(double maxAngle) {
    std::vector<Eigen::Vector4d> points;
    const double first = 1.6;
    for (double fraction : {0.0, 0.4, 0.8, 1.0}) addRing(points, first + fraction * (maxAngle - first));
    return points;
}

}  // namespace test

#endif
