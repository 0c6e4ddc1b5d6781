// The clock of one IMU stream (gyroscope or accelerometer), checked before
// its samples are paired: a sample stamped far before the newest one is
// either a lone bad time or the first of a clock that jumped back and stays
// offset. The first is dropped (the filter never integrates time twice, and
// would skip it anyway); for the second the stream's times are moved forward
// by the jump from then on, so that frames are never matched to IMU data
// that much newer than they are, and the jump is warned about once.
#ifndef QUORVANE_ODOMETRY_INPUT_IMU_CLOCK_CHECK_HPP
#define QUORVANE_ODOMETRY_INPUT_IMU_CLOCK_CHECK_HPP

#include <memory>
#include <string>

#include <Eigen/Core>

namespace odometry {

class ImuClockCheck {
public:
    // A sample stamped more than this before the stream's newest time is a
    // step back of the clock (s). Smaller steps (jitter, a repeated sample)
    // pass unchanged: the synchroniser and the filter order them.
    static constexpr double kBackStepSeconds = 0.1;

    struct Sample {
        double time = 0;
        Eigen::Vector3d value = Eigen::Vector3d::Zero();
    };

    virtual ~ImuClockCheck();

    // Takes one sample of the stream; fills `out` with what goes on (0, 1 or
    // 2 samples, in time order) and returns their count. A sample stamped
    // more than kBackStepSeconds before the newest is held back until the
    // next one tells: when the next sample follows it (later, by less than
    // kBackStepSeconds) while also lying back, the clock jumped and both go
    // on with the new offset; otherwise it is dropped. A non-finite time
    // passes unchanged (the synchroniser discards it).
    virtual int add(double time, const Eigen::Vector3d& value, Sample out[2]) = 0;

    // Seconds added to the stream's times (0 until a jump).
    virtual double offset() const = 0;
    // Samples dropped for a lone time step back.
    virtual long long dropped() const = 0;

    // `stream` names the stream in the warnings ("gyroscope").
    static std::unique_ptr<ImuClockCheck> build(const std::string& stream);
};

}  // namespace odometry

#endif
