// Map slices: the part of a slam::Map that one optimisation works on.
//
// A slice lists variables (map point positions, key-frame poses, cameras) in
// the order optimisers add their parameter blocks, the subset held fixed and
// a reference key frame that fixes the gauge. MapSlice::Builder assembles a
// slice from a map by the rules of the bundle adjuster, the pose optimiser,
// loop closure, marginalisation and the calibration validator. Three
// operations move data between maps along a slice:
//  - extractSubmap copies the slice's records, and everything linking them,
//    into an empty map that an optimiser then works on;
//  - applyToMap writes optimised key-frame poses and map point positions
//    back and carries each key frame's pose change over to the map points
//    outside the slice that it observes;
//  - assignWholeMap makes a slice of a whole map.
// Map lookups of records that must exist throw std::out_of_range.
#ifndef QUORVANE_SLAM_MAP_MAP_SLICE_HPP
#define QUORVANE_SLAM_MAP_MAP_SLICE_HPP

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/map_records.hpp"

namespace slam {

class Map;

class MapSlice {
public:
    class Builder;

    // Selection rule of map points.
    struct MapPointFilter {
        bool fixed = false;      // selected map points are also marked fixed
        int minObservers = 0;    // 0: any; else at least this many observing key frames in the whole map
        int descriptorMode = 0;  // 0: any; 1: must have descriptors; any other value: must have none
    };

    // Result of Builder::observationStats.
    struct ObservationStats {
        int maxKeyFrameId = 0;  // 0 when none
        std::size_t count = 0;
        std::size_t maxPixelCount = 0;
    };

    // Argument of applyToMap; the caller keeps it between calls and sets the
    // maps, thresholds and mode before each.
    struct ApplyContext {
        const Map* source = nullptr;  // holds the optimised values
        Map* target = nullptr;        // receives them; may be the source
        // A non-fixed key frame whose pose changed by less than both (metres,
        // degrees) does not move outside map points; 0 and 0 turn the test off.
        float minTranslation = 0;
        float minRotationDegrees = 0;
        // True: outside map points move rigidly with their key frame's pose
        // correction. False: they are placed again from their depth
        // observation in the key frame's new pose.
        bool rigidCorrection = false;
        // With rigidCorrection false: the placement from depth takes the key
        // frame's rolling-shutter motion into account, as the optimiser's depth
        // residuals do (the Ceres back end's).
        bool rollingShutterDepth = false;
        // Scratch: map points already written or moved in this call.
        absl::flat_hash_set<int> handledMapPoints;
        int movedMapPoints = 0;    // result: outside map points processed
        int changedKeyFrames = 0;  // result: non-fixed key frames whose change passed the thresholds
    };

    // The variables in the order added.
    std::vector<VariableId> variables;
    // Variables held constant (normally also in `variables`).
    absl::flat_hash_set<VariableId> fixed;
    // Key frame that fixes the gauge; -1 for none.
    int referenceKeyFrame = -1;
    // Read by the map optimiser: with an IMU state in the slice it may hold
    // the reference key frame's orientation constant instead of adding a
    // gauge-fixing residual.
    bool fixReferenceOrientation = true;
    // Read by the map optimiser: false holds only the pose of the fixed key
    // frames, their velocity and biases stay free.
    bool holdFixedImuStates = true;
    // Stored and copied only; the SLAM back end clears it on the slices it
    // sends.
    bool secondFlag = true;

    // No variables, nothing fixed, reference -1, every flag true.
    void clear();
    bool isFixed(const VariableId& variable) const { return fixed.contains(variable); }

    // With a `given` slice that has variables: a copy of it. Otherwise every
    // camera, then every stored key frame, then every map point, each in
    // ascending id, with the fixed set of `given` when there is one.
    void assignWholeMap(const Map& map, const MapSlice* given);

    // Empties `target` and copies into it the slice's records and what links
    // them (see map_slice.cpp). A pending key frame of the source becomes a
    // stored key frame of the target.
    static void extractSubmap(const MapSlice& slice, const Map& source, Map& target);

    // Writes the slice's non-fixed map point positions and every key-frame
    // pose of context.source into context.target, moves the target's map
    // points outside the slice by the pose changes, and carries loop-closure
    // edge weights over (clamped to [0, 1]). Camera variables, odometry
    // poses, IMU states and links are not touched.
    static void applyToMap(const MapSlice& slice, ApplyContext& context);
};

// Builds a slice over one map. Adding operations return the builder so that
// calls chain; reset starts over and build hands out the slice.
class MapSlice::Builder {
public:
    using Score = std::function<float(int mapPointId, const Builder& builder)>;

    // Starts a new slice over the map (not owned; it must outlive the
    // builder's use until build).
    Builder& reset(Map& map);
    // Copies the slice into `out` and forgets the map.
    void build(MapSlice& out);
    // The slice built so far.
    const MapSlice& slice() const { return slice_; }

    // Every camera in ascending id; those listed in fixedIds also fixed.
    Builder& addCamerasFixing(const std::vector<int>& fixedIds);
    Builder& addVariableCameras();
    Builder& addFixedCameras();
    // Every stored key frame in ascending id, then the pending key frame when
    // asked for and present.
    Builder& addAllKeyFrames(bool includePending);
    // Every map point in ascending id that passes the filter; no check
    // against points already in the slice.
    Builder& addMapPoints(const MapPointFilter& filter);
    // No check for presence in the map or in the slice.
    Builder& addFixedKeyFrame(int id);
    Builder& addKeyFrame(int id);
    Builder& addKeyFrameIfAbsent(int id);
    // The key frame's map points (its list order) not yet in the slice.
    Builder& addMapPointsOfKeyFrame(int keyFrameId);
    // The map points of the key frame's observations (in their order) not
    // yet in the slice that pass the filter.
    Builder& addObservedMapPoints(int keyFrameId, const MapPointFilter& filter);

    std::size_t keyFrameCount() const { return keyFrameIds_.size(); }
    std::size_t mapPointCount() const { return mapPointIds_.size(); }
    bool containsKeyFrame(int id) const { return keyFrameIds_.contains(id); }
    bool containsMapPoint(int id) const { return mapPointIds_.contains(id); }
    // Over the slice's key frames that observe the map point.
    ObservationStats observationStats(int mapPointId) const;

    // Moves the non-map-point variables to the front; then, unless
    // minObservers is 0, drops every non-fixed map point that fewer than
    // minObservers of the slice's key frames observe.
    Builder& removeWeakMapPoints(int minObservers);
    // Keeps the `count` map points of highest score (ties: higher id); a NaN
    // score ranks below every number. Nothing happens when count is 0 or
    // not below the number of map points. The fixed set is not changed.
    Builder& subsampleMapPoints(std::size_t count, const Score& score);
    Builder& setKeyFrameFixed(int id, bool fixed);

private:
    Map& map() const;
    bool passes(int mapPointId, const MapPointFilter& filter) const;
    void addVariable(VariableId::Kind kind, int id, bool fixed);
    void addCameras(const std::vector<int>* fixedIds, bool allFixed);

    Map* map_ = nullptr;
    MapSlice slice_;
    absl::flat_hash_set<int> mapPointIds_;
    absl::flat_hash_set<int> keyFrameIds_;
    std::vector<std::pair<int, float>> scores_;
};

}  // namespace slam

#endif
