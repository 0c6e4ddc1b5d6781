#include "slam/loop_closure/re_recognition.hpp"

namespace slam {

bool ReRecognition::hasDebugOutput(const Map&, const KeyFrame&, const Camera&) const { return false; }

cv::Mat ReRecognition::debugImage(const cv::Mat& image) const { return image.clone(); }

}  // namespace slam

#include <stdexcept>

namespace slam {
std::unique_ptr<ReRecognition> ReRecognition::build(const odometry::Parameters&, DebugPublisher*) {
    throw std::logic_error("ReRecognition: not built yet");
}
}  // namespace slam
