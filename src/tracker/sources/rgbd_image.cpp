/*
 * Builds RGB-D image pairs around one colour image made by the plain image factory. The primary
 * forwards detection, tracking and pixel access to that wrapped image and holds the copied depth
 * in its depth frame. The secondary shows the same pixels but tracks by projecting the primary's
 * depth into the depth camera. Both images hold the wrapped image by shared pointer and refer to
 * shared data fixed when the factory is built.
 */
#include "tracker/sources/rgbd_image.hpp"

#include "tracker/frames/depth_frame.hpp"
#include "tracker/sources/image_factory.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Wraps the colour image made by the plain factory, shared by the primary and
// the secondary so that either may outlive the other.
class RGBDBase : public ImageWithDepthMap {
public:
    // Width and height come from the wrapped colour image, so the depth map is sized like the
    // prepared colour image.
    RGBDBase(std::shared_ptr<CpuImage> wrapped, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase& shared)
        : ImageWithDepthMap(wrapped->width, wrapped->height, cameraIndex, std::move(camera), std::move(depthCamera),
              depthScale, aligned, shared),
          wrapped_(std::move(wrapped)) {}

    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck(float) const override { return false; }
    const util::Bitmap* getBitmap() const override { return wrapped_->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return wrapped_->getSharedBitmap(); }
    const cv::Mat& getMat() const override { return wrapped_->getMat(); }
    void drawDebugImage(cv::Mat& out, int kind) override { wrapped_->drawDebugImage(out, kind); }

protected:
    std::shared_ptr<CpuImage> wrapped_;
};

class RGBDPrimary : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detect(
        const std::vector<cv::Point2f>& existing, int halfSize, std::vector<cv::Point2f>& out, int count) override {
        wrapped_->detect(existing, halfSize, out, count);
    }
    void track(Image& previous, const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool pointsArePredicted, int settingOverride) override {
        // Throws std::bad_cast unless the previous image is an RGBDPrimary. Tracking then runs
        // between the two wrapped colour images.
        wrapped_->track(
            *sameKind(previous).wrapped_, previousPoints, points, status, pointsArePredicted, settingOverride);
    }
    bool differsFrom(Image& previous) override { return wrapped_->differsFrom(*sameKind(previous).wrapped_); }
    bool hasImageData() const override { return true; }

private:
    static RGBDPrimary& sameKind(Image& image) { return dynamic_cast<RGBDPrimary&>(image); }
};

// Stands for the depth camera; its own depth frame stays empty.
class RGBDSecondary : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&, int) override {
        // Only the primary detects; calling detect here is a check failure.
        util::throwCheckFailure(82);
    }
    void track(Image& primary, const std::vector<cv::Point2f>& primaryPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool, int) override {
        dynamic_cast<ImageWithDepthMap&>(primary).projectToDepthCamera(primaryPoints, points, status);
    }
    // Always true, so no step is ever skipped as unchanged for the depth side.
    bool differsFrom(Image&) override { return true; }
    bool hasImageData() const override { return false; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras)
        : imageFactory_(Image::Factory::build(parameters)), sharedData_(parameters, imuToCameras) {}

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeRgbdImages(std::shared_ptr<const Camera> colorCamera,
        const util::Bitmap& color, std::shared_ptr<const Camera> depthCamera, const util::Bitmap& depth,
        double depthScale, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        // The plain factory's image is converted with static_cast, so it must really be a
        // CpuImage.
        std::shared_ptr<CpuImage> wrapped(
            static_cast<CpuImage*>(imageFactory_->makeImage(color, colorCamera, 0, imuToCameras).release()));
        // Without a depth camera the depth is taken as aligned, and the colour camera serves as
        // the depth camera.
        const bool aligned = !depthCamera;
        const std::shared_ptr<const Camera> depthSide = depthCamera ? depthCamera : colorCamera;
        auto primary =
            std::make_unique<RGBDPrimary>(wrapped, 0, colorCamera, depthSide, depthScale, aligned, sharedData_);
        primary->depthFrame->setDepth(sharedData_.copyDepthImage(depth), nullptr);
        // Camera index 1, with depthSide as both camera and depth camera, scale 1.0 and aligned.
        // This image's depth frame is never set.
        auto secondary = std::make_unique<RGBDSecondary>(wrapped, 1, depthSide, depthSide, 1.0, true, sharedData_);
        return {std::move(primary), std::move(secondary)};
    }

private:
    std::unique_ptr<Image::Factory> imageFactory_;
    // Built once from the constructor's transforms; the transforms passed to later calls do not
    // change it.
    ImageWithDepthMap::SharedDataBase sharedData_;
};

}  // namespace

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(
    const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, imuToCameras);
}

}  // namespace tracker
