#include "evaluation/engine_run.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <quorvane/mapping.hpp>
#include <quorvane/vio.hpp>

#include "evaluation/frame_picture.hpp"
#include "front_door/internal_api.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "odometry/session/back_end.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/sequence.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace evaluation {
namespace {

// Keeps the process-wide timing tables for a scope.
class GlobalTiming {
public:
    explicit GlobalTiming(bool enabled) : enabled_(enabled) {
        if (enabled_) util::enableGlobalTimingStats(false);
    }
    ~GlobalTiming() {
        if (enabled_) util::disableGlobalTimingStats();
    }

private:
    bool enabled_;
};

// Takes a picture of one frame: the engine draws every frame set, the
// drawing of the requested one is kept, the tracker's tracks arrive through
// a debug publisher, and the trails follow the tracks up to that frame.
class PictureTaker : public odometry::DebugPublisher {
public:
    explicit PictureTaker(const FramePictureRequest& request) : request_(request) { debugApi_.publisher = this; }

    // The configuration's additions: the tracker hands its tracks over.
    std::string configuration() const { return request_.frame < 0 ? "" : "visualizeTrackerFeatures: true\n"; }

    void connect(quorvane::Vio& vio) {
        if (request_.frame < 0) return;
        auto* engine = dynamic_cast<api::InternalAPI*>(&vio);
        if (!engine) util::throwError("a frame picture needs the engine's own implementation");
        engine->setVisualizationEnabled(true);
        engine->setFrameSetCallback([this](const std::shared_ptr<tracker::FrameSet>& frameSet) {
            if (frameSet->tag == request_.frame) frameSet_ = frameSet;
        });
        engine->connectDebugAPI(debugApi_);
    }

    void trackedFeatures(const tracker::FrameSet& frameSet, const std::vector<tracker::Feature>& features) override {
        if (request_.frame < 0 || written_ || frameSet.tag > request_.frame) return;
        trails_.add(firstCameraPoints(features));
        if (frameSet.tag == request_.frame) tracks_ = features;
    }

    void output(const quorvane::VioOutput& out) {
        if (request_.frame < 0 || written_ || out.tag != request_.frame) return;
        const auto* drawing =
            frameSet_ ? dynamic_cast<const odometry::FrameVisualization*>(frameSet_->extras.get()) : nullptr;
        // Failures wait for finish(): the callback runs inside the engine.
        written_ = true;
        try {
            if (!drawing) {
                error_ = util::format("frame %d has no visualisation", request_.frame);
            } else if (!cv::imwrite(request_.path, drawFramePicture(*drawing, out, trails_, tracks_))) {
                error_ = "cannot write " + request_.path;
            }
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        frameSet_.reset();
    }

    // After the run: a requested frame without output has no picture.
    void finish() const {
        if (request_.frame >= 0 && !written_) util::throwError("frame %d gave no output to draw", request_.frame);
        if (!error_.empty()) util::throwError("%s", error_.c_str());
    }

private:
    FramePictureRequest request_;
    odometry::DebugAPI debugApi_;
    TrackTrails trails_;
    std::vector<tracker::Feature> tracks_;
    std::shared_ptr<tracker::FrameSet> frameSet_;
    bool written_ = false;
    std::string error_;
};

// The running sums of a process-wide timing table, read between the timed
// calls; each frame gets the growth since the previous reading. Labels carry
// `prefix` (tables that share a frame's column set stay apart).
class StageSums {
public:
    explicit StageSums(util::GlobalTiming table, std::string prefix = "") : table_(table), prefix_(std::move(prefix)) {}

    // Adds to `growth` the growth of every label since the previous call.
    void addGrowth(std::map<std::string, double>& growth) {
        const auto stats = util::globalTimingStats(table_);
        if (!stats) return;
        for (const auto& [label, sum] : stats->snapshot().totals) {
            double& before = sums_[prefix_ + label];
            if (sum.first != before) growth[prefix_ + label] = sum.first - before;
            before = sum.first;
        }
    }

