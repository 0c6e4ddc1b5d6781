// One camera's model in the calibration: a tagged union over the seven
// models (double instances), with the count of leading parameters the camera
// phase estimates.
//
// Index, model name and parameter count of each held model:
//   0 ExtendedUnifiedCamera "eucm" 6      4 UnifiedCamera        "ucm"             5
//   1 DoubleSphereCamera    "ds"   6      5 PinholeCamera        "pinhole"         4
//   2 KannalaBrandtCamera4  "kb4"  8      6 PinholeRadtan8Camera "pinhole-radtan8" 12
//   3 KannalaBrandtCamera18 "kb18" 22
// Names accepted by camera_model_from_name (exact, case-sensitive), with
// the active parameter count they set (−1: all):
//   "eucm", "ds", "kb18", "kannala-brandt18", "ucm", "pinhole"        −1
//   "kb4", "kannala-brandt4", "opencv-fisheye", "fisheye"             −1
//   "kb2", "kannala-brandt2" (kb4)                                     6
//   "kb3", "kannala-brandt3" (kb4)                                     7
//   "pinhole-radtan8", "brown-conrady", "opencv"                      −1
//   "pinhole-radtan6" (pinhole-radtan8)                               10
//   "pinhole-radtan4" (pinhole-radtan8)                                8
// The record keeps only the model, not the name it was made from.
#ifndef QUORVANE_CALIBCORE_CAMERA_CAMERA_MODEL_VARIANT_HPP
#define QUORVANE_CALIBCORE_CAMERA_CAMERA_MODEL_VARIANT_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/double_sphere_camera.hpp"
#include "calibcore/camera/extended_unified_camera.hpp"
#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "calibcore/camera/kannala_brandt_camera4.hpp"
#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "calibcore/camera/unified_camera.hpp"

namespace calibcore {

class CameraModelVariant {
public:
    // In index order.
    using Model = std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>, KannalaBrandtCamera4<double>,
        KannalaBrandtCamera18<double>, UnifiedCamera<double>, PinholeCamera<double>, PinholeRadtan8Camera<double>>;

    // An extended unified model with all parameters 0.
    CameraModelVariant() = default;
    // Holds `model`, all parameters active.
    template <typename ConcreteModel>
    explicit CameraModelVariant(const ConcreteModel& model) : model_(model) {}

    // The held model, for dispatch to the concrete class (std::get,
    // std::visit); the visit below throws std::bad_variant_access for a
    // record that holds no model.
    const Model& model() const { return model_; }
    Model& model() { return model_; }
    template <typename Visitor>
    decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(std::forward<Visitor>(visitor), model_);
    }
    template <typename Visitor>
    decltype(auto) visit(Visitor&& visitor) {
        return std::visit(std::forward<Visitor>(visitor), model_);
    }

    // Index of the held model (table above); −1 when it holds none.
    std::int8_t model_index() const;

    // Holds the model of one of the six canonical names "pinhole", "ucm",
    // "kb18", "kb4", "ds", "eucm" with all parameters 0 and returns true;
    // any other name (also "pinhole-radtan8", which camera_model_from_name
    // handles) returns false and leaves the record as it was.
    bool match_model_name(const std::string& name);

    std::string model_name() const;
    // The held model's N parameters (pinhole-radtan8 without rpmax).
    Eigen::VectorXd parameter_vector() const;
    int parameter_count() const;
    // Replaces all N parameters (pinhole-radtan8 recomputes rpmax); `param`
    // must have N entries.
    void set_parameter_vector(const Eigen::VectorXd& param);
    // fx, fy, cx, cy and the model's default distortion.
    void init_from_pinhole(const Eigen::Vector4d& focal_and_centre);
    // Adds an increment to all N parameters, whatever active_parameter_count
    // says, and keeps them in their domain (the models' apply_increment).
    // `delta` must have N entries.
    void apply_increment(const Eigen::VectorXd& delta);

    // pixels[i] and flags[i]: the held model's project (no Jacobians) of the
    // first three components of T·points[i]. Both outputs are resized to the
    // number of points.
    void project_points(const std::vector<Eigen::Vector4d>& points, const Eigen::Matrix4d& T,
        std::vector<Eigen::Vector2d>& pixels, std::vector<bool>& flags) const;

    // −1: all parameters are estimated; c in [1, N − 1]: only the first c.
    // Only the reduced aliases set it, to 6, 7, 8 or 10.
    std::int32_t active_parameter_count = -1;

private:
    Model model_;
};

// The record a camera model name or alias gives (table above), with
// parameters 0. An unknown name prints "Quorvane ERROR: invalid camera type
// <name> (the models: eucm, ...; also kb2, ...)" on standard error and throws
// std::runtime_error "Quorvane invalid camera type <name> (the models: ...)",
// listing every name it takes; "invalid camera type <name>" is cut to 255
// characters.
CameraModelVariant camera_model_from_name(std::string name);

// Every name camera_model_from_name takes: the canonical names in the
// variant's order, then the aliases ("eucm, ds, ...; also kb2, ...").
std::string accepted_camera_model_names();

// The held model's unproject of a pixel: the validity flag and the bearing.
std::pair<bool, Eigen::Vector4d> unproject_any_camera(const CameraModelVariant& camera, const Eigen::Vector2d& pixel);

}  // namespace calibcore

#endif
