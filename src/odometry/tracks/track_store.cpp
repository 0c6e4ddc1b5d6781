/*
 * Keeps the trail of recent camera frames, newest at index 0, each mapping track ids to that
 * track's observation, and answers the visual update's questions about tracks across it. pushFrame
 * inserts each new frame at the front after chooseFrameToDrop has removed one from a full trail,
 * sparing frames named by keepFrame or held for the map where it can. The frame lists
 * selectObservations builds feed gatherObservationPoints, copyStereoData and setObservationsUsed
 * for the same track. updateObservation derives image velocities and the rolling-shutter
 * correction from the three newest frames, and point slots map a fixed number of map points to
 * track ids.
 */
#include "odometry/tracks/track_store.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// One trail entry; observations maps a track id to that track's observation in this frame.
struct TrailFrame {
    std::int32_t frameId = 0;
    double time = 0;       // filter time of the processed frame
    double frameTime = 0;  // the frame set's own timestamp
    TrackStore::ObservationMap observations;
};

// Called by build before the store exists, so the drop schedule and the observation selection can
// rely on these ranges.
void checkParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    // a = T - b - n is the dense part's last index; the schedule needs a >= 1.
    checkTrailSlots(parameters);
    // The interval is used as a modulus and a divisor in chooseFrameToDrop, so it must be positive
    // whenever middle slots exist.
    if (p.cameraTrailMiddleSlots > 0 && p.cameraTrailTailInterval < 1) {
        refuseParameter("cameraTrailTailInterval", std::to_string(p.cameraTrailTailInterval),
            "must be at least 1 when `cameraTrailMiddleSlots` > 0");
    }
    checkAtLeast("ekfMapPointCount", p.ekfMapPointCount, 0);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(p.observationSelectionFraction >= 0 && p.observationSelectionFraction <= 1)) {
        refuseParameter(
            "observationSelectionFraction", parameterText(p.observationSelectionFraction), "must lie in [0, 1]");
    }
    checkMode("visualObservationSelection", p.visualObservationSelection, 3);
}

[[noreturn]] void throwOutOfRange(const char* what) { throw std::out_of_range(what); }

// std::lround: nearest integer, halves away from zero.
int roundedFraction(double fraction, int count) { return static_cast<int>(std::lround(fraction * count)); }

// frames_ is ordered newest first, so index 0 is the current frame, index 1 the one before it, and
// higher indices are older.
class TrackStoreImpl final : public TrackStore {
public:
    // Each point slot starts free (-1). pushFrame keeps the trail at T + 1 frames at most, so the
    // reserve covers it; the max guards against a negative trail length.
    explicit TrackStoreImpl(const Parameters& parameters)
        : parameters_(parameters), pointSlots_(static_cast<std::size_t>(parameters.odometry.ekfMapPointCount), -1) {
        frames_.reserve(static_cast<std::size_t>(std::max(parameters.odometry.cameraTrailLength, 0)) + 2);
    }

    // Returns the index of the dropped frame, counted in the trail before the new frame goes in,
    // or T when nothing was dropped. Example: T = 5 with six frames 0..5; dropping index 3 leaves
    // five, and the insert brings the trail back to six.
    int pushFrame(std::int32_t frameId, double time, double frameTime) override {
        const int T = trailLength();
        int result = T;
        // A drop happens only once the trail holds T + 1 frames, so after the insert it never
        // exceeds T + 1.
        if (frameCount() > T) result = chooseFrameToDrop();
        TrailFrame frame;
        frame.frameId = frameId;
        frame.time = time;
        frame.frameTime = frameTime;
        // The new frame starts with no observations; the caller fills observationsAt(0).
        frames_.insert(frames_.begin(), std::move(frame));
        return result;
    }

