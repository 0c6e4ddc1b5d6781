// Projection of a normalised image point through camera intrinsics that are
// optimised: the optional last stage of the reprojection residuals, and the
// one of a SLAM camera model.
#ifndef QUORVANE_SLAM_OPTIMIZATION_PROBLEM_CAMERA_PROJECTION_HPP
#define QUORVANE_SLAM_OPTIMIZATION_PROBLEM_CAMERA_PROJECTION_HPP

#include "slam/map/slam_camera.hpp"

namespace slam {
namespace optimization {

class CameraProjection {
public:
    virtual ~CameraProjection() = default;

    // Number of intrinsics θ the projection reads (3 or 4 for the engine's models).
    virtual int intrinsicCount() const = 0;

    // u = π(n; θ) for the normalised point n (2 values) and the intrinsics
    // theta (intrinsicCount() values), in pixels. When not null, du_dn
    // receives the 2x2 derivative with respect to n and du_dtheta the 2 x
    // intrinsicCount() derivative with respect to θ, both column-major.
    // False when n cannot be projected; the outputs are then undefined.
    // Called concurrently by a multi-threaded solver: must not change shared state.
    virtual bool operator()(
        const double* n, const double* theta, double* u, double* du_dn, double* du_dtheta) const = 0;
};

// The projection of a SLAM camera model: its projectWithJacobians with the
// given intrinsics, into the model's coordinates (pixels for a pinhole or BAL
// model built from parameters). The model must outlive it.
class CameraModelProjection final : public CameraProjection {
public:
    explicit CameraModelProjection(const Camera::Model& model) : model_(&model) {}
    int intrinsicCount() const override { return model_->parameterCount(); }
    bool operator()(const double* n, const double* theta, double* u, double* du_dn, double* du_dtheta) const override {
        return model_->projectWithJacobians(n, u, theta, du_dn, du_dtheta);
    }

private:
    const Camera::Model* model_;
};

}  // namespace optimization
}  // namespace slam

#endif
