/*
 * Keeps the SLAM map's key frames, map points, landmarks, cameras, odometry links, loop-closure
 * edges and per-key-frame records in id-keyed containers, behind the abstract Map interface that
 * Map::build hands out. Observations are indexed both ways: each map point keeps its set of
 * observing key frames, each key frame its list of observed points, and the records themselves sit
 * under the (key frame, point) pair; landmarks follow the same pattern with a camera id added.
 * Removal cascades keep the indexes in step: removing a key frame's observations removes any point
 * left with no observer, and removing a key frame re-points its successors to its own previous
 * frame. A new key frame is built as the single pending one, outside the stored set, and enters it
 * only when committed. The free functions at the end merge two odometry links into one, look up
 * usable rolling-shutter info and lift a depth observation into map coordinates.
 */
#include "slam/map/map.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <absl/container/node_hash_map.h>

#include "util/error.hpp"

namespace slam {
namespace {

using KeyFramePair = std::pair<int, int>;                  // (key frame, map point)
using LandmarkObservationKey = std::tuple<int, int, int>;  // (key frame, landmark, camera)

// A pose with all seven numbers zero, as new loop-closure edges start.
util::SE3 zeroPose() {
    // Only the quaternion's coefficients are zeroed, so the rotation is not a unit quaternion; the
    // translation keeps SE3's default.
    util::SE3 pose;
    pose.rotation.coeffs().setZero();
    return pose;
}

// Erase-remove: the kept elements stay in their original order.
template <typename Container, typename Predicate>
void eraseIf(Container& c, Predicate p) {
    c.erase(std::remove_if(c.begin(), c.end(), p), c.end());
}

// The only Map implementation Map::build creates; copyDescriptorsTo relies on that by casting the
// other map to this type.
class MapImpl : public Map {
public:
    void clear() override;

    // The pointer leads into pending_, whose contents beginKeyFrame, discardPendingKeyFrame and
    // clear replace.
    const KeyFrame* pendingKeyFrame() const override { return hasPending_ ? &pending_ : nullptr; }
    KeyFrame* pendingKeyFrame() override { return hasPending_ ? &pending_ : nullptr; }
    KeyFrame& beginKeyFrame(int id) override;
    void discardPendingKeyFrame() override;
    KeyFrame& commitPendingKeyFrame() override;
    const KeyFrame& keyFrame(int id, bool includePending) const override;
    // The non-const overloads reuse the const lookup and cast the constness away; the object is
    // non-const on this path, so that is allowed.
    KeyFrame& keyFrame(int id, bool includePending) override {
        return const_cast<KeyFrame&>(static_cast<const MapImpl*>(this)->keyFrame(id, includePending));
    }
    const KeyFrame* findKeyFrame(int id, bool includePending) const override;
    KeyFrame* findKeyFrame(int id, bool includePending) override {
        return const_cast<KeyFrame*>(static_cast<const MapImpl*>(this)->findKeyFrame(id, includePending));
    }
    void removeKeyFrame(int id, bool includePending) override;
    // Counts stored key frames only; the pending one is not in keyFrames_, and none of the
    // key-frame ranges visit it.
    std::size_t keyFrameCount() const override { return keyFrames_.size(); }
    KeyFrame& createKeyFrame(int id) override;
    KeyFrame& linkToPreviousKeyFrame(int id, int previousId) override;
    ConstValueRange<KeyFrame> keyFrames() const override { return valueRange(keyFrames_); }
    ValueRange<KeyFrame> keyFrames() override { return valueRange(keyFrames_); }
    ConstReversedKeyFrameRange keyFramesReversed() const override { return reversedValueRange(keyFrames_); }
    ReversedKeyFrameRange keyFramesReversed() override { return reversedValueRange(keyFrames_); }

    Camera& cameraOrCreate(int id) override;
    bool hasCamera(int id) const override { return cameras_.count(id) > 0; }
    const Camera& camera(int id) const override { return cameras_.at(id); }
    Camera& camera(int id) override { return cameras_.at(id); }
    std::size_t cameraCount() const override { return cameras_.size(); }
    ConstValueRange<Camera> cameras() const override { return valueRange(cameras_); }
    ValueRange<Camera> cameras() override { return valueRange(cameras_); }
    void clearCameras() override { cameras_.clear(); }

