// The engine's extra output JSON: one object kept for the engine's life and
// updated in place for every output, so keys that no output writes keep their
// template values ("stationary" stays false, "poseTrail" an empty array
// unless the pose trail is included).
#ifndef QUORVANE_API_OUTPUT_JSON_EXTRAS_HPP
#define QUORVANE_API_OUTPUT_JSON_EXTRAS_HPP

#include <memory>
#include <string>

#include "api/vio_output.hpp"

namespace api {

// Not thread-safe: the front door updates it under its output mutex.
class OutputJsonExtras {
public:
    virtual ~OutputJsonExtras();

    // Writes the extras of `output` into the object and returns its compact
    // text (the output's `extraJson`): focal length, the travelled totals
    // given (after this output), bias means and covariance diagonals,
    // stationarity flags, tracking quality, "aboveGroundLevelMeters" only
    // when the output carries one, and with `includePoseTrail` the output's
    // pose trail.
    virtual std::string update(
        const Output& output, double travelledDistance, double travelledDistanceXY, bool includePoseTrail) = 0;

    // The object made from the template.
    static std::unique_ptr<OutputJsonExtras> build();
};

}  // namespace api

#endif
