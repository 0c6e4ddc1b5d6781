/*
 * Tracks features over frame sets of one or more ordinary cameras. track first flows each camera's
 * previous features from that camera's previous frame into its current frame, recording where each
 * previous feature landed, then passes the whole list to matchAcrossCameras. detect finds new
 * corners per camera and passes them to the same matcher. The matcher walks the overlap rectangles
 * in a shuffled order, flows mono features from their home camera into the partner camera, and
 * applies the area, epipolar, mono-upgrade and no-mono rules to their statuses. Every flow goes
 * through flow(), which reads sourcePoints_ and trackIds_ and writes flowedPoints_ and
 * flowStatuses_, so those scratch lists are refilled before each call.
 */
#include "tracker/variants/tracker_multi.hpp"

#include <cmath>
#include <random>

#include <opencv2/core.hpp>

#include "tracker/detection/feature_detector.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/detection/sub_pixel_adjuster.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "tracker/outliers/stereo_epipolar.hpp"
#include "tracker/records/shuffle.hpp"
#include "util/engine_bitmap.hpp"
#include "util/timing_stats.hpp"

namespace tracker {
namespace {

// Predictor values of the two kinds of flow.
constexpr int kFromPreviousFrameSet = 1;
constexpr int kWithinFrameSet = 0;

class TrackerMultiImpl : public TrackerMulti {
public:
    // The generator is seeded from the odometry parameters, so the overlap order repeats for a
    // given seed. detectors_ gets one empty slot per VIO frame of the first frame set, and each
    // detector is built on first use.
    TrackerMultiImpl(
        const FrameSet& firstFrameSet, const std::vector<OverlapRect>* overlaps, const odometry::Parameters& parameters)
        : parameters_(parameters),
          generator_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          overlaps_(overlaps ? *overlaps : std::vector<OverlapRect>()),
          opticalFlow_(OpticalFlow::build(parameters.tracker)),
          pyramidFactory_(ImagePyramid::Factory::build(parameters.tracker)) {
        // overlapOrder_ starts as 0 to n-1 over overlaps_ and is reshuffled in place on each
        // matching pass.
        for (std::size_t k = 0; k < overlaps_.size(); ++k) overlapOrder_.push_back(k);
        firstFrameSet.getVioFrames(currentFrames_);
        detectors_.resize(currentFrames_.size());
        // Sub-pixel refinement exists only with a positive iteration count; detect checks for null
        // before using it.
        if (parameters.tracker.subPixelIterations > 0) subPixel_ = SubPixelAdjuster::build(parameters.tracker);
    }

    // The current frame set's frames into currentFrames_.
    void currentVioFrames(const TrackerInput& input) {
        // Frames supplied with the input take precedence over those derived from the frame set.
        if (input.vioFrames) {
            currentFrames_ = *input.vioFrames;
        } else {
            input.frameSet->getVioFrames(currentFrames_);
        }
    }

