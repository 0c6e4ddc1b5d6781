#include "replay/image_scaling.hpp"

namespace odometry {

void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor) {
    for (auto& entry : images) {
        if (!entry.second || entry.second->empty()) continue;
        cv::Mat& mat = entry.second->asMat();
        mat.convertTo(mat, -1, factor, 0.0);
    }
}

}  // namespace odometry
