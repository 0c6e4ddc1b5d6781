#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "slam/map/slam_camera.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// The projections from normalized camera coordinates (x, y) to model
// coordinates, one per model type, with their inverses. `p` points at the
// type's parameters.

// Type 0: model coordinates are normalized coordinates.
struct IdentityProjection {
    static constexpr int kType = Camera::Model::NORMALIZED;
    static constexpr int kCount = 0;

    static void project(const double*, const double n[2], double out[2], double* dOut_dN, double*) {
        out[0] = n[0];
        out[1] = n[1];
        if (dOut_dN) Eigen::Map<Eigen::Matrix2d>(dOut_dN).setIdentity();
    }
    static bool unproject(const double*, const float m[2], double n[2]) {
        n[0] = m[0];
        n[1] = m[1];
        return true;
    }
};

// Type 1, p = (fx, fy, cx, cy): (u, v) = (fx·x + cx, fy·y + cy), that is
// K·(x, y, 1) with K = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].
struct PinholeProjection {
    static constexpr int kType = Camera::Model::PINHOLE;
    static constexpr int kCount = 4;

    static void project(const double* p, const double n[2], double out[2], double* dOut_dN, double* dOut_dP) {
        out[0] = p[0] * n[0] + p[2];
        out[1] = p[1] * n[1] + p[3];
        if (dOut_dN) {
            Eigen::Map<Eigen::Matrix2d> J(dOut_dN);
            J << p[0], 0, 0, p[1];
        }
        if (dOut_dP) {
            // Columns d/dfx, d/dfy, d/dcx, d/dcy.
            Eigen::Map<Eigen::Matrix<double, 2, 4>> J(dOut_dP);
            J << n[0], 0, 1, 0, 0, n[1], 0, 1;
        }
    }
    // K^-1·(u, v, 1); fails for a focal length below 1e-6 in magnitude (or NaN).
    static bool unproject(const double* p, const float m[2], double n[2]) {
        if (!(std::abs(p[0]) >= 1e-6 && std::abs(p[1]) >= 1e-6)) return false;
        n[0] = (m[0] - p[2]) / p[0];
        n[1] = (m[1] - p[3]) / p[1];
        return true;
    }
};

// Type 2, p = (f, k1, k2): f·D·(x, y) with r² = x² + y² and
// D = 1 + k1·r² + k2·r⁴ (the radial model of bundle-adjustment datasets).
struct BalProjection {
    static constexpr int kType = Camera::Model::BAL;
    static constexpr int kCount = 3;

    static void project(const double* p, const double n[2], double out[2], double* dOut_dN, double* dOut_dP) {
        const double f = p[0], k1 = p[1], k2 = p[2];
        const double x = n[0], y = n[1];
        const double r2 = x * x + y * y;
        const double D = 1 + k1 * r2 + k2 * r2 * r2;
        out[0] = f * D * x;
        out[1] = f * D * y;
        if (dOut_dN) {
            // dD/d(x, y) = (2·k1 + 4·k2·r²)·(x, y); d(f·D·x)/dx = f·(x·dD/dx + D), ...
            const double gx = (2 * k1 + 4 * k2 * r2) * x;
            const double gy = (2 * k1 + 4 * k2 * r2) * y;
            Eigen::Map<Eigen::Matrix2d> J(dOut_dN);
            J << f * (x * gx + D), f * x * gy, f * y * gx, f * (y * gy + D);
        }
        if (dOut_dP) {
            // Columns d/df = D·(x, y), d/dk1 = r²·f·(x, y), d/dk2 = r⁴·f·(x, y).
            Eigen::Map<Eigen::Matrix<double, 2, 3>> J(dOut_dP);
            J << D * x, r2 * f * x, r2 * r2 * f * x, D * y, r2 * f * y, r2 * r2 * f * y;
        }
    }

    // Inverts the radial distortion by Newton's method on
    // r·(1 + k1·r² + k2·r⁴) = r_d, starting at r = r_d, for at most 20
    // iterations; success when |g| fell below 1e-4.
    static bool unproject(const double* p, const float m[2], double n[2]) {
        const double f = p[0], k1 = p[1], k2 = p[2];
        if (!(std::abs(f) >= 1e-6)) return false;
        const double xd = m[0] / f, yd = m[1] / f;
        const double rd = std::hypot(xd, yd);
        double r = rd;
        bool converged = false;
        for (int iteration = 0; iteration < 20 && !converged; ++iteration) {
            const double r2 = r * r;
            const double h = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2;
            if (!(std::abs(h) >= 1e-6)) return false;
            const double g = r * (1 + k1 * r2 + k2 * r2 * r2) - rd;
            r -= g / h;
            converged = std::abs(g) < 1e-4;
        }
        if (!converged) return false;
        // Unit direction of (xd, yd), scaled by the larger component first so
        // that the norm neither overflows nor underflows; zero stays zero.
        const double scale = std::max(std::abs(xd), std::abs(yd));
        double ux = xd, uy = yd;
        if (scale > 0) {
            ux /= scale;
            uy /= scale;
            const double norm = std::hypot(ux, uy);
            ux /= norm;
            uy /= norm;
        }
        n[0] = r * ux;
        n[1] = r * uy;
        return true;
    }
};