    bool hasMapPoint(int id) const override { return mapPoints_.count(id) > 0; }
    const MapPoint& mapPoint(int id) const override { return mapPoints_.at(id); }
    MapPoint& mapPoint(int id) override { return mapPoints_.at(id); }
    // Goes through the set version, so a missing id throws before anything changes.
    void removeMapPoint(int id) override { removeMapPoints(IdSet{id}); }
    ConstValueRange<MapPoint> mapPoints() const override { return valueRange(mapPoints_); }
    ValueRange<MapPoint> mapPoints() override { return valueRange(mapPoints_); }
    std::size_t mapPointCount() const override { return mapPoints_.size(); }
    void removeMapPoints(const IdSet& ids) override;
    MapPoint& createMapPoint(int id) override;
    ConstObservationRange observationsOfKeyFrame(int keyFrameId) const override;
    ObservationRange observationsOfKeyFrame(int keyFrameId) override;
    void removeKeyFrameObservations(int keyFrameId) override;
    // Uses at(): the id must have an observer set, which createMapPoint and addObservation create.
    std::size_t observerCount(int mapPointId) const override { return mapPointObservers_.at(mapPointId).size(); }
    const std::vector<int>& sortedObservers(int mapPointId) const override;
    const IdSet& observers(int mapPointId) const override { return mapPointObservers_.at(mapPointId); }
    const std::vector<int>& observedMapPoints(int keyFrameId) const override {
        return keyFrameMapPoints_.at(keyFrameId);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observations_.contains({keyFrameId, mapPointId});
    }
    const MapPointObservation& observation(int keyFrameId, int mapPointId) const override {
        return observations_.at({keyFrameId, mapPointId});
    }
    MapPointObservation& observation(int keyFrameId, int mapPointId) override {
        return observations_.at({keyFrameId, mapPointId});
    }
    const MapPointObservation* findObservation(int keyFrameId, int mapPointId) const override;
    MapPointObservation* findObservation(int keyFrameId, int mapPointId) override {
        return const_cast<MapPointObservation*>(
            static_cast<const MapImpl*>(this)->findObservation(keyFrameId, mapPointId));
    }
    MapPointObservation& addObservation(int keyFrameId, int mapPointId) override;
    void removeObservation(int keyFrameId, int mapPointId) override;

    // The list must already exist (createMapPoint creates it); clearDescriptors, by contrast,
    // creates an empty one when it is missing.
    bool hasDescriptors(int mapPointId) const override { return !descriptors_.at(mapPointId).observations.empty(); }
    DescriptorRange descriptorObservations(int mapPointId) const override;
    void clearDescriptors(int mapPointId) override { descriptors_[mapPointId].clear(); }
    void addDescriptor(
        int mapPointId, const DescriptorObservation& values, const std::uint8_t* bytes, std::size_t size) override;
    void copyDescriptorsTo(int mapPointId, Map& other) const override;
    std::size_t descriptorBytes() const override { return descriptorSize_; }

    bool hasLandmark(int id) const override { return landmarks_.count(id) > 0; }
    const Landmark& landmark(int id) const override { return landmarks_.at(id); }
    Landmark& landmark(int id) override { return landmarks_.at(id); }
    Landmark& landmarkOrCreate(int id) override;
    void removeLandmark(int id) override;
    ConstValueRange<Landmark> landmarks() const override { return valueRange(landmarks_); }
    ValueRange<Landmark> landmarks() override { return valueRange(landmarks_); }
    std::size_t landmarkCount() const override { return landmarks_.size(); }
    LandmarkObservationRange landmarkObservationsOfKeyFrame(int keyFrameId) override;
    ConstLandmarkObservationRange landmarkObservationsOfKeyFrame(int keyFrameId) const override;
    std::size_t landmarkObserverCount(int landmarkId) const override {
        return landmarkObservers_.at(landmarkId).size();
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const override {
        return landmarkObservations_.contains({keyFrameId, landmarkId, cameraId});
    }
    const LandmarkObservation& landmarkObservation(int keyFrameId, int landmarkId, int cameraId) const override {
        return landmarkObservations_.at({keyFrameId, landmarkId, cameraId});
    }
    LandmarkObservation& landmarkObservation(int keyFrameId, int landmarkId, int cameraId) override {
        return landmarkObservations_.at({keyFrameId, landmarkId, cameraId});
    }
    LandmarkObservation& addLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) override;
    void removeLandmarkObservations(int keyFrameId, int landmarkId) override;

    // A missing pair gets a default link, whose kind is UNASSIGNED, for the caller to fill.
    KeyFrameLink& odometryLinkOrCreate(int a, int b) override { return odometryLinks_[{a, b}]; }
    const KeyFrameLink& odometryLink(int a, int b) const override { return odometryLinks_.at({a, b}); }
    KeyFrameLink& odometryLink(int a, int b) override { return odometryLinks_.at({a, b}); }
    KeyFrameLink* findOdometryLink(int a, int b) override;
    bool hasOdometryLink(int a, int b) const override { return odometryLinks_.count({a, b}) > 0; }
    void removeOdometryLink(int a, int b) override { odometryLinks_.erase({a, b}); }
    const LinkMap& odometryLinks() const override { return odometryLinks_; }
    LoopClosureEdge& addLoopClosureEdge(int from, int to) override;
    bool hasLoopClosureEdge(int from, int to) const override;
    // The same call as addLoopClosureEdge: an existing edge keeps its pose, noise and weight.
    LoopClosureEdge& loopClosureEdgeOrCreate(int from, int to) override { return addLoopClosureEdge(from, to); }
    ConstValueRange<LoopClosureEdge> loopClosureEdgesOf(int from) const override;
    ValueRange<LoopClosureEdge> loopClosureEdgesOf(int from) override;

