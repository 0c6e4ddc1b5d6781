/*
 * Fills the viewing fields of descriptor observations and attaches an odometry track's descriptors
 * to a map point. One descriptor is added per valid side of the feature, with its direction and
 * log-distance seen from that side's camera.
 */
#include "slam/mapping/descriptor_view.hpp"

#include <cmath>

#include "tracker/cameras/camera.hpp"

namespace slam {

void setViewFields(DescriptorObservation& values, const Eigen::Vector3d& position, const Eigen::Vector3d& cameraCentre,
    double focalLength) {
    const Eigen::Vector3f d = (position - cameraCentre).cast<float>();
    const float length = d.norm();
    // For example, a length of 10 with focal length 500 and scale 1 gives ratio 0.02, so the term
    // is ln 0.02 ≈ -3.91.
    const float ratio = length / (static_cast<float>(focalLength) * values.scale);
    // log is taken only for a positive ratio; a NaN ratio also fails the ratio > 0 test and is
    // reset below.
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

void addTrackDescriptors(Map& map, int mapPointId, const tracker::Feature& feature,
    const tracker::TrackDescriptorStore& store, std::size_t entry, const std::vector<util::SE3>& cameraPoses,
    const std::vector<const tracker::Frame*>& frames) {
    const auto pair = store.observationPairAt(entry);
    const Eigen::Vector3d position = map.mapPoint(mapPointId).position;
    // j selects the feature's first or second point, each with its own camera and store side.
    for (int j = 0; j < 2; ++j) {
        const auto& side = j == 0 ? pair.first : pair.second;
        // A side is skipped when the feature point is invalid or the store holds no observation
        // for it.
        if (!tracker::Feature::isValid(feature.status[j]) || !side) continue;
        // The camera index selects both the world pose and the focal length; at() throws for an
        // index outside either list.
        const auto c = static_cast<std::size_t>(feature.cameraIndex[j]);
        DescriptorObservation values = side->observation();
        setViewFields(values, position, cameraPoses.at(c).translation, frames.at(c)->camera->getFocalLength());
        map.addDescriptor(mapPointId, values, side->descriptor(), store.descriptorBytes());
    }
}

}  // namespace slam
