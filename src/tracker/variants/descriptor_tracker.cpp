/*
 * Implements the descriptor tracker for one descriptor type picked by build, with FeatureTraits
 * supplying the descriptor length, a frame's feature list and the keypoint scale. Each call of
 * track runs a fixed sequence: intake copies usable features into the current history slot and
 * bins them per camera, temporal matching continues tracks from the other slot, unmatched points
 * open tracks, stereo matching adds a second camera, verifyAndCull rejects and caps tracks, and
 * writeOutput emits them. The tracks_ map, the alternating point history and the seeded generator
 * carry state between frame sets. The descriptor store and its track index are rebuilt on every
 * call, and match fills matches_ for its caller to read at once.
 */
#include "tracker/variants/descriptor_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/outliers/ransac_pipeline.hpp"
#include "tracker/outliers/stereo_epipolar.hpp"
#include "tracker/outliers/tracker_masks.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "tracker/records/orb_descriptor_feature.hpp"
#include "tracker/records/shuffle.hpp"
#include "util/error.hpp"
#include "util/hamming.hpp"
#include "util/image_grid.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

namespace {

// What differs between the ORB and the FREAK tracker.
template <typename InputFeature>
struct FeatureTraits;

template <>
struct FeatureTraits<OrbDescriptorFeature> {
    // 32 bytes are 4 64-bit words for the Hamming distance.
    static constexpr std::size_t kBytes = 32;
    static const std::vector<OrbDescriptorFeature>& features(const Frame& frame) { return frame.orbFeatures; }
    // ORB records carry no scale; the negative value turns off the scale-ratio penalty in match
    // and makes addStoreEntry store a scale of 1.
    static float scale(const OrbDescriptorFeature&) { return -1.0f; }
};

template <>
struct FeatureTraits<odometry::FreakDescriptorFeature> {
    static constexpr std::size_t kBytes = 64;
    static const std::vector<odometry::FreakDescriptorFeature>& features(const Frame& frame) {
        return frame.freakFeatures;
    }
    // The record's fourth float is the keypoint scale (<= 0: unknown).
    static float scale(const odometry::FreakDescriptorFeature& f) { return f.a4; }
};

// first indexes the query list and second the candidate list of the same match call; score is the
// combined cost the matcher ranked it by.
struct Match {
    std::uint64_t first;
    std::uint64_t second;
    float score;
};

bool isValid(std::int32_t status) { return Feature::isValid(status); }

// Each warning has its own throttle, so repeated culling problems print only when that throttle
// allows.
class CullingWarnings {
public:
    void tooMuch() {
        if (tooMuch_.shouldPrint()) util::warn("Track culling removed too much.");
    }
    void wrongCount() {
        if (wrongCount_.shouldPrint()) util::warn("Track culling did not remove correct number of tracks.");
    }

private:
    util::WarningThrottle tooMuch_;
    util::WarningThrottle wrongCount_;
};

template <typename InputFeature>
class DescriptorTrackerImpl : public DescriptorTracker {
public:
    static constexpr std::size_t kBytes = FeatureTraits<InputFeature>::kBytes;
    // Word count given to util::hammingDistance: 4 for ORB, 8 for FREAK.
    static constexpr std::size_t kWords = kBytes / 8;

    struct Point {
        std::array<std::uint8_t, kBytes> descriptor;
        float x;
        float y;
        // -1 until the point continues or starts a track.
        std::int32_t trackId;
        float scale;
    };
    using PointLists = std::vector<std::vector<Point>>;

    // Bucketed culling uses the descriptorMaxTracks budget, plain culling slamDescriptorMaxTracks.
    // Seeding from the odometry seed makes every shuffle repeat for the same input.
    DescriptorTrackerImpl(bool bucketedCulling, const std::vector<OverlapRect>& overlaps,
        const odometry::Parameters& parameters, OutlierRejectionFactory makeOutlierRejection)
        : parameters_(parameters),
          matcher_(util::UniqueMatcher::build()),
          overlaps_(overlaps),
          bucketedCulling_(bucketedCulling),
          maxTracks_(
              bucketedCulling ? parameters.tracker.descriptorMaxTracks : parameters.tracker.slamDescriptorMaxTracks),
          rng_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
          makeOutlierRejection_(std::move(makeOutlierRejection)) {
        // Identity over overlap indices, shuffled in place each frame set.
        pairOrder_.resize(overlaps_.size());
        for (std::size_t i = 0; i < pairOrder_.size(); ++i) pairOrder_[i] = i;
    }