    // Removes exactly one frame and returns its index. Index T must exist, as pushFrame ensures;
    // otherwise frameAt throws std::out_of_range. The dense part runs from index 2 to a, the tail
    // covers T - n to T.
    int chooseFrameToDrop() override {
        const ParametersOdometry& p = parameters_.odometry;
        const int T = trailLength();
        const int n = p.cameraTrailTailSlots;
        const int b = p.cameraTrailMiddleSlots;
        // Without middle slots c is 1, so e % c is always 0 and, with tail slots, every schedule
        // step is a tail step.
        const int c = b > 0 ? p.cameraTrailTailInterval : 1;
        const int a = T - b - n;

        // An empty frame makes room without thinning the trail: drop the
        // oldest droppable frame at or beyond the first empty one.
        if (!p.keepEmptyTrailFrames) {
            int empty = -1;
            // Starts at 1: frame 0 is the newest and is never taken as the empty frame.
            for (int i = 1; i < frameCount(); ++i) {
                if (frames_[static_cast<std::size_t>(i)].observations.empty()) {
                    empty = i;
                    break;
                }
            }
            if (empty >= 1) {
                // Walks from the oldest index towards the first empty frame, so the removed frame
                // is the oldest unprotected one at or after it, which need not itself be empty.
                for (int i = T; i >= empty; --i) {
                    if (tryRemoveFrame(i)) return i;
                }
            }
        }

        // Schedule: tail steps follow the lowest set bit of the step count,
        // so spacing roughly doubles towards the old end; dense steps drop the
        // oldest droppable frame of the dense part.
        const int repetitions = frameCount();
        for (int r = 0; r < repetitions; ++r) {
            const int e = ++dropCounter_;
            if (n > 0 && e % c == 0) {
                // Example with n = 3, c = 2, T = 10: e = 2 gives d = 1, bit 0, candidate 7; e = 4
                // gives d = 2, candidate 8; e = 8 gives d = 4, candidate 9; e = 16 gives d = 8, no
                // low bit set, so the candidate stays 10, the oldest frame. Odd e takes the dense
                // branch.
                const int d = e / c;
                int candidate = T;
                // j stops below 31 so that 1 << j stays within a 32-bit int.
                for (int j = 0; j < n && j < 31; ++j) {
                    if (d & (1 << j)) {
                        candidate = T - n + j;
                        break;
                    }
                }
                if (tryRemoveFrame(candidate)) return candidate;
            } else {
                // Frames 0 and 1 are never offered here; when a is below 2 this step removes
                // nothing.
                for (int i = a; i >= 2; --i) {
                    if (tryRemoveFrame(i)) return i;
                }
            }
        }
        // Every frame the schedule offers is kept or held for the map: the
        // oldest held one goes before a kept one, which a key frame still on
        // its way to the SLAM needs for its link to the previous key frame.
        for (int i = std::min(T, frameCount() - 1); i >= a; --i) {
            // Removes the oldest frame from min(T, count - 1) down to a that is not kept, even
            // when it is held for the map.
            if (!isKept(frameAt(i).frameId)) return removeFrameAt(i);
        }
        // Every frame down to a is kept, so frame a goes regardless.
        return removeFrameAt(a);
    }

    // Refuses kept frames, and frames held for the map while heldMapFrameRule applies; otherwise
    // removes the frame and reports success.
    bool tryRemoveFrame(int index) override {
        const std::int32_t id = frameAt(index).frameId;
        if (isKept(id)) return false;
        if (heldMapFrameRule() &&
            std::find(mapHeldFrameIds_.begin(), mapHeldFrameIds_.end(), id) != mapHeldFrameIds_.end()) {
            return false;
        }
        removeFrameAt(index);
        return true;
    }

    int removeFrameAt(int index) override {
        // Range check only: throws std::out_of_range before erase could receive an invalid
        // iterator.
        frameAt(index);
        frames_.erase(frames_.begin() + index);
        return index;
    }

    // Index 1 is the frame just before the newest.
    int removeSecondFrame() override { return removeFrameAt(1); }

    void keepFrame(std::int32_t frameId) override { keptFrameIds_.push_back(frameId); }

    // Erases the leading run of ids below frameId and stops at the first that is not, so ids must
    // be kept in ascending order to be released. Example: kept {3, 5, 4}, release before 5 leaves
    // {5, 4}.
    void releaseFramesBefore(std::int32_t frameId) override {
        auto end = keptFrameIds_.begin();
        while (end != keptFrameIds_.end() && *end < frameId) ++end;
        keptFrameIds_.erase(keptFrameIds_.begin(), end);
    }

