/*
 * Builds camera models and holds what the models share. Camera::build copies the parameters, drops
 * an all-zero pinhole coefficient list and dispatches on the model code to a per-model builder.
 * The calibration overload copies the intrinsic fields and delegates to it. CameraBase keeps the
 * image size, and K_ with its inverse, set together by setIntrinsics. The two non-pure Camera
 * methods work only through the virtual pixelToRay and rayToPixel.
 */
#include "tracker/cameras/camera.hpp"

#include <Eigen/Dense>
#include <cmath>

#include "parameters/camera_calibration.hpp"
#include "tracker/cameras/camera_models.hpp"
#include "util/error.hpp"

namespace tracker {

// Rescales the unit ray to z = 1. A ray with z <= 0 is refused, so nothing is divided by zero and
// no backward ray is mirrored forward.
bool Camera::pixelToNormalized(const Eigen::Vector2d& pixel, Eigen::Vector2d& normalized) const {
    Eigen::Vector3d ray;
    if (!pixelToRay(pixel, ray) || ray.z() <= 0) return false;
    normalized = ray.head<2>() / ray.z();
    return true;
}

// The reference loop that model overrides must reproduce. No Jacobian is requested, and both
// coordinates become -1 on failure.
void Camera::rayLineToPixels(const Eigen::Vector3d& origin, const Eigen::Vector3d& step, int count, float* xy) const {
    for (int i = 0; i < count; ++i) {
        Eigen::Vector2d pixel;
        const bool valid = rayToPixel(origin + step * static_cast<double>(i), pixel);
        xy[2 * i] = valid ? static_cast<float>(pixel.x()) : -1.0f;
        xy[2 * i + 1] = valid ? static_cast<float>(pixel.y()) : -1.0f;
    }
}

std::unique_ptr<Camera> Camera::build(
    const Parameters& parameters, int width, int height, const Eigen::Matrix3d* rotation) {
    // Copied so that clearing the coefficients below leaves the caller's parameters untouched.
    Parameters p = parameters;
    if (p.model == 0) {
        // A list of exact zeros means no distortion (a NaN is not zero).
        bool allZero = true;
        // An empty list stays all zero; {0, 0, 0} is cleared, so the pinhole builder sees zero
        // coefficients.
        for (double c : p.distortionCoefficients) allZero = allZero && c == 0.0;
        if (allZero) p.distortionCoefficients.clear();
    }
    switch (p.model) {
        case 0: return buildPinholeCamera(p, width, height, rotation);
        case 1: return buildKannalaBrandtCamera(p, width, height, rotation);
        case 2: return buildBrownConradyCamera(p, width, height, rotation);
        case 3: return buildCylindricalCamera(p, width, height, rotation);
        case 4: return buildOmnidirCamera(p, width, height, rotation);
        default: util::throwError("unrecognized camera model %d", p.model);
    }
}

std::unique_ptr<Camera> Camera::build(
    const api::CameraCalibration& calibration, int width, int height, const Eigen::Matrix3d* rotation) {
    Parameters p;
    p.focalLengthX = calibration.focalLengthX;
    p.focalLengthY = calibration.focalLengthY;
    p.principalPointX = calibration.principalPointX;
    p.principalPointY = calibration.principalPointY;
    p.model = calibration.model;
    p.distortionCoefficients = calibration.distortionCoefficients;
    p.fieldOfViewDegrees = calibration.fieldOfViewDegrees;
    return build(p, width, height, rotation);
}

// K has a zero skew entry here; only setIntrinsics could put another K_ in place.
CameraBase::CameraBase(const Parameters& parameters, int width, int height) : width_(width), height_(height) {
    Eigen::Matrix3d K;
    K << parameters.focalLengthX, 0, parameters.principalPointX,  //
        0, parameters.focalLengthY, parameters.principalPointY,   //
        0, 0, 1;
    setIntrinsics(K);
}

void CameraBase::setIntrinsics(const Eigen::Matrix3d& K) {
    K_ = K;
    // Kinv_ is always recomputed together with K_, so the two cannot disagree.
    Kinv_ = K.inverse();
}

bool CameraBase::isValidPixel(const Eigen::Vector2d& pixel) const {
    // std::round rounds halves away from zero; NaN fails every comparison.
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    return x >= 0 && x < width_ && y >= 0 && y < height_;
}

// For example, fx = 500 and fy = 502 give 501.
double CameraBase::getFocalLength() const { return (K_(0, 0) + K_(1, 1)) / 2; }

void CameraBase::getSize(int& width, int& height) const {
    width = width_;
    height = height_;
}

Eigen::Matrix3d CameraBase::getRotation() const { return Eigen::Matrix3d::Identity(); }

// distortionCoefficients is left empty for the calling model to fill.
Camera::Parameters CameraBase::baseParameters(int model) const {
    Parameters p;
    p.focalLengthX = K_(0, 0);
    p.focalLengthY = K_(1, 1);
    p.principalPointX = K_(0, 2);
    p.principalPointY = K_(1, 2);
    p.model = model;
    p.fieldOfViewDegrees = 180.0f;
    return p;
}

}  // namespace tracker
