// slam::Map: the one store of a SLAM map, shared by the classic SLAM and the
// optimiser back end (whose sliding window is itself a map).
//
// It holds key frames (and one pending key frame under construction), map
// points, cameras, map-point observations indexed both ways, the descriptors
// of map points, landmarks and their observations, odometry links, loop-
// closure edges, per-key-frame constraints, IMU states, descriptor data and
// image info, the marginalisation prior with its variables, and an aligned
// flag. The removal operations keep the indices consistent and remove map
// points and landmarks that nothing observes any more.
//
// Key frames, map points, landmarks, cameras, edges, links, image info and
// IMU states live in node-based ordered maps: a reference or pointer to one
// stays valid until that record is removed or the map is cleared
// (KeyFrame::previous points into the key frames; reprojection residuals
// keep pointers to the image info). Observation records live in node-based
// hash maps with the same guarantee.
//
// Lookups of keys that must be present throw std::out_of_range. A map is used
// by one thread at a time: even const operations write scratch storage
// (sortedObservers).
#ifndef QUORVANE_SLAM_MAP_MAP_HPP
#define QUORVANE_SLAM_MAP_MAP_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map_ranges.hpp"
#include "slam/map/map_records.hpp"

namespace slam {

class Map;

namespace detail {
struct FetchObservation {
    template <typename M>
    auto& operator()(M& map, int keyFrameId, int mapPointId) const {
        return map.observation(keyFrameId, mapPointId);
    }
};
struct FetchLandmarkObservation {
    template <typename M>
    auto& operator()(M& map, int keyFrameId, const std::pair<int, int>& entry) const {
        return map.landmarkObservation(keyFrameId, entry.first, entry.second);
    }
};
}  // namespace detail

class Map {
public:
    template <typename T>
    using IdMap = std::map<int, T>;
    using LinkMap = std::map<std::pair<int, int>, KeyFrameLink>;
    using IdSet = absl::flat_hash_set<int>;
    // A key frame's landmark list entry: (landmark id, camera id).
    using LandmarkEntry = std::pair<int, int>;

    template <typename T>
    using ValueRange = Range<ValueIterator<typename IdMap<T>::iterator>>;
    template <typename T>
    using ConstValueRange = Range<ValueIterator<typename IdMap<T>::const_iterator>>;
    using ReversedKeyFrameRange = Range<ValueIterator<IdMap<KeyFrame>::reverse_iterator>>;
    using ConstReversedKeyFrameRange = Range<ValueIterator<IdMap<KeyFrame>::const_reverse_iterator>>;
    using ObservationRange = Range<ListedRecordIterator<Map, int, MapPointObservation, detail::FetchObservation>>;
    using ConstObservationRange =
        Range<ListedRecordIterator<const Map, int, const MapPointObservation, detail::FetchObservation>>;
    using LandmarkObservationRange =
        Range<ListedRecordIterator<Map, LandmarkEntry, LandmarkObservation, detail::FetchLandmarkObservation>>;
    using ConstLandmarkObservationRange = Range<
        ListedRecordIterator<const Map, LandmarkEntry, const LandmarkObservation, detail::FetchLandmarkObservation>>;
    using DescriptorRange = Range<DescriptorIterator>;

    // A new empty map.
    static std::unique_ptr<Map> build();

    Map() = default;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    virtual ~Map() = default;

    // Empties everything but the descriptor size and the prior's numbers:
    // records, indices, the pending key frame, the prior's variables and the
    // aligned flag.
    virtual void clear() = 0;

    // --- Key frames ---

