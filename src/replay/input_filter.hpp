// One stage of the replay's input chain, and the interface of the chain's
// source, the data.jsonl reader.
//
// A replay pulls samples from the head of a chain of filters. Each filter
// holds the stage below it (`upstream`, shared, so the chain lives as long as
// its head), calls upstream->next with the caller's sample and, when that
// returned true, edits the same sample in place: leaves it, changes members,
// empties members, clears it (still returning true) or ends the stream
// (false). A filter delivers at most one sample per call, never holds samples
// back and never reorders them. An entry of `images` may be null (a camera
// without an image); filters that work on images pass over it.
//
// Threads: a chain is used by one thread, one next call at a time.
#ifndef QUORVANE_REPLAY_INPUT_FILTER_HPP
#define QUORVANE_REPLAY_INPUT_FILTER_HPP

#include <string>

#include "replay/input_sample.hpp"

namespace odometry {

class InputFilter {
public:
    // Fills or edits `sample`; false when the stream has ended.
    virtual bool next(InputSample& sample) = 0;
    // Starts the stream again. Filters do not forward it: only the source
    // rewinds, so a filter that rewinds sits directly on the source.
    virtual void rewind() {}
    virtual ~InputFilter() = default;
};

// The source of the chain: a recording folder read line by line.
class InputI : public InputFilter {
public:
    // Camera `cameraIndex`'s video file or frame folder in the recording
    // (findRecordingVideo); empty when it has neither.
    virtual std::string videoPath(int cameraIndex, bool& isImageFolder) = 0;
    // The data.jsonl path.
    virtual std::string path() = 0;
    // Cameras with a video or frame folder, counted from camera 0 up to the
    // first camera without one.
    virtual int videoCount() = 0;
    // The recording's frame rate from its frame lines; false (frameRate -1)
    // when they do not tell it.
    virtual bool scanFrameTimes(double& frameRate) = 0;
};

}  // namespace odometry

#endif
