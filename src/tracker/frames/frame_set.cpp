/*
 * Answers, for a pooled set of frames, which frames and images the odometry and SLAM side read,
 * using the layout shared through `config`. The fills (reset, setFromInputFrameSet, copyFrom) set
 * time, tag and config and size the frame vector through resize. Every query reads the layout
 * through layout(), which falls back to a default layout when no config is set. getVioFrames picks
 * frames by the layout's roles. The filtered lists test each listed frame's validity, bitmap,
 * depth flag and own undistorted flag. The SLAM accessors answer from trackerImages when the
 * primary tracker image is set, and otherwise from the getVioFrames selection written into the
 * caller's scratch list.
 */
#include "tracker/frames/frame_set.hpp"

#include <stdexcept>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/image.hpp"

namespace tracker {
namespace {

// ANY accepts every valid non-depth frame with a bitmap; RAW and UNDISTORTED also require the
// frame's own undistorted flag to be false or true.
enum class ImageFilter { ANY, RAW, UNDISTORTED };

// A null, invalid, bitmap-less or depth frame never passes; an undistorted copy with a bitmap
// passes UNDISTORTED and ANY but not RAW.
bool passes(const Frame* frame, ImageFilter filter) {
    if (frame == nullptr || !frame->isValid() || !frame->bitmap || frame->isDepthFrame()) return false;
    if (filter == ImageFilter::ANY) return true;
    return frameImpl(*frame).ownUndistorted() == (filter == ImageFilter::UNDISTORTED);
}

// Writes one entry per listed index so positions stay aligned with the index list: an index beyond
// the frame vector, or a frame that fails the filter, gives null, and out.size() equals
// indices.size().
void filtered(const std::vector<std::unique_ptr<Frame>>& frames, const std::vector<std::size_t>& indices,
    ImageFilter filter, FrameSet::FrameList& out) {
    out.clear();
    for (std::size_t index : indices) {
        Frame* frame = index < frames.size() ? frames[index].get() : nullptr;
        out.push_back(passes(frame, filter) ? frame : nullptr);
    }
}

// Scans in list order and returns true at the first passing frame; an index beyond the frame
// vector ends the scan with false, so only indices before it are tested, and an empty list gives
// false.
bool anyPasses(
    const std::vector<std::unique_ptr<Frame>>& frames, const std::vector<std::size_t>& indices, ImageFilter filter) {
    for (std::size_t index : indices) {
        if (index >= frames.size()) return false;
        if (passes(frames[index].get(), filter)) return true;
    }
    return false;
}

// Function-local static, built on first use and shared by every unconfigured set, so their queries
// read a default-constructed layout.
const FrameSetConfig::Layout& emptyLayout() {
    static const FrameSetConfig::Layout layout;
    return layout;
}

// trackerImages holds two slots, so any index above 1 throws before the array is touched.
void checkTrackerImageIndex(std::size_t i) {
    if (i > 1) throw std::out_of_range("FrameSet: tracker image index must be 0 or 1");
}

// Any negative role index means unset and throws; a set index beyond the frame vector throws
// std::out_of_range from at().
Frame* roleFrame(const std::vector<std::unique_ptr<Frame>>& frames, int index) {
    if (index < 0) throw std::out_of_range("FrameSet: frame role is not set");
    return frames.at(static_cast<std::size_t>(index)).get();
}

}  // namespace

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

const FrameSetConfig::Layout& FrameSet::layout() const { return config ? config->layout() : emptyLayout(); }

// Keeps the frame objects and the vector size and resets each frame in place, so a pooled set is
// reused without reallocating; receivedTime starts equal to time.
void FrameSet::reset(double newTime, int newTag, std::shared_ptr<const FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = newTime;
    receivedTime = newTime;
    tag = newTag;
    for (auto& frame : frames) frame->reset();
    sideRecords.clear();
    trackerImages = {};
    trackerDebug.reset();
}

// Shrinking destroys trailing frames; growing appends fresh FrameImpl objects, while frames that
// are already there keep their allocations.
void FrameSet::resize(std::size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(std::make_unique<FrameImpl>());
}

void FrameSet::setFromInputFrameSet(
    const quorvane::InputFrameSet& input, std::shared_ptr<const FrameSetConfig> newConfig, int count) {
    // Every index error is found before anything changes. A negative count
    // must not wrap to a huge size, and the input array holds frameCount
    // records: never read past it.
    if (input.frameCount < 0) throw std::out_of_range("FrameSet: negative input frame count");
    // With a null frames pointer nothing is available, so any positive count throws and only a
    // count of 0 is accepted.
    const std::size_t available = input.frames == nullptr ? 0 : static_cast<std::size_t>(input.frameCount);
    // Example: frameCount 3 and count -1 give n 3; count 2 fills from the first two input frames
    // and shrinks the set to two frames.
    const std::size_t n = count < 0 ? static_cast<std::size_t>(input.frameCount) : static_cast<std::size_t>(count);
    if (n > available) throw std::out_of_range("FrameSet: more frames requested than the input holds");
    config = std::move(newConfig);
    time = input.time;
    receivedTime = input.time;
    tag = input.tag;
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->setFromInputFrame(input.frames[i]);
    trackerImages = {};
    trackerDebug.reset();
}

void FrameSet::copyFrom(const FrameSet& other, std::shared_ptr<const FrameSetConfig> newConfig, int count) {
    // Validates before changing anything, as setFromInputFrameSet does. When other is this set,
    // sideRecords and trackerDebug are left as they are.
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    if (n > other.frames.size()) throw std::out_of_range("FrameSet: more frames requested than the source holds");
    config = std::move(newConfig);
    time = other.time;
    receivedTime = other.time;
    tag = other.tag;
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
    if (&other != this) sideRecords = other.sideRecords;
    trackerImages = other.trackerImages;
    if (&other != this) trackerDebug.reset();
}

// Unlike filtered, an out-of-range index throws std::out_of_range through at(), and only validity
// is tested, not bitmap or depth flag; invalid frames become null entries.
void FrameSet::validFramesAt(const std::vector<std::size_t>& indices, FrameList& out) const {
    out.clear();
    for (std::size_t index : indices) {
        Frame* frame = frames.at(index).get();
        out.push_back(frame != nullptr && frame->isValid() ? frame : nullptr);
    }
}

// A pair counts only when set and both indices are below the frame count, so a layout configured
// on a larger set does not select frames this set lacks.
bool FrameSet::pairInRange(const DepthPair& pair) const {
    const auto n = static_cast<std::int64_t>(frames.size());
    return pair.isSet() && pair.image < n && pair.depth < n;
}

// Throws for an unset index and, through at(), for one beyond the frame vector; the has* checks
// let callers avoid both.
std::pair<Frame*, Frame*> FrameSet::pairFrames(const DepthPair& pair) const {
    if (pair.image < 0 || pair.depth < 0) throw std::out_of_range("FrameSet: depth pair is not set");
    return {
        frames.at(static_cast<std::size_t>(pair.image)).get(), frames.at(static_cast<std::size_t>(pair.depth)).get()};
}

// Each branch returns as soon as its role applies. Example: a layout with featureFrame 2 and an
// aligned pair yields only frame 2. The image-frame branch is taken only when at least one listed
// image frame qualifies; otherwise the tracker-image frame list is used.
void FrameSet::getVioFrames(FrameList& out) const {
    out.clear();
    const FrameSetConfig::Layout& c = layout();
    if (c.descriptorKind != DESCRIPTOR_NONE) return validFramesAt(c.descriptorFrames, out);
    if (c.depthFeatureFrame >= 0) {
        out.push_back(roleFrame(frames, c.depthFeatureFrame));
        return;
    }
    if (c.featureFrame >= 0) {
        out.push_back(roleFrame(frames, c.featureFrame));
        return;
    }
    // The aligned pair is tried before the unaligned one, and the selection is always (image,
    // depth).
    for (const DepthPair* pair : {&c.alignedDepthPair, &c.unalignedDepthPair}) {
        if (pairInRange(*pair)) {
            const auto [image, depth] = pairFrames(*pair);
            out.push_back(image);
            out.push_back(depth);
            return;
        }
    }
    if (hasImageFrames()) return getImageFrames(out);
    validFramesAt(c.trackerImageFrames, out);
}

std::pair<Frame*, Frame*> FrameSet::getAlignedDepthPair() const { return pairFrames(layout().alignedDepthPair); }
std::pair<Frame*, Frame*> FrameSet::getUnalignedDepthPair() const { return pairFrames(layout().unalignedDepthPair); }
bool FrameSet::hasAlignedDepthPair() const { return pairInRange(layout().alignedDepthPair); }
bool FrameSet::hasUnalignedDepthPair() const { return pairInRange(layout().unalignedDepthPair); }

Frame* FrameSet::getDepthFeatureFrame() const { return roleFrame(frames, layout().depthFeatureFrame); }
Frame* FrameSet::getFeatureFrame() const { return roleFrame(frames, layout().featureFrame); }
bool FrameSet::hasDepthFeatureFrame() const { return layout().depthFeatureFrame >= 0; }
bool FrameSet::hasFeatureFrame() const { return layout().featureFrame >= 0; }

int FrameSet::getDescriptorKind() const { return layout().descriptorKind; }
void FrameSet::getDerivedFrames(FrameList& out) const { validFramesAt(layout().descriptorFrames, out); }
bool FrameSet::hasStereoFeatureFrames() const { return layout().hasTrackerImageFrames; }
void FrameSet::getStereoFeatureFrames(FrameList& out) const { validFramesAt(layout().trackerImageFrames, out); }

void FrameSet::getImageFrames(FrameList& out) const { filtered(frames, layout().imageFrames, ImageFilter::ANY, out); }
void FrameSet::getUnflaggedImageFrames(FrameList& out) const {
    filtered(frames, layout().rawImageFrames, ImageFilter::RAW, out);
}
void FrameSet::getFlaggedImageFrames(FrameList& out) const {
    filtered(frames, layout().undistortedImageFrames, ImageFilter::UNDISTORTED, out);
}
bool FrameSet::hasImageFrames() const { return anyPasses(frames, layout().imageFrames, ImageFilter::ANY); }
bool FrameSet::hasUnflaggedImageFrames() const { return anyPasses(frames, layout().rawImageFrames, ImageFilter::RAW); }
bool FrameSet::hasFlaggedImageFrames() const {
    return anyPasses(frames, layout().undistortedImageFrames, ImageFilter::UNDISTORTED);
}

// Roles count as soon as they are set, without range or validity checks, except the image frames,
// which must actually qualify.
bool FrameSet::hasAnyVioFrames() const {
    const FrameSetConfig::Layout& c = layout();
    return c.descriptorKind != DESCRIPTOR_NONE || hasImageFrames() || c.alignedDepthPair.isSet() ||
        c.unalignedDepthPair.isSet() || c.depthFeatureFrame >= 0 || c.featureFrame >= 0 || c.hasTrackerImageFrames;
}

const Image* FrameSet::trackerImageAt(std::size_t i) const {
    checkTrackerImageIndex(i);
    return trackerImages[i].get();
}

// With tracker images the count is 1 or 2 by whether the secondary image is set; otherwise it is
// the size of the VIO selection, null entries included.
std::size_t FrameSet::frameCount(FrameList& scratch) const {
    if (hasTrackerImages()) return trackerImages[1] ? 2 : 1;
    getVioFrames(scratch);
    return scratch.size();
}

// An index beyond the selection throws std::out_of_range from at(); a null entry gives null.
const util::Bitmap* FrameSet::imageAt(std::size_t i, FrameList& scratch) const {
    if (hasTrackerImages()) {
        const Image* image = trackerImageAt(i);
        return image != nullptr ? image->getBitmap() : nullptr;
    }
    getVioFrames(scratch);
    const Frame* frame = scratch.at(i);
    return frame != nullptr ? frame->bitmap.get() : nullptr;
}

// Tests slot i itself rather than the primary image, so i must be 0 or 1 even without tracker
// images; a tracker image that is not a CpuImage gives null.
const cv::Mat* FrameSet::bitmapAt(std::size_t i, FrameList& scratch) const {
    checkTrackerImageIndex(i);
    if (trackerImages[i]) {
        const auto* image = dynamic_cast<const CpuImage*>(trackerImages[i].get());
        return image != nullptr ? &image->getMat() : nullptr;
    }
    getVioFrames(scratch);
    const Frame* frame = scratch.at(i);
    if (frame == nullptr || !frame->bitmap) return nullptr;
    return &static_cast<const util::Bitmap&>(*frame->bitmap).asMat();
}

// Uses its own selection list and returns null for an out-of-range index instead of throwing; the
// bitmap pointer is shared with the frame.
std::shared_ptr<util::Bitmap> FrameSet::imageCopyAt(std::size_t i) const {
    if (hasTrackerImages()) {
        const Image* image = trackerImageAt(i);
        return image != nullptr ? image->getSharedBitmap() : nullptr;
    }
    FrameList selection;
    getVioFrames(selection);
    if (i >= selection.size() || selection[i] == nullptr) return nullptr;
    return selection[i]->bitmap;
}

// Falls back to the grey bitmap when the frame has no colour bitmap.
std::shared_ptr<util::Bitmap> FrameSet::colorBitmapAt(std::size_t i, FrameList& scratch) const {
    if (hasTrackerImages()) {
        const Image* image = trackerImageAt(i);
        return image != nullptr ? image->getColorBitmap() : nullptr;
    }
    getVioFrames(scratch);
    const Frame* frame = scratch.at(i);
    if (frame == nullptr) return nullptr;
    return frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
}

// Ignores tracker images: the camera always comes from the VIO selection.
std::shared_ptr<const Camera> FrameSet::cameraAt(std::size_t i, FrameList& scratch) const {
    getVioFrames(scratch);
    const Frame* frame = scratch.at(i);
    return frame != nullptr ? frame->camera : nullptr;
}

// Returns at the first in-range pair, aligned first, even when that pair's depth frame is null.
// Without a pair, an empty selection throws std::out_of_range from at(0).
std::shared_ptr<DepthFrame> FrameSet::primaryDepthFrame(FrameList& scratch) const {
    if (hasTrackerImages()) return trackerImages[0]->getDepthFrame();
    for (const DepthPair* pair : {&layout().alignedDepthPair, &layout().unalignedDepthPair}) {
        if (!pairInRange(*pair)) continue;
        const Frame* depth = pairFrames(*pair).second;
        return depth != nullptr ? depth->depthFrame : nullptr;
    }
    getVioFrames(scratch);
    const Frame* frame = scratch.at(0);
    return frame != nullptr ? frame->depthFrame : nullptr;
}

// Any in-range pair reports depth without looking at its depth frame; the fallback needs the first
// selected frame to carry a depth frame.
bool FrameSet::hasDepth(FrameList& scratch) const {
    if (hasTrackerImages()) return trackerImages[0]->hasDepth();
    if (hasAlignedDepthPair() || hasUnalignedDepthPair()) return true;
    getVioFrames(scratch);
    const Frame* frame = scratch.at(0);
    return frame != nullptr && static_cast<bool>(frame->depthFrame);
}

}  // namespace tracker
