// Where a recording keeps a camera's frames.
#ifndef QUORVANE_REPLAY_FIND_RECORDING_VIDEO_HPP
#define QUORVANE_REPLAY_FIND_RECORDING_VIDEO_HPP

#include <string>

namespace odometry {

// Camera `cameraIndex`'s video in `folder`: "data" (camera 0) or "data"
// followed by cameraIndex + 1, with the first of the extensions ts, mov, avi,
// mp4, mkv, bin whose file opens (isImageFolder false); else the frame folder
// "frames<cameraIndex + 1>" when its 00000000.png opens (isImageFolder true);
// else empty.
std::string findRecordingVideo(const std::string& folder, int cameraIndex, bool& isImageFolder);

}  // namespace odometry

#endif