    // Replaces the whole list rather than adding to it.
    void setHeldMapFrameIds(const std::vector<std::int32_t>& frameIds) override { mapHeldFrameIds_ = frameIds; }

    // Rewrites only the id and times of frame 0; its observations stay.
    void setNewestFrame(std::int32_t frameId, double time, double frameTime) override {
        TrailFrame& frame = frameAt(0);
        frame.frameId = frameId;
        frame.time = time;
        frame.frameTime = frameTime;
    }

    int frameCount() const override { return static_cast<int>(frames_.size()); }
    std::int32_t frameIdAt(int index) const override { return frameAt(index).frameId; }
    // The filter time; secondTimeAt below returns the frame set's own timestamp.
    double frameTimeAt(int index) const override { return frameAt(index).time; }
    double secondTimeAt(int index) const override { return frameAt(index).frameTime; }
    const ObservationMap& observationsAt(int index) const override { return frameAt(index).observations; }
    ObservationMap& observationsAt(int index) override { return frameAt(index).observations; }

    // Linear search from the newest frame; the first match wins, -1 when absent.
    int findFrameIndex(std::int32_t frameId) const override {
        for (int i = 0; i < frameCount(); ++i) {
            if (frames_[static_cast<std::size_t>(i)].frameId == frameId) return i;
        }
        return -1;
    }

