// The public frame set of a key frame as the mapper hands it out: the
// key frame's camera frames (images shared, not copied) with the depth
// alignment and undistortion services. Their aligners and undistorters live
// in caches shared by every frame set of one mapper, keyed by camera; an
// entry is rebuilt when a frame's size or depth camera differs from what it
// was built for. Not locked: a mapper's outputs are used from one thread at
// a time.
#ifndef QUORVANE_SLAM_MAPPER_OUTPUT_FRAME_SET_WRAPPER_HPP
#define QUORVANE_SLAM_MAPPER_OUTPUT_FRAME_SET_WRAPPER_HPP

#include <map>
#include <memory>

#include <quorvane/mapping.hpp>

#include "slam/mapper_output/aligner.hpp"
#include "slam/mapper_output/key_frame_undistorter.hpp"

namespace slam {

// Keyed by the camera's address; every entry holds its camera, so an address
// is not reused while its entry lives.
using AlignerCache = std::map<const quorvane::Camera*, std::shared_ptr<Aligner>>;
using UndistorterCache = std::map<const quorvane::Camera*, std::shared_ptr<Undistorter>>;

struct KeyFrameMotion {
    quorvane::Vector3d angularVelocity{0.0, 0.0, 0.0};
    quorvane::Vector3d velocity{0.0, 0.0, 0.0};
};

class FrameSetWrapper : public quorvane::mapping::FrameSet {
public:
    // `depthAligned`: the depth frame is already in the primary camera's
    // coordinates. The caches must not be null.
    FrameSetWrapper(bool depthAligned, std::shared_ptr<AlignerCache> aligners,
        std::shared_ptr<UndistorterCache> undistorters, const KeyFrameMotion& motion);

    // Throws "Quorvane error: getAlignedDepthFrame called with null target",
    // "... with null depth frame" (no depth frame or no depth image), "...
    // with target frame without image or camera", "... with depth frame
    // without camera or depth scale" (a scale that is not positive).
    std::shared_ptr<const quorvane::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const quorvane::mapping::Frame>& target) const override;
    // Throws "Quorvane error: getUndistortedFrame called with null
    // distortedFrame" for a null frame or one without an image or camera.
    std::shared_ptr<const quorvane::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const quorvane::mapping::Frame>& distortedFrame) const override;

    // A frame set with the same flag, caches and motion whose frames are new
    // records copied from these (images shared).
    std::shared_ptr<FrameSetWrapper> copy() const;

    bool depthAligned() const { return depthAligned_; }
    const KeyFrameMotion& motion() const { return motion_; }

private:
    bool depthAligned_;
    std::shared_ptr<AlignerCache> aligners_;
    std::shared_ptr<UndistorterCache> undistorters_;
    KeyFrameMotion motion_;
};

}  // namespace slam

#endif
