/*
 * Supplies a VisualizationHelper that produces no drawings: each visualize call returns a null
 * record and createRenderTarget always throws. buildVisualizationHelper ignores its size and
 * parameters and returns a new instance on each call.
 */
#include "api/front_door/visualization_helper.hpp"

#include "util/error.hpp"

namespace api {
namespace {

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    std::unique_ptr<util::Bitmap> createRenderTarget() override {
        // util::throwError runs unconditionally, so this implementation never yields a render
        // target, no matter how many visualize calls came before.
        util::throwError("The VIDEO visualization render target must not be created before first output from VIO API.");
    }
    std::unique_ptr<odometry::FrameVisualization> visualizeImage(std::shared_ptr<util::Bitmap>) override {
        // A null record means the caller gets no FrameVisualization to keep with the frame set.
        return nullptr;
    }
    std::unique_ptr<odometry::FrameVisualization> visualizeStereo(
        std::shared_ptr<util::Bitmap>, std::shared_ptr<util::Bitmap>) override {
        return nullptr;
    }
    std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(tracker::FrameSet&) override { return nullptr; }
    std::unique_ptr<odometry::FrameVisualization> visualizeRgbd(const cv::Mat&, const cv::Mat&, double, bool) override {
        return nullptr;
    }
    std::unique_ptr<odometry::FrameVisualization> visualizeDepth(
        const cv::Mat&, double, bool, util::Bitmap*, util::Bitmap*) override {
        return nullptr;
    }
};

}  // namespace

FrameVisualizationVisualizer::~FrameVisualizationVisualizer() = default;

// Width, height and parameters are unnamed and unused, and each call builds a separate helper.
std::unique_ptr<VisualizationHelper> buildVisualizationHelper(int, int, const odometry::Parameters*) {
    return std::make_unique<VisualizationHelperImplementation>();
}

}  // namespace api
