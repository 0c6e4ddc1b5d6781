/*
 * Locates one camera's recorded frames in a recording folder, trying video files in a fixed
 * extension order and then a folder of numbered PNGs.
 */
#include "replay/find_recording_video.hpp"

#include "util/error.hpp"
#include "util/files.hpp"

namespace odometry {

std::string findRecordingVideo(const std::string& folder, int cameraIndex, bool& isImageFolder) {
    isImageFolder = false;
    std::string base = util::joinPath(folder, "data");
    // Camera 0 uses plain "data", camera 1 "data2", camera 2 "data3"; the frame folder below
    // numbers camera 0 as "frames1".
    if (cameraIndex > 0) base += std::to_string(static_cast<long long>(cameraIndex) + 1);
    for (const char* extension : {"ts", "mov", "avi", "mp4", "mkv", "bin"}) {
        const std::string path = base + "." + extension;
        if (util::fileExists(path)) return path;
    }
    const std::string frames = util::format("%s/frames%lld", folder.c_str(), static_cast<long long>(cameraIndex) + 1);
    if (util::fileExists(util::format("%s/%08d.png", frames.c_str(), 0))) {
        isImageFolder = true;
        return frames;
    }
    return "";
}

}  // namespace odometry
