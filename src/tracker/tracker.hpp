// The optical-flow feature tracker as the odometry calls it once per frame
// set: the front that keeps the history and the track ids and hands each
// frame set to the tracking variant that fits it (variants/).
//
// Overlap rectangles (`tracker::OverlapRect`, frame_set_config.hpp) name two
// VIO frame indices: `from` is the first index, `to` the second, and the
// region lies in frame `to`'s image. The tracker control makes one from each
// record of `tracker::findFrameOverlaps` (viewer position -> `from`, other
// position -> `to`).
#ifndef QUORVANE_TRACKER_TRACKER_HPP
#define QUORVANE_TRACKER_TRACKER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/variants/tracker_variant.hpp"

namespace tracker {

class Tracker {
public:
    // What the tracker control hands the tracker for one frame set.
    using Input = TrackerInput;

    virtual ~Tracker() = default;

    // Tracks one frame set: `output` is cleared and receives the tracks that
    // survived it, with their ages. The first call after construction or
    // reset only records history and leaves `output` untouched, as does a
    // frame set that fits no tracking variant.
    virtual void process(const Input& input, std::vector<Feature>& output) = 0;
    // Flags a track; it is dropped at the start of the next `process`.
    virtual void removeTrack(std::int32_t id) = 0;
    // Not owned; null detaches.
    virtual void setVisualizer(TrackerVisualizer* visualizer) = 0;
    // Forgets everything tracked; track ids start again at 1. The random
    // generator is not reseeded.
    virtual void reset() = 0;

    // The parameter record is not owned and must outlive the tracker.
    static std::unique_ptr<Tracker> build(const odometry::Parameters& parameters);
    static std::unique_ptr<Tracker> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
