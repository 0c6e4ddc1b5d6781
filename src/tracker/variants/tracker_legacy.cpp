/*
 * Tracks features for frame sets that carry ready-made tracker images. Each call to track copies
 * the incoming features into per-camera point lists and flows camera 0 from the previous frame
 * set's image 0, seeded by the motion predictor when enabled. It then finds each feature's camera
 * 1 observation, either within the current frame set or from the previous image 1, and writes
 * positions and statuses back into the same features. detect finds new corners in image 0 away
 * from valid existing features and matches them into image 1. Both methods refill the shared
 * scratch lists current_, previous_ and the two status arrays before use, and index i of every
 * list is feature i.
 */
#include "tracker/variants/tracker_legacy.hpp"

#include <algorithm>
#include <stdexcept>

#include "tracker/detection/optical_flow.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/image.hpp"
#include "tracker/outliers/stereo_epipolar.hpp"

namespace tracker {
namespace {

class TrackerLegacyImpl : public TrackerLegacy {
public:
    // std::max keeps one point list even with cameraCount 0, so camera 0 is always addressable; a
    // second list exists only when cameraCount is at least 2.
    TrackerLegacyImpl(std::size_t cameraCount, const odometry::Parameters& parameters)
        : parameters_(parameters),
          cameraCount_(cameraCount),
          current_(std::max<std::size_t>(cameraCount, 1)),
          previous_(std::max<std::size_t>(cameraCount, 1)) {}

    void track(const TrackerInput& input, const std::shared_ptr<FrameSet>& previousFrameSet,
        const std::vector<Feature>&, std::vector<Feature>& features, std::vector<std::uint64_t>&,
        TrackerDebug* debug) override {
        const FrameSet& frameSet = *input.frameSet;
        const odometry::ParametersTracker& p = parameters_.tracker;
        Image* image0 = frameSet.trackerImages[0].get();
        Image* image1 = frameSet.trackerImages[1].get();
        // Without a previous frame set, or without an image 0 on both sides, there is nothing to
        // flow from, so the features are left exactly as given.
        if (!previousFrameSet || !image0 || !previousFrameSet->trackerImages[0]) return;
        // Throws before any feature or list is touched, so a failing call leaves features
        // unchanged.
        if (image1) requireSecondList();
        const std::size_t n = features.size();

        // Rebuilt from features on each call; the predictor inside flowWithPrediction reads
        // trackIds_, so it must hold the ids in the same order as the source points.
        trackIds_.clear();
        previous_.at(0).clear();
        if (cameraCount_ >= 2) previous_[1].clear();
        for (const Feature& f : features) {
            trackIds_.push_back(f.id);
            previous_[0].emplace_back(f.pixel[0].x, f.pixel[0].y);
            if (cameraCount_ >= 2) previous_[1].emplace_back(f.pixel[1].x, f.pixel[1].y);
        }

        const Frame* frame0 = frameSet.frames.at(0).get();
        // Camera 0 flows across frame sets, with predictor values 1 and 0 and both frames being
        // frame 0. This must run first, because the within-set stereo match below starts from
        // current_[0].
        flowWithPrediction(*previousFrameSet->trackerImages[0], *image0, previous_[0], current_[0], firstStatuses_,
            input, frame0, frame0, 0, 0, 1, 0, kDebugHomeCamera, debug);

        if (image1) {
            const Frame* frame1 = frameSet.frames.at(1).get();
            const bool fromPrevious = p.legacyStereoFromPrevious;
            // With legacyStereoFromPrevious, camera 1 is tracked in time from the previous image 1
            // at previous_[1]; otherwise it is matched from the current image 0 at the just-flowed
            // positions current_[0], with predictor values 0 and 0.
            Image* source = fromPrevious ? previousFrameSet->trackerImages[1].get() : image0;
            if (source) {
                flowWithPrediction(*source, *image1, fromPrevious ? previous_[1] : current_[0], current_[1],
                    secondStatuses_, input, fromPrevious ? frame1 : frame0, frame1, fromPrevious ? 1 : 0, 1,
                    fromPrevious ? 1 : 0, 0, kDebugSecondCamera, debug);
            } else {
                // Nothing to track the second camera from: its observations are lost.
                current_[1] = current_[0];
                secondStatuses_.assign(n, Feature::LOST);
            }
            // A track that was mono before (valid first status, invalid second) does not silently
            // become stereo. For example, with stereoPairTracks true but upgradeMonoTracksToStereo
            // false, a mono feature whose two flows both report TRACKED keeps camera 0 but gets
            // second status LOST. With both parameters true, both statuses become NEW_MATCH.
            if (p.allowMonoTracks) {
                for (std::size_t i = 0; i < n; ++i) {
                    const Feature& before = features[i];
                    const bool wasMono = Feature::isValid(before.status[0]) && !Feature::isValid(before.status[1]);
                    if (!wasMono || firstStatuses_[i] != Feature::TRACKED || secondStatuses_[i] != Feature::TRACKED) {
                        continue;
                    }
                    if (p.stereoPairTracks && p.upgradeMonoTracksToStereo) {
                        firstStatuses_[i] = Feature::NEW_MATCH;
                        secondStatuses_[i] = Feature::NEW_MATCH;
                    } else {
                        secondStatuses_[i] = Feature::LOST;
                    }
                }
            }
            // The epipolar test is only run for matches within one frame set, so it is skipped
            // when camera 1 came from the previous image 1.
            if (p.stereoEpipolarThreshold > 0 && source && source->allowsEpipolarCheck(p.stereoEpipolarThreshold) &&
                !fromPrevious) {
                epipolarCheck(*frame0, *frame1, debug);
            }
            if (!p.allowMonoTracks) dropMonoMatches();
        }

        // The second observation is reset to NONE with camera index -1. It is filled only when
        // image 1 exists and camera 0 still holds the feature, so a lost feature never keeps a
        // camera 1 status; pixel[1] keeps its old value when not filled.
        for (std::size_t i = 0; i < n; ++i) {
            Feature& f = features[i];
            f.pixel[0] = {current_[0][i].x, current_[0][i].y};
            f.status[0] = firstStatuses_[i];
            f.status[1] = Feature::NONE;
            f.cameraIndex[0] = 0;
            f.cameraIndex[1] = -1;
            if (image1 && Feature::isValid(firstStatuses_[i])) {
                f.pixel[1] = {current_[1][i].x, current_[1][i].y};
                f.status[1] = secondStatuses_[i];
                f.cameraIndex[1] = 1;
            }
        }
    }

