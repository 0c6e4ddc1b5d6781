// The one implementation of quorvane::Vio, api::PollingAPI and
// api::InternalAPI: the input operations, over four collaborators it owns:
//   CameraRegistry      the camera objects (camera_registry.cpp)
//   FrameSetAssembler   pooled frame sets, direct-path images, commit
//                       (frame_set_assembly.cpp)
//   OutputDelivery      odometry outputs to public ones, the output pools
//                       and processor, the travelled distance
//                       (output_delivery.cpp)
//   ImageCopies         pooled copies of the pictures (image_copies.cpp)
// Its own operations are in two files: internal_api_implementation.cpp
// (construction, destruction, every input that is not a camera frame) and
// frame_inputs.cpp (camera frame inputs and the hand-over of their sets).
//
// Threads. The input operations run on one caller thread at a time. Odometry
// outputs arrive on the odometry worker "vio" or on the caller's thread and
// go to the output delivery alone, which shares only the camera registry with
// the input side (each guards its own state) and the recorder it is handed.
#ifndef QUORVANE_FRONT_DOOR_INTERNAL_API_IMPLEMENTATION_HPP
#define QUORVANE_FRONT_DOOR_INTERNAL_API_IMPLEMENTATION_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/calibration.hpp"
#include "auto_exposure/auto_exposure_controller.hpp"
#include "front_door/camera_registry.hpp"
#include "front_door/frame_set_assembly.hpp"
#include "front_door/front_door_checks.hpp"
#include "front_door/image_copies.hpp"
#include "front_door/internal_api.hpp"
#include "front_door/output_delivery.hpp"
#include "odometry/control.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/camera_calibration.hpp"
#include "recorder/recorder.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/records/feature.hpp"
#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"
#include "util/error.hpp"

namespace api {

class VisualizationHelper;

class InternalAPIImplementation : public InternalAPI {
public:
    using ImagePair = FrameSetAssembler::ImagePair;

    // `cameras`: calibration.json's cameras, for the calibration object.
    InternalAPIImplementation(const DebugParameters& debugParameters, std::unique_ptr<quorvane::Frontend> frontend,
        const std::vector<CameraCalibration>& cameras);
    ~InternalAPIImplementation() override;

