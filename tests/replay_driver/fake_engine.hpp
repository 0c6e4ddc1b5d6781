// An engine that writes down every input call instead of running the
// odometry, for the replay's dispatch and driver tests. Each call becomes one
// line "name t=T WxH fmt=F tag=N ..." in `calls`; a frame input (and a
// trigger) answers with an output of its tag through the output callback,
// on the calling thread, like an engine with `asyncOutputs: false`.
#ifndef QUORVANE_TESTS_REPLAY_DRIVER_FAKE_ENGINE_HPP
#define QUORVANE_TESTS_REPLAY_DRIVER_FAKE_ENGINE_HPP

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "front_door/internal_api.hpp"

namespace test {

// The camera pose it reports carries only the output time and an x position equal to the camera
// index, so a test can tell which camera it asked for.
class FakeOutput : public quorvane::VioOutput {
public:
    quorvane::CameraPose getCameraPose(int cameraIndex) const override {
        // Only cameras 0 and 1 exist; any other index throws std::out_of_range.
        if (cameraIndex < 0 || cameraIndex > 1) throw std::out_of_range("camera");
        quorvane::CameraPose pose{};
        pose.pose.time = pose_.time;
        pose.pose.position.x = cameraIndex;
        return pose;
    }
    // Source of the time in getCameraPose; frame() sets it to the same time as the output's own
    // pose.
    quorvane::Pose pose_{};
};

class FakeEngine : public api::InternalAPI {
public:
    // Shared with the test through a shared_ptr, so the test can still read it after the engine is
    // gone. calls, frameSetCallback, destroyed, closeFailure and closes are read and written under
    // `mutex`; droppedOutputs is atomic instead.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        // Stored for the test to find; the fake itself never calls it.
        api::InternalAPI::FrameSetCallback frameSetCallback;
        bool destroyed = false;
        // Raised by a test to stand for outputs the engine could not deliver.
        std::shared_ptr<std::atomic<std::uint64_t>> droppedOutputs = std::make_shared<std::atomic<std::uint64_t>>(0);
        // Set by a test: close() throws it, as an engine whose output files
        // failed does.
        std::string closeFailure;
        // Counts every close() call, including ones that throw; only the first may throw
        // closeFailure.
        int closes = 0;
    };

    // The log must not be null: every method dereferences it.
    explicit FakeEngine(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    // Marks the shared log so a test can check that the replay released the engine.
    ~FakeEngine() override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->destroyed = true;
    }

