/*
 * Turns input bitmaps into 8-bit grey tracker images, undistorted or stereo-rectified when the
 * cameras call for it, and gives those images detection, optical flow, duplicate-frame checks and
 * stereo depth. The factory builds its tools once, from the first bitmap it sees, and every image
 * keeps a reference to them, so the factory must outlive its images. Each image builds its pyramid
 * only when first asked, and tracking and the duplicate check expect the other image to be of the
 * same class.
 */
#include "tracker/sources/image_factory.hpp"

#include <array>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/cameras/stereo_rectifier.hpp"
#include "tracker/cameras/undistorter.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/detection/sub_pixel_adjuster.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "tracker/kernels/image_utilities.hpp"
#include "tracker/kernels/stereo_disparity.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// The shared data of camera images: the tools every image of the factory uses.
struct ImageSharedData : ImageWithDepthMap::SharedDataBase {
    using SharedDataBase::SharedDataBase;

    // Built with the output size after undistortion, so detection works in the prepared image's
    // pixels.
    std::unique_ptr<FeatureDetector> featureDetector;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;  // empty when refinement is off
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

class ImageImplementation : public ImageWithDepthMap {
public:
    ImageImplementation(const Image::Factory::Prepared& prepared, int cameraIndex, ImageSharedData& shared)
        : ImageWithDepthMap(prepared.first->getWidth(), prepared.first->getHeight(), cameraIndex, prepared.second,
              nullptr, 1.0, true, shared),
          tools_(shared),
          bitmap_(prepared.first),
          mat_(bitmap_->asMat()) {}

    void detect(const std::vector<cv::Point2f>& existing, int halfSize, std::vector<cv::Point2f>& out, int) override {
        tools_.featureDetector->detect(mat_, out, existing, halfSize);
        // Sub-pixel refinement runs on the detected points only when the factory built an
        // adjuster, that is, with at least one refinement iteration.
        if (tools_.subPixelAdjuster) tools_.subPixelAdjuster->adjust(mat_, out);
    }

    void track(Image& previous, const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool pointsArePredicted, int settingOverride) override {
        // Flow runs from the previous image's pyramid to this one's, building either lazily; a
        // previous image of another class throws std::bad_cast.
        const ImagePyramid& from = sameKind(previous).getPyramid();
        tools_.opticalFlow->track(
            from, getPyramid(), previousPoints, points, status, pointsArePredicted, settingOverride);
    }

    bool differsFrom(Image& previous) override {
        const odometry::ParametersTracker& tracker = sharedData->parameters->tracker;
        return pyramidsDiffer(sameKind(previous).getPyramid().imageLevels(), getPyramid().imageLevels(),
            tracker.duplicateFrameTolerance, tracker.duplicateFrameMinTexture, tracker.duplicateFrameTextureCheck);
    }

    void computeStereoDepth(Image& second) override {
        const odometry::ParametersTracker& tracker = sharedData->parameters->tracker;
        // Disparity needs rectified pairs: unless rectification is enabled or the input is already
        // rectified, the call fails a check.
        if (!tracker.useRectification && !tracker.alreadyRectified) util::throwCheckFailure(88);
        // A depth bitmap already present means depth was computed for this image, so a repeated
        // call does nothing.
        if (getSharedDepthBitmap()) return;
        const util::Bitmap* right = second.getBitmap();
        if (right == nullptr) util::throwCheckFailure(88);
        std::shared_ptr<util::Bitmap> disparity = tools_.stereoDisparity->compute(*bitmap_, *right);
        depthFrame->setDepth(std::move(disparity), tools_.stereoDisparity.get());
    }

    void drawDebugImage(cv::Mat& out, int kind) override {
        // Kind 1 draws the detector's debug picture, kind 2 the disparity and kind 3 the depth;
        // any other kind, or kinds 2 and 3 before stereo depth exists, leaves out unchanged.
        if (kind == 1) {
            tools_.featureDetector->drawDebug(out);
            return;
        }
        if (kind != 2 && kind != 3) return;
        const std::shared_ptr<util::Bitmap> disparity = getSharedDepthBitmap();
        if (!disparity) return;
        std::unique_ptr<util::Bitmap> picture = tools_.stereoDisparity->createVisualization();
        if (kind == 2) {
            tools_.stereoDisparity->visualizeDisparity(*disparity, *picture);
        } else {
            tools_.stereoDisparity->visualizeDepth(*disparity, *picture);
        }
        picture->asMat().copyTo(out);
    }

