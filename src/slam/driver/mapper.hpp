// slam::Mapper: how the classic SLAM driver publishes its map to the user as
// quorvane::mapping::MapperOutput records. All calls come from the SLAM
// thread: addKeyFrame for every committed key frame; updateKeyFrames,
// setMesh and triggerCallback(false) at the end of each step; at shutdown
// updateKeyFrames, triggerCallback(true) and waitForFinalOutput.
#ifndef QUORVANE_SLAM_DRIVER_MAPPER_HPP
#define QUORVANE_SLAM_DRIVER_MAPPER_HPP

#include <functional>
#include <memory>

#include <quorvane/mapping.hpp>

#include "slam/map/map.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/output_processor.hpp"

namespace reconstruction {
class StoredMesh;
}

namespace slam {

class Mapper {
public:
    // Sees every output before the output processor does; may be empty. A
    // mesh it publishes with setMesh rides on that output.
    using Hook = std::function<void(std::shared_ptr<quorvane::mapping::MapperOutput>)>;

    virtual ~Mapper() = default;

    // Adds the committed key frame's public view.
    virtual void addKeyFrame(const Map& map, const KeyFrame& keyFrame, const tracker::FrameSet& frameSet) = 0;
    // Refreshes the views of moved key frames and drops removed ones.
    virtual void updateKeyFrames(const Map& map) = 0;
    // The mesh the next outputs carry; null for none. Only the engine's own
    // mesh record is published (another kind leaves the mesh as it was).
    virtual void setMesh(std::shared_ptr<reconstruction::StoredMesh> mesh) = 0;
    // Builds one output and hands it to the hook and to the output processor.
    virtual void triggerCallback(bool finalMap) = 0;
    // Returns once the output triggered with finalMap has been delivered.
    virtual void waitForFinalOutput() = 0;

    // The mapper that consumes the driver's calls. Until the mapping outputs
    // are built it keeps nothing and delivers nothing (`outputProcessor` may
    // be null, `hook` empty).
    static std::unique_ptr<Mapper> build(
        api::OutputProcessor* outputProcessor, Hook hook, const tracker::FrameSet& firstFrameSet);
};

}  // namespace slam

#endif