    // Stored without the log's mutex, unlike the frame set callback; frame() reads it on the
    // calling thread.
    void setOutputCallback(const OutputCallback& callback) override { callback_ = callback; }
    // Vector inputs are logged by their x component only, e.g. addAcc(0.5, {1, 2, 3}) gives
    // "addAcc t=0.5 x=1".
    void addAcc(double t, const quorvane::Vector3d& v) override { add("addAcc", t, v.x); }
    void addGyro(double t, const quorvane::Vector3d& v) override { add("addGyro", t, v.x); }
    void addBarometer(double t, double p, double temperature) override {
        add(format("addBarometer t=%g p=%g T=%g", t, p, temperature));
    }
    void addMagnetometer(double t, const quorvane::Vector3d& v) override { add("addMagnetometer", t, v.x); }
    void addWorldMagneticField(double t, const quorvane::Vector3d& v) override { add("addWorldMagneticField", t, v.x); }
    // The float widens to double, so %g prints it like the other values.
    void addAltitude(double t, float a) override { add("addAltitude", t, a); }
    void addHeading(double t, float h) override { add("addHeading", t, h); }
    // Orientation and covariance are ignored; only time, latitude and variance reach the line.
    void addGnssWithOrientation(double t, const quorvane::WgsCoordinates& c, const quorvane::Quaternion&,
        const Covariance&, double variance) override {
        add(format("addGnssWithOrientation t=%g lat=%g v=%g", t, c.latitude, variance));
    }
    void addGnss(double t, const quorvane::WgsCoordinates& c, const Covariance&) override {
        add(format("addGnss t=%g lat=%g", t, c.latitude));
    }
    // Logged with x=0, so only its time is checked.
    void addGlobalPose(const quorvane::InputGlobalPose& pose) override { add("addGlobalPose", pose.time, 0); }
    void addFrameCameraRaysTo3D(double t, const std::vector<quorvane::CameraRayTo3DMatch>& m, int camera) override {
        add(format("addFrameCameraRaysTo3D t=%g n=%zu cam=%d", t, m.size(), camera));
    }
    void addFrameCameraRaysToWgs(double t, const std::vector<quorvane::CameraRayToWgsMatch>& m, int camera) override {
        add(format("addFrameCameraRaysToWgs t=%g n=%zu cam=%d", t, m.size(), camera));
    }
    // The feature array and image are logged only by count and by whether the pointer is null
    // (image=1 or 0); no data is read.
    void addMonoFeatures(double t, int w, int h, const quorvane::MonocularFeature*, std::size_t n,
        const std::uint8_t* image, quorvane::ColorFormat f, int tag) override {
        frame(format("addMonoFeatures t=%g %dx%d n=%zu image=%d fmt=%d tag=%d", t, w, h, n, image != nullptr,
                  static_cast<int>(f), tag),
            t, tag);
    }
    void addStereoDepthFeatures(
        double t, int w, int h, const quorvane::MonocularFeature*, std::size_t n, int tag) override {
        frame(format("addStereoDepthFeatures t=%g %dx%d n=%zu tag=%d", t, w, h, n, tag), t, tag);
    }
    void addMonoFrame(double t, int w, int h, const std::uint8_t*, quorvane::ColorFormat f, int tag) override {
        frame(format("addMonoFrame t=%g %dx%d fmt=%d tag=%d", t, w, h, static_cast<int>(f), tag), t, tag);
    }
    // Its line is the bare name, without time or tag, though it still answers with an output.
    void addStereoFeatures(double t, int, int, const quorvane::StereoFeature*, std::size_t, const std::uint8_t*,
        const std::uint8_t*, quorvane::ColorFormat, int tag) override {
        frame("addStereoFeatures", t, tag);
    }
    void addStereoFeaturesOnly(double t, int, int, const quorvane::StereoFeature*, std::size_t, int tag) override {
        frame("addStereoFeaturesOnly", t, tag);
    }
    void addStereoFrames(double t, int w, int h, const std::uint8_t* left, const std::uint8_t* right,
        quorvane::ColorFormat f, int tag) override {
        // images counts the non-null pointers of the two sides, 0 to 2; a full stereo frame at 0.1
        // s with tag 1 gives "addStereoFrames t=0.1 32x24 images=2 fmt=1 tag=1" for 32 x 24
        // frames.
        frame(format("addStereoFrames t=%g %dx%d images=%d fmt=%d tag=%d", t, w, h,
                  (left != nullptr) + (right != nullptr), static_cast<int>(f), tag),
            t, tag);
    }
    void addStereoDepthFeaturesWithImages(double t, int w, int h, const quorvane::MonocularFeature*, std::size_t n,
        const std::uint8_t* depth, quorvane::ColorFormat df, const std::uint8_t* image, const std::uint8_t* second,
        quorvane::ColorFormat f, double scale, int tag) override {
        frame(format("addStereoDepthFeaturesWithImages t=%g %dx%d n=%zu depth=%d dfmt=%d image=%d second=%d fmt=%d "
                     "scale=%g tag=%d",
                  t, w, h, n, depth != nullptr, static_cast<int>(df), image != nullptr, second != nullptr,
                  static_cast<int>(f), scale, tag),
            t, tag);
    }
    void addUnalignedStereoDepth(double t, int w, int h, const quorvane::MonocularFeature*, std::size_t n, int dw,
        int dh, const std::uint8_t* depth, quorvane::ColorFormat df, double scale, const std::uint8_t* image,
        quorvane::ColorFormat f, int tag) override {
        frame(format("addUnalignedStereoDepth t=%g %dx%d n=%zu depth %dx%d=%d dfmt=%d scale=%g image=%d fmt=%d tag=%d",
                  t, w, h, n, dw, dh, depth != nullptr, static_cast<int>(df), scale, image != nullptr,
                  static_cast<int>(f), tag),
            t, tag);
    }
    void addFrameRGBDAligned(double t, int w, int h, int dw, int dh, const std::uint8_t*, const std::uint8_t*,
        quorvane::ColorFormat f, quorvane::ColorFormat df, double scale, int tag) override {
        frame(format("addFrameRGBDAligned t=%g %dx%d depth %dx%d fmt=%d dfmt=%d scale=%g tag=%d", t, w, h, dw, dh,
                  static_cast<int>(f), static_cast<int>(df), scale, tag),
            t, tag);
    }
    void addFrameRGBD(double t, int, int, const std::uint8_t*, const std::uint8_t*, quorvane::ColorFormat,
        quorvane::ColorFormat, double, int tag) override {
        frame("addFrameRGBD", t, tag);
    }
    void addFrameRGBDUnaligned(double t, int w, int h, int dw, int dh, const std::uint8_t*, const std::uint8_t*,
        quorvane::ColorFormat f, quorvane::ColorFormat df, double scale, int tag) override {
        frame(format("addFrameRGBDUnaligned t=%g %dx%d depth %dx%d fmt=%d dfmt=%d scale=%g tag=%d", t, w, h, dw, dh,
                  static_cast<int>(f), static_cast<int>(df), scale, tag),
            t, tag);
    }
    // set must not be null and its frames array must hold frameCount entries; each is appended as
    // its own bracketed group.
    void addFrameSet(const quorvane::InputFrameSet* set) override {
        std::string line = format("addFrameSet t=%g n=%d tag=%d", set->time, set->frameCount, set->tag);
        for (int i = 0; i < set->frameCount; ++i) {
            const quorvane::InputFrame& f = set->frames[i];
            line += format(" [%dx%d stride=%d image=%d extra=%d]", f.width, f.height, f.stride, f.data != nullptr,
                f.extraDataType);
        }
        frame(line, set->time, set->tag);
    }
    // A trigger is answered with an output like a frame is.
    void addTrigger(double t, int tag) override { frame(format("addTrigger t=%g tag=%d", t, tag), t, tag); }
    void addAbsolutePose(const quorvane::Pose& pose, const Covariance&, double variance) override {
        add(format("addAbsolutePose t=%g v=%g", pose.time, variance));
    }
    void addVelocity(double t, const quorvane::Vector3d& v, const Covariance&) override { add("addVelocity", t, v.x); }
    void addSpeed(double t, double speed, double variance) override {
        add(format("addSpeed t=%g s=%g v=%g", t, speed, variance));
    }
    std::unique_ptr<quorvane::Visualization> createVisualization(const std::string&) override { return nullptr; }
    void recordJsonString(const std::string&) override {}
    // With closeFailure set, the first call throws it and later calls return quietly, so the
    // replay can report an engine close error once. E.g. two calls leave closes at 2 with one
    // throw.
    void close() override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        // Post-increment: the old count is compared with 0, so only the call that finds closes at
        // 0 can throw.
        if (log_->closes++ == 0 && !log_->closeFailure.empty()) throw std::runtime_error(log_->closeFailure);
    }

    // The polling interface never has an output; outputs reach the replay only through the output
    // callback.
    bool hasOutput() override { return false; }
    std::shared_ptr<const quorvane::VioOutput> getOutput() override { return nullptr; }
    std::shared_ptr<const quorvane::VioOutput> waitForOutput() override { return nullptr; }

    // Recording and parameterised mono input are accepted and not logged, so they never show in
    // `calls`.
    void recordFrame(double, double, const api::CameraParameters*, const api::CameraParameters*, quorvane::ColorFormat,
        int, util::Bitmap*, util::Bitmap*) override {}
    void recordFrameWithFocalLength(
        double, double, double, double, quorvane::ColorFormat, int, util::Bitmap*, util::Bitmap*) override {}
    void addLidar(const util::LidarSample& sample) override { add("addLidar", sample.time, 0); }
    void addMonoFrameWithParameters(
        double, const api::CameraParameters&, int, int, const std::uint8_t*, quorvane::ColorFormat, int) override {}
    // Width and height come from each frame's override, and bitmap=1 or 0 tells whether its bitmap
    // was kept, which the keyframe bitmap filter test reads.
    void addTrackerFrameSet(tracker::FrameSet& set) override {
        std::string line = format("addTrackerFrameSet t=%g n=%zu tag=%d", set.time, set.frames.size(), set.tag);
        for (const auto& f : set.frames) {
            line += format(" [%dx%d bitmap=%d]", f->getWidthOverride(), f->getHeightOverride(), f->bitmap != nullptr);
        }
        frame(line, set.time, set.tag);
    }
    void connectDebugAPI(odometry::DebugAPI&) override {}
    void setFrameSetCallback(const FrameSetCallback& callback) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->frameSetCallback = callback;
    }
    void setVisualizationEnabled(bool) override {}
    void recordJson(const nlohmann::json&) override {}
    // No helper exists, so any caller gets std::logic_error.
    api::VisualizationHelper& getVisualizationHelper() override { throw std::logic_error("no visualization"); }
    // Returns the log's own counter, so a value a test stores there is what the replay reads.
    std::shared_ptr<const std::atomic<std::uint64_t>> droppedOutputCount() const override {
        return log_->droppedOutputs;
    }

private:
    // Formats into a 512-byte buffer; snprintf cuts a longer line short and always ends it with a
    // null. Each argument must match its conversion in the pattern.
    template <typename... Args>
    static std::string format(const char* pattern, Args... args) {
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), pattern, args...);
        return buffer;
    }
    // The lock keeps lines whole when inputs arrive from several threads.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->calls.push_back(line);
    }
    void add(const char* name, double t, double value) { add(format("%s t=%g x=%g", name, t, value)); }
    // Logs before answering, so the input's line precedes anything the callback causes. add() has
    // already released the mutex when the callback runs, so a callback that reads the log or feeds
    // the engine again does not deadlock on the non-recursive mutex.
    void frame(const std::string& line, double t, int tag) {
        add(line);
        // Without an output callback a frame is only logged.
        if (!callback_) return;
        auto output = std::make_shared<FakeOutput>();
        // The output carries the input's tag and time, which is how a test matches outputs to
        // frames.
        output->tag = tag;
        output->pose.time = t;
        output->pose_.time = t;
        callback_(output);
    }

    std::shared_ptr<Log> log_;
    OutputCallback callback_;
};

}  // namespace test

#endif
