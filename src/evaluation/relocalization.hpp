// When a run in a loaded map first relocalised in it, found from the mapper
// outputs the run received. In a run whose map is loaded and held fixed the
// mapper publishes only the key frames this run adds, and the SLAM adds one
// only once it has placed the run in the map: the first mapper output with a
// key frame marks the relocalisation, its key frame's time says which data
// relocalised, and the outputs after it are those in the map's frame (with
// the SLAM on the caller's thread, its result is applied before the frame's
// output; on a thread of its own, up to a few frames later).
#ifndef QUORVANE_EVALUATION_RELOCALIZATION_HPP
#define QUORVANE_EVALUATION_RELOCALIZATION_HPP

#include <cstddef>

#include "evaluation/run_result.hpp"

namespace evaluation {

struct Relocalization {
    bool found = false;  // a mapper output with a key frame, and an output after it
    // Seconds of data since the run's first frame: of the key frame that
    // relocalised, and of the first output after it arrived.
    double keyFrameSeconds = 0;
    double firstOutputSeconds = 0;
    std::size_t firstOutputFrame = 0;  // the frame of that output
};

// From the run's mapper events (EngineRunOptions::watchMap).
Relocalization findRelocalization(const RunResult& run);

}  // namespace evaluation

#endif