    // Strict < lets the newer frame win a tie. On an empty trail it returns 0, which is not a
    // valid index.
    int nearestFrameIndex(double t) const override {
        int best = 0;
        double bestDistance = 0;
        for (int i = 0; i < frameCount(); ++i) {
            const double distance = std::abs(frames_[static_cast<std::size_t>(i)].time - t);
            if (i == 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        return best;
    }

    std::optional<int> findFrameIndexByTime(double t) const override {
        if (frames_.empty()) return std::nullopt;
        const int index = nearestFrameIndex(t);
        // A time before the oldest frame's filter time has no frame. Example with times 3, 2, 1
        // newest first: t = 0.4 maps to index 2 and is refused, t = 1.2 maps to index 2 and is
        // returned.
        if (index == frameCount() - 1 && t < frames_.back().time) return std::nullopt;
        return index;
    }

    // Pairs every frame index with the same value.
    void listFrameIndices(std::vector<std::pair<int, std::int64_t>>& out, std::int64_t value) const override {
        out.clear();
        for (int i = 0; i < frameCount(); ++i) out.emplace_back(i, value);
    }

    // Frame-set time from the newest frame back to the oldest frame holding any observation.
    // Example: frame times 10, 9, 8, 7 with frame 3 empty give 10 - 8 = 2; with no observations at
    // all the span is 0.
    double trackedTimeSpan() const override {
        if (frameCount() < 2) return 0;
        double oldest = frames_[0].frameTime;
        for (int i = frameCount() - 1; i >= 0; --i) {
            if (!frames_[static_cast<std::size_t>(i)].observations.empty()) {
                oldest = frames_[static_cast<std::size_t>(i)].frameTime;
                break;
            }
        }
        return frames_[0].frameTime - oldest;
    }

    // The frame count stands for "no frame holds the track".
    int oldestFrameWithTrack(std::int32_t trackId) const override {
        const int index = oldestIndexHolding(trackId);
        return index < 0 ? frameCount() : index;
    }

    // 0 both when only the newest frame holds the track and when none does.
    int trackAge(std::int32_t trackId) const override { return std::max(oldestIndexHolding(trackId), 0); }

    // Scans from start up to end, where end 0 means the whole trail. A missing observation in
    // frame 0 is skipped, but one missing in any later frame ends the search with false. index is
    // left at the last frame examined, also on failure.
    bool findTrackPoint(
        std::int32_t trackId, int& index, int& camera, Eigen::Vector3d& point, int start, int end) const override {
        const int stop = end == 0 ? frameCount() : std::min(end, frameCount());
        for (int i = std::max(start, 0); i < stop; ++i) {
            index = i;
            const TrackObservation* o = find(i, trackId);
            if (!o) {
                if (i == 0) continue;
                return false;
            }
            const double rho = o->stereoPoint[2];
            if (rho > 0) {
                // stereoPoint holds an inverse-depth form with rho third. Example: (0.2, 0.1, 0.5)
                // becomes (0.4, 0.2, 2).
                point = Eigen::Vector3d(o->stereoPoint[0] / rho, o->stereoPoint[1] / rho, 1 / rho);
                camera = o->cameraIndex[0];
                return true;
            }
        }
        return false;
    }

    // Looks only at the two newest frames and takes the first whose view 0 has a camera.
    bool findTrackPixel(std::int32_t trackId, Eigen::Vector2f& pixel, int& index, int& camera) const override {
        for (int i = 0; i < std::min(2, frameCount()); ++i) {
            const TrackObservation* o = find(i, trackId);
            if (o && o->cameraIndex[0] >= 0) {
                pixel = o->views[0].pixel.cast<float>();
                index = i;
                camera = o->cameraIndex[0];
                return true;
            }
        }
        return false;
    }

    bool findFirstAndLastObservation(std::int32_t trackId, int& firstIndex, int& lastIndex, int& camera,
        Eigen::Vector2d& firstPoint, Eigen::Vector2d& lastPoint) const override {
        // first is the newest frame holding the track with a view-0 camera and last the oldest;
        // the outputs are written even when they coincide, but the result is then false.
        if (frameCount() < 2) return false;
        const auto holds = [&](int i) {
            const TrackObservation* o = find(i, trackId);
            return o && o->cameraIndex[0] >= 0;
        };
        int first = -1;
        for (int i = 0; i < frameCount() && first < 0; ++i) {
            if (holds(i)) first = i;
        }
        if (first < 0) return false;
        int last = first;
        for (int i = frameCount() - 1; i > first; --i) {
            if (holds(i)) {
                last = i;
                break;
            }
        }
        const TrackObservation& a = *find(first, trackId);
        const TrackObservation& b = *find(last, trackId);
        firstIndex = first;
        lastIndex = last;
        camera = a.cameraIndex[0];
        firstPoint = a.views[0].point;
        lastPoint = b.views[0].point;
        return first != last;
    }

    float newestDepth(std::int32_t trackId) const override {
        // Range check: throws std::out_of_range on an empty trail. Returns 1 / rho, or -1 when the
        // track is absent or rho is not positive (NaN included).
        frameAt(0);
        const TrackObservation* o = find(0, trackId);
        if (!o || !(o->stereoPoint[2] > 0)) return -1;
        return static_cast<float>(1 / o->stereoPoint[2]);
    }

    // Type 1 counts every observation, type 0 the unused ones plus, without stereo pair tracks,
    // the oldest, type 2 the unused ones. The sum adds the L1 step of view-0 pixels from the next
    // newer observation when both share a camera, so (10, 20) then (13, 16) adds 7 times the
    // weight. Type 2 returns the rounded selection fraction of the count instead: 0.5 of 3 gives
    // lround(1.5) = 2.
    float trackPixelMotion(std::int32_t trackId, float monoWeight, int type) const override {
        if (type < 0 || type > 2) util::throwCheckFailure(81);
        const bool pairs = parameters_.tracker.stereoPairTracks;
        // One lookup per frame: the observations, then the oldest frame
        // holding the track (the frame count when none does).
        const int count = frameCount();
        // Only grows; entries past the current frame count are stale and never read.
        if (motionObservations_.size() < static_cast<std::size_t>(count))
            motionObservations_.resize(static_cast<std::size_t>(count));
        // For type 0, oldest ends as the highest index holding the track; for other types -1 never
        // matches i.
        int oldest = type == 0 ? count : -1;
        for (int i = 0; i < count; ++i) {
            const TrackObservation* o = find(i, trackId);
            motionObservations_[static_cast<std::size_t>(i)] = o;
            if (o && type == 0) oldest = i;
        }
        float sum = 0;
        int counted = 0;
        const TrackObservation* previous = nullptr;
        for (int i = 0; i < count; ++i) {
            const TrackObservation* o = motionObservations_[static_cast<std::size_t>(i)];
            if (!o) continue;
            bool counts = false;
            float weight = 1;
            if (type == 1 || !o->used) {
                counts = true;
                // Mono means exactly one of the two views has a camera; such an observation gets
                // monoWeight only with stereo pair tracks.
                const bool mono = (o->cameraIndex[0] >= 0) != (o->cameraIndex[1] >= 0);
                if (pairs && mono) weight = monoWeight;
            } else if (type == 0 && i == oldest && !pairs) {
                counts = true;  // the oldest observation keeps weight 1
            }
            if (counts) {
                ++counted;
                if (previous && o->cameraIndex[0] >= 0 && o->cameraIndex[0] == previous->cameraIndex[0]) {
                    const Eigen::Vector2d step = o->views[0].pixel - previous->views[0].pixel;
                    sum = static_cast<float>(
                        sum + static_cast<double>(weight) * (std::abs(step.x()) + std::abs(step.y())));
                }
            }
            // Updated for every observation found, counted or not, so a step is always measured
            // against the next newer observation.
            previous = o;
        }
        if (type == 2)
            return static_cast<float>(roundedFraction(parameters_.odometry.observationSelectionFraction, counted));
        return sum;
    }

    // Per track, view-0 pixels newest first; the flag becomes true only when frame 0 holds the
    // track.
    void collectTrackIds(FrameVisualization::TrackPixels& out) const override {
        out.clear();
        for (int i = 0; i < frameCount(); ++i) {
            for (const auto& entry : frames_[static_cast<std::size_t>(i)].observations) {
                auto& track = out[entry.first];
                track.first.push_back(entry.second.views[0].pixel);
                if (i == 0) track.second = true;
            }
        }
    }

    // Mode 0 takes the unused observations plus the oldest, mode 1 all of them, mode 2 a random
    // draw of lround(fraction * candidates) unused ones with frame 0 forced in. Example: fraction
    // 0.3 with 5 unused gives lround(1.5) = 2 draws. Throws std::out_of_range when nothing is
    // selected.
    ObservationSelection selectObservations(std::int32_t trackId, ObservationList& pairs, int mode,
        std::mt19937& generator, bool stereo, int& count) override {
        pairs.clear();
        selected_.clear();
        candidates_.clear();
        count = 0;
        if (mode < 0 || mode > 2) util::throwCheckFailure(167);
        const int oldest = mode == 0 ? oldestFrameWithTrack(trackId) : -1;
        for (int i = 0; i < frameCount(); ++i) {
            const TrackObservation* o = find(i, trackId);
            if (!o) continue;
            if (mode == 0) {
                if (!o->used || i == oldest) selected_.push_back(i);
            } else if (mode == 1) {
                selected_.push_back(i);
            } else if (!o->used) {
                candidates_.push_back(i);
            }
        }
        if (mode == 2) {
            const int k = roundedFraction(
                parameters_.odometry.observationSelectionFraction, static_cast<int>(candidates_.size()));
            for (int draw = 0; draw < k && !candidates_.empty(); ++draw) {
                // Draws without replacement: the pick is overwritten by the last candidate, which
                // is then popped.
                const std::size_t pick = generator() % candidates_.size();
                selected_.push_back(candidates_[pick]);
                candidates_[pick] = candidates_.back();
                candidates_.pop_back();
            }
            if (!selected_.empty()) {
                // When the draw missed frame 0, it replaces the first drawn frame, so the count
                // stays k.
                if (std::find(selected_.begin(), selected_.end(), 0) == selected_.end()) selected_[0] = 0;
            } else if (find(0, trackId)) {
                // A fraction below one half rounds a single candidate down to
                // nothing; the current frame is always measured.
                selected_.push_back(0);
            }
            // Sorting puts frame 0 first, which the pair building below reads as the first
            // selection.
            std::sort(selected_.begin(), selected_.end());
        }
        if (selected_.empty()) throwOutOfRange("TrackStore::selectObservations: no observation selected");

        // Here each pair holds a frame index and a view index, all view-0 entries before the
        // view-1 entries; count is the number of selected frames with both cameras.
        if (stereo && parameters_.tracker.stereoPairTracks) {
            for (int v = 0; v < 2; ++v) {
                for (int i : selected_) {
                    if (at(i, trackId).cameraIndex[v] >= 0) pairs.emplace_back(i, v);
                }
            }
            for (int i : selected_) {
                const TrackObservation& o = at(i, trackId);
                if (o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) ++count;
            }
            return SELECTION_STEREO_PAIRS;
        }

        // Otherwise each pair holds a camera index taken from the first selected observation.
        // Example: frames {0, 2, 3}, first cameras (1, 4), all stereo: pairs (0,1), (2,1), (3,1),
        // (0,4), (2,4), (3,4), count 3.
        count = static_cast<int>(selected_.size());
        bool allStereo = stereo;
        for (int i : selected_) {
            const TrackObservation& o = at(i, trackId);
            if (!(o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0)) allStereo = false;
        }
        const ObservationSelection result = allStereo ? SELECTION_STEREO : SELECTION_MONO;
        const TrackObservation& first = at(selected_[0], trackId);
        for (int i : selected_) pairs.emplace_back(i, first.cameraIndex[0]);
        if (result == SELECTION_STEREO) {
            for (int i : selected_) pairs.emplace_back(i, first.cameraIndex[1]);
        }
        return result;
    }

    void gatherObservationPoints(std::int32_t trackId, const ObservationList& pairs,
        std::vector<Eigen::Vector2d>& points, std::vector<Eigen::Vector2d>& velocities,
        Eigen::VectorXd& stacked) const override {
        points.clear();
        velocities.clear();
        stacked.resize(2 * static_cast<Eigen::Index>(pairs.size()));
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const TrackObservation& o = at(pairs[k].first, trackId);
            // View 0 when the pair's second entry equals the observation's view-0 camera,
            // otherwise view 1.
            const TrackObservation::View& view = o.views[pairs[k].second == o.cameraIndex[0] ? 0 : 1];
            points.push_back(view.point);
            velocities.push_back(view.velocity);
            // stacked holds the points in pair order, two entries each.
            stacked.segment<2>(2 * static_cast<Eigen::Index>(k)) = view.point;
        }
    }

    // records must be index-aligned with pairs. Records of frames without a stereo point are left
    // untouched, and the result is false if any pair lacked one.
    bool copyStereoData(std::int32_t trackId, const ObservationList& pairs,
        std::vector<ObservationCameraPose>& records) const override {
        if (records.size() != pairs.size()) throwOutOfRange("TrackStore::copyStereoData: list lengths differ");
        bool all = true;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const TrackObservation& o = at(pairs[k].first, trackId);
            if (!o.hasStereoPoint) {
                all = false;
                continue;
            }
            ObservationCameraPose& r = records[k];
            r.hasStereo = true;
            r.stereoPoint = o.stereoPoint;
            r.stereoPointJacobian = o.stereoPointJacobian;
            r.stereoPointCovariance = o.stereoPointCovariance;
        }
        return all;
    }

