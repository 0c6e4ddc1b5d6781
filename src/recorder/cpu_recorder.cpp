#include "recorder/cpu_recorder.hpp"

namespace recorder {

CpuRecorder::~CpuRecorder() = default;

void CpuRecorderStub::record(double, std::ostream&) {}

bool CpuSampleClock::tick(double t) {
    // Written as "not greater than" so that a NaN time never ticks after the
    // first tick.
    if (ticked_ && !(t > lastTick_ + interval_)) return false;
    ticked_ = true;
    lastTick_ = t;
    return true;
}

}  // namespace recorder