// Parameters and projection of one model type.
template <typename Projection>
class ModelBase : public Camera::Model {
public:
    int type() const override { return Projection::kType; }
    int parameterCount() const override { return Projection::kCount; }
    const double* parameters() const override { return Projection::kCount > 0 ? parameters_.data() : nullptr; }
    double* parameters() override { return Projection::kCount > 0 ? parameters_.data() : nullptr; }

    bool projectWithJacobians(const double normalized[2], double model[2], const double* parameters,
        double* dModel_dNormalized, double* dModel_dParameters) const override {
        Projection::project(
            parameters ? parameters : parameters_.data(), normalized, model, dModel_dNormalized, dModel_dParameters);
        return true;
    }

    bool pixelToNormalizedWithJacobian(const float model[2], double normalized[2]) const override {
        return Projection::unproject(parameters_.data(), model, normalized);
    }

    // Internal check x:28 when count is not the type's parameter count.
    void setParameters(const double* values, int count) {
        if (count != Projection::kCount) util::throwCheckFailure(28);
        std::copy(values, values + Projection::kCount, parameters_.begin());
    }

private:
    std::array<double, std::max(Projection::kCount, 1)> parameters_{};
};

// A model built from data: model coordinates are image pixels, so the pixel
// conversions copy. A normalized model has no image and refuses them.
template <typename Projection>
class PlainModel : public ModelBase<Projection> {
public:
    bool normalizedToPixel(const float model[2], float pixel[2]) const override { return copy(model, pixel); }
    bool pixelToNormalized(const float pixel[2], float model[2]) const override { return copy(pixel, model); }

    float* pixelNoise(float noise[4], const float*) override {
        float scale = 1;
        if (Projection::kType != Camera::Model::NORMALIZED) {
            // The focal length at the first call weights every residual of
            // this camera, even after bundle adjustment refined it.
            if (!hasInitialFocalLength_) {
                initialFocalLength_ = static_cast<float>(this->parameters()[0]);
                hasInitialFocalLength_ = true;
            }
            scale = initialFocalLength_;
        }
        noise[0] = scale;
        noise[1] = scale * 0.0f;
        noise[2] = scale * 0.0f;
        noise[3] = scale;
        return noise;
    }

private:
    static bool copy(const float in[2], float out[2]) {
        if (Projection::kType == Camera::Model::NORMALIZED) util::throwError("not implemented");
        out[0] = in[0];
        out[1] = in[1];
        return true;
    }

    bool hasInitialFocalLength_ = false;
    float initialFocalLength_ = -1.0f;
};

// A model over a tracker camera: model coordinates are the camera's
// normalized image coordinates, corrected by the model's own projection.
template <typename Projection>
class WrappedModel : public ModelBase<Projection> {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera) { this->setImageCamera(std::move(camera)); }

    bool normalizedToPixel(const float model[2], float pixel[2]) const override {
        return this->modelToImage(model, pixel);
    }

    bool pixelToNormalized(const float pixel[2], float model[2]) const override {
        return this->imageToModel(pixel, model);
    }

    float* pixelNoise(float noise[4], const float*) override {
        noise[0] = 1;
        noise[1] = 0;
        noise[2] = 0;
        noise[3] = 1;
        return noise;
    }
};

template <typename Model>
std::unique_ptr<Camera::Model> makeModel(Model* model, const double* parameters, int count) {
    std::unique_ptr<Model> owned(model);
    owned->setParameters(parameters, count);
    return owned;
}

}  // namespace

Camera::Camera() = default;
Camera::~Camera() = default;
Camera::Camera(Camera&&) noexcept = default;
Camera& Camera::operator=(Camera&&) noexcept = default;

void Camera::copyTo(Camera& other) const {
    other.id = id;
    other.pose = pose;
    other.model = model ? Model::build(model->type(), model->parameters(), model->parameterCount()) : nullptr;
    if (other.model) other.model->setImageCamera(model->imageCamera_);
}

