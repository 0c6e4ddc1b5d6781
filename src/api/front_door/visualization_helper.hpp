// Drawing of input frame sets into one composite picture for the debug
// display, kept with the frame set as its odometry::FrameVisualization.
//
// This build has the interface only: every drawing returns no record and
// createRenderTarget fails as it does before a first drawing.
#ifndef QUORVANE_API_FRONT_DOOR_VISUALIZATION_HELPER_HPP
#define QUORVANE_API_FRONT_DOOR_VISUALIZATION_HELPER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"

namespace api {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer();
    // A bitmap of the latest drawing's size and type, pixels not copied.
    // Throws "The VIDEO visualization render target must not be created
    // before first output from VIO API." before any drawing.
    virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
};

// Not thread-safe: one helper serves the thread of the frame inputs.
class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeImage(std::shared_ptr<util::Bitmap> image) = 0;
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeStereo(
        std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) = 0;
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(tracker::FrameSet& frameSet) = 0;
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeRgbd(
        const cv::Mat& color, const cv::Mat& depth, double depthScale, bool aligned) = 0;
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeDepth(
        const cv::Mat& depth, double depthScale, bool aligned, util::Bitmap* first, util::Bitmap* second) = 0;
};

// Drawings of width x height cells; the parameters are not owned.
std::unique_ptr<VisualizationHelper> buildVisualizationHelper(
    int width, int height, const odometry::Parameters* parameters);

}  // namespace api

#endif