    void setVisualizer(TrackerVisualizer* visualizer) override { visualizer_ = visualizer; }

    void track(const std::vector<const Frame*>& frames, const FlowPredictor& predictor, std::int32_t frameNumber,
        Output& output, TrackerDebug* debug) override {
        const odometry::ParametersTracker& pt = parameters_.tracker;
        if (debug) {
            debug->predictedPoints.resize(frames.size());
            for (auto& m : debug->predictedPoints) m.clear();
        }
        // The store and its index hold only this frame set's entries; the snapshot taken before
        // any update lets verifyAndCull pair each continued track with its former record.
        storeEntryOfTrack_.clear();
        store_.clear();
        previousTracks_ = tracks_;

        // Zero or negative tracks every frame; otherwise only the first cams cameras get temporal
        // matching and new tracks, e.g. 2 of 4 frames leaves cameras 2 and 3 usable only as stereo
        // partners.
        const std::size_t cams = pt.descriptorTrackedCameraCount > 0
            ? static_cast<std::size_t>(pt.descriptorTrackedCameraCount)
            : frames.size();
        if (cams > frames.size()) {
            throw std::out_of_range("Quorvane error: descriptorTrackedCameraCount " + std::to_string(cams) +
                " exceeds the " + std::to_string(frames.size()) + " frames of the frame set");
        }
        intake(frames);
        PointLists& current = history_[currentSlot_];

        // Temporal matching against the previous frame set.
        if (historySize_ == 2) {
            const PointLists& previous = history_[1 - currentSlot_];
            for (std::size_t i = 0; i < cams; ++i) {
                // A camera absent from the previous set has nothing to continue.
                if (frames[i] == nullptr || i >= previous.size()) continue;
                // Same camera on both sides with values 1 and 0, so match treats it as temporal
                // and skips the epipolar test.
                match(previous[i], current[i], grids_[i], frames, i, i, 1, 0, 1, predictor, debug);
                for (const Match& m : matches_) {
                    // Points of rejected or culled tracks were erased from the previous list, so
                    // only surviving tracks continue here.
                    Feature& t = tracks_.at(previous[i][m.first].trackId);
                    Point& c = current[i][m.second];
                    c.trackId = t.id;
                    // Stereo is redone each frame set, so the second side is cleared;
                    // cameraIndex[1] is kept, which ties the track to its earlier partner camera
                    // in match.
                    t.status[0] = Feature::TRACKED;
                    t.status[1] = Feature::NONE;
                    t.pixel[0] = {c.x, c.y};
                    t.pixel[1] = {-1, -1};
                    t.age += 1;
                    t.frameNumber = frameNumber;
                    t.pointIndex[0] = static_cast<std::int32_t>(m.second);
                    addStoreEntry(c, t);
                }
            }
        }

        // Every unmatched point starts a track.
        for (std::size_t i = 0; i < cams; ++i) {
            for (std::size_t k = 0; k < current[i].size(); ++k) {
                Point& p = current[i][k];
                if (p.trackId >= 0) continue;
                // Ids grow from 1 and are not reused by this tracker.
                const std::int32_t id = nextTrackId_++;
                p.trackId = id;
                Feature t;
                t.id = id;
                t.externalId = -1;
                t.cameraIndex[0] = static_cast<std::int32_t>(i);
                t.cameraIndex[1] = -1;
                t.status[0] = Feature::TRACKED;
                t.status[1] = Feature::NONE;
                t.pixel[0] = {p.x, p.y};
                t.pixel[1] = {-1, -1};
                t.depth = -1;
                t.reserved0 = 0;
                t.age = 1;
                t.frameNumber = frameNumber;
                t.pointIndex[0] = static_cast<std::int32_t>(k);
                t.pointIndex[1] = -1;
                t.reserved1 = 0;
                Feature& stored = tracks_[id] = t;
                addStoreEntry(p, stored);
            }
        }

        // Running after track creation lets points first seen in this frame set also get a second
        // camera.
        stereoMatching(frames, cams, predictor, debug);
        verifyAndCull(frames, frameNumber, debug);
        writeOutput(frameNumber, output);
        // Lets the next verifyAndCull recognise records from the immediately preceding frame set.
        lastFrameNumber_ = frameNumber;
    }

private:
    // New history entry with the frames' usable features, and a candidate
    // grid per camera over them.
    void intake(const std::vector<const Frame*>& frames) {
        // Slots swap only after the first call, so the other slot always holds the previous set
        // once historySize_ is 2.
        if (historySize_ > 0) currentSlot_ = 1 - currentSlot_;
        historySize_ = std::min(historySize_ + 1, 2);
        PointLists& current = history_[currentSlot_];
        current.resize(frames.size());
        for (auto& list : current) list.clear();
        if (grids_.size() < frames.size()) grids_.resize(frames.size());

        const float fraction = parameters_.tracker.descriptorMatchGridFraction;
        for (std::size_t j = 0; j < frames.size(); ++j) {
            util::ImageGrid& grid = grids_[j];
            const Frame* frame = frames[j];
            if (frame == nullptr) {
                // An empty finalized grid makes later queries on this camera return no candidates.
                grid.reset(0, 0, fraction);
                grid.finalize();
                continue;
            }
            const int width = frame->getWidth();
            const int height = frame->getHeight();
            grid.reset(width, height, fraction);
            if (!frame->camera) util::throwError("Frame has no camera");
            const Camera& camera = *frame->camera;
            std::vector<Point>& list = current[j];
            for (const InputFeature& f : FeatureTraits<InputFeature>::features(*frame)) {
                // Features outside the image (from a recording, say) would
                // index the grid out of range; NaN fails the test too.
                if (!(f.x >= 0.0f && f.y >= 0.0f && f.x < static_cast<float>(width) &&
                        f.y < static_cast<float>(height)))
                    continue;
                if (!camera.pixelToRay(Eigen::Vector2d(f.x, f.y), ray_)) continue;
                // The grid value is the index the point gets in list, which match uses to read
                // candidates from S.
                grid.add(f.x, f.y, list.size());
                Point p;
                std::copy(std::begin(f.descriptor), std::end(f.descriptor), p.descriptor.begin());
                p.x = f.x;
                p.y = f.y;
                p.trackId = -1;
                p.scale = FeatureTraits<InputFeature>::scale(f);
                list.push_back(p);
            }
            grid.finalize();
        }
    }

