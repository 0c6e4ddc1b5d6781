// A decoder of one camera's recorded frames.
#ifndef QUORVANE_REPLAY_READER_HPP
#define QUORVANE_REPLAY_READER_HPP

#include <memory>

#include <opencv2/core/mat.hpp>

#include "replay/video_input_config.hpp"

namespace odometry {

class Reader {
public:
    virtual ~Reader() = default;
    // Decodes the next frame into `image` (reallocated when its size or type
    // differs); false at the end.
    virtual bool readFrame(cv::Mat& image) = 0;
    // The source could be opened.
    virtual bool isOpen() = 0;
    virtual void resolution(int& width, int& height) = 0;
    // The frame rate, when known.
    virtual bool fps(double& fps) = 0;
    // The quorvane::ColorFormat code of the decoded frames.
    virtual bool colorFormat(int& colorFormat) = 0;

    // An ImageReader for a frame folder, else an FFMpegReader; throws "Only
    // ImageReader is supported in this build." for a video without `ffmpeg`
    // and "Could not open video: <path>" when the reader did not open.
    static std::unique_ptr<Reader> build(const VideoInputConfig& config);
};

}  // namespace odometry

#endif