std::unique_ptr<Camera::Model> Camera::Model::build(int type, const double* parameters, int count) {
    switch (type) {
        case NORMALIZED: return makeModel(new PlainModel<IdentityProjection>(), parameters, count);
        case PINHOLE: return makeModel(new PlainModel<PinholeProjection>(), parameters, count);
        case BAL: return makeModel(new PlainModel<BalProjection>(), parameters, count);
        default: util::throwError("not implemented");
    }
}

std::unique_ptr<Camera::Model> Camera::Model::wrapTrackerCamera(
    const odometry::ParametersSlam& parameters, std::shared_ptr<const tracker::Camera> camera) {
    static const double kIdentityPinhole[4] = {1.0, 1.0, 0.0, 0.0};
    static const double kIdentityBal[3] = {1.0, 0.0, 0.0};
    switch (parameters.slamCameraModel) {
        case NORMALIZED: return makeModel(new WrappedModel<IdentityProjection>(std::move(camera)), nullptr, 0);
        case PINHOLE: return makeModel(new WrappedModel<PinholeProjection>(std::move(camera)), kIdentityPinhole, 4);
        case BAL: return makeModel(new WrappedModel<BalProjection>(std::move(camera)), kIdentityBal, 3);
        default: util::throwError("not supported");
    }
}

void Camera::Model::setImageCamera(std::shared_ptr<const tracker::Camera> camera) { imageCamera_ = std::move(camera); }

bool Camera::Model::modelToImage(const float model[2], float pixel[2]) const {
    const Eigen::Vector3d ray = Eigen::Vector3d(model[0], model[1], 1.0).normalized();
    Eigen::Vector2d p;
    if (!imageCamera_->rayToPixel(ray, p)) return false;
    pixel[0] = static_cast<float>(p.x());
    pixel[1] = static_cast<float>(p.y());
    return true;
}

bool Camera::Model::imageToModel(const float pixel[2], float model[2]) const {
    Eigen::Vector2d n;
    if (!imageCamera_->pixelToNormalized(Eigen::Vector2d(pixel[0], pixel[1]), n)) return false;
    model[0] = static_cast<float>(n.x());
    model[1] = static_cast<float>(n.y());
    return true;
}

bool Camera::Model::pixelToUnitRay(const float model[2], double ray[3]) const {
    double n[2];
    if (!pixelToNormalizedWithJacobian(model, n)) return false;
    const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + 1.0);
    ray[0] = n[0] / norm;
    ray[1] = n[1] / norm;
    ray[2] = 1.0 / norm;
    return true;
}

bool Camera::Model::imagePixelToUnitRay(const float pixel[2], double ray[3], float modelOut[2]) const {
    float local[2];
    float* model = modelOut ? modelOut : local;
    if (!pixelToNormalized(pixel, model)) return false;
    return pixelToUnitRay(model, ray);
}

bool Camera::Model::projectCameraPoint(const double point[3], float model[2]) const {
    if (!(point[2] >= 1e-6)) return false;
    const double n[2] = {point[0] / point[2], point[1] / point[2]};
    double m[2];
    if (!projectWithJacobians(n, m, nullptr, nullptr, nullptr)) return false;
    model[0] = static_cast<float>(m[0]);
    model[1] = static_cast<float>(m[1]);
    return true;
}

bool Camera::Model::projectCameraPointToImage(const double point[3], float pixel[2]) const {
    float model[2];
    return projectCameraPoint(point, model) && normalizedToPixel(model, pixel);
}

std::array<float, 2> Camera::Model::principalRowAndScale(int width, int height) const {
    const float topCentre[2] = {static_cast<float>(width / 2), 0.0f};
    float t[2];
    if (!(imageCamera_ ? imageToModel(topCentre, t) : pixelToNormalized(topCentre, t))) return {0.0f, 0.0f};
    const double axis[2] = {0.0, 0.0};
    double p[2];
    if (!projectWithJacobians(axis, p, nullptr, nullptr, nullptr)) return {0.0f, 0.0f};
    const float scale = static_cast<float>(height * 0.5 / (p[1] - t[1]));
    if (!std::isfinite(scale)) return {0.0f, 0.0f};
    return {static_cast<float>(p[1]), scale};
}

float Camera::Model::readoutY(const float model[2]) const {
    if (!imageCamera_) return model[1];
    int width = 0, height = 0;
    imageCamera_->getSize(width, height);
    const std::array<float, 2> reference = principalRowAndScale(width, height);
    float pixel[2];
    if (reference[1] == 0.0f || !modelToImage(model, pixel)) return model[1];
    const float y = reference[0] + (pixel[1] - 0.5f * static_cast<float>(height)) / reference[1];
    return std::isfinite(y) ? y : model[1];
}

}  // namespace slam
