// The image stages of a replay, through the replay over an engine that
// writes down its calls: preloaded frames shared by two passes over the
// recording are never edited in place (rotation, stereo intensity matching),
// the placeholder of a frame recorded without a bitmap takes the delivered
// size, only every N-th frame keeps its images, and every frame line gets
// its own images by its number, past a damaged line and frames recorded
// without a bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "replay_driver/replay_harness.hpp"

namespace {

// Two grey cameras of textured 64 x 48 PNG frames (camera 1 darker), and
// frames lines; `missing` marks frame numbers whose camera 1 was recorded
// without a bitmap.
void writeStereoRecording(const test::Folder& folder, int frames, const std::vector<int>& missing = {}) {
    folder.write("calibration.json", test::smallCalibration());
    std::string lines = R"({"version": "1.0.0"})"
                        "\n";
    for (int n = 0; n < frames; ++n) {
        std::string entries;
        for (int c = 0; c < 2; ++c) {
            cv::Mat image(48, 64, CV_8UC1);
            cv::randu(image, 0, 200 - 80 * c);
            char name[64];
            std::snprintf(name, sizeof(name), "/frames%d/%08d.png", c + 1, n);
            folder.write(std::string(name).substr(1), "");
            cv::imwrite(folder.path() + name, image);
            bool isMissing = false;
            if (c == 1) {
                for (const int m : missing) isMissing = isMissing || m == n;
            }
            entries += std::string(c ? ", " : "") + R"({"cameraInd": )" + std::to_string(c) +
                R"(, "colorFormat": "gray", "width": 64, "height": 48)" +
                (isMissing ? R"(, "missingBitmap": true})" : "}");
        }
        lines += R"({"time": )" + std::to_string(0.1 * n) + R"(, "number": )" + std::to_string(n) + R"(, "frames": [)" +
            entries + "]}\n";
    }
    folder.write("data.jsonl", lines);
}

struct Seen {
    int width = 0, height = 0;
    double sum0 = 0, sum1 = 0;
    int entryWidth = 0, entryHeight = 0;  // of frame entry 0
    bool operator==(const Seen& o) const {
        return width == o.width && height == o.height && sum0 == o.sum0 && sum1 == o.sum1;
    }
};

TEST(ImageFilters, PreloadedFramesAreNotEditedInPlaceAcrossRepeats) {
    test::Folder folder;
    writeStereoRecording(folder, 3);
    test::FakeReplay replay = test::fakeReplay(folder.path(),
        "videoPreload: true\ninputRepeatCount: 2\nimageRotation: [1, 1]\nstereoIntensityMatching: true\n");
    std::vector<Seen> seen;
    replay.replay->setRawSampleCallback([&](const odometry::InputSample& sample) {
        if (!sample.frames || !sample.images) return;
        const cv::Mat& left = sample.images->at(0)->asMat();
        const cv::Mat& right = sample.images->at(1)->asMat();
        const odometry::InputSample::Frame& entry = sample.frames->at(0);
        seen.push_back({left.cols, left.rows, cv::sum(left)[0], cv::sum(right)[0], entry.width, entry.height});
    });
    replay.replay->runReplay();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(seen[k].width, 48);  // rotated a quarter turn
        EXPECT_EQ(seen[k].height, 64);
        EXPECT_EQ(seen[k].entryWidth, 48) << "the entry's size turns with its image";
        EXPECT_EQ(seen[k].entryHeight, 64);
        EXPECT_TRUE(seen[k] == seen[k + 3]) << "frame " << k << " differs on the second pass";
        // Matched: the darker camera now has the brighter one's mean.
        EXPECT_NEAR(seen[k].sum1 / seen[k].sum0, 1.0, 0.02);
    }
}