    // The camera image holds no metric depth image of its own.
    double getDepthScale() const override { return Image::getDepthScale(); }

    bool hasImageData() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck(float) const override { return true; }
    const util::Bitmap* getBitmap() const override { return bitmap_.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap_; }
    const cv::Mat& getMat() const override { return mat_; }

private:
    // Built on first need and kept for the image's life.
    const ImagePyramid& getPyramid() {
        // Built on the first call and reused by later tracking and duplicate checks, both from
        // this image and from the image that follows it.
        if (!pyramid_) pyramid_ = tools_.pyramidFactory->build(mat_);
        return *pyramid_;
    }

    static ImageImplementation& sameKind(Image& image) { return dynamic_cast<ImageImplementation&>(image); }

    ImageSharedData& tools_;
    std::shared_ptr<util::Bitmap> bitmap_;
    cv::Mat mat_;  // header over bitmap_'s pixels
    std::shared_ptr<ImagePyramid> pyramid_;
};

// True when the camera's pixels are not those of a distortion-free pinhole.
bool needsUndistortion(const Camera& camera) {
    const Camera::Parameters parameters = camera.getParameters();
    // A nonzero model or any distortion coefficient means undistortion is needed; model 0 with an
    // empty coefficient list needs none.
    return parameters.model != 0 || !parameters.distortionCoefficients.empty();
}

class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters& parameters) : parameters_(&parameters) {}

    std::unique_ptr<Image> makeImage(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
        const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        // A single image always uses undistorter slot 0, which is empty unless the first camera
        // needed undistortion or the factory was first set up for stereo.
        const Prepared prepared = prepareBitmap(bitmap, std::move(camera), 0, imuToCameras);
        return std::make_unique<ImageImplementation>(prepared, cameraIndex, *sharedData_);
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeStereoImages(const util::Bitmap& first,
        const util::Bitmap& second, std::shared_ptr<const Camera> firstCamera,
        std::shared_ptr<const Camera> secondCamera, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        // Initializing here, with the second camera, is what builds the rectifier and both
        // undistorters; once sharedData_ exists, initialize never runs again, so a factory first
        // used through makeImage stays without a rectifier.
        if (!sharedData_) initialize(first, *firstCamera, secondCamera.get(), imuToCameras);
        // The second bitmap is prepared with undistorter slot 1 and camera index 1, the first with
        // slot 0 and index 0.
        std::unique_ptr<Image> secondImage = std::make_unique<ImageImplementation>(
            prepareBitmap(second, std::move(secondCamera), 1, imuToCameras), 1, *sharedData_);
        std::unique_ptr<Image> firstImage = std::make_unique<ImageImplementation>(
            prepareBitmap(first, std::move(firstCamera), 0, imuToCameras), 0, *sharedData_);
        return {std::move(firstImage), std::move(secondImage)};
    }

    Prepared prepareBitmap(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera, int undistorterIndex,
        const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        if (!sharedData_) initialize(bitmap, *camera, nullptr, imuToCameras);
        checkFormat(bitmap);
        // at throws std::out_of_range for a slot other than 0 or 1; an empty slot means the bitmap
        // keeps its own geometry.
        Undistorter* undistorter = undistorters_.at(static_cast<std::size_t>(undistorterIndex)).get();
        // Only a grey input that will be undistorted skips the copy: the
        // undistorter writes a new bitmap anyway. Deciding per call keeps a
        // colour image out of the undistorter and always yields a bitmap.
        const bool needsCopy = bitmap.getChannelCount() != 1 || undistorter == nullptr;
        std::shared_ptr<util::Bitmap> buffer;
        // Examples: a 3-channel bitmap with an undistorter is converted into a pool buffer, and
        // that buffer is undistorted; a grey bitmap with an undistorter goes straight to the
        // undistorter; a grey bitmap without one is still copied into a pool buffer.
        if (needsCopy) {
            buffer = bufferPool_->acquire();
            convertToGrey(bitmap, *buffer);
        }
        if (undistorter != nullptr) {
            Undistorter::Result result = undistorter->undistort(buffer ? *buffer : bitmap, std::move(camera));
            return {std::move(result.bitmap), std::move(result.camera)};
        }
        return {std::move(buffer), std::move(camera)};
    }

private:
    void initialize(const util::Bitmap& bitmap, const Camera& camera, const Camera* secondCamera,
        const std::vector<Eigen::Matrix4d>& imuToCameras);

    static void checkFormat(const util::Bitmap& bitmap);
    static void convertToGrey(const util::Bitmap& bitmap, util::Bitmap& grey);

    const odometry::Parameters* parameters_;
    std::unique_ptr<ImageSharedData> sharedData_;
    std::unique_ptr<util::Allocator<util::Bitmap>> bufferPool_;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters_;
    std::unique_ptr<StereoRectifier> rectifier_;  // stereo mode only
};

