// Drawing of input frame sets into one composite 8-bit colour picture for
// a person to look at, with the rectangle of each camera's picture in it. A
// drawing is an odometry::FrameVisualization whose `image` and
// `cameraRectangles` are filled (its other members stay empty for the
// odometry's debug drawing); the front door attaches it to the frame set.
//
// The helper keeps a render target, the canvas of the latest drawing, of
// which createRenderTarget makes a bitmap of the same size and type.
// Rectangles of visualizeImage, visualizeStereo, visualizeRgbd and
// visualizeDepth are cells of the helper's size (width x height), not of the
// images; visualizeFrameSet lays the frames out at their own size.
//
// Depth becomes grey as value · depthScale · 63.75, saturated: with
// depthScale in metres per unit, 4 m is white and 2 m grey 128 (halves round
// to even).
#ifndef QUORVANE_FRONT_DOOR_VISUALIZATION_HELPER_HPP
#define QUORVANE_FRONT_DOOR_VISUALIZATION_HELPER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/engine_bitmap.hpp"

namespace api {

class FrameVisualizationVisualizer {
public:
    virtual ~FrameVisualizationVisualizer();
    // A bitmap of the latest drawing's size and type, pixels not copied.
    // Throws "The VIDEO visualization render target must not be created
    // before first output from VIO API." before any drawing.
    virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
};

// Not thread-safe: one helper serves the thread of the frame inputs; its
// buffers keep the size of the call that made them.
class VisualizationHelper : public FrameVisualizationVisualizer {
public:
    // A copy of the image, rectangle (0, 0, width, height). The first drawing
    // of a helper makes a four-channel render target of the image's size.
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeImage(std::shared_ptr<util::Bitmap> image) = 0;
    // The pair laid out by tracker.stereoVisualizationLayout modulo 4: 0 first
    // left of second, 1 second above first, 2 second left of first, 3 first
    // above second; the rectangles in the order first, second. Images whose
    // sides do not fit together fail with OpenCV's error.
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeStereo(
        std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) = 0;
    // The frame set's VIO frames (all frames when it has none) in a grid of
    // cells of the largest frame size: 1 frame 1 x 1, 2 frames 2 x 1, 3-4
    // 2 x 2, 5-6 3 x 2, 7-9 3 x 3 (columns x rows), frames 0, 1 in the first
    // row, 2, 3 in the second, 4, 5 in the third column, 6-8 in the third
    // row. Each picture (colour bitmap, else bitmap; depth as grey) is drawn
    // at the top left of its cell when its size is the frame's; missing
    // frames get a whole cell and stay black. More than 9 or no frames:
    // std::out_of_range ("invalid array<T, N> subscript").
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(tracker::FrameSet& frameSet) = 0;
    // Colour and depth drawn as a stereo pair (unaligned or differently sized
    // ones first placed at the top left of black pictures of the larger
    // size); aligned, the depth's rectangle is empty. Needs useStereo and two
    // pictures: internal checks x:189, x:190 (colour empty), x:191 (depth
    // empty).
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeRgbd(
        const cv::Mat& color, const cv::Mat& depth, double depthScale, bool aligned) = 0;
    // A depth (cropped to the cell size; the first crop of a larger depth
    // warns "NOTE: depth image is cropped in visualization" once) beside a
    // black cell; with useSlam a second row holds the grey pair `first`,
    // `second` when both are given. Without depth or useStereo: the depth
    // alone, or a black cell.
    virtual std::unique_ptr<odometry::FrameVisualization> visualizeDepth(const cv::Mat& depth, double depthScale,
        bool aligned, const util::Bitmap* first, const util::Bitmap* second) = 0;
};

// Drawings of width x height cells; the parameters are not owned.
std::unique_ptr<VisualizationHelper> buildVisualizationHelper(
    int width, int height, const odometry::Parameters* parameters);

}  // namespace api

#endif
