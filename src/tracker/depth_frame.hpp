// Depth belonging to one camera image (metric depth bitmap or stereo
// disparity), as the tracker images hand their depth queries to it.
#ifndef QUORVANE_TRACKER_DEPTH_FRAME_HPP
#define QUORVANE_TRACKER_DEPTH_FRAME_HPP

#include <memory>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "util/bitmap.hpp"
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

    // Prepares the frame for a new image: no depth until setDepth.
    virtual void reset(int width, int height, double depthScale, bool aligned, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d* imuToCamera,
        const Eigen::Matrix4d* imuToDepthCamera) = 0;
    // The depth bitmap; `provider` (not owned, may be null) answers pixel
    // queries of a disparity bitmap.
    virtual void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity* provider) = 0;
    // Distance at an image pixel; negative or 0 when there is none.
    virtual float depthAt(const cv::Point2f& pixel) = 0;
    // Point at an image pixel and its squared distance; negative or 0 when
    // there is none.
    virtual float pointAt(const cv::Point2f& pixel, Eigen::Vector3d& point) = 0;
    virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    virtual float pointAtPixel(int x, int y, Eigen::Vector3f& point) = 0;
    virtual float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) = 0;

    // A frame bound to the parameters (not owned, must outlive the frame).
    static std::unique_ptr<DepthFrame> build(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
