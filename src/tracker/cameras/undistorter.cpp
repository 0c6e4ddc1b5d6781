#include "tracker/cameras/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"

namespace tracker {
namespace {

// Cameras whose focal lengths differ by more than this are not the camera the
// mapping was built for.
constexpr double kFocalLengthTolerance = 1e-6;

class UndistorterImpl : public Undistorter {
public:
    explicit UndistorterImpl(std::shared_ptr<const Camera> target) : targetCamera_(std::move(target)) {
        targetCamera_->getSize(targetWidth_, targetHeight_);
    }

    const Camera* getTargetCamera() const override { return targetCamera_.get(); }

    Result undistort(const util::Bitmap& image, std::shared_ptr<const Camera> imageCamera) override {
        if (image.getDataType() != util::Bitmap::DataType::UINT8 && image.getDataType() != util::Bitmap::DataType::INT8)
            util::throwError("Undistorter needs 8-bit images");
        ensurePool(image.getChannelCount());
        std::shared_ptr<util::Bitmap> output = pool_->acquire();
        ensureMapping(image, std::move(imageCamera));
        remap_->applyStrided(image.getData(), image.getStride(), image.getChannelCount(), 1, output->getMutableData(),
            output->getStride());
        return {targetCamera_, output};
    }

private:
    // The pooled bitmaps carry the channel count of the images written into
    // them; a new count gets a new pool (results already handed out stay valid).
    void ensurePool(int channels) {
        if (pool_ && channels == poolChannels_) return;
        const int width = targetWidth_;
        const int height = targetHeight_;
        pool_ = std::make_unique<util::Allocator<util::Bitmap>>(
            // Not zeroed: every remap writes each pixel of its output.
            [width, height, channels] {
                return util::Bitmap::createWithType(width, height, channels, util::Bitmap::DataType::UINT8);
            },
            "Undistorter image", 0);
        poolChannels_ = channels;
    }

    // The mapping belongs to the first image's size and camera. An image of
    // another size cannot use it (its source pixels would be read out of
    // bounds), so the mapping is rebuilt for that image and its camera.
    void ensureMapping(const util::Bitmap& image, std::shared_ptr<const Camera> imageCamera) {
        const bool sameSize =
            remap_ && remap_->sourceWidth() == image.getWidth() && remap_->sourceHeight() == image.getHeight();
        if (sameSize) {
            if (imageCamera) {
                const double diff = std::abs(sourceCamera_->getFocalLength() - imageCamera->getFocalLength());
                if (diff > kFocalLengthTolerance)
                    util::warnf("Per-frame camera parameters ignored in undistortion (diff %g)", diff);
            }
            return;
        }
        if (!imageCamera) util::throwError("Undistorter needs the camera of the image");
        sourceCamera_ = std::move(imageCamera);
        remap_ = util::ImageRemap::createFromRows(
            image.getWidth(), image.getHeight(), targetWidth_, targetHeight_, rowMapping(), true, false);
    }

    // Target pixel (x, y) shows the source pixel of the target camera's ray
    // through it, or (-1, -1) where either camera fails. Computed a row at a
    // time: for a distortion-free pinhole target (the usual one) the row's
    // rays lie on a line, origin + step * x, that the source camera projects
    // in one call (any positive ray length projects alike).
    util::ImageRemap::RowMapping rowMapping() const {
        const Camera& source = *sourceCamera_;
        const Camera& target = *targetCamera_;
        const int width = targetWidth_;
        const Camera::Parameters intrinsics = target.getParameters();
        if (intrinsics.model == 0 && intrinsics.distortionCoefficients.empty()) {
            const Eigen::Matrix3d rotation = target.getRotation();
            const Eigen::Vector3d step = rotation.col(0) / intrinsics.focalLengthX;
            const Eigen::Vector3d firstColumn =
                rotation.col(0) * (-intrinsics.principalPointX / intrinsics.focalLengthX);
            const double principalPointY = intrinsics.principalPointY;
            const double focalLengthY = intrinsics.focalLengthY;
            return [&source, rotation, step, firstColumn, principalPointY, focalLengthY, width](int y, float* xy) {
                const double row = (static_cast<double>(y) - principalPointY) / focalLengthY;
                const Eigen::Vector3d origin = firstColumn + rotation.col(1) * row + rotation.col(2);
                source.rayLineToPixels(origin, step, width, xy);
            };
        }
        return [&source, &target, width](int y, float* xy) {
            for (int x = 0; x < width; ++x) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                if (target.pixelToRay(Eigen::Vector2d(x, y), ray) && source.rayToPixel(ray, pixel)) {
                    xy[2 * x] = static_cast<float>(pixel.x());
                    xy[2 * x + 1] = static_cast<float>(pixel.y());
                } else {
                    xy[2 * x] = xy[2 * x + 1] = -1.0f;
                }
            }
        };
    }

    int targetWidth_ = 0;
    int targetHeight_ = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> pool_;
    int poolChannels_ = 0;
    std::shared_ptr<const Camera> sourceCamera_;
    std::shared_ptr<const Camera> targetCamera_;
    std::unique_ptr<util::ImageRemap> remap_;
};

}  // namespace

UndistortedSize undistortedSize(int width, int height, const odometry::ParametersTracker& parameters) {
    UndistortedSize size{1.0f, width, height};
    if (parameters.undistortWidth > 0) {
        size.scale = static_cast<float>(parameters.undistortWidth) / static_cast<float>(width);
        size.width = parameters.undistortWidth;
        size.height = static_cast<int>(std::floor(static_cast<float>(height) * size.scale + 0.5f));
    }
    return size;
}

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::build(
    int width, int height, float focalLength, const odometry::ParametersTracker& parameters, bool allowRectifiedInput) {
    if (!parameters.useRectification) return nullptr;
    if (parameters.alreadyRectified && !allowRectifiedInput) util::throwCheckFailure(116);
    const UndistortedSize size = undistortedSize(width, height, parameters);
    const float scale = size.scale;
    const int targetWidth = size.width;
    const int targetHeight = size.height;
    Camera::Parameters intrinsics;
    const float focal = focalLength * parameters.undistortFocalScale * scale;
    intrinsics.focalLengthX = focal;
    intrinsics.focalLengthY = focal;
    intrinsics.principalPointX = targetWidth * 0.5;
    intrinsics.principalPointY = targetHeight * 0.5;
    // Field 98 of the tracker group selects a cylindrical target.
    intrinsics.model = parameters.cylindricalRectification ? 3 : 0;
    intrinsics.fieldOfViewDegrees = 180.0f;
    std::shared_ptr<const Camera> target = Camera::build(intrinsics, targetWidth, targetHeight, nullptr);
    return std::make_unique<UndistorterImpl>(std::move(target));
}

std::unique_ptr<Undistorter> Undistorter::build(
    int, int, std::shared_ptr<const Camera> target, const odometry::ParametersTracker& parameters) {
    if (!parameters.useRectification || parameters.alreadyRectified) return nullptr;
    if (!target) util::throwError("Undistorter needs a target camera");
    return std::make_unique<UndistorterImpl>(std::move(target));
}

}  // namespace tracker
