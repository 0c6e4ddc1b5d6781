/*
 * Gives Image its default behaviour for kinds without depth or shared bitmaps, and implements
 * ImageWithDepthMap, which answers every depth query through a DepthFrame taken from a pool in its
 * factory's shared data. The shared data is built once per factory. It holds the IMU-to-camera
 * transforms, the first-to-second camera transform derived from them, and the pools of depth
 * frames and depth-bitmap copies. Each image's constructor resets a pooled depth frame with its
 * size, its cameras and pointers into the shared transforms, so the shared data must outlive every
 * image built from it.
 */
#include "tracker/frames/image.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

const char* const kNoDepthImage = "Depth image not supported. Check that getSharedDepthBitmap() exists first";

}  // namespace

Image::~Image() = default;

void Image::computeStereoDepth(Image&) {}

bool Image::hasDepth() const { return false; }

const util::PointCloud* Image::getPointCloud() { util::throwCheckFailure(380); }

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    util::throwError("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

// The message goes through "%s" so it is passed as an argument, not read as a format string.
double Image::getDepthScale() const { util::throwError("%s", kNoDepthImage); }

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
    std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase& shared)
    : sharedData(&shared) {
    this->width = width;
    this->height = height;
    this->cameraIndex = cameraIndex;
    const std::vector<Eigen::Matrix4d>& transforms = shared.imuToCameras;
    // at(0) throws std::out_of_range when the shared data has no transform; the depth frame keeps
    // these pointers into the shared vector.
    const Eigen::Matrix4d* imuToCamera = &transforms.at(0);
    const Eigen::Matrix4d* imuToDepthCamera = transforms.size() > 1 ? &transforms[1] : nullptr;
    depthFrame = shared.depthFramePool.acquire();
    // Checked before the moves below, so a missing depth camera becomes a second reference to the
    // image camera.
    if (!depthCamera) depthCamera = camera;
    depthFrame->reset(
        width, height, depthScale, aligned, std::move(camera), std::move(depthCamera), imuToCamera, imuToDepthCamera);
}

bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepth(); }

// Without a depth bitmap the cloud is the depth frame's (empty) one.
const util::PointCloud* ImageWithDepthMap::getPointCloud() { return depthFrame->getPointCloud(); }

float ImageWithDepthMap::depthAt(const cv::Point2f& pixel) {
    if (!depthFrame->hasDepth()) return -1;
    return depthFrame->depthAt(pixel);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const { return depthFrame->getDepthBitmap(); }

double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const { return depthFrame->getCamera(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const { return depthFrame->getDepthCamera(); }

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    // A depth frame without a depth bitmap is reported as absent, even though the image keeps
    // holding it.
    return depthFrame->getDepthBitmap() ? depthFrame : nullptr;
}

float ImageWithDepthMap::pointAtPixel(int x, int y, Eigen::Vector3f& point) {
    if (!depthFrame->hasDepth()) return -1;
    return depthFrame->pointAtPixel(x, y, point);
}

float ImageWithDepthMap::pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) {
    if (!depthFrame->hasDepth()) return -1;
    return depthFrame->pointAtDepthPixel(x, y, point);
}

void ImageWithDepthMap::projectToDepthCamera(
    const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& projected, std::vector<int>& status) {
    projected.clear();
    status.clear();
    projected.reserve(points.size());
    status.reserve(points.size());
    const std::shared_ptr<const Camera> depthCamera = depthFrame->getDepthCamera();
    // Decided once for the whole batch: with no depth or no depth camera, every point comes back
    // unchanged with status 3.
    const bool withDepth = depthFrame->hasDepth() && depthCamera;
    for (const cv::Point2f& p : points) {
        cv::Point2f out = p;
        int code = kImagePointLost;
        Eigen::Vector3d point;
        // Only a positive result from pointAt counts as a usable 3-D point in this image's camera.
        if (withDepth && depthFrame->pointAt(p, point) > 0) {
            // Homogeneous transform into the depth camera's frame.
            const Eigen::Vector4d inDepth = sharedData->firstToSecond * point.homogeneous();
            Eigen::Vector2d pixel;
            // Divides by w to leave homogeneous coordinates; when rayToPixel fails, the point
            // keeps its input position and the lost code.
            if (depthCamera->rayToPixel(inDepth.head<3>() / inDepth.w(), pixel)) {
                out = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
                code = kImagePointTracked;
            }
        }
        projected.push_back(out);
        status.push_back(code);
    }
}

ImageWithDepthMap::SharedDataBase::SharedDataBase(
    const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras)
    : parameters(&parameters),
      imuToCameras(imuToCameras),
      firstToSecond(Eigen::Matrix4d::Identity()),
      secondToFirst(Eigen::Matrix4d::Identity()),
      depthFramePool([&parameters] { return DepthFrame::build(parameters); }, "depth frame", 0) {
    // Maps first-camera coordinates to second-camera ones: undo camera 0's transform back to IMU,
    // then apply camera 1's; secondToFirst is its inverse.
    if (imuToCameras.size() >= 2) {
        firstToSecond = imuToCameras[1] * imuToCameras[0].inverse();
        secondToFirst = firstToSecond.inverse();
    }
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap& depth) {
    // The pool is built on the first call, fixed to that bitmap's width, height, channel count and
    // element type.
    if (!depthImagePool) {
        const int width = depth.getWidth();
        const int height = depth.getHeight();
        const int channels = depth.getChannelCount();
        const util::Bitmap::DataType type = depth.getDataType();
        depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
            [=] { return util::Bitmap::createWithType(width, height, channels, type); }, "depth image", 0);
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->acquire();
    depth.asMat().copyTo(copy->asMat());
    return copy;
}

}  // namespace tracker
