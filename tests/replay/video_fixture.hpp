// Helpers of the video tests: test frames, ffmpeg availability, stand-in
// programs on PATH and videos encoded by ffmpeg.
#ifndef QUORVANE_TESTS_REPLAY_VIDEO_FIXTURE_HPP
#define QUORVANE_TESTS_REPLAY_VIDEO_FIXTURE_HPP

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/smooth_image.hpp"
#include "common/stand_in_program.hpp"
#include "replay_fixture.hpp"
#include "util/process.hpp"

namespace test {

// `count` frames of a smooth pattern moving one pixel per frame, of OpenCV
// type `type` (8-bit patterns scaled by 257 for 16 bits, plus the frame index
// so neighbouring frames differ in every pixel).
inline std::vector<cv::Mat> movingFrames(int width, int height, int count, int type = CV_8UC1) {
    const cv::Mat pattern = smoothImage(width + count, height, CV_MAT_CN(type));
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        cv::Mat frame = pattern(cv::Rect(i, 0, width, height)).clone();
        if (CV_MAT_DEPTH(type) == CV_16U) frame.convertTo(frame, type, 257, i);
        frames.push_back(frame);
    }
    return frames;
}

// Encodes packed frames of `pixelFormat` with ffmpeg into `path` (codec
// arguments after "-c:v").
inline void encodeVideo(const std::vector<cv::Mat>& frames, const std::string& pixelFormat,
    const std::vector<std::string>& codec, const std::string& path) {
    TempFolder scratch;
    std::string raw;
    for (const cv::Mat& frame : frames)
        raw.append(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
    writeFile(scratch / "frames.raw", raw);
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt",
        pixelFormat, "-s", std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows), "-r", "30", "-i",
        scratch / "frames.raw", "-c:v"};
    arguments.insert(arguments.end(), codec.begin(), codec.end());
    arguments.push_back(path);
    util::runCommand(arguments);
}

}  // namespace test

#endif
