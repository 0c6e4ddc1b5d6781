/*
 * Adapts the engine's tracker::Camera model to the public quorvane::Camera interface. CameraImpl
 * forwards projection to the shared model and builds its matrices from the model's focal lengths
 * and principal point. ScaledCamera maps frame pixels to model pixels by dividing by per-axis
 * scales fixed in its constructor, and multiplies on the way back. getProjectionMatrixOpenGL calls
 * the virtual getIntrinsicMatrix and imageSize, so a ScaledCamera's projection uses its scaled K
 * and its frame size.
 */
#include "api/camera_impl.hpp"

#include <Eigen/Core>

#include "util/type_conversions.hpp"

namespace api {

namespace {

Eigen::Vector3d modelRay(const tracker::Camera& model, const Eigen::Vector2d& pixel, bool& ok) {
    // Starting from zero gives the caller a defined vector even when the model reports failure.
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    ok = model.pixelToRay(pixel, ray);
    return ray;
}

Eigen::Vector2d modelPixel(const tracker::Camera& model, const quorvane::Vector3d& ray, bool& ok) {
    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
    ok = model.rayToPixel(util::toVector3d(ray), pixel, nullptr);
    return pixel;
}

quorvane::PixelCoordinates narrow(const Eigen::Vector2d& pixel) {
    // Precision drops from double to float, the public pixel type.
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

}  // namespace

CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> model) : model_(std::move(model)) {}

bool CameraImpl::pixelToRay(const quorvane::PixelCoordinates& pixel, quorvane::Vector3d& ray) const {
    bool ok = false;
    ray = util::toVector3d(modelRay(*model_, Eigen::Vector2d(pixel.x, pixel.y), ok));
    return ok;
}

bool CameraImpl::rayToPixel(const quorvane::Vector3d& ray, quorvane::PixelCoordinates& pixel) const {
    bool ok = false;
    pixel = narrow(modelPixel(*model_, ray, ok));
    return ok;
}

std::array<std::array<double, 3>, 3> CameraImpl::getIntrinsicMatrix() const {
    const tracker::Camera::Parameters p = model_->getParameters();
    // Row-major K with zero skew; distortion coefficients do not appear in it.
    return {{{p.focalLengthX, 0, p.principalPointX}, {0, p.focalLengthY, p.principalPointY}, {0, 0, 1}}};
}

std::array<std::array<double, 4>, 4> CameraImpl::getProjectionMatrixOpenGL(double zNear, double zFar) const {
    int width = 0, height = 0;
    imageSize(width, height);
    return projectionMatrixOpenGL(getIntrinsicMatrix(), width, height, zNear, zFar);
}

void CameraImpl::imageSize(int& width, int& height) const { model_->getSize(width, height); }

ScaledCamera::ScaledCamera(std::shared_ptr<const tracker::Camera> model, int width, int height)
    : CameraImpl(std::move(model)), width_(width), height_(height) {
    int modelWidth = 0, modelHeight = 0;
    this->model()->getSize(modelWidth, modelHeight);
    // Example: a 1280x720 model with 640x360 frames gives scaleX_ = scaleY_ = 0.5; this division
    // is why the model must have a positive size.
    scaleX_ = static_cast<double>(width) / static_cast<double>(modelWidth);
    scaleY_ = static_cast<double>(height) / static_cast<double>(modelHeight);
}

bool ScaledCamera::pixelToRay(const quorvane::PixelCoordinates& pixel, quorvane::Vector3d& ray) const {
    bool ok = false;
    // Example: at scale 0.5, frame pixel (100, 50) becomes model pixel (200, 100) before the model
    // is asked.
    const Eigen::Vector2d modelPixel(static_cast<double>(pixel.x) / scaleX_, static_cast<double>(pixel.y) / scaleY_);
    ray = util::toVector3d(modelRay(*model(), modelPixel, ok));
    return ok;
}

bool ScaledCamera::rayToPixel(const quorvane::Vector3d& ray, quorvane::PixelCoordinates& pixel) const {
    bool ok = false;
    const Eigen::Vector2d p = modelPixel(*model(), ray, ok);
    if (ok) pixel = narrow(Eigen::Vector2d(p.x() * scaleX_, p.y() * scaleY_));
    return ok;
}

std::array<std::array<double, 3>, 3> ScaledCamera::getIntrinsicMatrix() const {
    std::array<std::array<double, 3>, 3> K = CameraImpl::getIntrinsicMatrix();
    // Example: fx 1000 and cx 640 at scaleX_ 0.5 become 500 and 320; the skew and the bottom row
    // stay.
    K[0][0] *= scaleX_;
    K[0][2] *= scaleX_;
    K[1][1] *= scaleY_;
    K[1][2] *= scaleY_;
    return K;
}

void ScaledCamera::imageSize(int& width, int& height) const {
    width = width_;
    height = height_;
}

std::array<std::array<double, 4>, 4> projectionMatrixOpenGL(
    const std::array<std::array<double, 3>, 3>& K, int width, int height, double zNear, double zFar) {
    const double w = width, h = height, n = zNear, f = zFar;
    Eigen::Matrix4d P;
    // With K applied first, pixel u in [0, w] maps to x = 2u/w - 1 and v in [0, h] maps to y = 1 -
    // 2v/h. Depth zNear maps to -1 and zFar to +1 in normalised device coordinates.
    P << 2 / w, 0, -1, 0,                               //
        0, -2 / h, 1, 0,                                //
        0, 0, (f + n) / (f - n), -2 * f * n / (f - n),  //
        0, 0, 1, 0;
    Eigen::Matrix4d K4 = Eigen::Matrix4d::Identity();
    K4.topLeftCorner<3, 3>() = util::arrayToMatrix3(K);
    return util::matrix4ToArray(P * K4);
}

}  // namespace api

namespace quorvane {

Camera::~Camera() = default;

std::unique_ptr<Camera> Camera::buildPinhole(
    const std::array<std::array<double, 3>, 3>& intrinsicMatrix, int width, int height) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = intrinsicMatrix[0][0];
    parameters.focalLengthY = intrinsicMatrix[1][1];
    parameters.principalPointX = intrinsicMatrix[0][2];
    parameters.principalPointY = intrinsicMatrix[1][2];
    // Only the four intrinsics and the model code are set; skew and the bottom row of the matrix
    // are ignored, and the other fields keep their defaults.
    parameters.model = 0;
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::build(parameters, width, height);
    return std::make_unique<api::CameraImpl>(std::move(model));
}

}  // namespace quorvane