    // Mode 0 marks every frame's observation of the track and ignores pairs; mode 2 marks only the
    // paired frames; other modes mark nothing. Marked observations drop out of later mode 0 and
    // mode 2 selections.
    void setObservationsUsed(std::int32_t trackId, const ObservationList& pairs, int mode) override {
        if (mode == 0) {
            for (TrailFrame& frame : frames_) {
                auto it = frame.observations.find(trackId);
                if (it != frame.observations.end()) it->second.used = true;
            }
        } else if (mode == 2) {
            for (const ObservationPair& pair : pairs) at(pair.first, trackId).used = true;
        }
    }

    const std::vector<std::int32_t>& pointSlots() const override { return pointSlots_; }

    void clearPointSlots() override { std::fill(pointSlots_.begin(), pointSlots_.end(), -1); }

    // Takes the first free slot and returns its index, or -1 when every slot is taken.
    int assignPointSlot(std::int32_t trackId) override {
        for (std::size_t k = 0; k < pointSlots_.size(); ++k) {
            if (pointSlots_[k] == -1) {
                pointSlots_[k] = trackId;
                return static_cast<int>(k);
            }
        }
        return -1;
    }

    // Frees slots whose track is missing from the newest frame, or every slot when keepContinuing
    // is false. Unless missing frames are allowed, older frames then keep only tracks of the
    // newest frame, or nothing; once one ends up empty, every older frame is cleared and the walk
    // stops.
    void pruneTracks(bool keepContinuing) override {
        if (frames_.empty()) return;
        const ObservationMap& current = frames_[0].observations;
        for (std::int32_t& slot : pointSlots_) {
            if (!keepContinuing || !current.contains(slot)) slot = -1;
        }
        if (parameters_.tracker.allowMissingFrames || frameCount() < 2) return;
        for (std::size_t i = 1; i < frames_.size(); ++i) {
            ObservationMap& observations = frames_[i].observations;
            if (keepContinuing) {
                absl::erase_if(observations, [&](const auto& entry) { return !current.contains(entry.first); });
            } else {
                observations.clear();
            }
            if (observations.empty()) {
                for (std::size_t j = i + 1; j < frames_.size(); ++j) frames_[j].observations.clear();
                return;
            }
        }
    }

