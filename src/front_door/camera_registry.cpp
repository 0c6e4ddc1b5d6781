/*
 * CameraRegistry keeps, per camera index, an engine camera model together with that camera's pose
 * in the output frame. The model is built from calibration intrinsics, which values given with a
 * frame override. The constructor tries each calibrated camera once so a bad calibration fails
 * early. cameraAt resolves intrinsics and either reuses or rebuilds the model through cameraState.
 * adoptRectifiedCameras later fills the rectified list and turns the poses, and copyTo hands
 * outputs a snapshot. The lists grow on demand to the largest index seen, and every access to them
 * holds mutex_.
 */
#include "front_door/camera_registry.hpp"

#include <stdexcept>
#include <utility>

#include "front_door/front_door_checks.hpp"
#include "tracker/frames/image.hpp"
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
    // The originals are saved first because each case reads both after overwriting one.
    const double cx = p.principalPointX;
    const double cy = p.principalPointY;
    switch (code) {
        // Example: width 640, cx 300, cy 200 gives x 440 and y 300. The quarter turns swap the
        // focal lengths; the half turn does not. Any other code leaves the parameters unchanged.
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

Matrix4Array withInverseRotation(const Matrix4Array& transform, const Eigen::Matrix3d& rotation) {
    Eigen::Matrix4d rotate = Eigen::Matrix4d::Identity();
    // The transpose is the inverse of a rotation matrix. The translation column of the transform
    // is untouched because the right factor has zero translation.
    rotate.topLeftCorner<3, 3>() = rotation.transpose();
    return util::matrix4ToArray(util::arrayToMatrix4(transform) * rotate);
}

}  // namespace

CameraRegistry::CameraRegistry(const odometry::Parameters& parameters, const Calibration& calibration)
    : parameters_(parameters), calibration_(calibration) {
    checkCalibratedCameras();
}

tracker::Camera::Parameters CameraRegistry::resolveFrameIntrinsics(
    const CameraParameters& given, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated = calibration_.camera(static_cast<std::size_t>(cameraIndex));
    tracker::Camera::Parameters p;
    // Negative means "not given": a given -1 with a calibrated 500 yields 500.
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
    const std::vector<int>& codes = parameters_.tracker.imageRotation;
    // A first code of -1 turns rotation off for every camera. The code applied is the one for this
    // camera's index.
    if (codes.size() > static_cast<std::size_t>(cameraIndex) && codes[0] != -1) {
        rotateIntrinsics(codes[static_cast<std::size_t>(cameraIndex)], width, height, p);
    }
    p.model = calibrated.model;
    // The fisheye flag forces model 1 for every model except the omnidirectional one. The
    // distortion coefficients always come from the calibration.
    if (parameters_.tracker.fisheye && calibrated.model != kOmnidirectionalModel) p.model = 1;
    p.distortionCoefficients = calibrated.distortionCoefficients;
    return p;
}

void CameraRegistry::checkCalibratedCameras() const {
    // The count is the size of frameToCameraInd, so it covers one entry per frame index.
    const std::size_t count = calibration_.frameToCameraInd().size();
    for (std::size_t i = 0; i < count; ++i) {
        const CameraCalibration calibrated = calibration_.camera(i);
        // Without focal lengths the frames bring them; nothing to try yet.
        if (calibrated.focalLengthX < 0 || calibrated.focalLengthY < 0) continue;
        // The size only bounds the valid pixels: any plausible one serves.
        const int width = calibrated.principalPointX > 0 ? static_cast<int>(2 * calibrated.principalPointX) + 1 : 640;
        const int height = calibrated.principalPointY > 0 ? static_cast<int>(2 * calibrated.principalPointY) + 1 : 480;
        const int index = static_cast<int>(i);
        try {
            tracker::Camera::Parameters p = resolveFrameIntrinsics(CameraParameters(), width, height, index);
            p.fieldOfViewDegrees = parameters_.tracker.maxCameraAngle;
            tracker::Camera::build(p, width, height);
        } catch (const std::runtime_error& error) {
            throw std::invalid_argument(util::format(
                "calibration.json: camera %d (model code %d with %zu `distortionCoefficients`) cannot be used: %s",
                index, calibrated.model, calibrated.distortionCoefficients.size(), error.what()));
        }
    }
}

std::shared_ptr<const tracker::Camera> CameraRegistry::cameraAt(
    int cameraIndex, const CameraParameters& parameters, int width, int height, bool rebuild) {
    return cameraState(
        cameraIndex, resolveFrameIntrinsics(parameters, width, height, cameraIndex), width, height, rebuild);
}

