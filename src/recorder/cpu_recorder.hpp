// CPU-usage samples of a recording, taken on gyroscope samples at a set
// interval. The one implementation records nothing, so no CPU line is ever
// written; the interface is where a platform's sampler would go.
#ifndef QUORVANE_RECORDER_CPU_RECORDER_HPP
#define QUORVANE_RECORDER_CPU_RECORDER_HPP

#include <memory>
#include <ostream>

namespace recorder {

class CpuRecorder {
public:
    virtual ~CpuRecorder();
    // Called on the recorder's writer thread with the time of the gyroscope
    // sample that triggered it and the data.jsonl stream.
    virtual void record(double t, std::ostream& output) = 0;
};

class CpuRecorderStub : public CpuRecorder {
public:
    void record(double t, std::ostream& output) override;
};

// The tick rule of recordGyro: the first sample ticks, and a later one when
// its time is past the last tick's time plus the interval. Not locked.
class CpuSampleClock {
public:
    explicit CpuSampleClock(double intervalSeconds) : interval_(intervalSeconds) {}
    // True when a CPU sample is due at `t`; the tick time is then `t`.
    bool tick(double t);

private:
    double interval_;
    bool ticked_ = false;
    double lastTick_ = 0.0;
};

}  // namespace recorder

#endif