    // A camera seen as the second view loses only that view and its stereo point; an observation
    // whose first view is that camera is erased whole.
    void removeCameraObservations(std::int32_t cameraIndex) override {
        for (TrailFrame& frame : frames_) {
            for (auto& entry : frame.observations) {
                TrackObservation& o = entry.second;
                if (o.cameraIndex[1] == cameraIndex) {
                    o.cameraIndex[1] = -1;
                    o.hasStereoPoint = false;
                }
            }
            absl::erase_if(
                frame.observations, [&](const auto& entry) { return entry.second.cameraIndex[0] == cameraIndex; });
        }
    }

    bool updateObservation(std::int32_t trackId, double readoutTime, FrameVisualization* visualization) override {
        // Frame 1 must be strictly older in filter time, so the velocity interval can be positive.
        if (frameCount() < 2 || !(frames_[1].time < frames_[0].time)) return false;
        TrackObservation* o0 = find(0, trackId);
        TrackObservation* o1 = find(1, trackId);
        if (!o0 || !o1) return false;
        TrackObservation* o2 = frameCount() > 2 ? find(2, trackId) : nullptr;
        const bool correct = parameters_.odometry.correctRollingShutter && readoutTime > 0;

        for (int v = 0; v < 2; ++v) {
            Eigen::Vector2d velocity01;
            // A failure here may leave velocities of an earlier view already written.
            if (!estimateVelocity(0, *o0, 1, *o1, v, correct, readoutTime, velocity01)) return false;
            o0->views[v].velocity = velocity01;
            if (o2) {
                if (!(frames_[2].time < frames_[0].time)) return false;
                Eigen::Vector2d velocity02;
                if (!estimateVelocity(0, *o0, 2, *o2, v, correct, readoutTime, velocity02)) return false;
                // With a third frame, frame 1's velocity spans frames 0 to 2; otherwise it repeats
                // the frame 0 to 1 velocity.
                o1->views[v].velocity = velocity02;
            } else {
                o1->views[v].velocity = velocity01;
            }
        }

        if (correct) {
            // Refer each point to the middle of the readout.
            for (TrackObservation* o : {o0, o1}) {
                for (TrackObservation::View& view : o->views) {
                    // Example: readoutFraction 0.8, readoutTime 0.03, velocity (0.1, 0) shift the
                    // point by 0.3 * 0.03 * 0.1 = 0.0009 in x. Without the correction the points
                    // stay as they were.
                    view.point = view.rawPoint - (view.readoutFraction - 0.5) * readoutTime * view.velocity;
                }
            }
        }

        if (visualization) {
            const TrackObservation& stored = at(0, trackId);
            FrameVisualization::FlowRecord record;
            record.rawPoint = stored.views[0].rawPoint;
            record.point = stored.views[0].point;
            record.velocity = stored.views[0].velocity;
            visualization->flow.push_back(record);
        }
        // True only when the readout correction was applied.
        return correct;
    }

private:
    int trailLength() const { return parameters_.odometry.cameraTrailLength; }