std::shared_ptr<const tracker::Camera> CameraRegistry::cameraState(
    int cameraIndex, const tracker::Camera::Parameters& intrinsics, int width, int height, bool rebuild) {
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Growing all lists to i + 1 keeps cameraToOutput_ and the object lists indexable by the
        // same index; new poses are default-filled.
        if (cameraObjects_.size() <= i) {
            cameraObjects_.resize(i + 1);
            cameraToOutput_.resize(i + 1, Matrix4Array{});
        }
        if (parameters_.tracker.useRectification && rectifiedCameraObjects_.size() <= i) {
            rectifiedCameraObjects_.resize(i + 1);
        }
        // A camera made for a frame of another size is made again: a frame
        // refused for its size must not leave that size to the next ones.
        if (cameraObjects_[i] && !rebuild) {
            std::shared_ptr<const tracker::Camera> model = cameraObjects_[i]->model();
            int modelWidth = 0, modelHeight = 0;
            model->getSize(modelWidth, modelHeight);
            // Intrinsics that change without a size change are not picked up here unless `rebuild`
            // is set.
            if (modelWidth == width && modelHeight == height) return model;
        }
    }
    // The model is made outside the lock: outputs need not wait for it.
    tracker::Camera::Parameters p = intrinsics;
    p.fieldOfViewDegrees = parameters_.tracker.maxCameraAngle;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(p, width, height);
    const Eigen::Matrix4d imuToCamera = calibration_.camera(i).imuToCamera;
    // imuToOutput times the inverse of imuToCamera gives camera-to-output.
    const Matrix4Array toOutput = util::matrix4ToArray(parameters_.imuToOutput * util::inversePoseMatrix(imuToCamera));
    std::lock_guard<std::mutex> lock(mutex_);
    cameraObjects_[i] = std::make_shared<CameraImpl>(model);
    cameraToOutput_[i] = toOutput;
    return model;
}

void CameraRegistry::adoptRectifiedCameras(const tracker::FrameSet& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto adopt = [this](std::size_t index, std::shared_ptr<const tracker::Camera> camera) {
        if (index >= rectifiedCameraObjects_.size() || index >= cameraToOutput_.size()) {
            util::throwCheckFailure(kCheckCameraIndex);
        }
        // An index already adopted, or a null camera, leaves the list and the pose unchanged. This
        // is what makes each index adopt only once.
        if (rectifiedCameraObjects_[index] || !camera) return;
        rectifiedCameraObjects_[index] = std::make_shared<CameraImpl>(camera);
        // The pose is turned by the inverse of the rectifying rotation, matching the rectified
        // camera.
        cameraToOutput_[index] = withInverseRotation(cameraToOutput_[index], camera->getRotation());
    };
    // When the first tracker image exists, the tracker images are used and the frames are not
    // read.
    if (s.trackerImages[0]) {
        for (std::size_t i = 0; i < s.trackerImages.size(); ++i) {
            if (s.trackerImages[i]) adopt(i, s.trackerImages[i]->getCamera());
        }
        return;
    }
    for (const auto& framePointer : s.frames) {
        const tracker::Frame& frame = *framePointer;
        const int source = frame.getSourceIndex();
        if (source >= 0) {
            adopt(static_cast<std::size_t>(source), frame.camera);
        } else if (frame.isDepthFrame()) {
            const std::size_t index =
                calibration_.frameToCameraInd().at(static_cast<std::size_t>(frame.getFrameIndex()));
            if (index >= rectifiedCameraObjects_.size() || index >= cameraObjects_.size()) {
                util::throwCheckFailure(kCheckCameraIndex);
            }
            if (!rectifiedCameraObjects_[index]) rectifiedCameraObjects_[index] = cameraObjects_[index];
        }
    }
}

void CameraRegistry::copyTo(std::vector<Matrix4Array>& cameraToOutput, CameraList& cameras) const {
    std::lock_guard<std::mutex> lock(mutex_);
    cameraToOutput = cameraToOutput_;
    // With rectification on, cameraState already sized this list. Its entries not yet adopted are
    // null, and those nulls are copied too.
    const auto& objects = rectifiedCameraObjects_.empty() ? cameraObjects_ : rectifiedCameraObjects_;
    cameras.assign(objects.begin(), objects.end());
}

}  // namespace api
