// Helpers of the calibration tool's dataset tests: distinct grey frames,
// videos encoded losslessly by ffmpeg, recordings written by the engine's
// recorder, and PATH set to a folder of stand-in programs.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBTOOL_CALIBTOOL_FIXTURE_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBTOOL_CALIBTOOL_FIXTURE_HPP

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/smooth_image.hpp"
#include "common/stand_in_program.hpp"
#include "common/temp_folder.hpp"
#include "parameters/parameters.hpp"
#include "quorvane/types.hpp"
#include "recorder/recorder.hpp"
#include "util/process.hpp"

namespace calibtool_test {

// `count` grey frames of a smooth pattern moving by one pixel per frame, with
// the frame index added so that no two frames are equal.
inline std::vector<cv::Mat> greyFrames(int width, int height, int count, unsigned seed = 11) {
    const cv::Mat pattern = test::smoothImage(width + count, height, 1, seed);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        cv::Mat frame = pattern(cv::Rect(i, 0, width, height)) + cv::Scalar(i % 7);
        frames.push_back(frame);
    }
    return frames;
}

// Encodes each list of grey frames as one lossless (FFV1, gray) video stream
// of `path`, in list order; `extra` goes before the output path.
inline void encodeGreyStreams(const std::vector<std::vector<cv::Mat>>& streams, const std::string& path,
    const std::vector<std::string>& extra = {}) {
    test::TempFolder scratch;
    std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    for (std::size_t s = 0; s < streams.size(); ++s) {
        std::string raw;
        for (const cv::Mat& frame : streams[s]) raw.append(reinterpret_cast<const char*>(frame.data), frame.total());
        const std::string input = scratch.write("stream" + std::to_string(s) + ".raw", raw);
        const cv::Size size = streams[s][0].size();
        arguments.insert(arguments.end(),
            {"-f", "rawvideo", "-pix_fmt", "gray", "-s", std::to_string(size.width) + "x" + std::to_string(size.height),
                "-r", "10", "-i", input});
    }
    for (std::size_t s = 0; s < streams.size(); ++s) arguments.insert(arguments.end(), {"-map", std::to_string(s)});
    arguments.insert(arguments.end(), {"-c:v", "ffv1", "-pix_fmt", "gray"});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path);
    util::runCommand(arguments);
}

// One frame set of a recording: per camera its image, or none (an empty
// image: the camera's entry gets "missingBitmap").
struct RecordedFrameSet {
    double time = 0;
    std::vector<cv::Mat> images;
};

// A recorder that writes camera videos losslessly as grey FFV1 (data.mkv,
// data2.mkv, ...) and keeps every frame (no write buffer to drop from).
inline std::unique_ptr<recorder::Recorder> losslessRecorder(const std::string& folder) {
    odometry::Parameters parameters;
    parameters.odometry.recordingColorCodec = "ffv1";
    parameters.odometry.recordingPixelFormat = "gray";
    parameters.odometry.recordingUseWriteBuffer = false;
    return recorder::Recorder::build(folder, parameters);
}

inline void recordFrameSet(recorder::Recorder& recorder, const RecordedFrameSet& set) {
    std::vector<quorvane::InputFrame> frames(set.images.size());
    for (std::size_t c = 0; c < frames.size(); ++c) {
        const cv::Mat& image = set.images[c];
        frames[c].data = image.empty() ? nullptr : image.data;
        frames[c].width = image.cols;
        frames[c].height = image.rows;
        frames[c].colorFormat = quorvane::ColorFormat::GRAY;
    }
    quorvane::InputFrameSet frameSet;
    frameSet.frames = frames.data();
    frameSet.frameCount = frames.size();
    frameSet.time = set.time;
    recorder.recordFrameSet(frameSet, 10);
}

// PATH set to a new folder holding only the given shell scripts (name,
// body), for the lifetime of the object: the real ffmpeg and ffprobe are out
// of reach.
using Programs = std::vector<std::pair<std::string, std::string>>;

class StandInPath {
public:
    explicit StandInPath(const Programs& programs) {
        for (const auto& program : programs) {
            const std::string script = folder_.write(program.first, "#!/bin/sh\n" + program.second + "\n");
            chmod(script.c_str(), 0755);
        }
        path_ = std::make_unique<test::ScopedPath>(folder_.path());
    }

private:
    test::TempFolder folder_;
    std::unique_ptr<test::ScopedPath> path_;
};

}  // namespace calibtool_test

#endif
