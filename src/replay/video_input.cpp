/*
 * Chooses the frame source by config.preload alone and passes the whole configuration to that
 * builder.
 */
#include "replay/video_input.hpp"

#include "replay/preloaded_video_input.hpp"
#include "replay/queued_video_input.hpp"

namespace odometry {

std::unique_ptr<VideoInput> VideoInput::build(const VideoInputConfig& config) {
    if (config.preload) return PreloadedVideoInput::build(config);
    return QueuedVideoInput::build(config);
}

}  // namespace odometry
