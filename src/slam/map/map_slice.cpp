/*
 * Moves data between a full map and an optimiser's submap along a slice, and assembles slices with
 * the Builder. extractSubmap first creates a target record for every slice variable, and only then
 * does SubmapLinker connect each target key frame, so links find their endpoints whatever the
 * variable order. applyToMap writes the slice's map points first and records them in the context's
 * handled set. It then walks the key frames in slice order, moving each one's outside map points
 * before overwriting its target pose, because that move needs the old pose. The Builder keeps id
 * sets that mirror slice_.variables for fast membership tests; reset must come before any
 * operation that reads the map, and build releases the map.
 */
#include "slam/map/map_slice.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

constexpr double kRadiansToDegrees = 180.0 / 3.14159265358979323846;

bool isMapPoint(const VariableId& v) { return v.kind == VariableId::MAP_POINT; }

VariableId keyFrameVariable(int id) { return VariableId{VariableId::KEY_FRAME, id}; }

// Copies the observations, landmarks, edges and per-key-frame data of source
// key frame s into the target's key frame k (extractSubmap step 3).
class SubmapLinker {
public:
    // Holds references only; the linker must not outlive the slice or either map.
    SubmapLinker(const MapSlice& slice, const Map& source, Map& target)
        : slice_(slice), source_(source), target_(target) {}

    // Expects every target key frame to exist already, since previous links and loop-closure edges
    // are resolved by looking up target key frames. A fixed key frame gets no landmark
    // observations, and it drops observations and edges whose other end is also fixed.
    void link(KeyFrame& k) {
        const KeyFrame& s = source_.keyFrame(k.id, true);
        const bool kFixed = slice_.isFixed(keyFrameVariable(k.id));
        linkPrevious(k, s);
        copyObservations(k.id, kFixed);
        if (!kFixed) copyLandmarkObservations(k.id);
        copyLoopClosureEdges(k.id, kFixed);
        copyKeyFrameData(k.id);
    }

private:
    // The copied record's previous pointer refers into the source map, so it is cleared and
    // re-pointed at the target key frame with the same id. It stays null when that key frame is
    // outside the slice, and the odometry link is then not copied.
    void linkPrevious(KeyFrame& k, const KeyFrame& s) {
        k.previous = nullptr;
        if (s.previous == nullptr) return;
        const int p = s.previous->id;
        k.previous = target_.findKeyFrame(p, false);
        if (k.previous != nullptr && source_.hasOdometryLink(p, k.id)) {
            target_.odometryLinkOrCreate(p, k.id) = source_.odometryLink(p, k.id);
        }
    }

    // Only observations of map points present in the target are copied; one between a fixed key
    // frame and a fixed map point joins two constant variables and is skipped.
    void copyObservations(int k, bool kFixed) {
        for (int m : source_.observedMapPoints(k)) {
            if (!target_.hasMapPoint(m)) continue;
            if (kFixed && slice_.isFixed(VariableId{VariableId::MAP_POINT, m})) continue;
            target_.addObservation(k, m) = source_.observation(k, m);
        }
    }

    void copyLandmarkObservations(int k) {
        for (const LandmarkObservation& o : source_.landmarkObservationsOfKeyFrame(k)) {
            // A landmark is copied in full on its first observation; later observations of it
            // reuse the target's record.
            if (!target_.hasLandmark(o.landmarkId)) {
                target_.landmarkOrCreate(o.landmarkId) = source_.landmark(o.landmarkId);
            }
            target_.addLandmarkObservation(k, o.landmarkId, o.cameraId) = o;
        }
    }

    // Edges whose other key frame is not in the target are dropped; each kept edge is stored under
    // the edge's own from and to ids.
    void copyLoopClosureEdges(int k, bool kFixed) {
        for (const LoopClosureEdge& edge : source_.loopClosureEdgesOf(k)) {
            if (target_.findKeyFrame(edge.to, false) == nullptr) continue;
            if (kFixed && slice_.isFixed(keyFrameVariable(edge.to))) continue;
            target_.addLoopClosureEdge(edge.from, edge.to) = edge;
        }
    }