    // The pending key frame, or null.
    virtual const KeyFrame* pendingKeyFrame() const = 0;
    virtual KeyFrame* pendingKeyFrame() = 0;
    // Starts the pending key frame (replacing any pending one), initialised
    // as createKeyFrame does.
    virtual KeyFrame& beginKeyFrame(int id) = 0;
    // Removes the pending key frame's observations, its odometry link from
    // its previous key frame and its per-key-frame data; no pending key frame
    // afterwards. Nothing happens without a pending key frame.
    virtual void discardPendingKeyFrame() = 0;
    // Stores the pending key frame under its id (replacing a stored one of
    // that id in place) and returns the stored record. Throws
    // std::out_of_range without a pending key frame.
    virtual KeyFrame& commitPendingKeyFrame() = 0;
    // The pending key frame when includePending and its id matches, else the
    // stored one.
    virtual const KeyFrame& keyFrame(int id, bool includePending) const = 0;
    virtual KeyFrame& keyFrame(int id, bool includePending) = 0;
    virtual const KeyFrame* findKeyFrame(int id, bool includePending) const = 0;
    virtual KeyFrame* findKeyFrame(int id, bool includePending) = 0;
    // Removes a key frame with its observations (map points observed by it
    // alone go too), its per-key-frame data and its odometry links to its
    // previous key frame and to its successors (the key frames whose
    // `previous` is it), which are relinked to its previous key frame. A key
    // frame linked on both sides throws "Quorvane error: x:311" before
    // anything changes: merge it with mergeOdometryLinks instead.
    virtual void removeKeyFrame(int id, bool includePending) = 0;
    // Stored key frames; the pending one is not counted.
    virtual std::size_t keyFrameCount() const = 0;
    // Inserts the key frame (or takes the stored one) and initialises it: a
    // default key frame with the id and empty map-point and landmark lists
    // (observations it had are removed first).
    virtual KeyFrame& createKeyFrame(int id) = 0;
    // Sets `previous` of key frame id (the pending one included) to the
    // stored key frame previousId; both must exist.
    virtual KeyFrame& linkToPreviousKeyFrame(int id, int previousId) = 0;
    // Stored key frames in ascending, respectively descending, id order.
    virtual ConstValueRange<KeyFrame> keyFrames() const = 0;
    virtual ValueRange<KeyFrame> keyFrames() = 0;
    virtual ConstReversedKeyFrameRange keyFramesReversed() const = 0;
    virtual ReversedKeyFrameRange keyFramesReversed() = 0;

    // --- Cameras ---

