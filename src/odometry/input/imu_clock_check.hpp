// The clock of one IMU stream (gyroscope or accelerometer), checked before
// its samples are paired. A sample stamped far before the newest one is one
// of three things:
//  - a sample sent again (a driver re-sending its recent samples): same time
//    and same reading as one already passed; dropped;
//  - a lone bad time (one or a few samples): dropped;
//  - the first of a clock that jumped back and stays offset: the stream's
//    times are moved forward by the jump from then on, so that frames are
//    never matched to IMU data that much newer than they are.
// Only a stream that keeps the new offset over kJumpWindowSeconds of its own
// samples (or, for a short jump, until its times reach the newest time), with
// no sample on the old clock in between, is taken for a jump; until then its
// samples are held back. When samples on the original clock come again, the
// offset is dropped. Jumps and returns are warned about.
#ifndef QUORVANE_ODOMETRY_INPUT_IMU_CLOCK_CHECK_HPP
#define QUORVANE_ODOMETRY_INPUT_IMU_CLOCK_CHECK_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace odometry {

class ImuClockCheck {
public:
    // A sample stamped more than this before the stream's newest time is a
    // step back of the clock (s). Smaller steps (jitter, a repeated sample)
    // pass unchanged: the synchroniser and the filter order them.
    static constexpr double kBackStepSeconds = 0.1;
    // Span of consecutive stepped-back samples that makes a lasting jump (s).
    static constexpr double kJumpWindowSeconds = 0.2;
    // Passed samples kept to recognise re-sent ones (s), at most
    // kHistorySamples of them.
    static constexpr double kHistorySeconds = 2.0;
    static constexpr std::size_t kHistorySamples = 8192;
    // Most samples held back waiting for a verdict: at a rate that fills
    // this before kJumpWindowSeconds, the jump is taken with these.
    static constexpr std::size_t kMaxHeldSamples = 2048;

    struct Sample {
        double time = 0;
        Eigen::Vector3d value = Eigen::Vector3d::Zero();
    };

    virtual ~ImuClockCheck();

    // Takes one sample of the stream; `out` is cleared and receives what goes
    // on now (none, the sample, or the held samples of a jump), in time
    // order. Returns their count. A non-finite time passes unchanged (the
    // synchroniser discards it).
    virtual std::size_t add(double time, const Eigen::Vector3d& value, std::vector<Sample>& out) = 0;

    // Seconds added to the stream's times (0 until a jump).
    virtual double offset() const = 0;
    // Samples dropped: lone steps back and re-sent samples.
    virtual long long dropped() const = 0;
    // Of those, the re-sent ones.
    virtual long long resent() const = 0;

    // `stream` names the stream in the warnings ("gyroscope").
    static std::unique_ptr<ImuClockCheck> build(const std::string& stream);
};

}  // namespace odometry

#endif
