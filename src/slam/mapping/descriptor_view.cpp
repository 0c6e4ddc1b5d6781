#include "slam/mapping/descriptor_view.hpp"

#include <cmath>

namespace slam {

void setViewFields(DescriptorObservation& values, const Eigen::Vector3d& position, const Eigen::Vector3d& cameraCentre,
    double focalLength) {
    const Eigen::Vector3f d = (position - cameraCentre).cast<float>();
    const float length = d.norm();
    const float ratio = length / (static_cast<float>(focalLength) * values.scale);
    const float term = ratio > 0 ? std::log(ratio) : -1.0f;
    if (!(ratio > 0) || !std::isfinite(term)) {
        values.directionX = values.directionY = values.directionZ = 0;
        values.logDistance = -1;
        return;
    }
    const Eigen::Vector3f direction = d.squaredNorm() > 0 ? Eigen::Vector3f(d / length) : d;
    values.directionX = direction.x();
    values.directionY = direction.y();
    values.directionZ = direction.z();
    values.logDistance = term;
}

}  // namespace slam
