#include "slam/triangulation/map_point_creation.hpp"

#include <cmath>

namespace slam {
namespace {

// ln(scaleFactor^octave * distance / focalLength), the key point's distance
// in units of its octave's pixel size; -1 (not set) when that is not a finite
// logarithm, such as for a zero focal length.
float logDistanceTerm(float scaleFactor, int octave, float distance, float focalLength) {
    const float ratio = std::pow(scaleFactor, static_cast<float>(octave)) * distance / focalLength;
    const float term = std::log(ratio);
    return std::isfinite(term) ? term : -1.0f;
}

}  // namespace

MapPointObservation& createMapPointFrom(Map& map, int id, const MapPointSource& source) {
    const util::SE3 world_T_camera = source.keyFrame.mapPose * source.camera.pose.inverse();
    MapPoint& point = map.createMapPoint(id);
    point.position = world_T_camera.transformPoint(source.point_camera);

    Eigen::Vector3f direction = (point.position - world_T_camera.translation).cast<float>();
    const float length = direction.norm();
    if (length > 0) direction /= length;
    const float distance = static_cast<float>(source.point_camera.norm());

    DescriptorObservation values;
    values.directionX = direction.x();
    values.directionY = direction.y();
    values.directionZ = direction.z();
    values.scale = 0;
    for (const DescriptorRef descriptor : source.keyPoints.descriptorsOf(source.keyPoint)) {
        values.logDistance = logDistanceTerm(source.scaleFactor, descriptor.level, distance, source.focalLength);
        map.addDescriptor(id, values, descriptor.bytes, descriptor.length);
    }
    return map.addObservation(source.keyFrame.id, id);
}

}  // namespace slam
