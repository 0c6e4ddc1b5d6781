// Depth belonging to one camera image, and the questions asked of it: the
// distance and the 3-D point seen at a pixel, and a (possibly
// normal-carrying) point cloud of the whole depth image.
//
// The depth is either a metric bitmap (one 16-bit channel, raw units times
// the depth scale are metres) or a stereo disparity bitmap whose pixel
// queries a StereoDisparity block matcher answers (the depth provider).
//
// A metric bitmap is "aligned" when it is registered to the image: same
// camera, possibly another resolution. Otherwise it comes from a separate
// depth camera, and image pixels find their depth by searching the depth
// image along the pixel's epipolar segment.
//
// Depth frames live in pools named "depth frame" and go through
// reset (no depth) -> setDepth -> queries. "No depth" is always a negative
// result (-1), and a failed lookup leaves the output point unwritten.
//
// No locks: the first getPointCloud after a reset fills the cached cloud, so
// one frame is used by one thread at a time.
#ifndef QUORVANE_TRACKER_FRAMES_DEPTH_FRAME_HPP
#define QUORVANE_TRACKER_FRAMES_DEPTH_FRAME_HPP

#include <memory>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/engine_bitmap.hpp"
#include "util/point_cloud.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;
class StereoDisparity;

class DepthFrame {
public:
    virtual ~DepthFrame();

    // Starts a new use: `width` x `height` is the size of the image the depth
    // belongs to; `depthScale` metres per raw unit (1 for disparity depth);
    // `depthCamera` null: the camera itself. The transforms map IMU
    // coordinates into the image camera and the depth camera
    // (camera_T_imu, depth_T_imu); a null depth transform means both cameras
    // share one frame, a null camera transform stands for the identity.
    // Drops the depth and empties the cached point cloud (the object stays).
    virtual void reset(int width, int height, double depthScale, bool aligned, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d* imuToCamera,
        const Eigen::Matrix4d* imuToDepthCamera) = 0;

    // Stores the depth bitmap and, for a disparity bitmap, the block matcher
    // that answers its pixel queries (not owned; it must outlive the use).
    // The cached point cloud is left as it is. Throws "Quorvane error: Depth
    // bitmap must have one 16-bit channel" for a metric bitmap (no provider)
    // of another element type, which the lookups could not read.
    virtual void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity* provider) = 0;

    // Distance from the camera of the point seen at the image pixel; -1 when
    // there is none.
    virtual float depthAt(const cv::Point2f& pixel) = 0;

    // The point seen at the image pixel, in the image camera's frame, and its
    // squared distance; -1 (point not written) when there is none.
    virtual float pointAt(const cv::Point2f& pixel, Eigen::Vector3d& point) = 0;

    // The strided point cloud of the whole depth image in the image camera's
    // frame, with normals when the parameters ask for them. Computed at the
    // first call after a reset and cached; owned by the frame, valid until it
    // is destroyed, and emptied by the next reset. Empty without depth.
    virtual const util::PointCloud* getPointCloud() = 0;
    // Replaces the colours of that cloud (computing it first), one per point,
    // when the odometry colours it from the camera image.
    virtual void setPointCloudColors(const util::PointColors& colors) = 0;

    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;

    // The point at integer pixel (x, y) of the image (rescaled to the depth
    // bitmap when an aligned bitmap has another size), in the image camera's
    // frame, and its squared distance; -1 when there is none.
    virtual float pointAtPixel(int x, int y, Eigen::Vector3f& point) const = 0;
    // The same at pixel (x, y) of the depth bitmap.
    virtual float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const = 0;

    // A new depth frame without depth, reading its limits from `parameters`
    // (not owned; must outlive the frame). The factory of the "depth frame"
    // pools.
    static std::unique_ptr<DepthFrame> build(const odometry::Parameters& parameters);
    static std::unique_ptr<DepthFrame> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