    // Every constraint is appended; features, image info and IMU state are copied only when the
    // source has them.
    void copyKeyFrameData(int k) {
        for (const KeyFrameConstraint& c : source_.constraintsOfKeyFrame(k)) target_.addConstraint(k) = c;
        if (source_.hasKeyFrameFeatures(k)) target_.keyFrameFeaturesOrCreate(k) = source_.keyFrameFeatures(k);
        if (source_.hasKeyFrameImageInfo(k)) target_.keyFrameImageInfoOrCreate(k) = source_.keyFrameImageInfo(k);
        if (source_.hasImuState(k)) target_.imuStateOrCreate(k) = source_.imuState(k);
    }

    const MapSlice& slice_;
    const Map& source_;
    Map& target_;
};

// Rotation angle of a pose change in degrees, acos((trace(R) − 1) / 2); NaN
// for a non-finite pose.
double rotationDegrees(const util::SE3& delta) {
    // Example: the identity gives trace 3 and acos(1) = 0 degrees; a quarter turn about one axis
    // gives trace 1 and acos(0) = 90 degrees.
    const Eigen::Matrix3d R = delta.rotationMatrix();
    return std::acos((R.trace() - 1.0) / 2.0) * kRadiansToDegrees;
}

// Whether a key frame's pose change is carried over to the outside map
// points it observes (applyToMap step 3.1). NaN never counts as small.
bool shouldPropagate(const MapSlice::ApplyContext& context, bool fixed, const KeyFrame& s, const KeyFrame& t) {
    // With both thresholds zero every key frame propagates, fixed ones included; a fixed key frame
    // then only marks its points handled.
    if (context.minTranslation == 0.0f && context.minRotationDegrees == 0.0f) return true;
    // With thresholds set, a fixed key frame neither moves nor claims its points, so a later
    // non-fixed key frame observing them may still move them.
    if (fixed) return false;
    // delta is the change from the target's current pose to the optimised source pose.
    const util::SE3 delta = t.mapPose.inverse() * s.mapPose;
    const double minTranslation = context.minTranslation;
    // Squared values avoid a square root: a 0.05 m threshold gives 0.0025, so a 0.03 m shift
    // (0.0009) counts as small.
    const bool smallShift = delta.translation.squaredNorm() < minTranslation * minTranslation;
    const bool smallTurn = rotationDegrees(delta) < static_cast<double>(context.minRotationDegrees);
    // Propagation is skipped only when both the shift and the turn are small; a NaN angle makes
    // smallTurn false, so that key frame propagates.
    return !(smallShift && smallTurn);
}

void propagate(MapSlice::ApplyContext& context, int keyFrameId, bool fixed, const KeyFrame& s, const KeyFrame& t) {
    // correction carries a point held relative to the old pose to the same relative place under
    // the new pose; it needs t still holding the old pose.
    const util::SE3 correction = s.mapPose * t.mapPose.inverse();
    if (!fixed) ++context.changedKeyFrames;
    Map& target = *context.target;
    for (const MapPointObservation& o : target.observationsOfKeyFrame(keyFrameId)) {
        // insert fails for slice map points, which were marked before the key-frame loop, and for
        // points an earlier key frame already claimed. Each outside point is therefore moved at
        // most once, by the first key frame in slice order that observes it.
        if (!context.handledMapPoints.insert(o.mapPointId).second) continue;
        // A fixed key frame still claims its points, which keeps later key frames from moving
        // them.
        if (fixed) continue;
        MapPoint& point = target.mapPoint(o.mapPointId);
        if (context.rigidCorrection) {
            point.position = correction.transformPoint(point.position);
        } else {
            // Rolling-shutter info is looked up in the source map only when that mode is on;
            // otherwise null is passed.
            const KeyFrameImageInfo* rs =
                context.rollingShutterDepth ? rollingShutterInfo(keyFrameId, *context.source) : nullptr;
            // The position is recomputed from the observation under the new pose s.mapPose,
            // overwriting the old value.
            MapPointObservation::pointFromDepth(o, s.mapPose, *context.source, point.position, rs);
        }
        ++context.movedMapPoints;
    }
}

