/*
 * Marginalises the oldest key frame into a prior on the next one. A slice of the fixed cameras,
 * key frame nextId and the removed key frame is marginalised keeping only nextId, and the prior is
 * factorised. Only then is the map's old prior cleared, the key frame removed and the new prior
 * stored with nextId as its variable. The slice, builder, keep list and prior are members reused
 * and overwritten by each call.
 */
#include "slam/window/simple_marginalizer.hpp"

#include <cstdio>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

class SimpleMarginalizerImpl : public SimpleMarginalizer {
public:
    explicit SimpleMarginalizerImpl(const odometry::Parameters& parameters)
        : slam_(parameters.slam),
          optimizer_(slam::MapOptimizer::build(parameters, slam::MapOptimizer::OWN_VARIANT_0)) {}

    bool marginalize(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int) override {
        builder_.reset(map).addFixedCameras().addKeyFrame(nextId).addKeyFrame(keyFrame.id).build(slice_);
        keep_ = {{slam::VariableId::KEY_FRAME, nextId}};
        if (!optimizer_->marginalize(map, &slice_, keep_, slam_.marginalizationDamping, &prior_)) {
            std::fputs("Quorvane WARN: unexpected permanent marginalization failure\n", stderr);
            return false;
        }
        // Factorised before the old prior's variables are cleared, so that a
        // failure leaves the map's prior in place.
        if (!prior_.factorize()) return false;
        if (map.hasMarginalizationPrior()) map.clearPriorVariables();
        // Removed only after both marginalisation and factorisation have succeeded, so a failure
        // returns with the key frame still in the map.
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
