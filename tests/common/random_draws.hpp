// Random vectors whose components are drawn in order. Written as the
// arguments of one call, as in Eigen::Vector3d(d(rng), d(rng), d(rng)), the
// draws are taken in an order the compiler chooses, so a test's scene would
// depend on the compiler; here each component is drawn into a variable of
// its own, x first.
#ifndef QUORVANE_TESTS_COMMON_RANDOM_DRAWS_HPP
#define QUORVANE_TESTS_COMMON_RANDOM_DRAWS_HPP

#include <Eigen/Core>

namespace test {

template <class Distribution, class Engine>
Eigen::Vector2d drawVector2(Distribution& distribution, Engine& engine) {
    const double x = distribution(engine);
    const double y = distribution(engine);
    return Eigen::Vector2d(x, y);
}

template <class Distribution, class Engine>
Eigen::Vector3d drawVector3(Distribution& distribution, Engine& engine) {
    const double x = distribution(engine);
    const double y = distribution(engine);
    const double z = distribution(engine);
    return Eigen::Vector3d(x, y, z);
}

}  // namespace test

#endif
