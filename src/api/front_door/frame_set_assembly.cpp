// Frame intrinsics and the camera object of every camera index, the images
// of the direct path, and the commit of every frame set: timestamp check,
// frames from images, layout configuration, resolution check, rectified
// camera objects, depth frame and the frame-set callback.
#include <stdexcept>
#include <utility>

#include "api/front_door/input_validation.hpp"
#include "api/front_door/internal_api_implementation.hpp"
#include "api/front_door/visualization_helper.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"
#include "util/type_conversions.hpp"

namespace api {
namespace {

// The camera model code of the omnidirectional camera, which the fisheye
// flag must not turn into a Kannala-Brandt model (its coefficients are not
// Kannala-Brandt coefficients).
constexpr int kOmnidirectionalModel = 4;

// Applies an image rotation code (quarter turns) to a principal point and
// the focal lengths of an image of w x h pixels.
void rotateIntrinsics(int code, int width, int height, tracker::Camera::Parameters& p) {
    // Both coordinates are read before either is written, so each case uses the unrotated values.
    // Example for code 1 with width 480 and (cx, cy) = (320, 100): the point becomes (380, 320)
    // and fx and fy are exchanged. Code 2 mirrors both coordinates, and any other code leaves p
    // unchanged.
    const double cx = p.principalPointX;
    const double cy = p.principalPointY;
    switch (code) {
        case 1:
            p.principalPointX = width - cy;
            p.principalPointY = cx;
            std::swap(p.focalLengthX, p.focalLengthY);
            break;
        case 2:
            p.principalPointX = width - cx;
            p.principalPointY = height - cy;
            break;
        case 3:
            p.principalPointX = cy;
            p.principalPointY = height - cx;
            std::swap(p.focalLengthX, p.focalLengthY);
            break;
        default: break;
    }
}

// The transpose of a rotation is its inverse, so the result is transform · R^T, expressed from the
// rotated camera's axes.
Matrix4Array withInverseRotation(const Matrix4Array& transform, const Eigen::Matrix3d& rotation) {
    Eigen::Matrix4d rotate = Eigen::Matrix4d::Identity();
    rotate.topLeftCorner<3, 3>() = rotation.transpose();
    return util::matrix4ToArray(util::arrayToMatrix4(transform) * rotate);
}

}  // namespace

// A field comes from the caller when it is >= 0 and from the scaled calibration otherwise, so any
// negative value means not given. Example: a given fx of -1 with a calibrated fx of 250 gives 250,
// and a principal point missing from both becomes the centre, 320 for a 640-wide frame.
// calibration_->camera treats its argument as a frame index and throws outside the map. The
// rotation is applied after the centre is chosen.
tracker::Camera::Parameters InternalAPIImplementation::resolveFrameIntrinsics(
    const CameraParameters& given, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated = calibration_->camera(static_cast<std::size_t>(cameraIndex));
    tracker::Camera::Parameters p;
    p.focalLengthX = given.focalLengthX < 0 ? calibrated.focalLengthX : given.focalLengthX;
    p.focalLengthY = given.focalLengthY < 0 ? calibrated.focalLengthY : given.focalLengthY;
    p.principalPointX = given.principalPointX < 0 ? calibrated.principalPointX : given.principalPointX;
    p.principalPointY = given.principalPointY < 0 ? calibrated.principalPointY : given.principalPointY;
    // Not given anywhere: the image centre.
    if (p.principalPointX < 0) p.principalPointX = width * 0.5;
    if (p.principalPointY < 0) p.principalPointY = height * 0.5;
    if (p.focalLengthX < 0 || p.focalLengthY < 0) {
        util::throwError("No focal lengths found. Please provide values in calibration.json.");
    }
    const std::vector<int>& codes = parameters().tracker.imageRotation;
    // This follows the same rule as buildCalibration: a list starting with -1 disables every
    // rotation, and indices past the list's end stay unrotated.
    if (codes.size() > static_cast<std::size_t>(cameraIndex) && codes[0] != -1) {
        rotateIntrinsics(codes[static_cast<std::size_t>(cameraIndex)], width, height, p);
    }
    // The model code and the distortion coefficients always come from the calibration, whatever
    // the caller gave.
    p.model = calibrated.model;
    if (parameters().tracker.fisheye && calibrated.model != kOmnidirectionalModel) p.model = 1;
    p.distortionCoefficients = calibrated.distortionCoefficients;
    return p;
}

// At start-up, builds a throwaway model for each frame index, so a calibration the camera factory
// refuses fails early. The factory's runtime_error is rethrown as invalid_argument naming the
// model code and the coefficient count. The loop runs over frame indices, so a camera that no
// frame maps to is never tried.
void InternalAPIImplementation::checkCalibratedCameras() const {
    const std::size_t count = calibration_->frameToCameraInd().size();
    for (std::size_t i = 0; i < count; ++i) {
        const CameraCalibration calibrated = calibration_->camera(i);
        // Without focal lengths the frames bring them; nothing to try yet.
        if (calibrated.focalLengthX < 0 || calibrated.focalLengthY < 0) continue;
        // The size only bounds the valid pixels: any plausible one serves.
        const int width = calibrated.principalPointX > 0 ? static_cast<int>(2 * calibrated.principalPointX) + 1 : 640;
        const int height = calibrated.principalPointY > 0 ? static_cast<int>(2 * calibrated.principalPointY) + 1 : 480;
        const int index = static_cast<int>(i);
        try {
            tracker::Camera::Parameters p = resolveFrameIntrinsics(CameraParameters(), width, height, index);
            p.fieldOfViewDegrees = parameters().tracker.maxCameraAngle;
            tracker::Camera::build(p, width, height);
        } catch (const std::runtime_error& error) {
            throw std::invalid_argument(util::format(
                "calibration.json: camera %d (model code %d with %zu `distortionCoefficients`) cannot be used: %s",
                index, calibrated.model, calibrated.distortionCoefficients.size(), error.what()));
        }
    }
}

// Returns the cached model when one exists, rebuild is false and its size equals the frame's;
// otherwise it builds a new one. The per-index lists grow under cameraMutex_. The model and its
// camera-to-output transform are built with the lock released, then stored together under a second
// lock.
std::shared_ptr<const tracker::Camera> InternalAPIImplementation::getCameraState(
    int cameraIndex, const tracker::Camera::Parameters& intrinsics, int width, int height, bool rebuild) {
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    {
        std::lock_guard<std::mutex> lock(cameraMutex_);
        if (cameraObjects_.size() <= i) {
            cameraObjects_.resize(i + 1);
            // cameraToOutput_ grows with cameraObjects_, so index i is valid in both.
            cameraToOutput_.resize(i + 1, Matrix4Array{});
        }
        // The rectified list grows only when rectification is on; fillRectifiedCameraObjects
        // checks its bounds before writing.
        if (parameters().tracker.useRectification && rectifiedCameraObjects_.size() <= i) {
            rectifiedCameraObjects_.resize(i + 1);
        }
        // A camera made for a frame of another size is made again: a frame
        // refused for its size must not leave that size to the next ones.
        if (cameraObjects_[i] && !rebuild) {
            std::shared_ptr<const tracker::Camera> model = cameraObjects_[i]->model();
            int modelWidth = 0, modelHeight = 0;
            model->getSize(modelWidth, modelHeight);
            if (modelWidth == width && modelHeight == height) return model;
        }
    }
    tracker::Camera::Parameters p = intrinsics;
    p.fieldOfViewDegrees = parameters().tracker.maxCameraAngle;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(p, width, height);
    const Eigen::Matrix4d imuToCamera = calibration_->camera(i).imuToCamera;
    // toOutput = imuToOutput · imuToCamera^-1, taken from the rotated extrinsics;
    // fillRectifiedCameraObjects may later right-multiply it by the inverse rectifying rotation.
    const Matrix4Array toOutput = util::matrix4ToArray(parameters().imuToOutput * util::inversePoseMatrix(imuToCamera));
    std::lock_guard<std::mutex> lock(cameraMutex_);
    // This replaces any earlier object at this index; holders of the old model keep it through
    // their shared pointers.
    cameraObjects_[i] = std::make_shared<CameraImpl>(model);
    cameraToOutput_[i] = toOutput;
    return model;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraAt(
    int cameraIndex, const CameraParameters& parameters, int width, int height, bool rebuild) {
    return getCameraState(
        cameraIndex, resolveFrameIntrinsics(parameters, width, height, cameraIndex), width, height, rebuild);
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::newFrameSet(double t, int tag) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->acquire();
    // Each set from the pool is reset against the newest configuration, and the extras from its
    // previous use are dropped.
    frameSet->reset(t, tag, configurations_.back());
    frameSet->extras.reset();
    return frameSet;
}

tracker::Image::PreTrackedFactory& InternalAPIImplementation::preTrackedFactory() {
    // The factory is built on first use and reused by every later call.
    if (!preTrackedFactory_) preTrackedFactory_ = tracker::Image::PreTrackedFactory::build(parameters());
    return *preTrackedFactory_;
}

InternalAPIImplementation::ImagePair InternalAPIImplementation::addFrontendFrame(const util::Bitmap& left,
    const util::Bitmap* right, std::shared_ptr<const tracker::Camera> leftCamera,
    std::shared_ptr<const tracker::Camera> rightCamera) {
    // The channel check runs before the factory is built, so a multi-channel image throws without
    // consuming frontend_.
    if (left.getChannelCount() != 1) util::throwError("Frontend tracker requires single-channel images");
    if (!frontendFactory_) {
        // frontend_ is moved into the factory on the first call; later calls reuse the factory and
        // never read frontend_ again.
        frontendFactory_ = tracker::Image::FrontendFactory::build(std::move(frontend_), parameters());
    }
    const std::vector<Eigen::Matrix4d>& extrinsics = calibration_->allExtrinsics();
    ImagePair images;
    images.first = frontendFactory_->makeFrontendImage(left, std::move(leftCamera), 0, extrinsics);
    if (right) images.second = frontendFactory_->makeFrontendImage(*right, std::move(rightCamera), 1, extrinsics);
    return images;
}

void InternalAPIImplementation::finishDirectFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet,
    ImagePair images, const util::Bitmap* firstInput, const util::Bitmap* secondInput,
    quorvane::ColorFormat colorFormat, const DepthInput* depth) {
    // Both slots are overwritten, so a missing right image clears slot 1 from any earlier use of
    // the set.
    frameSet->trackerImages[0] = std::move(images.first);
    frameSet->trackerImages[1] = std::move(images.second);
    if (keepColorFrames_) keepDirectColorFrames(*frameSet, firstInput, secondInput, colorFormat, depth);
    if (visualizationEnabled_) {
        // The helper's cells take the size of the first frame drawn.
        if (!visualizationHelper_ && firstInput) {
            createVisualizationHelper(firstInput->getWidth(), firstInput->getHeight());
        } else if (!visualizationHelper_) {
            createVisualizationHelper(frameSet->trackerImages[0]->width, frameSet->trackerImages[0]->height);
        }
        frameSet->extras = drawDirectInput(firstInput, secondInput, colorFormat, depth);
    }
    // The set is committed before it is handed over, so the frame-set callback sees the assembled
    // set before the odometry receives it.
    commitFrameSet(frameSet);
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
        // A slot is skipped when either its tracker image or its input bitmap is missing.
        if (!image || !inputs[i]) continue;
        const util::Bitmap* tracked = ofTrackerBitmap ? image->getBitmap() : nullptr;
        // A copy of the tracker bitmap uses that bitmap's own colour format, not the caller's
        // colorFormat.
        image->setColorBitmap(tracked ? copyAsColorFrame(*tracked, tracked->getColorFormat())
                                      : copyAsColorFrame(*inputs[i], colorFormat));
    }
}

