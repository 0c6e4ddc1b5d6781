/*
 * Turns a decoded 8-bit grey or three-channel frame into the calibration's 16-bit grey image,
 * optionally blanking a frame that tracker::bitmapsEqual matches with the previous one.
 */
#include "calibtool/dataset/image_conversion.hpp"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "tracker/kernels/image_utilities.hpp"

namespace quorvane {
namespace calibration {

std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> convertFrame(
    const cv::Mat& frame, cv::Mat& previous, double duplicateThreshold) {
    cv::Mat grey;
    if (frame.type() == CV_8UC3) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    } else if (frame.type() == CV_8UC1) {
        grey = frame.clone();
    } else {
        throw std::invalid_argument("Quorvane error: camera frames must be 8-bit grey or three-channel images");
    }
    if (duplicateThreshold >= 0) {
        if (tracker::bitmapsEqual(grey, previous, duplicateThreshold)) {
            // A repeat becomes black, and previous stays as it was.
            grey.setTo(0);
        } else {
            previous = grey.clone();
        }
    }
    auto image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        // A shift by 8 maps 255 to 65280.
        for (int x = 0; x < grey.cols; ++x) (*image)(x, y) = static_cast<std::uint16_t>(row[x] << 8);
    }
    return image;
}

}  // namespace calibration
}  // namespace quorvane