    const std::vector<KeyFrameConstraint>& constraintsOfKeyFrame(int keyFrameId) const override;
    // Appends a default record; a key frame may hold several constraints of one kind.
    KeyFrameConstraint& addConstraint(int keyFrameId) override { return constraints_[keyFrameId].emplace_back(); }
    void clearConstraints(int keyFrameId) override { constraints_.erase(keyFrameId); }
    const KeyFrameConstraint* findConstraint(int keyFrameId, int kind) const override;
    void removeConstraints(int keyFrameId, int kind) override;
    bool hasKeyFrameFeatures(int keyFrameId) const override { return keyFrameFeatures_.count(keyFrameId) > 0; }
    const KeyFrameFeatures& keyFrameFeatures(int keyFrameId) const override { return keyFrameFeatures_.at(keyFrameId); }
    KeyFrameFeatures& keyFrameFeatures(int keyFrameId) override { return keyFrameFeatures_.at(keyFrameId); }
    KeyFrameFeatures& keyFrameFeaturesOrCreate(int keyFrameId) override { return keyFrameFeatures_[keyFrameId]; }
    void removeKeyFrameFeatures(int keyFrameId) override { keyFrameFeatures_.erase(keyFrameId); }
    bool hasKeyFrameImageInfo(int keyFrameId) const override { return keyFrameImageInfo_.count(keyFrameId) > 0; }
    const KeyFrameImageInfo& keyFrameImageInfo(int keyFrameId) const override {
        return keyFrameImageInfo_.at(keyFrameId);
    }
    // Creates a default record, whose zero readout time makes present() false until it is filled.
    KeyFrameImageInfo& keyFrameImageInfoOrCreate(int keyFrameId) override { return keyFrameImageInfo_[keyFrameId]; }
    KeyFrameImuState& imuStateOrCreate(int keyFrameId) override { return imuStates_[keyFrameId]; }
    bool hasImuState(int keyFrameId) const override { return imuStates_.count(keyFrameId) > 0; }
    const KeyFrameImuState& imuState(int keyFrameId) const override { return imuStates_.at(keyFrameId); }
    KeyFrameImuState& imuState(int keyFrameId) override { return imuStates_.at(keyFrameId); }
    std::size_t imuStateCount() const override { return imuStates_.size(); }

    bool hasNanValues() const override;
    const MarginalizationPrior& marginalizationPrior() const override { return prior_; }
    const std::vector<VariableId>& priorVariables() const override { return priorVariables_; }
    // The prior and its variable list are replaced together, so they stay matched.
    void setMarginalizationPrior(const MarginalizationPrior& prior, const std::vector<VariableId>& variables) override {
        prior_ = prior;
        priorVariables_ = variables;
    }
    void clearPriorVariables() override { priorVariables_.clear(); }
    // Presence is judged by the variable list alone, so clearPriorVariables makes the prior absent
    // while prior_ keeps its old values.
    bool hasMarginalizationPrior() const override { return !priorVariables_.empty(); }
    bool isAligned() const override { return aligned_; }
    void setAligned(bool aligned) override { aligned_ = aligned; }

private:
    // Empty map-point and landmark lists for key frame k, detaching it from
    // whatever it observed before.
    void resetKeyFrameLists(int k);
    // Removes landmarks, loop-closure edges, constraints, features, image
    // info, IMU state and the observation lists of key frame k.
    void removePerKeyFrameData(int k);
    void removeLandmarkObservationsOf(int k);
    void removeLoopClosureEdgesOf(int k);
    // Drops the (l, *) entries of k's landmark list with their records.
    void eraseLandmarkEntries(int k, int l);

