/*
 * Builds, for each distorted camera and image size, a pinhole camera and a pixel remap that turn
 * the camera's images into undistorted ones. The constructor first decides whether there is any
 * distortion and builds a pinhole at the mean focal length. With that pinhole it measures where
 * the distorted borders land, then rebuilds the pinhole with the focal length scaled so the
 * 95th-percentile border point reaches the image edge, and precomputes the remap. undistort
 * applies the remap and carries sparse features and markers over by the same reprojection. A
 * camera without distortion passes its frames through unchanged.
 */
#include "slam/mapper_output/key_frame_undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <opencv2/core.hpp>
#include <quorvane/bitmap.hpp>

#include "api/camera_impl.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace slam {
namespace {

// Codes passed to throwCheckFailure: bad constructor arguments, a scale that is not positive and
// finite, and an image that does not fit.
constexpr int kBadUndistorter = 3401;
constexpr int kBadScale = 3402;
constexpr int kBadImage = 3403;

bool hasDistortion(const quorvane::Camera& camera) {
    // Only engine cameras with a model can be tested; any other camera counts as having no
    // distortion.
    const auto* engineCamera = dynamic_cast<const api::CameraImpl*>(&camera);
    if (!engineCamera || !engineCamera->model()) return false;
    const tracker::Camera::Parameters parameters = engineCamera->model()->getParameters();
    // Distorted when parameters.model is not 0 or the coefficient list is not empty.
    return parameters.model != 0 || !parameters.distortionCoefficients.empty();
}

// The value at the 95th percentile of `values` in the given order.
float percentile95(std::vector<float>& values, bool ascending) {
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // The index is (n − 1)·0.95, truncated: 641 values give index 608. The caller never passes an
    // empty vector.
    const float position = static_cast<float>(values.size() - 1) * 0.95f;
    return values[static_cast<std::size_t>(position)];
}

}  // namespace

Undistorter::Undistorter(std::shared_ptr<const quorvane::Camera> camera, int width, int height, bool eightBit)
    : distortedCamera_(std::move(camera)), width_(width), height_(height), eightBit_(eightBit) {
    if (width < 1 || height < 1 || !distortedCamera_) util::throwCheckFailure(kBadUndistorter);
    distorted_ = hasDistortion(*distortedCamera_);
    if (!distorted_) return;
    const auto K = distortedCamera_->getIntrinsicMatrix();
    // The mean of fx and fy, so the pinhole has square pixels.
    const double focalLength = (K[0][0] + K[1][1]) / 2.0;
    // This order is needed: computeScale reprojects through the scale-1 pinhole built here, and
    // the map must then use the rescaled one.
    buildUndistortedCamera(focalLength);
    computeScale();
    buildUndistortedCamera(scale_ * focalLength);
    initUndistortionMap();
}

Undistorter::~Undistorter() = default;

void Undistorter::buildUndistortedCamera(double focalLength) {
    tracker::Camera::Parameters pinhole;
    pinhole.focalLengthX = focalLength;
    pinhole.focalLengthY = focalLength;
    // Integer halves: a width of 641 puts the principal point at 320.
    pinhole.principalPointX = width_ / 2;
    pinhole.principalPointY = height_ / 2;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(pinhole, width_, height_);
    undistortedCamera_ = std::make_shared<api::CameraImpl>(std::move(model));
}

bool Undistorter::reproject(const quorvane::PixelCoordinates& in, quorvane::PixelCoordinates& out) const {
    quorvane::Vector3d ray{0.0, 0.0, 0.0};
    // Fails if either conversion fails or yields a non-finite pixel.
    return distortedCamera_->pixelToRay(in, ray) && undistortedCamera_->rayToPixel(ray, out) && std::isfinite(out.x) &&
        std::isfinite(out.y);
}

