// The one implementation of quorvane::Vio, api::PollingAPI and
// api::InternalAPI. Private to the front-door library; its operations are
// spread over the files of one role each:
//   internal_api_implementation.cpp  construction, destruction, small operations
//   output_delivery.cpp              odometry outputs to public outputs, polling
//   sensor_inputs.cpp                IMU, auxiliary sensor, pose and record-only inputs
//   frame_inputs.cpp                 camera frame inputs and image copies
//   frame_set_assembly.cpp           intrinsics, camera objects, frame-set commit
//
// Threads. The input operations run on one caller thread at a time. Odometry
// outputs arrive on the odometry worker "vio" or on the caller's thread
// (handleOutput). Shared between them: the output pools and output-side
// state (outputMutex_), the camera objects read by every output
// (cameraMutex_) and the debug publisher (atomic). Everything else belongs
// to the input thread.
#ifndef QUORVANE_API_FRONT_DOOR_INTERNAL_API_IMPLEMENTATION_HPP
#define QUORVANE_API_FRONT_DOOR_INTERNAL_API_IMPLEMENTATION_HPP

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "api/camera_calibration.hpp"
#include "api/front_door/internal_api.hpp"
#include "api/front_door/output_conversion.hpp"
#include "api/output_processor.hpp"
#include "api/types/calibration.hpp"
#include "api/types/gnss_vio_output.hpp"
#include "api/types/output_json_extras.hpp"
#include "odometry/control.hpp"
#include "odometry/output/output.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "recorder/recorder.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame_rectifier.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/sources/frontend_image.hpp"
#include "tracker/sources/image_factory.hpp"
#include "tracker/sources/pre_tracked_image.hpp"
#include "tracker/sources/rgbd_image.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure/auto_exposure.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace api {

class VisualizationHelper;

// Internal checks of the front door ("Quorvane error: x:N").
enum FrontDoorCheck : int {
    kCheckNegativeTag = 4101,            // a frame input with a negative tag
    kCheckNullFeatures = 4102,           // a feature count without features
    kCheckNullFrameSet = 4103,           // addFrameSet(nullptr)
    kCheckRecordWithoutRecorder = 4104,  // recordFrame without a recording
    kCheckRecordArguments = 4105,        // recordFrame without its parameters or bitmaps
    kCheckNoControl = 4106,              // a frame to process without odometry
    kCheckCameraIndex = 4107,            // a rectified camera beyond the camera lists
};

class InternalAPIImplementation : public InternalAPI {
public:
    using ImagePair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;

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
    std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputCount() const override { return droppedOutputs_; }

    // The RGB-D input of the three public RGB-D operations.
    void addFrameRGBDMaybeAligned(double t, int width, int height, int depthWidth, int depthHeight,
        const std::uint8_t* color, const std::uint8_t* depth, quorvane::ColorFormat colorFormat,
        quorvane::ColorFormat depthFormat, double depthScale, int tag, bool aligned);

private:
    // Tests hand odometry outputs to the delivery through it.
    friend class OutputDeliveryProbe;
    struct FeatureFrame;

    // Output delivery (output_delivery.cpp).
    void handleOutput(const odometry::Output& output);
    void fillOutput(const odometry::Output& source, Output& out);
    // False when the pool is exhausted.
    bool fillGnssOutput(const odometry::Output& source, Output& vioOutput);