    // The byte length of one descriptor, set by the latest addDescriptor or by copyDescriptorsTo
    // into this map.
    std::size_t descriptorSize_ = 0;
    // When true, pending_ is the key frame being built; its id may equal a stored key frame's id.
    bool hasPending_ = false;
    KeyFrame pending_;
    IdMap<KeyFrame> keyFrames_;
    IdMap<MapPoint> mapPoints_;
    IdMap<Landmark> landmarks_;
    IdMap<Camera> cameras_;
    IdMap<IdMap<LoopClosureEdge>> loopClosureEdges_;
    LinkMap odometryLinks_;
    absl::node_hash_map<int, std::vector<KeyFrameConstraint>> constraints_;
    IdMap<KeyFrameFeatures> keyFrameFeatures_;
    IdMap<KeyFrameImageInfo> keyFrameImageInfo_;
    // Empty containers returned by reference when a key frame has no edges or constraints, so
    // callers always get a valid range.
    const IdMap<LoopClosureEdge> noEdges_{};
    IdMap<LoopClosureEdge> noEdgesMutable_;
    const std::vector<KeyFrameConstraint> noConstraints_{};
    IdMap<KeyFrameImuState> imuStates_;
    MarginalizationPrior prior_;
    std::vector<VariableId> priorVariables_;
    bool aligned_ = false;
    // Point-observation indexes: point → observing key frames, key frame → observed points (in
    // insertion order), and the records under the pair. Each mutator below updates all three
    // together.
    absl::node_hash_map<int, IdSet> mapPointObservers_;
    absl::node_hash_map<int, std::vector<int>> keyFrameMapPoints_;
    absl::node_hash_map<KeyFramePair, MapPointObservation> observations_;
    absl::node_hash_map<int, DescriptorList> descriptors_;
    // Landmark indexes: landmark → observing key frames, key frame → (landmark, camera) entries,
    // and the records under the triple; one key frame may see a landmark through several cameras.
    absl::node_hash_map<int, IdSet> landmarkObservers_;
    absl::node_hash_map<int, std::vector<LandmarkEntry>> keyFrameLandmarks_;
    absl::node_hash_map<LandmarkObservationKey, LandmarkObservation> landmarkObservations_;
    // Scratch sets of the removal cascades, reused so that they allocate
    // little.
    IdSet removedPoints_;
    IdSet touchedKeyFrames_;
    IdSet orphanedPoints_;
    IdSet soleLandmarks_;
    IdSet sharedLandmarks_;
    // sortedObservers hands back a reference to this vector, so it holds only until the next call.
    mutable std::vector<int> sortedScratch_;
};

// prior_ and descriptorSize_ are left as they are; the prior still reads as absent because
// priorVariables_ is emptied.
void MapImpl::clear() {
    hasPending_ = false;
    pending_ = KeyFrame();
    keyFrames_.clear();
    mapPoints_.clear();
    landmarks_.clear();
    cameras_.clear();
    loopClosureEdges_.clear();
    odometryLinks_.clear();
    constraints_.clear();
    keyFrameFeatures_.clear();
    keyFrameImageInfo_.clear();
    imuStates_.clear();
    priorVariables_.clear();
    aligned_ = false;
    mapPointObservers_.clear();
    keyFrameMapPoints_.clear();
    observations_.clear();
    descriptors_.clear();
    landmarkObservers_.clear();
    keyFrameLandmarks_.clear();
    landmarkObservations_.clear();
}

// removeKeyFrameObservations uses at(), so it is called only when a list exists and is non-empty;
// the [] lines then leave empty lists behind for later at() lookups.
void MapImpl::resetKeyFrameLists(int k) {
    const auto points = keyFrameMapPoints_.find(k);
    if (points != keyFrameMapPoints_.end() && !points->second.empty()) removeKeyFrameObservations(k);
    removeLandmarkObservationsOf(k);
    keyFrameMapPoints_[k].clear();
    keyFrameLandmarks_[k].clear();
}

// Also detaches a stored key frame with the same id from what it observed, without removing that
// key frame; a pending frame already there is overwritten, not discarded.
KeyFrame& MapImpl::beginKeyFrame(int id) {
    resetKeyFrameLists(id);
    pending_ = KeyFrame();
    pending_.id = id;
    hasPending_ = true;
    return pending_;
}

// Relies on the lists that beginKeyFrame created; the odometry link from the previous frame is
// removed here because removePerKeyFrameData does not touch links.
void MapImpl::discardPendingKeyFrame() {
    if (!hasPending_) return;
    const int id = pending_.id;
    removeKeyFrameObservations(id);
    if (pending_.previous) odometryLinks_.erase({pending_.previous->id, id});
    removePerKeyFrameData(id);
    hasPending_ = false;
    pending_ = KeyFrame();
}

// Copies the pending frame over any stored key frame of the same id and returns the stored copy.
KeyFrame& MapImpl::commitPendingKeyFrame() {
    if (!hasPending_) throw std::out_of_range("slam::Map: no pending key frame to commit");
    KeyFrame& stored = keyFrames_[pending_.id];
    stored = pending_;
    hasPending_ = false;
    return stored;
}

// With includePending set, a pending frame shadows a stored key frame of the same id.
const KeyFrame& MapImpl::keyFrame(int id, bool includePending) const {
    if (includePending && hasPending_ && pending_.id == id) return pending_;
    return keyFrames_.at(id);
}

const KeyFrame* MapImpl::findKeyFrame(int id, bool includePending) const {
    if (includePending && hasPending_ && pending_.id == id) return &pending_;
    const auto it = keyFrames_.find(id);
    return it == keyFrames_.end() ? nullptr : &it->second;
}

// Example: chain 1 → 2 → 3 with previous pointers. With links (1,2) and (2,3), removing 2 throws;
// with only (2,3), frame 3's previous becomes 1 and (2,3) is erased. The check runs before any
// change, so a throw leaves the map intact.
void MapImpl::removeKeyFrame(int id, bool includePending) {
    if (includePending && hasPending_ && pending_.id == id) {
        discardPendingKeyFrame();
        return;
    }
    const auto found = keyFrames_.find(id);
    if (found == keyFrames_.end())
        throw std::out_of_range("slam::Map::removeKeyFrame: no key frame " + std::to_string(id));
    const KeyFrame* removed = &found->second;
    // A key frame that is its own previous (only by misuse) leaves none.
    const KeyFrame* previous = removed->previous == removed ? nullptr : removed->previous;

    // Successors: the key frames whose previous is the removed one. In an
    // odometry chain that is the next key frame (or the pending one).
    std::vector<KeyFrame*> successors;
    // The pending frame is not in keyFrames_, so it is checked on its own.
    if (hasPending_ && pending_.previous == removed) successors.push_back(&pending_);
    for (auto& [otherId, other] : keyFrames_) {
        if (other.previous == removed && otherId != id) successors.push_back(&other);
    }

    // Checked before anything changes: a key frame linked on both sides must
    // be merged (mergeOdometryLinks), not removed.
    const bool linkFromPrevious = previous && odometryLinks_.count({previous->id, id}) > 0;
    if (linkFromPrevious) {
        for (const KeyFrame* s : successors) {
            // Any successor with a link from the removed frame, together with a link into it,
            // stops the removal.
            if (odometryLinks_.count({id, s->id}) > 0) util::throwCheckFailure(311);
        }
    }

    // A successor's previous may become null when the removed frame had none.
    for (KeyFrame* s : successors) {
        s->previous = previous;
        odometryLinks_.erase({id, s->id});
    }
    if (linkFromPrevious) odometryLinks_.erase({previous->id, id});
    // Needs the frame's point list, which createKeyFrame created.
    removeKeyFrameObservations(id);
    removePerKeyFrameData(id);
    keyFrames_.erase(id);
}

// Reusing an id first detaches the old frame's observations and replaces its contents with a fresh
// KeyFrame.
KeyFrame& MapImpl::createKeyFrame(int id) {
    resetKeyFrameLists(id);
    KeyFrame& keyFrame = keyFrames_[id];
    keyFrame = KeyFrame();
    keyFrame.id = id;
    return keyFrame;
}

// The previous frame must be stored (not pending), while `id` may be the pending one; no odometry
// link is created here.
KeyFrame& MapImpl::linkToPreviousKeyFrame(int id, int previousId) {
    const KeyFrame& previous = keyFrames_.at(previousId);
    KeyFrame& keyFrame = this->keyFrame(id, true);
    keyFrame.previous = &previous;
    return keyFrame;
}

// An existing camera is returned unchanged apart from its id.
Camera& MapImpl::cameraOrCreate(int id) {
    Camera& camera = cameras_[id];
    camera.id = id;
    return camera;
}

// Every id is validated before any change, so one missing id leaves the map as it was.
void MapImpl::removeMapPoints(const IdSet& ids) {
    // Copied first: `ids` may be one of the map's own sets.
    removedPoints_ = ids;
    for (const int p : removedPoints_) {
        if (!mapPointObservers_.contains(p)) {
            throw std::out_of_range("slam::Map::removeMapPoints: no map point " + std::to_string(p));
        }
    }
    touchedKeyFrames_.clear();
    // Each observation record is erased through the point's observer set, and the frames involved
    // are collected so that only their lists are scanned.
    for (const int p : removedPoints_) {
        for (const int k : mapPointObservers_.at(p)) {
            observations_.erase({k, p});
            touchedKeyFrames_.insert(k);
        }
    }
    for (const int k : touchedKeyFrames_) {
        const auto list = keyFrameMapPoints_.find(k);
        if (list == keyFrameMapPoints_.end()) continue;
        eraseIf(list->second, [this](int p) { return removedPoints_.contains(p); });
    }
    // The point records go last, after no list refers to them.
    for (const int p : removedPoints_) {
        mapPoints_.erase(p);
        mapPointObservers_.erase(p);
        descriptors_.erase(p);
    }
    removedPoints_.clear();
}

// Re-creating an existing id keeps its fields and observers but empties its descriptors.
MapPoint& MapImpl::createMapPoint(int id) {
    MapPoint& point = mapPoints_[id];
    point.id = id;
    mapPointObservers_.try_emplace(id);
    descriptors_[id].clear();
    return point;
}

// The range walks the key frame's point list and reads records through the map; the list must
// exist and must not change while the range is in use.
Map::ConstObservationRange MapImpl::observationsOfKeyFrame(int keyFrameId) const {
    using It = ConstObservationRange::Iterator;
    const std::vector<int>& list = keyFrameMapPoints_.at(keyFrameId);
    return {It(this, keyFrameId, list.begin()), It(this, keyFrameId, list.end())};
}

Map::ObservationRange MapImpl::observationsOfKeyFrame(int keyFrameId) {
    using It = ObservationRange::Iterator;
    const std::vector<int>& list = keyFrameMapPoints_.at(keyFrameId);
    return {It(this, keyFrameId, list.begin()), It(this, keyFrameId, list.end())};
}

// Example: point 7 seen by frames 3 and 5; removing 3's observations keeps 7 with observer 5, and
// a later removal for 5 removes point 7 too.
void MapImpl::removeKeyFrameObservations(int keyFrameId) {
    std::vector<int>& list = keyFrameMapPoints_.at(keyFrameId);
    orphanedPoints_.clear();
    for (const int p : list) {
        observations_.erase({keyFrameId, p});
        IdSet& observers = mapPointObservers_.at(p);
        observers.erase(keyFrameId);
        if (observers.empty()) orphanedPoints_.insert(p);
    }
    list.clear();
    if (!orphanedPoints_.empty()) removeMapPoints(orphanedPoints_);
}

// Observer sets are unordered; this returns their ids ascending.
const std::vector<int>& MapImpl::sortedObservers(int mapPointId) const {
    const IdSet& observers = mapPointObservers_.at(mapPointId);
    sortedScratch_.assign(observers.begin(), observers.end());
    std::sort(sortedScratch_.begin(), sortedScratch_.end());
    return sortedScratch_;
}

const MapPointObservation* MapImpl::findObservation(int keyFrameId, int mapPointId) const {
    const auto it = observations_.find({keyFrameId, mapPointId});
    return it == observations_.end() ? nullptr : &it->second;
}

// Calling again for an existing pair resets that record's pixels and appends the point id to the
// frame's list once more, while the observer set keeps one entry.
MapPointObservation& MapImpl::addObservation(int keyFrameId, int mapPointId) {
    MapPointObservation& observation = observations_[{keyFrameId, mapPointId}];
    observation.mapPointId = mapPointId;
    observation.pixels.clear();
    mapPointObservers_[mapPointId].insert(keyFrameId);
    keyFrameMapPoints_[keyFrameId].push_back(mapPointId);
    return observation;
}

// Both the point's set and the frame's list must exist; a point left unobserved is removed along
// with its descriptors.
void MapImpl::removeObservation(int keyFrameId, int mapPointId) {
    IdSet& observers = mapPointObservers_.at(mapPointId);
    std::vector<int>& list = keyFrameMapPoints_.at(keyFrameId);
    observers.erase(keyFrameId);
    eraseIf(list, [mapPointId](int p) { return p == mapPointId; });
    observations_.erase({keyFrameId, mapPointId});
    if (observers.empty()) removeMapPoints(IdSet{mapPointId});
}

// The iterators index the list's observations from 0 to its count.
Map::DescriptorRange MapImpl::descriptorObservations(int mapPointId) const {
    const DescriptorList& list = descriptors_.at(mapPointId);
    return {DescriptorIterator(&list, 0), DescriptorIterator(&list, list.observations.size())};
}

void MapImpl::addDescriptor(
    int mapPointId, const DescriptorObservation& values, const std::uint8_t* bytes, std::size_t size) {
    // Uses at(): the point must have a list, which createMapPoint creates.
    DescriptorList& list = descriptors_.at(mapPointId);
    // Refuses a size other than the list's (it would re-stride its bytes).
    list.append(values, bytes, size);
    // The size is map-wide: the latest call sets it for every point.
    descriptorSize_ = size;
}

// A target that is not a MapImpl makes the reference dynamic_cast throw std::bad_cast; the
// target's list for this point is replaced whole.
void MapImpl::copyDescriptorsTo(int mapPointId, Map& other) const {
    const DescriptorList& list = descriptors_.at(mapPointId);
    MapImpl& target = dynamic_cast<MapImpl&>(other);
    target.descriptorSize_ = descriptorSize_;
    target.descriptors_[mapPointId] = list;
}

// Creates the observer set only if missing, so existing observers stay.
Landmark& MapImpl::landmarkOrCreate(int id) {
    Landmark& landmark = landmarks_[id];
    landmark.id = id;
    landmarkObservers_.try_emplace(id);
    return landmark;
}

// A key frame holds one entry per camera that saw the landmark; every such record goes before the
// entries themselves.
void MapImpl::eraseLandmarkEntries(int k, int l) {
    const auto list = keyFrameLandmarks_.find(k);
    if (list == keyFrameLandmarks_.end()) return;
    for (const LandmarkEntry& entry : list->second) {
        if (entry.first == l) landmarkObservations_.erase({k, l, entry.second});
    }
    eraseIf(list->second, [l](const LandmarkEntry& e) { return e.first == l; });
}

// Iterating the observer set is fine here, since eraseLandmarkEntries changes only the per-frame
// lists and records.
void MapImpl::removeLandmark(int id) {
    const IdSet& observers = landmarkObservers_.at(id);
    for (const int k : observers) eraseLandmarkEntries(k, id);
    landmarks_.erase(id);
    landmarkObservers_.erase(id);
}

Map::LandmarkObservationRange MapImpl::landmarkObservationsOfKeyFrame(int keyFrameId) {
    using It = LandmarkObservationRange::Iterator;
    const std::vector<LandmarkEntry>& list = keyFrameLandmarks_.at(keyFrameId);
    return {It(this, keyFrameId, list.begin()), It(this, keyFrameId, list.end())};
}

Map::ConstLandmarkObservationRange MapImpl::landmarkObservationsOfKeyFrame(int keyFrameId) const {
    using It = ConstLandmarkObservationRange::Iterator;
    const std::vector<LandmarkEntry>& list = keyFrameLandmarks_.at(keyFrameId);
    return {It(this, keyFrameId, list.begin()), It(this, keyFrameId, list.end())};
}

// Repeating a triple resets the ids on that record and appends another (landmark, camera) entry.
LandmarkObservation& MapImpl::addLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) {
    LandmarkObservation& observation = landmarkObservations_[{keyFrameId, landmarkId, cameraId}];
    observation.landmarkId = landmarkId;
    observation.cameraId = cameraId;
    landmarkObservers_[landmarkId].insert(keyFrameId);
    keyFrameLandmarks_[keyFrameId].emplace_back(landmarkId, cameraId);
    return observation;
}

// Removes the frame's entries for every camera; a landmark left with no observers is removed.
void MapImpl::removeLandmarkObservations(int keyFrameId, int landmarkId) {
    IdSet& observers = landmarkObservers_.at(landmarkId);
    observers.erase(keyFrameId);
    eraseLandmarkEntries(keyFrameId, landmarkId);
    if (observers.empty()) {
        landmarks_.erase(landmarkId);
        landmarkObservers_.erase(landmarkId);
    }
}

KeyFrameLink* MapImpl::findOdometryLink(int a, int b) {
    const auto it = odometryLinks_.find({a, b});
    return it == odometryLinks_.end() ? nullptr : &it->second;
}

// Only a new edge gets the zero pose, zero noise and weight 1; from and to are written on every
// call.
LoopClosureEdge& MapImpl::addLoopClosureEdge(int from, int to) {
    const auto [it, inserted] = loopClosureEdges_[from].try_emplace(to);
    LoopClosureEdge& edge = it->second;
    if (inserted) {
        edge.relativePose = zeroPose();
        edge.noise.fill(0.0f);
        edge.weight = 1.0;
    }
    edge.from = from;
    edge.to = to;
    return edge;
}

bool MapImpl::hasLoopClosureEdge(int from, int to) const {
    const auto edges = loopClosureEdges_.find(from);
    return edges != loopClosureEdges_.end() && edges->second.count(to) > 0;
}

// A source with no entry gets the shared empty map.
Map::ConstValueRange<LoopClosureEdge> MapImpl::loopClosureEdgesOf(int from) const {
    const auto edges = loopClosureEdges_.find(from);
    return valueRange(edges == loopClosureEdges_.end() ? noEdges_ : edges->second);
}

Map::ValueRange<LoopClosureEdge> MapImpl::loopClosureEdgesOf(int from) {
    const auto edges = loopClosureEdges_.find(from);
    return valueRange(edges == loopClosureEdges_.end() ? noEdgesMutable_ : edges->second);
}

const std::vector<KeyFrameConstraint>& MapImpl::constraintsOfKeyFrame(int keyFrameId) const {
    const auto it = constraints_.find(keyFrameId);
    return it == constraints_.end() ? noConstraints_ : it->second;
}

// Returns the first record of that kind, or null.
const KeyFrameConstraint* MapImpl::findConstraint(int keyFrameId, int kind) const {
    for (const KeyFrameConstraint& c : constraintsOfKeyFrame(keyFrameId)) {
        if (c.kind == kind) return &c;
    }
    return nullptr;
}

// Keeps the order of the remaining records.
void MapImpl::removeConstraints(int keyFrameId, int kind) {
    const auto it = constraints_.find(keyFrameId);
    if (it == constraints_.end()) return;
    // Stable: moves would exchange records (KeyFrameConstraint's move
    // assignment swaps), which remove_if tolerates.
    eraseIf(it->second, [kind](const KeyFrameConstraint& c) { return c.kind == kind; });
}

// Checks map-point positions and key-frame poses, the pending one included; infinite values do not
// count.
bool MapImpl::hasNanValues() const {
    const auto poseHasNan = [](const util::SE3& pose) {
        return pose.translation.array().isNaN().any() || pose.rotation.coeffs().array().isNaN().any();
    };
    for (const auto& [id, point] : mapPoints_) {
        if (point.position.array().isNaN().any()) return true;
    }
    for (const auto& [id, keyFrame] : keyFrames_) {
        if (poseHasNan(keyFrame.mapPose)) return true;
    }
    return hasPending_ && poseHasNan(pending_.mapPose);
}

// Landmarks are sorted before any removal, because removing one changes other landmarks' observer
// counts. Example: landmark 4 seen by frames 2 and 6 is shared, so removing frame 2 takes only its
// entries.
void MapImpl::removeLandmarkObservationsOf(int k) {
    const auto list = keyFrameLandmarks_.find(k);
    if (list == keyFrameLandmarks_.end() || list->second.empty()) return;
    // Landmarks seen by k alone go with it; the others only lose k.
    soleLandmarks_.clear();
    sharedLandmarks_.clear();
    for (const LandmarkEntry& entry : list->second) {
        const auto observers = landmarkObservers_.find(entry.first);
        // A landmark without an observer record counts as sole.
        const bool sole = observers == landmarkObservers_.end() || observers->second.size() < 2;
        (sole ? soleLandmarks_ : sharedLandmarks_).insert(entry.first);
    }
    for (const int l : soleLandmarks_) {
        if (landmarkObservers_.contains(l)) {
            removeLandmark(l);
        } else {
            eraseLandmarkEntries(k, l);
            landmarks_.erase(l);
        }
    }
    for (const int l : sharedLandmarks_) removeLandmarkObservations(k, l);
}

// Removes both the edges out of k and the edges into k from every source.
void MapImpl::removeLoopClosureEdgesOf(int k) {
    loopClosureEdges_.erase(k);
    // A source left without edges keeps its (empty) entry.
    for (auto& [from, edges] : loopClosureEdges_) edges.erase(k);
}

// Observations, odometry links and the key-frame record are left to the callers; the landmark step
// runs first because it reads the lists erased last.
void MapImpl::removePerKeyFrameData(int k) {
    removeLandmarkObservationsOf(k);
    removeLoopClosureEdgesOf(k);
    constraints_.erase(k);
    keyFrameFeatures_.erase(k);
    keyFrameImageInfo_.erase(k);
    imuStates_.erase(k);
    keyFrameMapPoints_.erase(k);
    keyFrameLandmarks_.erase(k);
}

}  // namespace

