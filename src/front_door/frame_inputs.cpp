// Camera inputs: check, record, auto-exposure, the first-frame and
// recording-only gates, then a frame set built on the copy path (pooled
// copies of the pictures in the staging frame set, image_copies.cpp) or the
// direct path (tracker images, frame_set_assembly.cpp); the set's colour
// copies and visualisation, and its hand-over to the odometry.
#include <cstdint>
#include <string>

#include "front_door/image_copies.hpp"
#include "front_door/input_validation.hpp"
#include "front_door/internal_api_implementation.hpp"
#include "front_door/visualization_helper.hpp"
#include "tracker/records/feature_conversions.hpp"
#include "util/error.hpp"

namespace api {

// The arguments of the pre-tracked feature inputs.
struct InternalAPIImplementation::FeatureFrame {
    // The arguments every feature input has; the rest keep their defaults.
    FeatureFrame(
        double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count, int tag)
        : t(t), width(width), height(height), features(features), count(count), tag(tag) {}

    // Seconds, checked by checkFrameTime in addFeatureFrame; it is also the time given to the new
    // frame set and to the gates.
    double t = 0;
    int width = 0;
    int height = 0;
    const quorvane::MonocularFeature* features = nullptr;
    std::size_t count = 0;
    // Stays zero unless a depth image is given: addStereoDepthFeaturesWithImages copies the
    // feature image size here, and addUnalignedStereoDepth copies the depth image's own size.
    int depthWidth = 0;
    int depthHeight = 0;
    // Null means no depth. addFeatureFrame then skips the depth image check, builds a feature-only
    // tracker image and draws no depth.
    const std::uint8_t* depth = nullptr;
    quorvane::ColorFormat depthFormat = quorvane::ColorFormat::NONE;
    // Unlike the others, this field is read even without depth, by the finiteness check in
    // addFeatureFrame. That is why addStereoDepthFeatures sets it to 1.0.
    double depthScale = -1;
    // Either picture is wrapped only when non-null. The first goes to the tracker only when SLAM
    // is on and depth is used under stereo; both are also used for colour copies and drawing.
    const std::uint8_t* image = nullptr;
    const std::uint8_t* secondImage = nullptr;
    quorvane::ColorFormat colorFormat = quorvane::ColorFormat::NONE;
    // True makes the depth camera the colour camera. False makes addFeatureFrame fetch camera slot
    // 1 at the depth image's size; only addUnalignedStereoDepth clears it.
    bool aligned = true;
    int tag = 0;
};

namespace {

const CameraParameters kCalibrated;  // every value -1: the calibration's

// Zero and positive tags pass; only negative ones fail.
void checkTag(int tag) {
    if (tag < 0) util::throwCheckFailure(kCheckNegativeTag);
}

// A null pointer is accepted with a zero count, so an empty feature list is valid input.
void checkFeatures(const void* features, std::size_t count) {
    if (count > 0 && features == nullptr) util::throwCheckFailure(kCheckNullFeatures);
}

// Pre-tracked pixel coordinates are numbers from outside like any other.
void checkFeaturePixels(const char* label, const quorvane::MonocularFeature* features, std::size_t count) {
    // Reads count entries, so it must run after checkFeatures has ruled out a null pointer with a
    // non-zero count. With count 0 nothing is read.
    for (std::size_t i = 0; i < count; ++i) {
        checkFiniteInputFloat(label, features[i].point.x, static_cast<float>(kInputLimit));
        checkFiniteInputFloat(label, features[i].point.y, static_cast<float>(kInputLimit));
    }
}

// Each stereo feature has two points, so four numbers are checked per feature.
void checkFeaturePixels(const char* label, const quorvane::StereoFeature* features, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        for (const quorvane::PixelCoordinates& p : {features[i].firstPoint, features[i].secondPoint}) {
            checkFiniteInputFloat(label, p.x, static_cast<float>(kInputLimit));
            checkFiniteInputFloat(label, p.y, static_cast<float>(kInputLimit));
        }
    }
}

void checkFrameTime(double t) { checkFiniteInput("addFrame* timestamp", t, kInputLimit); }

// The checks a pre-tracked feature input makes first, in this order.
void checkFeatureInput(
    const char* label, const quorvane::MonocularFeature* features, std::size_t count, int tag, double t) {
    // The pointer check comes first because checkFeaturePixels dereferences the array.
    checkFeatures(features, count);
    checkFeaturePixels(label, features, count);
    checkTag(tag);
    checkFrameTime(t);
}

// Stereo entry points call this before reading any image, so a stereo call on a mono configuration
// fails with this message whatever its pixels are.
[[noreturn]] void throwUseStereo() { util::throwError("Must set parameter `useStereo: True` if using stereo input."); }

// The depth image as a one-channel matrix over the caller's memory.
cv::Mat wrapDepth(int width, int height, quorvane::ColorFormat format, const std::uint8_t* data) {
    // GRAY becomes one 8-bit channel and GRAY16 one 16-bit channel; any other format throws. For
    // example, a 640x480 GRAY16 depth image gives a matrix of 480 rows by 640 16-bit values.
    int type = 0;
    if (format == quorvane::ColorFormat::GRAY) {
        type = CV_8UC1;
    } else if (format == quorvane::ColorFormat::GRAY16) {
        type = CV_16UC1;
    } else {
        util::throwError("Unsupported depth format %d", static_cast<int>(format));
    }
    // The matrix points at the caller's buffer without copying it, so it must not be used after
    // the caller's pointer stops being valid. The const_cast only satisfies the cv::Mat
    // constructor.
    return cv::Mat(height, width, type, const_cast<std::uint8_t*>(data));
}

// What setFromInputFrameSet will read: the frame array, and per frame with
// pixels its size, format and row stride.
void checkInputFrameSet(const quorvane::InputFrameSet& input) {
    // A negative count fails, and so does a positive count with no array. Zero frames with a null
    // array pass.
    if (input.frameCount < 0 || (input.frameCount > 0 && input.frames == nullptr)) {
        util::throwError("Invalid frame count %d (addFrameSet).", input.frameCount);
    }
    for (int i = 0; i < input.frameCount; ++i) {
        const quorvane::InputFrame& frame = input.frames[i];
        checkFeatures(frame.features, frame.featureCount);
        checkFeaturePixels("addFrameSet", frame.features, frame.featureCount);
        // Frames with no pixels, or with H264 data, skip the image and stride checks; their
        // features were already checked above.
        if (frame.data == nullptr || frame.colorFormat == quorvane::ColorFormat::H264) continue;
        checkImage(("addFrameSet, frame " + std::to_string(i)).c_str(), frame.width, frame.height, frame.data);
        // Bytes per pixel are the channel count times the element size. For example, three 8-bit
        // channels give 3, so a 640-wide row needs 1920 bytes.
        const std::size_t pixelBytes = static_cast<std::size_t>(util::colorFormatChannels(frame.colorFormat)) *
            util::dataTypeSize(util::colorFormatDataType(frame.colorFormat));
        // A stride of zero or below is not checked here. With 3 bytes per pixel and width 640, a
        // stride of 1800 throws, while 1920 or 2048 pass.
        if (frame.stride > 0 &&
            static_cast<std::size_t>(frame.stride) < pixelBytes * static_cast<std::size_t>(frame.width)) {
            util::throwError("Row stride %d shorter than a row of %d pixels (addFrameSet).", frame.stride, frame.width);
        }
    }
}

std::unique_ptr<util::Bitmap> optionalImage(
    int width, int height, quorvane::ColorFormat format, const std::uint8_t* data) {
    // Returning null lets callers pass .get() as an optional picture.
    if (data == nullptr) return nullptr;
    return wrapImage(width, height, format, data);
}

}  // namespace