    void stereoMatching(const std::vector<const Frame*>& frames, std::size_t cams, const FlowPredictor& predictor,
        TrackerDebug* debug) {
        PointLists& current = history_[currentSlot_];
        // The order decides which overlap first gives a track its second camera, since a paired
        // track is not offered to other partners.
        shuffleFromBack(pairOrder_, rng_);
        for (std::uint64_t q : pairOrder_) {
            const OverlapRect& r = overlaps_[q];
            const std::size_t s = r.to;
            const std::size_t f = r.from;
            // Only pairs whose source camera is lower than its partner and is tracked are used.
            if (!(s < f && s < cams)) continue;
            if (f >= frames.size() || frames[s] == nullptr || frames[f] == nullptr) continue;
            match(current[s], current[f], grids_[f], frames, s, f, 0, 0, 2, predictor, debug);
            for (const Match& m : matches_) {
                // Every point of current[s] received a track id in the new-track step.
                Feature& t = tracks_.at(current[s][m.first].trackId);
                const Point& c = current[f][m.second];
                t.cameraIndex[1] = static_cast<std::int32_t>(f);
                t.status[1] = Feature::TRACKED;
                t.pixel[1] = {c.x, c.y};
                t.pointIndex[1] = static_cast<std::int32_t>(m.second);
                // This second call replaces the track's store entry with one whose both sides are
                // valid.
                addStoreEntry(c, t);
            }
            // Curves are exported only for cameras 0 and 1 in epipolarDebugMode 1.
            if (debug && parameters_.tracker.epipolarDebugMode == 1 && s == 0 && f == 1) {
                epipolarFirst_.clear();
                epipolarSecond_.clear();
                for (const Match& m : matches_) {
                    epipolarFirst_.push_back({current[s][m.first].x, current[s][m.first].y});
                    epipolarSecond_.push_back({current[f][m.second].x, current[f][m.second].y});
                }
                exportEpipolarCurves(epipolarFirst_, epipolarSecond_, *frames[s], *frames[f], {}, *debug,
                    static_cast<float>(parameters_.odometry.minVisualPointDistance));
            }
        }
    }