// Each call creates a separate, empty map.
std::unique_ptr<Map> Map::build() { return std::make_unique<MapImpl>(); }

// The links are copied first because removing them frees the stored records, and removing them is
// what lets removeKeyFrame(b) pass its two-sided-link check; that removal also makes c's previous
// a when it was b. The result is always a RELATIVE_POSE link built from both links' relativePose
// and noise, whatever their kind.
KeyFrameLink& mergeOdometryLinks(int a, int b, int c, Map& map) {
    const KeyFrameLink ab = map.odometryLink(a, b);
    const KeyFrameLink bc = map.odometryLink(b, c);
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);
    PoseNoise noise;
    // Both covariance blocks add element by element, e.g. 0.01 + 0.02 = 0.03.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = ab.noise[i] + bc.noise[i];
    // c_T_a = c_T_b * b_T_a.
    KeyFrameLink& stored = map.odometryLinkOrCreate(a, c);
    // Example: identity rotations, ab translation (1, 0, 0) and bc translation (0, 2, 0) give ac
    // translation (1, 2, 0).
    stored = KeyFrameLink::makeRelativePose(bc.relativePose * ab.relativePose, noise);
    return stored;
}

// Returns null both when no record exists and when the record holds no rolling-shutter timing.
const KeyFrameImageInfo* rollingShutterInfo(int keyFrameId, const Map& map) {
    if (!map.hasKeyFrameImageInfo(keyFrameId)) return nullptr;
    const KeyFrameImageInfo& info = map.keyFrameImageInfo(keyFrameId);
    return info.present() ? &info : nullptr;
}

