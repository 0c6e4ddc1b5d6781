// The order in which the visual update tries the tracks of a frame, and which
// tracks it tries at all.
//
// Every candidate gets a non-negative weight from a scoring method
// (trackSamplingMethod 1: image motion of the track, 2: baseline of the
// track's oldest pose, 3: flat); the candidates are then drawn one by one
// without replacement with probability proportional to their weight. Method 0
// only shuffles. Tracks holding a filter point slot finally move to the front.
//
// Single-threaded: owned and used by the visual update.
#ifndef QUORVANE_ODOMETRY_VISUAL_UPDATE_TRACK_SAMPLER_HPP
#define QUORVANE_ODOMETRY_VISUAL_UPDATE_TRACK_SAMPLER_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "util/optional.hpp"

namespace odometry {

class TrackSampler {
public:
    // Weight of a feature; the second argument is the distance table: entry j
    // belongs to track-store index j and holds the square root of the
    // distance between that frame's pose and the current pose (entry 0 is 0).
    using Scorer = std::function<float(const tracker::Feature&, const std::vector<double>&)>;

    // Builds the weight table of `candidates` (each read as an index into
    // `features`) with `scorer`, and keeps a copy of the candidates for
    // sampleNext.
    virtual void initialize(const Scorer& scorer, const EKF& ekf, const std::vector<tracker::Feature>& features,
        const std::vector<std::uint64_t>& candidates) = 0;
    // Draws one of the remaining candidates with the sampler's own generator
    // (seeded with randomSeed); false when none remains, the remaining weight
    // is at most 1e-6 or the draw lands on a weight of 0.
    virtual bool sampleNext(std::uint64_t& out) = 0;
    // Reorders `order` (feature indices) in place, drawing from `generator`:
    // shuffled (method 0) or drawn by weight (methods 1 to 3), candidates of
    // weight 0 and those left when the remaining weight is at most 1e-6
    // dropped; then the tracks with a filter point slot (keys of
    // pointSlotMap) first. Throws "invalid scoring method" for a method
    // outside 0..3.
    virtual void computeVisualUpdateTrackOrder(const EKF& ekf, const TrackStore& trackStore,
        const std::vector<tracker::Feature>& features, const std::unordered_map<int, int>& trackToMapPoint,
        const std::map<int, int>& pointSlotMap, const util::Optional<double>& samplingReference,
        std::mt19937& generator, std::vector<std::uint64_t>& order) = 0;
    virtual ~TrackSampler();

    // Keeps a reference to `parameters`, read at every call.
    static std::unique_ptr<TrackSampler> build(const Parameters& parameters);
    static std::unique_ptr<TrackSampler> build(const Parameters&&) = delete;
};

}  // namespace odometry

#endif
