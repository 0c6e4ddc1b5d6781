// The public point cloud of a key frame over the engine's cloud, sharing its
// arrays. The RGB24 colour list is built on the first request (colours are
// stored with one or three channels) and kept; not locked, like every
// mapper output service.
#ifndef QUORVANE_SLAM_MAPPER_OUTPUT_POINT_CLOUD_WRAPPER_HPP
#define QUORVANE_SLAM_MAPPER_OUTPUT_POINT_CLOUD_WRAPPER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <quorvane/mapping.hpp>

#include "util/point_cloud.hpp"

namespace slam {

class PointCloudWrapper : public quorvane::mapping::PointCloud {
public:
    // `cloud` must not be null.
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    // std::out_of_range outside the points (or the normals).
    quorvane::Vector3f getPosition(std::size_t index) const override;
    quorvane::Vector3f getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float* getPositionData() const override;
    const float* getNormalData() const override;
    const std::uint8_t* getRGB24Data() const override;

    const std::shared_ptr<const util::PointCloud>& cloud() const { return cloud_; }

private:
    std::shared_ptr<const util::PointCloud> cloud_;
    mutable std::vector<std::uint8_t> rgb24_;
};

}  // namespace slam

#endif
