// slam::SyncSlam: the classic SLAM behind the EKF odometry, one step per
// key-frame candidate. Each step makes a key frame from the odometry pose,
// tracks it against the map (or relocalises it when tracking is lost),
// closes loops, commits or discards it, adjusts and thins the map and fills
// the result for the odometry. The asynchronous face (slam::Slam) builds the
// driver from its first input and calls it from one thread at a time.
//
// The dense reconstruction meshes on a thread of its own. Behind a SLAM
// thread (slamThread) the driver never waits for it: an output that finds it
// busy is not meshed, so which outputs are meshed depends on timing. In the
// caller's thread the map's growth paces it instead, so that the same inputs
// give the same meshes: an output is meshed when it holds a quarter more key
// frames than the last meshed one (at least one more), the final output
// always, and each step first waits for the reconstruction under way, whose
// mesh the step's output and result carry.
//
// Destruction runs the final passes over the map, then writes the map file,
// the final mapper output, the key-frame pose trail and the mesh; a failure
// there is reported on standard error and never leaves the destructor. A
// file that could not be written is also handed to the output processor
// (addOutputFailure), which the front door raises it from. So is a failed
// final global adjustment, which ends the passes: the files are still
// written, from the map as it was, and the failure names them ("the final
// adjustment: the optimisation failed; written without it: MAP, TRAIL");
// with no file asked for it is only warned about.
#ifndef QUORVANE_SLAM_DRIVER_CLASSIC_SLAM_HPP
#define QUORVANE_SLAM_DRIVER_CLASSIC_SLAM_HPP

#include <functional>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/driver/mapper.hpp"
#include "slam/mapping/slam_input.hpp"
#include "slam/slam.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "util/output_processor.hpp"

namespace reconstruction {
class Reconstruction;
class StoredMesh;
}  // namespace reconstruction

namespace slam {

class BundleAdjuster;
class Deduplicator;
class LandmarkLocalizer;
class Localizer;
class LoopClosureOptimizer;
class PoseOptimizer;
class ReRecognition;

class SyncSlam {
public:
    // Factories of the modules the driver owns; an empty one means the
    // module's own factory (same arguments). For tests and for builds that
    // swap a module.
    struct Modules {
        std::function<std::unique_ptr<PoseOptimizer>(const odometry::Parameters&)> poseOptimizer;
        std::function<std::unique_ptr<ReRecognition>(const odometry::Parameters&, DebugPublisher*)> reRecognition;
        std::function<std::unique_ptr<LoopClosureOptimizer>(
            Deduplicator*, const odometry::Parameters&, DebugPublisher*)>
            loopClosureOptimizer;
        std::function<std::unique_ptr<Localizer>(ReRecognition*)> singleShotLocalizer;
        std::function<std::unique_ptr<LandmarkLocalizer>(const odometry::ParametersSlam&, LoopClosureOptimizer*)>
            landmarkLocalizer;
        std::function<std::unique_ptr<Mapper>(api::OutputProcessor*, Mapper::Hook, const tracker::FrameSet&)> mapper;
        // The meshes of the dense reconstruction (empty: the engine's mesh
        // record).
        std::function<std::unique_ptr<reconstruction::StoredMesh>()> meshFactory;
        // The dense reconstruction service, given the SLAM group and the
        // mesh factory above (or the engine's).
        std::function<std::unique_ptr<reconstruction::Reconstruction>(
            const odometry::ParametersSlam&, std::function<std::unique_ptr<reconstruction::StoredMesh>()>)>
            reconstruction;
        // The bundle adjuster of every map adjustment, given the driver's
        // copy of the parameters.
        std::function<std::unique_ptr<BundleAdjuster>(const odometry::Parameters&)> bundleAdjuster;
    };

    virtual ~SyncSlam() = default;

    // One SLAM step: `result` (possibly reused) is overwritten. Returns true.
    // Throws "Quorvane error: a SLAM input without a pose trail ..." for an
    // input without one;
    // errors of the SLAM's modules propagate.
    virtual bool process(const Slam::Input& input, Slam::Result& result) = 0;

    // Builds the driver from the first input (its frame set gives the
    // cameras). Keeps a reference to `parameters`, which must outlive the
    // driver. `outputProcessor` (may be null) receives the mapper outputs;
    // `debugPublisher` may be null; neither is owned. Loads the map of
    // mapLoadPath; throws std::invalid_argument "Quorvane error: `mapLoadPath:
    // <path>` needs `fixedMap: true`: ..." when fixedMap is off and an error naming the
    // map and its counts for a map with key frames but no map points or the
    // reverse.
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters& parameters, const Slam::Input& firstInput,
        api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher);
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters&&, const Slam::Input& firstInput,
        api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher) = delete;
    // The same with some modules from the given factories (a missing mesh
    // factory: the engine's own mesh record).
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters& parameters, const Slam::Input& firstInput,
        api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher, const Modules& modules);
    static std::unique_ptr<SyncSlam> build(const odometry::Parameters&&, const Slam::Input& firstInput,
        api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher, const Modules& modules) = delete;
};

}  // namespace slam

#endif
