/*
 * Re-projects a 16-bit depth image from one camera into another. The constructor computes each
 * depth pixel's normalised ray (x/z, y/z) once, and the splat radii from the ratio of target size
 * to depth size. align then scales each nonzero depth sample along its ray, transforms it by
 * depthToTarget, projects it with the target camera and writes it through splat into a zeroed
 * image of the target size, where 0 means no depth and the smaller value wins. serves lets a
 * caller reuse one instance only while both cameras and all four sizes match.
 */
#include "slam/mapper_output/aligner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "util/engine_bitmap.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// int(target / depth - 0.01): 0 unless the target is more than about twice
// as large.
int splatRadius(int targetSide, int depthSide) {
    // Worked numbers: 1280 over 640 gives 1.99 and radius 1 (a 3 x 3 block); 960 over 640 gives
    // 1.49 and also radius 1; equal sides give 0.99 and radius 0, a single pixel. The 0.01 keeps
    // an exact ratio of 1 at radius 0.
    const double radius = static_cast<double>(targetSide) / static_cast<double>(depthSide) - 0.01;
    return radius < 1.0 ? 0 : static_cast<int>(radius);
}

}  // namespace

Aligner::Aligner(std::shared_ptr<const quorvane::Camera> depthCamera,
    std::shared_ptr<const quorvane::Camera> targetCamera, int targetWidth, int targetHeight, int depthWidth,
    int depthHeight)
    : depthCamera_(std::move(depthCamera)),
      targetCamera_(std::move(targetCamera)),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight),
      depthWidth_(depthWidth),
      depthHeight_(depthHeight) {
    if (!depthCamera_ || !targetCamera_) throw std::invalid_argument("depth alignment needs both cameras");
    if (targetWidth < 1 || targetHeight < 1 || depthWidth < 1 || depthHeight < 1) {
        throw std::invalid_argument("depth alignment needs images of at least one pixel");
    }
    splatX_ = splatRadius(targetWidth, depthWidth);
    splatY_ = splatRadius(targetHeight, depthHeight);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    rays_.reserve(static_cast<std::size_t>(depthWidth) * static_cast<std::size_t>(depthHeight));
    // Filled row by row, so the ray of pixel (x, y) sits at index x + y·depthWidth, the same index
    // align reads.
    for (int y = 0; y < depthHeight; ++y) {
        for (int x = 0; x < depthWidth; ++x) {
            quorvane::Vector3d ray{0.0, 0.0, 0.0};
            const bool ok = depthCamera_->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray);
            // A ray that fails to convert or does not point forward (z ≤ 0) is stored as NaN, and
            // align skips that pixel.
            rays_.emplace_back(
                ok && ray.z > 0.0 ? Eigen::Vector2d(ray.x / ray.z, ray.y / ray.z) : Eigen::Vector2d(nan, nan));
        }
    }
}

bool Aligner::serves(const quorvane::Camera* depthCamera, const quorvane::Camera* targetCamera, int targetWidth,
    int targetHeight, int depthWidth, int depthHeight) const {
    return depthCamera == depthCamera_.get() && targetCamera == targetCamera_.get() && targetWidth == targetWidth_ &&
        targetHeight == targetHeight_ && depthWidth == depthWidth_ && depthHeight == depthHeight_;
}

std::shared_ptr<quorvane::mapping::Frame> Aligner::align(const quorvane::mapping::Frame& target,
    const quorvane::mapping::Frame& depth, const Eigen::Matrix4d& depthToTarget) const {
    const cv::Mat depthImage = depth.image->asOpenCV(false);
    // The type and size must match those given to the constructor, because rays_ is indexed by
    // depth pixel.
    if (depthImage.type() != CV_16UC1 || depthImage.cols != depthWidth_ || depthImage.rows != depthHeight_) {
        util::throwError("depth alignment needs a 16-bit depth image of %dx%d", depthWidth_, depthHeight_);
    }
    const quorvane::Camera& camera = *targetCamera_;
    const double scale = depth.depthScale;
    std::shared_ptr<util::Bitmap> aligned =
        util::Bitmap::createZeroed(targetWidth_, targetHeight_, quorvane::ColorFormat::GRAY16);
    auto* pixels = reinterpret_cast<std::uint16_t*>(aligned->getMutableData());
    for (int y = 0; y < depthHeight_; ++y) {
        const auto* row = depthImage.ptr<std::uint16_t>(y);
        for (int x = 0; x < depthWidth_; ++x) {
            const Eigen::Vector2d& n = rays_[static_cast<std::size_t>(x + y * depthWidth_)];
            // A raw value of 0 is no measurement.
            if (row[x] == 0 || std::isnan(n.x())) continue;
            // Depth in metres: the raw value times the depth scale, rounded through float.
            const double z = static_cast<float>(row[x] * scale);
            // The depth point in homogeneous form goes through depthToTarget, and the next line
            // divides the result by w.
            const Eigen::Vector4d q = depthToTarget * Eigen::Vector4d(z * n.x(), z * n.y(), z, 1.0);
            const Eigen::Vector3d p = q.head<3>() / q.w();
            quorvane::PixelCoordinates pixel{0.0f, 0.0f};
            if (!(p.z() > 0.0) || !camera.rayToPixel({p.x(), p.y(), p.z()}, pixel)) continue;
            // Truncation toward zero lands inside exactly when -1 < coordinate < side.
            if (!(pixel.x > -1.0f && pixel.x < static_cast<float>(targetWidth_) && pixel.y > -1.0f &&
                    pixel.y < static_cast<float>(targetHeight_))) {
                continue;
            }
            // Converted back to raw units of the depth scale and truncated: with scale 0.001, z =
            // 1.2345 m gives 1234. Anything beyond 65535 units is clipped to 65535.
            const double value = std::min(std::trunc(p.z() / scale), 65535.0);
            if (!(value >= 1.0)) continue;  // no depth unit: it would read as "no depth"
            splat(pixels, static_cast<int>(pixel.x), static_cast<int>(pixel.y), static_cast<std::uint16_t>(value));
        }
    }
    auto frame = std::make_shared<quorvane::mapping::Frame>();
    frame->cameraPose = target.cameraPose;
    frame->image = std::move(aligned);
    // The output keeps the input's scale, so its raw values mean the same metres.
    frame->depthScale = depth.depthScale;
    return frame;
}

void Aligner::splat(std::uint16_t* pixels, int u, int v, std::uint16_t value) const {
    // The block is clipped to the image: u = 0 with radius 1 covers columns 0 and 1 only.
    const int top = std::max(v - splatY_, 0), bottom = std::min(v + splatY_, targetHeight_ - 1);
    const int left = std::max(u - splatX_, 0), right = std::min(u + splatX_, targetWidth_ - 1);
    for (int k = top; k <= bottom; ++k) {
        std::uint16_t* row = pixels + static_cast<std::ptrdiff_t>(k) * targetWidth_;
        for (int l = left; l <= right; ++l) {
            // 0 is empty, so any value fills it; otherwise the nearer (smaller) depth stays,
            // whatever order the samples arrive in.
            if (row[l] == 0 || row[l] > value) row[l] = value;
        }
    }
}

}  // namespace slam
