// The EKF back end: initialisation, IMU prediction, the auxiliary-sensor and
// external-pose updates of the filter, the frame processing, and outputs.
#ifndef QUORVANE_ODOMETRY_SESSION_SESSION_HPP
#define QUORVANE_ODOMETRY_SESSION_SESSION_HPP

#include <memory>

#include "odometry/session/back_end.hpp"
#include "parameters/parameters.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

class BarometerCalibration;

// What a session keeps across its re-creation (the VIO initialiser, the
// external-pose state, the velocity generator, the tracking-quality
// estimator, the debug API and the pools) is its context; a re-created
// session takes it over and starts with a new filter, track store and
// trackers.
//
// Used on the thread that processes synced samples, one call at a time,
// except statusText, which the caller serialises against it. No locks.
class Session : public EkfBackEnd {
public:
    // The parameters must outlive the session; the output processor (for
    // mapping outputs) and the barometer are not owned and may be null.
    // Throws std::invalid_argument naming the key for parameter values the
    // session cannot run with.
    static std::unique_ptr<Session> build(
        const Parameters& parameters, api::OutputProcessor* outputProcessor, BarometerCalibration* barometer);
    static std::unique_ptr<Session> build(
        const Parameters&&, api::OutputProcessor* outputProcessor, BarometerCalibration* barometer) = delete;
    // A new session on the context of `old`, which is destroyed. With
    // `keepPose` the initialisation restarts from the old session's last
    // tracked position and current orientation (as a global pose when the old
    // session was globally initialised); otherwise, or when that pose is not
    // a finite one, from scratch.
    static std::unique_ptr<Session> rebuild(
        std::unique_ptr<Session> old, BarometerCalibration* barometer, bool keepPose);
};

}  // namespace odometry

#endif