    // Matches list F (camera a) into list S (camera b, indexed by `grid`);
    // the accepted matches replace matches_.
    void match(const std::vector<Point>& F, const std::vector<Point>& S, const util::ImageGrid& grid,
        const std::vector<const Frame*>& frames, std::size_t a, std::size_t b, int value1, int value2, int debugKind,
        const FlowPredictor& predictor, TrackerDebug* debug) {
        const odometry::ParametersTracker& pt = parameters_.tracker;
        matches_.clear();
        matcher_->clear();
        const Frame& A = *frames[a];
        const Frame& B = *frames[b];
        const int W = A.getWidth();
        const int H = A.getHeight();
        const int widthB = B.getWidth();
        const int heightB = B.getHeight();
        // Distances are scaled to a 720-pixel short side: with m = 1080 the epipolar radius is 1.5
        // times stereoEpipolarThreshold.
        const float m = static_cast<float>(std::min(W, H));
        // Camera A to camera B transform built through the IMU, for epipolarCurve.
        const Eigen::Matrix4d B_T_A = B.getImuToCamera() * A.getImuToCamera().inverse();
        const float radius = m * pt.stereoEpipolarThreshold / 720.0f;
        // Stereo means two cameras at equal values; temporal calls pass a == b with different
        // values.
        const bool stereo = a != b && value1 == value2;
        const bool epipolar = stereo && pt.stereoEpipolarThreshold > 0;

        positions_.clear();
        ids_.clear();
        for (const Point& p : F) {
            positions_.push_back({p.x, p.y});
            ids_.push_back(p.trackId);
        }
        predicted_.clear();
        // One predicted position in B is expected per point of F, in the same order.
        predictor(positions_, ids_, &A, &B, value1, value2, predicted_);
        if (predicted_.size() != positions_.size()) {
            util::throwError("Flow predictor gave %zu points for %zu", predicted_.size(), positions_.size());
        }
        if (debug && pt.trackerDebugMode == debugKind) {
            // Temporal debug output goes to the home camera a, stereo output to the partner b.
            auto& map = debug->predictedPoints.at(debugKind == 1 ? a : b);
            for (std::size_t i = 0; i < ids_.size(); ++i) map[ids_[i]] = predicted_[i];
        }

        const float pixelScale = m / 720.0f;
        // The key maxRelativeDescriptorDistance sets this field too.
        const float maxDistance = parameters_.slam.reprojectionSearchMaxDescriptorDistance;
        for (std::size_t j = 0; j < F.size(); ++j) {
            const auto track = tracks_.find(F[j].trackId);
            if (track == tracks_.end()) continue;
            // A track already paired with another camera keeps that partner.
            if (stereo && track->second.cameraIndex[1] != -1 &&
                track->second.cameraIndex[1] != static_cast<std::int32_t>(b))
                continue;
            const Feature::Point p = predicted_[j];
            // Written negated so a NaN prediction is skipped.
            if (!(p.x >= 0 && p.x < W && p.y >= 0 && p.y < H)) continue;
            // The candidate grid covers frame B, which may be smaller than A.
            if (!(p.x < widthB && p.y < heightB)) continue;
            if (epipolar) {
                epipolarCurve({F[j].x, F[j].y}, *A.camera, *B.camera, B_T_A, curve_,
                    static_cast<float>(parameters_.odometry.minVisualPointDistance));
                // No curve means no candidate could pass the epipolar test, so descriptor work is
                // skipped.
                if (curve_.empty()) continue;
            }
            grid.query(p.x, p.y, candidates_);
            for (std::uint64_t c : candidates_) {
                const Point& s = S[c];
                // Dividing by the bit count puts d in 0 to 1; e.g. 64 differing bits of an ORB
                // descriptor give 0.25.
                const float d =
                    static_cast<float>(util::hammingDistance(F[j].descriptor.data(), s.descriptor.data(), kWords)) /
                    static_cast<float>(kBytes * 8);
                // Negated so a NaN limit rejects every candidate.
                if (!(d <= maxDistance)) continue;
                if (epipolar && !nearCurve({s.x, s.y}, curve_, radius)) {
                    if (debug && pt.epipolarDebugMode == 3) {
                        debug->epipolarFirst.push_back({F[j].x, F[j].y});
                        debug->epipolarSecond.push_back({s.x, s.y});
                        debug->epipolarCurves.push_back(curve_);
                    }
                    continue;
                }
                float score = d;
                // Distance from the predicted position in 720-scaled pixels: with pixelScale 1.5,
                // an offset of 3 and 4 pixels gives 5 / 1.5 ≈ 3.33, times the weight.
                if (pt.descriptorPixelDistanceWeight > 0) {
                    const float dx = (p.x - s.x) / pixelScale;
                    const float dy = (p.y - s.y) / pixelScale;
                    score += pt.descriptorPixelDistanceWeight * std::sqrt(dx * dx + dy * dy);
                }
                // Needs both scales; scales 2 and 3 give ratio 1.5 and add half the weight.
                if (pt.descriptorScaleRatioWeight > 0 && F[j].scale > 0 && s.scale > 0) {
                    const float ratio = std::max(F[j].scale, s.scale) / std::min(F[j].scale, s.scale);
                    score += pt.descriptorScaleRatioWeight * (ratio - 1.0f);
                }
                matcher_->add(cv::DMatch(static_cast<int>(j), static_cast<int>(c), -1, score));
            }
        }
        // The matcher keeps at most one match per query and per train index.
        for (const cv::DMatch& d : matcher_->uniqueQueryAndTrain()) {
            matches_.push_back(
                {static_cast<std::uint64_t>(d.queryIdx), static_cast<std::uint64_t>(d.trainIdx), d.distance});
        }
    }

