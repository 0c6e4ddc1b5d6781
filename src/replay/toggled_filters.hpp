// The two input filters a user switches on and off while a replay runs:
// both start off, each toggle flips them, and they stay in the chain once
// created.
#ifndef QUORVANE_REPLAY_TOGGLED_FILTERS_HPP
#define QUORVANE_REPLAY_TOGGLED_FILTERS_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"

namespace odometry {

// While on: removes external poses and velocities, and GNSS and
// external-pose fixes (ground-truth fixes pass).
class InputFilterGnssPause : public InputFilter {
public:
    // Flips the filter; returns whether it is now on.
    virtual bool toggle() = 0;

    static std::unique_ptr<InputFilterGnssPause> build(std::shared_ptr<InputFilter> upstream);
};

// While on: every image is replaced by one whose pixel values are multiplied
// by the tracker's occlusion brightness factor, in the same element type.
class InputFilterSimulatedOcclusion : public InputFilter {
public:
    virtual bool toggle() = 0;

    static std::unique_ptr<InputFilterSimulatedOcclusion> build(
        std::shared_ptr<InputFilter> upstream, const ParametersTracker& tracker);
};

}  // namespace odometry

#endif
