// aft::SyncSlam: the SLAM behind the sliding window. It keeps the long-lived
// SLAM map: each step merges the window's message into it (the SLAM's own
// estimate wins for what it already holds), culls it, looks for loop
// closures, re-aligns it to gravity, adjusts it and answers with the key
// frames the window is to hold fixed and the variables to share next. The
// channel decides the thread; one process call is one step.
#ifndef QUORVANE_SLAM_VIO_SLAM_SYNC_SLAM_HPP
#define QUORVANE_SLAM_VIO_SLAM_SYNC_SLAM_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/slam_base/debug_publisher.hpp"
#include "slam/vio_slam/slam_messages.hpp"
#include "util/output_processor.hpp"

namespace aft {

class SyncSlam {
public:
    // Copies the parameters; the debug publisher may be null (not owned).
    // Refuses reRecognitionPeriod < 1 (std::invalid_argument naming the key),
    // and what its parts refuse (useLandmarks, mapLoadPath, icpEnabled: x:83,
    // x:84, x:85; see the map culling and the response computer).
    // A file its shutdown could not write is also handed to `outputProcessor`
    // (may be null), which the front door raises it from.
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
        api::OutputProcessor* outputProcessor = nullptr);

    // Runs the configured final global adjustments, then saves the map and the
    // pose trail when paths are set. A failure is reported on standard error
    // (and to the output processor), never thrown.
    virtual ~SyncSlam() = default;

    // Reads the message and overwrites the response it is given in place.
    virtual void process(VioToSlamMessage& message, SlamToVioResponse& response) = 0;
};

}  // namespace aft

#endif
