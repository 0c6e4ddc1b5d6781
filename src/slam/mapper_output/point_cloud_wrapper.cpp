/*
 * Adapts the engine's util::PointCloud to the public point cloud. Sizes and single-element reads
 * are forwarded to the shared cloud. Positions and normals are handed out as pointers into the
 * cloud's own arrays. Colours go through colors.getRgb, and the packed RGB24 list is built on the
 * first getRGB24Data call and kept in rgb24_.
 */
#include "slam/mapper_output/point_cloud_wrapper.hpp"

#include <stdexcept>

namespace slam {
namespace {

// Without padding, front().data() can be read as one packed x, y, z float triple per point by the
// data accessors below.
static_assert(sizeof(Eigen::Vector3f) == 3 * sizeof(float), "points are handed out as packed float triples");

quorvane::Vector3f toPublic(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud) : cloud_(std::move(cloud)) {
    if (!cloud_) throw std::invalid_argument("PointCloudWrapper: null cloud");
}

std::size_t PointCloudWrapper::size() const { return cloud_->points.size(); }

bool PointCloudWrapper::empty() const { return cloud_->points.empty(); }

bool PointCloudWrapper::hasNormals() const { return !cloud_->normals.empty(); }

bool PointCloudWrapper::hasColors() const { return !cloud_->colors.empty(); }

quorvane::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    // at() throws std::out_of_range for an index past the points, so there is no silent
    // out-of-bounds read.
    return toPublic(cloud_->points.at(index));
}

quorvane::Vector3f PointCloudWrapper::getNormal(std::size_t index) const { return toPublic(cloud_->normals.at(index)); }

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    // The value starts at zero before getRgb fills it.
    std::array<std::uint8_t, 3> rgb{0, 0, 0};
    cloud_->colors.getRgb(index, rgb.data());
    return rgb;
}

const float* PointCloudWrapper::getPositionData() const {
    return cloud_->points.empty() ? nullptr : cloud_->points.front().data();
}

const float* PointCloudWrapper::getNormalData() const {
    return cloud_->normals.empty() ? nullptr : cloud_->normals.front().data();
}

const std::uint8_t* PointCloudWrapper::getRGB24Data() const {
    // Without colours the result is null and nothing is cached.
    if (!hasColors()) return nullptr;
    // The list is filled only while the cache is empty, so later calls return the same buffer. For
    // two colours it holds six bytes: r0 g0 b0 r1 g1 b1.
    if (rgb24_.empty()) {
        const std::size_t n = cloud_->colors.size();
        rgb24_.reserve(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::array<std::uint8_t, 3> rgb = getRGB24(i);
            rgb24_.insert(rgb24_.end(), rgb.begin(), rgb.end());
        }
    }
    return rgb24_.data();
}

}  // namespace slam