void InternalAPIImplementation::addMonoFrame(
    double t, int width, int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat, int tag) {
    // The image is checked before wrapImage reads it.
    checkImage("addMonoFrame", width, height, data);
    std::unique_ptr<util::Bitmap> bitmap = wrapImage(width, height, colorFormat, data);
    // Passes true for rebuildCamera. addStereoFrames and the RGB-D and feature paths pass false to
    // cameraAt.
    addFrame(t, *bitmap, colorFormat, kCalibrated, tag, true);
}

void InternalAPIImplementation::addMonoFrameWithParameters(double t, const CameraParameters& parameters, int width,
    int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat, int tag) {
    checkImage("addMonoFrameWithParameters", width, height, data);
    std::unique_ptr<util::Bitmap> bitmap = wrapImage(width, height, colorFormat, data);
    addFrame(t, *bitmap, colorFormat, parameters, tag, true);
}

void InternalAPIImplementation::addStereoFrames(double t, int width, int height, const std::uint8_t* left,
    const std::uint8_t* right, quorvane::ColorFormat colorFormat, int tag) {
    // This check is repeated in addStereoBitmaps, but here it also runs before either image is
    // checked.
    if (!parameters().tracker.useStereo) throwUseStereo();
    checkImage("addStereoFrames, camera 0 (the first image)", width, height, left);
    checkImage("addStereoFrames, camera 1 (the second image)", width, height, right);
    std::unique_ptr<util::Bitmap> leftBitmap = wrapImage(width, height, colorFormat, left);
    std::unique_ptr<util::Bitmap> rightBitmap = wrapImage(width, height, colorFormat, right);
    // Both images get the same time. addStereoBitmaps ignores the second time in any case.
    addStereoBitmaps(t, t, *leftBitmap, *rightBitmap, colorFormat, kCalibrated, kCalibrated, tag);
}

void InternalAPIImplementation::addFrame(double t, util::Bitmap& bitmap, quorvane::ColorFormat colorFormat,
    const CameraParameters& cameraParameters, int tag, bool rebuildCamera) {
    // The order is: validate, record, gate, then build the frame set on one of two paths.
    checkTag(tag);
    checkFrameTime(t);
    // Recording comes before the gates, so frames dropped by skipFirstFrames, by recordingOnly or
    // by waiting for auto-exposure are still recorded.
    if (inputRecorder()) recordFrameInput(t, &cameraParameters, nullptr, &bitmap, nullptr, colorFormat);
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    // Auto-exposure is fed this image. A false result means the frame is dropped after being
    // counted.
    if (!passFrameGates(t, width, height, bitmap.getData(), colorFormat, tag, true)) return;
    // Copy path: stageMono yields a staged set that goes through addTrackerFrameSet and
    // processFrameSet with convertAll false. This path is taken unless directFrameAssembly is set.
    if (useCopyPath(false)) {
        addTrackerFrameSet(copies_.stageMono(t, bitmap, colorFormat, tag));
        return;
    }
    // Direct path: the tracker image is built now from the input bitmap, then finished, committed
    // and handed over by finishDirectFrameSet.
    std::shared_ptr<tracker::FrameSet> frameSet = assembler_->newFrameSet(t, tag);
    std::shared_ptr<const tracker::Camera> camera =
        cameras_->cameraAt(0, cameraParameters, width, height, rebuildCamera);
    ImagePair images = assembler_->monoImages(bitmap, camera);
    finishDirectFrameSet(frameSet, std::move(images), &bitmap, nullptr, colorFormat);
}

