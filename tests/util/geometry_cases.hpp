// Hard rotation inputs shared by the geometry suites: identity, tiny angles,
// ordinary ones, and rotations at or near π where conversions switch branch.
#ifndef QUORVANE_TESTS_UTIL_GEOMETRY_CASES_HPP
#define QUORVANE_TESTS_UTIL_GEOMETRY_CASES_HPP

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace test {

struct RotationCase {
    std::string name;
    Eigen::Vector3d phi;  // rotation vector, |phi| <= π
};

inline std::vector<RotationCase> hardRotations() {
    const double pi = 3.141592653589793;
    const Eigen::Vector3d tilted = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
    return {
        {"identity", Eigen::Vector3d::Zero()},
        {"tiny_1e-12", 1e-12 * tilted},
        {"tiny_1e-7", 1e-7 * tilted},
        {"small_1e-3", 1e-3 * tilted},
        {"ordinary", Eigen::Vector3d(0.4, -1.1, 0.25)},
        {"half_pi_z", Eigen::Vector3d(0, 0, pi / 2)},
        {"near_pi", (pi - 1e-6) * tilted},
        {"pi_x", Eigen::Vector3d(pi, 0, 0)},
        {"pi_y", Eigen::Vector3d(0, pi, 0)},
        {"pi_z", Eigen::Vector3d(0, 0, pi)},
        {"pi_tilted", pi * tilted},
    };
}

// Scalar-specific comparison tolerance: a few hundred ulps of the scalar.
template <typename T>
double tolerance() {
    return sizeof(T) == sizeof(float) ? 2e-5 : 1e-12;
}

}  // namespace test

#endif
