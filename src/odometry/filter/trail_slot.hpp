// A pose of the filter as its operations index it, made from a track-store
// frame index.
//
// The filter indexes poses −1 (the current pose) and 0 .. cameraTrailLength −
// 1 (trail slots, 0 the newest). The track store (and every observation list
// taken from it) keeps its frames one ahead: frame index 0 is the frame being
// processed, whose pose is the filter's current pose, and frame index k ≥ 1
// is trail slot k − 1. This type is the one place that converts between the
// two conventions.
#ifndef QUORVANE_ODOMETRY_FILTER_TRAIL_SLOT_HPP
#define QUORVANE_ODOMETRY_FILTER_TRAIL_SLOT_HPP

namespace odometry {

class TrailSlot {
public:
    // The pose of track-store frame `frameIndex` (0: the current pose).
    static constexpr TrailSlot ofStoreFrame(int frameIndex) { return TrailSlot(frameIndex - 1); }
    // The filter's pose index `pose` (−1 the current pose).
    static constexpr TrailSlot ofPose(int pose) { return TrailSlot(pose); }

    // The filter's pose index: −1 or a trail slot.
    constexpr int pose() const { return pose_; }
    // The track-store frame index of the pose.
    constexpr int storeFrame() const { return pose_ + 1; }

private:
    explicit constexpr TrailSlot(int pose) : pose_(pose) {}

    int pose_;
};

}  // namespace odometry

#endif