// Where the distorted image's borders land in the scale-1 undistorted image;
// border pixels that do not convert are left out.
void Undistorter::computeScale() {
    const auto border = [this](bool horizontal, int fixed, bool ascending) {
        // scratch_ is reused for each of the four borders and cleared first.
        scratch_.clear();
        const int count = horizontal ? width_ : height_;
        for (int i = 0; i < count; ++i) {
            const float a = static_cast<float>(i), b = static_cast<float>(fixed);
            quorvane::PixelCoordinates mapped{0.0f, 0.0f};
            if (!reproject(horizontal ? quorvane::PixelCoordinates{a, b} : quorvane::PixelCoordinates{b, a}, mapped)) {
                continue;
            }
            // Only the coordinate across the border is kept: y for the top and bottom rows, x for
            // the left and right columns.
            scratch_.push_back(horizontal ? mapped.y : mapped.x);
        }
        // Top and left sort ascending, bottom and right descending, so the 95th percentile lies
        // near the innermost landing point. The ±2 below moves it 2 pixels further in.
        return scratch_.empty() ? std::nanf("") : percentile95(scratch_, ascending);
    };
    const float top = border(true, 0, true) + 2.0f;
    const float bottom = border(true, height_ - 1, false) - 2.0f;
    const float left = border(false, 0, true) + 2.0f;
    const float right = border(false, width_ - 1, false) - 2.0f;
    const float hw = static_cast<float>(width_) / 2.0f, hh = static_cast<float>(height_) / 2.0f;
    // The share of the half-width left between the centre and the border: width 640 with left at
    // 40 gives (320 − 40)/320 = 0.875. If that is the smallest share, the scale is 1/0.875 ≈ 1.14.
    const float eLeft = (hw - left) / hw;
    const float eRight = (right - static_cast<float>(width_) - 1.0f + hw) / hw;
    const float eBottom = (bottom - static_cast<float>(height_) - 1.0f + hh) / hh;
    const float eTop = (hh - top) / hh;
    const float smallest = std::min({eLeft, eRight, eBottom, eTop});
    if (std::isnan(eLeft + eRight + eBottom + eTop)) return;  // a border without any mapped pixel: keep 1
    scale_ = 1.0 / static_cast<double>(smallest);
    // A negative smallest share gives a negative scale, and so the check failure.
    if (!(scale_ > 0.0) || !std::isfinite(scale_)) util::throwCheckFailure(kBadScale);
}

void Undistorter::initUndistortionMap() {
    const auto mapping = [this](int x, int y) {
        quorvane::Vector3d ray{0.0, 0.0, 0.0};
        // (-1, -1) is returned for an output pixel with no source: no ray, a ray not pointing
        // forward, or a failed or non-finite projection.
        quorvane::PixelCoordinates pixel{-1.0f, -1.0f};
        const quorvane::PixelCoordinates target{static_cast<float>(x), static_cast<float>(y)};
        if (undistortedCamera_->pixelToRay(target, ray) && ray.z > 0.0 && distortedCamera_->rayToPixel(ray, pixel) &&
            std::isfinite(pixel.x) && std::isfinite(pixel.y)) {
            return util::ImageRemap::Point{pixel.x, pixel.y};
        }
        return util::ImageRemap::Point{-1.0f, -1.0f};
    };
    // Output and source images both have the camera's width and height.
    remap_ = util::ImageRemap::create(width_, height_, width_, height_, mapping, eightBit_, false);
}

bool Undistorter::serves(const quorvane::Camera* camera, int width, int height) const {
    return camera == distortedCamera_.get() && width == width_ && height == height_;
}

std::shared_ptr<const quorvane::mapping::Frame> Undistorter::undistort(
    const std::shared_ptr<const quorvane::mapping::Frame>& frame) const {
    // Returns the same frame object, not a copy.
    if (!distorted_) return frame;
    quorvane::Bitmap& image = *frame->image;
    const cv::Mat source = image.asOpenCV(false);
    // An 8-bit undistorter rejects images with more than one byte per channel; a wider one takes
    // both.
    if (source.cols != width_ || source.rows != height_ || (eightBit_ && source.elemSize1() > 1)) {
        util::throwCheckFailure(kBadImage);
    }
    std::shared_ptr<quorvane::Bitmap> pixels = quorvane::Bitmap::create(width_, height_, image.getColorFormat());
    cv::Mat target = pixels->asOpenCV(false);
    // Row strides come from each Mat, together with the source's channel count and bytes per
    // channel.
    remap_->applyStrided(source.data, source.step[0], source.channels(), static_cast<int>(source.elemSize1()),
        target.data, target.step[0]);

    auto result = std::make_shared<quorvane::mapping::Frame>();
    result->cameraPose = frame->cameraPose;
    // The pose is kept but its camera is swapped for the pinhole, so the result's pixel
    // coordinates refer to the pinhole.
    result->cameraPose.camera = undistortedCamera_;
    result->image = std::move(pixels);
    result->depthScale = frame->depthScale;
    for (const quorvane::FeaturePoint& feature : frame->sparseFeatures) {
        quorvane::FeaturePoint moved = feature;
        // A feature whose point fails to reproject is dropped.
        if (reproject(feature.pixelCoordinates, moved.pixelCoordinates)) result->sparseFeatures.push_back(moved);
    }
    for (const quorvane::mapping::VisualMarker& marker : frame->visualMarkers) {
        quorvane::mapping::VisualMarker moved = marker;
        bool ok = reproject(marker.center, moved.center);
        // A marker is kept only if its centre and all four corners reproject; the loop stops at
        // the first failure.
        for (int k = 0; k < 4 && ok; ++k) ok = reproject(marker.corners[k], moved.corners[k]);
        if (ok) result->visualMarkers.push_back(moved);
    }
    return result;
}

}  // namespace slam
