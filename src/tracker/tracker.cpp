// The tracker front: the per-frame skeleton shared by all tracking variants
// (history, track ids, usable area, masks, outlier rejection, pruning, ages,
// quota and adoption of new features).
#include "tracker/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tracker/cameras/camera.hpp"
#include "tracker/detection/dynamic_threshold.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/image.hpp"
#include "tracker/outliers/duplicate_pairs.hpp"
#include "tracker/outliers/ransac_pipeline.hpp"
#include "tracker/outliers/tracker_masks.hpp"
#include "tracker/records/shuffle.hpp"
#include "tracker/track_statistics.hpp"
#include "tracker/variants/tracker_legacy.hpp"
#include "tracker/variants/tracker_multi.hpp"
#include "tracker/variants/tracker_pre_tracked.hpp"
#include "tracker/variants/tracker_rgbd.hpp"
#include "util/engine_bitmap.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace tracker {
namespace {

// A pair of features closer than this (squared pixels) is a duplicate even
// when the minimum feature distance is 0.
constexpr double kMinDuplicateDistance2 = 2.0;

// Counts the feature's valid observations, 0 to 2; duplicate removal keeps the feature with more
// of them.
int validObservations(const Feature& f) { return Feature::isValid(f.status[0]) + Feature::isValid(f.status[1]); }

class TrackerImpl : public Tracker {
public:
    // Reserves room for maxTracks features (0 when negative) and seeds the shuffle generator from
    // randomSeed.
    explicit TrackerImpl(const odometry::Parameters& parameters)
        : parameters_(parameters), generator_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)) {
        features_.reserve(static_cast<std::size_t>(std::max(0, parameters.tracker.maxTracks)));
    }

    void process(const Input& input, std::vector<Feature>& output) override {
        FrameSet& frameSet = *input.frameSet;
        // A VIO frame list given in the input takes precedence over the frame set's own.
        if (input.vioFrames) {
            vioFrames_ = *input.vioFrames;
        } else {
            frameSet.getVioFrames(vioFrames_);
        }
        const std::size_t cameras = vioFrames_.size();

        // The multi-camera variant is thrown away when a frame set brings more VIO frames than the
        // previous one; fewer frames keep it. The RGB-D variant is dropped whenever a feature
        // frame arrives, so chooseVariant can pick the pre-tracked variant instead.
        if (multi_ && lastVioFrameCount_ >= 0 && static_cast<std::int64_t>(cameras) > lastVioFrameCount_) reset();
        lastVioFrameCount_ = static_cast<std::int32_t>(cameras);
        if (rgbd_ && frameSet.hasFeatureFrame()) reset();
        if (!hasVariant() && !chooseVariant(input)) return;

        if (previousFrameSets_.empty()) {
            // The first frame set only starts the history.
            for (std::size_t c = 0; c < cameras; ++c) {
                // One history slot per camera; a camera without a frame gets a null frame set,
                // which the RANSAC loop later skips.
                previousFrameSets_.push_back(vioFrames_[c] ? input.frameSet : nullptr);
                previousFeatures_.emplace_back();
                previousToCurrent_.emplace_back();
            }
            return;
        }

        // RANSAC and statistics are built lazily once history exists, and again after a reset
        // clears them.
        if (!ransac_) ransac_ = RansacPipeline::build(parameters_);
        if (!statistics_ && parameters_.tracker.trackStatistics) createStatistics();
        trackFrame(input, output);

        if (multi_) {
            // Only cameras with a frame this time move their history forward; the others keep
            // their older frame set and features. Each surviving feature is then filed under its
            // home camera, and at() throws if that index has no slot.
            for (std::size_t c = 0; c < cameras && c < previousFrameSets_.size(); ++c) {
                if (!vioFrames_[c]) continue;
                previousFeatures_[c].clear();
                previousFrameSets_[c] = input.frameSet;
            }
            for (const Feature& f : features_) previousFeatures_.at(f.cameraIndex[0]).push_back(f);
        } else {
            // Single-camera variants keep all history in slot 0.
            previousFrameSets_[0] = input.frameSet;
            previousFeatures_[0] = features_;
        }
    }

    void removeTrack(std::int32_t id) override { removed_.insert(id); }

    void setVisualizer(TrackerVisualizer* visualizer) override { visualizer_ = visualizer; }

    void reset() override {
        preTracked_.reset();
        legacy_.reset();
        multi_.reset();
        rgbd_.reset();
        statistics_.reset();
        ransac_.reset();
        features_.clear();
        previousFrameSets_.clear();
        previousFeatures_.clear();
        previousToCurrent_.clear();
        lastVioFrameCount_ = -1;
        missingFramesAllowed_ = false;
        nextTrackId_ = 1;
        removed_.clear();
        featureDistance_.reset();
        masks_ = TrackerMasks();
    }