void FactoryImplementation::initialize(const util::Bitmap& bitmap, const Camera& camera, const Camera* secondCamera,
    const std::vector<Eigen::Matrix4d>& imuToCameras) {
    const odometry::ParametersTracker& tracker = parameters_->tracker;
    int width = bitmap.getWidth();
    int height = bitmap.getHeight();
    // Stays zero unless a second camera is given; the disparity tool then gets a zero matrix.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    if (secondCamera != nullptr) {
        // The rectifier is built from both cameras' parameters and the IMU-to-camera transforms,
        // and each undistorter maps into its rectified camera.
        rectifier_ = StereoRectifier::build(
            width, height, {camera.getParameters(), secondCamera->getParameters()}, imuToCameras, *parameters_);
        const std::array<std::shared_ptr<const Camera>, 2> rectified = rectifier_->getRectifiedCameras();
        for (std::size_t i = 0; i < 2; ++i) undistorters_[i] = Undistorter::build(width, height, rectified[i], tracker);
        disparityToDepth = rectifier_->getDisparityToDepth();
    } else if (needsUndistortion(camera)) {
        undistorters_[0] =
            Undistorter::build(width, height, static_cast<float>(camera.getFocalLength()), tracker, false);
    }
    // From here on, width and height are the undistorter's target size, so the detector, the
    // disparity tool and the buffer pool are sized for prepared images, not raw ones.
    if (undistorters_[0]) undistorters_[0]->getTargetCamera()->getSize(width, height);

    std::unique_ptr<ImageSharedData> shared = std::make_unique<ImageSharedData>(*parameters_, imuToCameras);
    shared->featureDetector = FeatureDetector::build(width, height, tracker, nullptr, 0);
    // Zero or negative iteration counts leave the adjuster empty, which turns refinement off in
    // detect.
    if (tracker.subPixelIterations >= 1) shared->subPixelAdjuster = SubPixelAdjuster::build(tracker);
    shared->pyramidFactory = ImagePyramid::Factory::build(tracker);
    shared->opticalFlow = OpticalFlow::build(tracker);
    shared->stereoDisparity = StereoDisparity::build(width, height, disparityToDepth);
    bufferPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height] { return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::UINT8); },
        "image frame buffer", 0);
    // Set last, so sharedData_ is non-empty only after every tool was built; a throw from a
    // builder leaves it empty, and the next call tries again.
    sharedData_ = std::move(shared);
}

void FactoryImplementation::checkFormat(const util::Bitmap& bitmap) {
    // Decided from element type and channel count, which every bitmap has
    // (GRAY16 is one 16-bit channel, YUV two 8-bit channels).
    const util::Bitmap::DataType type = bitmap.getDataType();
    const int channels = bitmap.getChannelCount();
    // Checks run from specific to general: UINT8 with two channels gets the YUV message, while
    // UINT16 with three channels falls through to the generic 8-bit message with its type number.
    if (type == util::Bitmap::DataType::UINT16 && channels == 1) {
        util::throwError("(Legacy) Tracker does not support 16 bit images.");
    }
    if (type == util::Bitmap::DataType::UINT8 && channels == 2) {
        util::throwError("Legacy tracker does not support YUV images");
    }
    // Float and other wide pixels would be misread by the 8-bit grey path.
    if (type != util::Bitmap::DataType::UINT8) {
        util::throwError("Tracker images need 8-bit pixels (data type %d)", static_cast<int>(type));
    }
}

void FactoryImplementation::convertToGrey(const util::Bitmap& bitmap, util::Bitmap& grey) {
    switch (bitmap.getChannelCount()) {
        // Grey input is copied as is; two-channel input never reaches here, because checkFormat
        // refuses it first.
        case 1: bitmap.asMat().copyTo(grey.asMat()); break;
        case 3:
        case 4:
            // Channel order R, G, B (a fourth channel is ignored).
            cv::cvtColor(bitmap.asMat(), grey.asMat(), cv::COLOR_RGB2GRAY);
            break;
        default: util::throwError("Input image has unsupported amount of channels");
    }
}

}  // namespace

// The parameters are held by pointer, so they must outlive the factory; nothing else is built
// until the first bitmap arrives.
std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters& parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

}  // namespace tracker
