#include "tracker/frames/depth_frame.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include <Eigen/Dense>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/kernels/stereo_disparity.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Raw depth values are at most 2^15 units for the far end of the search.
constexpr double kRawDepthRange = 32768.0;
constexpr int kMaxSearchSamples = 10000;
// A normal needs the point and at least four close neighbours.
constexpr std::size_t kMinNormalSamples = 5;

Eigen::Vector3d transformPoint(const Eigen::Matrix4d& b_T_a, const Eigen::Vector3d& p_a) {
    const Eigen::Vector4d h = b_T_a * p_a.homogeneous();
    return h.head<3>() / h.w();
}

class DepthFrameImpl final : public DepthFrame {
public:
    explicit DepthFrameImpl(const odometry::Parameters& parameters) : parameters_(&parameters) {}

    void reset(int width, int height, double depthScale, bool aligned, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d* imuToCamera,
        const Eigen::Matrix4d* imuToDepthCamera) override {
        width_ = width;
        height_ = height;
        depthScale_ = depthScale;
        aligned_ = aligned;
        depthCamera_ = depthCamera ? std::move(depthCamera) : camera;
        camera_ = std::move(camera);
        cloudReady_ = false;
        if (cloud_) {
            cloud_->points.clear();
            cloud_->normals.clear();
            cloud_->colors.clear();
            cloud_->centroid.setZero();
        }
        depthBitmap_.reset();
        provider_ = nullptr;
        // depth_T_camera = depth_T_imu * imu_T_camera.
        depth_T_camera_.setIdentity();
        if (imuToDepthCamera != nullptr) {
            const Eigen::Matrix4d camera_T_imu = imuToCamera != nullptr ? *imuToCamera : Eigen::Matrix4d::Identity();
            depth_T_camera_ = *imuToDepthCamera * camera_T_imu.inverse();
        }
        camera_T_depth_ = depth_T_camera_.inverse();
    }

    void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity* provider) override {
        if (depth && provider == nullptr && !isMetricDepthBitmap(*depth)) {
            util::throwError("Depth bitmap must have one 16-bit channel");
        }
        depthBitmap_ = std::move(depth);
        provider_ = provider;
    }

    float depthAt(const cv::Point2f& pixel) override {
        if (!depthBitmap_) return -1.0f;
        if (provider_ != nullptr) return provider_->getDistance(*depthBitmap_, Eigen::Vector2f(pixel.x, pixel.y));
        Eigen::Vector3d point;
        const float s = pointAt(pixel, point);
        return s < 0 ? s : std::sqrt(s);
    }

    float pointAt(const cv::Point2f& pixel, Eigen::Vector3d& point) override {
        if (!depthBitmap_) return -1.0f;
        if (aligned_ || provider_ != nullptr) {
            // A pixel beyond the int range lies in no image (and would not convert).
            if (!(std::abs(pixel.x) < 1e9f && std::abs(pixel.y) < 1e9f)) return -1.0f;
            Eigen::Vector3f p;
            const float s = pointAtPixel(static_cast<int>(pixel.x), static_cast<int>(pixel.y), p);
            if (s >= 0) point = p.cast<double>();
            return s;
        }
        return epipolarSearch(pixel, point);
    }

    void setPointCloudColors(const util::PointColors& colors) override {
        getPointCloud();
        cloud_->colors = colors;
    }

    const util::PointCloud* getPointCloud() override {
        if (!cloud_) cloud_ = std::make_shared<util::PointCloud>();
        if (cloudReady_ || !depthBitmap_) return cloud_.get();
        fillPointCloud(*cloud_);
        cloudReady_ = true;
        return cloud_.get();
    }

    bool hasDepth() const override { return static_cast<bool>(depthBitmap_); }
    std::shared_ptr<const Camera> getCamera() const override { return camera_; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depthBitmap_; }
    double getDepthScale() const override { return depthScale_; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera_; }

    float pointAtPixel(int x, int y, Eigen::Vector3f& point) const override {
        if (!depthBitmap_) return -1.0f;
        if (provider_ != nullptr) return providerPoint(x, y, point);
        const int depthWidth = depthBitmap_->getWidth();
        const int depthHeight = depthBitmap_->getHeight();
        if (aligned_ && (depthWidth != width_ || depthHeight != height_)) {
            x = static_cast<int>(static_cast<float>(x) / static_cast<float>(width_) * static_cast<float>(depthWidth));
            y = static_cast<int>(static_cast<float>(y) / static_cast<float>(height_) * static_cast<float>(depthHeight));
        }
        return metricPoint(x, y, point);
    }

    float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const override {
        if (!depthBitmap_) return -1.0f;
        if (provider_ != nullptr) return providerPoint(x, y, point);
        return metricPoint(x, y, point);
    }

