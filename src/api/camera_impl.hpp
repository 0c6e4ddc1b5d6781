// The public camera over an engine camera model, and its scaled form for
// frames whose size differs from the calibration's.
//
// The front door's InternalAPI names these InternalAPI::CameraImpl and
// InternalAPI::ScaledCamera.
#ifndef QUORVANE_API_CAMERA_IMPL_HPP
#define QUORVANE_API_CAMERA_IMPL_HPP

#include <memory>

#include <quorvane/types.hpp>

#include "tracker/cameras/camera.hpp"

namespace api {

// Projection through the model, distortion included. The matrices use only
// the model's focal lengths and principal point. Immutable; the model is
// shared with the engine's other users of the same camera.
class CameraImpl : public quorvane::Camera {
public:
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> model);

    // The model's ray; written (as far as the model got, zero otherwise) also
    // when the result is false.
    bool pixelToRay(const quorvane::PixelCoordinates& pixel, quorvane::Vector3d& ray) const override;
    // The model's pixel narrowed to floats; written also when the result is
    // false.
    bool rayToPixel(const quorvane::Vector3d& ray, quorvane::PixelCoordinates& pixel) const override;
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override;
    // From this camera's (virtual) intrinsic matrix and imageSize().
    std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double zNear, double zFar) const override;

    const std::shared_ptr<const tracker::Camera>& model() const { return model_; }

protected:
    // Width and height the projection matrix is made for.
    virtual void imageSize(int& width, int& height) const;

private:
    std::shared_ptr<const tracker::Camera> model_;
};

// A camera for frames of width x height pixels over a model calibrated at
// another size: frame pixel = model pixel × scale per axis, no half-pixel
// offset. The model must have a positive image size.
class ScaledCamera : public CameraImpl {
public:
    ScaledCamera(std::shared_ptr<const tracker::Camera> model, int width, int height);

    // The model's ray of the pixel divided by the scale; written also when
    // the result is false.
    bool pixelToRay(const quorvane::PixelCoordinates& pixel, quorvane::Vector3d& ray) const override;
    // The model's pixel times the scale; `pixel` is untouched when false.
    bool rayToPixel(const quorvane::Vector3d& ray, quorvane::PixelCoordinates& pixel) const override;
    std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const override;

    double scaleX() const { return scaleX_; }
    double scaleY() const { return scaleY_; }

protected:
    void imageSize(int& width, int& height) const override;

private:
    int width_;
    int height_;
    double scaleX_;  // frame width / model width
    double scaleY_;  // frame height / model height
};

// OpenGL projection P · [K 0; 0 1] of an intrinsic matrix K for an image of
// width × height and clip distances zNear, zFar (the camera looks along +z;
// image row 0 maps to the top, y = +1).
std::array<std::array<double, 4>, 4> projectionMatrixOpenGL(
    const std::array<std::array<double, 3>, 3>& K, int width, int height, double zNear, double zFar);

}  // namespace api

#endif
