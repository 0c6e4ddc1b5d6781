// Simulated occlusion of a sample's camera images.
#ifndef QUORVANE_REPLAY_IMAGE_SCALING_HPP
#define QUORVANE_REPLAY_IMAGE_SCALING_HPP

#include <map>
#include <memory>

#include "util/bitmap.hpp"

namespace odometry {

// Multiplies the pixel values of every image in place by `factor`, keeping
// each element type (saturated to it); null and empty entries are passed over.
void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor);

}  // namespace odometry

#endif