    bool isKept(std::int32_t id) const {
        return std::find(keptFrameIds_.begin(), keptFrameIds_.end(), id) != keptFrameIds_.end();
    }

    // Held-for-map frames are protected only with SLAM in the odometry or feedback enabled and
    // feedback mode 1, 2, 5 or 6.
    bool heldMapFrameRule() const {
        const ParametersSlam& s = parameters_.slam;
        const int mode = s.slamFeedbackMode;
        return (s.useSlamInOdometry || s.enableSlamFeedback) && (mode == 1 || mode == 2 || mode == 5 || mode == 6);
    }

    // Bounds-checked: throws std::out_of_range for an index outside the trail.
    const TrailFrame& frameAt(int index) const {
        if (index < 0 || index >= frameCount()) throwOutOfRange("TrackStore: frame index out of range");
        return frames_[static_cast<std::size_t>(index)];
    }
    TrailFrame& frameAt(int index) {
        if (index < 0 || index >= frameCount()) throwOutOfRange("TrackStore: frame index out of range");
        return frames_[static_cast<std::size_t>(index)];
    }

    // Null when the frame does not hold the track; a bad index still throws.
    const TrackObservation* find(int index, std::int32_t trackId) const {
        const ObservationMap& observations = frameAt(index).observations;
        auto it = observations.find(trackId);
        return it == observations.end() ? nullptr : &it->second;
    }
    TrackObservation* find(int index, std::int32_t trackId) {
        ObservationMap& observations = frameAt(index).observations;
        auto it = observations.find(trackId);
        return it == observations.end() ? nullptr : &it->second;
    }

