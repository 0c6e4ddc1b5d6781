/*
 * Decides for each frame set whether the odometry processes it by looking for image changes.
 * Legacy tracker images are compared with the previous frame set's, and image frames are compared
 * through their pyramids against the last changed pyramid of the same camera. State carried
 * between calls (previous frame set, stored pyramids, per-camera change times, last kept time)
 * makes the result depend on call order. A frame set with no change is dropped unless the allowed
 * gap has passed, and a camera unchanged beyond the frozen timeout is reset or forgotten. Warnings
 * go through counters that report at growing intervals.
 */
#include "odometry/tracking/duplicate_frame_check.hpp"

#include <algorithm>
#include <vector>

#include "tracker/frames/image.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "tracker/kernels/image_utilities.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Counts an event and says when to report it: at the 1st occurrence, then
// each time the count reaches a threshold that grows by `factor`.
class EventCounter {
public:
    explicit EventCounter(long long factor) : factor_(factor) {}

    // With factor 4 this reports at counts 1, 4, 16, 64…: the threshold starts at 1 and is
    // multiplied after each report.
    bool count() {
        if (++count_ < threshold_) return false;
        threshold_ *= factor_;
        return true;
    }
    long long total() const { return count_; }

private:
    long long count_ = 0;
    long long threshold_ = 1;
    long long factor_;
};

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters& parameters)
        : parameters_(parameters), pyramidFactory_(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool check(std::shared_ptr<tracker::FrameSet> frameSet, const ForgetCamera& forgetCamera) override {
        const ParametersTracker& p = parameters_.tracker;
        // Per-call results are reset first, so an early return leaves no flags or frames from the
        // previous call.
        keptUnchanged_ = false;
        changed_.clear();
        frames_.clear();
        if (previous_ && frameSet->trackerImages[0]) {
            compareLegacyImages(*frameSet);
        } else {
            // Returning here skips remembering the frame set, so later frame sets are never
            // compared against these.
            if (frameSet->hasFeatureFrame() || frameSet->usesDerivedFrames()) return true;
            if (previous_ && frameSet->hasImageFrames()) {
                allowMissingFrames_ = p.allowMissingFrames;
                frameSet->getImageFrames(frames_);
                // Because pyramids_ starts empty, the first image-frame set after one is
                // remembered only sizes it. The next one stores pyramids (null slots count as
                // changed), and real comparison starts after that.
                if (frames_.size() != pyramids_.size()) {
                    // A new layout: start comparing from the next frame set.
                    pyramids_.clear();
                    pyramids_.resize(frames_.size());
                    return true;
                }
                compareImageFrames();
            }
        }
        previous_ = frameSet;
        if (changed_.empty()) return true;

        const double now = frameSet->time;
        // One change time per flag; a layout with more cameras appends
        // entries that start at this frame set.
        if (changeTimes_.size() < changed_.size()) changeTimes_.resize(changed_.size(), now);
        const bool anyChanged = std::find(changed_.begin(), changed_.end(), true) != changed_.end();
        if (!anyChanged) {
            // The gap runs from the last kept frame set; for example, with a 1 s gap and 10.0 last
            // kept, an unchanged set at 10.5 is dropped and one at 11.2 is kept.
            if (p.maxDuplicateFrameGap > 0 && now - lastKeptTime_ > p.maxDuplicateFrameGap) {
                // Marking every flag also refreshes every change time below, so no camera counts
                // as frozen in a gap-kept set.
                std::fill(changed_.begin(), changed_.end(), true);
                keptUnchanged_ = true;
                if (keptByGap_.count())
                    util::warnf("Kept %lld unchanged frame sets after a time gap.", keptByGap_.total());
            } else {
                // A dropped set updates neither lastKeptTime_ nor changeTimes_, yet previous_
                // already points to it.
                if (dropped_.count()) util::warnf("Dropped %lld duplicate frame sets.", dropped_.total());
                return false;
            }
        }

        // A negative timeout turns the frozen-camera test off.
        if (p.frozenCameraTimeout >= 0) {
            for (std::size_t i = 0; i < changed_.size(); ++i) {
                if (changed_[i]) {
                    changeTimes_[i] = now;
                } else if (now - changeTimes_[i] > p.frozenCameraTimeout) {
                    if (frozen_.count()) util::warnf("Camera %zu froze (%lld events).", i, frozen_.total());
                    if (allowMissingFrames_) {
                        // frames_ is filled only on the image-frame path, so on the legacy path
                        // nothing is reset here.
                        if (i < frames_.size() && frames_[i]) frames_[i]->reset();
                    } else if (forgetCamera) {
                        forgetCamera(static_cast<int>(i));
                    }
                }
            }
            if (allowMissingFrames_) frames_.clear();
        }
        lastKeptTime_ = now;
        return true;
    }

    bool keptUnchanged() const override { return keptUnchanged_; }

private:
    // One flag per legacy image of the previous frame set. A new frame set
    // that lacks one of them counts as changed there.
    void compareLegacyImages(tracker::FrameSet& frameSet) {
        // At most two legacy images are compared, and the count follows the previous frame set.
        const std::size_t count = previous_->trackerImages[1] ? 2 : 1;
        changed_.assign(count, true);
        for (std::size_t k = 0; k < count; ++k) {
            const std::shared_ptr<tracker::Image>& before = previous_->trackerImages[k];
            const std::shared_ptr<tracker::Image>& now = frameSet.trackerImages[k];
            // Where either image is missing, the flag stays changed.
            if (before && now) changed_[k] = now->differsFrom(*before);
        }
    }

    // One flag per image frame, set where the image differs from the last
    // image of that camera that counted as changed.
    void compareImageFrames() {
        const ParametersTracker& p = parameters_.tracker;
        // Frames without a bitmap or pyramid keep the changed flag.
        changed_.assign(frames_.size(), true);
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            tracker::Frame* frame = frames_[i];
            if (!frame || !frame->bitmap) continue;
            frame->ensureImagePyramid(*pyramidFactory_);
            if (!frame->imagePyramid) continue;
            if (pyramids_[i]) {
                changed_[i] = tracker::pyramidsDiffer(pyramids_[i]->imageLevels(), frame->imagePyramid->imageLevels(),
                    p.duplicateFrameTolerance, p.duplicateFrameMinTexture, p.duplicateFrameTextureCheck);
            }
            // Only changed pyramids are stored, so slow drift that stays within tolerance from
            // frame to frame is still measured against the last changed image, not the previous
            // frame.
            if (changed_[i]) pyramids_[i] = frame->imagePyramid;
        }
    }

    const Parameters& parameters_;
    std::shared_ptr<tracker::FrameSet> previous_;
    std::vector<std::shared_ptr<tracker::ImagePyramid>> pyramids_;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
    std::vector<bool> changed_;
    // One entry per camera index: the time of the last kept set in which that camera changed.
    std::vector<double> changeTimes_;
    tracker::FrameSet::FrameList frames_;
    double lastKeptTime_ = 0;
    bool allowMissingFrames_ = false;
    bool keptUnchanged_ = false;
    // Duplicates and gap-kept sets are reported at 1, 4, 16…; frozen events from all cameras share
    // one counter reporting at 1, 10, 100….
    EventCounter dropped_{4};
    EventCounter keptByGap_{4};
    EventCounter frozen_{10};
};

}  // namespace

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::build(const Parameters& parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

}  // namespace odometry
