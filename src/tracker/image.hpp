// One camera's prepared picture of a frame set, as the feature tracker uses
// it. Declared here with the operations the frame set reads; detection,
// tracking and the depth queries come with the image implementations.
#ifndef QUORVANE_TRACKER_IMAGE_HPP
#define QUORVANE_TRACKER_IMAGE_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "util/bitmap.hpp"

namespace tracker {

class DepthFrame;

class Image {
public:
    virtual ~Image();

    virtual bool hasDepth() const { return false; }
    // The prepared pixels.
    virtual const util::Bitmap* getBitmap() const = 0;
    // Throws "Quorvane error: This image type doesn't support bitmap!" unless
    // the image kind shares its bitmap.
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    virtual std::shared_ptr<util::Bitmap> getColorBitmap() const { return colorBitmap; }
    virtual void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) { colorBitmap = std::move(bitmap); }
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;

    int width = 0;
    int height = 0;
    int cameraIndex = 0;  // 0 first camera of the frame set, 1 second
    std::shared_ptr<util::Bitmap> colorBitmap;
};

// An image whose prepared pixels are one 8-bit grey OpenCV matrix.
class CpuImage : public Image {
public:
    virtual const cv::Mat& getMat() const = 0;
};

}  // namespace tracker

#endif