    // Both sides whose status is valid carry point q's descriptor; the last
    // entry of a track in a frame set is the one its output uses.
    void addStoreEntry(const Point& q, const Feature& t) {
        std::optional<PendingObservation> sides[2];
        for (int k = 0; k < 2; ++k) {
            if (!isValid(t.status[k])) continue;
            PendingObservation o;
            o.observation.scale = q.scale > 0 ? q.scale : 1.0f;
            o.observation.logDistance = -1.0f;
            o.bytes = q.descriptor.data();
            sides[k] = o;
        }
        // A track with no valid side gets no entry and hence no output.
        if (!sides[0] && !sides[1]) return;
        storeEntryOfTrack_[t.id] = store_.addEntry(sides[0], sides[1], kBytes);
    }

    void verifyAndCull(const std::vector<const Frame*>& frames, std::int32_t frameNumber, TrackerDebug* debug) {
        currentList_.clear();
        previousList_.clear();
        for (const auto& [id, t] : tracks_) {
            // Only tracks updated now whose previous record is from the immediately preceding set
            // are checked; new tracks bypass masks and outlier rejection.
            if (t.frameNumber < frameNumber) continue;
            const auto before = previousTracks_.find(id);
            if (before == previousTracks_.end() || before->second.frameNumber != lastFrameNumber_) continue;
            currentList_.push_back(t);
            previousList_.push_back(before->second);
        }
        // Masks and the outlier check change the copies; their verdicts are copied back below.
        applyTrackerMasks(frames, currentList_, masks_, parameters_);
        if (!currentList_.empty() && makeOutlierRejection_) {
            // Built on first use, once there are continued tracks.
            if (!outlierRejection_) outlierRejection_ = makeOutlierRejection_(parameters_);
            identity_.resize(currentList_.size());
            // The lists are parallel, so previous entry i maps to current entry i.
            for (std::size_t i = 0; i < identity_.size(); ++i) identity_[i] = i;
            outlierRejection_(previousList_, currentList_, identity_, frames, frames, overlaps_);
        }
        rejected_.clear();
        for (const Feature& f : currentList_) {
            for (int k = 0; k < 2; ++k) {
                // A track with an OUTLIER or MASKED verdict on either side is dropped from the
                // point history below.
                if (f.status[k] == Feature::OUTLIER || f.status[k] == Feature::MASKED) {
                    tracks_.at(f.id).status[k] = f.status[k];
                    rejected_.insert(f.id);
                }
            }
        }
        if (debug && parameters_.tracker.trackerDebugMode != 0) {
            debug->previousFeatures = previousList_;
            debug->features = currentList_;
        }
        // A negative budget disables culling.
        if (maxTracks_ >= 0) {
            if (bucketedCulling_) {
                bucketedCulling(frames, frameNumber);
            } else {
                plainCulling(frameNumber);
            }
        }
        // Erasing these points keeps them from being matched when this slot becomes the previous
        // set.
        if (!rejected_.empty()) {
            for (std::vector<Point>& list : history_[currentSlot_]) {
                list.erase(std::remove_if(list.begin(), list.end(),
                               [this](const Point& p) { return rejected_.count(p.trackId) > 0; }),
                    list.end());
            }
        }
    }

