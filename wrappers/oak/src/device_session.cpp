/*
 * Runs one device session. The constructor reads the device calibration, opens the device's output
 * queues, builds the engine with that calibration and starts a thread that polls IMU packets and
 * synchronised frame sets and feeds them to the engine. The session thread holds the interpreter
 * lock only while reading Python messages and drops it for each engine input; inputMutex_
 * serialises those inputs with inputs from callers. Callers reach the engine through counted
 * EngineUse guards, which hold no engine once close has begun, so close can wait for them. An
 * error on the session thread stops it and is stored, then raised on the caller's next access;
 * close stops the thread, waits for users, closes the engine and raises any failure of that close.
 */
#include "device_session.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "depthai_module.hpp"
#include "device_calibration.hpp"
#include "front_door/internal_api.hpp"
#include "plugin.hpp"
#include "queue_sync.hpp"
#include "util/error.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

namespace {

namespace py = pybind11;
using internal::QueueSync;

// Passed to each QUORVANE_PLUGIN_CHECK in this file.
constexpr const char* SOURCE = "wrappers/oak/src/plugin";
// Passed to QueueSync::build, in seconds.
constexpr double SYNC_TOLERANCE_SECONDS = 0.01;

// A hook counts as set when it is neither a null handle nor Python None; callHook does nothing
// otherwise.
bool isSet(const py::object& hook) { return hook && !hook.is_none(); }

void callHook(const py::object& hook, const py::object& message) {
    if (isSet(hook)) hook(message);
}

// Each "R" line becomes a rule of 76 '#' characters, and every line ends in a newline.
std::string usbText(const std::vector<std::string>& lines) {
    const std::string rule(76, '#');
    std::string text;
    for (const std::string& line : lines) text += (line == "R" ? rule : line) + "\n";
    return text;
}

// Warns about an unknown USB speed and refuses (or warns about) one below
// SUPER. Compared by value: each call of the device hands out a new
// enumeration object.
void checkUsbSpeed(const py::object& device, const Configuration& c) {
    const py::object speed = device.attr("getUsbSpeed")();
    if (speed.equal(depthaiValue("UsbSpeed.UNKNOWN"))) {
        if (!c.silenceUsbWarnings) {
            util::warn(usbText({"UNKNOWN USB SPEED!", "", "R",
                "If you are using Power over Ethernet (PoE) device, this warning is likely",
                "unnecessary. However, if you are seeing this while using USB cable, make",
                "sure it and the port is USB 3 or better to ensure sufficient bandwidth.",
                "Disable this warning by setting config.silenceUsbWarnings to true.", "R"}));
        }
        return;
    }
    const py::object super = depthaiValue("UsbSpeed.SUPER");
    // A speed whose value is equal to or above SUPER's returns here; a lower one falls through to
    // the low-speed text.
    if (speed.attr("value").cast<int>() >= super.attr("value").cast<int>()) return;
    const std::string text = usbText({"LOW USB SPEED!", "", "R",
        "Your USB connection speed '" + speed.attr("name").cast<std::string>() + "' is lower than required.",
        "Please check that you have connected the device to an USB 3 port with an",
        "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.",
        "Disable this check by setting config.ensureSufficientUsbSpeed to false.", "R"});
    // Refusing under ensureSufficientUsbSpeed takes precedence over silenceUsbWarnings; the text
    // is only warned about when the session is not refused.
    if (c.ensureSufficientUsbSpeed) util::throwToolErrorMessage(text.c_str());
    if (!c.silenceUsbWarnings) util::warn(text);
}

// The engine's configuration: the pipeline's text, with outputs kept for
// polling unless the user's internal parameters say otherwise.
std::string engineYaml(const std::string& yaml) {
    // The key counts only at the start of a line, either at the start of the text or after a
    // newline. Example: "a: 1\npollVioOutputs: False\n" is returned unchanged, while "a: 1\n"
    // gains the line.
    if (yaml.rfind("pollVioOutputs:", 0) == 0 || yaml.find("\npollVioOutputs:") != std::string::npos) return yaml;
    return yaml + "pollVioOutputs: True\n";
}

// Works on any object with total_seconds(), such as the device's timestamps and exposure times.
double seconds(const py::object& duration) { return duration.attr("total_seconds")().cast<double>(); }

// Middle of the exposure, device clock.
double frameTime(const py::object& message) {
    // Example: a device timestamp of 10.000 s with an exposure of 0.008 s gives 9.996 s.
    return seconds(message.attr("getTimestampDevice")()) - 0.5 * seconds(message.attr("getExposureTime")());
}

// A camera message's pixels, viewed (or copied when not contiguous) while
// the set holds the message.
struct Pixels {
    py::array array;
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(array.data()); }
};

