/*
 * Wraps a std::variant of camera models behind one interface and forwards each call to the model
 * it holds with visit. Also turns a user-given model name, possibly an alias, into a variant
 * alternative; for aliases that keep only a few distortion coefficients, it sets
 * active_parameter_count. accepted_camera_model_names builds the list of names shown when a name
 * is refused.
 */
#include "calibcore/camera/camera_model_variant.hpp"

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// Maps an accepted name onto a canonical model name and the number of its leading distortion
// coefficients to keep.
struct Alias {
    const char* name;
    const char* canonical;
    int reduced_count;  // leading distortion coefficients kept; 0: all
};

// Matching is exact, and the first entry with a matching name wins; for example, "kb3" becomes kb4
// with 7 active parameters.
constexpr std::array<Alias, 12> kAliases = {{
    {"kb2", "kb4", 2},
    {"kannala-brandt2", "kb4", 2},
    {"kb3", "kb4", 3},
    {"kannala-brandt3", "kb4", 3},
    {"kannala-brandt4", "kb4", 0},
    {"opencv-fisheye", "kb4", 0},
    {"fisheye", "kb4", 0},
    {"kannala-brandt18", "kb18", 0},
    {"brown-conrady", "pinhole-radtan8", 0},
    {"opencv", "pinhole-radtan8", 0},
    {"pinhole-radtan6", "pinhole-radtan8", 6},
    {"pinhole-radtan4", "pinhole-radtan8", 4},
}};

// Refuses a parameter or increment vector whose size differs from the held model's N, before it is
// converted into a fixed-size vector.
template <typename ConcreteModel>
void checkLength(const Eigen::VectorXd& v) {
    if (v.size() != ConcreteModel::N) {
        util::throwToolError("assert failed: '%s' at %s:%d", "v.size() == N", __FILE__, __LINE__);
    }
}

// Sets model to the alternative whose name is `name` (parameters 0), if any
// of the first `count` alternatives has it.
template <std::size_t I = 0>
bool holdByName(CameraModelVariant::Model& model, const std::string& name, std::size_t count) {
    if constexpr (I < std::variant_size_v<CameraModelVariant::Model>) {
        using ConcreteModel = std::variant_alternative_t<I, CameraModelVariant::Model>;
        // The first condition is tested at run time, but every alternative is still instantiated
        // at compile time.
        if (I < count && name == ConcreteModel::model_name()) {
            model = ConcreteModel();
            return true;
        }
        return holdByName<I + 1>(model, name, count);
    } else {
        return false;
    }
}

// The canonical model names in the variant's order.
template <std::size_t I = 0>
void appendModelNames(std::vector<std::string>& names) {
    if constexpr (I < std::variant_size_v<CameraModelVariant::Model>) {
        names.emplace_back(std::variant_alternative_t<I, CameraModelVariant::Model>::model_name());
        appendModelNames<I + 1>(names);
    }
}

}  // namespace

std::int8_t CameraModelVariant::model_index() const {
    // A variant left empty by an exception thrown during assignment reports −1.
    return model_.valueless_by_exception() ? std::int8_t(-1) : static_cast<std::int8_t>(model_.index());
}

// Returns false for a pinhole-radtan8 name, which camera_model_from_name handles on its own.
bool CameraModelVariant::match_model_name(const std::string& name) {
    // Every alternative but the last, pinhole-radtan8.
    return holdByName(model_, name, std::variant_size_v<Model> - 1);
}

std::string CameraModelVariant::model_name() const {
    return visit([](const auto& m) -> std::string { return m.model_name(); });
}

Eigen::VectorXd CameraModelVariant::parameter_vector() const {
    return visit([](const auto& m) -> Eigen::VectorXd { return m.parameters(); });
}

int CameraModelVariant::parameter_count() const {
    return visit([](const auto& m) { return int(std::decay_t<decltype(m)>::N); });
}

void CameraModelVariant::set_parameter_vector(const Eigen::VectorXd& param) {
    visit([&](auto& m) {
        using ConcreteModel = std::decay_t<decltype(m)>;
        checkLength<ConcreteModel>(param);
        m.set_parameters(typename ConcreteModel::VecN(param));
    });
}

void CameraModelVariant::init_from_pinhole(const Eigen::Vector4d& focal_and_centre) {
    visit([&](auto& m) { m.init_from_pinhole(focal_and_centre); });
}

// The held model's apply_increment may clamp the result, as the double sphere and extended unified
// models do.
void CameraModelVariant::apply_increment(const Eigen::VectorXd& delta) {
    visit([&](auto& m) {
        using ConcreteModel = std::decay_t<decltype(m)>;
        checkLength<ConcreteModel>(delta);
        m.apply_increment(typename ConcreteModel::VecN(delta));
    });
}

// Maps each homogeneous point through T and sets the fourth coordinate of the result to 0 before
// projecting. flags[i] holds the model's validity result for that point.
void CameraModelVariant::project_points(const std::vector<Eigen::Vector4d>& points, const Eigen::Matrix4d& T,
    std::vector<Eigen::Vector2d>& pixels, std::vector<bool>& flags) const {
    visit([&](const auto& m) {
        pixels.resize(points.size());
        flags.assign(points.size(), false);
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector4d q;
            q << (T * points[i]).head<3>(), 0.0;
            flags[i] = m.project(q, pixels[i]);
        }
    });
}

// Resolves an alias first, then matches the canonical name; an unknown name throws with the list
// of accepted names.
CameraModelVariant camera_model_from_name(std::string name) {
    CameraModelVariant camera;
    int reduced = 0;
    for (const Alias& alias : kAliases) {
        if (name == alias.name) {
            reduced = alias.reduced_count;
            name = alias.canonical;
            break;
        }
    }
    if (name == PinholeRadtan8Camera<double>::model_name()) {
        camera.model() = PinholeRadtan8Camera<double>();
    } else if (!camera.match_model_name(name)) {
        // The name cut as every tool error is, the accepted names whole.
        const std::string message = util::formatMessage("invalid camera type %s", name.c_str()) +
            " (the models: " + accepted_camera_model_names() + ")";
        util::throwToolErrorMessage(message.c_str());
    }
    // Four parameters plus the kept coefficients: pinhole-radtan4 gives 8.
    if (reduced > 0) camera.active_parameter_count = reduced + 4;
    return camera;
}

std::string accepted_camera_model_names() {
    std::vector<std::string> names;
    appendModelNames(names);
    std::string text;
    // The canonical names, separated by commas, then "; also" and the alias names.
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    text += "; also";
    for (std::size_t i = 0; i < kAliases.size(); ++i) text += (i == 0 ? " " : ", ") + std::string(kAliases[i].name);
    return text;
}

// The bearing starts at zero and is returned even when the model reports the pixel as invalid.
std::pair<bool, Eigen::Vector4d> unproject_any_camera(const CameraModelVariant& camera, const Eigen::Vector2d& pixel) {
    Eigen::Vector4d bearing = Eigen::Vector4d::Zero();
    const bool valid = camera.visit([&](const auto& m) { return m.unproject(pixel, bearing); });
    return {valid, bearing};
}

}  // namespace calibcore