    // quorvane::Vio
    void setOutputCallback(const OutputCallback& callback) override;
    void addAcc(double t, const quorvane::Vector3d& acceleration) override;
    void addGyro(double t, const quorvane::Vector3d& angularVelocity) override;
    void addBarometer(double t, double pressureHectopascals, double temperatureKelvins) override;
    void addMagnetometer(double t, const quorvane::Vector3d& magneticField) override;
    void addWorldMagneticField(double t, const quorvane::Vector3d& magneticField) override;
    void addAltitude(double t, float altitudeMeters) override;
    void addHeading(double t, float headingDegrees) override;
    void addGnssWithOrientation(double t, const quorvane::WgsCoordinates& coordinates,
        const quorvane::Quaternion& orientation, const Covariance& enuPositionCovariance,
        double orientationVariance) override;
    void addGnss(
        double t, const quorvane::WgsCoordinates& coordinates, const Covariance& enuPositionCovariance) override;
    void addGlobalPose(const quorvane::InputGlobalPose& pose) override;
    void addFrameCameraRaysTo3D(
        double t, const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) override;
    void addFrameCameraRaysToWgs(
        double t, const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) override;
    void addMonoFeatures(double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count,
        const std::uint8_t* image, quorvane::ColorFormat colorFormat, int tag) override;
    void addStereoDepthFeatures(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, int tag) override;
    void addMonoFrame(
        double t, int width, int height, const std::uint8_t* data, quorvane::ColorFormat colorFormat, int tag) override;
    void addStereoFeatures(double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count,
        const std::uint8_t* left, const std::uint8_t* right, quorvane::ColorFormat colorFormat, int tag) override;
    void addStereoFeaturesOnly(
        double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count, int tag) override;
    void addStereoFrames(double t, int width, int height, const std::uint8_t* left, const std::uint8_t* right,
        quorvane::ColorFormat colorFormat, int tag) override;
    void addStereoDepthFeaturesWithImages(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, const std::uint8_t* depth, quorvane::ColorFormat depthFormat, const std::uint8_t* image,
        const std::uint8_t* secondImage, quorvane::ColorFormat colorFormat, double depthScale, int tag) override;
    void addUnalignedStereoDepth(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t* depth,
        quorvane::ColorFormat depthFormat, double depthScale, const std::uint8_t* image,
        quorvane::ColorFormat colorFormat, int tag) override;
    void addFrameRGBDAligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double depthScale, int tag) override;
    void addFrameRGBD(double t, int width, int height, const std::uint8_t* color, const std::uint8_t* depth,
        quorvane::ColorFormat colorFormat, quorvane::ColorFormat depthFormat, double depthScale, int tag) override;
    void addFrameRGBDUnaligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double depthScale, int tag) override;
    void addFrameSet(const quorvane::InputFrameSet* frameSet) override;
    void addTrigger(double t, int tag) override;
    void addAbsolutePose(
        const quorvane::Pose& pose, const Covariance& positionCovariance, double orientationVariance) override;
    void addVelocity(double t, const quorvane::Vector3d& velocity, const Covariance& covariance) override;
    void addSpeed(double t, double speed, double variance) override;
    std::unique_ptr<quorvane::Visualization> createVisualization(const std::string& type) override;
    void recordJsonString(const std::string& json) override;
    void close() override;

    // api::PollingAPI
    bool hasOutput() override;
    std::shared_ptr<const quorvane::VioOutput> getOutput() override;
    std::shared_ptr<const quorvane::VioOutput> waitForOutput() override;

    // api::InternalAPI
    void recordFrame(double t, double ignoredTime, const CameraParameters* left, const CameraParameters* right,
        quorvane::ColorFormat colorFormat, int ignoredTag, util::Bitmap* leftBitmap,
        util::Bitmap* rightBitmap) override;
    void recordFrameWithFocalLength(double t, double ignoredTime, double leftFocalLength, double rightFocalLength,
        quorvane::ColorFormat colorFormat, int ignoredTag, util::Bitmap* leftBitmap,
        util::Bitmap* rightBitmap) override;
    void addLidar(const util::LidarSample& sample) override;
    void addMonoFrameWithParameters(double t, const CameraParameters& parameters, int width, int height,
        const std::uint8_t* data, quorvane::ColorFormat colorFormat, int tag) override;
    void addTrackerFrameSet(tracker::FrameSet& frameSet) override;
    void connectDebugAPI(odometry::DebugAPI& debugApi) override;
    void setFrameSetCallback(const FrameSetCallback& callback) override;
    void setVisualizationEnabled(bool enabled) override;
    void recordJson(const nlohmann::json& json) override;
    VisualizationHelper& getVisualizationHelper() override;
    std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputCount() const override {
        return delivery_->droppedOutputCount();
    }

    // The RGB-D input of the three public RGB-D operations.
    void addFrameRGBDMaybeAligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double depthScale, int tag, bool aligned);