void applyLoopClosureWeights(const Map& source, Map& target, int keyFrameId) {
    for (const LoopClosureEdge& edge : source.loopClosureEdgesOf(keyFrameId)) {
        // An edge the target already has receives only the source weight, clamped: 1.7 becomes 1.0
        // and -0.2 becomes 0.0. An edge the target lacks is copied whole, with its weight
        // unclamped.
        if (target.hasLoopClosureEdge(edge.from, edge.to)) {
            const double w = edge.weight;
            // NaN fails both comparisons and becomes 0.
            target.addLoopClosureEdge(edge.from, edge.to).weight = w > 0.0 ? std::min(w, 1.0) : 0.0;
        } else {
            target.addLoopClosureEdge(edge.from, edge.to) = edge;
        }
    }
}

}  // namespace

void MapSlice::clear() {
    variables.clear();
    fixed.clear();
    referenceKeyFrame = -1;
    fixReferenceOrientation = true;
    holdFixedImuStates = true;
    secondFlag = true;
}

// clear runs first, so when no given slice has variables, the reference and flags keep the
// defaults set by clear.
void MapSlice::assignWholeMap(const Map& map, const MapSlice* given) {
    clear();
    if (given != nullptr && !given->variables.empty()) {
        *this = *given;
        return;
    }
    variables.reserve(map.cameraCount() + map.keyFrameCount() + map.mapPointCount());
    for (const Camera& c : map.cameras()) variables.push_back({VariableId::CAMERA, c.id});
    for (const KeyFrame& k : map.keyFrames()) variables.push_back({VariableId::KEY_FRAME, k.id});
    for (const MapPoint& p : map.mapPoints()) variables.push_back({VariableId::MAP_POINT, p.id});
    // The fixed set is taken from a given slice even when that slice has no variables.
    if (given != nullptr) fixed = given->fixed;
}

void MapSlice::extractSubmap(const MapSlice& slice, const Map& source, Map& target) {
    // Everything already in target is discarded.
    target.clear();
    for (const VariableId& v : slice.variables) {
        switch (v.kind) {
            case VariableId::KEY_FRAME: {
                KeyFrame& k = target.createKeyFrame(v.id);
                // The whole source record is copied, including its previous pointer into the
                // source map; that pointer is nulled at once and restored by the linker once every
                // key frame exists.
                k = source.keyFrame(v.id, true);
                k.previous = nullptr;
                break;
            }
            case VariableId::MAP_POINT: {
                const MapPoint& s = source.mapPoint(v.id);
                // Only the position is copied, plus descriptors when the source has them;
                // observations are added later by the linker.
                target.createMapPoint(v.id).position = s.position;
                if (source.hasDescriptors(v.id)) source.copyDescriptorsTo(v.id, target);
                break;
            }
            case VariableId::CAMERA: source.camera(v.id).copyTo(target.cameraOrCreate(v.id)); break;
            // Other variable kinds create no record.
            default: break;
        }
    }
    SubmapLinker linker(slice, source, target);
    // Linking runs after all records exist, so that previous links, map points and loop-closure
    // ends can be found regardless of variable order.
    for (KeyFrame& k : target.keyFrames()) linker.link(k);
}

void MapSlice::applyToMap(const MapSlice& slice, ApplyContext& context) {
    // The scratch set and counters restart, so the results describe this call only.
    context.handledMapPoints.clear();
    context.movedMapPoints = 0;
    context.changedKeyFrames = 0;
    const Map& source = *context.source;
    Map& target = *context.target;
    // Every slice map point, fixed or not, is marked handled so that propagation never moves it;
    // fixed ones keep their target position.
    for (const VariableId& v : slice.variables) {
        if (!isMapPoint(v)) continue;
        context.handledMapPoints.insert(v.id);
        if (!slice.isFixed(v)) target.mapPoint(v.id).position = source.mapPoint(v.id).position;
    }
    // Key frames are visited in slice order, which decides which key frame moves an outside point
    // that several of them observe.
    for (const VariableId& v : slice.variables) {
        if (v.kind != VariableId::KEY_FRAME) continue;
        const KeyFrame& s = source.keyFrame(v.id, true);
        KeyFrame& t = target.keyFrame(v.id, true);
        const bool fixed = slice.isFixed(v);
        // shouldPropagate and propagate read t's old pose, so they must run before the pose is
        // overwritten below.
        if (shouldPropagate(context, fixed, s, t)) propagate(context, v.id, fixed, s, t);
        applyLoopClosureWeights(source, target, v.id);
        // Every slice key frame takes the source pose, fixed ones included.
        t.mapPose = s.mapPose;
    }
}

