/*
 * Implements the two stages that are toggled at run time. Each wraps an upstream filter and passes
 * samples through unchanged while its flag is off, editing them in place while it is on. toggle
 * flips the flag and returns the new value of the assignment.
 */
#include "replay/toggled_filters.hpp"

#include "replay/image_scaling.hpp"

namespace odometry {
namespace {

class InputFilterGnssPauseImpl : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> upstream) : upstream_(std::move(upstream)) {}

    bool toggle() final { return enabled_ = !enabled_; }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!enabled_) return true;
        sample.pose.reset();
        sample.velocity.reset();
        // Only global poses of type 0 or 1 are removed; any other type passes.
        if (sample.globalPose && (sample.globalPose->type == 0 || sample.globalPose->type == 1)) {
            sample.globalPose.reset();
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    bool enabled_ = false;
};

class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
public:
    // The factor is copied once at construction, so later changes to the tracker's value do not
    // reach the filter.
    InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> upstream, const ParametersTracker& tracker)
        : upstream_(std::move(upstream)), factor_(tracker.occlusionBrightnessFactor) {}

    bool toggle() final { return enabled_ = !enabled_; }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // Samples without images pass untouched even while the filter is on.
        if (!enabled_ || !sample.images) return true;
        scaleImages(*sample.images, factor_);
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    bool enabled_ = false;
    float factor_;
};

}  // namespace

std::unique_ptr<InputFilterGnssPause> InputFilterGnssPause::build(std::shared_ptr<InputFilter> upstream) {
    return std::make_unique<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::unique_ptr<InputFilterSimulatedOcclusion> InputFilterSimulatedOcclusion::build(
    std::shared_ptr<InputFilter> upstream, const ParametersTracker& tracker) {
    return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(upstream), tracker);
}

}  // namespace odometry