void InternalAPIImplementation::addStereoBitmaps(double t, double rightTime, util::Bitmap& left, util::Bitmap& right,
    quorvane::ColorFormat colorFormat, const CameraParameters& leftParameters, const CameraParameters& rightParameters,
    int tag) {
    (void)rightTime;  // recorded frames carry one time
    if (!parameters().tracker.useStereo) throwUseStereo();
    checkTag(tag);
    checkFrameTime(t);
    if (inputRecorder()) recordFrameInput(t, &leftParameters, &rightParameters, &left, &right, colorFormat);
    // Only the left image feeds auto-exposure and supplies the size the gates see.
    if (!passFrameGates(t, left.getWidth(), left.getHeight(), left.getData(), colorFormat, tag, true)) return;
    // Both camera objects exist before the path is chosen.
    std::shared_ptr<const tracker::Camera> leftCamera =
        cameras_->cameraAt(0, leftParameters, left.getWidth(), left.getHeight(), false);
    // Slot 1 is sized from the right bitmap, which may differ from the left one.
    std::shared_ptr<const tracker::Camera> rightCamera =
        cameras_->cameraAt(1, rightParameters, right.getWidth(), right.getHeight(), false);
    if (useCopyPath(false)) {
        addTrackerFrameSet(copies_.stageStereo(t, left, right, colorFormat, tag));
        return;
    }
    std::shared_ptr<tracker::FrameSet> frameSet = assembler_->newFrameSet(t, tag);
    // On the direct path these cameras describe the two tracker images.
    ImagePair images = assembler_->stereoImages(left, right, leftCamera, rightCamera);
    finishDirectFrameSet(frameSet, std::move(images), &left, &right, colorFormat);
}

void InternalAPIImplementation::addFrameRGBDAligned(double t, int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
    quorvane::ColorFormat depthFormat, double depthScale, int tag) {
    addFrameRGBDMaybeAligned(
        t, width, height, depthWidth, depthHeight, color, depth, colorFormat, depthFormat, depthScale, tag, true);
}

// The depth size passed on is the colour size.
void InternalAPIImplementation::addFrameRGBD(double t, int width, int height, const std::uint8_t* color,
    const std::uint8_t* depth, quorvane::ColorFormat colorFormat, quorvane::ColorFormat depthFormat, double depthScale,
    int tag) {
    addFrameRGBDMaybeAligned(
        t, width, height, width, height, color, depth, colorFormat, depthFormat, depthScale, tag, true);
}

void InternalAPIImplementation::addFrameRGBDUnaligned(double t, int width, int height, int depthWidth, int depthHeight,
    const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
    quorvane::ColorFormat depthFormat, double depthScale, int tag) {
    // Passing false here makes depth use camera slot 1 and unaligned depth pairing.
    addFrameRGBDMaybeAligned(
        t, width, height, depthWidth, depthHeight, color, depth, colorFormat, depthFormat, depthScale, tag, false);
}

void InternalAPIImplementation::addFrameRGBDMaybeAligned(double t, int width, int height, int depthWidth,
    int depthHeight, const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
    quorvane::ColorFormat depthFormat, double depthScale, int tag, bool aligned) {
    // Both images are checked before anything is wrapped or recorded.
    checkImage("addFrameRGBD colour", width, height, color);
    checkImage("addFrameRGBD depth", depthWidth, depthHeight, depth);
    checkTag(tag);
    checkFrameTime(t);
    // Only depthScale's finiteness and range are checked; its sign is not.
    checkFiniteInput("addFrame* depthScale", depthScale, kInputLimit);
    std::unique_ptr<util::Bitmap> colorBitmap = wrapImage(width, height, colorFormat, color);
    // The recorder gets the raw colour and depth pointers, not the wrapped bitmap.
    if (recorder::Recorder* r = inputRecorder()) {
        r->recordRGBDFrame(t, width, height, depthWidth, depthHeight, color, depth, colorFormat, depthFormat,
            depthScale, recordingFps(), aligned);
    }
    // The gates and auto-exposure see only the colour image.
    if (!passFrameGates(t, width, height, color, colorFormat, tag, true)) return;

    // Camera slot 0 is fetched before the path choice, but only the direct path below uses it.
    std::shared_ptr<const tracker::Camera> camera = cameras_->cameraAt(0, kCalibrated, width, height, false);
    // An unsupported depth format throws here, after the frame has passed the gates and been
    // counted.
    const cv::Mat depthMat = wrapDepth(depthWidth, depthHeight, depthFormat, depth);
    // With RGB-D, the copy path needs useStereo as well as directFrameAssembly being off. For
    // example, directFrameAssembly off and useStereo off gives the direct path with colour alone.
    if (useCopyPath(true)) {
        copyPathRgbd(t, width, height, *colorBitmap, colorFormat, depthMat, depthFormat, depthScale, tag, aligned);
        return;
    }
    std::shared_ptr<tracker::FrameSet> frameSet = assembler_->newFrameSet(t, tag);
    const std::vector<Eigen::Matrix4d>& extrinsics = calibration_->allExtrinsics();
    ImagePair images;
    // Under stereo, colour and depth become one tracker image pair. Otherwise the tracker gets
    // only the colour image, and depth is used only for drawing.
    if (parameters().tracker.useStereo) {
        std::shared_ptr<const tracker::Camera> depthCamera;
        // Left null when aligned. When unaligned, slot 1 is fetched at the depth image's size.
        if (!aligned) depthCamera = cameras_->cameraAt(1, kCalibrated, depthWidth, depthHeight, false);
        tracker::Image::RGBDFactory& factory = assembler_->rgbdFactory();
        // A second wrap of the same depth pixels, as a bitmap for the factory. depthMat is kept
        // for drawing.
        std::unique_ptr<util::Bitmap> depthBitmap = wrapImage(depthWidth, depthHeight, depthFormat, depth);
        images = factory.makeRgbdImages(camera, *colorBitmap, depthCamera, *depthBitmap, depthScale, extrinsics);
    } else {
        images.first = assembler_->imageFactory().makeImage(*colorBitmap, camera, 0, extrinsics);
    }
    DepthInput drawnDepth;
    drawnDepth.depth = depthMat;
    drawnDepth.depthScale = depthScale;
    drawnDepth.aligned = aligned;
    // rgbd makes keepDirectColorFrames copy colour from the tracker image's own bitmap. It also
    // makes drawDirectInput choose between drawing colour with depth and drawing colour alone.
    drawnDepth.rgbd = true;
    finishDirectFrameSet(frameSet, std::move(images), colorBitmap.get(), nullptr, colorFormat, &drawnDepth);
}

