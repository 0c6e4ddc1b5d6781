/*
 * Holds the depth of one image and answers point queries on it. After reset clears the frame,
 * setDepth installs a bitmap and an optional StereoDisparity provider. Each query funnels into
 * pointAtDepthPixel, or into the provider when one is set. The result is the squared distance of
 * the point, or a negative value when there is no depth.
 */
#include "tracker/depth_frame.hpp"

#include <cmath>

#include "tracker/camera.hpp"
#include "tracker/stereo_disparity.hpp"

namespace tracker {

DepthFrame::~DepthFrame() = default;

namespace {

// Aligned metric depth and block-matching depth only; separate depth cameras
// and point clouds come with the full depth frame.
class DepthFrameImpl : public DepthFrame {
public:
    void reset(int width, int height, double depthScale, bool aligned, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d*, const Eigen::Matrix4d*) override {
        width_ = width;
        height_ = height;
        depthScale_ = depthScale;
        aligned_ = aligned;
        camera_ = std::move(camera);
        // Without a separate depth camera, depth pixels are back-projected through the image
        // camera.
        depthCamera_ = depthCamera ? std::move(depthCamera) : camera_;
        // Clearing depth and provider makes hasDepth false until setDepth. The cloud is emptied in
        // place, so a pointer returned earlier by getPointCloud still refers to it.
        depth_.reset();
        provider_ = nullptr;
        if (cloud_) *cloud_ = util::PointCloud();
    }
    void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity* provider) override {
        depth_ = std::move(depth);
        provider_ = provider;
    }
    float depthAt(const cv::Point2f& pixel) override {
        Eigen::Vector3d point;
        const float s = pointAt(pixel, point);
        // Negative results pass through. For example, point (3, 0, 4) gives 25 and then 5.
        return s < 0 ? s : std::sqrt(s);
    }
    float pointAt(const cv::Point2f& pixel, Eigen::Vector3d& point) override {
        Eigen::Vector3f p;
        // Coordinates are truncated: (10.7, 3.2) reads pixel (10, 3).
        const float s = pointAtPixel(static_cast<int>(pixel.x), static_cast<int>(pixel.y), p);
        // Point is left unchanged when no depth is found.
        if (s > 0) point = p.cast<double>();
        return s;
    }
    const util::PointCloud* getPointCloud() override {
        if (!cloud_) cloud_ = std::make_shared<util::PointCloud>();
        return cloud_.get();
    }
    bool hasDepth() const override { return depth_ != nullptr; }
    std::shared_ptr<const Camera> getCamera() const override { return camera_; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depth_; }
    double getDepthScale() const override { return depthScale_; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera_; }
    float pointAtPixel(int x, int y, Eigen::Vector3f& point) const override {
        if (!depth_) return -1;
        if (provider_) return provider_->getPoint(*depth_, Eigen::Vector2f(x, y), point);
        if (aligned_ && (depth_->getWidth() != width_ || depth_->getHeight() != height_)) {
            // Example: a 640-wide image over a 320-wide depth bitmap maps x = 100 to 50.
            x = static_cast<int>(static_cast<float>(x) / width_ * depth_->getWidth());
            y = static_cast<int>(static_cast<float>(y) / height_ * depth_->getHeight());
        }
        return pointAtDepthPixel(x, y, point);
    }
    float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const override {
        if (!depth_) return -1;
        if (provider_) return provider_->getPoint(*depth_, Eigen::Vector2f(x, y), point);
        const float raw = depth_->readUint16(x, y, 1);
        if (raw <= 0) return -1;
        // Raw 1500 with scale 0.001 gives 1.5.
        const float z = static_cast<float>(raw * depthScale_);
        Eigen::Vector3d ray;
        if (!depthCamera_->pixelToRay(Eigen::Vector2d(x, y), ray) || ray.z() <= 0) return -1;
        // Depth is measured along the optical axis, so the ray is scaled until its z equals it:
        // (0.2, 0.1, 1) at 1.5 becomes (0.3, 0.15, 1.5).
        point = (ray * (z / ray.z())).cast<float>();
        return point.squaredNorm();
    }

private:
    int width_ = 0;
    int height_ = 0;
    double depthScale_ = 1;
    bool aligned_ = true;
    std::shared_ptr<const Camera> camera_;
    std::shared_ptr<const Camera> depthCamera_;
    std::shared_ptr<util::Bitmap> depth_;
    const StereoDisparity* provider_ = nullptr;
    std::shared_ptr<util::PointCloud> cloud_;
};

}  // namespace

// The parameters are not read.
std::unique_ptr<DepthFrame> DepthFrame::build(const odometry::Parameters&) {
    return std::make_unique<DepthFrameImpl>();
}

}  // namespace tracker
