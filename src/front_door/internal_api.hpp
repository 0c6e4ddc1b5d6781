// The engine's interfaces beyond the exported quorvane::Vio: polling of VIO
// outputs, and the operations used by the replay, the device plug-in, the
// bindings and debugging hosts. One class implements all three
// (internal_api_implementation.hpp); quorvane::Vio::Builder::build makes it.
#ifndef QUORVANE_FRONT_DOOR_INTERNAL_API_HPP
#define QUORVANE_FRONT_DOOR_INTERNAL_API_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <quorvane/vio.hpp>

#include "api/camera_impl.hpp"
#include "api/vio_output.hpp"
#include "odometry/session/back_end.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/engine_bitmap.hpp"
#include "util/lidar_sample.hpp"

namespace api {

class VisualizationHelper;

// Intrinsics of one frame in pixels; −1 takes the calibration's value. Also
// what the recorder writes as the frame's "cameraParameters".
struct CameraParameters {
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

// Polling of VIO outputs (`pollVioOutputs`). A thread blocked in
// waitForOutput returns an empty pointer when the engine is destroyed; no
// call may start once destruction has begun.
class PollingAPI : public quorvane::Vio {
public:
    // An output is queued (or the engine is shutting down).
    virtual bool hasOutput() = 0;
    // The oldest queued output, or empty at once.
    virtual std::shared_ptr<const quorvane::VioOutput> getOutput() = 0;
    // The oldest queued output, waiting for one.
    virtual std::shared_ptr<const quorvane::VioOutput> waitForOutput() = 0;
};

class InternalAPI : public PollingAPI {
public:
    using Output = api::Output;
    using CameraImpl = api::CameraImpl;
    using ScaledCamera = api::ScaledCamera;
    using FrameSetCallback = std::function<void(const std::shared_ptr<tracker::FrameSet>&)>;

    // What an engine is built from (quorvane::Vio::Builder::build fills it).
    struct DebugParameters {
        odometry::Parameters parameters;
        quorvane::Vio::Builder::MapperCallback mapperCallback;
        quorvane::Vio::Builder::AutoExposureCallback autoExposureCallback;
        std::string recordingFolder;  // empty: no recording
        bool recordingOnly = false;   // record the inputs, run no odometry
        bool recordInputs = true;     // tee the inputs to the recorder
        // Per calibrated camera: frame size / calibrated size.
        std::vector<double> imageScales;
    };

    // Record-only frames; they never reach the odometry. Without a recorder
    // (or with recordInputs off) the internal check x:1 fails; so do a
    // missing left camera parameter set and, for a stereo frame, a missing
    // left bitmap or right parameter set. The two ignored arguments are kept
    // for the callers' sake.
    virtual void recordFrame(double t, double ignoredTime, const CameraParameters* left, const CameraParameters* right,
        quorvane::ColorFormat colorFormat, int ignoredTag, util::Bitmap* leftBitmap, util::Bitmap* rightBitmap) = 0;
    virtual void recordFrameWithFocalLength(double t, double ignoredTime, double leftFocalLength,
        double rightFocalLength, quorvane::ColorFormat colorFormat, int ignoredTag, util::Bitmap* leftBitmap,
        util::Bitmap* rightBitmap) = 0;
    // Copied into a pooled sample; never recorded.
    virtual void addLidar(const util::LidarSample& sample) = 0;
    // A monocular frame with its own intrinsics.
    virtual void addMonoFrameWithParameters(double t, const CameraParameters& parameters, int width, int height,
        const std::uint8_t* data, quorvane::ColorFormat colorFormat, int tag) = 0;
    // A frame set of the engine's own kind, copied; the caller may reuse it
    // at once.
    virtual void addTrackerFrameSet(tracker::FrameSet& frameSet) = 0;
    // The record must outlive the engine.
    virtual void connectDebugAPI(odometry::DebugAPI& debugApi) = 0;
    // Called with every committed frame set, on the input thread; frame sets
    // then keep colour copies of their images. Set before feeding input.
    virtual void setFrameSetCallback(const FrameSetCallback& callback) = 0;
    // Set before feeding input.
    virtual void setVisualizationEnabled(bool enabled) = 0;
    virtual void recordJson(const nlohmann::json& json) = 0;
    // Made on first use (320 x 200); owned by the engine.
    virtual VisualizationHelper& getVisualizationHelper() = 0;
    // The number of outputs dropped because every pooled output was held
    // outside the engine. The counter outlives the engine, so that the
    // outputs of its shutdown count too.
    virtual std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputCount() const = 0;
};

}  // namespace api

#endif