// Temporal matching: every frame is matched to the previous matched one
// (not to the first), so with factor ½ its deviation moves halfway to the
// previous one's, σ' = (σ + σ'₋)/2, and its mean to μ' = ½·μ·σ'/σ + ½·μ'₋.
TEST(ImageFilters, TemporalIntensityMatchingFollowsThePreviousMatchedFrame) {
    test::Folder folder;
    folder.write("calibration.json", test::smallCalibration());
    std::string lines = "{\"version\": \"1.0.0\"}\n";
    std::vector<double> rawMeans, rawDeviations;
    for (int n = 0; n < 4; ++n) {
        cv::Mat image(48, 64, CV_8UC1);
        cv::randu(image, 20 * n, 120 + 40 * n);
        cv::Scalar mean, deviation;
        cv::meanStdDev(image, mean, deviation);
        rawMeans.push_back(mean[0]);
        rawDeviations.push_back(deviation[0]);
        char name[64];
        std::snprintf(name, sizeof(name), "/frames1/%08d.png", n);
        folder.write(std::string(name).substr(1), "");
        cv::imwrite(folder.path() + name, image);
        lines += R"({"time": )" + std::to_string(0.1 * n) + R"(, "number": )" + std::to_string(n) +
            R"(, "frames": [{"cameraInd": 0, "colorFormat": "gray", "width": 64, "height": 48}]})" + "\n";
    }
    folder.write("data.jsonl", lines);
    test::FakeReplay replay = test::fakeReplay(folder.path(), "useStereo: false\nintensityMatchingFactor: 0.5\n");
    std::vector<double> means, deviations;
    replay.replay->setRawSampleCallback([&](const odometry::InputSample& sample) {
        if (!sample.frames || !sample.images) return;
        cv::Scalar mean, deviation;
        cv::meanStdDev(sample.images->at(0)->asMat(), mean, deviation);
        means.push_back(mean[0]);
        deviations.push_back(deviation[0]);
        EXPECT_EQ(sample.frames->at(0).colorFormat, quorvane::ColorFormat::GRAY);
    });
    replay.replay->runReplay();
    ASSERT_EQ(means.size(), 4u);
    double previousMean = rawMeans[0], previousDeviation = rawDeviations[0];
    for (std::size_t k = 0; k < 4; ++k) {
        const double deviation = 0.5 * (rawDeviations[k] + previousDeviation);
        const double mean = 0.5 * rawMeans[k] * deviation / rawDeviations[k] + 0.5 * previousMean;
        EXPECT_NEAR(means[k], mean, 1.0) << k;
        EXPECT_NEAR(deviations[k], deviation, 1.0) << k;
        previousMean = means[k];
        previousDeviation = deviations[k];
    }
}

// Frames resized to 32 pixels wide: a frame recorded without a bitmap gets a
// black image of the delivered size, like its neighbours.
TEST(ImageFilters, MissingBitmapPlaceholderHasTheDeliveredSize) {
    test::Folder folder;
    writeStereoRecording(folder, 3, {1});
    test::FakeReplay replay = test::fakeReplay(folder.path(), "targetFrameWidth: [32]\n");
    std::vector<Seen> seen;
    replay.replay->setRawSampleCallback([&](const odometry::InputSample& sample) {
        if (!sample.frames || !sample.images) return;
        const cv::Mat& right = sample.images->at(1)->asMat();
        seen.push_back({right.cols, right.rows, 0, cv::sum(right)[0]});
    });
    replay.replay->runReplay();
    const std::vector<std::string> frames = replay.calls("addStereoFrames");
    ASSERT_EQ(frames.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(frames[static_cast<std::size_t>(n)],
            "addStereoFrames t=" + std::string(n ? (n == 1 ? "0.1" : "0.2") : "0") +
                " 32x24 images=2 fmt=1 tag=" + std::to_string(n));
    }
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& image : seen) {
        EXPECT_EQ(image.width, 32);
        EXPECT_EQ(image.height, 24);
    }
    EXPECT_EQ(seen[1].sum1, 0.0);
    EXPECT_GT(seen[0].sum1, 0.0);
}

