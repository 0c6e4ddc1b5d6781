// Simulated occlusion of a sample's camera images.
#ifndef QUORVANE_REPLAY_IMAGE_SCALING_HPP
#define QUORVANE_REPLAY_IMAGE_SCALING_HPP

#include <map>
#include <memory>

#include "util/engine_bitmap.hpp"

namespace odometry {

// Replaces every image by a new bitmap holding its pixel values multiplied
// by `factor`, in the same element type (saturated to it); null and empty
// entries are passed over. The old bitmaps are not written: a sample's
// bitmaps may be shared (preloaded videos, frozen images, copies of the
// sample).
void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor);

}  // namespace odometry

#endif
