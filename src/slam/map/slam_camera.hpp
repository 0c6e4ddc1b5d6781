// SLAM cameras and their models.
//
// Every camera of a SLAM map owns one model, which converts between three
// coordinate systems:
//  - image pixels: where the tracker's features lie in the real image;
//  - model coordinates: the 2-D coordinates in which the map stores pixel
//    observations and forms reprojection residuals. For a model built from a
//    type code and parameters (map files, camera copies) they are image
//    pixels; for a model wrapping a tracker camera they are that camera's
//    normalized image coordinates;
//  - normalized camera coordinates: x/z, y/z of a point in the camera frame.
//
// Model types: 0 normalized (no parameters), 1 pinhole (fx, fy, cx, cy),
// 2 BAL (f, k1, k2: focal length and two radial distortion coefficients).
// Conversions take and return 2-D values by pointer: float pairs for pixels
// and model coordinates, double pairs for normalized coordinates; a false
// result reports a numerical failure. Jacobians are column-major.
#ifndef QUORVANE_SLAM_MAP_SLAM_CAMERA_HPP
#define QUORVANE_SLAM_MAP_SLAM_CAMERA_HPP

#include <array>
#include <memory>

#include "util/rigid_transform.hpp"

namespace tracker {
class Camera;
}
namespace odometry {
struct ParametersSlam;
}

namespace slam {

// A camera of the map. Not copyable: copyTo gives another camera the same id,
// pose and model type and parameters.
class Camera {
public:
    class Model;

    int id = 0;
    // camera_T_keyFrame: maps key-frame (body) coordinates into this camera's.
    util::SE3 pose;
    std::unique_ptr<Model> model;  // owned; null in a default camera

    Camera();
    ~Camera();
    Camera(Camera&&) noexcept;
    Camera& operator=(Camera&&) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Copies id and pose into `other` and gives it a new model built from this
    // model's type and parameters (a wrapped model becomes the plain model of
    // its type, without the tracker camera). Without a model here, `other`
    // gets none.
    void copyTo(Camera& other) const;
};

class Camera::Model {
public:
    enum Type : int { NORMALIZED = 0, PINHOLE = 1, BAL = 2 };

    virtual ~Model() = default;

    virtual int type() const = 0;
    virtual int parameterCount() const = 0;
    // The parameter values, which bundle adjustment may refine in place; null
    // for the normalized models.
    virtual const double* parameters() const = 0;
    virtual double* parameters() = 0;

    // Model coordinates to image pixel. Throws "not implemented" for a plain
    // normalized model, which has no image.
    virtual bool normalizedToPixel(const float model[2], float pixel[2]) const = 0;
    // Image pixel to model coordinates. Throws like normalizedToPixel.
    virtual bool pixelToNormalized(const float pixel[2], float model[2]) const = 0;
    // Normalized point to model coordinates with the given parameters (the
    // model's own when null). dModel_dNormalized (2 x 2) and
    // dModel_dParameters (2 x parameterCount) are written when not null.
    virtual bool projectWithJacobians(const double normalized[2], double model[2], const double* parameters,
        double* dModel_dNormalized, double* dModel_dParameters) const = 0;
    // Model coordinates to normalized point (the inverse of
    // projectWithJacobians; no Jacobian is computed).
    virtual bool pixelToNormalizedWithJacobian(const float model[2], double normalized[2]) const = 0;
    // 2 x 2 factor of an observation's whitening, written to and returning
    // `noise`: the identity for normalized-coordinate models; for models in
    // image pixels the focal length captured at the first call times the
    // identity (kept even when the parameters are refined later).
    virtual float* pixelNoise(float noise[4], const float model[2]) = 0;

    // Model coordinates to the unit ray (x, y, 1) / |(x, y, 1)|.
    bool pixelToUnitRay(const float model[2], double ray[3]) const;
    // Image pixel to the unit ray; the intermediate model coordinates are
    // written to `modelOut` when it is not null.
    bool imagePixelToUnitRay(const float pixel[2], double ray[3], float modelOut[2] = nullptr) const;
    // A point of the camera frame to model coordinates; false (output
    // untouched) when z < 1e-6.
    bool projectCameraPoint(const double point[3], float model[2]) const;
    // A point of the camera frame to image pixel.
    bool projectCameraPointToImage(const double point[3], float pixel[2]) const;
    // Rolling-shutter reference and scale of an image of the given size:
    // (model y of the optical axis, image rows per unit of model y). (0, 0)
    // when a conversion fails or the scale is not finite.
    std::array<float, 2> principalRowAndScale(int width, int height) const;
    // The model y at which the rolling-shutter timing built on
    // principalRowAndScale (linear in model y) should time a point at `model`.
    // The shutter reads image rows at a constant rate, and under lens
    // distortion model y is not linear in the row, so the point is timed on
    // the line that scale measured instead: r + (row − height / 2) / s, which
    // puts the top row (of the top centre pixel) at its model y and the
    // middle row at the optical axis's r. Its time offset is then exactly
    // linear in image rows, zero at the middle row. model[1] where the model
    // has no image or a conversion fails.
    float readoutY(const float model[2]) const;
    // The tracker camera whose image a model over it refers to; a copy of
    // the model (Camera::copyTo) keeps it for the rolling-shutter timing.
    void setImageCamera(std::shared_ptr<const tracker::Camera> camera);

    // A plain model of the type with `count` parameters. Throws "not
    // implemented" for a type other than 0, 1, 2 and the internal check
    // x:28 when count differs from the type's parameter count.
    static std::unique_ptr<Model> build(int type, const double* parameters, int count);
    // A model over the tracker camera, of the kind chosen by `slamCameraModel`
    // (0 normalized, 1 pinhole, 2 BAL), with parameters that make it the
    // identity on the camera's normalized coordinates. Throws "not supported"
    // for any other kind. The model shares the camera.
    static std::unique_ptr<Model> wrapTrackerCamera(
        const odometry::ParametersSlam& parameters, std::shared_ptr<const tracker::Camera> camera);

protected:
    // Model coordinates (the image camera's normalized coordinates) to its
    // image pixel and back; only with an image camera.
    bool modelToImage(const float model[2], float pixel[2]) const;
    bool imageToModel(const float pixel[2], float model[2]) const;

private:
    friend class Camera;
    std::shared_ptr<const tracker::Camera> imageCamera_;
};

}  // namespace slam

#endif