void InternalAPIImplementation::addMonoFeatures(double t, int width, int height,
    const quorvane::MonocularFeature* features, std::size_t count, const std::uint8_t* image,
    quorvane::ColorFormat colorFormat, int tag) {
    // Checks run in the order pointer, pixels, tag, time.
    checkFeatureInput("addMonoFeatures", features, count, tag, t);
    // The image is recorded only; the odometry gets the features.
    if (recorder::Recorder* r = inputRecorder()) {
        // image is not put in frame, so the odometry gets the features alone, and auto-exposure is
        // not fed either.
        r->recordMonoFrame(t, width, height, features, count, image, nullptr, colorFormat, recordingFps());
    }
    FeatureFrame frame(t, width, height, features, count, tag);
    addFeatureFrame(frame);
}

void InternalAPIImplementation::addStereoDepthFeatures(
    double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count, int tag) {
    checkFeatureInput("addStereoDepthFeatures", features, count, tag, t);
    if (recorder::Recorder* r = inputRecorder()) {
        // Recorded with no depth, no pictures and a scale of 1.0.
        r->recordDepthFeatures(t, width, height, features, count, nullptr, quorvane::ColorFormat::NONE, nullptr,
            nullptr, quorvane::ColorFormat::NONE, 1.0, recordingFps());
    }
    FeatureFrame frame(t, width, height, features, count, tag);
    // Without a depth pointer, addFeatureFrame builds a feature-only image whatever useStereo is.
    // The 1.0 only passes the scale check.
    frame.depthScale = 1.0;
    addFeatureFrame(frame);
}

void InternalAPIImplementation::addStereoDepthFeaturesWithImages(double t, int width, int height,
    const quorvane::MonocularFeature* features, std::size_t count, const std::uint8_t* depth,
    quorvane::ColorFormat depthFormat, const std::uint8_t* image, const std::uint8_t* secondImage,
    quorvane::ColorFormat colorFormat, double depthScale, int tag) {
    checkFeatureInput("addStereoDepthFeaturesWithImages", features, count, tag, t);
    checkFiniteInput("addFrame* depthScale", depthScale, kInputLimit);
    if (recorder::Recorder* r = inputRecorder()) {
        r->recordDepthFeatures(t, width, height, features, count, depth, depthFormat, image, secondImage, colorFormat,
            depthScale, recordingFps());
    }
    FeatureFrame frame(t, width, height, features, count, tag);
    // Depth is taken to be the same size as the feature image, and aligned stays true.
    frame.depthWidth = width;
    frame.depthHeight = height;
    frame.depth = depth;
    frame.depthFormat = depthFormat;
    frame.depthScale = depthScale;
    frame.image = image;
    frame.secondImage = secondImage;
    frame.colorFormat = colorFormat;
    addFeatureFrame(frame);
}

void InternalAPIImplementation::addUnalignedStereoDepth(double t, int width, int height,
    const quorvane::MonocularFeature* features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t* depth, quorvane::ColorFormat depthFormat, double depthScale, const std::uint8_t* image,
    quorvane::ColorFormat colorFormat, int tag) {
    checkFeatureInput("addUnalignedStereoDepth", features, count, tag, t);
    checkFiniteInput("addFrame* depthScale", depthScale, kInputLimit);
    if (recorder::Recorder* r = inputRecorder()) {
        r->recordUnalignedStereoDepth(t, width, height, features, count, depthWidth, depthHeight, depth, depthFormat,
            depthScale, image, colorFormat, recordingFps());
    }
    FeatureFrame frame(t, width, height, features, count, tag);
    // Depth keeps its own size here, and there is no second picture.
    frame.depthWidth = depthWidth;
    frame.depthHeight = depthHeight;
    frame.depth = depth;
    frame.depthFormat = depthFormat;
    frame.depthScale = depthScale;
    frame.image = image;
    frame.colorFormat = colorFormat;
    // Makes addFeatureFrame give the depth image its own camera, slot 1.
    frame.aligned = false;
    addFeatureFrame(frame);
}

