/*
 * Builds and maintains the layout that gives, for each frame position of a set, its size,
 * IMU-to-camera transform, rolling shutter, undistorted flag, source and overlaps with other
 * frames, and which frames play the image, depth, feature, tracker-image and descriptor roles.
 * configure grows the layout incrementally: it appends entries only for positions beyond those
 * already recorded and fills most roles only while they are unset, so a later call with a larger
 * set adds to the earlier result. Frames receive immutable shared copies of their entries through
 * sharedEntry, made anew only when an entry changed. findFrameOverlaps turns the overlap
 * rectangles of frames' entries into pairs between positions of a selected frame list.
 */
#include "tracker/frames/frame_set_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// Tracker parameters that shape the layout.
struct LayoutSettings {
    // Selects the overlap rule in appendOverlaps: 1 adds none, 2 every pair, 3 and 4 fixed split
    // pairs; other values fall to the rules keyed on the fraction.
    int overlapMode = 0;
    float overlapFraction = -1;  // c of the overlap table
    float overlapDepth = 50;     // metres; distance of the projected midpoints
    bool orbDescriptors = false;
    bool freakDescriptors = false;
};

LayoutSettings layoutSettings(const odometry::Parameters& parameters) {
    const odometry::ParametersTracker& t = parameters.tracker;
    LayoutSettings s;
    s.overlapMode = t.frameOverlapMode;
    s.overlapFraction = t.frameOverlapFraction;
    s.overlapDepth = t.frameOverlapDepth;
    s.orbDescriptors = t.computeOrbDescriptors;
    // FREAK counts as wanted whether descriptors are computed or recorded; ORB takes precedence
    // over it in assignDescriptorKind.
    s.freakDescriptors = t.computeFreakDescriptors || t.recordedFreakDescriptors;
    return s;
}

// A frame with a bitmap is an image or a depth image by its depth flag; validity is not tested
// here.
bool isImage(const Frame& frame) { return frame.bitmap && !frame.isDepthFrame(); }
bool isDepthImage(const Frame& frame) { return frame.bitmap && frame.isDepthFrame(); }

