/*
 * Loads a recording folder as a calibration dataset. load() reads the optional base calibration,
 * finds each camera's video (data, data2, ... data8 with one of five extensions) or image folder,
 * then streams data.jsonl. IMU lines pass through ImuPairing; poses and frames lines are stored
 * with times relative to the first time used. Each frames line keeps its per-camera presence and
 * the count of lost lines before it, so images_at can later move one ffmpeg decoder per camera
 * forward, reading or dropping exactly that line's frames. The decoders never go back: without the
 * preload cache, a time behind their position is an error.
 */
#include "calibtool/dataset/dataset_io_jsonl.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "calibtool/dataset/image_conversion.hpp"
#include "calibtool/dataset/imu_pairing.hpp"
#include "calibtool/readers/base_calibration.hpp"
#include "calibtool/readers/jsonl_reader.hpp"
#include "calibtool/util/util.hpp"
#include "calibtool/video/video_input_ffmpeg.hpp"
#include "util/files.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {
namespace {

// Upper bound of the camera search; with the suffixes below it covers names up to data8 and
// video8.
constexpr int kMaxCameras = 8;

// True for any existing entry, file or folder, since stat succeeds on both.
bool pathExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Seconds as nanoseconds, truncated toward zero; a time out of range makes
// its line a bad one.
std::int64_t nanoseconds(double seconds) {
    const double ns = seconds * 1e9;
    // Example: 1.5 s gives 1500000000 ns. The bound stays below the largest int64 (about 9.22e18),
    // so the cast cannot overflow; NaN fails the comparison and is refused too.
    if (!(std::abs(ns) < 9.2e18)) throw JsonlReader::BadLine(util::format("time %g s is out of range", seconds));
    return static_cast<std::int64_t>(ns);
}

// The base calibration record before a file fills it.
calibcore::Calibration<double> defaultBaseCalibration() {
    calibcore::Calibration<double> calib;
    // The four noise values equal the defaults in Args; readBase reads a file into this record
    // starting from these values.
    calib.imu_update_rate = 200;
    calib.gyro_noise_std.setConstant(2.82e-4);
    calib.accel_noise_std.setConstant(0.016);
    calib.gyro_bias_std.setConstant(1e-4);
    calib.accel_bias_std.setConstant(0.001);
    return calib;
}

// A VioDataset over data.jsonl and per-camera videos. load() fills every sample list; images_at
// decodes on demand and moves shared decoder state (frameCursor_, readSequence_, videoInputs_), so
// it is not const.
class JsonlVioDataset : public calibcore::VioDataset {
public:
    explicit JsonlVioDataset(const calibcore::LoadDatasetArgs& args) : args_(args) {}

    void load();