void InternalAPIImplementation::addFeatureFrame(const FeatureFrame& f) {
    // Tag, features and time were already checked by each caller. The repeats cover frames built
    // any other way.
    checkTag(f.tag);
    checkFeatures(f.features, f.count);
    checkFrameTime(f.t);
    checkFiniteInput("addFrame* depthScale", f.depthScale, kInputLimit);
    // There are no pixels to check the size against, so the size is checked directly. For example,
    // a width of 0, or a side above kMaxImageSide, throws.
    if (f.width < 1 || f.height < 1 || f.width > kMaxImageSide || f.height > kMaxImageSide) {
        util::throwError("Invalid image size %dx%d (%s).", f.width, f.height, "addFeatureFrame");
    }
    // A depth image is checked only when one is given.
    if (f.depth) checkImage("addFeatureFrame depth", f.depthWidth, f.depthHeight, f.depth);
    const odometry::Parameters& p = parameters();
    // This one flag decides two things: whether auto-exposure is fed the first picture, and which
    // depth factory call is used below. It also guarantees image is non-null where it is
    // dereferenced.
    const bool colorImage = p.slam.useSlam && f.image != nullptr;
    if (!passFrameGates(f.t, f.width, f.height, f.image, f.colorFormat, f.tag, colorImage)) return;

    // scratchFeatures_ is a member buffer shared with addStereoFeatures. It is filled here and
    // read by the factory calls below.
    util::toTrackerFeatures(f.features, f.count, scratchFeatures_);
    std::shared_ptr<tracker::FrameSet> frameSet = assembler_->newFrameSet(f.t, f.tag);
    std::shared_ptr<const tracker::Camera> camera = cameras_->cameraAt(0, kCalibrated, f.width, f.height, false);
    const std::vector<Eigen::Matrix4d>& extrinsics = calibration_->allExtrinsics();
    std::unique_ptr<util::Bitmap> image = optionalImage(f.width, f.height, f.colorFormat, f.image);
    std::unique_ptr<util::Bitmap> secondImage = optionalImage(f.width, f.height, f.colorFormat, f.secondImage);
    ImagePair images;
    // Depth reaches the tracker only under stereo. Otherwise the tracker gets the features alone,
    // and depth can still be drawn.
    if (f.depth && p.tracker.useStereo) {
        std::shared_ptr<const tracker::Camera> depthCamera =
            f.aligned ? camera : cameras_->cameraAt(1, kCalibrated, f.depthWidth, f.depthHeight, false);
        std::unique_ptr<util::Bitmap> depth = wrapImage(f.depthWidth, f.depthHeight, f.depthFormat, f.depth);
        tracker::Image::PreTrackedFactory& factory = assembler_->preTrackedFactory();
        if (colorImage) {
            images = factory.makeDepthFeatureImagesWithBitmaps(f.width, f.height, scratchFeatures_, camera, depthCamera,
                depth.get(), *image, secondImage.get(), f.depthScale, f.aligned, extrinsics);
        } else {
            images = factory.makeDepthFeatureImages(f.width, f.height, scratchFeatures_, camera, depthCamera,
                depth.get(), f.depthScale, f.aligned, extrinsics);
        }
    } else {
        images.first =
            assembler_->preTrackedFactory().makeFeatureImage(f.width, f.height, scratchFeatures_, camera, extrinsics);
    }
    DepthInput drawnDepth;
    // The depth view is built only when it will be drawn; otherwise finishDirectFrameSet gets a
    // null depth.
    const bool drawDepth = f.depth && visualizationEnabled_;
    if (drawDepth) {
        // A view of the caller's pixels, valid during this call.
        drawnDepth.depth = wrapImage(f.depthWidth, f.depthHeight, f.depthFormat, f.depth)->asMat();
        drawnDepth.depthScale = f.depthScale;
        drawnDepth.aligned = f.aligned;
    }
    // When SLAM is off the pictures are not given to the tracker, but they are still used here for
    // colour copies and drawing.
    finishDirectFrameSet(
        frameSet, std::move(images), image.get(), secondImage.get(), f.colorFormat, drawDepth ? &drawnDepth : nullptr);
}

void InternalAPIImplementation::addStereoFeatures(double t, int width, int height,
    const quorvane::StereoFeature* features, std::size_t count, const std::uint8_t* left, const std::uint8_t* right,
    quorvane::ColorFormat colorFormat, int tag) {
    // Unlike addStereoFrames, the features are checked before the useStereo requirement.
    checkFeatures(features, count);
    checkFeaturePixels("addStereoFeatures", features, count);
    if (!parameters().tracker.useStereo) throwUseStereo();
    checkTag(tag);
    checkFrameTime(t);
    // Only the features are recorded, not the left or right pictures.
    if (recorder::Recorder* r = inputRecorder()) r->recordStereoFeatures(t, width, height, features, count);
    // This must run before addStereoFeatureFrame, which reads scratchFeatures_ rather than the
    // caller's array.
    util::toTrackerStereoFeatures(features, count, scratchFeatures_);
    addStereoFeatureFrame(t, width, height, left, right, colorFormat, tag);
}

void InternalAPIImplementation::addStereoFeaturesOnly(
    double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count, int tag) {
    // With no pictures, auto-exposure is not fed, and drawing falls to visualizeDepth with no
    // depth.
    addStereoFeatures(t, width, height, features, count, nullptr, nullptr, quorvane::ColorFormat::NONE, tag);
}

