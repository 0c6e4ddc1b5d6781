#include "slam/window/numerics/simple_marginalizer.hpp"

#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "util/error.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

// Information (per m² and per rad²) of the gauge the prior fixes: far above
// anything the data says about the next key frame, far below where the
// Cholesky factorisation of the prior would lose the rest.
constexpr double kGaugeInformation = 1e8;

// Visual-inertial data observe neither the window's position nor its heading
// (rotation about gravity): an exact prior has no information there, and the
// window, which holds only its oldest key frame's position, would let the
// heading drift at every solve. Holds both at the prior variable's
// linearisation point instead: position directly; heading as the world-z
// component of the orientation's tangent, a right perturbation q ⊗ Exp(2τ)
// turning the world by 2·R·τ. The prior is in information form, the
// variable's blocks first (position, then orientation).
void fixGauge(slam::MarginalizationPrior& prior) {
    const Eigen::Vector4d c = prior.linearizationPoint.segment<4>(3);
    const Eigen::Matrix3d R = Eigen::Quaterniond(c[3], c[0], c[1], c[2]).normalized().toRotationMatrix();
    const Eigen::Vector3d heading = 2.0 * R.transpose().col(2);
    prior.matrix.topLeftCorner<3, 3>().diagonal().array() += kGaugeInformation;
    prior.matrix.block<3, 3>(3, 3) += kGaugeInformation * heading * heading.transpose();
}

class SimpleMarginalizerImpl : public SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters& parameters)
        : slam_(parameters.slam), optimizer_(slam::MapOptimizer::build(parameters, slam::MapOptimizer::OWN_SCHUR)) {}

    bool marginalize(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int) override {
        builder_.reset(map).addFixedCameras().addKeyFrame(nextId).addKeyFrame(keyFrame.id).build(slice_);
        keep_ = {{slam::VariableId::KEY_FRAME, nextId}};
        if (!optimizer_->marginalize(map, &slice_, keep_, slam_.marginalizationDamping, &prior_)) {
            util::warn("unexpected permanent marginalization failure");
            return false;
        }
        // Once aligned, absolute-pose constraints observe the gauge. Held on
        // either thread of a SLAM behind the window: its answers reach the
        // window at the same steps either way, and without the gauge the
        // window's position and heading drift between them.
        if (!map.isAligned()) fixGauge(prior_);
        // Factorised before the old prior's variables are cleared, so that a
        // failure leaves the map's prior in place.
        if (!prior_.factorize()) return false;
        if (map.hasMarginalizationPrior()) map.clearPriorVariables();
        map.removeKeyFrame(keyFrame.id, false);
        map.setMarginalizationPrior(prior_, keep_);
        return true;
    }

private:
    const odometry::ParametersSlam& slam_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    std::vector<slam::VariableId> keep_;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
    slam::MarginalizationPrior prior_;
};

}  // namespace

SimpleMarginalizer::~SimpleMarginalizer() = default;

std::unique_ptr<SimpleMarginalizer> SimpleMarginalizer::build(const odometry::Parameters& parameters) {
    return std::make_unique<SimpleMarginalizerImpl>(parameters);
}

}  // namespace mapCullingHelpers
}  // namespace aft
