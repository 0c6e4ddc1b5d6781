/*
 * Each image is scaled into a freshly allocated bitmap so that bitmaps shared by other samples
 * stay unchanged.
 */
#include "replay/image_scaling.hpp"

namespace odometry {

void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor) {
    for (auto& entry : images) {
        if (!entry.second || entry.second->empty()) continue;
        const cv::Mat& source = entry.second->asMat();
        std::shared_ptr<util::Bitmap> scaled = util::Bitmap::createLike(source);
        // An rtype of -1 keeps the source element type, and convertTo saturates each scaled value
        // to that type.
        source.convertTo(scaled->asMat(), -1, factor, 0.0);
        entry.second = std::move(scaled);
    }
}

}  // namespace odometry