std::unique_ptr<odometry::FrameVisualization> InternalAPIImplementation::drawDirectInput(const util::Bitmap* firstInput,
    const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat, const DepthInput* depth) {
    VisualizationHelper& helper = *visualizationHelper_;
    if (depth && depth->rgbd) {
        // Colour and depth as a pair needs stereo processing; without it the
        // odometry sees the colour image alone, and so does the drawing.
        if (parameters().tracker.useStereo) {
            return helper.visualizeRgbd(firstInput->asMat(), depth->depth, depth->depthScale, depth->aligned);
        }
        return helper.visualizeImage(copyAsColorFrame(*firstInput, colorFormat));
    }
    // Depth without rgbd, or a set with no first input, is drawn as depth; with no depth given
    // this passes an empty Mat, scale 1.0 and aligned = true.
    if (depth || !firstInput) {
        const cv::Mat none;
        return helper.visualizeDepth(depth ? depth->depth : none, depth ? depth->depthScale : 1.0,
            depth ? depth->aligned : true, firstInput, secondInput);
    }
    if (secondInput) {
        return helper.visualizeStereo(
            copyAsColorFrame(*firstInput, colorFormat), copyAsColorFrame(*secondInput, colorFormat));
    }
    return helper.visualizeImage(copyAsColorFrame(*firstInput, colorFormat));
}

