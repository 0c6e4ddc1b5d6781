// Plays a recording several times in a row, as one continuous stream.
#ifndef QUORVANE_REPLAY_REPEAT_INPUT_FILTER_HPP
#define QUORVANE_REPLAY_REPEAT_INPUT_FILTER_HPP

#include <memory>

#include "replay/input_filter.hpp"

namespace odometry {

// Sits directly on the source, which it rewinds at the end of each pass.
// Each later pass is shifted in time to begin 0.1 ms after the latest time
// delivered so far (its earliest time mapped there, so no time runs
// backwards, also when data.jsonl starts with lines that carry no time;
// the own times of global poses, external poses and lidar sweeps move with
// it), and its feature ids start above every id seen so far. Trigger tags are cleared
// in every pass, the first included. A sample that carries nothing and no
// time (a header, an unparsable line) passes unshifted. A count below 1
// repeats without end.
class FilterRepeatInput : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, int count);
};

}  // namespace odometry

#endif
