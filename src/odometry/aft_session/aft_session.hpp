// The optimiser back end: runs the sliding-window optimiser (slam::SlamAft)
// as the odometry in place of the EKF. For every synced sample it feeds the
// IMU reading and, for samples with a frame, the tracker's output to the
// optimiser, and copies the optimiser's estimate into the output, with the
// status of the tracking-quality estimator.
//
// Used on the thread that processes synced samples, one call at a time,
// except statusText, which the caller serialises against it. No locks.
#ifndef QUORVANE_ODOMETRY_AFT_SESSION_AFT_SESSION_HPP
#define QUORVANE_ODOMETRY_AFT_SESSION_AFT_SESSION_HPP

#include <memory>

#include "odometry/aft_session/slam_aft.hpp"
#include "odometry/session/back_end.hpp"
#include "parameters/parameters.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

// What a session keeps across its re-creation (the prior pose, the last
// output, the debug API) is its context; a re-created session takes it over
// and builds its optimiser anew on the next sample.
class AftSession : public BackEnd {
public:
    // The parameters must outlive the session; the output processor is not
    // owned and may be null. The optimiser is built on the first sample;
    // std::invalid_argument naming the key (parameter values the optimiser
    // cannot run with) is thrown here already.
    static std::unique_ptr<AftSession> build(const Parameters& parameters, api::OutputProcessor* outputProcessor);
    static std::unique_ptr<AftSession> build(const Parameters&&, api::OutputProcessor* outputProcessor) = delete;
    // The same with the SLAM behind the window (useSlam) built by
    // `slamFactory` (an empty one builds the engine's own); re-created
    // sessions keep it.
    static std::unique_ptr<AftSession> build(const Parameters& parameters, api::OutputProcessor* outputProcessor,
        const slam::SlamAft::SlamFactory& slamFactory);
    static std::unique_ptr<AftSession> build(const Parameters&&, api::OutputProcessor* outputProcessor,
        const slam::SlamAft::SlamFactory& slamFactory) = delete;
    // A new session on the context of `old`, which is destroyed.
    static std::unique_ptr<AftSession> rebuild(std::unique_ptr<AftSession> old);
};

}  // namespace odometry

#endif
