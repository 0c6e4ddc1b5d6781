// Calibration targets from their JSON description: an AprilTag grid
// ("aprilgrid" or "tagCols"), a checkerboard, an asymmetric circle grid, a
// custom target ("custom": 3-D features and per-image detections) and an
// external checkerboard ("ext_checker": checkerboard corners, per-image
// detections). The description text is searched as plain text in the order
// "checkerboard", "custom", "ext_checker", "aprilgrid"/"tagCols",
// "circlegrid"; the first hit decides the kind, which then reads its keys.
#ifndef QUORVANE_CALIBTOOL_TARGETS_CALIBRATION_TARGETS_HPP
#define QUORVANE_CALIBTOOL_TARGETS_CALIBRATION_TARGETS_HPP

#include <memory>
#include <string>

#include "calibcore/calibration/calibration_pattern.hpp"

namespace quorvane {
namespace calibration {

// The target of `description` with its 3-D corners and a detector factory.
// A missing key or a value of the wrong type (an integer key holding 6.0)
// raises the JSON library's error; text that is not JSON and a number beyond
// double's range are the tool's error "<source>: <reason>" naming the field
// (`source` is the file the description came from); a text naming no kind
// is the tool's error
// "Unknown calibration pattern type"; "kind" other than "custom" or
// "ext_checker" for those kinds is the tool's error
// "Calibration pattern kind must be <kind>". Custom and external targets
// print "Duplicate timestamp <ns> (cam <c>) in custom calibration target!"
// to standard error for a repeated (time, camera) image (the later wins);
// the external checkerboard prints "Found <n> frames" to standard output.
std::shared_ptr<calibcore::CalibrationPattern> makeCalibrationPattern(
    const std::string& description, const std::string& source = "the calibration target description");

}  // namespace calibration
}  // namespace quorvane

#endif