    void track(const TrackerInput& input, const std::vector<std::shared_ptr<FrameSet>>& previousFrameSets,
        const std::vector<std::vector<Feature>>& previousFeatures, std::vector<Feature>& features,
        std::vector<std::vector<std::uint64_t>>& previousToCurrent, TrackerDebug* debug) override {
        features.clear();
        currentVioFrames(input);
        const std::size_t cameras = currentFrames_.size();
        if (debug) {
            debug->predictedPoints.resize(cameras);
            debug->images.resize(cameras);
        }
        for (std::size_t j = 0; j < cameras; ++j) {
            // A camera without a previous frame set, or whose previous or current frame is
            // missing, adds no features, and its previous features get no entries in
            // previousToCurrent.
            if (j >= previousFrameSets.size() || !previousFrameSets[j]) continue;
            previousFrameSets[j]->getVioFrames(previousFrames_);
            Frame* previous = j < previousFrames_.size() ? previousFrames_[j] : nullptr;
            Frame* current = currentFrames_[j];
            if (!previous || !current) continue;
            const util::ScopedCpuTiming timing(util::GlobalTiming::EXTRA_OVERLAPPING, "flow");
            previous->ensureImagePyramid(*pyramidFactory_);
            current->ensureImagePyramid(*pyramidFactory_);

            // base is where this camera's continuations start in features, so flow result t
            // belongs to features[base + t].
            const std::size_t base = features.size();
            trackIds_.clear();
            sourcePoints_.clear();
            for (const Feature& feature : previousFeatures.at(j)) {
                // Entries are appended, so entry k of previousToCurrent[j] is the position of
                // previous feature k only if that list starts empty. Every previous feature gets a
                // slot, valid or not, which keeps indices aligned.
                previousToCurrent.at(j).push_back(features.size());
                trackIds_.push_back(feature.id);
                sourcePoints_.push_back(feature.pixel[0]);
                features.push_back(feature);
            }
            flow(input, previous, current, j, j, kFromPreviousFrameSet, kDebugHomeCamera, debug);
            // Second observations are cleared (status NONE, pixel -1,-1), so the matcher sees
            // every continued track as mono. cameraIndex[1] is kept, which restricts matching to
            // the same partner camera as before.
            for (std::size_t t = 0; t < sourcePoints_.size(); ++t) {
                Feature& feature = features[base + t];
                feature.status[0] = flowStatuses_[t];
                feature.status[1] = Feature::NONE;
                feature.pixel[0] = flowedPoints_[t];
                feature.pixel[1] = {-1, -1};
            }
        }
        // Passing the previous lists lets the matcher spot mono tracks that just gained a second
        // observation.
        matchAcrossCameras(input, features, &previousFeatures, &previousToCurrent, debug);
    }

    void detect(const TrackerInput& input, const std::vector<std::vector<Feature>>& previousFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) override {
        newFeatures.clear();
        currentVioFrames(input);
        const std::size_t cameras = currentFrames_.size();
        // Detectors export their masks by camera index.
        if (debug && debug->detectionMasks.size() < cameras) debug->detectionMasks.resize(cameras);
        // The current camera count can exceed that of the first frame set, so the detector slots
        // grow to match.
        if (detectors_.size() < cameras) detectors_.resize(cameras);
        for (std::size_t i = 0; i < cameras; ++i) {
            Frame* frame = currentFrames_[i];
            if (!frame || !frame->bitmap) continue;
            existingPoints_.clear();
            if (i < previousFeatures.size()) {
                for (const Feature& feature : previousFeatures[i]) {
                    // Only valid features whose home camera is i keep corners away; lost features
                    // and those of other cameras do not.
                    if (feature.cameraIndex[0] == static_cast<std::int32_t>(i) && Feature::isValid(feature.status[0])) {
                        existingPoints_.push_back(feature.pixel[0]);
                    }
                }
            }
            const util::ScopedCpuTiming timing(util::GlobalTiming::EXTRA_OVERLAPPING, "detection");
            const cv::Mat& image = frame->bitmap->asMat();
            // Built once per camera from the first image seen, so the detector's size and overlap
            // mask follow that image.
            if (!detectors_[i]) detectors_[i] = buildDetector(i, image.cols, image.rows);
            detectors_[i]->detect(*frame->bitmap, detectedPoints_, existingPoints_, minDistance, debug);
            if (subPixel_) subPixel_->adjust(image, detectedPoints_);
            for (const Feature::Point& p : detectedPoints_) {
                Feature feature;
                feature.cameraIndex[0] = static_cast<std::int32_t>(i);
                feature.status[0] = Feature::TRACKED;
                feature.pixel[0] = p;
                newFeatures.push_back(feature);
            }
        }
        // Without previous lists no mono-upgrade handling runs, and the null debug keeps matching
        // of new corners out of the debug output.
        matchAcrossCameras(input, newFeatures, nullptr, nullptr, nullptr);
    }

private:
    // Corners are not looked for where a lower-indexed camera's view overlaps
    // this one: matching from that camera covers those regions.
    std::unique_ptr<FeatureDetector> buildDetector(std::size_t camera, int width, int height) {
        // Mask value 1 allows detection and 0 blocks it. Corners are truncated toward zero and the
        // size is the truncated difference: x0 = 10.7 and x1 = 50.2 give x = 10 and width
        // trunc(39.5) = 39, blocking columns 10 to 48 before clipping to the image.
        cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
        const cv::Rect image(0, 0, width, height);
        for (const OverlapRect& r : overlaps_) {
            if (r.to != camera || r.to < r.from) continue;
            const int w = static_cast<int>(std::trunc(r.x1 - r.x0));
            const int h = static_cast<int>(std::trunc(r.y1 - r.y0));
            if (w <= 0 || h <= 0) continue;
            const cv::Rect region =
                cv::Rect(static_cast<int>(std::trunc(r.x0)), static_cast<int>(std::trunc(r.y0)), w, h) & image;
            if (!region.empty()) mask(region).setTo(0);
        }
        return FeatureDetector::build(width, height, parameters_.tracker, &mask, camera);
    }

