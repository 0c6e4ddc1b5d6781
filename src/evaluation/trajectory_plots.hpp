// Pictures of a run against the truth, drawn with OpenCV and written as PNG:
// the top view of both paths, the error over time and the height over time.
// Colours come from Okabe and Ito's palette, which readers with the common
// colour blindnesses tell apart; the truth is drawn as a wide light band under
// the estimate's thin dark line, so it shows wherever the two lie together.
// Frames that are not TRACKING (INIT or LOST outputs, and frames without an
// output between two compared frames) are marked in every picture, and the
// estimate's line is broken where frames have no output. Each writer throws
// std::runtime_error when the file cannot be written.
#ifndef QUORVANE_EVALUATION_TRAJECTORY_PLOTS_HPP
#define QUORVANE_EVALUATION_TRAJECTORY_PLOTS_HPP

#include <string>

#include "evaluation/trajectory_error.hpp"

namespace evaluation {

// World x to the right, y up, one scale for both, in metres, with the start
// and the end of the path marked.
void writeTopView(const AlignedError& error, const std::string& path);

// Two panels over time (s): the position error after the alignment (m) and
// the rotation error (degrees).
void writeErrorOverTime(const AlignedError& error, const std::string& path);

// The true and the aligned estimated height (world z, m) over time (s).
void writeHeightOverTime(const AlignedError& error, const std::string& path);

}  // namespace evaluation

#endif