// For a set of separate frames: converts bitmaps to grey, sets sizes and cameras, rectifies,
// commits, draws and hands over. A FREAK set in which no frame has descriptors is committed and
// drawn but never handed over.
void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, bool convertAll) {
    const odometry::ParametersTracker& t = parameters().tracker;
    for (auto& frame : frameSet->frames) {
        // With convertAll false, a single-channel bitmap is left as it is and gets no colour copy.
        if (!frame->bitmap || !(convertAll || frame->bitmap->getChannelCount() > 1)) continue;
        // The colour copy is taken before the grey copy replaces the bitmap.
        if (keepColorFrames_) frame->colorBitmap = copyAsColorFrame(*frame->bitmap, frame->bitmap->getColorFormat());
        frame->bitmap = copyAsGrayFrame(*frame->bitmap);
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame& frame = *frameSet->frames[j];
        if (t.alreadyRectified) frame.setUndistorted(true);
        if (frame.bitmap) {
            // A frame with a bitmap takes its size from the bitmap; a frame without one keeps
            // whatever size was set on it earlier.
            frame.setWidth(frame.bitmap->getWidth());
            frame.setHeight(frame.bitmap->getHeight());
        }
        const int width = frame.getWidthOverride();
        const int height = frame.getHeightOverride();
        // A frame without a size fails the layout's own check at commit.
        if (width < 1 || height < 1) continue;
        // The frame's position j is passed as the camera index, so the camera cache slot is j.
        // With rebuild false, the cached model is reused while the size matches.
        frame.camera = cameraAt(static_cast<int>(j), CameraParameters(), width, height, false);
    }
    if (t.useRectification || t.alreadyRectified) {
        if (!frameRectifier_) {
            // The rectifier is built from the first set that needs it and reused for every later
            // set.
            frameRectifier_ = tracker::FrameRectifier::build(
                *frameSet, calibration_->frameToCameraInd(), calibration_->allExtrinsics(), parameters());
        }
        frameRectifier_->rectify(*frameSet);
    }
    commitFrameSet(frameSet);
    if (visualizationEnabled_) {
        if (!visualizationHelper_) createVisualizationHelper(0, 0);
        frameSet->extras = visualizationHelper_->visualizeFrameSet(*frameSet);
    }
    if (frameSet->getDescriptorKind() == tracker::DESCRIPTOR_FREAK) {
        bool anyDescriptors = false;
        for (const auto& frame : frameSet->frames) anyDescriptors = anyDescriptors || !frame->freakFeatures.empty();
        if (!anyDescriptors) return;
    }
    handOver(frameSet);
}