    const std::map<std::string, double>& sums() const { return sums_; }

private:
    util::GlobalTiming table_;
    std::string prefix_;
    std::map<std::string, double> sums_;
};

MapperEvent mapperEvent(const quorvane::mapping::MapperOutput& output, int lastOutputFrame) {
    MapperEvent event;
    event.lastOutputFrame = lastOutputFrame;
    event.finalMap = output.finalMap;
    if (!output.map) return event;
    event.mapPoints = output.map->mapPoints.size();
    bool first = true;
    for (const auto& [id, keyFrame] : output.map->keyFrames) {
        if (!keyFrame || !keyFrame->frameSet || !keyFrame->frameSet->primaryFrame) continue;
        const double t = keyFrame->frameSet->primaryFrame->cameraPose.pose.time;
        event.earliestKeyFrameTime = first ? t : std::min(event.earliestKeyFrameTime, t);
        first = false;
        ++event.keyFrames;
    }
    return event;
}

// The cameras the engine is built with. A sequence with depth runs as an
// RGB-D camera whose depth is registered to camera 0's pixels: its depth
// camera (the engine's camera 1) takes camera 0's model, as the depth frame
// reads an aligned depth image through the depth camera's model, at camera
// 1's pose, from where the tracker sees the point behind each tracked pixel
// (a viewpoint of its own, so that the two observations have a baseline).
std::string engineCalibration(const SequenceInput& input) {
    if (!input.hasDepth()) return input.calibrationJson();
    const std::vector<api::CameraCalibration>& cameras = input.cameras();
    if (cameras.size() < 2) util::throwError("a sequence with depth needs two cameras");
    api::CameraCalibration depthCamera = cameras[0];
    depthCamera.imuToCamera = cameras[1].imuToCamera;
    return simulation::calibrationJson({cameras[0], depthCamera});
}

// Frame set k: the stereo pair, or (a sequence with depth) camera 0's image
// with its depth as an RGB-D frame (the second image goes unused).
void handOverFrames(
    quorvane::Vio& vio, double t, int k, const cv::Mat& left, const cv::Mat& right, const cv::Mat& depth) {
    if (depth.empty()) {
        vio.addStereoFrames(t, left.cols, left.rows, left.data, right.data, quorvane::ColorFormat::GRAY, k);
        return;
    }
    if (depth.type() != CV_16UC1 || depth.size() != left.size() || !depth.isContinuous()) {
        util::throwError("frame set %d: the depth image is not 16-bit grey of the first image's size", k);
    }
    vio.addFrameRGBD(t, left.cols, left.rows, left.data, depth.data, quorvane::ColorFormat::GRAY,
        quorvane::ColorFormat::GRAY16, simulation::kDepthScale, k);
}

std::unique_ptr<quorvane::Vio> buildEngine(const SequenceInput& input, const EngineRunOptions& options,
    const PictureTaker& pictureTaker, const quorvane::Vio::Builder::MapperCallback& mapperCallback) {
    quorvane::Vio::Builder builder = quorvane::Vio::builder().setCalibrationJSON(engineCalibration(input));
    if (mapperCallback) builder.setMapperCallback(mapperCallback);
    const std::string configuration = options.configuration + "\n" + pictureTaker.configuration();
    if (options.recordingFolder.empty()) {
        builder.setConfigurationYAML(configuration);
    } else {
        const std::string recording = std::string("\nrawRecording: ") + (options.rawImages ? "true" : "false") +
            "\nrecordingDropWhenBufferFull: false\n";
        builder.setConfigurationYAML(configuration + recording).setRecordingFolder(options.recordingFolder);
    }
    return builder.build();
}

}  // namespace

namespace {

struct OpenCvThreadGuards {
    std::mutex mutex;
    int alive = 0;
    int before = 0;
};

OpenCvThreadGuards& openCvThreadGuards() {
    static OpenCvThreadGuards guards;
    return guards;
}

}  // namespace

OpenCvThreads::OpenCvThreads(int threads) {
    OpenCvThreadGuards& guards = openCvThreadGuards();
    std::lock_guard<std::mutex> lock(guards.mutex);
    if (guards.alive++ > 0) return;
    guards.before = cv::getNumThreads();
    cv::setNumThreads(threads);
}

OpenCvThreads::~OpenCvThreads() {
    OpenCvThreadGuards& guards = openCvThreadGuards();
    std::lock_guard<std::mutex> lock(guards.mutex);
    if (--guards.alive == 0) cv::setNumThreads(guards.before);
}

RunResult runEngine(const SequenceInput& input, const EngineRunOptions& options) {
    const OpenCvThreads singleThreaded(1);
    const GlobalTiming timing(options.timeStages);
    RunResult result;
    const std::vector<double>& frameTimes = input.frameTimes();
    result.frames.resize(frameTimes.size());
    for (std::size_t k = 0; k < frameTimes.size(); ++k) result.frames[k].time = frameTimes[k];

    // Made before the engine and destroyed after it: the engine keeps its
    // debug publisher.
    PictureTaker pictureTaker(options.picture);
    // Mapper outputs arrive on the SLAM's thread when it has one.
    std::atomic<int> lastOutputFrame{-1};
    std::mutex mapperEventsMutex;
    quorvane::Vio::Builder::MapperCallback watchMap;
    if (options.watchMap) {
        watchMap = [&](std::shared_ptr<const quorvane::mapping::MapperOutput> out) {
            const MapperEvent event = mapperEvent(*out, lastOutputFrame);
            std::lock_guard<std::mutex> lock(mapperEventsMutex);
            result.mapperEvents.push_back(event);
        };
    }
    std::unique_ptr<quorvane::Vio> vio = buildEngine(input, options, pictureTaker, watchMap);
    pictureTaker.connect(*vio);
    if (options.onBuilt) options.onBuilt(*vio);
    // Frame outputs carry the frame set's tag, the frame index.
    vio->setOutputCallback([&result, &pictureTaker, &lastOutputFrame](std::shared_ptr<const quorvane::VioOutput> out) {
        pictureTaker.output(*out);
        keepFrameOutput(*out, result);
        if (out->tag >= 0 && static_cast<std::size_t>(out->tag) < result.frames.size()) lastOutputFrame = out->tag;
    });

    // Thread CPU time of all engine calls, and its value when each frame set
    // was handed over: a frame's time runs from its hand-over to the next
    // one, the IMU samples that complete its processing included.
    double cpu = 0;
    long faults = 0;
    std::vector<double> handOver;
    std::vector<long> faultsAtHandOver;
    std::vector<cv::Mat> images;
    const auto timed = [&cpu, &faults](const auto& call) {
        const long faultsBefore = util::threadMinorPageFaults();
        const double start = util::threadCpuSeconds();
        call();
        cpu += util::threadCpuSeconds() - start;
        faults += util::threadMinorPageFaults() - faultsBefore;
    };
    // The stage sums are read at each hand-over (outside the timed calls):
    // their growth belongs to the previous frame. The SLAM's steps count
    // among the parts: on the caller's thread they run within the frames.
    StageSums stages(util::GlobalTiming::VIO_FUNCTIONS), details(util::GlobalTiming::EXTRA_OVERLAPPING),
        slamSteps(util::GlobalTiming::SLAM, "SLAM ");
    std::map<std::string, double> beforeFirst;
    const auto closeFrame = [&](std::size_t k) {
        if (!options.timeStages) return;
        std::map<std::string, double>& stageGrowth = k > 0 ? result.frames[k - 1].stageSeconds : beforeFirst;
        stageGrowth.clear();
        stages.addGrowth(stageGrowth);
        std::map<std::string, double>& detailGrowth = k > 0 ? result.frames[k - 1].detailSeconds : beforeFirst;
        detailGrowth.clear();
        details.addGrowth(detailGrowth);
        slamSteps.addGrowth(detailGrowth);
    };
    for (const ImuReading& s : input.imu()) {
        while (handOver.size() < frameTimes.size() && frameTimes[handOver.size()] <= s.t) {
            const int k = static_cast<int>(handOver.size());
            input.images(k, images);
            if (images.size() != 2) util::throwError("stereo input needs 2 images, got %zu", images.size());
            const cv::Mat left = images[0].isContinuous() ? images[0] : images[0].clone();
            const cv::Mat right = images[1].isContinuous() ? images[1] : images[1].clone();
            closeFrame(handOver.size());
            handOver.push_back(cpu);
            faultsAtHandOver.push_back(faults);
            const cv::Mat depth = input.depth(k);
            timed([&] { handOverFrames(*vio, frameTimes[static_cast<std::size_t>(k)], k, left, right, depth); });
        }
        timed([&] {
            vio->addGyro(s.t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        });
    }
    closeFrame(handOver.size());
    // The engine's shutdown (closing the recording among others) is no
    // frame's work. Output files it could not write are kept for the report.
    try {
        vio->close();
    } catch (const std::exception& e) {
        result.outputFailure = e.what();
    }
    vio.reset();
    pictureTaker.finish();
    for (std::size_t k = 0; k < handOver.size(); ++k) {
        result.frames[k].cpuSeconds = (k + 1 < handOver.size() ? handOver[k + 1] : cpu) - handOver[k];
        result.frames[k].pageFaults =
            (k + 1 < handOver.size() ? faultsAtHandOver[k + 1] : faults) - faultsAtHandOver[k];
    }

    if (options.timeStages) {
        result.stageSeconds = stages.sums();
        result.detailSeconds = details.sums();
        for (const auto& [label, seconds] : slamSteps.sums()) result.detailSeconds[label] = seconds;
    }
    return result;
}

}  // namespace evaluation
