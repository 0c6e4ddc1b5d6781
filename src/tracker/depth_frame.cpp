#include "tracker/depth_frame.hpp"

namespace tracker {

DepthFrame::~DepthFrame() = default;

}  // namespace tracker