void InternalAPIImplementation::commitFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    tracker::FrameSet& s = *frameSet;
    // The timestamp check runs first, so a time that is not finite or exceeds kInputLimit throws
    // before any frame is touched.
    checkFiniteInput("addFrame* timestamp", s.time, kInputLimit);
    if (s.trackerImages[0]) {
        // On the direct path, the set is resized to one frame per tracker image, and each frame
        // takes its camera and size from its image.
        s.resize(s.trackerImages[1] ? 2 : 1);
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const tracker::Image& image = *s.trackerImages[i];
            tracker::Frame& frame = *s.frames[i];
            frame.setValid(true);
            frame.camera = image.getCamera();
            frame.setWidth(image.width);
            frame.setHeight(image.height);
        }
    }
    configureFrameSet(s);
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const tracker::Frame& frame = *s.frames[i];
        // Frames marked undistorted skip the comparison with the calibrated width.
        if (!frame.isUndistorted()) calibration_->checkResolution(i, frame.getWidth(), frame.getHeight());
    }
    // Rectified cameras and the depth frame are attached after configuration, and the callback
    // runs last, on the fully assembled set.
    if (parameters().tracker.useRectification) fillRectifiedCameraObjects(s);
    attachDepthFrame(s);
    if (frameSetCallback_) frameSetCallback_(frameSet);
}

void InternalAPIImplementation::configureFrameSet(tracker::FrameSet& s) {
    const Calibration& c = *calibration_;
    const std::shared_ptr<tracker::FrameSetConfig> newest = configurations_.back();
    // The list, `newest` and the set: nobody else holds the configuration.
    if (newest.use_count() == 3 && s.config == newest) {
        newest->configure(s, c.frameToCameraInd(), c.allExtrinsics(), c.rollingShutters(), parameters());
        const tracker::FrameSetConfig& previous = *configurations_[configurations_.size() - 2];
        if (!newest->equals(previous)) configurations_.push_back(tracker::FrameSetConfig::clone(*newest));
        return;
    }
    // A frame set still queued in the odometry holds the newest
    // configuration: it must not change under it. The layout is worked out
    // on a copy.
    std::shared_ptr<tracker::FrameSetConfig> candidate = tracker::FrameSetConfig::clone(*newest);
    s.config = candidate;
    candidate->configure(s, c.frameToCameraInd(), c.allExtrinsics(), c.rollingShutters(), parameters());
    if (candidate->equals(*newest)) {
        // The same layout: the set shares the newest configuration, whose
        // entries equal those the set was configured against.
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            // Each frame's entry is pointed at the matching shared entry of newest, so the set
            // holds no part of the discarded candidate.
            tracker::frameImpl(*s.frames[i]).setEntry(newest->sharedEntry(i));
        }
        s.config = newest;
        return;
    }
    // For a new layout, the set keeps candidate, and a clone of it becomes the newest, which later
    // sets start from so they do not share the set's object.
    configurations_.push_back(candidate);
    configurations_.push_back(tracker::FrameSetConfig::clone(*candidate));
}

