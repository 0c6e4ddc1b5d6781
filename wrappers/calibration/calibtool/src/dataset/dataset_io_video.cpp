/*
 * Presents one video file as a single-camera dataset with no IMU samples, poses or base
 * calibration. The constructor asks ffprobe for the size and packet count and gives each packet a
 * time 100 ms after the previous one. images_at then returns the decoder's next frame, converted
 * to the calibration's grey image, and caches it only when preloading.
 */
#include "calibtool/dataset/dataset_io_video.hpp"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "calibtool/dataset/image_conversion.hpp"
#include "calibtool/video/video_input_ffmpeg.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {
namespace {

// Example: frame 25 gets 25 x 100000000 = 2500000000 ns.
constexpr std::int64_t kFrameIntervalNs = 100000000;

class VideoVioDataset : public calibcore::VioDataset {
public:
    explicit VideoVioDataset(const calibcore::LoadDatasetArgs& args);

    std::size_t camera_count() const override { return 1; }
    bool imu_capable() const override { return false; }
    // The index is ignored, since there is one camera.
    const std::vector<std::int64_t>& camera_timestamps(int) const override { return timestamps_; }
    const std::vector<std::int64_t>& image_timestamps() const override { return timestamps_; }
    const std::vector<std::int64_t>& recorded_timestamps() const override { return timestamps_; }
    const std::vector<calibcore::AccelData>& accel_samples() const override { return accelSamples_; }
    const std::vector<calibcore::GyroData>& gyro_samples() const override { return gyroSamples_; }
    const std::vector<std::int64_t>& ground_truth_timestamps() const override { return poseTimestamps_; }
    const std::vector<util::SE3>& ground_truth_poses() const override { return poses_; }
    std::int64_t time_offset_ns() const override { return 0; }
    std::vector<calibcore::DatasetImage> images_at(std::int64_t t_ns) override;
    void image_size(int& width, int& height) const override {
        width = width_;
        height = height_;
    }
    const calibcore::Calibration<double>* base_calibration() const override { return nullptr; }

private:
    std::unique_ptr<FfmpegVideoInput> videoInput_;
    std::vector<std::int64_t> timestamps_;
    std::unordered_map<std::int64_t, std::vector<calibcore::DatasetImage>> imageCache_;
    cv::Mat previousImage_;
    std::int32_t width_ = -1, height_ = -1;
    std::size_t frameCount_ = 0;
    std::vector<calibcore::AccelData> accelSamples_;
    std::vector<calibcore::GyroData> gyroSamples_;
    std::vector<std::int64_t> poseTimestamps_;
    std::vector<util::SE3> poses_;
    calibcore::LoadDatasetArgs args_;
};

VideoVioDataset::VideoVioDataset(const calibcore::LoadDatasetArgs& args) : args_(args) {
    probeResolution(args_.dataset_path, width_, height_);
    if (width_ < 1 || height_ < 1) util::throwToolErrorMessage("Failed to determine input video resolution.");
    probeFrameCount(args_.dataset_path, frameCount_);
    if (frameCount_ == 0) util::throwToolErrorMessage("Failed to count frames in input video.");
    // One time per packet ffprobe counted; a read past the video's end yields an empty list.
    for (std::size_t i = 0; i < frameCount_; ++i) timestamps_.push_back(std::int64_t(i) * kFrameIntervalNs);
    if (args_.preload_images) {
        std::printf("Loading videos/images into RAM. This may take a while.\n");
        // Reads every frame in order during construction and fills the cache.
        for (const std::int64_t t : timestamps_) images_at(t);
    }
}

std::vector<calibcore::DatasetImage> VideoVioDataset::images_at(std::int64_t t_ns) {
    const auto cached = imageCache_.find(t_ns);
    if (cached != imageCache_.end()) return cached->second;
    // The decoder starts on the first uncached call.
    if (!videoInput_) videoInput_ = std::make_unique<FfmpegVideoInput>(args_.dataset_path, args_.video_filter);
    cv::Mat frame;
    std::vector<calibcore::DatasetImage> images;
    // t_ns is not used to seek: each uncached call takes the decoder's next frame, so times must
    // be requested in order, each once.
    if (videoInput_->readFrame(frame) && frame.rows > 0 && frame.cols > 0) {
        calibcore::DatasetImage image;
        image.image = convertFrame(frame, previousImage_, args_.duplicate_frame_threshold);
        // Frames here carry no sequence number.
        image.sequence = -1;
        images.push_back(image);
    }
    // Cached even when empty, so a failed read is not retried.
    if (args_.preload_images) imageCache_[t_ns] = images;
    return images;
}

}  // namespace

std::shared_ptr<calibcore::VioDataset> loadVideo(const calibcore::LoadDatasetArgs& args) {
    return std::make_shared<VideoVioDataset>(args);
}

}  // namespace calibration
}  // namespace quorvane