private:
    static bool isMetricDepthBitmap(const util::Bitmap& bitmap) {
        const cv::Mat& mat = bitmap.asMat();
        return mat.channels() == 1 && mat.elemSize1() == 2;
    }

    float providerPoint(int x, int y, Eigen::Vector3f& point) const {
        return provider_->getPoint(*depthBitmap_, Eigen::Vector2f(static_cast<float>(x), static_cast<float>(y)), point);
    }

    // The pixel of the depth camera that looks at depth pixel (x, y). An
    // aligned bitmap of another resolution than the image is seen through the
    // image's camera, so its pixels are scaled to the image size first.
    Eigen::Vector2d depthCameraPixel(int x, int y) const {
        const int depthWidth = depthBitmap_->getWidth();
        const int depthHeight = depthBitmap_->getHeight();
        if (!aligned_ || (depthWidth == width_ && depthHeight == height_)) return Eigen::Vector2d(x, y);
        return Eigen::Vector2d(
            static_cast<double>(x) * width_ / depthWidth, static_cast<double>(y) * height_ / depthHeight);
    }

    // The metric lookup at an integer depth pixel; outside the bitmap and at
    // raw value 0 there is no depth.
    float metricPoint(int x, int y, Eigen::Vector3f& point) const {
        if (!depthCamera_) return -1.0f;
        const float raw = depthBitmap_->readUint16(x, y, 1);
        if (raw <= 0) return -1.0f;
        const float z = static_cast<float>(raw * depthScale_);
        Eigen::Vector3d ray_depth;
        if (!depthCamera_->pixelToRay(depthCameraPixel(x, y), ray_depth) || ray_depth.z() <= 0) return -1.0f;
        // Scale the ray so that its z is the measured depth.
        Eigen::Vector3d p = ray_depth * (z / ray_depth.z());
        if (!aligned_) p = transformPoint(camera_T_depth_, p);
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // Depth of an image pixel from a separate depth camera: walk the pixel's
    // epipolar segment in the depth image, from the near to the far limit,
    // one pixel at a time. Each sample's 3-D point Q lies in the epipolar
    // plane; the sign of Q x ray flips where the samples cross the viewing
    // ray, and the crossing sample projected onto the ray is the result.
    float epipolarSearch(const cv::Point2f& pixel, Eigen::Vector3d& point) const {
        if (!camera_ || !depthCamera_) return -1.0f;
        Eigen::Vector3d ray;
        if (!camera_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return -1.0f;
        const float nearLimit = std::max(
            static_cast<float>(parameters_->odometry.minVisualPointDistance), parameters_->tracker.lidarMinRange);
        const double farLimit = std::min(parameters_->odometry.maxVisualPointDistance, depthScale_ * kRawDepthRange);
        Eigen::Vector2d nearPixel, farPixel;
        // A segment that cannot be projected has no depth (never a depth of 0).
        if (!depthCamera_->rayToPixel(transformPoint(depth_T_camera_, ray * nearLimit), nearPixel)) return -1.0f;
        if (!depthCamera_->rayToPixel(transformPoint(depth_T_camera_, ray * farLimit), farPixel)) return -1.0f;
        const Eigen::Vector2f start = nearPixel.cast<float>();
        const Eigen::Vector2f d = (farPixel - nearPixel).cast<float>();
        const float length = std::max(d.norm(), 1e-6f);
        const Eigen::Vector2f direction = d / length;

        bool haveReference = false;
        Eigen::Vector3d reference;
        int previousX = INT_MIN, previousY = INT_MIN;
        int samples = 0;
        for (float t = 0; t < length && samples < kMaxSearchSamples; t += 1.0f, ++samples) {
            const Eigen::Vector2f p = start + direction * t;
            if (!depthCamera_->isValidPixel(p.cast<double>())) {
                if (haveReference) return -1.0f;
                continue;
            }
            const int ix = static_cast<int>(p.x());
            const int iy = static_cast<int>(p.y());
            if (ix == previousX && iy == previousY) continue;
            previousX = ix;
            previousY = iy;
            const float raw = depthBitmap_->readUint16(ix, iy, 1);
            if (raw <= 0) continue;
            Eigen::Vector3d r;
            if (!depthCamera_->pixelToRay(p.cast<double>(), r) || r.z() <= 0) continue;
            const Eigen::Vector3d q_camera = transformPoint(camera_T_depth_, r * ((raw * depthScale_) / r.z()));
            const Eigen::Vector3d c = q_camera.cross(ray);
            if (!haveReference) {
                reference = c;
                haveReference = true;
                continue;
            }
            if (c.dot(reference) < 0) {
                point = ray * ray.dot(q_camera);
                return static_cast<float>(point.squaredNorm());
            }
        }
        return -1.0f;
    }

    void fillPointCloud(util::PointCloud& cloud) const {
        const odometry::ParametersTracker& p = parameters_->tracker;
        const float minSquared = p.lidarMinRange * p.lidarMinRange;
        const float maxSquared = p.stereoPointCloudMaxDepth * p.stereoPointCloudMaxDepth;
        // A stride below 1 would never advance.
        const int stride = std::max(1, p.stereoPointCloudStride);
        const int depthWidth = depthBitmap_->getWidth();
        const int depthHeight = depthBitmap_->getHeight();
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (int y = 0; y < depthHeight; y += stride) {
            for (int x = 0; x < depthWidth; x += stride) {
                Eigen::Vector3f point;
                const float s = pointAtDepthPixel(x, y, point);
                if (!(minSquared < s && s < maxSquared)) continue;
                if (p.pointCloudNormalsEnabled) {
                    Eigen::Vector3f normal;
                    if (!estimateNormal(x, y, point, normal)) continue;
                    cloud.normals.push_back(normal);
                }
                cloud.points.push_back(point);
                sum += point.cast<double>();
            }
        }
        if (!cloud.points.empty()) {
            cloud.centroid = sum.cast<float>() / static_cast<float>(cloud.points.size());
        } else {
            cloud.centroid.setZero();
        }
    }

    // Normal of the surface at depth pixel (x, y) with point p: the direction
    // of least spread of p and its close neighbours within the normal radius,
    // facing the camera. False with fewer than five samples.
    bool estimateNormal(int x, int y, const Eigen::Vector3f& p, Eigen::Vector3f& normal) const {
        const odometry::ParametersTracker& parameters = parameters_->tracker;
        const int radius = parameters.lidarNormalRadius;
        const float maxDistanceSquared = parameters.lidarNormalMaxDistance * parameters.lidarNormalMaxDistance;
        samples_.clear();
        samples_.push_back(p);
        for (int dx = -radius; dx <= radius; ++dx) {
            for (int dy = -radius; dy <= radius; ++dy) {
                if ((dx == 0 && dy == 0) || dx * dx + dy * dy > radius * radius) continue;
                if (!depthBitmap_->contains(x + dx, y + dy)) continue;
                Eigen::Vector3f q;
                if (pointAtDepthPixel(x + dx, y + dy, q) <= 0) continue;
                if ((q - p).squaredNorm() < maxDistanceSquared) samples_.push_back(q);
            }
        }
        if (samples_.size() < kMinNormalSamples) return false;
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (const Eigen::Vector3f& q : samples_) mean += q;
        mean /= static_cast<float>(samples_.size());
        // Scatter matrix, not divided by the count: only its eigenvectors matter.
        Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
        for (const Eigen::Vector3f& q : samples_) scatter += (q - mean) * (q - mean).transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
        normal = svd.matrixU().col(2);
        if (normal.dot(p) > 0) normal = -normal;
        const float length = normal.norm();
        if (length > 0) normal /= length;
        return true;
    }

    int width_ = 0;
    int height_ = 0;
    double depthScale_ = 1.0;
    bool aligned_ = true;
    std::shared_ptr<const Camera> camera_;
    std::shared_ptr<const Camera> depthCamera_;
    Eigen::Matrix4d depth_T_camera_ = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d camera_T_depth_ = Eigen::Matrix4d::Identity();
    const odometry::Parameters* parameters_;
    bool cloudReady_ = false;
    std::shared_ptr<util::PointCloud> cloud_;
    std::shared_ptr<util::Bitmap> depthBitmap_;
    const StereoDisparity* provider_ = nullptr;
    // Neighbourhood of the current normal estimate, reused across points.
    mutable std::vector<Eigen::Vector3f> samples_;
};

}  // namespace

DepthFrame::~DepthFrame() = default;

std::unique_ptr<DepthFrame> DepthFrame::build(const odometry::Parameters& parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

}  // namespace tracker
