// aft::SyncSlam: the SLAM behind the sliding window. It keeps the long-lived
// SLAM map: each step merges the window's message into it (the SLAM's own
// estimate wins for what it already holds), culls it, looks for loop
// closures, re-aligns it to gravity, adjusts it and answers with the key
// frames the window is to hold fixed and the variables to share next. The
// channel decides the thread; one process call (or a beginStep and its
// finishStep) is one step. Key frames it holds after the first of a message
// that the message lacks (the window culled them after sending them) leave
// its map, so that the message's key frames continue its chain.
//
// After a restart of the window its key frames are in a world of their own
// (slam::MapWorlds). A recognition of a place of another world, by the
// search among the key frames before the restart or by the loop-closure
// search, moves the whole world into that one once the next recognition
// agrees on the move (within 5 cm at the newest key frame); the response
// tells the window the move with the new world's number. A loop closure
// never joins two worlds.
//
// Without the prior mode or the selection of fixed key frames, the key frames
// a loop closure's adjustment moved are not handed to the window to hold:
// their heading may differ from the window's by degrees at once. The window
// follows the closure by position only, a move of its world (as above, in the
// same world) by the shift of its newest key frame.
#ifndef QUORVANE_SLAM_WINDOW_SLAM_LINK_WINDOW_SLAM_HPP
#define QUORVANE_SLAM_WINDOW_SLAM_LINK_WINDOW_SLAM_HPP

#include <functional>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "slam/window/slam_link/slam_messages.hpp"
#include "util/output_processor.hpp"

namespace slam {
class Deduplicator;
class LoopClosureOptimizer;
class ReRecognition;
}  // namespace slam

namespace aft {

class SyncSlam {
public:
    // What the destructor does: FINISH runs the shutdown below; DISCARD
    // (a SLAM built only to check a configuration) drops the map and writes
    // nothing.
    enum class Shutdown { FINISH, DISCARD };

    // Factories of the recognition modules the SLAM owns; an empty one means
    // the module's own factory (same arguments). For tests.
    struct Modules {
        std::function<std::unique_ptr<slam::ReRecognition>(const odometry::Parameters&, slam::DebugPublisher*)>
            reRecognition;
        std::function<std::unique_ptr<slam::LoopClosureOptimizer>(
            slam::Deduplicator*, const odometry::Parameters&, slam::DebugPublisher*)>
            loopClosureOptimizer;
    };

    // Copies the parameters; the debug publisher may be null (not owned).
    // Refuses reRecognitionPeriod < 1 (std::invalid_argument naming the key),
    // and what its parts refuse (useLandmarks, mapLoadPath, icpEnabled: x:83,
    // x:84, x:85; see the map culling and the response computer). Warns when
    // calibrationResultPath is set but no calibration would be written.
    // A file its shutdown could not write is also handed to `outputProcessor`
    // (may be null), which the front door raises it from.
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
        Shutdown shutdown = Shutdown::FINISH, api::OutputProcessor* outputProcessor = nullptr);
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters& parameters, slam::DebugPublisher* debugPublisher,
        Shutdown shutdown, api::OutputProcessor* outputProcessor, const Modules& modules);

    // Runs the configured final global adjustments, then validates and
    // writes the optimised calibration (calibrationResultPath, with a
    // camera-pose switch on) and saves the map and the pose trail when paths
    // are set. A failed final adjustment leaves the map as it was before it,
    // which these files are written from; its failure names them. A failure
    // is reported on standard error and, when it concerns a file asked for,
    // to the output processor; never thrown.
    virtual ~SyncSlam() = default;

    // Reads the message and overwrites the response it is given in place.
    // Counts a frame of the process-wide "SLAM" timing table (when timing
    // statistics are on) and times its stages there; shows the step's map to
    // the debug publisher, when there is one.
    virtual void process(VioToSlamMessage& message, SlamToVioResponse& response) = 0;

    // The same step in two parts, for a caller that spreads it over two
    // calls (the SLAM on the odometry's thread: the second part runs in the
    // next frame); the message must stay as it is between them. beginStep
    // is true when finishStep has work left, and the response is complete
    // only after it. process(m, r) is beginStep(m, r) and, when true,
    // finishStep(m, r). By default the first part is the whole step.
    virtual bool beginStep(VioToSlamMessage& message, SlamToVioResponse& response) {
        process(message, response);
        return false;
    }
    virtual void finishStep(VioToSlamMessage&, SlamToVioResponse&) {}
};

}  // namespace aft

#endif
