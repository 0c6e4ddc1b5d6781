// Odometry outputs to pooled public outputs, and on to the recorder, the
// output processor and a connected debug host. Owns the output pools, the
// output processor and the travelled distance.
//
// Threads. deliver runs on the odometry worker "vio" or on the caller's
// thread; the pools, the travelled distance, the JSON extras and the
// recorder pointer are guarded by one mutex, the cameras by the registry's.
// The rest is called from the input thread.
#ifndef QUORVANE_FRONT_DOOR_OUTPUT_DELIVERY_HPP
#define QUORVANE_FRONT_DOOR_OUTPUT_DELIVERY_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/gnss_vio_output.hpp"
#include "api/output_json_extras.hpp"
#include "api/vio_output.hpp"
#include "front_door/camera_registry.hpp"
#include "front_door/output_conversion.hpp"
#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "util/allocator.hpp"
#include "util/output_processor.hpp"

namespace odometry {
class DebugPublisher;
}

namespace api {

class OutputDelivery {
public:
    // Builds the output processor from the odometry parameters. Both
    // references must outlive the delivery.
    OutputDelivery(const odometry::Parameters& parameters, const CameraRegistry& cameras);
    OutputDelivery(const odometry::Parameters&&, const CameraRegistry& cameras) = delete;

    // One odometry output: a pooled output filled (the pose in the output
    // frame, the pose trail, feature points, the output point's motion, the
    // GNSS form, the travelled distance before this output, the JSON
    // extras), then recorded, handed to the output processor (unless
    // outputs are withheld) and published. An exhausted pool drops the
    // output with a message and counts it.
    void deliver(const odometry::Output& source);

    OutputProcessor& processor() { return *outputProcessor_; }
    // The recorder the outputs are recorded into (not owned); null stops
    // recording, and once this returns no delivery uses the old one.
    void setRecorder(recorder::Recorder* recorder);
    void setDebugPublisher(odometry::DebugPublisher* publisher) { debugPublisher_.store(publisher); }
    std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputCount() const { return droppedOutputs_; }

private:
    void fillOutput(const odometry::Output& source, Output& out);
    // The diagnostics, with the travelled distance before this output.
    void fillDiagnostics(const odometry::Output& source, OutputDiagnostics& diagnostics);
    // False when the pool is exhausted.
    bool fillGnssOutput(const odometry::Output& source, Output& vioOutput);

    const odometry::Parameters& parameters_;
    const CameraRegistry& cameras_;
    std::mutex mutex_;
    std::unique_ptr<OutputJsonExtras> extraOutputJson_;
    TravelledDistance travelledDistance_;
    std::unique_ptr<util::Allocator<GnssVioOutputImpl>> gnssOutputPool_;
    std::unique_ptr<util::Allocator<Output>> outputPool_;
    std::shared_ptr<std::atomic<std::uint64_t>> droppedOutputs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    recorder::Recorder* recorder_ = nullptr;
    std::atomic<odometry::DebugPublisher*> debugPublisher_{nullptr};
    // Last: released first, while the pools its queued outputs return to
    // still exist.
    std::unique_ptr<OutputProcessor> outputProcessor_;
};

}  // namespace api

#endif
