// The output and trigger queue: outputs at the times the user asks for, by
// dead reckoning from the last back-end output.
#ifndef QUORVANE_ODOMETRY_OUTPUT_FRONT_END_HPP
#define QUORVANE_ODOMETRY_OUTPUT_FRONT_END_HPP

#include <cstdint>
#include <limits>
#include <memory>

#include "odometry/input/synced_sample.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Keeps the last back-end output and propagates it with the raw IMU samples;
// each trigger (a frame, an IMU sample or an explicit request) whose time the
// IMU data has reached becomes an output: the last back-end output with the
// propagated pose, velocity, angular velocity and acceleration, stamped with
// the trigger's input time and tag. Ready outputs wait in a FIFO for
// popOutput.
//
// A back-end output is taken once the IMU data has passed its time by more
// than `outputQueueDelaySeconds`; it first serves the triggers older than
// it, then becomes the new base (with `smoothOutputCorrections`, the jump is
// faded out). Triggers are dropped while no back-end output has been taken.
// A base serves no trigger later than the IMU time it is served until (a
// tracking odometry's frame-output deadline): such triggers wait for the
// next back-end output, and are dropped by a lost one (repeatLastAsLost), so
// that dead reckoning never stands in for the frame outputs that stopped.
//
// Outputs handed out never change afterwards: a trigger output whose pose
// trail or point cloud differs from the back-end output's gets its own copy.
//
// Every buffer is bounded (IMU samples 100000, pending back-end outputs 100,
// ready outputs 1000, triggers `triggerQueueSize` or 100000 when that is 0);
// a full buffer drops its oldest entry with a warning on the 1st, 10th,
// 100th ... drop.
//
// Threads: addImu, addTrigger, addFrameTrigger and popOutput from the input
// threads; addOutput, repeatLastAsLost and setTimeOffset from the thread that
// processes synced samples. popOutput never waits for propagation work.
class FrontEnd {
public:
    // Keeps its own copy of the parameters.
    static std::unique_ptr<FrontEnd> build(const Parameters& parameters);
    virtual ~FrontEnd();

    virtual void addImu(const ImuSample& sample) = 0;
    // `servedUntil`: the latest trigger time the output may serve.
    virtual void addOutput(const Output& output, double servedUntil = std::numeric_limits<double>::infinity()) = 0;
    // Queues a copy of the last output handed to the ready FIFO with status
    // LOST, after the outputs not yet popped, and drops triggers until
    // the next back-end output is taken. Nothing before the first output.
    virtual void repeatLastAsLost() = 0;
    // Subtracted from frame-trigger times (the camera-IMU time shift).
    virtual void setTimeOffset(double offset) = 0;
    virtual void addFrameTrigger(double time, std::int32_t tag) = 0;
    virtual void addTrigger(double time, std::int32_t tag) = 0;
    // Moves the oldest ready output into `out`; false when none is ready.
    virtual bool popOutput(Output& out) = 0;
};

}  // namespace odometry

#endif
