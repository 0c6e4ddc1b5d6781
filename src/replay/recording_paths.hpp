// Paths that a recording names (a lidar line's "dataFile", a frame entry's
// "descriptorPath"): relative to the recording folder, and never outside it.
#ifndef QUORVANE_REPLAY_RECORDING_PATHS_HPP
#define QUORVANE_REPLAY_RECORDING_PATHS_HPP

#include <string>

namespace odometry {

// True when `relative` names something below the folder by its text alone:
// not empty, not absolute, no ".." component, no NUL or backslash.
bool staysInsideRecording(const std::string& relative);

// The path of `relative` inside `folder` (util::joinPath), or empty when it
// leaves the folder: by its text (staysInsideRecording), or, when it exists,
// through a symbolic link that resolves outside the resolved folder.
std::string recordingFilePath(const std::string& folder, const std::string& relative);

}  // namespace odometry

#endif