TEST(ImageFilters, KeyframeBitmapsKeepEveryNthFramesImages) {
    test::Folder folder;
    writeStereoRecording(folder, 7);
    test::FakeReplay keyframes =
        test::fakeReplay(folder.path(), "trackerFrameSetInput: true\n", [](api::ReplayBuilderData& data) {
            data.arguments = {"replay", "-keyframeBitmapFilter=3"};
        });
    keyframes.replay->runReplay();
    const std::vector<std::string> sets = keyframes.calls("addTrackerFrameSet");
    ASSERT_EQ(sets.size(), 7u);
    for (std::size_t n = 0; n < 7; ++n) {
        const bool kept = n % 3 == 0;
        EXPECT_NE(sets[n].find(kept ? "bitmap=1" : "bitmap=0"), std::string::npos) << sets[n];
    }
}

// The grey level of camera c's image of frame line n.
int frameLevel(int n, int c) { return 10 + 7 * n + 100 * c; }

// Two cameras of uniform 16 x 12 images, each of its frame's level; frame
// lines 0 to frames-1, line `damaged` cut short (a damaged line), camera 1
// of the frames in `missing` recorded without a bitmap (so its stream holds
// no image for them).
void writeNumberedRecording(const test::Folder& folder, int frames, int damaged, const std::vector<int>& missing) {
    folder.write("calibration.json", test::smallCalibration());
    std::string lines = "{\"version\": \"1.0.0\"}\n";
    int written[2] = {0, 0};
    for (int n = 0; n < frames; ++n) {
        std::string entries;
        for (int c = 0; c < 2; ++c) {
            const bool isMissing = c == 1 && std::find(missing.begin(), missing.end(), n) != missing.end();
            if (!isMissing) {
                char name[64];
                std::snprintf(name, sizeof(name), "frames%d/%08d.png", c + 1, written[c]++);
                folder.write(name, "");
                cv::imwrite(folder / name, cv::Mat(12, 16, CV_8UC1, cv::Scalar(frameLevel(n, c))));
            }
            entries += std::string(c ? ", " : "") + R"({"cameraInd": )" + std::to_string(c) +
                R"(, "colorFormat": "gray", "width": 16, "height": 12)" +
                (isMissing ? R"(, "missingBitmap": true})" : "}");
        }
        const std::string line = R"({"time": )" + std::to_string(0.1 * n) + R"(, "number": )" + std::to_string(n) +
            R"(, "frames": [)" + entries + "]}";
        lines += (n == damaged ? line.substr(0, line.size() / 2) : line) + "\n";
    }
    folder.write("data.jsonl", lines);
}

TEST(ImageFilters, FramesAreTakenByTheirNumberPastADamagedLineAndMissingBitmaps) {
    test::Folder folder;
    writeNumberedRecording(folder, 12, 4, {7});
    for (const char* mode :
        {"videoPreload: false\n", "videoPreload: false\nvideoReadAhead: false\n", "videoPreload: true\n"}) {
        test::FakeReplay replay = test::fakeReplay(folder.path(), mode);
        std::vector<int> numbers;
        std::vector<std::pair<int, int>> levels;
        replay.replay->setRawSampleCallback([&](const odometry::InputSample& sample) {
            if (!sample.frames || !sample.images) return;
            numbers.push_back(sample.frameNumber);
            levels.push_back({sample.images->at(0)->asMat().at<std::uint8_t>(0, 0),
                sample.images->at(1)->asMat().at<std::uint8_t>(0, 0)});
        });
        testing::internal::CaptureStderr();
        replay.replay->runReplay();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11})) << mode;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            const int n = numbers[k];
            // Frame 7's camera 1 is the black placeholder.
            EXPECT_EQ(levels[k], std::make_pair(frameLevel(n, 0), n == 7 ? 0 : frameLevel(n, 1)))
                << mode << "frame " << n;
        }
    }
}

}  // namespace