    float monoShare() const {
        // With frameOverlapMode 1 mono tracks may fill the whole budget.
        return parameters_.tracker.frameOverlapMode == 1 ? 1.0f : parameters_.tracker.maxMonoTrackFraction;
    }

    static bool isStereo(const Feature& t) { return isValid(t.status[1]); }

    void cull(std::int32_t id) {
        Feature& t = tracks_.at(id);
        // Both sides are marked and the id joins rejected_ so its points leave the history.
        t.status[0] = Feature::REMOVED;
        t.status[1] = Feature::REMOVED;
        rejected_.insert(id);
    }

    // Two passes over current tracks, mono then stereo, binned by home camera and grid cell of the
    // home pixel; each pass takes youngest tracks from the largest buckets until its quota is met.
    void bucketedCulling(const std::vector<const Frame*>& frames, std::int32_t frameNumber) {
        const Frame* first = frames.empty() ? nullptr : frames[0];
        const int width = first ? first->getWidth() : 0;
        const int height = first ? first->getHeight() : 0;
        cullingGrid_.reset(width, height, parameters_.tracker.descriptorCullingGridFraction);
        // The cell layout follows the first frame and is reused for every camera.
        const std::size_t cells = static_cast<std::size_t>(cullingGrid_.cellsX()) * cullingGrid_.cellsY();
        // Sized for the current layout: a layout with more frames or another
        // first-frame size would otherwise index past the buckets.
        if (buckets_.size() < frames.size() * cells) buckets_.resize(frames.size() * cells);

        std::int64_t kept = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const bool stereoPass = pass == 1;
            for (auto& bucket : buckets_) bucket.clear();
            std::int64_t n = 0;
            for (const auto& [id, t] : tracks_) {
                if (id < 0 || t.frameNumber < frameNumber || t.cameraIndex[0] < 0 || !isValid(t.status[0])) continue;
                if (isStereo(t) != stereoPass) continue;
                if (static_cast<std::size_t>(t.cameraIndex[0]) >= frames.size()) continue;
                // The grid covers the first frame only; a home pixel of a
                // larger camera is binned into the nearest border cell.
                if (width <= 0 || height <= 0) continue;
                // Clamping just below the width keeps the bin in the grid: with width 640 an x of
                // 700 becomes 639.99994, the last column.
                const float x = std::clamp(t.pixel[0].x, 0.0f, std::nextafter(static_cast<float>(width), 0.0f));
                const float y = std::clamp(t.pixel[0].y, 0.0f, std::nextafter(static_cast<float>(height), 0.0f));
                const std::size_t cell = cullingGrid_.add(x, y, static_cast<std::uint64_t>(id));
                // Buckets run camera by camera: with 16 cells, camera 1 cell 3 is bucket 19.
                buckets_[static_cast<std::size_t>(t.cameraIndex[0]) * cells + cell].push_back({t.age, id});
                ++n;
            }
            std::int64_t remove;
            if (!stereoPass) {
                // kept records how many mono tracks survive, for the stereo quota.
                const auto cap = static_cast<std::int64_t>(static_cast<float>(maxTracks_) * monoShare());
                remove = n - cap;
                kept = std::min(n, cap);
            } else {
                // Stereo gets what the budget leaves: with budget 100, share 0.5, 70 mono and 60
                // stereo, the mono pass removes 20 and keeps 50, the stereo pass removes 50 + 60 -
                // 100 = 10.
                remove = n + kept - maxTracks_;
            }
            if (remove <= 0) continue;
            if (remove == n) {
                for (const auto& bucket : buckets_)
                    for (const auto& entry : bucket) cull(entry.second);
                continue;
            }
            bucketOrder_.clear();
            for (std::size_t i = 0; i < buckets_.size(); ++i) bucketOrder_.push_back({buckets_[i].size(), i});
            shuffleFromBack(bucketOrder_, rng_);
            // Largest buckets first; the shuffle before the stable sort randomises ties.
            std::stable_sort(bucketOrder_.begin(), bucketOrder_.end(),
                [](const auto& l, const auto& r) { return l.first > r.first; });
            for (auto& bucket : buckets_) {
                if (bucket.size() > 1) {
                    // Oldest first, so each bucket's back is its youngest track.
                    std::stable_sort(
                        bucket.begin(), bucket.end(), [](const auto& l, const auto& r) { return l.first > r.first; });
                }
            }
            std::int64_t removed = 0;
            bool done = false;
            // Each round takes one track from every bucket tied at the largest size: sizes 3, 3, 1
            // with 3 to remove become 2, 2, 1, then 1, 2, 1.
            while (!done) {
                // The first bucket stays among the largest, since rounds only shrink the leading
                // tied buckets.
                const std::size_t s = buckets_[bucketOrder_[0].second].size();
                // Every bucket is empty before the quota is met.
                if (s == 0) {
                    warnings_.tooMuch();
                    break;
                }
                for (const auto& entry : bucketOrder_) {
                    auto& bucket = buckets_[entry.second];
                    // Later buckets are smaller, so the round ends here.
                    if (bucket.size() != s) break;
                    const std::int32_t id = bucket.back().second;  // the youngest track
                    bucket.pop_back();
                    cull(id);
                    if (++removed == remove) {
                        done = true;
                        break;
                    }
                }
            }
            if (removed != remove) warnings_.wrongCount();
        }
    }