    // Flows sourcePoints_ from `from` into `to`: flowedPoints_ and
    // flowStatuses_ receive the result.
    void flow(const TrackerInput& input, const Frame* from, const Frame* to, std::size_t fromCamera,
        std::size_t toCamera, int predictorA, int debugType, TrackerDebug* debug) {
        // The second predictor value is fixed at 0, the within-frame-set value.
        OpticalFlowStep step{sourcePoints_, flowedPoints_, trackIds_, flowStatuses_, from, to, predictorA, 0,
            *opticalFlow_, input.predictor, parameters_.tracker, debugType, debug, fromCamera, toCamera};
        step.run();
    }

    // Gives the mono features of `list` a second observation in each camera
    // that overlaps their home camera. `previousFeatures` and
    // `previousToCurrent` are null for new features.
    void matchAcrossCameras(const TrackerInput& input, std::vector<Feature>& list,
        const std::vector<std::vector<Feature>>* previousFeatures,
        const std::vector<std::vector<std::uint64_t>>* previousToCurrent, TrackerDebug* debug) {
        // Only track passes previous lists; an empty list of cameras counts as none.
        const bool fromPrevious = previousFeatures != nullptr && !previousFeatures->empty();
        const util::ScopedCpuTiming timing(util::GlobalTiming::EXTRA_OVERLAPPING, "stereo matching");
        // A feature is taken only if its second camera index is -1 or equals this pair's other
        // camera, and each pass writes that index. Once a feature has been tried in one partner
        // camera, pairs with other partners skip it, so the shuffled order decides which
        // overlapping camera a mono feature is tried in.
        shuffleFromBack(overlapOrder_, generator_);
        for (std::size_t q : overlapOrder_) {
            // Each camera pair is handled once, from the lower-indexed home
            // camera into the other, with the rectangle whose region lies in
            // the other camera's image (where the flowed points land).
            const OverlapRect& r = overlaps_[q];
            // Rectangles with from equal to to are skipped as well.
            if (r.from >= r.to) continue;
            const std::size_t home = r.from;
            const std::size_t other = r.to;
            if (home >= currentFrames_.size() || other >= currentFrames_.size()) continue;
            Frame* from = currentFrames_[home];
            Frame* to = currentFrames_[other];
            if (!from || !to) continue;

            trackIds_.clear();
            positions_.clear();
            sourcePoints_.clear();
            // positions_[k] maps flow entry k back to its index in list; features already holding
            // a valid second observation are left alone.
            for (std::size_t k = 0; k < list.size(); ++k) {
                const Feature& f = list[k];
                if (f.cameraIndex[0] != static_cast<std::int32_t>(home) || !Feature::isValid(f.status[0]) ||
                    Feature::isValid(f.status[1]) ||
                    (f.cameraIndex[1] != -1 && f.cameraIndex[1] != static_cast<std::int32_t>(other))) {
                    continue;
                }
                trackIds_.push_back(f.id);
                positions_.push_back(k);
                sourcePoints_.push_back(f.pixel[0]);
            }
            from->ensureImagePyramid(*pyramidFactory_);
            to->ensureImagePyramid(*pyramidFactory_);
            flow(input, from, to, home, other, kWithinFrameSet, fromPrevious ? kDebugSecondCamera : kDebugNone, debug);

            const std::size_t n = sourcePoints_.size();
            for (std::size_t k = 0; k < n; ++k) {
                const Feature::Point& p = flowedPoints_[k];
                // The rectangle is half-open: with x1 = 640, a point at x = 639.9 stays and one at
                // 640.0 becomes OUTSIDE_AREA, overriding the flow's status.
                if (!(p.x >= r.x0 && p.x < r.x1 && p.y >= r.y0 && p.y < r.y1)) {
                    flowStatuses_[k] = Feature::OUTSIDE_AREA;
                }
            }
            // First statuses start TRACKED, so the write-back resets status[0] to TRACKED unless
            // the epipolar check changes it. Passing true as the mono flag keeps rejections on the
            // second status; the no-mono rule is applied once, at the end.
            firstStatuses_.assign(n, Feature::TRACKED);
            if (parameters_.tracker.stereoEpipolarThreshold > 0) {
                checkStereoEpipolar(sourcePoints_, flowedPoints_, *from, *to, firstStatuses_, flowStatuses_,
                    epipolarScratch_, parameters_, true, debug);
            }
            for (std::size_t k = 0; k < n; ++k) {
                Feature& f = list[positions_[k]];
                f.status[0] = firstStatuses_[k];
                f.status[1] = flowStatuses_[k];
                f.pixel[1] = flowedPoints_[k];
                f.cameraIndex[1] = static_cast<std::int32_t>(other);
            }
        }

        if (fromPrevious) {
            // A track keeps the number of observations it started with unless
            // both parameters allow the upgrade.
            const std::int32_t code =
                parameters_.tracker.stereoPairTracks && parameters_.tracker.upgradeMonoTracksToStereo
                ? Feature::NEW_MATCH
                : Feature::LOST;
            // For example, previous feature 3 of camera 1 was mono, previousToCurrent[1][3] = 12,
            // and list[12] just matched as TRACKED. Its status[1] becomes NEW_MATCH only if both
            // parameters are on, otherwise LOST; status[0] is not changed.
            for (std::size_t i = 0; i < previousFeatures->size() && i < previousToCurrent->size(); ++i) {
                const std::vector<Feature>& before = (*previousFeatures)[i];
                const std::vector<std::uint64_t>& continuation = (*previousToCurrent)[i];
                for (std::size_t k = 0; k < before.size() && k < continuation.size(); ++k) {
                    if (!Feature::isValid(before[k].status[0]) || Feature::isValid(before[k].status[1])) continue;
                    Feature& now = list.at(continuation[k]);
                    if (now.status[1] == Feature::TRACKED) now.status[1] = code;
                }
            }
        }

        // Runs over the whole list, not only the features matched above: any feature with an
        // invalid second status takes that code as its first status and is dropped as a whole.
        if (!parameters_.tracker.allowMonoTracks) {
            for (Feature& f : list) {
                if (!Feature::isValid(f.status[1])) f.status[0] = f.status[1];
            }
        }
    }

