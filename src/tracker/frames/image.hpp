// One camera's prepared picture of a frame set, as the feature tracker uses
// it: prepared once (format checks, one 8-bit grey channel, undistortion or
// stereo rectification), then asked to detect new features, to track features
// from an earlier image, to say whether it repeats the previous image and,
// where depth is present, for the depth and 3-D point at its pixels.
//
// Image kinds: the ordinary camera image (Image::Factory, image_factory.hpp),
// pre-tracked, RGB-D and user front-end images (their factories in
// pre_tracked_image.hpp, rgbd_image.hpp, frontend_image.hpp).
//
// Every failure is a std::runtime_error starting "Quorvane error: ". Images
// have no locks and are used from one thread at a time.
#ifndef QUORVANE_TRACKER_FRAMES_IMAGE_HPP
#define QUORVANE_TRACKER_FRAMES_IMAGE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;
class DepthFrame;

// Per-point tracking status codes written by `track`.
constexpr int kImagePointTracked = 1;
constexpr int kImagePointLost = 3;

class Image {
public:
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    // Writes new feature positions to `out`, none inside the square of
    // half-size `halfSize` around an existing position. `count` is passed on
    // to the detector where the kind has one.
    virtual void detect(
        const std::vector<cv::Point2f>& existing, int halfSize, std::vector<cv::Point2f>& out, int count) = 0;
    // Tracks `previousPoints` of `previous` (an image of the same kind) into
    // this image: `points` holds predictions on input when
    // `pointsArePredicted`, and gets one position per previous point;
    // `status` one code per point (1 found, 3 lost; optical flow also 5).
    // `settingOverride` of at least 1 replaces the optical flow's iteration
    // limit for this call.
    virtual void track(Image& previous, const std::vector<cv::Point2f>& previousPoints,
        std::vector<cv::Point2f>& points, std::vector<int>& status, bool pointsArePredicted, int settingOverride) = 0;
    // Attaches block-matching depth against the second camera's image; most
    // kinds do nothing.
    virtual void computeStereoDepth(Image& second);
    virtual bool hasDepth() const;
    // The depth point cloud, owned by the image's depth frame (empty without
    // depth). Throws "Quorvane error: x:380" for kinds without depth frames.
    virtual const util::PointCloud* getPointCloud();
    // Distance at a pixel; negative when the pixel has no depth.
    virtual float depthAt(const cv::Point2f& pixel) = 0;
    virtual ~Image();
    // True when the image carries intensity pixels of its own.
    virtual bool hasImageData() const = 0;
    // True when feature positions come from the input, not from detection.
    virtual bool isPreTracked() const = 0;
    // Whether the tracker's stereo epipolar check applies (the threshold is
    // not used by any kind).
    virtual bool allowsEpipolarCheck(float threshold) const = 0;
    // False when this image repeats `previous`.
    virtual bool differsFrom(Image& previous) = 0;
    // The prepared pixels.
    virtual const util::Bitmap* getBitmap() const = 0;
    // Throws "Quorvane error: This image type doesn't support bitmap!" unless
    // the kind shares its bitmap.
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    virtual std::shared_ptr<util::Bitmap> getColorBitmap() const { return colorBitmap; }
    virtual void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) { colorBitmap = std::move(bitmap); }
    // The depth image; empty when there is none.
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    // Metres per raw depth unit. Throws "Quorvane error: Depth image not
    // supported. Check that getSharedDepthBitmap() exists first" where the
    // kind has no depth image.
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    // The depth frame while it holds depth, else empty.
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    // Debug pictures: 0 nothing, 1 the detector's, 2 disparity, 3 depth.
    virtual void drawDebugImage(cv::Mat& out, int kind) = 0;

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

// An image with a depth frame from its factory's pool; the depth queries are
// answered by the depth frame. An image without depth answers every lookup
// with -1 and never touches a depth bitmap.
class ImageWithDepthMap : public CpuImage {
public:
    class SharedDataBase;

    // Resets a pooled depth frame to (width, height, depthScale, aligned,
    // camera, depthCamera or camera, the shared IMU-to-camera transforms 0
    // and 1). Throws std::out_of_range when the shared data holds no
    // IMU-to-camera transform. `sharedData` is not owned and must outlive
    // the image.
    ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase& sharedData);

    bool hasDepth() const override;
    const util::PointCloud* getPointCloud() override;
    float depthAt(const cv::Point2f& pixel) override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;

    // The 3-D point at an image pixel (or at a pixel of the depth bitmap) and
    // its squared distance; negative when the pixel has no depth.
    virtual float pointAtPixel(int x, int y, Eigen::Vector3f& point);
    virtual float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point);

    // Maps points of this (primary) image into the depth camera through this
    // image's depth: status 1 with the projected pixel, or 3 with the point
    // unchanged where there is no depth or the projection fails.
    void projectToDepthCamera(
        const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& projected, std::vector<int>& status);

    std::shared_ptr<DepthFrame> depthFrame;
    SharedDataBase* sharedData;
};

// State shared by every image of one factory.
class ImageWithDepthMap::SharedDataBase {
public:
    // `parameters` is not owned and must outlive the shared data.
    SharedDataBase(const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras);
    SharedDataBase(const odometry::Parameters&&, const std::vector<Eigen::Matrix4d>& imuToCameras) = delete;

    // A pooled copy of a depth bitmap; the pool "depth image" takes the size
    // and element type of the first depth bitmap.
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap& depth);

    const odometry::Parameters* parameters;
    std::vector<Eigen::Matrix4d> imuToCameras;
    // imuToCameras[1] * imuToCameras[0]^-1; identity with fewer than two.
    Eigen::Matrix4d firstToSecond;
    Eigen::Matrix4d secondToFirst;
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
    util::Allocator<DepthFrame> depthFramePool;
};

}  // namespace tracker

#endif
