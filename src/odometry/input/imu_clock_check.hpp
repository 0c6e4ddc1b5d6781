// The clock of one IMU stream (gyroscope or accelerometer), checked before
// its samples are paired. A sample stamped more than kStepSeconds away from
// the stream's newest time is a step of its clock, one of four things:
//  - a sample sent again (a driver re-sending its recent samples): the time
//    and the reading of one already passed, within kSameTimeSeconds and the
//    rounding of a float; dropped;
//  - a lone bad time, ahead or behind (one or a few samples): dropped;
//  - the first of a clock that jumped back and stays offset: the stream's
//    times are moved forward by the jump from then on, so that frames are
//    never matched to IMU data that much newer than they are;
//  - the first after a gap in the samples, or of a clock that jumped ahead
//    and stays offset: the frames' times tell which. When the frames that
//    come meanwhile trail the stream by the step more than they did before
//    it, the clock jumped and its times are moved back by the jump; else the
//    samples pass unchanged after the gap.
// A step is decided only from what no glitch gives (HeldClockStep, the rule
// the frame admission shares): until the stepped
// samples continue as a stream over kJumpWindowSeconds of their own times
// (or, behind, until they reach the newest time) with no sample on the old
// clock in between, they are held back; a sample on the old clock drops
// them. So one time far ahead never becomes the newest time, and one far
// behind never moves the clock. When samples on the original clock
// (without the offset) continue over the window, the offset is dropped.
// Jumps and returns are warned about.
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
    // A sample stamped more than this before or after the stream's newest
    // time is a step of the clock (s). Smaller steps (jitter, a repeated
    // sample) pass unchanged: the synchroniser and the filter order them.
    static constexpr double kStepSeconds = 0.1;
    // Span of consecutive stepped samples that makes a lasting step (s).
    static constexpr double kJumpWindowSeconds = 0.2;
    // A re-sent sample's time is within this of its original's (s).
    static constexpr double kSameTimeSeconds = 1e-3;
    // After a step ahead, the frames trail the stream by the step more than
    // before it, within this, when the clock jumped (s).
    static constexpr double kFrameLeadTolerance = 0.05;
    // Passed samples kept to recognise re-sent ones (s), at most
    // kHistorySamples of them.
    static constexpr double kHistorySeconds = 2.0;
    static constexpr std::size_t kHistorySamples = 8192;
    // Most samples held back waiting for a verdict: at a rate that fills
    // this before kJumpWindowSeconds, the verdict is made with these.
    static constexpr std::size_t kMaxHeldSamples = 2048;

    struct Sample {
        double time = 0;
        Eigen::Vector3d value = Eigen::Vector3d::Zero();
    };

    virtual ~ImuClockCheck();

    // Takes one sample of the stream; `out` is cleared and receives what goes
    // on now (none, the sample, or the held samples of a step), in time
    // order. Returns their count. A non-finite time passes unchanged (the
    // synchroniser discards it).
    virtual std::size_t add(double time, const Eigen::Vector3d& value, std::vector<Sample>& out) = 0;

    // The time of a frame set as it arrives (on the frames' clock): the
    // reference that tells a gap from a clock that jumped ahead.
    virtual void addFrameTime(double time) = 0;

    // Seconds added to the stream's times (0 until a jump).
    virtual double offset() const = 0;
    // Samples dropped: lone steps and re-sent samples.
    virtual long long dropped() const = 0;
    // Of those, the re-sent ones.
    virtual long long resent() const = 0;

    // `stream` names the stream in the warnings ("gyroscope").
    static std::unique_ptr<ImuClockCheck> build(const std::string& stream);
};

}  // namespace odometry

#endif
