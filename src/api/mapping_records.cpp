// Destructors of the public mapping records (include/quorvane/mapping.hpp).
// The frame set's members release its four frames in reverse order of
// declaration; the point cloud and mesh interfaces hold no data.
#include <quorvane/mapping.hpp>

namespace quorvane::mapping {

FrameSet::~FrameSet() = default;
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;

}  // namespace quorvane::mapping