// --- Builder ---

Map& MapSlice::Builder::map() const {
    // Also throws after build, which forgets the map, until reset is called again.
    if (map_ == nullptr) util::throwError("map slice builder has no map: call reset first");
    return *map_;
}

MapSlice::Builder& MapSlice::Builder::reset(Map& map) {
    map_ = &map;
    slice_.clear();
    mapPointIds_.clear();
    keyFrameIds_.clear();
    return *this;
}

void MapSlice::Builder::build(MapSlice& out) {
    // Copies the slice; the builder's slice and id sets keep their contents until the next reset.
    out = slice_;
    map_ = nullptr;
}

// Adds with no duplicate check. The id sets mirror the variables for the contains queries and for
// the weak-point and subsample passes.
void MapSlice::Builder::addVariable(VariableId::Kind kind, int id, bool fixed) {
    const VariableId v{kind, id};
    slice_.variables.push_back(v);
    if (fixed) slice_.fixed.insert(v);
    if (kind == VariableId::KEY_FRAME) keyFrameIds_.insert(id);
    if (kind == VariableId::MAP_POINT) mapPointIds_.insert(id);
}

void MapSlice::Builder::addCameras(const std::vector<int>* fixedIds, bool allFixed) {
    for (const Camera& c : map().cameras()) {
        // fixedIds is searched linearly once for each camera.
        const bool listed =
            fixedIds != nullptr && std::find(fixedIds->begin(), fixedIds->end(), c.id) != fixedIds->end();
        addVariable(VariableId::CAMERA, c.id, allFixed || listed);
    }
}

