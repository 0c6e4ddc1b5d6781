#include "calibcore/calibration/corner_detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using calibcore::DatasetImage;
using calibcore::DetectedCorners;
using calibcore::DetectedCornersMap;
using calibcore::FrameCameraKey;

// Images alive at once, over all datasets of a test.
std::atomic<int> live_images{0};
std::atomic<int> most_live_images{0};

// Frames 1 s apart from 10 s, their recorded times 3 ms earlier; each image
// carries its frame and camera in its first two pixels. Listed images are
// missing; images_at throws at `throw_at_frame`.
class FrameListDataset : public calibcore::VioDataset {
public:
    FrameListDataset(int frames, int cameras, std::set<std::pair<int, int>> missing = {}, int throw_at_frame = -1)
        : cameras_(cameras), missing_(std::move(missing)), throw_at_frame_(throw_at_frame) {
        for (int i = 0; i < frames; ++i) {
            times_.push_back(10'000'000'000 + std::int64_t(i) * 1'000'000'000);
            recorded_.push_back(times_.back() - 3'000'000);
        }
    }
    std::size_t camera_count() const override { return std::size_t(cameras_); }
    bool imu_capable() const override { return false; }
    const std::vector<std::int64_t>& camera_timestamps(int) const override { return times_; }
    const std::vector<std::int64_t>& image_timestamps() const override { return times_; }
    const std::vector<std::int64_t>& recorded_timestamps() const override { return recorded_; }
    const std::vector<calibcore::AccelData>& accel_samples() const override { return accel_; }
    const std::vector<calibcore::GyroData>& gyro_samples() const override { return gyro_; }
    const std::vector<std::int64_t>& ground_truth_timestamps() const override { return none_; }
    const std::vector<util::SE3>& ground_truth_poses() const override { return poses_; }
    std::int64_t time_offset_ns() const override { return 0; }
    std::vector<DatasetImage> images_at(std::int64_t t_ns) override {
        const int frame = int((t_ns - times_.front()) / 1'000'000'000);
        if (frame == throw_at_frame_) throw std::runtime_error("cannot decode frame");
        std::vector<DatasetImage> images(std::size_t(cameras_), DatasetImage{});
        for (int c = 0; c < cameras_; ++c) {
            if (missing_.count({frame, c})) continue;
            auto* image = new calibcore::ManagedImage<std::uint16_t>(2, 1);
            (*image)(0, 0) = std::uint16_t(frame);
            (*image)(1, 0) = std::uint16_t(c);
            const int live = ++live_images;
            for (int seen = most_live_images; live > seen && !most_live_images.compare_exchange_weak(seen, live);) {
            }
            images[std::size_t(c)].image.reset(image, [](calibcore::ManagedImage<std::uint16_t>* p) {
                --live_images;
                delete p;
            });
        }
        return images;
    }
    void image_size(int& width, int& height) const override { width = 2, height = 1; }
    const calibcore::Calibration<double>* base_calibration() const override { return nullptr; }

private:
    int cameras_;
    std::set<std::pair<int, int>> missing_;
    int throw_at_frame_;
    std::vector<std::int64_t> times_, recorded_, none_;
    std::vector<calibcore::AccelData> accel_;
    std::vector<calibcore::GyroData> gyro_;
    std::vector<util::SE3> poses_;
};

// Finds corner (frame + camera) % 40 and rejects corner 40 + camera, except
// on listed images, where it finds nothing; throws on `throw_on`; reports id
// `bad_id` on frame 7 when it is not 0. Records the times it was handed.
struct StubDetectorConfig {
    std::set<std::pair<int, int>> fail_on;
    std::pair<int, int> throw_on{-1, -1};
    std::int32_t bad_id = 0;
    std::mutex mutex;
    std::multiset<std::int64_t> handed_times;
};

class StubDetector : public calibcore::AbstractCalibrationPattern {
public:
    explicit StubDetector(StubDetectorConfig& config) : config_(config) {}
    void detect_corners(const DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected,
        std::int64_t timestamp_ns, std::int32_t cam_index) override {
        const int frame = (*image.image)(0, 0), camera = (*image.image)(1, 0);
        EXPECT_EQ(camera, cam_index);
        {
            std::lock_guard<std::mutex> lock(config_.mutex);
            config_.handed_times.insert(timestamp_ns);
        }
        if (std::make_pair(frame, camera) == config_.throw_on) throw std::logic_error("detector broke");
        if (config_.fail_on.count({frame, camera})) return;
        detected.corner_positions.emplace_back(frame, camera);
        detected.corner_ids.push_back(frame == 7 && config_.bad_id != 0 ? config_.bad_id : (frame + camera) % 40);
        detected.radii.push_back(2.0);
        rejected.corner_positions.emplace_back(0, 0);
        rejected.corner_ids.push_back(40 + camera);
        rejected.radii.push_back(2.0);
    }
    std::vector<std::vector<std::int32_t>> grid_lines() const override { return {}; }

private:
    StubDetectorConfig& config_;
};

calibcore::CalibrationPattern stubPattern(StubDetectorConfig& config) {
    return calibcore::CalibrationPattern(std::vector<Eigen::Vector4d>(44, Eigen::Vector4d(0, 0, 0, 1)),
        [&config] { return std::make_unique<StubDetector>(config); });
}

struct DetectionRun {
    DetectedCornersMap detected, rejected;
    std::string out;
};

DetectionRun runDetection(calibcore::VioDataset& dataset, StubDetectorConfig& config, std::size_t threads = 10) {
    DetectionRun run;
    run.detected[FrameCameraKey{1, 0}] = DetectedCorners{};  // stale entries are cleared
    testing::internal::CaptureStdout();
    try {
        calibcore::detect_corners_parallel(dataset, stubPattern(config), run.detected, run.rejected, threads);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// 3 cameras, 50 frames, 4 failed and 2 missing images: one entry per
// image in each map under (frame time, camera), empty lists for the failed
// ones, the recorded times handed to the detector, progress for frame 1
// only and the summary over cameras × frames.
TEST(CornerDetectionParallel, OneEntryPerImageWithProgressAndFailures) {
    FrameListDataset dataset(50, 3, {{5, 1}, {20, 2}});
    StubDetectorConfig config;
    config.fail_on = {{0, 0}, {3, 2}, {17, 1}, {49, 0}};
    const DetectionRun run = runDetection(dataset, config);

    EXPECT_EQ(run.out, "\rCorner detection progress 2%\nFailed detections 4/150.\n");
    ASSERT_EQ(run.detected.size(), 148u);
    ASSERT_EQ(run.rejected.size(), 148u);
    for (int frame = 0; frame < 50; ++frame) {
        for (int cam = 0; cam < 3; ++cam) {
            const FrameCameraKey key{dataset.image_timestamps()[std::size_t(frame)], cam};
            if (frame == 5 && cam == 1) {
                EXPECT_EQ(run.detected.count(key), 0u);
                continue;
            }
            if (frame == 20 && cam == 2) continue;
            const DetectedCorners& d = run.detected.at(key);
            if (config.fail_on.count({frame, cam})) {
                EXPECT_TRUE(d.corner_positions.empty());
                EXPECT_TRUE(d.corner_ids.empty());
            } else {
                ASSERT_EQ(d.corner_ids.size(), 1u);
                EXPECT_EQ(d.corner_ids[0], (frame + cam) % 40);
                EXPECT_EQ(d.corner_positions[0], Eigen::Vector2d(frame, cam));
                EXPECT_EQ(run.rejected.at(key).corner_ids, std::vector<std::int32_t>{40 + cam});
            }
        }
    }
    std::multiset<std::int64_t> expected_times;
    for (int frame = 0; frame < 50; ++frame) {
        for (int cam = 0; cam < 3; ++cam) {
            if ((frame == 5 && cam == 1) || (frame == 20 && cam == 2)) continue;
            expected_times.insert(dataset.recorded_timestamps()[std::size_t(frame)]);
        }
    }
    EXPECT_EQ(config.handed_times, expected_times);
    EXPECT_EQ(live_images.load(), 0);
}

// Progress at frames 1, 101, 201 of 250 (not for a frame whose camera 0
// has no image): in queue order with one worker; with ten, workers finish
// out of order and a lower progress than one already printed is left out.
// A dataset without frames prints only the line end.
TEST(CornerDetectionParallel, ProgressLinesAndEmptyDataset) {
    {
        FrameListDataset dataset(250, 2, {{101, 0}});
        StubDetectorConfig config;
        const DetectionRun run = runDetection(dataset, config, 1);
        EXPECT_EQ(run.out, "\rCorner detection progress 0%\rCorner detection progress 80%\n");
        EXPECT_EQ(run.detected.size(), 499u);
    }
    for (int round = 0; round < 20; ++round) {
        FrameListDataset dataset(250, 2, {{101, 0}});
        StubDetectorConfig config;
        const std::string out = runDetection(dataset, config).out;
        EXPECT_TRUE(out == "\rCorner detection progress 0%\rCorner detection progress 80%\n" ||
            out == "\rCorner detection progress 80%\n")
            << out;
    }
    {
        FrameListDataset dataset(0, 2);
        StubDetectorConfig config;
        const DetectionRun run = runDetection(dataset, config);
        EXPECT_EQ(run.out, "\n");
        EXPECT_TRUE(run.detected.empty());
        EXPECT_TRUE(run.rejected.empty());
    }
}

// The queue is bounded by the workers: with 3 workers and 2 cameras, at
// most 3 queued + 3 in detection + the producer's frame are alive at once.
TEST(CornerDetectionParallel, HoldsFewImagesAtOnce) {
    most_live_images = 0;
    FrameListDataset dataset(300, 2);
    StubDetectorConfig config;
    const DetectionRun run = runDetection(dataset, config, 3);
    EXPECT_EQ(run.detected.size(), 600u);
    EXPECT_LE(most_live_images.load(), 3 + 3 + 2);
    EXPECT_EQ(live_images.load(), 0);
}

// A detector that throws, a detection with an id outside the target and a
// dataset that cannot read a frame: the call ends (every thread joined) and
// rethrows the error; nothing ends the process.
TEST(CornerDetectionParallel, ContainsWorkerAndDatasetFailures) {
    {
        FrameListDataset dataset(200, 2);
        StubDetectorConfig config;
        config.throw_on = {30, 1};
        EXPECT_THROW(
            {
                try {
                    runDetection(dataset, config);
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "detector broke");
                    throw;
                }
            },
            std::logic_error);
        EXPECT_LT(config.handed_times.size(), 400u);
    }
    {
        FrameListDataset dataset(20, 1);
        StubDetectorConfig config;
        config.bad_id = 44;
        testing::internal::CaptureStderr();
        EXPECT_THROW(
            {
                try {
                    runDetection(dataset, config);
                } catch (const std::runtime_error& e) {
                    EXPECT_THAT(e.what(), testing::HasSubstr("gave corner id 44 of a target with 44 corners"));
                    throw;
                }
            },
            std::runtime_error);
        testing::internal::GetCapturedStderr();
    }
    {
        FrameListDataset dataset(40, 2, {}, 25);
        StubDetectorConfig config;
        EXPECT_THROW(runDetection(dataset, config), std::runtime_error);
    }
    EXPECT_EQ(live_images.load(), 0);
}

// No worker would ever take a job: refused before anything is read.
TEST(CornerDetectionParallel, ZeroThreadsAreRefused) {
    FrameListDataset dataset(5, 2);
    StubDetectorConfig config;
    testing::internal::CaptureStderr();
    std::string thrown = "<no error>";
    try {
        runDetection(dataset, config, 0);
    } catch (const std::invalid_argument& e) {
        thrown = e.what();
    }
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "Quorvane ERROR: Corner detection needs at least one thread, not 0.\n");
    EXPECT_EQ(thrown, "Quorvane Corner detection needs at least one thread, not 0.");
    EXPECT_TRUE(config.handed_times.empty());
}

}  // namespace
