// Layout shared by the frame sets of one camera arrangement.
//
// One entry per frame position (size, IMU-to-camera transform, rolling
// shutter, undistortion source, overlap regions with the other frames) and the
// role lists and indices from which FrameSet::getVioFrames selects the frames
// the odometry processes. `configure` only ever extends a layout: entries are
// appended for new frame positions, role indices once set stay, and image
// lists only grow. The front door keeps a list of configurations and appends a
// clone whenever `configure` changed the newest one, so configurations held by
// frame sets never change again.
//
// Frames never read the layout's entries themselves but shared copies of
// them (sharedEntry): an entry that a later `configure` changes (a frame of
// another size) gets a new copy for the frames configured from then on,
// while the sets configured before, which another thread may be tracking,
// keep theirs unchanged. Entries that stay the same are shared, not copied.
#ifndef QUORVANE_TRACKER_FRAMES_FRAME_SET_CONFIG_HPP
#define QUORVANE_TRACKER_FRAMES_FRAME_SET_CONFIG_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;
class FrameSet;

// Rolling-shutter description of a camera or frame.
struct RollingShutter {
    double shutterRollTimeSeconds = 0;  // readout time
    bool rollingShutterLeftToRight = false;
};

// A region of frame `to`'s image that frame `from` also sees, in pixels of
// frame `to`.
struct OverlapRect {
    std::size_t from = 0;
    std::size_t to = 0;
    float x0 = 0;  // top-left corner
    float y0 = 0;
    float x1 = 0;  // bottom-right corner
    float y1 = 0;
};

enum FrameDescriptorKind : std::int32_t {
    DESCRIPTOR_NONE = 0,
    DESCRIPTOR_ORB = 1,
    DESCRIPTOR_FREAK = 2,
};

// An (image frame, depth frame) pair; set when both indices are >= 0.
struct DepthPair {
    std::int32_t image = -1;
    std::int32_t depth = -1;
    bool isSet() const { return image >= 0 && depth >= 0; }
};

class FrameSetConfig {
public:
    struct FrameEntry {
        std::int64_t frameIndex = -1;  // position in the frame set
        std::int32_t width = -1;       // refreshed by every configure
        std::int32_t height = -1;
        // IMU coordinates -> camera coordinates (camera_T_imu): the frame's own
        // transform when it has one, else its camera's calibration.
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        double shutterRollTimeSeconds = 0;
        bool rollingShutterLeftToRight = false;
        std::vector<std::uint64_t> layoutIds;  // the frame's ids when the entry was made
        bool undistorted = false;              // an undistorted copy of frame sourceIndex
        std::int32_t sourceIndex = -1;
        std::vector<OverlapRect> overlaps;  // `from` is this entry's frameIndex
    };

    // The layout proper. Frame indices are positions in a frame set's frames.
    struct Layout {
        // One per frame position, as the newest `configure` left them; frames
        // share copies of them (sharedEntry). Read and written only on the
        // thread that configures.
        std::deque<FrameEntry> entries;
        // Sorted indices of non-depth frames with a bitmap, undistorted or not.
        std::vector<std::size_t> undistortedImageFrames;
        std::vector<std::size_t> rawImageFrames;
        // The frames used for tracking: the undistorted list when not empty,
        // else the raw list.
        std::vector<std::size_t> imageFrames;
        DepthPair unalignedDepthPair;         // image and depth sizes differ
        DepthPair alignedDepthPair;           // equal sizes
        std::int32_t depthFeatureFrame = -1;  // first depth frame with a bitmap and features
        std::int32_t featureFrame = -1;       // first frame with features
        bool hasTrackerImageFrames = false;
        std::vector<std::size_t> trackerImageFrames;  // 0 or 1: frames backed by tracker images
        FrameDescriptorKind descriptorKind = DESCRIPTOR_NONE;
        std::vector<std::size_t> descriptorFrames;  // all frames when a kind is set
    };

    virtual ~FrameSetConfig();
    virtual void setUnalignedDepthPair(int image, int depth) = 0;
    virtual void setAlignedDepthPair(int image, int depth) = 0;
    virtual void setDepthFeatureFrame(int index) = 0;

    // Extends the layout for `frameSet` and points its frames at their
    // entries. The lists are the calibration's: camera index of every input
    // frame position, IMU-to-camera transform and rolling shutter per camera.
    // Throws "Quorvane error: Could not determine camera for frame at index
    // N." and "Quorvane error: Missing bitmaps and frame dimensions in
    // Frame." (entries made before the failure stay), std::out_of_range for
    // index lookups beyond the lists, and the internal checks 620, 663, 668,
    // 669 and 670.
    virtual void configure(FrameSet& frameSet, const std::vector<std::size_t>& frameToCameraInd,
        const std::vector<Eigen::Matrix4d>& imuToCamera, const std::vector<RollingShutter>& rollingShutters,
        const odometry::Parameters& parameters) = 0;

    // The entry of frame position i as frames share it: a copy of the
    // layout's entry, made anew only when that entry changed since the last
    // copy; frames holding an older copy keep it unchanged. std::out_of_range
    // beyond the entries.
    virtual std::shared_ptr<const FrameEntry> sharedEntry(std::size_t i) = 0;

    // Every field equal (floating values with ==, so NaN never compares equal).
    virtual bool equals(const FrameSetConfig& other) const = 0;

    // Told the configuration before this one; nothing to do in this layout.
    virtual void notePrevious(const FrameSetConfig& previous) = 0;

    virtual const Layout& layout() const = 0;

    // An empty layout.
    static std::unique_ptr<FrameSetConfig> build();
    // A deep copy.
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig& config);
};

// A region of `other` that `viewer` also sees, with the positions of both
// frames in the searched list.
struct FramePairOverlap {
    const Frame* viewer = nullptr;
    const Frame* other = nullptr;
    float x0 = 0;  // region in `other`'s pixels
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
    std::size_t viewerPosition = 0;
    std::size_t otherPosition = 0;
};

// Pairs of frames of `frames` (nulls skipped) whose layout entries record an
// overlap; `out` is cleared first.
void findFrameOverlaps(
    const FrameSet& frameSet, const std::vector<const Frame*>& frames, std::vector<FramePairOverlap>& out);

// Projects a pixel of frame `from` into frame `to`, for a point at `distance`
// along the pixel's ray (a negative distance: a point at infinity). True when
// the projection lands inside `to`'s image; `projected` is (+inf, +inf) when
// no projection was made. Both frames must be configured.
bool projectPixelToFrame(
    const Eigen::Vector2d& pixel, Eigen::Vector2d& projected, const Frame& from, const Frame& to, float distance);

// The region of frame `toFrame` seen by frame `fromFrame`, bounded by the
// projections of `fromFrame`'s edge midpoints; true when at least one of them
// moved a side of the region. `out` is filled in either case.
bool computeFrameOverlap(
    std::size_t from, std::size_t to, const Frame& fromFrame, const Frame& toFrame, OverlapRect& out, float distance);

}  // namespace tracker

#endif