    // The track's observation in a frame the caller knows holds it.
    const TrackObservation& at(int index, std::int32_t trackId) const {
        return frameAt(index).observations.at(trackId);
    }
    TrackObservation& at(int index, std::int32_t trackId) { return frameAt(index).observations.at(trackId); }

    // Scans from the oldest end; -1 when no frame holds the track.
    int oldestIndexHolding(std::int32_t trackId) const {
        for (int i = frameCount() - 1; i >= 0; --i) {
            if (frames_[static_cast<std::size_t>(i)].observations.contains(trackId)) return i;
        }
        return -1;
    }

    // Velocity of view v between the newer frame i and the older frame j,
    // over the time between them plus, with the readout correction, the
    // time between the two pixels' readouts. Fails on a non-positive or
    // non-finite interval, so that no infinite or NaN velocity is stored. A
    // view missing in either frame, or seen by different cameras, has no
    // motion to measure and gets zero velocity (its unset point would
    // otherwise pass for a jump from (-1, -1)).
    bool estimateVelocity(int i, const TrackObservation& oi, int j, const TrackObservation& oj, int v, bool correct,
        double readoutTime, Eigen::Vector2d& velocity) const {
        if (oi.cameraIndex[v] < 0 || oi.cameraIndex[v] != oj.cameraIndex[v]) {
            velocity.setZero();
            return true;
        }
        const TrackObservation::View& a = oi.views[v];
        const TrackObservation::View& b = oj.views[v];
        double dt = frames_[static_cast<std::size_t>(i)].time - frames_[static_cast<std::size_t>(j)].time;
        // Example: times 1.00 and 0.95, readout 0.02, fractions 0.6 and 0.4 give dt = 0.05 + 0.2 *
        // 0.02 = 0.054.
        if (correct) dt += (a.readoutFraction - b.readoutFraction) * readoutTime;
        if (!(dt > 0) || !std::isfinite(dt)) return false;
        velocity = (a.rawPoint - b.rawPoint) / dt;
        return true;
    }

    const Parameters& parameters_;
    std::vector<TrailFrame> frames_;  // newest first
    // Persists across calls so the drop schedule continues where it stopped.
    std::int32_t dropCounter_ = 0;
    // Slot k holds a track id, or -1 when free.
    std::vector<std::int32_t> pointSlots_;
    std::vector<std::int32_t> mapHeldFrameIds_;
    // Expected in ascending order, which releaseFramesBefore relies on.
    std::vector<std::int32_t> keptFrameIds_;
    // Scratch of selectObservations; no state between calls.
    std::vector<int> selected_;
    std::vector<int> candidates_;
    // trackPixelMotion's work area: the track's observation in each frame.
    mutable std::vector<const TrackObservation*> motionObservations_;
};

}  // namespace

TrackStore::~TrackStore() = default;

// Parameters are checked first; the initial empty frame makes index 0 valid from the start.
std::unique_ptr<TrackStore> TrackStore::build(const Parameters& parameters) {
    checkParameters(parameters);
    auto store = std::make_unique<TrackStoreImpl>(parameters);
    store->pushFrame(0, 0, 0);
    return store;
}

}  // namespace odometry