    // Ignores position: mono tracks are cut to their share, then stereo tracks to what the budget
    // leaves, youngest first in each group; the numbers of the bucketed example give 20 and 10
    // removals.
    void plainCulling(std::int32_t frameNumber) {
        mono_.clear();
        stereo_.clear();
        for (const auto& [id, t] : tracks_) {
            if (t.frameNumber < frameNumber || !isValid(t.status[0])) continue;
            (isStereo(t) ? stereo_ : mono_).push_back({t.age, id});
        }
        const auto nMono = static_cast<std::int64_t>(mono_.size());
        const auto nStereo = static_cast<std::int64_t>(stereo_.size());
        const std::int64_t removeMono = nMono - static_cast<std::int64_t>(static_cast<float>(maxTracks_) * monoShare());
        const std::int64_t removedMono = std::max<std::int64_t>(removeMono, 0);
        // Tracks left after mono removal plus stereo tracks, minus the budget.
        const std::int64_t removeStereo = nMono - removedMono + nStereo - maxTracks_;
        for (auto [group, remove] : {std::make_pair(&mono_, removeMono), std::make_pair(&stereo_, removeStereo)}) {
            if (remove <= 0) continue;
            // Shuffling before the stable age sort randomises ties among equally old tracks.
            shuffleFromBack(*group, rng_);
            std::stable_sort(
                group->begin(), group->end(), [](const auto& l, const auto& r) { return l.first < r.first; });
            // Clamped in case the quota exceeds the group.
            const std::size_t count = std::min(static_cast<std::size_t>(remove), group->size());
            for (std::size_t i = 0; i < count; ++i) cull((*group)[i].second);
        }
    }