void InternalAPIImplementation::addStereoFeatureFrame(double t, int width, int height, const std::uint8_t* left,
    const std::uint8_t* right, quorvane::ColorFormat colorFormat, int tag) {
    checkTag(tag);
    checkFrameTime(t);
    // The same size rule as addFeatureFrame, since there may be no pixels.
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        util::throwError("Invalid image size %dx%d (%s).", width, height, "addStereoFeatures");
    }
    // The controller sees the left image whenever one came.
    if (!passFrameGates(t, width, height, left, colorFormat, tag, left != nullptr)) return;
    std::shared_ptr<tracker::FrameSet> frameSet = assembler_->newFrameSet(t, tag);
    const std::vector<Eigen::Matrix4d>& extrinsics = calibration_->allExtrinsics();
    std::shared_ptr<const tracker::Camera> camera = cameras_->cameraAt(0, kCalibrated, width, height, false);
    std::unique_ptr<util::Bitmap> leftImage = optionalImage(width, height, colorFormat, left);
    std::unique_ptr<util::Bitmap> rightImage = optionalImage(width, height, colorFormat, right);
    ImagePair images;
    // addStereoFeatures has already required useStereo, so it always takes this branch. The mono
    // branch builds a feature-only image in slot 0.
    if (parameters().tracker.useStereo) {
        // Both slots use the same size and the same default parameters.
        std::shared_ptr<const tracker::Camera> secondCamera = cameras_->cameraAt(1, kCalibrated, width, height, false);
        images = assembler_->preTrackedFactory().makeStereoFeatureImages(
            width, height, scratchFeatures_, camera, secondCamera, leftImage.get(), rightImage.get(), extrinsics);
    } else {
        images.first =
            assembler_->preTrackedFactory().makeFeatureImage(width, height, scratchFeatures_, camera, extrinsics);
    }
    finishDirectFrameSet(frameSet, std::move(images), leftImage.get(), rightImage.get(), colorFormat);
}

void InternalAPIImplementation::addFrameSet(const quorvane::InputFrameSet* input) {
    // The pointer is checked before the time and frames are read.
    if (input == nullptr) util::throwCheckFailure(kCheckNullFrameSet);
    checkFrameTime(input->time);
    checkInputFrameSet(*input);
    // The whole set is recorded before any gate, including sets that hold H264 frames.
    if (recorder::Recorder* r = inputRecorder()) r->recordFrameSet(*input, recordingFps());
    // first is the first frame that is neither H264 nor depth. encoded is set if any frame is
    // H264.
    const quorvane::InputFrame* first = nullptr;
    bool encoded = false;
    for (int i = 0; i < input->frameCount; ++i) {
        const quorvane::InputFrame& frame = input->frames[i];
        if (frame.colorFormat == quorvane::ColorFormat::H264) {
            encoded = true;
        } else if (!first && !frame.isDepth) {
            first = &frame;
        }
    }
    if (autoExposure_ && first && first->data) {
        // Unlike passFrameGates, this passes the frame's stride, exposure time and gain instead of
        // zeros.
        autoExposure_->process(input->time, first->width, first->height, first->data, first->colorFormat, first->stride,
            input->tag, first->exposureTimeSeconds, first->gain);
    }
    // A set with even one H264 frame is recorded only. It does not advance frameCounter_ and is
    // not processed.
    if (encoded) return;  // recorded only
    // Unlike passFrameGates, this path does not wait for auto-exposure to initialise.
    ++frameCounter_;
    if (debugParameters_.recordingOnly || belowFirstFrameCount()) return;
    if (!control_) util::throwCheckFailure(kCheckNoControl);
    // convertAll true turns every frame with a bitmap to grey, including one-channel frames.
    processFrameSet(assembler_->fromInputFrameSet(*input), true);
}

void InternalAPIImplementation::addTrackerFrameSet(tracker::FrameSet& given) {
    // Without control_, this fails before the staged set is converted.
    if (!control_) util::throwCheckFailure(kCheckNoControl);
    processFrameSet(assembler_->fromTrackerFrameSet(given), false);
}

bool InternalAPIImplementation::passFrameGates(double t, int width, int height, const std::uint8_t* image,
    quorvane::ColorFormat colorFormat, int tag, bool feedAutoExposure) {
    if (autoExposure_) {
        // Stride, exposure and gain are passed as 0.
        if (feedAutoExposure && image) autoExposure_->process(t, width, height, image, colorFormat, 0, tag, 0, 0);
        // Returning here skips the counter increment, so frames dropped while waiting for
        // auto-exposure do not count towards skipFirstFrames.
        if (parameters().odometry.aeWaitForInitialization && !autoExposure_->isInitialized()) return false;
    }
    // If the counter starts at 0 and skipFirstFrames is 3, frames counted 1 and 2 are dropped and
    // frame 3 is the first to be processed.
    ++frameCounter_;
    if (debugParameters_.recordingOnly || belowFirstFrameCount()) return false;
    // control_ is required only after the gates, so recording-only runs work without it.
    if (!control_) util::throwCheckFailure(kCheckNoControl);
    return true;
}

bool InternalAPIImplementation::belowFirstFrameCount() const {
    // Both sides are compared as signed 64-bit values, so a negative skipFirstFrames never holds
    // back a frame while the count is non-negative.
    return static_cast<std::int64_t>(frameCounter_) < static_cast<std::int64_t>(parameters().odometry.skipFirstFrames);
}

