#include "tracker/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "odometry/parameters/parameters.hpp"
#include "tracker/camera.hpp"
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
            [width, height, channels] {
                return util::Bitmap::createZeroedWithType(width, height, channels, util::Bitmap::DataType::UINT8);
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
    // time: the source camera projects the row's rays in one call and, for a
    // distortion-free pinhole target (the usual one), the rays come straight
    // from its intrinsics and rotation (any positive length projects alike).
    util::ImageRemap::RowMapping rowMapping() {
        const Camera& source = *sourceCamera_;
        const Camera& target = *targetCamera_;
        const std::size_t width = static_cast<std::size_t>(std::max(targetWidth_, 0));
        rays_.resize(width);
        rayValid_.assign(width, 1);
        pixels_.resize(width);
        pixelValid_.reset(new bool[width]);
        const Camera::Parameters intrinsics = target.getParameters();
        const bool plainPinhole = intrinsics.model == 0 && intrinsics.distortionCoefficients.empty();
        // Column part of the pinhole target's normalised coordinates.
        std::vector<double> columns;
        if (plainPinhole) {
            columns.resize(width);
            for (std::size_t x = 0; x < width; ++x)
                columns[x] = (static_cast<double>(x) - intrinsics.principalPointX) / intrinsics.focalLengthX;
        }
        const Eigen::Matrix3d rotation = target.getRotation();
        const double principalPointY = intrinsics.principalPointY;
        const double focalLengthY = intrinsics.focalLengthY;
        return [this, &source, &target, plainPinhole, columns = std::move(columns), rotation, principalPointY,
                   focalLengthY](int y, util::ImageRemap::Point* out) {
            const int count = static_cast<int>(rays_.size());
            if (plainPinhole) {
                const double row = (static_cast<double>(y) - principalPointY) / focalLengthY;
                const Eigen::Vector3d offset = rotation.col(1) * row + rotation.col(2);
                for (int x = 0; x < count; ++x) rays_[x] = rotation.col(0) * columns[x] + offset;
            } else {
                for (int x = 0; x < count; ++x)
                    rayValid_[x] = target.pixelToRay(Eigen::Vector2d(x, y), rays_[x]) ? 1 : 0;
            }
            source.raysToPixels(rays_.data(), count, pixels_.data(), pixelValid_.get());
            for (int x = 0; x < count; ++x) {
                if (rayValid_[x] && pixelValid_[x]) {
                    out[x] = {static_cast<float>(pixels_[x].x()), static_cast<float>(pixels_[x].y())};
                } else {
                    out[x] = {-1.0f, -1.0f};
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
    // Work rows of the mapping.
    std::vector<Eigen::Vector3d> rays_;
    std::vector<char> rayValid_;
    std::vector<Eigen::Vector2d> pixels_;
    std::unique_ptr<bool[]> pixelValid_;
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
