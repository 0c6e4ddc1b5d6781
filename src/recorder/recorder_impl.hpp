// The one implementation of recorder::Recorder. Declared here so that tests
// can give it their own CPU-usage recorder; everything else builds it
// through recorder::Recorder::build.
#ifndef QUORVANE_RECORDER_RECORDER_IMPL_HPP
#define QUORVANE_RECORDER_RECORDER_IMPL_HPP

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "recorder/cpu_recorder.hpp"
#include "recorder/encoded_video_writer.hpp"
#include "recorder/frame_lines.hpp"
#include "recorder/json_lines.hpp"
#include "recorder/line_queue.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_file.hpp"
#include "recorder/video_recorder.hpp"
#include "recorder/video_recorder_settings.hpp"

namespace recorder {

class RecorderImpl : public Recorder {
public:
    // `cpuRecorder` replaces the stub when the CPU sampling interval is
    // positive (null: the stub).
    RecorderImpl(const std::string& folder, const odometry::Parameters& parameters, const std::string& fileName,
        std::unique_ptr<CpuRecorder> cpuRecorder = nullptr);
    ~RecorderImpl() override;

    void close() override;
    bool failed() const override { return failure_.failed(); }
    std::string failure() const override { return failure_.text(); }
    void recordAcc(double t, const quorvane::Vector3d& acceleration) override;
    void recordGyro(double t, const quorvane::Vector3d& angularVelocity) override;
    void recordMagnetometer(double t, const quorvane::Vector3d& magneticField) override;
    void recordWorldMagneticField(double t, const quorvane::Vector3d& magneticField) override;
    void recordGlobalPose(const quorvane::InputGlobalPose& pose) override;
    void recordAltitude(double t, float altitude) override;
    void recordHeading(double t, float heading) override;
    void recordVps(double t, const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) override;
    void recordVps(double t, const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) override;
    void recordBarometer(double t, double pressureHectopascals, util::Optional<double> temperatureKelvins) override;
    void recordMonoFrame(double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count,
        const std::uint8_t* image, const Intrinsics* intrinsics, quorvane::ColorFormat colorFormat,
        double fps) override;
    void recordMonoFrame(double t, int width, int height, const std::uint8_t* image, const Intrinsics* intrinsics,
        quorvane::ColorFormat colorFormat, double fps) override;
    void recordMonoFeatures(
        double t, int width, int height, const quorvane::MonocularFeature* features, std::size_t count) override;
    void recordStereoFeatures(
        double t, int width, int height, const quorvane::StereoFeature* features, std::size_t count) override;
    void recordStereoFrame(double t, int width, int height, const std::uint8_t* left, const std::uint8_t* right,
        const Intrinsics* leftIntrinsics, const Intrinsics* rightIntrinsics, quorvane::ColorFormat colorFormat,
        double fps) override;
    void recordDepthFeatures(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, const std::uint8_t* depth, quorvane::ColorFormat depthFormat, const std::uint8_t* image,
        const std::uint8_t* secondImage, quorvane::ColorFormat colorFormat, double depthScale, double fps) override;
    void recordUnalignedStereoDepth(double t, int width, int height, const quorvane::MonocularFeature* features,
        std::size_t count, int depthWidth, int depthHeight, const std::uint8_t* depth,
        quorvane::ColorFormat depthFormat, double depthScale, const std::uint8_t* image,
        quorvane::ColorFormat colorFormat, double fps) override;
    void recordRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight, const std::uint8_t* color,
        const std::uint8_t* depth, quorvane::ColorFormat colorFormat, quorvane::ColorFormat depthFormat,
        double depthScale, double fps, bool aligned) override;
    void recordStereoDepthFeatures2(double t, int width, int height, const quorvane::MonocularFeature* featuresA,
        const quorvane::MonocularFeature* featuresB, std::size_t countA, std::size_t countB, const std::uint8_t* depthA,
        const std::uint8_t* depthB, quorvane::ColorFormat depthFormat, const std::uint8_t* imageA1,
        const std::uint8_t* imageA2, const std::uint8_t* imageB1, const std::uint8_t* imageB2,
        quorvane::ColorFormat colorFormat, double depthScale, double fps) override;
    void recordFrameSet(const quorvane::InputFrameSet& frameSet, double fps) override;
    void recordVioOutput(std::shared_ptr<const quorvane::VioOutput> output) override;
    void recordPose(std::string name, quorvane::Pose pose) override;
    void recordPoseWgs(
        std::string name, double t, quorvane::WgsCoordinates coordinates, quorvane::Quaternion orientation) override;
    void recordExternalPose(
        const quorvane::Pose& pose, const Matrix3& positionCovariance, double orientationVariance) override;
    void recordVelocity(double t, const quorvane::Vector3d& velocity, const Matrix3& covariance) override;
    void recordSpeed(double t, double speed, double variance) override;
    void recordJsonString(const std::string& text) override;
    void recordJson(const nlohmann::json& value) override;
    void recordCalibration(const std::string& text) override;
    void recordCalibrationFile(const std::string& text) override;
    void recordConfiguration(const std::string& text) override;
    void recordVioConfig(const std::string& text) override;

    // Queues the dropped-frame line of a frame whose image a video writer did
    // not accept.
    void frameDrop(double t);
    // Returns once every line queued before the call is written.
    void waitForLines() { writer_->drain(); }

private:
    // Queues a task that builds one line on the writer thread and writes it.
    void postLine(std::function<Json()> build);
    // Queues a task that writes finished text (ending in its line feed).
    void postText(std::function<std::string()> build);
    // On the writer: builds the text and writes it.
    void writeBuilt(const std::function<std::string()>& build);
    void writeText(const std::string& text);
    // Keeps the first failure and stops the recording; prints it once.
    void fail(const std::string& what);
    // Failed or closed: record calls do nothing.
    bool stopped() const { return failed() || closed_.load(std::memory_order_acquire); }
    // After a video write: true (and the recording stopped) when a stream
    // could not be written.
    bool videoFailed();
    // The depth-camera step of recordDepthFeatures and recordStereoDepthFeatures2.
    void recordStereoDepthFeatures(
        DepthCameraLine line, const quorvane::MonocularFeature* features, std::size_t count, const std::uint8_t* depth);
    bool writeEncodedFrame(int cameraIndex, const quorvane::InputFrame& frame, double fps);
    void writeCopy(const std::string& fileName, const std::string& text);

    VideoRecorderSettings settings_;
    std::string folder_;
    RecordingFailure failure_;
    std::unique_ptr<RecordingFile> lines_;  // data.jsonl: written only by the writer once the header is out
    std::unique_ptr<CpuRecorder> cpuRecorder_;
    CpuSampleClock cpuClock_;
    int defaultVpsCameraIndex_ = 0;
    JsonLineTemplates templates_;
    FrameLineWriter frameLines_;  // writer thread only
    std::unique_ptr<LineQueue> writer_;
    std::unique_ptr<VideoRecorder> video_;
    std::map<int, std::unique_ptr<EncodedVideoWriter>> encodedWriters_;
    std::atomic<bool> closed_{false};
};

}  // namespace recorder

#endif