bool InternalAPIImplementation::useCopyPath(bool rgbd) const {
    const odometry::ParametersTracker& t = parameters().tracker;
    // directFrameAssembly always chooses the direct path. Otherwise non-RGB-D input always uses
    // the copy path, and RGB-D uses it only under stereo.
    if (t.directFrameAssembly) return false;
    return !rgbd || t.useStereo;
}

void InternalAPIImplementation::copyPathRgbd(double t, int width, int height, const util::Bitmap& color,
    quorvane::ColorFormat colorFormat, const cv::Mat& depth, quorvane::ColorFormat depthFormat, double depthScale,
    int tag, bool aligned) {
    // Only when prepareRgbd reports true is the newest configuration rewritten, to pair frames 0
    // and 1 as aligned or unaligned depth. This happens before the set is staged.
    if (copies_.prepareRgbd(width, height, colorFormat, depth, depthFormat)) {
        tracker::FrameSetConfig& configuration = assembler_->writableNewestConfiguration(1);
        if (aligned) {
            configuration.setAlignedDepthPair(0, 1);
        } else {
            configuration.setUnalignedDepthPair(0, 1);
        }
    }
    // The staged set goes through processFrameSet with convertAll false.
    addTrackerFrameSet(copies_.stageRgbd(t, color, depth, depthScale, tag));
}

void InternalAPIImplementation::recordFrameInput(double t, const CameraParameters* left, const CameraParameters* right,
    const util::Bitmap* leftBitmap, const util::Bitmap* rightBitmap, quorvane::ColorFormat colorFormat) {
    recorder::Recorder* r = inputRecorder();
    // Callers check inputRecorder first; calling this without a recorder is a check failure.
    if (!r) util::throwCheckFailure(kCheckRecordWithoutRecorder);
    if (!left) util::throwCheckFailure(kCheckRecordArguments);
    // With no left bitmap the size recorded is 0x0.
    const int width = leftBitmap ? leftBitmap->getWidth() : 0;
    const int height = leftBitmap ? leftBitmap->getHeight() : 0;
    const auto intrinsics = [](const CameraParameters& p) {
        // Only focal lengths and principal point are recorded.
        return recorder::Intrinsics{p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
    };
    const auto pixels = [](const util::Bitmap* bitmap) -> const std::uint8_t* {
        // A missing or empty bitmap is recorded as null pixels.
        return bitmap && !bitmap->empty() ? bitmap->asMat().data : nullptr;
    };
    const recorder::Intrinsics leftIntrinsics = intrinsics(*left);
    // No right bitmap means a mono recording, and right parameters are not needed.
    if (!rightBitmap) {
        r->recordMonoFrame(t, width, height, pixels(leftBitmap), &leftIntrinsics, colorFormat, recordingFps());
        return;
    }
    // Stereo needs a left bitmap and right parameters.
    if (!leftBitmap || !right) util::throwCheckFailure(kCheckRecordArguments);
    const recorder::Intrinsics rightIntrinsics = intrinsics(*right);
    r->recordStereoFrame(t, width, height, pixels(leftBitmap), pixels(rightBitmap), &leftIntrinsics, &rightIntrinsics,
        colorFormat, recordingFps());
}

// The second time and the tag are not used.
void InternalAPIImplementation::recordFrame(double t, double, const CameraParameters* left,
    const CameraParameters* right, quorvane::ColorFormat colorFormat, int, util::Bitmap* leftBitmap,
    util::Bitmap* rightBitmap) {
    recordFrameInput(t, left, right, leftBitmap, rightBitmap, colorFormat);
}

void InternalAPIImplementation::recordFrameWithFocalLength(double t, double ignoredTime, double leftFocalLength,
    double rightFocalLength, quorvane::ColorFormat colorFormat, int ignoredTag, util::Bitmap* leftBitmap,
    util::Bitmap* rightBitmap) {
    // Each focal length is used for both axes, and the principal point is -1, the same value
    // kCalibrated carries.
    const CameraParameters left{leftFocalLength, leftFocalLength, -1, -1};
    const CameraParameters right{rightFocalLength, rightFocalLength, -1, -1};
    recordFrame(t, ignoredTime, &left, &right, colorFormat, ignoredTag, leftBitmap, rightBitmap);
}

void InternalAPIImplementation::finishDirectFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet,
    ImagePair images, const util::Bitmap* firstInput, const util::Bitmap* secondInput,
    quorvane::ColorFormat colorFormat, const DepthInput* depth) {
    // Slot 1 receives whatever the image pair's second image holds.
    frameSet->trackerImages[0] = std::move(images.first);
    frameSet->trackerImages[1] = std::move(images.second);
    // Colour copies are taken before commit, so the committed set already carries them.
    if (keepColorFrames_) keepDirectColorFrames(*frameSet, firstInput, secondInput, colorFormat, depth);
    if (visualizationEnabled_) {
        // The helper's cells take the size of the first frame drawn.
        if (!visualizationHelper_ && firstInput) {
            createVisualizationHelper(firstInput->getWidth(), firstInput->getHeight());
        } else if (!visualizationHelper_) {
            // Feature-only input has no picture, so the helper is sized from the tracker image in
            // slot 0.
            createVisualizationHelper(frameSet->trackerImages[0]->width, frameSet->trackerImages[0]->height);
        }
        frameSet->extras = drawDirectInput(firstInput, secondInput, colorFormat, depth);
    }
    // The frame set is committed before it is handed over.
    assembler_->commit(frameSet);
    handOver(frameSet);
}