// Appends a clone before returning when more than `holders` owners share the newest configuration,
// so the caller's edits never reach a set already configured against it. Example: holders 1 with a
// queued set also holding it gives a count of 2 and appends a clone.
tracker::FrameSetConfig& InternalAPIImplementation::writableNewestConfiguration(long holders) {
    if (configurations_.back().use_count() > holders) {
        configurations_.push_back(tracker::FrameSetConfig::clone(*configurations_.back()));
    }
    return *configurations_.back();
}

void InternalAPIImplementation::fillRectifiedCameraObjects(const tracker::FrameSet& s) {
    // The whole method runs under cameraMutex_, the lock getCameraState uses for the same lists.
    std::lock_guard<std::mutex> lock(cameraMutex_);
    const auto adopt = [this](std::size_t index, std::shared_ptr<const tracker::Camera> camera) {
        if (index >= rectifiedCameraObjects_.size() || index >= cameraToOutput_.size()) {
            util::throwCheckFailure(kCheckCameraIndex);
        }
        // An index already filled, or a null camera, is skipped, so each index takes the first
        // rectified camera it sees and its transform is rotated only once.
        if (rectifiedCameraObjects_[index] || !camera) return;
        rectifiedCameraObjects_[index] = std::make_shared<CameraImpl>(camera);
        cameraToOutput_[index] = withInverseRotation(cameraToOutput_[index], camera->getRotation());
    };
    // On the direct path, the index is the tracker image slot, 0 or 1.
    if (s.trackerImages[0]) {
        for (std::size_t i = 0; i < s.trackerImages.size(); ++i) {
            if (s.trackerImages[i]) adopt(i, s.trackerImages[i]->getCamera());
        }
        return;
    }
    for (const auto& framePointer : s.frames) {
        const tracker::Frame& frame = *framePointer;
        // A frame with a source index adopts its own camera at that index. A depth frame without
        // one shares the unrectified camera object of the camera its frame index maps to.
        const int source = frame.getSourceIndex();
        if (source >= 0) {
            adopt(static_cast<std::size_t>(source), frame.camera);
        } else if (frame.isDepthFrame()) {
            const std::size_t index =
                calibration_->frameToCameraInd().at(static_cast<std::size_t>(frame.getFrameIndex()));
            if (index >= rectifiedCameraObjects_.size() || index >= cameraObjects_.size()) {
                util::throwCheckFailure(kCheckCameraIndex);
            }
            if (!rectifiedCameraObjects_[index]) rectifiedCameraObjects_[index] = cameraObjects_[index];
        }
    }
}

void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet& s) {
    tracker::Frame* image = nullptr;
    tracker::Frame* depth = nullptr;
    bool aligned = true;
    // At most one depth source is used, checked in this order: a frame that is both image and
    // depth, then an aligned pair, then an unaligned pair. A set with none of these gets no depth
    // frame.
    if (s.hasDepthFeatureFrame()) {
        image = depth = s.getDepthFeatureFrame();
    } else if (s.hasAlignedDepthPair()) {
        std::tie(image, depth) = s.getAlignedDepthPair();
    } else if (s.hasUnalignedDepthPair()) {
        std::tie(image, depth) = s.getUnalignedDepthPair();
        aligned = false;
    } else {
        return;
    }
    const Eigen::Matrix4d imuToCamera = image->getImuToCamera();
    const Eigen::Matrix4d imuToDepthCamera = depth->getImuToCamera();
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool_->acquire();
    depthFrame->reset(image->getWidth(), image->getHeight(), depth->getDepthScale(), aligned, image->camera,
        depth->camera, &imuToCamera, image == depth ? nullptr : &imuToDepthCamera);
    depthFrame->setDepth(depth->bitmap, nullptr);
    // The depth frame is stored on the depth frame, which for a pair is a different frame from the
    // image frame.
    depth->depthFrame = std::move(depthFrame);
}

void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    // The set is queued for the odometry first, then outputs are drained in the same call.
    control_->addFrameSet(frameSet);
    drainOutputs();
}

}  // namespace api
