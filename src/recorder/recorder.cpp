#include "recorder/recorder.hpp"

#include "util/error.hpp"

namespace recorder {

Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::build(const std::string&, const odometry::Parameters&, const std::string&) {
    util::throwError("recording is not available in this build yet");
}

}  // namespace recorder