MapSlice::Builder& MapSlice::Builder::addCamerasFixing(const std::vector<int>& fixedIds) {
    addCameras(&fixedIds, false);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addVariableCameras() {
    addCameras(nullptr, false);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addFixedCameras() {
    addCameras(nullptr, true);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addAllKeyFrames(bool includePending) {
    for (const KeyFrame& k : map().keyFrames()) addVariable(VariableId::KEY_FRAME, k.id, false);
    const KeyFrame* pending = map().pendingKeyFrame();
    // The pending key frame is added after all stored ones.
    if (includePending && pending != nullptr) addVariable(VariableId::KEY_FRAME, pending->id, false);
    return *this;
}

bool MapSlice::Builder::passes(int mapPointId, const MapPointFilter& filter) const {
    const Map& m = map();
    // minObservers counts observers in the whole map, unlike removeWeakMapPoints, which counts
    // only the slice's key frames.
    if (filter.minObservers != 0 && m.observerCount(mapPointId) < static_cast<std::size_t>(filter.minObservers)) {
        return false;
    }
    if (filter.descriptorMode == 0) return true;
    const bool has = m.hasDescriptors(mapPointId);
    return filter.descriptorMode == 1 ? has : !has;
}

MapSlice::Builder& MapSlice::Builder::addMapPoints(const MapPointFilter& filter) {
    for (const MapPoint& p : map().mapPoints()) {
        if (passes(p.id, filter)) addVariable(VariableId::MAP_POINT, p.id, filter.fixed);
    }
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addFixedKeyFrame(int id) {
    addVariable(VariableId::KEY_FRAME, id, true);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addKeyFrame(int id) {
    addVariable(VariableId::KEY_FRAME, id, false);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addKeyFrameIfAbsent(int id) {
    if (!containsKeyFrame(id)) addKeyFrame(id);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addMapPointsOfKeyFrame(int keyFrameId) {
    for (int m : map().observedMapPoints(keyFrameId)) {
        if (!containsMapPoint(m)) addVariable(VariableId::MAP_POINT, m, false);
    }
    return *this;
}

MapSlice::Builder& MapSlice::Builder::addObservedMapPoints(int keyFrameId, const MapPointFilter& filter) {
    for (const MapPointObservation& o : map().observationsOfKeyFrame(keyFrameId)) {
        if (!containsMapPoint(o.mapPointId) && passes(o.mapPointId, filter)) {
            addVariable(VariableId::MAP_POINT, o.mapPointId, filter.fixed);
        }
    }
    return *this;
}

MapSlice::ObservationStats MapSlice::Builder::observationStats(int mapPointId) const {
    const Map& m = map();
    ObservationStats stats;
    for (int k : m.observers(mapPointId)) {
        // Observers outside the slice are ignored, so a point seen only outside the slice yields
        // count 0 and the zero defaults.
        if (!containsKeyFrame(k)) continue;
        ++stats.count;
        stats.maxKeyFrameId = std::max(stats.maxKeyFrameId, k);
        // maxPixelCount is the largest pixels list size among the counted observations.
        stats.maxPixelCount = std::max(stats.maxPixelCount, m.observation(k, mapPointId).pixels.size());
    }
    return stats;
}

MapSlice::Builder& MapSlice::Builder::removeWeakMapPoints(int minObservers) {
    std::vector<VariableId>& vars = slice_.variables;
    // Each non-map-point variable swaps with the first map-point variable
    // before it.
    std::size_t firstPoint = 0;
    // Example: [P1, K1, P2, K2] becomes [K1, P1, P2, K2] and then [K1, K2, P2, P1]; non-map-point
    // variables keep their order, but map points may not.
    for (std::size_t i = 0; i < vars.size(); ++i) {
        if (!isMapPoint(vars[i])) std::swap(vars[firstPoint++], vars[i]);
    }
    // With minObservers 0 the reordering is the only effect.
    if (minObservers == 0) return *this;
    const Map& m = map();
    std::size_t kept = firstPoint;
    for (std::size_t i = firstPoint; i < vars.size(); ++i) {
        const VariableId v = vars[i];
        // Fixed map points are always kept.
        bool keep = slice_.isFixed(v);
        if (!keep) {
            int seen = 0;
            for (int k : m.observers(v.id)) seen += containsKeyFrame(k) ? 1 : 0;
            keep = seen >= minObservers;
        }
        if (keep) {
            // Kept points are compacted in place in their current order.
            vars[kept++] = v;
        } else {
            // A dropped point leaves mapPointIds_ but stays in the fixed set.
            mapPointIds_.erase(v.id);
        }
    }
    vars.resize(kept);
    return *this;
}

MapSlice::Builder& MapSlice::Builder::subsampleMapPoints(std::size_t count, const Score& score) {
    if (count == 0 || count >= mapPointIds_.size()) return *this;
    scores_.clear();
    scores_.reserve(mapPointIds_.size());
    for (int id : mapPointIds_) {
        // The score receives the builder, so it can query the slice built so far, for example
        // through observationStats.
        const float s = score(id, *this);
        // A NaN would break the ordering the selection relies on.
        scores_.emplace_back(id, std::isnan(s) ? -std::numeric_limits<float>::infinity() : s);
    }
    const auto better = [](const std::pair<int, float>& a, const std::pair<int, float>& b) {
        // Ids are unique, so this is a strict total order and the chosen set does not depend on
        // the input order.
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    };
    const auto nth = scores_.begin() + static_cast<std::ptrdiff_t>(count);
    // Afterwards the first count entries are the best ones, in no particular order. Example: count
    // 2 with scores 5→0.9, 7→0.9 and 3→0.1 keeps 7 and 5.
    std::nth_element(scores_.begin(), nth, scores_.end(), better);
    mapPointIds_.clear();
    for (auto it = scores_.begin(); it != nth; ++it) mapPointIds_.insert(it->first);
    std::vector<VariableId>& vars = slice_.variables;
    // Non-map-point variables and kept map points keep their relative order.
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                   [this](const VariableId& v) { return isMapPoint(v) && !containsMapPoint(v.id); }),
        vars.end());
    return *this;
}

MapSlice::Builder& MapSlice::Builder::setKeyFrameFixed(int id, bool fixed) {
    // Only the fixed set changes; the key frame is neither added to the variables nor checked for
    // presence.
    if (fixed) {
        slice_.fixed.insert(keyFrameVariable(id));
    } else {
        slice_.fixed.erase(keyFrameVariable(id));
    }
    return *this;
}

}  // namespace slam
