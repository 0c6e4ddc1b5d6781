// The frames one synchronised camera trigger produced, with one time, one tag
// and a shared layout.
//
// Frame sets live in the front door's pool "FrameSet" and are reused: every
// fill (reset, setFromInputFrameSet, copyFrom) first puts the set into a
// defined state, vectors keep their capacity and frames are kept across uses.
// A set is filled and configured on one thread and then shared read-only,
// except for `time` and `frameNumber`, which the synchroniser writes.
//
// getVioFrames answers for every reader which frames the odometry processes.
// Index errors throw std::out_of_range and change nothing.
#ifndef QUORVANE_TRACKER_FRAMES_FRAME_SET_HPP
#define QUORVANE_TRACKER_FRAMES_FRAME_SET_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include <quorvane/types.hpp>

#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/frame_set_extras.hpp"
#include "tracker/records/tracker_debug.hpp"

namespace tracker {

class Camera;
class DepthFrame;
class Image;

class FrameSet {
public:
    // Per-set record kept by later stages; this layer only clears, copies and
    // destroys it.
    struct SideRecord {};

    using FrameList = std::vector<Frame*>;

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet&) = delete;
    FrameSet& operator=(const FrameSet&) = delete;

    std::shared_ptr<const FrameSetConfig> config;
    // Frame time, seconds; the synchroniser shifts it by the frame time shift.
    double time = 0;
    // Frame time as received, seconds.
    double receivedTime = 0;
    std::int32_t tag = -1;
    // Running number the synchroniser gives each accepted set.
    std::int32_t frameNumber = 0;
    // The front door's per-set record; destroyed with the set.
    std::unique_ptr<api::FrameSetExtras> extras;
    // Frame index = position in this vector.
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<SideRecord> sideRecords;
    // Primary and secondary tracker image of sets whose pictures come as
    // tracker images rather than as frame bitmaps.
    std::array<std::shared_ptr<Image>, 2> trackerImages;
    // The tracker's debugging output for this set; null unless the display
    // asks for one. Every fill drops it.
    std::unique_ptr<TrackerDebug> trackerDebug;

    // Fills. The frame count changes only through resize.
    void reset(double time, int tag, std::shared_ptr<const FrameSetConfig> config);
    void resize(std::size_t count);
    // count < 0: the input's frame count. std::out_of_range, with the set
    // unchanged, for a negative frame count or a count beyond the input.
    // The frames reference the input's pixels (Frame::setFromInputFrame):
    // whoever made the input keeps those pixels alive and unchanged until no
    // reader of this set remains. A set handed to odometry::Control is kept
    // after addFrameSet returns (see there); callers that cannot promise
    // that give each frame a clone of its bitmap before handing the set on.
    void setFromInputFrameSet(
        const quorvane::InputFrameSet& input, std::shared_ptr<const FrameSetConfig> config, int count = -1);
    // count < 0: the other set's frame count; std::out_of_range, with the set
    // unchanged, when count exceeds it.
    void copyFrom(const FrameSet& other, std::shared_ptr<const FrameSetConfig> config, int count = -1);

    // The frames the odometry processes (entries may be null), by the first
    // rule that applies: descriptor frames; the depth-feature frame; the
    // feature frame; the aligned pair; the unaligned pair; the image frames;
    // the tracker-image frames.
    void getVioFrames(FrameList& out) const;
    void selectVioFrames(FrameList& out) const { getVioFrames(out); }

    std::pair<Frame*, Frame*> getAlignedDepthPair() const;  // (image, depth)
    std::pair<Frame*, Frame*> getUnalignedDepthPair() const;
    bool hasAlignedDepthPair() const;
    bool hasUnalignedDepthPair() const;
    Frame* getDepthFeatureFrame() const;
    Frame* getFeatureFrame() const;
    bool hasDepthFeatureFrame() const;
    bool hasFeatureFrame() const;

    int getDescriptorKind() const;
    bool usesDerivedFrames() const { return getDescriptorKind() != 0; }
    void getDerivedFrames(FrameList& out) const;
    bool hasStereoFeatureFrames() const;
    void getStereoFeatureFrames(FrameList& out) const;

    // Filtered lists: valid non-depth frames with a bitmap (any, raw,
    // undistorted); null where a listed frame does not qualify.
    void getImageFrames(FrameList& out) const;
    void getUnflaggedImageFrames(FrameList& out) const;
    void getFlaggedImageFrames(FrameList& out) const;
    bool hasImageFrames() const;
    bool hasUnflaggedImageFrames() const;
    bool hasFlaggedImageFrames() const;
    bool hasAnyVioFrames() const;

    // Accessors of the SLAM side. `scratch` receives the getVioFrames result,
    // so repeated calls allocate nothing. With tracker images (the primary one
    // set) they answer from the images, with index 0 or 1.
    std::size_t frameCount(FrameList& scratch) const;
    const util::Bitmap* imageAt(std::size_t i, FrameList& scratch) const;
    const cv::Mat* bitmapAt(std::size_t i, FrameList& scratch) const;
    std::shared_ptr<util::Bitmap> imageCopyAt(std::size_t i) const;
    std::shared_ptr<util::Bitmap> colorBitmapAt(std::size_t i, FrameList& scratch) const;
    std::shared_ptr<const Camera> cameraAt(std::size_t i, FrameList& scratch) const;
    std::shared_ptr<DepthFrame> primaryDepthFrame(FrameList& scratch) const;
    bool hasDepth(FrameList& scratch) const;

private:
    const FrameSetConfig::Layout& layout() const;
    bool hasTrackerImages() const { return static_cast<bool>(trackerImages[0]); }
    const Image* trackerImageAt(std::size_t i) const;
    void validFramesAt(const std::vector<std::size_t>& indices, FrameList& out) const;
    std::pair<Frame*, Frame*> pairFrames(const DepthPair& pair) const;
    bool pairInRange(const DepthPair& pair) const;
};

}  // namespace tracker

#endif
