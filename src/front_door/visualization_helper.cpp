#include "front_door/visualization_helper.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/three_channels.hpp"

namespace api {
namespace {

// Internal checks of visualizeRgbd.
constexpr int kRgbdNeedsStereoCheck = 189;
constexpr int kRgbdColorEmptyCheck = 190;
constexpr int kRgbdDepthEmptyCheck = 191;

// Depth to 8-bit grey: value · depthScale · 63.75, saturated, so that 4 m is
// white when depthScale gives metres per unit (OpenCV rounds halves to even).
cv::Mat depthToGrey(const cv::Mat& depth, double depthScale) {
    cv::Mat grey;
    depth.convertTo(grey, CV_8U, depthScale * 63.75);
    return grey;
}

// The grey picture of an image, as three channels.
cv::Mat greyAsColour(const cv::Mat& image) {
    if (image.channels() == 1) return util::threeChannels(image);
    cv::Mat grey;
    cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    return util::threeChannels(grey);
}

cv::Mat toFourChannels(const cv::Mat& image) {
    cv::Mat out;
    if (image.channels() == 1) {
        cv::cvtColor(image, out, cv::COLOR_GRAY2BGRA);
    } else if (image.channels() == 3) {
        cv::cvtColor(image, out, cv::COLOR_BGR2BGRA);
    } else {
        out = image;
    }
    return out;
}

// A bitmap over the matrix's pixels (not copied; the matrix must outlive it).
std::shared_ptr<util::Bitmap> wrap(cv::Mat& mat) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    bitmap->setReference(
        mat.cols, mat.rows, mat.channels(), util::fromCvDepth(mat.depth()), mat.data, static_cast<int>(mat.step[0]));
    return bitmap;
}

// Columns x rows of the grid of n frames (1 to 9) and the cell of each frame.
struct GridCell {
    int column;
    int row;
};
constexpr std::array<GridCell, 9> kCells = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

cv::Size gridSize(std::size_t n) {
    if (n == 1) return {1, 1};
    if (n == 2) return {2, 1};
    if (n <= 4) return {2, 2};
    if (n <= 6) return {3, 2};
    return {3, 3};
}

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height, const odometry::Parameters* parameters)
        : parameters_(parameters), width_(width), height_(height) {}

    std::unique_ptr<util::Bitmap> createRenderTarget() override {
        if (renderTarget_.empty()) {
            util::throwError(
                "The VIDEO visualization render target must not be created before first output from VIO API.");
        }
        return util::Bitmap::createLike(renderTarget_);
    }

    std::unique_ptr<odometry::FrameVisualization> visualizeImage(std::shared_ptr<util::Bitmap> image) override {
        const cv::Mat& pixels = image->asMat();
        if (renderTarget_.empty()) setRenderTarget(cv::Mat(pixels.rows, pixels.cols, CV_8UC4), true);
        auto record = std::make_unique<odometry::FrameVisualization>();
        record->cameraRectangles = {cell(0, 0)};
        record->image = pixels.clone();
        return record;
    }

    std::unique_ptr<odometry::FrameVisualization> visualizeStereo(
        std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) override {
        const cv::Mat& a = first->asMat();
        const cv::Mat& b = second->asMat();
        auto record = std::make_unique<odometry::FrameVisualization>();
        switch (stereoLayout()) {
            case 0:  // first left of second
                record->image = composite(true, a, b).clone();
                record->cameraRectangles = {cell(0, 0), cell(1, 0)};
                break;
            case 1:  // second above first
                record->image = composite(false, b, a).clone();
                record->cameraRectangles = {cell(0, 1), cell(0, 0)};
                break;
            case 2:  // second left of first
                record->image = composite(true, b, a).clone();
                record->cameraRectangles = {cell(1, 0), cell(0, 0)};
                break;
            default:  // first above second
                record->image = composite(false, a, b).clone();
                record->cameraRectangles = {cell(0, 0), cell(0, 1)};
                break;
        }
        return record;
    }

    std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(tracker::FrameSet& frameSet) override {
        tracker::FrameSet::FrameList frames;
        if (frameSet.hasAnyVioFrames()) {
            frameSet.getVioFrames(frames);
        } else {
            for (const auto& frame : frameSet.frames) frames.push_back(frame.get());
        }
        int cellWidth = 0, cellHeight = 0;
        for (const tracker::Frame* frame : frames) {
            if (!frame) continue;
            cellWidth = std::max(cellWidth, frame->getWidth());
            cellHeight = std::max(cellHeight, frame->getHeight());
        }
        if (frames.empty() || frames.size() > kCells.size()) throw std::out_of_range("invalid array<T, N> subscript");
        const cv::Size grid = gridSize(frames.size());

        auto record = std::make_unique<odometry::FrameVisualization>();
        record->image = cv::Mat::zeros(cellHeight * grid.height, cellWidth * grid.width, CV_8UC3);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int x = cellWidth * kCells[i].column;
            const int y = cellHeight * kCells[i].row;
            const tracker::Frame* frame = frames[i];
            if (!frame) {
                record->cameraRectangles.emplace_back(x, y, cellWidth, cellHeight);
                continue;
            }
            const cv::Rect rectangle(x, y, frame->getWidth(), frame->getHeight());
            record->cameraRectangles.push_back(rectangle);
            drawFrame(*frame, rectangle, record->image);
        }
        setRenderTarget(record->image, false);
        return record;
    }

    std::unique_ptr<odometry::FrameVisualization> visualizeRgbd(
        const cv::Mat& color, const cv::Mat& depth, double depthScale, bool aligned) override {
        if (!parameters_->tracker.useStereo) util::throwCheckFailure(kRgbdNeedsStereoCheck);
        if (color.empty()) util::throwCheckFailure(kRgbdColorEmptyCheck);
        if (depth.empty()) util::throwCheckFailure(kRgbdDepthEmptyCheck);
        cv::Mat greyDepth;
        cv::Mat colorUsed;
        if (aligned && color.size() == depth.size()) {
            greyDepth = depthToGrey(depth, depthScale);
            colorUsed = color;
        } else {
            const cv::Size size(std::max(color.cols, depth.cols), std::max(color.rows, depth.rows));
            fitBlack(rgbdDepth_, size, CV_8UC1);
            fitBlack(rgbdColor_, size, CV_8UC3);
            depthToGrey(depth, depthScale).copyTo(rgbdDepth_(cv::Rect(0, 0, depth.cols, depth.rows)));
            util::threeChannels(color).copyTo(rgbdColor_(cv::Rect(0, 0, color.cols, color.rows)));
            greyDepth = rgbdDepth_;
            colorUsed = rgbdColor_;
        }
        colorFour_ = toFourChannels(colorUsed);
        cv::cvtColor(greyDepth, depthFour_, cv::COLOR_GRAY2BGRA);
        std::unique_ptr<odometry::FrameVisualization> record = visualizeStereo(wrap(colorFour_), wrap(depthFour_));
        if (aligned) record->cameraRectangles[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    std::unique_ptr<odometry::FrameVisualization> visualizeDepth(const cv::Mat& depth, double depthScale, bool aligned,
        const util::Bitmap* first, const util::Bitmap* second) override {
        const int w = width_, h = height_;
        if (blackCanvas_.empty()) blackCanvas_ = cv::Mat::zeros(h, w, CV_8UC3);
        cv::Mat greyDepth;
        if (!depth.empty()) greyDepth = croppedGreyDepth(depth, depthScale, aligned);

        auto record = std::make_unique<odometry::FrameVisualization>();
        if (depth.empty() || !parameters_->tracker.useStereo) {
            record->image = depth.empty() ? blackCanvas_.clone() : util::threeChannels(greyDepth);
            setRenderTarget(blackCanvas_.clone(), true);
            record->cameraRectangles = {cell(0, 0)};
            return record;
        }
        record->cameraRectangles = {cell(0, 0), cell(1, 0)};
        const cv::Mat depthColor = util::threeChannels(greyDepth);
        if (!parameters_->slam.useSlam) {
            cv::Mat row;
            cv::hconcat(depthColor, blackCanvas_, row);
            setRenderTarget(row, true);
            record->image = row.clone();
            return record;
        }
        record->cameraRectangles.push_back(cell(0, 1));
        record->cameraRectangles.push_back(cell(1, 1));
        cv::hconcat(depthColor, blackCanvas_, firstRow_);
        if (secondRow_.empty()) secondRow_ = cv::Mat::zeros(h, 2 * w, CV_8UC3);
        if (first && second) {
            cv::hconcat(greyAsColour(first->asMat()), greyAsColour(second->asMat()), secondRow_);
        }
        record->image = composite(false, firstRow_, secondRow_).clone();
        return record;
    }

private:
    int stereoLayout() const {
        const int mode = parameters_->tracker.stereoVisualizationLayout % 4;
        return mode < 0 ? mode + 4 : mode;
    }

    // Cell (column, row) of the helper's cell size.
    cv::Rect cell(int column, int row) const { return {column * width_, row * height_, width_, height_}; }

    // `owned`: the render target's pixels belong to the helper alone, so a
    // later composite of its size may be drawn into it; a record's image
    // that becomes the render target is never drawn over.
    void setRenderTarget(const cv::Mat& target, bool owned) {
        renderTarget_ = target;
        renderTargetOwned_ = owned;
    }

    // The two images side by side or one above the other: into the render
    // target when it has the result's size and type, otherwise into a new
    // canvas, which becomes the render target when there was none. Images
    // that do not fit together fail with OpenCV's error.
    cv::Mat composite(bool sideBySide, const cv::Mat& first, const cv::Mat& second) {
        const cv::Size size = sideBySide ? cv::Size(first.cols + second.cols, first.rows)
                                         : cv::Size(first.cols, first.rows + second.rows);
        cv::Mat canvas;
        if (renderTargetOwned_ && renderTarget_.size() == size && renderTarget_.type() == first.type()) {
            canvas = renderTarget_;
        }
        if (sideBySide) {
            cv::hconcat(first, second, canvas);
        } else {
            cv::vconcat(first, second, canvas);
        }
        if (renderTarget_.empty()) setRenderTarget(canvas, true);
        return canvas;
    }

    // A frame's picture (colour bitmap, else bitmap) converted to three 8-bit
    // channels, copied into its rectangle when it fits exactly.
    static void drawFrame(const tracker::Frame& frame, const cv::Rect& rectangle, cv::Mat& image) {
        const std::shared_ptr<util::Bitmap>& picture = frame.colorBitmap ? frame.colorBitmap : frame.bitmap;
        if (!picture || picture->empty()) return;
        const cv::Mat& pixels = picture->asMat();
        const cv::Mat converted = frame.isDepthFrame() ? util::threeChannels(depthToGrey(pixels, frame.getDepthScale()))
                                                       : util::threeChannels(pixels);
        if (converted.size() != rectangle.size() || converted.type() != CV_8UC3) return;
        if ((rectangle & cv::Rect(0, 0, image.cols, image.rows)) != rectangle) return;
        converted.copyTo(image(rectangle));
    }

    // The depth as grey at the cell size: as it is when aligned and exactly
    // the cell size; otherwise its top-left part in a black cell-sized
    // buffer, made once (with a warning then when the depth is larger than
    // the cell).
    cv::Mat croppedGreyDepth(const cv::Mat& depth, double depthScale, bool aligned) {
        const int w = width_, h = height_;
        if (aligned && depth.rows == h && depth.cols == w) return depthToGrey(depth, depthScale);
        if (depthBuffer_.empty()) {
            depthBuffer_.create(h, w, CV_8UC1);
            if (depth.rows > h || depth.cols > w) util::warn("NOTE: depth image is cropped in visualization");
        }
        depthBuffer_.setTo(0);
        const cv::Rect part(0, 0, std::min(depth.cols, w), std::min(depth.rows, h));
        depthToGrey(depth(part), depthScale).copyTo(depthBuffer_(part));
        return depthBuffer_;
    }

    // `buffer` black, of at least `size` (made larger when needed).
    static void fitBlack(cv::Mat& buffer, const cv::Size& size, int type) {
        if (buffer.empty() || buffer.cols < size.width || buffer.rows < size.height) buffer.create(size, type);
        buffer.setTo(0);
    }

    const odometry::Parameters* parameters_;
    const int width_;
    const int height_;
    cv::Mat renderTarget_;
    bool renderTargetOwned_ = false;
    cv::Mat depthBuffer_;  // visualizeDepth's 8-bit depth
    cv::Mat rgbdDepth_;    // visualizeRgbd's 8-bit depth and colour canvas
    cv::Mat rgbdColor_;
    cv::Mat colorFour_;  // visualizeRgbd's four-channel colour and depth
    cv::Mat depthFour_;
    cv::Mat blackCanvas_;
    cv::Mat firstRow_;
    cv::Mat secondRow_;
};

}  // namespace

FrameVisualizationVisualizer::~FrameVisualizationVisualizer() = default;

std::unique_ptr<VisualizationHelper> buildVisualizationHelper(
    int width, int height, const odometry::Parameters* parameters) {
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

}  // namespace api