private:
    bool hasVariant() const { return preTracked_ || legacy_ || multi_ || rgbd_; }

    // Null while the multi-camera variant is active; trackFrame dereferences it only when multi_
    // is null.
    SingleCameraTrackerVariant* singleCamera() const {
        if (preTracked_) return preTracked_.get();
        if (rgbd_) return rgbd_.get();
        return legacy_.get();
    }

    // The variant the first frame set's layout asks for; false when none fits.
    bool chooseVariant(const Input& input) {
        const FrameSet& frameSet = *input.frameSet;
        const odometry::ParametersTracker& p = parameters_.tracker;
        if (frameSet.hasFeatureFrame()) {
            preTracked_ = PreTracked::build(frameSet);
        } else if (frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair()) {
            // Missing frames are only accepted by the multi-camera variant; depth pairs and stereo
            // feature frames with allowMissingFrames set fail a check.
            if (p.allowMissingFrames) util::throwCheckFailure(294);
            rgbd_ = TrackerRgbd::build(parameters_, frameSet.hasAlignedDepthPair());
        } else if (frameSet.hasImageFrames()) {
            // Checked before the variant exists, so that every such frame
            // set is refused, not only the first.
            for (const Frame* frame : vioFrames_) {
                if (frame && frame->bitmap && frame->bitmap->getColorFormat() == quorvane::ColorFormat::GRAY16) {
                    util::throwError("Tracker does not support 16 bit images.");
                }
            }
            multi_ = TrackerMulti::build(frameSet, input.overlaps, parameters_);
            // This is the only branch that lets trackFrame accept null VIO frames.
            missingFramesAllowed_ = p.allowMissingFrames;
        } else if (frameSet.hasStereoFeatureFrames()) {
            if (p.allowMissingFrames) util::throwCheckFailure(307);
            legacy_ = TrackerLegacy::build(vioFrames_.size(), parameters_);
        } else {
            return false;
        }
        return true;
    }

    // Sized by the first VIO frame, or the first that exists.
    void createStatistics() {
        for (const Frame* frame : vioFrames_) {
            if (!frame) continue;
            // Uses the first non-null frame; with none, statistics stay null and creation is tried
            // again on the next frame set.
            statistics_ = TrackStatistics::build(frame->getWidth(), frame->getHeight());
            return;
        }
    }

    void trackFrame(const Input& input, std::vector<Feature>& output) {
        FrameSet& frameSet = *input.frameSet;
        const odometry::ParametersTracker& p = parameters_.tracker;
        // vioFrames_ holds the frame set's list (process).
        const std::size_t cameras = vioFrames_.size();
        if (!missingFramesAllowed_) {
            for (std::size_t i = 0; i < cameras; ++i) {
                if (!vioFrames_[i]) util::throwError("Missing VIO frame for camera #%zu (out of %zu).", i, cameras);
            }
        }
        constFrames_.assign(vioFrames_.begin(), vioFrames_.end());
        // Called before features_ is cleared, so a dynamic threshold is fed the previous frame
        // set's final track count.
        const int minDistance = minimumFeatureDistance();

        // Flagged ids leave the history before tracking, so those tracks are never carried into
        // this frame set and never reach the statistics as ended.
        if (!removed_.empty()) {
            for (std::vector<Feature>& list : previousFeatures_) {
                list.erase(
                    std::remove_if(list.begin(), list.end(), [&](const Feature& f) { return removed_.count(f.id); }),
                    list.end());
            }
            removed_.clear();
        }

        TrackerDebug* debug = frameSet.trackerDebug.get();
        if (debug) {
            debug->predictedPoints.resize(cameras);
            for (auto& map : debug->predictedPoints) map.clear();
        }

        features_.clear();
        for (std::vector<std::uint64_t>& list : previousToCurrent_) list.clear();
        SingleCameraTrackerVariant* single = singleCamera();
        if (!multi_) {
            // Single-camera variants update features_ in place, starting from a copy of the
            // history, with previousToCurrent_[0] the identity map k → k.
            features_ = previousFeatures_[0];
            for (std::size_t k = 0; k < features_.size(); ++k) previousToCurrent_[0].push_back(k);
            single->track(input, previousFrameSets_[0], previousFeatures_[0], features_, previousToCurrent_[0], debug);
        } else {
            multi_->track(input, previousFrameSets_, previousFeatures_, features_, previousToCurrent_, debug);
        }
        for (Feature& f : features_) f.frameNumber = frameSet.frameNumber;
        checkUsableArea(features_);
        applyTrackerMasks(constFrames_, features_, masks_, parameters_);

        static const std::vector<OverlapRect> noOverlaps;
        const std::vector<OverlapRect>& overlaps = input.overlaps ? *input.overlaps : noOverlaps;
        {
            const util::ScopedCpuTiming timing(util::GlobalTiming::EXTRA_OVERLAPPING, "RANSAC");
            // RANSAC runs per camera, only where features were tracked from an existing previous
            // frame set, pairing previous and current features through that camera's index map.
            for (std::size_t c = 0; c < previousToCurrent_.size(); ++c) {
                if (previousToCurrent_[c].empty() || !previousFrameSets_[c]) continue;
                previousFrameSets_[c]->getVioFrames(previousVioFrames_);
                ransac_->run(previousFeatures_[c], features_, previousToCurrent_[c], previousVioFrames_, vioFrames_,
                    overlaps, input.posePrior);
            }
        }

        if (debug) {
            // Debug output copies only camera 0's history, and not at all when missing frames are
            // allowed.
            if (p.trackerDebugMode != 0 && !missingFramesAllowed_) {
                debug->previousFeatures = previousFeatures_[0];
                debug->features = features_;
            }
            if (debug->maskRectangles.empty() && masks_.computed) debug->maskRectangles = masks_.rectangles;
        }
        const bool preTrackedImage = frameSet.trackerImages[0] && frameSet.trackerImages[0]->isPreTracked();
        if (visualizer_ && p.visualizeTrackerFeatures) visualizer_->trackedFeatures(frameSet, features_);

        // Shuffling before pruning randomises which feature of a duplicate pair is b and the order
        // among equally old mono tracks.
        shuffleFromBack(features_, generator_);
        // Pre-tracked images skip duplicate removal; the mono cap and compaction still run.
        prune(frameSet, minDistance, !preTrackedImage);

        output.clear();
        const std::int64_t maxAge = parameters_.odometry.cameraTrailLength;
        for (Feature& f : features_) {
            // Ages saturate at cameraTrailLength: with a length of 10, a feature aged 9 becomes 10
            // and stays there.
            f.age = std::min(maxAge, f.age + 1);
            output.push_back(f);
        }

        // Free room after pruning: maxTracks 200 with 150 survivors leaves 50; more survivors than
        // maxTracks gives 0 rather than a negative count.
        const std::size_t room = static_cast<std::size_t>(
            std::max<std::int64_t>(0, std::int64_t{p.maxTracks} - std::int64_t(features_.size())));
        if (multi_) {
            // Detection is handed the history lists, not this frame set's features_.
            multi_->detect(input, previousFeatures_, newFeatures_, minDistance, debug);
        } else {
            single->detect(input, previousFeatures_[0], newFeatures_, minDistance, debug);
        }
        shuffleFromBack(newFeatures_, generator_);
        checkUsableArea(newFeatures_);
        applyTrackerMasks(constFrames_, newFeatures_, masks_, parameters_);
        // New candidates pass the same usable-area and mask checks as tracked features before any
        // is adopted.
        adopt(frameSet, room);

        if (visualizer_ && p.visualizeTrackerFeatures) {
            for (Feature& f : newFeatures_) f.frameNumber = frameSet.frameNumber;
            visualizer_->newFeatures(frameSet, newFeatures_);
        }
        // The statistics report is built only for frame sets that carry a debug record.
        if (debug && statistics_) debug->statisticsReport = statistics_->report(frameSet.time);
    }

    // The minimum distance of new features from existing ones, pixels.
    int minimumFeatureDistance() {
        const Frame* first = vioFrames_.empty() ? nullptr : vioFrames_[0];
        if (!first) return 0;
        const odometry::ParametersTracker& p = parameters_.tracker;
        const int width = first->getWidth();
        const int height = first->getHeight();
        if (p.dynamicFeatureDistance) {
            if (!featureDistance_) featureDistance_ = DynamicThreshold::buildForFeatureDistance(width, height, p);
            const float d = featureDistance_->update(static_cast<float>(features_.size()));
            // A dynamic distance never drops below 2 px.
            return std::max(2, static_cast<int>(std::lround(d)));
        }
        // Fixed distance: a 640×480 frame with fraction 0.05 gives lround(480 × 0.05) = 24 px.
        return static_cast<int>(std::lround(std::min(width, height) * p.minFeatureDistanceFraction));
    }

    // Observations the camera cannot unproject or outside the central
    // tracking area make the whole feature leave (status 6).
    void checkUsableArea(std::vector<Feature>& list) const {
        const odometry::ParametersTracker& p = parameters_.tracker;
        const double fraction = p.trackingAreaFraction;
        // Nothing to check when unprojectable pixels are accepted and the tracking area covers the
        // whole image.
        if (!p.rejectUnprojectablePixels && fraction >= 1) return;
        for (Feature& f : list) {
            for (int k = 0; k < 2; ++k) {
                const std::int32_t camera = f.cameraIndex[k];
                // Skips absent observations (camera index below 0) and ones already invalid.
                if (camera < 0 || !Feature::isValid(f.status[k])) continue;
                // A missing frame (allowMissingFrames) leaves its observation unchecked.
                const Frame* frame =
                    static_cast<std::size_t>(camera) < vioFrames_.size() ? vioFrames_[camera] : nullptr;
                if (!frame) continue;
                if (!usable(*frame, f.pixel[k], fraction)) {
                    // One unusable observation marks both, so the feature leaves as a whole and
                    // the loop stops.
                    f.status[0] = Feature::OUTSIDE_AREA;
                    f.status[1] = Feature::OUTSIDE_AREA;
                    break;
                }
            }
        }
    }

    bool usable(const Frame& frame, const Feature::Point& pixel, double fraction) const {
        if (parameters_.tracker.rejectUnprojectablePixels && frame.camera) {
            Eigen::Vector3d ray;
            if (!frame.camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return false;
        }
        if (fraction < 1) {
            const double w = frame.getWidth(), h = frame.getHeight();
            // Central window: fraction 0.8 on a 640 px width leaves 64 px margins, so x must lie
            // in [64, 576).
            const double mx = (1 - fraction) * w * 0.5, my = (1 - fraction) * h * 0.5;
            if (!(pixel.x >= mx && pixel.x < w - mx && pixel.y >= my && pixel.y < h - my)) return false;
        }
        return true;
    }

    // Deduplication, the mono-track cap, then the removal of every feature
    // whose home observation is gone.
    void prune(const FrameSet& frameSet, int minDistance, bool deduplicate) {
        const odometry::ParametersTracker& p = parameters_.tracker;
        if (deduplicate) removeDuplicates(minDistance);

        // The mono cap applies only with two or more cameras.
        if (p.allowMonoTracks && vioFrames_.size() >= 2) {
            mono_.clear();
            for (std::size_t k = 0; k < features_.size(); ++k) {
                const Feature& f = features_[k];
                if (Feature::isValid(f.status[0]) && !Feature::isValid(f.status[1])) mono_.push_back(k);
            }
            // Sorted youngest first, so the loop removes the youngest mono tracks beyond the cap:
            // maxTracks 200 with fraction 0.25 gives a cap of 50, and 60 mono tracks lose their 10
            // youngest.
            std::stable_sort(mono_.begin(), mono_.end(),
                [&](std::size_t a, std::size_t b) { return features_[a].age < features_[b].age; });
            const std::size_t cap = static_cast<std::size_t>(
                std::max(0, static_cast<int>(static_cast<float>(p.maxTracks) * p.maxMonoTrackFraction)));
            for (std::size_t k = 0; mono_.size() > cap && k < mono_.size() - cap; ++k) {
                features_[mono_[k]].status[0] = Feature::REMOVED;
                features_[mono_[k]].status[1] = Feature::REMOVED;
            }
        }

        // Compacts features_ in place. Features that became invalid during tracking or the area
        // and mask checks are reported as ended; those marked REMOVED by duplicate removal or the
        // mono cap are not reported.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < features_.size(); ++k) {
            const Feature& f = features_[k];
            if (Feature::isValid(f.status[0])) {
                features_[kept++] = f;
            } else if (f.status[0] != Feature::REMOVED && statistics_) {
                statistics_->trackEnded(frameSet.time, f);
            }
        }
        features_.resize(kept);
    }

    // Of two features of one camera closer than a quarter of the minimum
    // distance (never below sqrt(2) px), the one with fewer observations
    // goes, else the younger, else the later one. Only pairs within the
    // distance are listed: the walk never reaches the others.
    void removeDuplicates(int minDistance) {
        // The limit is in squared pixels: minDistance 20 gives 400 × 0.0625 = 25, i.e. 5 px;
        // minDistance 4 gives 1, raised to 2.
        const double limit = std::max(kMinDuplicateDistance2, double(minDistance) * minDistance * 0.0625);
        duplicatePairs_.find(features_, limit, pairs_);
        for (const FeaturePair& pair : pairs_) {
            Feature& a = features_[pair.i];
            Feature& b = features_[pair.j];
            // A feature that already lost one pair cannot knock out another.
            if (a.status[0] == Feature::REMOVED || b.status[0] == Feature::REMOVED) continue;
            const int va = validObservations(a), vb = validObservations(b);
            Feature& loser = va != vb ? (va < vb ? a : b) : a.age != b.age ? (a.age < b.age ? a : b) : b;
            loser.status[0] = Feature::REMOVED;
            // The second observation is marked only if it exists, so a mono feature keeps NONE
            // there.
            if (loser.status[1] != Feature::NONE) loser.status[1] = Feature::REMOVED;
        }
    }

    // New features with a home observation take the free room; with mono
    // tracks allowed, stereo candidates first.
    void adopt(const FrameSet& frameSet, std::size_t room) {
        const bool monoAllowed = parameters_.tracker.allowMonoTracks;
        std::size_t adopted = 0;
        // With mono tracks allowed, pass 0 takes only candidates whose second observation is valid
        // and pass 1 only the rest; otherwise one pass takes every candidate with a valid home
        // observation in shuffled order.
        for (int pass = 0; pass < (monoAllowed ? 2 : 1); ++pass) {
            for (Feature& f : newFeatures_) {
                if (adopted >= room) return;
                if (!Feature::isValid(f.status[0])) continue;
                if (monoAllowed && Feature::isValid(f.status[1]) != (pass == 0)) continue;
                // Ids count up from 1 and are reused only after a reset.
                f.id = nextTrackId_++;
                f.frameNumber = frameSet.frameNumber;
                if (statistics_) statistics_->trackStarted(frameSet.time, f);
                features_.push_back(f);
                ++adopted;
            }
        }
    }

    const odometry::Parameters& parameters_;
    TrackerVisualizer* visualizer_ = nullptr;
    std::unique_ptr<PreTracked> preTracked_;
    std::unique_ptr<TrackerLegacy> legacy_;
    std::unique_ptr<TrackerMulti> multi_;
    std::unique_ptr<TrackerRgbd> rgbd_;
    std::vector<Feature> features_;
    // -1 until the first frame set is seen, so that first count never triggers a reset.
    std::int32_t lastVioFrameCount_ = -1;
    bool missingFramesAllowed_ = false;
    std::int32_t nextTrackId_ = 1;
    std::unique_ptr<TrackStatistics> statistics_;
    std::unique_ptr<RansacPipeline> ransac_;
    // Per-camera history indexed by camera: the last frame set, its surviving features, and the
    // map from each previous feature to its current index.
    std::vector<std::shared_ptr<FrameSet>> previousFrameSets_;
    std::vector<std::vector<Feature>> previousFeatures_;
    std::vector<std::vector<std::uint64_t>> previousToCurrent_;
    std::set<std::int32_t> removed_;
    std::unique_ptr<DynamicThreshold> featureDistance_;
    TrackerMasks masks_;
    std::mt19937 generator_;

    // Scratch buffers kept as members so their capacity carries across frame sets.
    std::vector<Feature> newFeatures_;
    DuplicatePairs duplicatePairs_;
    std::vector<FeaturePair> pairs_;
    std::vector<std::size_t> mono_;
    FrameSet::FrameList vioFrames_;
    FrameSet::FrameList previousVioFrames_;
    std::vector<const Frame*> constFrames_;
};

}  // namespace

std::unique_ptr<Tracker> Tracker::build(const odometry::Parameters& parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

}  // namespace tracker