    // The camera, inserted as a default camera (no model) when absent; its id
    // is set.
    virtual Camera& cameraOrCreate(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    virtual const Camera& camera(int id) const = 0;
    virtual Camera& camera(int id) = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual ConstValueRange<Camera> cameras() const = 0;
    virtual ValueRange<Camera> cameras() = 0;
    virtual void clearCameras() = 0;

    // --- Map points and observations ---

    virtual bool hasMapPoint(int id) const = 0;
    virtual const MapPoint& mapPoint(int id) const = 0;
    virtual MapPoint& mapPoint(int id) = 0;
    virtual void removeMapPoint(int id) = 0;
    virtual ConstValueRange<MapPoint> mapPoints() const = 0;
    virtual ValueRange<MapPoint> mapPoints() = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Removes the map points with their observations (from every key frame's
    // list), observer sets and descriptors. Throws std::out_of_range, before
    // any change, when an id has no observer set.
    virtual void removeMapPoints(const IdSet& ids) = 0;
    // Inserts the map point (or takes the stored one), sets its id, gives it
    // an observer set when it has none and an empty descriptor list. The
    // position is the caller's to set.
    virtual MapPoint& createMapPoint(int id) = 0;
    // The key frame's observations in the order of its map-point list.
    virtual ConstObservationRange observationsOfKeyFrame(int keyFrameId) const = 0;
    virtual ObservationRange observationsOfKeyFrame(int keyFrameId) = 0;
    // Removes every observation of the key frame (its list stays, empty);
    // map points left without observers are removed.
    virtual void removeKeyFrameObservations(int keyFrameId) = 0;
    virtual std::size_t observerCount(int mapPointId) const = 0;
    // Observing key frame ids in ascending order, in scratch storage of the
    // map that the next call overwrites.
    virtual const std::vector<int>& sortedObservers(int mapPointId) const = 0;
    virtual const IdSet& observers(int mapPointId) const = 0;
    // The key frame's map-point list, in the order observations were added.
    virtual const std::vector<int>& observedMapPoints(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    virtual const MapPointObservation& observation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation& observation(int keyFrameId, int mapPointId) = 0;
    virtual const MapPointObservation* findObservation(int keyFrameId, int mapPointId) const = 0;
    virtual MapPointObservation* findObservation(int keyFrameId, int mapPointId) = 0;
    // Takes the observation (created default when absent), sets its map point
    // id and empties its pixels (depth and flag stay), registers it with the
    // map point's observers and appends the map point to the key frame's list
    // (twice when added twice).
    virtual MapPointObservation& addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes the observation and every listing of it; a map point left
    // without observers is removed.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    // --- Descriptors of map points ---

    virtual bool hasDescriptors(int mapPointId) const = 0;
    virtual DescriptorRange descriptorObservations(int mapPointId) const = 0;
    // Creates the list when absent, else empties it.
    virtual void clearDescriptors(int mapPointId) = 0;
    // Appends a descriptor (its values and `size` bytes) to the map point's
    // list, which must exist, and sets the map's descriptor size. A size other
    // than that of the descriptors already in the list throws
    // std::logic_error.
    virtual void addDescriptor(
        int mapPointId, const DescriptorObservation& values, const std::uint8_t* bytes, std::size_t size) = 0;
    void addDescriptorFrom(int mapPointId, const DescriptorObservationBase& source, std::size_t size) {
        addDescriptor(mapPointId, source.values, source.descriptor(), size);
    }
    void addDescriptorFrom(int mapPointId, const DescriptorObservationView& source, std::size_t size) {
        addDescriptor(mapPointId, source.observation(), source.descriptor(), size);
    }
    // Sets other's descriptor size to this map's and replaces other's list of
    // the map point by a copy of this map's.
    virtual void copyDescriptorsTo(int mapPointId, Map& other) const = 0;
    // Byte size of one descriptor: the last size stored (0 before any); kept
    // by clear.
    virtual std::size_t descriptorBytes() const = 0;

    // --- Landmarks ---

    virtual bool hasLandmark(int id) const = 0;
    virtual const Landmark& landmark(int id) const = 0;
    virtual Landmark& landmark(int id) = 0;
    // The landmark, inserted with no corners when absent (its pose is the
    // caller's to set); its id is set and it gets an observer set when it has
    // none.
    virtual Landmark& landmarkOrCreate(int id) = 0;
    // Removes the landmark, its observations and its observer set.
    virtual void removeLandmark(int id) = 0;
    virtual ConstValueRange<Landmark> landmarks() const = 0;
    virtual ValueRange<Landmark> landmarks() = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual LandmarkObservationRange landmarkObservationsOfKeyFrame(int keyFrameId) = 0;
    virtual ConstLandmarkObservationRange landmarkObservationsOfKeyFrame(int keyFrameId) const = 0;
    virtual std::size_t landmarkObserverCount(int landmarkId) const = 0;
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const = 0;
    virtual const LandmarkObservation& landmarkObservation(int keyFrameId, int landmarkId, int cameraId) const = 0;
    virtual LandmarkObservation& landmarkObservation(int keyFrameId, int landmarkId, int cameraId) = 0;
    // Takes the record (created default when absent), sets its landmark and
    // camera ids and registers it in both directions.
    virtual LandmarkObservation& addLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) = 0;
    // Removes the key frame's observations of the landmark; a landmark left
    // without observers is removed.
    virtual void removeLandmarkObservations(int keyFrameId, int landmarkId) = 0;

    // --- Odometry links and loop-closure edges ---

    // The link (a, b), inserted with kind 0 when absent.
    virtual KeyFrameLink& odometryLinkOrCreate(int a, int b) = 0;
    virtual const KeyFrameLink& odometryLink(int a, int b) const = 0;
    virtual KeyFrameLink& odometryLink(int a, int b) = 0;
    virtual KeyFrameLink* findOdometryLink(int a, int b) = 0;
    virtual bool hasOdometryLink(int a, int b) const = 0;
    virtual void removeOdometryLink(int a, int b) = 0;
    // All links by (a, b).
    virtual const LinkMap& odometryLinks() const = 0;
    // The edge; when absent it is inserted with all pose numbers and noise 0
    // and weight 1. Its from and to are set.
    virtual LoopClosureEdge& addLoopClosureEdge(int from, int to) = 0;
    virtual bool hasLoopClosureEdge(int from, int to) const = 0;
    // As addLoopClosureEdge.
    virtual LoopClosureEdge& loopClosureEdgeOrCreate(int from, int to) = 0;
    // The edges leaving the key frame by ascending target id.
    virtual ConstValueRange<LoopClosureEdge> loopClosureEdgesOf(int from) const = 0;
    virtual ValueRange<LoopClosureEdge> loopClosureEdgesOf(int from) = 0;

    // --- Per-key-frame data ---

    // In the order added; empty when none.
    virtual const std::vector<KeyFrameConstraint>& constraintsOfKeyFrame(int keyFrameId) const = 0;
    // Appends a default constraint for the caller to fill.
    virtual KeyFrameConstraint& addConstraint(int keyFrameId) = 0;
    virtual void clearConstraints(int keyFrameId) = 0;
    // The first constraint of the kind, or null.
    virtual const KeyFrameConstraint* findConstraint(int keyFrameId, int kind) const = 0;
    // Removes every constraint of the kind, keeping the order of the rest.
    virtual void removeConstraints(int keyFrameId, int kind) = 0;
    virtual bool hasKeyFrameFeatures(int keyFrameId) const = 0;
    virtual const KeyFrameFeatures& keyFrameFeatures(int keyFrameId) const = 0;
    virtual KeyFrameFeatures& keyFrameFeatures(int keyFrameId) = 0;
    virtual KeyFrameFeatures& keyFrameFeaturesOrCreate(int keyFrameId) = 0;
    virtual void removeKeyFrameFeatures(int keyFrameId) = 0;
    virtual bool hasKeyFrameImageInfo(int keyFrameId) const = 0;
    virtual const KeyFrameImageInfo& keyFrameImageInfo(int keyFrameId) const = 0;
    // Inserted zero-filled when absent.
    virtual KeyFrameImageInfo& keyFrameImageInfoOrCreate(int keyFrameId) = 0;
    // Inserted zero-filled when absent.
    virtual KeyFrameImuState& imuStateOrCreate(int keyFrameId) = 0;
    virtual bool hasImuState(int keyFrameId) const = 0;
    virtual const KeyFrameImuState& imuState(int keyFrameId) const = 0;
    virtual KeyFrameImuState& imuState(int keyFrameId) = 0;
    virtual std::size_t imuStateCount() const = 0;

    // --- Whole map ---

    // True when a map point coordinate or one of the seven map-pose numbers
    // of a stored or the pending key frame is NaN (infinities are not
    // reported).
    virtual bool hasNanValues() const = 0;
    virtual const MarginalizationPrior& marginalizationPrior() const = 0;
    virtual const std::vector<VariableId>& priorVariables() const = 0;
    // Copies both.
    virtual void setMarginalizationPrior(
        const MarginalizationPrior& prior, const std::vector<VariableId>& variables) = 0;
    // Empties the variables; the prior's numbers stay.
    virtual void clearPriorVariables() = 0;
    // The variables are not empty.
    virtual bool hasMarginalizationPrior() const = 0;
    // The map has been moved into the absolute (aligned) frame.
    virtual bool isAligned() const = 0;
    virtual void setAligned(bool aligned) = 0;
};

// Removes the middle key frame b of a chain a - b - c: the links (a, b) and
// (b, c) (both must exist) become one relative-pose link (a, c) with the
// composed pose and the summed noise, which is returned, and c's previous key
// frame becomes a.
KeyFrameLink& mergeOdometryLinks(int a, int b, int c, Map& map);

// The key frame's image info when it carries rolling-shutter timing (a
// finite, non-zero time per row), else null.
const KeyFrameImageInfo* rollingShutterInfo(int keyFrameId, const Map& map);

}  // namespace slam

#endif