void InternalAPIImplementation::keepDirectColorFrames(tracker::FrameSet& frameSet, const util::Bitmap* firstInput,
    const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat, const DepthInput* depth) {
    // An RGB-D image, and a stereo image with rectification on, holds the
    // bitmap whose pixels its camera (and the outputs' rectified camera)
    // describe: the colour copy is made of that one, so that a pixel of the
    // copy is the pixel the geometry names. Other images keep their input.
    const bool ofTrackerBitmap = (depth && depth->rgbd) || (secondInput && parameters().tracker.useRectification);
    const util::Bitmap* inputs[2] = {firstInput, secondInput};
    for (std::size_t i = 0; i < 2; ++i) {
        tracker::Image* image = frameSet.trackerImages[i].get();
        // A slot without a tracker image or without an input picture gets no colour copy. For
        // example, feature-only input gets none at all.
        if (!image || !inputs[i]) continue;
        // If the tracker image holds no bitmap, the copy falls back to the input picture and its
        // format.
        const util::Bitmap* tracked = ofTrackerBitmap ? image->getBitmap() : nullptr;
        image->setColorBitmap(tracked ? copies_.colorCopy(*tracked, tracked->getColorFormat())
                                      : copies_.colorCopy(*inputs[i], colorFormat));
    }
}

std::unique_ptr<odometry::FrameVisualization> InternalAPIImplementation::drawDirectInput(const util::Bitmap* firstInput,
    const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat, const DepthInput* depth) {
    VisualizationHelper& helper = *visualizationHelper_;
    if (depth && depth->rgbd) {
        // Colour and depth as a pair needs stereo processing; without it the
        // odometry sees the colour image alone, and so does the drawing.
        if (parameters().tracker.useStereo) {
            // RGB-D callers always pass the colour bitmap, so firstInput is non-null here.
            return helper.visualizeRgbd(firstInput->asMat(), depth->depth, depth->depthScale, depth->aligned);
        }
        return helper.visualizeImage(copies_.colorCopy(*firstInput, colorFormat));
    }
    // Non-RGB-D depth, or no picture at all, is drawn by visualizeDepth. With no depth it gets an
    // empty matrix, scale 1.0 and aligned set.
    if (depth || !firstInput) {
        const cv::Mat none;
        return helper.visualizeDepth(depth ? depth->depth : none, depth ? depth->depthScale : 1.0,
            depth ? depth->aligned : true, firstInput, secondInput);
    }
    // Two pictures are drawn as colour copies side by side; one picture is drawn alone.
    if (secondInput) {
        return helper.visualizeStereo(
            copies_.colorCopy(*firstInput, colorFormat), copies_.colorCopy(*secondInput, colorFormat));
    }
    return helper.visualizeImage(copies_.colorCopy(*firstInput, colorFormat));
}

void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, bool convertAll) {
    const odometry::ParametersTracker& t = parameters().tracker;
    for (auto& frame : frameSet->frames) {
        // Frames without a bitmap are skipped. Unless convertAll is set, so are one-channel
        // bitmaps, so on the copy path a grey input is kept as it is.
        if (!frame->bitmap || !(convertAll || frame->bitmap->getChannelCount() > 1)) continue;
        // The colour copy must be taken before the bitmap is replaced by its grey copy.
        if (keepColorFrames_) frame->colorBitmap = copies_.colorCopy(*frame->bitmap, frame->bitmap->getColorFormat());
        frame->bitmap = copies_.grayCopy(*frame->bitmap);
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame& frame = *frameSet->frames[j];
        if (t.alreadyRectified) frame.setUndistorted(true);
        // A bitmap's size overrides any size the frame already had.
        if (frame.bitmap) {
            frame.setWidth(frame.bitmap->getWidth());
            frame.setHeight(frame.bitmap->getHeight());
        }
        const int width = frame.getWidthOverride();
        const int height = frame.getHeightOverride();
        // A frame without a size fails the layout's own check at commit.
        if (width < 1 || height < 1) continue;
        // Slot j gets a camera with the same default parameters as kCalibrated, at the frame's
        // size.
        frame.camera = cameras_->cameraAt(static_cast<int>(j), CameraParameters(), width, height, false);
    }
    // Rectification runs before commit and drawing, so both see the rectified frames.
    if (t.useRectification || t.alreadyRectified) assembler_->rectify(*frameSet);
    assembler_->commit(frameSet);
    if (visualizationEnabled_) {
        // Here the helper is created with size 0x0, unlike the direct path, which sizes it from
        // the first frame.
        if (!visualizationHelper_) createVisualizationHelper(0, 0);
        frameSet->extras = visualizationHelper_->visualizeFrameSet(*frameSet);
    }
    // A FREAK set in which no frame has any FREAK feature is committed and drawn, but not handed
    // over, so drainOutputs does not run for it.
    if (frameSet->getDescriptorKind() == tracker::DESCRIPTOR_FREAK) {
        bool anyDescriptors = false;
        for (const auto& frame : frameSet->frames) anyDescriptors = anyDescriptors || !frame->freakFeatures.empty();
        if (!anyDescriptors) return;
    }
    handOver(frameSet);
}

void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    // Outputs are drained right after each set is added, on the calling thread.
    control_->addFrameSet(frameSet);
    drainOutputs();
}

}  // namespace api
