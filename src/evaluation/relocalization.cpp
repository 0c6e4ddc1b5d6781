/*
 * Finds the first mapper event holding a key frame and the first frame output after the newest
 * output seen when that event arrived, both timed from the run's first frame.
 */
#include "evaluation/relocalization.hpp"

namespace evaluation {

Relocalization findRelocalization(const RunResult& run) {
    Relocalization found;
    if (run.frames.empty()) return found;
    const double start = run.frames.front().time;
    for (const MapperEvent& event : run.mapperEvents) {
        if (event.keyFrames == 0) continue;
        for (std::size_t k = static_cast<std::size_t>(event.lastOutputFrame + 1); k < run.frames.size(); ++k) {
            if (!run.frames[k].hasOutput) continue;
            found.found = true;
            found.keyFrameSeconds = event.earliestKeyFrameTime - start;
            found.firstOutputSeconds = run.frames[k].time - start;
            found.firstOutputFrame = k;
            return found;
        }
        // Only the first event with a key frame is considered; with no output after it, found
        // stays false.
        return found;
    }
    return found;
}

}  // namespace evaluation