    const odometry::Parameters& parameters_;
    // Seeded once, then drives every overlapOrder_ shuffle.
    std::mt19937 generator_;
    std::vector<OverlapRect> overlaps_;
    std::vector<std::size_t> overlapOrder_;
    // One detector per camera index, built lazily by buildDetector.
    std::vector<std::unique_ptr<FeatureDetector>> detectors_;
    std::unique_ptr<OpticalFlow> opticalFlow_;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory_;
    std::unique_ptr<SubPixelAdjuster> subPixel_;

    FrameSet::FrameList previousFrames_;
    FrameSet::FrameList currentFrames_;
    std::vector<std::int32_t> trackIds_;
    std::vector<std::size_t> positions_;
    std::vector<Feature::Point> sourcePoints_;
    std::vector<Feature::Point> flowedPoints_;
    // Camera 0 statuses for the epipolar check during matching, reset to TRACKED before each
    // check.
    std::vector<std::int32_t> firstStatuses_;
    std::vector<std::int32_t> flowStatuses_;
    std::vector<Feature::Point> existingPoints_;
    std::vector<Feature::Point> detectedPoints_;
    std::vector<Feature::Point> epipolarScratch_;
};

}  // namespace

// The first frame set only sizes the per-camera state; track and detect re-read the frames on each
// call.
std::unique_ptr<TrackerMulti> TrackerMulti::build(
    const FrameSet& firstFrameSet, const std::vector<OverlapRect>* overlaps, const odometry::Parameters& parameters) {
    return std::make_unique<TrackerMultiImpl>(firstFrameSet, overlaps, parameters);
}

}  // namespace tracker