Pixels pixelsOf(const py::object& message) {
    // ensure with c_style gives a C-contiguous array, copying when needed. A null result means the
    // Python error is already set, so it is rethrown as that error.
    py::array array = py::array::ensure(message.attr("getData")(), py::array::c_style);
    if (!array) throw py::error_already_set();
    return {std::move(array)};
}

// Gives the bytes per pixel for checkedPixels' size test. Formats without an entry give 0, so any
// buffer passes for them.
int bytesPerPixel(ColorFormat format) {
    switch (format) {
        case ColorFormat::GRAY: return 1;
        case ColorFormat::GRAY16: return 2;
        case ColorFormat::RGB:
        case ColorFormat::BGR: return 3;
        default: return 0;
    }
}

ColorFormat formatOf(const py::object& message) {
    return toColorFormat(message.attr("getType")().attr("name").cast<std::string>());
}

// The pixels of an image the engine reads as `size` in `format`; a shorter
// buffer is refused rather than read past its end.
Pixels checkedPixels(const py::object& message, ImageSize size, ColorFormat format) {
    Pixels pixels = pixelsOf(message);
    // Computed in py::ssize_t so the product cannot overflow an int; 640x400 in GRAY16 needs
    // 512000 bytes.
    const auto needed = static_cast<py::ssize_t>(size.width) * size.height * bytesPerPixel(format);
    if (pixels.array.nbytes() < needed) {
        util::throwToolError("image data of %ld bytes is too short for %dx%d pixels",
            static_cast<long>(pixels.array.nbytes()), size.width, size.height);
    }
    return pixels;
}

// A Script node's key-frame image: present when the set holds one with a
// width and pixels.
struct KeyFrameImage {
    Pixels pixels;
    bool present = false;
    ColorFormat format = ColorFormat::NONE;
    const std::uint8_t* data() const { return present ? pixels.data() : nullptr; }
};

KeyFrameImage keyFrameImage(const py::object* message, ImageSize size) {
    KeyFrameImage image;
    // A null message, or one with a width of 0 or less, gives an absent image with format NONE; a
    // short buffer still throws through checkedPixels.
    if (message == nullptr || message->attr("getWidth")().cast<int>() <= 0) return image;
    image.format = formatOf(*message);
    image.pixels = checkedPixels(*message, size, image.format);
    // An array whose data pointer is null also counts as absent.
    image.present = image.pixels.array.data() != nullptr;
    if (!image.present) image.format = ColorFormat::NONE;
    return image;
}

class SessionImpl : public Session {
public:
    // The steps run in order. The calibration comes first because the image sizes and the colour
    // pose come from it, and the queues open before the engine is built. USB speed is checked both
    // before and after the engine is built. The thread starts last, so it sees every member
    // already set.
    SessionImpl(const Pipeline& pipeline, const py::object& device)
        : hooks_(pipeline.hooks), configuration_(pipeline.configuration) {
        cameraControl_ = py::module_::import("depthai").attr("CameraControl")();
        shouldQuit_ = false;
        deviceCalibration_ = readDeviceCalibration(configuration_, pipeline.imuToCameraLeft, device);
        rgbToPrimary_ = deviceCalibration_.rgbToPrimary;
        rgbCamera_ = Camera::buildPinhole(deviceCalibration_.rgbIntrinsics, deviceCalibration_.rgbImageSize.width,
            deviceCalibration_.rgbImageSize.height);
        depthImageSize_ = deviceCalibration_.imageSize;
        primaryImageSize_ = configuration_.useColor ? deviceCalibration_.rgbImageSize : deviceCalibration_.imageSize;
        openQueues(pipeline, device);
        checkUsbSpeed(device, configuration_);
        try {
            buildEngine(pipeline);
            checkUsbSpeed(device, configuration_);
        } catch (...) {
            releaseEngine();
            throw;
        }
        shouldQuit_ = false;
        thread_ = std::make_unique<std::thread>([this] { threadMain(); });
    }