    void detect(const TrackerInput& input, const std::vector<Feature>& currentFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) override {
        const FrameSet& frameSet = *input.frameSet;
        const odometry::ParametersTracker& p = parameters_.tracker;
        newFeatures.clear();
        existing_.clear();
        // Only valid camera 0 positions keep new corners away, so the area around a lost feature
        // is free for detection again.
        for (const Feature& f : currentFeatures) {
            if (Feature::isValid(f.status[0])) existing_.emplace_back(f.pixel[0].x, f.pixel[0].y);
        }
        // Sized before the early return below, so debug output has one image slot per camera even
        // when nothing is detected.
        if (debug) debug->images.resize(cameraCount_);
        Image* image0 = frameSet.trackerImages[0].get();
        Image* image1 = frameSet.trackerImages[1].get();
        if (!image0) return;
        if (image1) requireSecondList();

        // Image 0 writes its corners into current_[0], given existing_, minDistance and
        // p.maxTracks.
        image0->detect(existing_, minDistance, current_[0], p.maxTracks);
        const std::size_t n = current_[0].size();
        for (const cv::Point2f& q : current_[0]) {
            Feature f;
            f.pixel[0] = {q.x, q.y};
            newFeatures.push_back(f);
        }
        // Every new corner starts TRACKED in camera 0; only the stereo steps below can change
        // that.
        firstStatuses_.assign(n, Feature::TRACKED);
        if (image1) {
            // Stereo match with the initial-flow flag false, so no predictor is consulted for new
            // corners.
            image1->track(*image0, current_[0], current_[1], secondStatuses_, false, -1);
            if (p.stereoEpipolarThreshold > 0 && image0->allowsEpipolarCheck(p.stereoEpipolarThreshold)) {
                epipolarCheck(*frameSet.frames.at(0), *frameSet.frames.at(1), debug);
            }
            for (std::size_t i = 0; i < n; ++i) {
                newFeatures[i].pixel[1] = {current_[1][i].x, current_[1][i].y};
                // pixel[1] is copied for every corner. Without mono tracks, a corner whose match
                // failed is marked LOST in camera 0, and the loop below then leaves its second
                // status and camera index unset.
                if (!p.allowMonoTracks && !Feature::isValid(secondStatuses_[i])) firstStatuses_[i] = Feature::LOST;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Feature& f = newFeatures[i];
            f.status[0] = firstStatuses_[i];
            f.cameraIndex[0] = 0;
            if (image1 && Feature::isValid(firstStatuses_[i])) {
                f.status[1] = secondStatuses_[i];
                f.cameraIndex[1] = 1;
            }
        }
    }

private:
    // current_ and previous_ have a second list only when cameraCount is at least 2, so every path
    // that touches image 1 checks this first and throws std::out_of_range rather than indexing
    // past the end.
    void requireSecondList() const {
        if (cameraCount_ < 2) throw std::out_of_range("legacy tracker: image 1 needs two cameras");
    }

    // Predicts the flowed positions with the filter's motion (unless the
    // destination's features come from the caller), then tracks `source`
    // into `destination` with the images' own optical flow. Frames A and B
    // are frames `cameraA` and `cameraB` (0 or 1) of the frame set.
    void flowWithPrediction(Image& source, Image& destination, const std::vector<cv::Point2f>& sourcePoints,
        std::vector<cv::Point2f>& out, std::vector<int>& statuses, const TrackerInput& input, const Frame* frameA,
        const Frame* frameB, std::size_t cameraA, std::size_t cameraB, int valueA, int valueB, int debugType,
        TrackerDebug* debug) {
        bool useInitialFlow = false;
        const odometry::ParametersTracker& p = parameters_.tracker;
        // Prediction is skipped when it is disabled, when no predictor is set or it is empty, or
        // when the destination image is pre-tracked. Flow then starts without an initial guess,
        // and out is filled by track alone.
        if (p.useFlowPrediction && input.predictor && *input.predictor && !destination.isPreTracked()) {
            points_.clear();
            for (const cv::Point2f& q : sourcePoints) points_.push_back({q.x, q.y});
            (*input.predictor)(points_, trackIds_, frameA, frameB, valueA, valueB, predicted_);
            out.clear();
            for (const Feature::Point& q : predicted_) out.emplace_back(q.x, q.y);
            useInitialFlow = true;
            if (debug && p.trackerDebugMode == debugType) {
                // Home-camera debugging files predictions under cameraA and any other debug type
                // under cameraB, keyed by track id; the loop stops at the shorter of the id and
                // prediction lists.
                auto& map = debug->predictedPoints.at(debugType == kDebugHomeCamera ? cameraA : cameraB);
                for (std::size_t i = 0; i < trackIds_.size() && i < predicted_.size(); ++i) {
                    map[trackIds_[i]] = predicted_[i];
                }
            }
        }
        destination.track(source, sourcePoints, out, statuses, useInitialFlow, -1);
    }

    // Matches of the current lists 0 (frame 0) and 1 (frame 1) off the
    // epipolar curve: second status 7, the first too without mono tracks.
    void epipolarCheck(const Frame& frame0, const Frame& frame1, TrackerDebug* debug) {
        // points_ is scratch shared with flowWithPrediction; each user refills it before use.
        points_.clear();
        second_.clear();
        for (const cv::Point2f& q : current_[0]) points_.push_back({q.x, q.y});
        for (const cv::Point2f& q : current_[1]) second_.push_back({q.x, q.y});
        checkStereoEpipolar(points_, second_, frame0, frame1, firstStatuses_, secondStatuses_, epipolarScratch_,
            parameters_, parameters_.tracker.allowMonoTracks, debug);
    }

    // Copies an invalid second status into the first, so a feature that lost its camera 1 match is
    // dropped with that same code; features already invalid in camera 0 are untouched.
    void dropMonoMatches() {
        for (std::size_t i = 0; i < firstStatuses_.size(); ++i) {
            if (Feature::isValid(firstStatuses_[i]) && !Feature::isValid(secondStatuses_[i])) {
                firstStatuses_[i] = secondStatuses_[i];
            }
        }
    }

    const odometry::Parameters& parameters_;
    std::size_t cameraCount_;
    // Ids of the features being tracked, in feature order, as handed to the predictor.
    std::vector<std::int32_t> trackIds_;
    // Camera 0 statuses indexed like features, filled by the image tracker and then adjusted by
    // the mono, epipolar and no-mono rules.
    std::vector<int> firstStatuses_;
    std::vector<int> secondStatuses_;
    // One point list per camera, sized in the constructor: current positions here, and previous
    // positions in previous_ during track.
    std::vector<std::vector<cv::Point2f>> current_;
    std::vector<std::vector<cv::Point2f>> previous_;
    std::vector<cv::Point2f> existing_;
    std::vector<Feature::Point> points_;
    std::vector<Feature::Point> second_;
    std::vector<Feature::Point> predicted_;
    std::vector<Feature::Point> epipolarScratch_;
};

}  // namespace

// cameraCount is not checked here; a mismatch with the frame sets shows up as std::out_of_range on
// the first frame set that has an image 1.
std::unique_ptr<TrackerLegacy> TrackerLegacy::build(std::size_t cameraCount, const odometry::Parameters& parameters) {
    return std::make_unique<TrackerLegacyImpl>(cameraCount, parameters);
}

}  // namespace tracker
