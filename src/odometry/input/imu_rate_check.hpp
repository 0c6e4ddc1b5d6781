// The rate of the IMU samples against the least the configuration expects
// (`minImuRate`). The filter's noise values hold for the rates it was tuned
// at; far slower data leaves it overconfident, its error growing with no
// other sign (TRACKING at five times the error at a tenth of the rate), so
// a slow stream is warned about.
#ifndef QUORVANE_ODOMETRY_INPUT_IMU_RATE_CHECK_HPP
#define QUORVANE_ODOMETRY_INPUT_IMU_RATE_CHECK_HPP

#include <cstddef>
#include <memory>

namespace odometry {

class ImuRateCheck {
public:
    // Intervals the rate is measured over: the reciprocal of their median,
    // so that a gap or a burst of jitter does not count as a rate.
    static constexpr std::size_t kIntervals = 20;

    virtual ~ImuRateCheck();

    // The time of the next IMU sample. Every kIntervals samples, once that
    // many intervals are known, the measured rate is compared with the
    // minimum: the first comparison of a slow stretch warns ("Quorvane WARN:
    // The IMU rate is 20.0 Hz, ..."; at the 1st, 10th, 100th ... slow
    // stretch). Not locked: one thread at a time.
    virtual void add(double time) = 0;

    // `minimumRate` in Hz; 0 turns the check off.
    static std::unique_ptr<ImuRateCheck> build(double minimumRate);
};

}  // namespace odometry

#endif