    // Sensor inputs (sensor_inputs.cpp).
    odometry::Control& requireControl();
    void drainOutputs();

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
    void copyPathMono(double t, util::Bitmap& bitmap, quorvane::ColorFormat colorFormat, int tag);
    void copyPathStereo(double t, util::Bitmap& left, util::Bitmap& right, quorvane::ColorFormat colorFormat, int tag);
    void copyPathRgbd(double t, int width, int height, const util::Bitmap& color, quorvane::ColorFormat colorFormat,
        const cv::Mat& depth, quorvane::ColorFormat depthFormat, double depthScale, int tag, bool aligned);
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap& bitmap, quorvane::ColorFormat colorFormat);
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap);
    // Records one mono or stereo image input (check x:4104 without a
    // recorder taking inputs, x:4105 without the parameters or bitmaps).
    void recordFrameInput(double t, const CameraParameters* left, const CameraParameters* right,
        const util::Bitmap* leftBitmap, const util::Bitmap* rightBitmap, quorvane::ColorFormat colorFormat);

    // Frame-set assembly (frame_set_assembly.cpp).
    tracker::Camera::Parameters resolveFrameIntrinsics(
        const CameraParameters& parameters, int width, int height, int cameraIndex) const;
    // Builds each calibrated camera's model once, so that a calibration no
    // frame could use (a distortion-coefficient count its model does not
    // take) is refused at build, not frame by frame: std::invalid_argument
    // naming the camera and `distortionCoefficients`.
    void checkCalibratedCameras() const;
    std::shared_ptr<const tracker::Camera> getCameraState(
        int cameraIndex, const tracker::Camera::Parameters& intrinsics, int width, int height, bool rebuild);
    std::shared_ptr<const tracker::Camera> cameraAt(
        int cameraIndex, const CameraParameters& parameters, int width, int height, bool rebuild);
    std::shared_ptr<tracker::FrameSet> newFrameSet(double t, int tag);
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
    ImagePair addFrontendFrame(const util::Bitmap& left, const util::Bitmap* right,
        std::shared_ptr<const tracker::Camera> leftCamera, std::shared_ptr<const tracker::Camera> rightCamera);
    void processFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet, bool convertAll);
    void commitFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet);
    void configureFrameSet(tracker::FrameSet& frameSet);
    void fillRectifiedCameraObjects(const tracker::FrameSet& frameSet);
    void attachDepthFrame(tracker::FrameSet& frameSet);
    void handOver(const std::shared_ptr<tracker::FrameSet>& frameSet);
    // The newest configuration, writable: a clone is appended first when a
    // frame set holds it (`holders` references are ours).
    tracker::FrameSetConfig& writableNewestConfiguration(long holders);
    void createVisualizationHelper(int width, int height);
    tracker::Image::PreTrackedFactory& preTrackedFactory();

    // False, with a rate-limited warning, for an IMU sample time that is not
    // finite or absurdly large (`stream` names the sample's kind).
    bool usableImuTime(double t, const char* stream);
    const odometry::Parameters& parameters() const { return debugParameters_.parameters; }
    // The recorder, or null when there is none or it stopped. A recording
    // that failed is reported here, once: the call throws "Recording into
    // <folder> failed and stopped: <what>" and the input that asked goes no
    // further; later inputs go on without recording.
    recorder::Recorder* activeRecorder();
    // activeRecorder() when inputs are recorded, else null.
    recorder::Recorder* inputRecorder() { return debugParameters_.recordInputs ? activeRecorder() : nullptr; }
    double recordingFps() const { return static_cast<double>(parameters().odometry.recordingFps); }

    std::unique_ptr<OutputJsonExtras> extraOutputJson_;
    std::atomic<odometry::DebugPublisher*> debugPublisher_{nullptr};
    std::uint64_t frameCounter_ = 0;
    bool visualizationEnabled_ = false;
    bool keepColorFrames_ = false;
    bool headingWarningPending_ = true;
    util::WarningThrottle unusableImuTimes_;
    DebugParameters debugParameters_;
    std::unique_ptr<Calibration> calibration_;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> configurations_;
    std::unique_ptr<quorvane::Frontend> frontend_;
    bool hasFrontend_ = false;
    TravelledDistance travelledDistance_;
    std::unique_ptr<util::AutoExposure> autoExposure_;
    std::mutex outputMutex_;
    std::unique_ptr<tracker::Image::Factory> imageFactory_;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory_;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory_;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory_;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier_;
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool_;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool_;
    std::unique_ptr<util::Allocator<util::Bitmap>> inputCopyPool_;
    std::unique_ptr<util::Allocator<util::Bitmap>> rgbdColorPool_;
    std::unique_ptr<util::Allocator<util::Bitmap>> rgbdDepthPool_;
    std::unique_ptr<VisualizationHelper> visualizationHelper_;
    std::unique_ptr<util::Allocator<util::LidarSample>> lidarPool_;
    std::unique_ptr<util::Allocator<GnssVioOutputImpl>> gnssOutputPool_;
    std::unique_ptr<util::Allocator<Output>> outputPool_;
    std::shared_ptr<std::atomic<std::uint64_t>> droppedOutputs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool_;
    std::unique_ptr<util::Allocator<tracker::DepthFrame>> depthFramePool_;
    std::vector<tracker::Feature> scratchFeatures_;
    // Guards the three camera lists: the input thread grows them, every
    // output copies them.
    mutable std::mutex cameraMutex_;
    std::vector<std::shared_ptr<CameraImpl>> cameraObjects_;
    std::vector<std::shared_ptr<CameraImpl>> rectifiedCameraObjects_;
    std::vector<Matrix4Array> cameraToOutput_;
    std::unique_ptr<tracker::FrameSet> legacyFrameSet_;
    FrameSetCallback frameSetCallback_;
    std::unique_ptr<OutputProcessor> outputProcessor_;
    std::unique_ptr<odometry::Control> control_;
    // Read by handleOutput under outputMutex_ (the odometry worker may be
    // there); released under it at destruction.
    std::unique_ptr<recorder::Recorder> recorder_;
    bool recordingFailureReported_ = false;  // input thread only
};

}  // namespace api

#endif
