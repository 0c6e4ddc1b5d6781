// The AprilGrid target: tag_rows × tag_cols tags of side tag_size metres,
// tag_spacing · tag_size apart. The tag in row r and column c has id
// t = r · tag_cols + c; with step = tag_size · (1 + tag_spacing),
// x0 = c · step, y0 = r · step, its corners 4t .. 4t + 3 lie at (x0, y0),
// (x0 + s, y0), (x0 + s, y0 + s), (x0, y0 + s) in the plane z = 0. Its
// further points are the centres of the gaps' crossings, (c · step − g/2,
// r · step − g/2) for r = 0 .. tag_rows and c = 0 .. tag_cols, g = step − s.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_APRILGRID_PATTERN_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_APRILGRID_PATTERN_HPP

#include "calibcore/calibration/calibration_pattern.hpp"

namespace calibcore {

// The target with its corners; its detectors make an AprilGridTagDetector
// for each image. Its grid lines: for every tag row, the ids 4t and 4t + 1
// of its tags in column order (their bottom edges), then for every tag row
// the ids 4t + 2 and 4t + 3 likewise (their top edges). Refuses a grid
// without tags, one of more tags than the family has (before allocating
// anything) and a size or spacing that is not positive and finite (spacing
// may be 0) with std::invalid_argument naming the key, after the tool's
// "Quorvane ERROR:" line.
CalibrationPattern make_aprilgrid_pattern(int tag_cols, int tag_rows, double tag_size, double tag_spacing);

}  // namespace calibcore

#endif