    void writeOutput(std::int32_t frameNumber, Output& output) {
        output.features.clear();
        output.descriptors.clear();
        // The visualizer also sees rejected and culled tracks of this frame set.
        const bool visualize = visualizer_ != nullptr && parameters_.tracker.visualizeTrackerFeatures;
        visualized_.clear();
        for (const auto& [id, t] : tracks_) {
            if (t.frameNumber < frameNumber) continue;
            if (visualize) visualized_.push_back(t);
            if (!isValid(t.status[0])) continue;
            const auto entry = storeEntryOfTrack_.find(id);
            // Without a store entry a track is skipped, keeping features and descriptors aligned.
            if (entry == storeEntryOfTrack_.end()) continue;
            output.features.push_back(t);
            const auto [home, second] = store_.entryObservations(static_cast<std::uint64_t>(entry->second));
            output.descriptors.addEntry(home, second, kBytes);
        }
        if (visualize) visualizer_->descriptorTrackFeatures(visualized_);
        const std::int64_t trail = parameters_.odometry.cameraTrailLength;
        for (auto it = tracks_.begin(); it != tracks_.end();) {
            // With a trail of 20, at frame 100 a track last updated at 79 is erased and one at 80
            // kept.
            if (static_cast<std::int64_t>(frameNumber) - it->second.frameNumber > trail) {
                it = tracks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const odometry::Parameters& parameters_;
    std::unique_ptr<util::UniqueMatcher> matcher_;
    const std::vector<OverlapRect> overlaps_;
    std::vector<std::uint64_t> pairOrder_;
    const bool bucketedCulling_;
    const std::int32_t maxTracks_;
    // Shared by all shuffles, so their results depend on call order.
    std::mt19937 rng_;
    // The point lists of the current and the previous frame set, alternating
    // between the two slots so that their capacity is reused.
    std::array<PointLists, 2> history_;
    int currentSlot_ = 0;
    int historySize_ = 0;
    std::vector<util::ImageGrid> grids_;
    std::int32_t nextTrackId_ = 1;
    // All known tracks by id, kept until they leave the trail window.
    std::map<std::int32_t, Feature> tracks_;
    std::map<std::int32_t, Feature> previousTracks_;
    // Track id to its latest store_ entry in this frame set.
    std::map<std::int32_t, std::int32_t> storeEntryOfTrack_;
    TrackDescriptorStore store_;
    // Scratch of the matching step.
    std::vector<Match> matches_;
    std::vector<Feature::Point> positions_;
    std::vector<std::int32_t> ids_;
    std::vector<Feature::Point> predicted_;
    std::vector<Feature::Point> curve_;
    std::vector<std::uint64_t> candidates_;
    std::vector<Feature::Point> epipolarFirst_;
    std::vector<Feature::Point> epipolarSecond_;
    Eigen::Vector3d ray_;
    // Culling.
    util::ImageGrid cullingGrid_;
    // One (age, id) list per camera and culling cell.
    std::vector<std::vector<std::pair<std::int64_t, std::int32_t>>> buckets_;
    // (bucket size, bucket index) pairs giving the removal order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bucketOrder_;
    std::vector<std::pair<std::int64_t, std::int32_t>> mono_;
    std::vector<std::pair<std::int64_t, std::int32_t>> stereo_;
    CullingWarnings warnings_;
    // Tracks rejected or culled in this frame set.
    std::set<std::int32_t> rejected_;
    // Input of the outlier check.
    std::vector<Feature> currentList_;
    std::vector<Feature> previousList_;
    std::vector<std::uint64_t> identity_;
    OutlierRejectionFactory makeOutlierRejection_;
    OutlierRejection outlierRejection_;
    // Frame number of the previous call; -1 before the first.
    std::int32_t lastFrameNumber_ = -1;
    TrackerMasks masks_;
    TrackerVisualizer* visualizer_ = nullptr;
    std::vector<Feature> visualized_;
};

// The tracker's RANSAC pipeline without a pose prior.
DescriptorTracker::OutlierRejection ransacOutlierRejection(const odometry::Parameters& parameters) {
    // Built once and shared by every call through the captured pointer.
    std::shared_ptr<RansacPipeline> pipeline = RansacPipeline::build(parameters);
    auto frameList = std::make_shared<FrameSet::FrameList>();
    return [pipeline, frameList](const std::vector<Feature>& previous, std::vector<Feature>& current,
               const std::vector<std::uint64_t>& previousToCurrent, const std::vector<const Frame*>&,
               const std::vector<const Frame*>& frames, const std::vector<OverlapRect>& overlaps) {
        // The pipeline only reads the frames; both lists are this frame set's.
        frameList->clear();
        for (const Frame* frame : frames) frameList->push_back(const_cast<Frame*>(frame));
        // The current frames serve as both sides; no debug record is passed.
        pipeline->run(previous, current, previousToCurrent, *frameList, *frameList, overlaps, nullptr);
    };
}

}  // namespace

std::unique_ptr<DescriptorTracker> DescriptorTracker::build(FrameDescriptorKind kind, bool bucketedCulling,
    const std::vector<OverlapRect>& overlaps, const odometry::Parameters& parameters,
    OutlierRejectionFactory makeOutlierRejection) {
    // Without a factory the RANSAC-based rejection is used.
    if (!makeOutlierRejection) makeOutlierRejection = ransacOutlierRejection;
    switch (kind) {
        case DESCRIPTOR_ORB:
            return std::make_unique<DescriptorTrackerImpl<OrbDescriptorFeature>>(
                bucketedCulling, overlaps, parameters, std::move(makeOutlierRejection));
        case DESCRIPTOR_FREAK:
            return std::make_unique<DescriptorTrackerImpl<odometry::FreakDescriptorFeature>>(
                bucketedCulling, overlaps, parameters, std::move(makeOutlierRejection));
        default: util::throwError("Unknown FrameDescriptorKind.");
    }
}

}  // namespace tracker