// Only the first pixel is used, with its camera's model; on any false return `out` is left
// unchanged.
bool MapPointObservation::pointFromDepth(const MapPointObservation& observation, const util::SE3& keyFramePose,
    const Map& map, Eigen::Vector3d& out, const KeyFrameImageInfo* rollingShutter) {
    if (!observation.hasDepth()) return false;
    // Depth without any pixel is a broken record and raises a check failure instead of returning
    // false.
    if (observation.pixels.empty()) util::throwCheckFailure(16);
    const PixelObservation& pixel = observation.pixels.front();
    const Camera& camera = map.camera(pixel.cameraId);
    if (!camera.model) return false;
    const float model[2] = {pixel.x, pixel.y};
    double ray[3];
    if (!camera.model->pixelToUnitRay(model, ray)) return false;
    // The unit ray scaled by depth gives the point at that distance along the ray in camera
    // coordinates.
    Eigen::Vector3d p_camera = Eigen::Vector3d(ray[0], ray[1], ray[2]) * observation.depth;
    // The point is moved from the time its row was read back to the key frame's time before the
    // pose is applied.
    if (rollingShutter != nullptr && rollingShutter->present()) {
        p_camera = rollingShutter->frameTimePoint(p_camera, camera.model->readoutY(model));
    }
    // map_T_keyFrame * keyFrame_T_camera.
    out = (keyFramePose * camera.pose.inverse()).transformPoint(p_camera);
    return true;
}

}  // namespace slam