bool contains(const std::vector<std::size_t>& list, std::size_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool equalRects(const OverlapRect& a, const OverlapRect& b) {
    return a.from == b.from && a.to == b.to && a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

// Field-wise comparison that decides whether a frame's shared copy must be replaced; overlaps
// compare in order, so the same rectangles in another order count as different.
bool equalEntries(const FrameSetConfig::FrameEntry& a, const FrameSetConfig::FrameEntry& b) {
    return a.frameIndex == b.frameIndex && a.width == b.width && a.height == b.height && a.layoutIds == b.layoutIds &&
        a.undistorted == b.undistorted && a.sourceIndex == b.sourceIndex && a.imuToCamera == b.imuToCamera &&
        a.shutterRollTimeSeconds == b.shutterRollTimeSeconds &&
        a.rollingShutterLeftToRight == b.rollingShutterLeftToRight &&
        std::equal(a.overlaps.begin(), a.overlaps.end(), b.overlaps.begin(), b.overlaps.end(), equalRects);
}

bool equalPairs(const DepthPair& a, const DepthPair& b) { return a.image == b.image && a.depth == b.depth; }

// Holds the growing layout and the copies handed to frames; build starts with an empty layout and
// clone copies another config's layout without its cached copies.
class FrameSetConfigImpl : public FrameSetConfig {
public:
    FrameSetConfigImpl() = default;
    explicit FrameSetConfigImpl(const Layout& layout) : layout_(layout) {}

    void setUnalignedDepthPair(int image, int depth) override { layout_.unalignedDepthPair = {image, depth}; }
    void setAlignedDepthPair(int image, int depth) override { layout_.alignedDepthPair = {image, depth}; }
    void setDepthFeatureFrame(int index) override { layout_.depthFeatureFrame = index; }

    // The steps run in a required order: entries must exist before sizes are read, sizes before
    // overlaps (which use width and height), overlaps before frames are re-pointed so they see the
    // final entries, and image lists before depth roles, which prefer an undistorted image.
    void configure(FrameSet& frameSet, const std::vector<std::size_t>& frameToCameraInd,
        const std::vector<Eigen::Matrix4d>& imuToCamera, const std::vector<RollingShutter>& rollingShutters,
        const odometry::Parameters& parameters) override {
        const LayoutSettings settings = layoutSettings(parameters);
        // Entries already recorded belong to positions seen by earlier calls. Example: a layout
        // with 2 entries configured on a 3-frame set appends only entry 2, and firstNew is 2.
        const std::size_t firstNew = layout_.entries.size();
        // Frames of this set are re-pointed below; none keeps an entry of a
        // failed step.
        for (auto& frame : frameSet.frames) frameImpl(*frame).setEntry(nullptr);
        appendEntries(frameSet, frameToCameraInd, imuToCamera, rollingShutters);
        refreshSizes(frameSet);
        appendOverlaps(frameSet, firstNew, settings);
        // The overlaps may have changed entries the frames already share.
        pointFrames(frameSet);
        extendImageLists(frameSet);
        collectTrackerImageFrames(frameSet, firstNew);
        assignDepthRoles(frameSet);
        if (layout_.descriptorKind == DESCRIPTOR_NONE) assignDescriptorKind(frameSet, settings);
        check(frameSet);
    }

    // Returns the cached copy while it still equals the entry, so frames of successive sets share
    // one object; after an entry changes, through a new overlap or a new size, a fresh copy
    // replaces it and frames holding the old copy keep it. An index beyond the entries throws from
    // at().
    std::shared_ptr<const FrameEntry> sharedEntry(std::size_t i) override {
        const FrameEntry& entry = layout_.entries.at(i);
        if (shared_.size() < layout_.entries.size()) shared_.resize(layout_.entries.size());
        std::shared_ptr<const FrameEntry>& copy = shared_[i];
        if (!copy || !equalEntries(*copy, entry)) copy = std::make_shared<const FrameEntry>(entry);
        return copy;
    }

    // Compares entries field by field plus every list and role; the cached shared copies take no
    // part.
    bool equals(const FrameSetConfig& other) const override {
        const Layout& a = layout_;
        const Layout& b = other.layout();
        return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(), equalEntries) &&
            a.undistortedImageFrames == b.undistortedImageFrames && a.rawImageFrames == b.rawImageFrames &&
            a.imageFrames == b.imageFrames && equalPairs(a.unalignedDepthPair, b.unalignedDepthPair) &&
            equalPairs(a.alignedDepthPair, b.alignedDepthPair) && a.depthFeatureFrame == b.depthFeatureFrame &&
            a.featureFrame == b.featureFrame && a.hasTrackerImageFrames == b.hasTrackerImageFrames &&
            a.trackerImageFrames == b.trackerImageFrames && a.descriptorKind == b.descriptorKind &&
            a.descriptorFrames == b.descriptorFrames;
    }

    void notePrevious(const FrameSetConfig&) override {}

    const Layout& layout() const override { return layout_; }

private:
    // A copy with a source index takes its source frame's camera; any other frame needs a camera
    // index at its own position, else util::throwError. A frame's own transform is used when any
    // element is nonzero, otherwise the camera's transform from imuToCamera. Cameras beyond the
    // rolling-shutter list leave the entry's shutter fields at their defaults.
    void appendEntries(FrameSet& frameSet, const std::vector<std::size_t>& frameToCameraInd,
        const std::vector<Eigen::Matrix4d>& imuToCamera, const std::vector<RollingShutter>& rollingShutters) {
        for (std::size_t i = layout_.entries.size(); i < frameSet.frames.size(); ++i) {
            const FrameImpl& frame = frameImpl(*frameSet.frames[i]);
            const int source = frame.ownSourceIndex();
            std::size_t camera = 0;
            if (source < 0) {
                if (i >= frameToCameraInd.size())
                    util::throwError("Could not determine camera for frame at index %zu.", i);
                camera = frameToCameraInd[i];
            } else {
                camera = frameToCameraInd.at(static_cast<std::size_t>(source));
            }
            FrameEntry entry;
            entry.frameIndex = static_cast<std::int64_t>(i);
            entry.undistorted = frame.ownUndistorted();
            entry.sourceIndex = source;
            entry.layoutIds = frame.layoutIds();
            const bool ownTransform = (frame.ownImuToCamera().array() != 0.0).any();
            entry.imuToCamera = ownTransform ? frame.ownImuToCamera() : imuToCamera.at(camera);
            if (camera < rollingShutters.size()) {
                entry.shutterRollTimeSeconds = rollingShutters[camera].shutterRollTimeSeconds;
                entry.rollingShutterLeftToRight = rollingShutters[camera].rollingShutterLeftToRight;
            }
            layout_.entries.push_back(std::move(entry));
        }
    }

    // Runs over every frame, not only the new ones, so sizes follow each set's bitmaps, and an
    // override with both sides positive wins over the bitmap. A frame with neither keeps its
    // earlier size and throws only while that size is negative.
    void refreshSizes(FrameSet& frameSet) {
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            FrameImpl& frame = frameImpl(*frameSet.frames[i]);
            FrameEntry& entry = layout_.entries[i];
            if (frame.bitmap) {
                entry.width = frame.bitmap->getWidth();
                entry.height = frame.bitmap->getHeight();
            }
            if (frame.getWidthOverride() > 0 && frame.getHeightOverride() > 0) {
                entry.width = frame.getWidthOverride();
                entry.height = frame.getHeightOverride();
            }
            if (entry.width < 0 || entry.height < 0) util::throwError("Missing bitmaps and frame dimensions in Frame.");
            frame.setEntry(sharedEntry(i));
        }
    }

    void pointFrames(FrameSet& frameSet) {
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i)
            frameImpl(*frameSet.frames[i]).setEntry(sharedEntry(i));
    }

    // Records of the fixed split modes for the pair (i, i + 1) or (i, i + m):
    // frame i sees the first `fraction` of the other image along one axis,
    // the other frame sees the last part of frame i's image.
    void appendSplitPair(std::size_t i, std::size_t j, float fraction, bool horizontal) {
        const FrameEntry& first = layout_.entries.at(i);
        const float w = static_cast<float>(first.width);
        const float h = static_cast<float>(first.height);
        FrameEntry& second = layout_.entries.at(j);
        // Example: width 640, fraction 0.25, horizontal: frame i gets (0,0)-(160,h) toward j and
        // frame j gets (480,0)-(640,h) toward i; both rectangles use frame i's size.
        if (horizontal) {
            layout_.entries[i].overlaps.push_back({i, j, 0, 0, fraction * w, h});
            second.overlaps.push_back({j, i, (1 - fraction) * w, 0, w, h});
        } else {
            layout_.entries[i].overlaps.push_back({i, j, 0, 0, w, fraction * h});
            second.overlaps.push_back({j, i, 0, (1 - fraction) * h, w, h});
        }
    }

    // First match wins: mode 1 or fraction 0 adds none; mode 2 or fraction 1 adds full-image
    // rectangles; mode 3 splits consecutive new frames; mode 4 splits frame i with i + n/2; a
    // negative fraction computes overlaps between each new frame and every earlier one at
    // overlapDepth; any other fraction splits frame 0, or a copy of frame 0, with the next
    // position.
    void appendOverlaps(FrameSet& frameSet, std::size_t firstNew, const LayoutSettings& settings) {
        const std::size_t n = frameSet.frames.size();
        const int mode = settings.overlapMode;
        const float c = settings.overlapFraction;
        // Modes 3 and 4 take any fraction outside (0, 1) as 1, so each frame's rectangle then
        // covers the whole image.
        const float clamped = (c > 0 && c < 1) ? c : 1.0f;
        if (mode == 1 || c == 0) return;
        if (mode == 2 || c == 1) {
            for (std::size_t i = 0; i < n; ++i) {
                FrameEntry& entry = layout_.entries[i];
                for (std::size_t j = 0; j < n; ++j) {
                    // Pairs of two already recorded frames were handled by an earlier call and are
                    // skipped, so rectangles are not added twice.
                    if (i == j || (i < firstNew && j < firstNew)) continue;
                    entry.overlaps.push_back(
                        {i, j, 0, 0, static_cast<float>(entry.width), static_cast<float>(entry.height)});
                }
            }
        } else if (mode == 3) {
            // An odd number of new frames leaves the last one without a partner
            // and fails with std::out_of_range.
            for (std::size_t i = firstNew; i < n; i += 2) appendSplitPair(i, i + 1, clamped, true);
        } else if (mode == 4) {
            // Example: 4 frames and firstNew 0 give m 2, pairing 0 with 2 and 1 with 3 in a
            // vertical split; positions from m on serve only as partners.
            const std::size_t m = n / 2;
            for (std::size_t i = firstNew; i < m && i + m < n; ++i) appendSplitPair(i, i + m, clamped, false);
        } else if (c < 0) {
            OverlapRect rect;
            for (std::size_t i = firstNew; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    const Frame& a = *frameSet.frames[i];
                    const Frame& b = *frameSet.frames[j];
                    // Each direction is tried separately, and a found rectangle goes to the entry
                    // of the frame passed first.
                    if (computeFrameOverlap(i, j, a, b, rect, settings.overlapDepth))
                        layout_.entries[i].overlaps.push_back(rect);
                    if (computeFrameOverlap(j, i, b, a, rect, settings.overlapDepth))
                        layout_.entries[j].overlaps.push_back(rect);
                }
            }
        } else {
            for (std::size_t i = firstNew; i + 1 < n; ++i) {
                const FrameEntry& entry = layout_.entries[i];
                // Only position 0 or a frame whose source is 0 starts a split with the next
                // position; i + 1 < n guarantees the partner exists.
                if (entry.frameIndex == 0 || entry.sourceIndex == 0) appendSplitPair(i, i + 1, c, true);
            }
        }
    }

    // Adds every image frame missing from the list matching its own undistorted flag and keeps
    // each list sorted; frames already listed stay even if they no longer qualify. imageFrames is
    // replaced only when something was added, and then prefers the undistorted list, so once
    // rectified copies exist the raw frames leave imageFrames.
    void extendImageLists(FrameSet& frameSet) {
        bool appended = false;
        const auto extend = [&](std::vector<std::size_t>& list, bool undistorted) {
            for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
                const FrameImpl& frame = frameImpl(*frameSet.frames[j]);
                if (contains(list, j) || !isImage(frame) || frame.ownUndistorted() != undistorted) continue;
                list.push_back(j);
                std::sort(list.begin(), list.end());
                appended = true;
            }
        };
        extend(layout_.undistortedImageFrames, true);
        extend(layout_.rawImageFrames, false);
        if (appended && !(layout_.undistortedImageFrames.empty() && layout_.rawImageFrames.empty())) {
            layout_.imageFrames =
                layout_.undistortedImageFrames.empty() ? layout_.rawImageFrames : layout_.undistortedImageFrames;
        }
    }

    // Only positions 0 and 1 not recorded before can become tracker-image frames; an earlier list
    // is replaced only when this call found one.
    void collectTrackerImageFrames(const FrameSet& frameSet, std::size_t firstNew) {
        std::vector<std::size_t> collected;
        for (std::size_t j = firstNew; j < frameSet.frames.size() && j < 2; ++j) {
            if (frameSet.trackerImages[j]) collected.push_back(j);
        }
        if (collected.empty()) return;
        layout_.hasTrackerImageFrames = true;
        layout_.trackerImageFrames = std::move(collected);
    }

    // depthFeatureFrame becomes the first depth image with mono features and featureFrame the
    // first frame of any kind with them; both keep earlier values. A pair is chosen only with at
    // least two frames, some depth image, some non-depth frame, no pair yet and no feature frame.
    void assignDepthRoles(FrameSet& frameSet) {
        const auto& frames = frameSet.frames;
        bool someDepth = false;
        bool someImage = false;
        for (std::size_t o = 0; o < frames.size(); ++o) {
            const Frame& frame = *frames[o];
            someDepth = someDepth || isDepthImage(frame);
            someImage = someImage || !frame.isDepthFrame();
            if (layout_.depthFeatureFrame < 0 && isDepthImage(frame) && !frame.monoFeatures.empty())
                setDepthFeatureFrame(static_cast<int>(o));
            if (layout_.featureFrame < 0 && !frame.monoFeatures.empty()) layout_.featureFrame = static_cast<int>(o);
        }
        if (frames.size() <= 1 || !someDepth || !someImage || layout_.alignedDepthPair.isSet() ||
            layout_.unalignedDepthPair.isSet() || layout_.featureFrame >= 0)
            return;
        int image = -1;
        int depth = -1;
        // The image is the first image frame, replaced by the single undistorted image when the
        // undistorted list is non-empty (more than one fails a check); the depth is the first
        // depth image. Equal sizes, e.g. 640x480 for both, make the pair aligned, otherwise
        // unaligned; without both, no pair is set.
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const Frame& frame = *frames[k];
            if (image < 0 && isImage(frame)) {
                image = static_cast<int>(k);
                const auto& undistorted = layout_.undistortedImageFrames;
                if (!undistorted.empty()) {
                    if (undistorted.size() > 1) util::throwCheckFailure(620);
                    image = static_cast<int>(undistorted.front());
                }
            }
            if (depth < 0 && isDepthImage(frame)) depth = static_cast<int>(k);
            if (image < 0 || depth < 0) continue;
            const FrameEntry& a = layout_.entries.at(static_cast<std::size_t>(image));
            const FrameEntry& b = layout_.entries.at(static_cast<std::size_t>(depth));
            if (a.width == b.width && a.height == b.height) {
                setAlignedDepthPair(image, depth);
            } else {
                setUnalignedDepthPair(image, depth);
            }
            return;
        }
    }

    // With neither descriptor kind wanted nothing changes; otherwise every frame position becomes
    // a descriptor frame, so getVioFrames returns all valid frames.
    void assignDescriptorKind(const FrameSet& frameSet, const LayoutSettings& settings) {
        if (settings.orbDescriptors) {
            layout_.descriptorKind = DESCRIPTOR_ORB;
        } else if (settings.freakDescriptors) {
            layout_.descriptorKind = DESCRIPTOR_FREAK;
        } else {
            return;
        }
        layout_.descriptorFrames.clear();
        for (std::size_t j = 0; j < frameSet.frames.size(); ++j) layout_.descriptorFrames.push_back(j);
    }

    // Confirms that each frame's undistorted flag, source index and layout ids still match its
    // recorded entry, so a later set whose frame at some position changed fails a check instead of
    // using a stale entry; tracker-image positions must hold a tracker image in this set.
    void check(const FrameSet& frameSet) const {
        for (std::size_t index : layout_.trackerImageFrames) {
            if (index > 1) throw std::out_of_range("FrameSetConfig: tracker image frame index must be 0 or 1");
            if (!frameSet.trackerImages[index]) util::throwCheckFailure(663);
        }
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            const FrameImpl& frame = frameImpl(*frameSet.frames[i]);
            const FrameEntry& entry = layout_.entries[i];
            if (entry.undistorted != frame.ownUndistorted()) util::throwCheckFailure(668);
            if (entry.sourceIndex != frame.ownSourceIndex()) util::throwCheckFailure(669);
            if (entry.layoutIds != frame.layoutIds()) util::throwCheckFailure(670);
        }
    }

    Layout layout_;
    // The entries as frames share them (sharedEntry), by frame position.
    std::deque<std::shared_ptr<const FrameEntry>> shared_;
};

}  // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::build() { return std::make_unique<FrameSetConfigImpl>(); }

std::unique_ptr<FrameSetConfig> FrameSetConfig::clone(const FrameSetConfig& config) {
    return std::make_unique<FrameSetConfigImpl>(config.layout());
}

// For each selected frame and each of its overlap rectangles, finds the first other selected frame
// whose entry has the rectangle's target frame index and records the pair with both list
// positions; null frames, frames without an entry and targets absent from the list add nothing.
void findFrameOverlaps(const FrameSet&, const std::vector<const Frame*>& frames, std::vector<FramePairOverlap>& out) {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] == nullptr) continue;
        const FrameSetConfig::FrameEntry* entry = frameImpl(*frames[i]).entry();
        if (entry == nullptr) continue;
        for (const OverlapRect& rect : entry->overlaps) {
            for (std::size_t j = 0; j < frames.size(); ++j) {
                if (j == i || frames[j] == nullptr) continue;
                const FrameSetConfig::FrameEntry* other = frameImpl(*frames[j]).entry();
                if (other == nullptr || other->frameIndex != static_cast<std::int64_t>(rect.to)) continue;
                out.push_back({frames[i], frames[j], rect.x0, rect.y0, rect.x1, rect.y1, i, j});
                break;
            }
        }
    }
}

}  // namespace tracker