    std::size_t camera_count() const override { return cameraCount_; }
    bool imu_capable() const override { return true; }
    const std::vector<std::int64_t>& camera_timestamps(int camera) const override {
        const auto found = cameraTimestamps_.find(camera);
        // discoverCameras creates an entry for every camera index, so only an index outside 0 to
        // camera_count()-1 throws.
        if (found == cameraTimestamps_.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        return found->second;
    }
    const std::vector<std::int64_t>& image_timestamps() const override { return imageTimestamps_; }
    const std::vector<std::int64_t>& recorded_timestamps() const override { return recordedTimestamps_; }
    const std::vector<calibcore::AccelData>& accel_samples() const override { return accelSamples_; }
    const std::vector<calibcore::GyroData>& gyro_samples() const override { return gyroSamples_; }
    const std::vector<std::int64_t>& ground_truth_timestamps() const override { return poseTimestamps_; }
    const std::vector<util::SE3>& ground_truth_poses() const override { return poses_; }
    std::int64_t time_offset_ns() const override { return 0; }
    std::vector<calibcore::DatasetImage> images_at(std::int64_t t_ns) override;
    void image_size(int& width, int& height) const override {
        // width_ is set only by probing video files, so it stays -1 when every camera is an image
        // folder.
        if (width_ < 0) util::throwToolErrorMessage("The image size of image-folder cameras is unknown.");
        width = width_;
        height = height_;
    }
    const calibcore::Calibration<double>* base_calibration() const override {
        // Null unless a base calibration path was given and read.
        return hasBaseCalibration_ ? &baseCalibration_ : nullptr;
    }

private:
    void readBase();
    void discoverCameras();
    void readJsonl();
    // The time origin: the first time delivered (of a line that is used).
    std::int64_t sinceOrigin(double time, double shift = 0) {
        // Example: with 100.5 s as the first used time, 100.75 s gives 250000000 ns, and the first
        // time itself gives only the shift. The origin is set after the conversion, so a time
        // whose conversion throws never becomes the origin.
        const std::int64_t t = nanoseconds(time - (hasOrigin_ ? t0_ : time) + shift);
        if (!hasOrigin_) {
            t0_ = time;
            hasOrigin_ = true;
        }
        return t;
    }
    // Refuses a frames line the dataset cannot use (as a bad line) and a
    // recording whose videos lack a camera the line has an image of.
    void checkFrames(const std::vector<JsonlReader::FrameParameters>& frames) const;
    // The frames lines lost before the line numbered `number` (skipped as
    // bad lines: the recorder numbers its frames lines 0, 1, 2, ...).
    std::size_t linesLostBefore(std::int32_t number) const {
        // In 64 bits: the last number may be the largest 32-bit one.
        const std::int64_t gap = std::int64_t(number) - std::int64_t(lastNumber_) - 1;
        return number >= 0 && lastNumber_ >= 0 && gap > 0 ? std::size_t(gap) : 0;
    }
    // Reads and drops `count` frames of every camera, for frames lines that
    // were lost: like the engine's replay, each counts as a line with images.
    void dropLostFrames(std::size_t count);
    void onImu(double time, const Eigen::Vector3d& gyro, const Eigen::Vector3d& accel);
    void onPose(const JsonlReader::Pose& pose);
    void onFrames(const std::vector<JsonlReader::FrameParameters>& frames);
    // Moves frameCursor_ to the frame at t_ns, reading and dropping the video
    // frames of the frames lines before it.
    void skipTo(std::int64_t t_ns);
    std::vector<calibcore::DatasetImage> decode();

    std::size_t cameraCount_ = 0;
    // Set when any camera is an image folder; images_at then refuses to decode.
    bool imageFolderMode_ = false;
    bool preloadImages_ = false;
    std::vector<std::string> videoPaths_;
    // -1 until a video is probed; every video must share the first one's size.
    std::int32_t width_ = -1, height_ = -1;
    std::vector<std::int64_t> imageTimestamps_;
    std::unordered_map<int, std::vector<std::int64_t>> cameraTimestamps_;
    std::vector<std::int64_t> recordedTimestamps_;
    // Every frames line's time and camera presence, in file order, also the
    // lines left out of imageTimestamps_: presence is kept per line, so that
    // a repeated time with other cameras present skips the right frames.
    std::vector<std::int64_t> frameTimes_;
    std::vector<std::vector<bool>> framePresence_;
    // Per frames line, the lost lines before it; and the last line number.
    std::vector<std::size_t> frameLinesLost_;
    std::int32_t lastNumber_ = -1;
    // Filled only when preloading; keyed by the relative frame time.
    std::unordered_map<std::int64_t, std::vector<calibcore::DatasetImage>> imageCache_;
    // Per camera, the last kept grey frame that convertFrame compares against for duplicates.
    std::vector<cv::Mat> previousImages_;
    std::vector<calibcore::AccelData> accelSamples_;
    std::vector<calibcore::GyroData> gyroSamples_;
    std::vector<std::int64_t> poseTimestamps_;
    std::vector<util::SE3> poses_;
    bool hasBaseCalibration_ = false;
    // Starts from the defaults even with no base file; base_calibration() exposes it only when a
    // file was read.
    calibcore::Calibration<double> baseCalibration_ = defaultBaseCalibration();
    // Index into frameTimes_ of the next frames line the decoders will read.
    std::size_t frameCursor_ = 0;
    // Count of decoded lines, given to every image of a line as its sequence.
    std::size_t readSequence_ = 0;
    std::vector<std::unique_ptr<FfmpegVideoInput>> videoInputs_;
    calibcore::LoadDatasetArgs args_;
    // Set by the first time delivered; a flag, as recorded times may be negative.
    bool hasOrigin_ = false;
    double t0_ = 0;
};

void JsonlVioDataset::load() {
    if (!pathExists(args_.dataset_path)) util::throwToolError("No dataset found in: %s", args_.dataset_path.c_str());
    readBase();
    // Cameras must be known before data.jsonl is read, because checkFrames and onFrames use
    // cameraCount_.
    discoverCameras();
    // Image folders cannot be decoded by images_at, so they are never preloaded; the flag is set
    // before readJsonl because preloading happens while lines arrive.
    preloadImages_ = args_.preload_images && !imageFolderMode_;
    readJsonl();
}

void JsonlVioDataset::readBase() {
    const std::string& path = args_.base_calibration_path;
    // No path: the defaults stay and base_calibration() returns null.
    if (path.empty()) return;
    if (!pathExists(path)) util::throwToolError("Base calibration not found at: %s", path.c_str());
    std::printf("Loading base calibration from %s\n", path.c_str());
    hasBaseCalibration_ = true;
    readBaseCalibration(path, baseCalibration_);
}

void JsonlVioDataset::discoverCameras() {
    for (int i = 0; i < kMaxCameras; ++i) {
        // Camera 0 has no suffix and camera 1 uses "2", so names run video, video2 ... video8 and
        // data, data2 ... data8.
        const std::string suffix = i == 0 ? "" : std::to_string(i + 1);
        const std::string folder = joinPath(args_.dataset_path, "video" + suffix);
        // An image folder takes precedence over a video of the same index and is not probed.
        if (pathExists(folder)) {
            imageFolderMode_ = true;
            videoPaths_.push_back(folder);
            continue;
        }
        std::string video;
        // The first existing extension, in this order, wins.
        for (const char* extension : {"ts", "mov", "avi", "mp4", "mkv"}) {
            const std::string candidate = joinPath(args_.dataset_path, "data" + suffix + "." + extension);
            if (util::fileExists(candidate)) {
                video = candidate;
                break;
            }
        }
        // The first index with neither a folder nor a video ends the search, so with data and
        // data3 but no data2 only one camera is found.
        if (video.empty()) break;
        videoPaths_.push_back(video);
        int width = 0, height = 0;
        // The return value is unused; failure is caught from the sizes, which start at 0 and must
        // both reach 1.
        probeResolution(video, width, height);
        if (width < 1 || height < 1) util::throwToolErrorMessage("Failed to determine input video resolution.");
        // Example: 1280x720 followed by 640x480 is refused.
        if (width_ >= 0 && (width != width_ || height != height_)) {
            util::throwToolError("Multiple cameras with different resolutions are not supported. Found %dx%d and %dx%d",
                width_, height_, width, height);
        }
        width_ = width;
        height_ = height;
    }
    if (videoPaths_.empty()) util::throwToolErrorMessage("Failed to find any input video data.");
    cameraCount_ = videoPaths_.size();
    // operator[] creates an empty list per camera, so camera_timestamps works for a camera that
    // never has an image.
    for (std::size_t i = 0; i < cameraCount_; ++i) cameraTimestamps_[int(i)];
}

void JsonlVioDataset::readJsonl() {
    // The pairing calls onImu once per gyroscope sample, with an accelerometer value interpolated
    // between the accelerometer samples around its time.
    ImuPairing pairing(
        [this](double time, const Eigen::Vector3d& gyro, const Eigen::Vector3d& accel) { onImu(time, gyro, accel); });
    JsonlReader reader;
    reader.onGyroscope = [&pairing](double t, double x, double y, double z) {
        pairing.addGyroscope(t, Eigen::Vector3d(x, y, z));
    };
    reader.onAccelerometer = [&pairing](double t, double x, double y, double z) {
        pairing.addAccelerometer(t, Eigen::Vector3d(x, y, z));
    };
    reader.onPose = [this](JsonlReader::Pose pose) { onPose(pose); };
    reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) { onFrames(frames); };
    if (preloadImages_) std::printf("Loading videos/images into RAM. This may take a while.\n");
    // The callbacks above run during this call, in file order.
    reader.read(joinPath(args_.dataset_path, "data.jsonl"), args_.pose_name);
}

void JsonlVioDataset::onImu(double time, const Eigen::Vector3d& gyro, const Eigen::Vector3d& accel) {
    // Both lists grow together and share times, one entry per paired sample.
    const std::int64_t t = sinceOrigin(time);
    accelSamples_.push_back({t, accel});
    gyroSamples_.push_back({t, gyro});
}

void JsonlVioDataset::onPose(const JsonlReader::Pose& pose) {
    const auto& o = pose.orientation;
    // Eigen's constructor takes w first, so orientation[0] is the scalar part.
    Eigen::Quaterniond q(o[0], o[1], o[2], o[3]);
    const double norm = q.norm();
    // Checked before sinceOrigin, so a refused pose never sets the time origin; NaN also fails
    // this test.
    if (!(norm >= 1e-10)) throw JsonlReader::BadLine("the pose's orientation has zero length");
    const std::int64_t t = sinceOrigin(pose.time);
    // Pose times must strictly increase; a repeated or earlier one is dropped with a warning, not
    // skipped as a bad line.
    if (!poseTimestamps_.empty() && !(poseTimestamps_.back() < t)) {
        std::fprintf(stderr, "Warning: duplicate timestamp in pose data\n");
        return;
    }
    // Normalized only once accepted, so every stored rotation has unit length.
    q.coeffs() /= norm;
    poseTimestamps_.push_back(t);
    poses_.emplace_back(Eigen::Vector3d(pose.position[0], pose.position[1], pose.position[2]), q);
}

void JsonlVioDataset::checkFrames(const std::vector<JsonlReader::FrameParameters>& frames) const {
    // A line listing fewer cameras than the videos found cannot account for every decoder, so it
    // is skipped as a bad line.
    if (frames.size() < cameraCount_) {
        throw JsonlReader::BadLine(
            util::format("the frames line lists %zu cameras, the recording has %zu", frames.size(), cameraCount_));
    }
    // Extra cameras without images are allowed; one with an image means a video is missing, and
    // the run ends.
    for (std::size_t i = cameraCount_; i < frames.size(); ++i) {
        if (!frames[i].hasBitmap) continue;
        util::throwToolError(
            "data.jsonl has images of cameraInd %zu, but the recording has no video of that camera (data%zu.mkv, or "
            ".ts, .mov, .avi, .mp4): it is incomplete.",
            i, i + 1);
    }
}

void JsonlVioDataset::onFrames(const std::vector<JsonlReader::FrameParameters>& frames) {
    checkFrames(frames);
    // The first camera's time stands for the whole line, and only the relative time takes the
    // shift.
    const std::int64_t t = sinceOrigin(frames[0].time, args_.shift_frame_timestamps_seconds);
    // The unshifted time of the recording, not relative to the origin.
    const std::int64_t recorded = nanoseconds(frames[0].time);
    std::vector<bool> presence(cameraCount_);
    for (std::size_t i = 0; i < cameraCount_; ++i) {
        // A camera's list gains this time only when it has an image, even when the line repeats an
        // earlier time.
        presence[i] = frames[i].hasBitmap;
        if (presence[i]) cameraTimestamps_[int(i)].push_back(t);
    }
    // Every line is kept for the decoders, including those left out below, because their frames
    // still occupy the videos.
    frameTimes_.push_back(t);
    framePresence_.push_back(presence);
    frameLinesLost_.push_back(linesLostBefore(frames[0].number));
    // A negative number leaves the reference alone, so the next gap is measured from the last
    // numbered line.
    if (frames[0].number >= 0) lastNumber_ = frames[0].number;
    // Example: lines at 0, 100 and 100 ms give image times 0 and 100; the second 100 ms line is
    // read past, never offered.
    if (!imageTimestamps_.empty() && !(imageTimestamps_.back() < t)) return;
    imageTimestamps_.push_back(t);
    recordedTimestamps_.push_back(recorded);
    // Lines arrive in file order, so preloading decodes each new line as it comes and fills the
    // cache.
    if (preloadImages_) images_at(t);
}

std::vector<calibcore::DatasetImage> JsonlVioDataset::images_at(std::int64_t t_ns) {
    // Cache hits happen only when preloading; otherwise each time can be decoded once, moving
    // forward.
    const auto cached = imageCache_.find(t_ns);
    if (cached != imageCache_.end()) return cached->second;
    if (imageFolderMode_) util::throwToolErrorMessage("Built without image inputs support.");
    // Decoders start on first use, one per camera, all at their first frame.
    if (videoInputs_.empty()) {
        for (const std::string& path : videoPaths_) {
            videoInputs_.push_back(std::make_unique<FfmpegVideoInput>(path, args_.video_filter));
        }
    }
    // skipTo leaves the cursor on the line at t_ns; decode reads that line and moves past it.
    skipTo(t_ns);
    std::vector<calibcore::DatasetImage> images = decode();
    // Cached even when empty, so a failed line is not decoded again.
    if (preloadImages_) imageCache_[t_ns] = images;
    return images;
}

void JsonlVioDataset::dropLostFrames(std::size_t count) {
    cv::Mat dropped;
    for (std::size_t i = 0; i < cameraCount_; ++i) {
        // A video that ends stops the dropping (a damaged number may be huge).
        for (std::size_t k = 0; k < count && videoInputs_[i]->readFrame(dropped); ++k) {
        }
    }
}

void JsonlVioDataset::skipTo(std::int64_t t_ns) {
    cv::Mat dropped;
    // Earlier lines, including repeated times left out of imageTimestamps_, are read and thrown
    // away; only cameras present on a line have a frame for it, so only those decoders move.
    for (; frameCursor_ < frameTimes_.size() && frameTimes_[frameCursor_] < t_ns; ++frameCursor_) {
        dropLostFrames(frameLinesLost_[frameCursor_]);
        for (std::size_t i = 0; i < cameraCount_; ++i) {
            if (framePresence_[frameCursor_][i]) videoInputs_[i]->readFrame(dropped);
        }
    }
    // The decoders cannot go back, and past the last frames line there is no
    // frame whose time is known.
    if (frameCursor_ >= frameTimes_.size() || frameTimes_[frameCursor_] != t_ns) {
        util::throwToolErrorMessage("Unexpected timestamp after skipping frames.");
    }
}

std::vector<calibcore::DatasetImage> JsonlVioDataset::decode() {
    // Lost lines just before this one are dropped first, as skipTo does for earlier lines.
    dropLostFrames(frameLinesLost_[frameCursor_]);
    const std::vector<bool>& presence = framePresence_[frameCursor_++];
    std::vector<calibcore::DatasetImage> images(cameraCount_);
    // Every image of a line gets the same sequence: the number of lines decoded before it, failed
    // ones included.
    for (auto& image : images) image.sequence = static_cast<std::int32_t>(readSequence_);
    ++readSequence_;
    // Created on the first decode, with one empty previous frame per camera.
    if (previousImages_.empty()) previousImages_.resize(cameraCount_);
    // Every present camera's frame is read, so all decoders stay at this line.
    std::vector<cv::Mat> frames(cameraCount_);
    bool complete = true;
    for (std::size_t i = 0; i < cameraCount_; ++i) {
        if (presence[i]) {
            complete = videoInputs_[i]->readFrame(frames[i]) && complete;
        } else {
            // An absent camera gets a black grey frame of the shared size, so the line still
            // yields one image per camera.
            frames[i] = cv::Mat::zeros(height_, width_, CV_8UC1);
        }
    }
    for (std::size_t i = 0; i < cameraCount_ && complete; ++i) {
        if (frames[i].empty()) complete = false;
    }
    // An empty list marks a short read; the cursor has still moved past this line.
    if (!complete) return {};
    for (std::size_t i = 0; i < cameraCount_; ++i) {
        // Conversion runs only for complete lines, so an incomplete line leaves previousImages_
        // unchanged.
        images[i].image = convertFrame(frames[i], previousImages_[i], args_.duplicate_frame_threshold);
    }
    return images;
}

}  // namespace

std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs& args) {
    // Everything but the images is read here, and any failure throws before the dataset is
    // returned.
    auto dataset = std::make_shared<JsonlVioDataset>(args);
    dataset->load();
    return dataset;
}

}  // namespace calibration
}  // namespace quorvane
