// Pairing of the gyroscope and accelerometer streams into IMU samples.
#ifndef QUORVANE_ODOMETRY_INPUT_IMU_SAMPLE_SYNC_HPP
#define QUORVANE_ODOMETRY_INPUT_IMU_SAMPLE_SYNC_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// The gyroscope stream leads: every gyroscope sample yields one ImuSample at
// its own time. The accelerometer stream follows: each record takes the
// nearer of the accelerometer samples just before and at-or-after the
// gyroscope time (the earlier one on a tie), without interpolation. Samples
// are handed out in time order of what is queued, so a late gyroscope sample
// with an early time is paired next.
//
// Each queue holds at most 2 x imuSyncBufferSize + 500 samples (a stream that
// stops leaves the other piling up); a push beyond that drops the queue's
// oldest sample with "Long sample sync leader queue %zu" (or follower),
// printed on the 1st, 10th, 100th ... drop of that queue.
//
// Thread-safe: every operation takes the instance's one mutex.
class ImuSampleSync {
public:
    // Reads imuSyncBufferSize (std::invalid_argument when negative); the
    // record must outlive the instance.
    static std::unique_ptr<ImuSampleSync> build(const Parameters& parameters);
    static std::unique_ptr<ImuSampleSync> build(const Parameters&&) = delete;
    virtual ~ImuSampleSync();

    // An accelerometer sample (m/s²).
    virtual void addFollower(double time, const Eigen::Vector3d& sample) = 0;
    // A gyroscope sample (rad/s).
    virtual void addLeader(double time, const Eigen::Vector3d& sample) = 0;
    // Fills `out` with the next pairing and returns true; false (with `out`
    // untouched) unless at least imuSyncBufferSize gyroscope and 2
    // accelerometer samples are queued and the earliest gyroscope time is not
    // later than the newest accelerometer time. Never blocks.
    virtual bool pop(ImuSample& out) = 0;
};

}  // namespace odometry

#endif
