// Camera models: pixel <-> ray conversions with projection Jacobians.
//
// Camera coordinates: x right, y down, z along the optical axis. Normalised
// image coordinates are (x/z, y/z). Every model's pixelToRay returns a ray of
// unit length. A camera built with a rotation R reports rays as R * ray and
// applies R^T to a ray before projecting it.
//
// Cameras are immutable after construction: every operation is const and may
// run on several threads at once. Holders share one camera through
// std::shared_ptr<const tracker::Camera>.
#ifndef QUORVANE_TRACKER_CAMERAS_CAMERA_HPP
#define QUORVANE_TRACKER_CAMERAS_CAMERA_HPP

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace api {
struct CameraCalibration;
}

namespace tracker {

class Camera {
public:
    // Intrinsics a camera is built from; the same fields, in the same order, as
    // the intrinsic part of api::CameraCalibration.
    //
    // Model codes and the coefficient counts they accept:
    //   0 pinhole, radial k1 k2 k3 (0 or 3 coefficients; all zeros count as none)
    //   1 Kannala-Brandt (0 or 4: radially symmetric fisheye; 18: full model)
    //   2 Brown-Conrady, OpenCV order k1 k2 p1 p2 k3 k4 k5 k6 s1 s2 s3 s4 tx ty
    //     (8 or 14)
    //   3 cylindrical (coefficients ignored)
    //   4 omnidirectional unified sphere k1 k2 skew xi p1 p2 (6)
    struct Parameters {
        double focalLengthX = -1;  // pixels
        double focalLengthY = -1;
        double principalPointX = -1;  // pixels
        double principalPointY = -1;
        int model = 0;
        std::vector<double> distortionCoefficients;
        // Full field of view; half of it is the largest angle a ray may make with
        // the optical axis (the largest azimuth for the cylindrical model).
        float fieldOfViewDegrees = 180.0f;
    };

    // d(pixel) / d(ray), 2x3, column-major (Eigen's default).
    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera() = default;

    // Ray of unit length through the pixel. False when the pixel lies outside
    // the model's domain or its unprojection does not converge; the ray may
    // still be written then.
    virtual bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const = 0;

    // Pixel rounded to the nearest integer (halves away from zero) lies in
    // [0, width) x [0, height); some models also require pixelToRay to succeed.
    virtual bool isValidPixel(const Eigen::Vector2d& pixel) const = 0;

    // Projects a ray (any positive length). False when the ray cannot be
    // imaged; the pixel is then not meaningful. When `jacobian` is not null it
    // receives the exact derivative of the pixel with respect to the ray.
    virtual bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel, Jacobian* jacobian = nullptr) const = 0;

    // The pixels of the rays origin + step * i, i = 0 .. count - 1, as
    // rayToPixel gives them, in single precision, or (-1, -1) where it fails:
    // x to xy[2 i], y to xy[2 i + 1]. For whole-image mappings such as
    // undistortion: models may replace the default (a rayToPixel call per
    // ray) by a loop with the same results.
    virtual void rayLineToPixels(
        const Eigen::Vector3d& origin, const Eigen::Vector3d& step, int count, float* xy) const;

    // (K(0,0) + K(1,1)) / 2, pixels.
    virtual double getFocalLength() const = 0;
    virtual void getSize(int& width, int& height) const = 0;
    virtual Parameters getParameters() const = 0;
    virtual Eigen::Matrix3d getRotation() const = 0;

    // pixelToRay followed by division by z; false when the unprojection fails or
    // the ray has z <= 0.
    bool pixelToNormalized(const Eigen::Vector2d& pixel, Eigen::Vector2d& normalized) const;

    // Builds the model selected by parameters.model for an image of the given
    // size. `rotation` (not owned, may be null) maps the model's own frame into
    // the frame rays are reported in; only the pinhole and cylindrical models
    // accept one. Throws std::runtime_error on an unknown model code or a
    // coefficient count the model does not accept.
    static std::unique_ptr<Camera> build(
        const Parameters& parameters, int width, int height, const Eigen::Matrix3d* rotation = nullptr);

    // The same from the intrinsic part of a calibration record.
    static std::unique_ptr<Camera> build(
        const api::CameraCalibration& calibration, int width, int height, const Eigen::Matrix3d* rotation = nullptr);
};

// Common base of every model: image size and the intrinsic matrix
// K = [[fx, s, ppx], [0, fy, ppy], [0, 0, 1]] (s is 0 except for the
// omnidirectional model) with its inverse.
class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d& pixel) const override;
    double getFocalLength() const override;
    void getSize(int& width, int& height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // K from focal lengths and principal point; size stored without checks.
    CameraBase(const Parameters& parameters, int width, int height);

    void setIntrinsics(const Eigen::Matrix3d& K);
    // Base fields of getParameters (focal lengths, principal point, model code,
    // 180 degree field of view).
    Parameters baseParameters(int model) const;

    int width_;
    int height_;
    Eigen::Matrix3d K_;
    Eigen::Matrix3d Kinv_;
};

}  // namespace tracker

#endif
