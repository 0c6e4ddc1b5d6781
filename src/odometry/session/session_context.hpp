// What an EKF session hands to the session that replaces it.
#ifndef QUORVANE_ODOMETRY_SESSION_SESSION_CONTEXT_HPP
#define QUORVANE_ODOMETRY_SESSION_SESSION_CONTEXT_HPP

#include <memory>

#include "odometry/init/vio_init.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/output/tracking_quality.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/session/back_end.hpp"
#include "parameters/parameters.hpp"
#include "util/allocator.hpp"

namespace api {
class OutputProcessor;
}

namespace odometry {

class CoordinateTransformer;
class SlamHandler;

struct SessionContext {
    // Keeps a reference to `parameters`, which must outlive the context.
    explicit SessionContext(const Parameters& parameters, api::OutputProcessor* outputProcessor)
        : parameters(&parameters), outputProcessor(outputProcessor), pointCloudPool("session point cloud") {}
    explicit SessionContext(const Parameters&&, api::OutputProcessor* outputProcessor) = delete;
    ~SessionContext();

    const Parameters* parameters;
    api::OutputProcessor* outputProcessor;  // for the SLAM's mapping outputs; not owned
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<ExternalPoseState> externalPoseState;  // made on the first pose input
    std::unique_ptr<VelocityGenerator> velocityGenerator;
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
    DebugAPI* debugApi = nullptr;  // not owned
    util::Allocator<Output::PointList> pointCloudPool;
    // With useSlam: the SLAM hand-off with its SLAM and the alignment it
    // keeps, made by the first session. They outlive a reset, so that the
    // map survives it and the new odometry world is relocalised in it.
    std::unique_ptr<CoordinateTransformer> transformer;
    std::unique_ptr<SlamHandler> slamHandler;  // released before the transformer it refers to

    DebugPublisher* debugPublisher() const { return debugApi ? debugApi->publisher : nullptr; }
};

}  // namespace odometry

#endif
