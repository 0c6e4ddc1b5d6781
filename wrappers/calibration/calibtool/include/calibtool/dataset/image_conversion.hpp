// A decoded camera frame as the calibration engine's 16-bit grey image.
#ifndef QUORVANE_CALIBTOOL_DATASET_IMAGE_CONVERSION_HPP
#define QUORVANE_CALIBTOOL_DATASET_IMAGE_CONVERSION_HPP

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "calibcore/records/calibration_records.hpp"

namespace quorvane {
namespace calibration {

// `frame` (8-bit, one channel, or three channels converted with OpenCV's
// BGR-to-grey weights: the decoders deliver rgb24, so red weighs 0.114) as a
// grey image whose pixels are the 8-bit values times 256. With a tolerance
// of 0 or more, an image equal to `previous` (tracker::bitmapsEqual) comes
// back all zero, and any other image becomes the new `previous`; a negative
// tolerance neither compares nor stores. Throws std::invalid_argument for
// other pixel types.
std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> convertFrame(
    const cv::Mat& frame, cv::Mat& previous, double duplicateThreshold);

}  // namespace calibration
}  // namespace quorvane

#endif