    // close can throw the engine's close failure, which a destructor must not pass on, so a
    // std::exception is printed to stderr instead.
    ~SessionImpl() override {
        try {
            close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Quorvane ERROR: %s\n", e.what());
        }
    }

    bool hasOutput() override {
        const EngineUse use(*this);
        // EngineUse first rethrows any stored session-thread error. Once close has started there
        // is no engine, and so no output.
        return use.engine() != nullptr && polling_->hasOutput();
    }

    std::shared_ptr<const VioOutput> getOutput() override {
        const EngineUse use(*this);
        if (use.engine() == nullptr) return nullptr;
        return polling_->getOutput();
    }

    std::shared_ptr<const VioOutput> waitForOutput() override {
        std::shared_ptr<const VioOutput> output;
        bool interrupted = false;
        {
            const EngineUse use(*this);
            py::gil_scoped_release release;
            while (use.engine() != nullptr && !shouldQuit_ && !threadStopped_) {
                output = polling_->getOutput();
                if (output) break;
                // signalRaised retakes the interpreter lock. A pending signal leaves its Python
                // exception set, which is thrown as error_already_set once the guard is gone.
                if ((interrupted = signalRaised())) break;
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return closing_ || threadStopped_; });
            }
        }
        if (interrupted) throw py::error_already_set();
        // shouldQuit_ at this point means close ran during the wait.
        if (shouldQuit_) util::throwToolError("terminated during waitForOutput (not safe)");
        // With no output and no quit, the thread stopped, so its error is raised; with no stored
        // error the result is null.
        if (!output) {
            std::lock_guard<std::mutex> lock(mutex_);
            rethrowThreadError();
        }
        return output;
    }

    // Always throws.
    bool work() override { util::throwToolError("Session::work() is DEPRECATED"); }

    // Caller inputs go through feedFromCaller, so they fail on a closed session and are serialised
    // with the session thread's inputs.
    void addTrigger(double t, int tag) override {
        feedFromCaller([&](Vio& vio) { vio.addTrigger(t, tag); });
    }

    void addAbsolutePose(const Pose& pose, const Vio::Covariance& covariance, double orientationVariance) override {
        feedFromCaller([&](Vio& vio) { vio.addAbsolutePose(pose, covariance, orientationVariance); });
    }

    void addGnss(double t, const WgsCoordinates& coordinates, const Vio::Covariance& covariance) override {
        feedFromCaller([&](Vio& vio) { vio.addGnss(t, coordinates, covariance); });
    }

    // Computes m = camera-0 pose matrix · rgbToPrimary_. With useColor, rgbToPrimary_ is the
    // identity and the colour camera is camera 0, so the result is camera 0's pose. The velocity
    // is copied from camera 0, and the camera model is the pinhole built from rgbIntrinsics.
    CameraPose getRgbCameraPose(const VioOutput& output) override {
        CameraPose primary = output.getCameraPose(0);
        const auto m0 = primary.pose.asMatrix();
        Matrix4 m{};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k) m[i][j] += m0[i][k] * rgbToPrimary_[k][j];
            }
        }
        CameraPose result;
        result.pose = Pose::fromMatrix(output.pose.time, m);
        result.velocity = primary.velocity;
        result.camera = rgbCamera_;
        return result;
    }

    // Setting shouldQuit_ and closing_ stops new EngineUse guards from getting the engine, and the
    // notify wakes waiters. The thread is joined with the interpreter lock released, because the
    // thread takes that lock each round. close then waits for users_ to reach 0 before closing and
    // destroying the engine. A second call finds no thread and no engine and does nothing more.
    void close() override {
        shouldQuit_.exchange(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        py::gil_scoped_release release;
        if (thread_ && thread_->joinable()) thread_->join();
        thread_.reset();
        std::unique_lock<std::mutex> lock(mutex_);
        usersLeft_.wait(lock, [this] { return users_ == 0; });
        lock.unlock();
        polling_ = nullptr;
        // An output file the engine could not write is raised after it is gone.
        std::exception_ptr failure;
        try {
            if (vio_) vio_->close();
        } catch (...) {
            failure = std::current_exception();
        }
        vio_.reset();
        if (failure) std::rethrow_exception(failure);
    }

private:
    // Access to the engine by a caller's thread: none once closing; close
    // waits until every user has left.
    class EngineUse {
    public:
        // Under mutex_, a stored thread error is thrown before any access. When closing, the guard
        // holds no engine and is not counted as a user.
        explicit EngineUse(SessionImpl& session) : session_(session) {
            std::lock_guard<std::mutex> lock(session_.mutex_);
            session_.rethrowThreadError();
            if (session_.closing_) return;
            ++session_.users_;
            engine_ = session_.vio_.get();
        }
        ~EngineUse() {
            // Only counted guards decrement, and the last one to leave wakes close.
            if (engine_ == nullptr) return;
            std::lock_guard<std::mutex> lock(session_.mutex_);
            if (--session_.users_ == 0) session_.usersLeft_.notify_all();
        }
        Vio* engine() const { return engine_; }

    private:
        SessionImpl& session_;
        Vio* engine_ = nullptr;
    };

    static bool signalRaised() {
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    }

    // Raised once, on the caller's thread (mutex_ held).
    void rethrowThreadError() {
        if (!threadError_) return;
        // The stored pointer is cleared before the throw, so a second caller does not receive the
        // same error.
        std::exception_ptr error = std::move(threadError_);
        threadError_ = nullptr;
        std::rethrow_exception(error);
    }

    template <typename Input>
    void feedFromCaller(Input input) {
        const EngineUse use(*this);
        if (use.engine() == nullptr) util::throwToolError("the session is closed");
        // The interpreter lock is released before inputMutex_ is taken, as in feed, so no thread
        // waits for inputMutex_ while holding the interpreter lock.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(inputMutex_);
        input(*use.engine());
    }

    // An engine input from the session thread, without the interpreter lock.
    template <typename Input>
    void feed(Input input) {
        // vio_ is used here without an EngineUse; it stays alive because close joins this thread
        // before destroying the engine.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(inputMutex_);
        input(*vio_);
    }

    void openQueues(const Pipeline& p, const py::object& device) {
        // Frame queues exist only for the outputs the pipeline created, and the feature queue uses
        // depthQueueSize. The IMU queue is always opened; the control queue only with xinControl.
        queueSync_ = QueueSync::build(device, SYNC_TOLERANCE_SECONDS);
        const int monoSize = static_cast<int>(configuration_.monoQueueSize);
        const int depthSize = static_cast<int>(configuration_.depthQueueSize);
        if (p.xoutPrimary.created) queueSync_->addFrameQueue("primary", monoSize, false);
        if (p.xoutSecondary.created) queueSync_->addFrameQueue("secondary", monoSize, false);
        if (p.xoutPrimaryScript.created) queueSync_->addFrameQueue("primaryScript", monoSize, true);
        if (p.xoutSecondaryScript.created) queueSync_->addFrameQueue("secondaryScript", monoSize, true);
        if (p.xoutDepth.created) queueSync_->addFrameQueue("depth", depthSize, false);
        if (p.xoutFeatures.created) queueSync_->addFeatureQueue("trackedFeatures", depthSize);
        imuQueue_ =
            device.attr("getOutputQueue")(streamName("imu"), static_cast<int>(configuration_.imuQueueSize), false);
        if (p.xinControl.created) controlQueue_ = device.attr("getInputQueue")(streamName("control"));
    }

    void buildEngine(const Pipeline& p) {
        const Configuration& c = configuration_;
        // The calibration is scaled to primaryImageSize_, which is the colour size with useColor.
        // Recording only is used on request, and also whenever cameras are disabled or encoded
        // video is used.
        Vio::Builder builder = Vio::builder()
                                   .setConfigurationYAML(engineYaml(p.quorvaneConfigurationYAML))
                                   .setCalibrationJSONScaled(deviceCalibration_.calibrationJson,
                                       primaryImageSize_.width, primaryImageSize_.height)
                                   .setRecordingFolder(c.recordingFolder)
                                   .setRecordingOnly(c.recordingOnly || c.disableCameras || c.useEncodedVideo);
        if (p.mapperCallback) builder.setMapperCallback(p.mapperCallback);
        if (c.useVioAutoExposure) {
            // The callback captures this; setExposure takes the interpreter lock itself before
            // touching Python objects.
            builder.setAutoExposureCallback([this](const AutoExposureOutput& exposure) { setExposure(exposure); });
        }
        vio_ = builder.build();
        polling_ = dynamic_cast<api::PollingAPI*>(vio_.get());
        // hasOutput and getOutput call polling_ directly, so it must not be null.
        QUORVANE_PLUGIN_CHECK(polling_ != nullptr, SOURCE);
    }

    // The engine's threads may call back into Python while it shuts down.
    void releaseEngine() {
        polling_ = nullptr;
        py::gil_scoped_release release;
        vio_.reset();
    }

    void setExposure(const AutoExposureOutput& exposure) {
        py::gil_scoped_acquire gil;
        // Only the first exposure time and the first gain are applied. Without a control stream
        // the control object is updated but never sent.
        cameraControl_.attr("setManualExposure")(py::int_(exposure.exposureTimes[0]), py::int_(exposure.gains[0]));
        if (controlQueue_) controlQueue_.attr("send")(cameraControl_);
    }

    void threadMain() {
        // The interpreter lock is held for one round of polling only. A round that got frames
        // loops again at once, and a round with neither IMU data nor frames sleeps for 1 ms. Any
        // exception ends the thread through stopOnError.
        while (!shouldQuit_) {
            bool gotImu = false;
            bool gotFrames = false;
            {
                py::gil_scoped_acquire gil;
                try {
                    gotImu = pollImu();
                    gotFrames = !configuration_.disableCameras && pollFrames();
                } catch (...) {
                    stopOnError(std::current_exception());
                    return;
                }
            }
            if (gotFrames) continue;
            if (!gotImu) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The thread ends; the error waits for the caller (interpreter lock held).
    void stopOnError(std::exception_ptr error) {
        // Only std::exception messages are printed, but any error is still stored for the caller.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Quorvane ERROR: session stopped: %s\n", e.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threadError_ = std::move(error);
            // threadStopped_ and the notify that follows end the loop in waitForOutput.
            threadStopped_ = true;
        }
        wake_.notify_all();
    }

    bool pollImu() {
        // has() is checked first so the call never blocks, and each call handles at most one
        // message.
        if (!imuQueue_.attr("has")().cast<bool>()) return false;
        const py::object message = imuQueue_.attr("get")();
        callHook(hooks_.imu, message);
        struct Sample {
            double accTime, gyroTime;
            Vector3d acc, gyro;
        };
        // Samples are gathered while the interpreter lock is held and fed after it is released.
        // Each packet gives one accelerometer sample and one gyroscope sample, each with its own
        // timestamp.
        std::vector<Sample> samples;
        for (const py::handle packet : message.attr("packets")) {
            const py::object acc = packet.attr("acceleroMeter");
            const py::object gyro = packet.attr("gyroscope");
            samples.push_back({seconds(acc.attr("getTimestampDevice")()), seconds(gyro.attr("getTimestampDevice")()),
                vectorOf(acc), vectorOf(gyro)});
        }
        feed([&](Vio& vio) {
            for (const Sample& s : samples) {
                vio.addAcc(s.accTime, s.acc);
                vio.addGyro(s.gyroTime, s.gyro);
            }
        });
        return true;
    }

    static Vector3d vectorOf(const py::object& reading) {
        // Each component is read as a float and widened to double.
        const auto component = [&](const char* name) { return static_cast<double>(reading.attr(name).cast<float>()); };
        return {component("x"), component("y"), component("z")};
    }

    bool pollFrames();
    void checkImageSize(const py::object& message, const char* name, ImageSize expected) const;
    void feedEncoded(const py::object& primary, const py::object& secondary, double t);
    void readFeatures(const QueueSync::FeatureEntry& entry);

    Hooks hooks_;
    Configuration configuration_;
    DeviceCalibration deviceCalibration_;
    ImageSize primaryImageSize_{0, 0};
    ImageSize depthImageSize_{0, 0};
    std::unique_ptr<Vio> vio_;
    api::PollingAPI* polling_ = nullptr;  // vio_ as the polling interface
    py::object cameraControl_;
    py::object controlQueue_;  // none without the camera control stream
    std::unique_ptr<QueueSync> queueSync_;
    py::object imuQueue_;
    std::vector<MonocularFeature> features_;
    std::shared_ptr<const Camera> rgbCamera_;
    Matrix4 rgbToPrimary_{};
    std::unique_ptr<std::thread> thread_;
    std::atomic<bool> shouldQuit_{false};
    std::mutex inputMutex_;  // one engine input at a time
    // Guards closing_, users_ and threadError_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable usersLeft_;
    bool closing_ = false;
    std::atomic<bool> threadStopped_{false};  // after an error
    int users_ = 0;
    std::exception_ptr threadError_;
};

const py::object* find(const QueueSync::SyncedSet& set, const char* name) {
    const auto found = set.frames.find(name);
    // Null when the name has no entry or the entry is not present; otherwise a pointer into set,
    // valid while set lives.
    return found == set.frames.end() || !found->second.present ? nullptr : &found->second.message;
}

void SessionImpl::checkImageSize(const py::object& message, const char* name, ImageSize expected) const {
    // Both width and height must match; a mismatch throws with the stream's name.
    if (message.attr("getWidth")().cast<int>() != expected.width ||
        message.attr("getHeight")().cast<int>() != expected.height) {
        util::throwToolError("unexpected dimensions in %s image", name);
    }
}

void SessionImpl::readFeatures(const QueueSync::FeatureEntry& entry) {
    callHook(hooks_.trackedFeatures, entry.message);
    // features_ is replaced for each set, so its data pointer is valid only until the next
    // readFeatures. The hook sees the message first.
    features_.clear();
    for (const py::handle feature : entry.trackedFeatures) {
        const py::object position = feature.attr("position");
        features_.push_back(
            {feature.attr("id").cast<int>(), {position.attr("x").cast<float>(), position.attr("y").cast<float>()}});
    }
}

void SessionImpl::feedEncoded(const py::object& primary, const py::object& secondary, double t) {
    // The width and height come from the primary and are used for both frames. An empty secondary
    // object is skipped, giving a one-frame set. pixels keeps each array alive until addFrameSet
    // returns, because the frames hold only pointers into those arrays.
    const int width = primary.attr("getWidth")().cast<int>();
    const int height = primary.attr("getHeight")().cast<int>();
    std::vector<Pixels> pixels;
    std::vector<InputFrame> frames;
    for (const py::object* message : {&primary, &secondary}) {
        if (!*message) continue;
        pixels.push_back(pixelsOf(*message));
        InputFrame frame;
        frame.data = pixels.back().data();
        frame.width = width;
        frame.height = height;
        frame.colorFormat = ColorFormat::H264;
        frame.dataSize = static_cast<std::size_t>(pixels.back().array.size());
        frames.push_back(frame);
    }
    InputFrameSet set;
    set.frames = frames.data();
    set.frameCount = static_cast<int>(frames.size());
    set.time = t;
    set.tag = 0;
    feed([&](Vio& vio) { vio.addFrameSet(&set); });
}

bool SessionImpl::pollFrames() {
    // Returns false when poll() or ready() is false, which lets threadMain sleep.
    if (!queueSync_->poll() || !queueSync_->ready()) return false;
    const QueueSync::SyncedSet set = queueSync_->takeSynced();
    const py::object* primary = find(set, "primary");
    const py::object* secondary = find(set, "secondary");
    const py::object* depth = find(set, "depth");
    const py::object* primaryScript = find(set, "primaryScript");
    const py::object* secondaryScript = find(set, "secondaryScript");
    const auto featureEntry = set.features.find("trackedFeatures");
    const bool hasFeatures = featureEntry != set.features.end() && featureEntry->second.present;
    // The time is the depth frame's time when present, else the primary's, else -1.
    double t = primary ? frameTime(*primary) : -1;
    if (depth) t = frameTime(*depth);
    const Configuration& c = configuration_;

    // Encoded video skips the hooks and size checks, and it needs a primary frame.
    if (c.useEncodedVideo) {
        QUORVANE_PLUGIN_CHECK(primary != nullptr, SOURCE);
        feedEncoded(*primary, secondary ? *secondary : py::object(), t);
        return true;
    }
    if (depth) callHook(hooks_.depth, *depth);
    if (primaryScript) callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, *primaryScript);
    if (secondaryScript) callHook(hooks_.monoSecondary, *secondaryScript);

    const ImageSize p = primaryImageSize_;
    const ImageSize d = depthImageSize_;
    // The modes are tried in order. Stereo without the feature tracker sends RGB-D with
    // useGrayDepth and a stereo pair otherwise; a set without features sends plain mono. With
    // features, the input is mono features, stereo depth with colour, or stereo depth alone.
    if (c.useStereo && !c.useFeatureTracker) {
        QUORVANE_PLUGIN_CHECK(primary != nullptr, SOURCE);
        const ColorFormat format = formatOf(*primary);
        if (c.useGrayDepth) {
            QUORVANE_PLUGIN_CHECK(depth != nullptr, SOURCE);
            checkImageSize(*depth, "depth", d);
            checkImageSize(*primary, "primary stereo", p);
            callHook(hooks_.monoPrimary, *primary);
            // The Pixels objects live until the end of the branch, past the engine call that reads
            // them.
            const Pixels image = checkedPixels(*primary, p, format);
            const Pixels depthImage = checkedPixels(*depth, d, ColorFormat::GRAY16);
            feed([&](Vio& vio) {
                vio.addFrameRGBD(t, p.width, p.height, image.data(), depthImage.data(), format, ColorFormat::GRAY16,
                    deviceCalibration_.depthScale, 0);
            });
            return true;
        }
        QUORVANE_PLUGIN_CHECK(secondary != nullptr, SOURCE);
        checkImageSize(*primary, "primary stereo", p);
        checkImageSize(*secondary, "secondary stereo", p);
        callHook(hooks_.monoPrimary, *primary);
        callHook(hooks_.monoSecondary, *secondary);
        const Pixels left = checkedPixels(*primary, p, format);
        const Pixels right = checkedPixels(*secondary, p, format);
        feed([&](Vio& vio) { vio.addStereoFrames(t, p.width, p.height, left.data(), right.data(), format, 0); });
        return true;
    }
    if (!hasFeatures) {
        QUORVANE_PLUGIN_CHECK(primary != nullptr, SOURCE);
        checkImageSize(*primary, "primary mono", p);
        callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, *primary);
        const ColorFormat format = formatOf(*primary);
        const Pixels image = checkedPixels(*primary, p, format);
        feed([&](Vio& vio) { vio.addMonoFrame(t, p.width, p.height, image.data(), format, 0); });
        return true;
    }
    readFeatures(featureEntry->second);
    // Key-frame images are checked against the depth size in stereo without colour, and against
    // the primary size otherwise.
    const ImageSize keySize = c.useStereo && !c.useColor ? d : p;
    const KeyFrameImage key = keyFrameImage(primaryScript, keySize);
    const KeyFrameImage second = keyFrameImage(secondaryScript, keySize);
    if (!c.useStereo) {
        QUORVANE_PLUGIN_CHECK(primary != nullptr, SOURCE);
        checkImageSize(*primary, "primary mono (meta)", p);
        feed([&](Vio& vio) {
            vio.addMonoFeatures(t, p.width, p.height, features_.data(), features_.size(), key.data(), key.format, 0);
        });
        return true;
    }
    QUORVANE_PLUGIN_CHECK(depth != nullptr, SOURCE);
    checkImageSize(*depth, "depth", d);
    const Pixels depthImage = checkedPixels(*depth, d, ColorFormat::GRAY16);
    const double scale = deviceCalibration_.depthScale;
    if (c.useColor) {
        feed([&](Vio& vio) {
            vio.addUnalignedStereoDepth(t, p.width, p.height, features_.data(), features_.size(), d.width, d.height,
                depthImage.data(), ColorFormat::GRAY16, scale, key.data(), key.format, 0);
        });
        return true;
    }
    // The key-frame images are passed only when both are present; otherwise neither is passed.
    const bool both = key.data() != nullptr && second.data() != nullptr;
    feed([&](Vio& vio) {
        vio.addStereoDepthFeaturesWithImages(t, d.width, d.height, features_.data(), features_.size(),
            depthImage.data(), ColorFormat::GRAY16, both ? key.data() : nullptr, both ? second.data() : nullptr,
            key.format, scale, 0);
    });
    return true;
}

}  // namespace

ColorFormat toColorFormat(const std::string& name) {
    // NV12 maps to GRAY, as RAW8 and GRAY8 do. Any name not listed warns and then throws.
    if (name == "RAW8" || name == "GRAY8" || name == "NV12") return ColorFormat::GRAY;
    if (name == "RAW16") return ColorFormat::GRAY16;
    if (name == "RGB888p") return ColorFormat::RGB;
    if (name == "BGR888p") return ColorFormat::BGR;
    if (name == "NONE") return ColorFormat::NONE;
    util::warn("Unsupported image format " + name);
    util::throwToolError("Cannot convert image to Quorvane format");
}

Session::~Session() = default;

// The session starts its thread inside its constructor, so the returned object is already running.
std::unique_ptr<Session> Pipeline::startSession(pybind11::object device) const {
    return std::make_unique<SessionImpl>(*this, device);
}

}  // namespace daiPlugin
}  // namespace quorvane