private:
    // Tests hand odometry outputs to the delivery through it.
    friend class OutputDeliveryProbe;
    struct FeatureFrame;

    // Sensor inputs (internal_api_implementation.cpp).
    odometry::Control& requireControl();
    void drainOutputs();
    // The recorder, then the odometry (whose SLAM writes its files).
    void shutDown();
    // Throws, once, the output files that could not be written since the
    // last call; nothing when all were.
    void raiseOutputFailures();
    // False, with a rate-limited warning, for an IMU sample time that is not
    // finite or absurdly large (`stream` names the sample's kind).
    bool usableImuTime(double t, const char* stream);
    // The recorder, or null when there is none or it stopped. A recording
    // that failed is reported here, once: the call throws "Recording into
    // <folder> failed and stopped: <what>" and the input that asked goes no
    // further; later inputs go on without recording.
    recorder::Recorder* activeRecorder();
    // "Recording into FOLDER failed and stopped: <failure>".
    std::string recordingFailureText() const;
    // activeRecorder() when inputs are recorded, else null.
    recorder::Recorder* inputRecorder() { return debugParameters_.recordInputs ? activeRecorder() : nullptr; }
    double recordingFps() const { return static_cast<double>(parameters().odometry.recordingFps); }
    const odometry::Parameters& parameters() const { return debugParameters_.parameters; }
    void createVisualizationHelper(int width, int height);

    // Frame inputs (frame_inputs.cpp).
    void addFrame(double t, util::Bitmap& bitmap, quorvane::ColorFormat colorFormat, const CameraParameters& parameters,
        int tag, bool rebuildCamera);
    void addStereoBitmaps(double t, double rightTime, util::Bitmap& left, util::Bitmap& right,
        quorvane::ColorFormat colorFormat, const CameraParameters& leftParameters,
        const CameraParameters& rightParameters, int tag);
    void addFeatureFrame(const FeatureFrame& frame);
    void addStereoFeatureFrame(double t, int width, int height, const std::uint8_t* left, const std::uint8_t* right,
        quorvane::ColorFormat colorFormat, int tag);
    // The gates every frame input passes after being recorded: auto-exposure
    // readiness (when `autoExposureGate`), the frame counter, the first-frame
    // count and recording-only mode. True when the frame goes on.
    bool passFrameGates(double t, int width, int height, const std::uint8_t* image, quorvane::ColorFormat colorFormat,
        int tag, bool feedAutoExposure);
    bool belowFirstFrameCount() const;
    bool useCopyPath(bool rgbd) const;
    // The copy path of an RGB-D frame: the first one also makes the newest
    // configuration pair the copies as colour and depth.
    void copyPathRgbd(double t, int width, int height, const util::Bitmap& color, quorvane::ColorFormat colorFormat,
        const cv::Mat& depth, quorvane::ColorFormat depthFormat, double depthScale, int tag, bool aligned);
    // Records one mono or stereo image input (check x:4104 without a
    // recorder taking inputs, x:4105 without the parameters or bitmaps).
    void recordFrameInput(double t, const CameraParameters* left, const CameraParameters* right,
        const util::Bitmap* leftBitmap, const util::Bitmap* rightBitmap, quorvane::ColorFormat colorFormat);
    // The depth of a direct-path input, for its visualisation.
    struct DepthInput {
        cv::Mat depth;
        double depthScale = 1;
        bool aligned = true;
        bool rgbd = false;  // an RGB-D frame; else a feature frame's depth
    };
    // The colour copies of a direct-path set's images (keepColorFrames_).
    void keepDirectColorFrames(tracker::FrameSet& frameSet, const util::Bitmap* firstInput,
        const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat, const DepthInput* depth);
    // Puts the images into the set's image slots, keeps colour copies, draws
    // the visualisation, commits and hands the set on.
    // `colorFormat` is the inputs' (a bitmap reports BGR layouts as RGB).
    void finishDirectFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, ImagePair images,
        const util::Bitmap* firstInput, const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat,
        const DepthInput* depth = nullptr);
    // The visualisation of a direct-path input: an RGB-D frame with its
    // depth, a feature frame's depth (with its images), a colour pair or one
    // colour copy; a black cell for a feature frame without either.
    std::unique_ptr<odometry::FrameVisualization> drawDirectInput(const util::Bitmap* firstInput,
        const util::Bitmap* secondInput, quorvane::ColorFormat colorFormat, const DepthInput* depth);
    // A copy-path or input frame set: grey (and kept colour) copies, the
    // cameras, rectification, commit, visualisation, hand-over.
    void processFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, bool convertAll);
    void handOver(const std::shared_ptr<tracker::FrameSet>& frameSet);

    DebugParameters debugParameters_;
    std::unique_ptr<Calibration> calibration_;
    // The collaborators. The registry before the two that use it; the
    // copies before the assembler, whose pooled sets hold copies, so that
    // the sets go first.
    std::unique_ptr<CameraRegistry> cameras_;
    ImageCopies copies_;
    std::unique_ptr<FrameSetAssembler> assembler_;
    std::unique_ptr<OutputDelivery> delivery_;
    std::unique_ptr<util::AutoExposure> autoExposure_;
    std::unique_ptr<VisualizationHelper> visualizationHelper_;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarPool_;
    std::vector<tracker::Feature> scratchFeatures_;
    std::uint64_t frameCounter_ = 0;
    bool visualizationEnabled_ = false;
    bool keepColorFrames_ = false;
    bool headingWarningPending_ = true;
    util::WarningThrottle unusableImuTimes_;
    // Also handed to the output delivery, which records the outputs; taken
    // back from it before it is closed. Before the odometry, which, released
    // first, may still deliver outputs.
    std::unique_ptr<recorder::Recorder> recorder_;
    bool recordingFailureReported_ = false;
    // The recording's failure that no input call reported yet, kept when the
    // recorder closes (its last writes may be what failed) for close().
    std::string unreportedRecordingFailure_;
    std::unique_ptr<odometry::Control> control_;
    bool closed_ = false;
};

}  // namespace api

#endif
