// Map slices: the builder's adding rules, weak-point removal and the
// subsampling ties; extractSubmap's copy rules for fixed records;
// applyToMap's thresholds, its rigid and depth modes and the edge weights;
// assignWholeMap's order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_fixtures.hpp"
#include "slam/map/map_slice.hpp"

namespace {

using slam::MapSlice;
using slam::VariableId;
using Builder = MapSlice::Builder;

constexpr double kPi = 3.14159265358979323846;

VariableId camera(int id) { return {VariableId::CAMERA, id}; }
VariableId keyFrame(int id) { return {VariableId::KEY_FRAME, id}; }
VariableId point(int id) { return {VariableId::MAP_POINT, id}; }

std::set<int> ids(const std::vector<VariableId>& variables, VariableId::Kind kind) {
    std::set<int> out;
    for (const VariableId& v : variables) {
        if (v.kind == kind) out.insert(v.id);
    }
    return out;
}

// Cameras 0 and 1 (pinhole), key frames 1, 2, 3 in a chain with odometry
// links, map points 5, 7, 9, 11:
//   5: seen by 1, 2, 3, descriptors    7: seen by 1, 2, descriptors
//   9: seen by 2                       11: seen by 3 with depth
std::unique_ptr<slam::Map> sliceMap() {
    auto map = slam::Map::build();
    maptest::addPinholeCamera(*map, 0);
    maptest::addPinholeCamera(*map, 1);
    for (int id : {1, 2, 3}) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.mapPose = maptest::pose(id, 0.2, 0, 0.1 * id);
        k.odometryPose = k.mapPose;
        if (id > 1) {
            map->linkToPreviousKeyFrame(id, id - 1);
            map->odometryLinkOrCreate(id - 1, id) =
                slam::KeyFrameLink::makeRelativePose(maptest::pose(-1, 0, 0, -0.1), maptest::noise(1));
        }
    }
    for (int id : {5, 7, 9, 11}) map->createMapPoint(id).position = Eigen::Vector3d(0.1 * id, 1, 4);
    maptest::addDescriptor(*map, 5, 1, 1.0f);
    maptest::addDescriptor(*map, 7, 2, 1.0f);
    for (int k : {1, 2, 3}) maptest::addObservation(*map, k, 5, {{0, 300, 200}, {1, 310, 200}}, 2.0f);
    for (int k : {1, 2}) maptest::addObservation(*map, k, 7, {{0, 100, 100}});
    maptest::addObservation(*map, 2, 9, {{1, 50, 60}});
    maptest::addObservation(*map, 3, 11, {{0, 320, 240}}, 3.0f);
    return map;
}

TEST(MapSlice, ClearedSliceHasNoReferenceAndBothFlags) {
    MapSlice slice;
    slice.variables.push_back(point(1));
    slice.fixed.insert(point(1));
    slice.referenceKeyFrame = 4;
    slice.fixReferenceOrientation = false;
    slice.secondFlag = false;
    slice.clear();
    EXPECT_TRUE(slice.variables.empty());
    EXPECT_TRUE(slice.fixed.empty());
    EXPECT_EQ(slice.referenceKeyFrame, -1);
    EXPECT_TRUE(slice.fixReferenceOrientation);
    EXPECT_TRUE(slice.secondFlag);
}

TEST(MapSlice, WholeMapListsCamerasThenKeyFramesThenPoints) {
    auto map = sliceMap();
    map->removeMapPoint(11);
    MapSlice slice;
    slice.assignWholeMap(*map, nullptr);
    const std::vector<VariableId> expected = {
        camera(0), camera(1), keyFrame(1), keyFrame(2), keyFrame(3), point(5), point(7), point(9)};
    EXPECT_EQ(slice.variables, expected);

    // A given slice without variables lends only its fixed set.
    MapSlice given;
    given.fixed.insert(keyFrame(2));
    given.referenceKeyFrame = 2;
    given.secondFlag = false;
    slice.assignWholeMap(*map, &given);
    EXPECT_EQ(slice.variables, expected);
    EXPECT_TRUE(slice.isFixed(keyFrame(2)));
    EXPECT_EQ(slice.referenceKeyFrame, -1);
    EXPECT_TRUE(slice.secondFlag);

    // One with variables is copied whole.
    given.variables = {keyFrame(3)};
    slice.assignWholeMap(*map, &given);
    EXPECT_EQ(slice.variables, given.variables);
    EXPECT_EQ(slice.referenceKeyFrame, 2);
    EXPECT_FALSE(slice.secondFlag);
}

TEST(MapSliceBuilder, AddingRules) {
    auto map = sliceMap();
    map->beginKeyFrame(4);
    Builder builder;
    MapSlice slice;

    // Map point filters: observers, descriptors, fixed.
    struct Case {
        MapSlice::MapPointFilter filter;
        std::set<int> points;
    };
    const Case cases[] = {
        {{false, 0, 0}, {5, 7, 9, 11}},
        {{false, 2, 0}, {5, 7}},
        {{false, 3, 0}, {5}},
        {{false, 0, 1}, {5, 7}},
        {{false, 0, 2}, {9, 11}},
        {{true, 1, 2}, {9, 11}},
    };
    for (const Case& c : cases) {
        builder.reset(*map).addMapPoints(c.filter).build(slice);
        EXPECT_EQ(ids(slice.variables, VariableId::MAP_POINT), c.points);
        EXPECT_EQ(slice.fixed.size(), c.filter.fixed ? c.points.size() : 0u);
    }

    builder.reset(*map).addCamerasFixing({1, 8}).addAllKeyFrames(true);
    EXPECT_EQ(builder.slice().variables,
        (std::vector<VariableId>{camera(0), camera(1), keyFrame(1), keyFrame(2), keyFrame(3), keyFrame(4)}));
    EXPECT_EQ(builder.slice().fixed, (absl::flat_hash_set<VariableId>{camera(1)}));
    EXPECT_EQ(builder.keyFrameCount(), 4u);
    builder.reset(*map).addFixedCameras().addAllKeyFrames(false);
    EXPECT_EQ(builder.slice().fixed.size(), 2u);
    EXPECT_EQ(builder.keyFrameCount(), 3u);
    EXPECT_FALSE(builder.containsKeyFrame(4));
    builder.reset(*map).addVariableCameras();
    EXPECT_TRUE(builder.slice().fixed.empty());

    // Key frames: presence is not checked; IfAbsent checks the slice.
    builder.reset(*map).addFixedKeyFrame(2).addKeyFrame(42).addKeyFrameIfAbsent(2).addKeyFrameIfAbsent(3);
    EXPECT_EQ(builder.slice().variables, (std::vector<VariableId>{keyFrame(2), keyFrame(42), keyFrame(3)}));
    EXPECT_TRUE(builder.slice().isFixed(keyFrame(2)));
    builder.setKeyFrameFixed(2, false).setKeyFrameFixed(3, true);
    EXPECT_EQ(builder.slice().fixed, (absl::flat_hash_set<VariableId>{keyFrame(3)}));

    // Points of a key frame: its list order, only those not yet in the slice.
    builder.addMapPointsOfKeyFrame(3).addMapPointsOfKeyFrame(2);
    EXPECT_EQ(std::vector<VariableId>(builder.slice().variables.begin() + 3, builder.slice().variables.end()),
        (std::vector<VariableId>{point(5), point(11), point(7), point(9)}));
    builder.reset(*map).addObservedMapPoints(2, {true, 2, 0});
    EXPECT_EQ(builder.slice().variables, (std::vector<VariableId>{point(5), point(7)}));
    EXPECT_EQ(builder.mapPointCount(), 2u);
    EXPECT_TRUE(builder.slice().isFixed(point(7)));

    // Observation statistics count only the slice's key frames.
    builder.reset(*map).addKeyFrame(1).addKeyFrame(2);
    const MapSlice::ObservationStats stats = builder.observationStats(5);
    EXPECT_EQ(stats.count, 2u);
    EXPECT_EQ(stats.maxKeyFrameId, 2);
    EXPECT_EQ(stats.maxPixelCount, 2u);
    EXPECT_EQ(builder.observationStats(11).count, 0u);
    EXPECT_EQ(builder.observationStats(11).maxKeyFrameId, 0);

    // build forgets the map.
    builder.build(slice);
    EXPECT_EQ(slice.variables, (std::vector<VariableId>{keyFrame(1), keyFrame(2)}));
    EXPECT_THROW(builder.addAllKeyFrames(false), std::runtime_error);
}

TEST(MapSliceBuilder, RemoveWeakMapPoints) {
    auto map = sliceMap();
    Builder builder;
    builder.reset(*map)
        .addMapPoints({false, 0, 0})
        .addKeyFrame(1)
        .addMapPointsOfKeyFrame(1)
        .addCamerasFixing({})
        .addKeyFrame(2);
    builder.removeWeakMapPoints(0);
    EXPECT_EQ(builder.slice().variables,
        (std::vector<VariableId>{
            keyFrame(1), camera(0), camera(1), keyFrame(2), point(5), point(7), point(9), point(11)}));
    builder.reset(*map).addMapPoints({false, 0, 0}).addKeyFrame(1).addMapPointsOfKeyFrame(1).addKeyFrame(2);
    builder.removeWeakMapPoints(0);
    EXPECT_EQ(builder.slice().variables,
        (std::vector<VariableId>{keyFrame(1), keyFrame(2), point(9), point(11), point(5), point(7)}));

    // Key frames 1 and 2 are in the slice: 5 and 7 are seen by both, 9 only by
    // 2, 11 by neither. A fixed point stays whatever its observers.
    builder.reset(*map).addKeyFrame(1).addKeyFrame(2).addMapPoints({false, 0, 0});
    builder.removeWeakMapPoints(2);
    EXPECT_EQ(ids(builder.slice().variables, VariableId::MAP_POINT), (std::set<int>{5, 7}));
    EXPECT_FALSE(builder.containsMapPoint(9));
    EXPECT_FALSE(builder.containsMapPoint(11));

    builder.reset(*map).addKeyFrame(1).addKeyFrame(2).addMapPoints({true, 1, 2}).addMapPoints({false, 0, 1});
    builder.removeWeakMapPoints(2);
    EXPECT_EQ(builder.slice().variables,
        (std::vector<VariableId>{keyFrame(1), keyFrame(2), point(9), point(11), point(5), point(7)}));
}

TEST(MapSliceBuilder, SubsampleKeepsTheBestScoresAndBreaksTiesByHigherId) {
    auto map = slam::Map::build();
    for (int id : {5, 7, 9}) map->createMapPoint(id);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::map<int, float> scores;
        std::size_t count;
        std::set<int> kept;
    };
    const Case cases[] = {
        {{{5, 1.0f}, {7, 3.0f}, {9, 3.0f}}, 2, {7, 9}},
        {{{5, 1.0f}, {7, 1.0f}, {9, 0.5f}}, 2, {5, 7}},
        {{{5, 1.0f}, {7, 1.0f}, {9, 1.0f}}, 2, {7, 9}},
        {{{5, 1.0f}, {7, 1.0f}, {9, 1.0f}}, 1, {9}},
        {{{5, 0.0f}, {7, nan}, {9, -2.0f}}, 2, {5, 9}},
        {{{5, 1.0f}, {7, 1.0f}, {9, 1.0f}}, 3, {5, 7, 9}},
        {{{5, 1.0f}, {7, 1.0f}, {9, 1.0f}}, 0, {5, 7, 9}},
    };
    for (const Case& c : cases) {
        Builder builder;
        builder.reset(*map).addKeyFrame(1).addMapPoints({true, 0, 0}).addKeyFrame(2);
        builder.subsampleMapPoints(c.count, [&](int id, const Builder&) { return c.scores.at(id); });
        std::set<int> recorded;
        for (int id : {5, 7, 9}) {
            if (builder.containsMapPoint(id)) recorded.insert(id);
        }
        EXPECT_EQ(recorded, c.kept) << "count " << c.count;
        EXPECT_EQ(ids(builder.slice().variables, VariableId::MAP_POINT), c.kept);
        EXPECT_EQ(builder.slice().variables.front(), keyFrame(1));
        EXPECT_EQ(builder.slice().variables.back(), keyFrame(2));
        EXPECT_EQ(builder.slice().fixed.size(), 3u);  // the fixed set is not changed
    }

    Builder builder;
    builder.reset(*map).addMapPoints({false, 0, 0});
    EXPECT_NO_THROW(builder.subsampleMapPoints(3, nullptr));
    EXPECT_THROW(builder.subsampleMapPoints(1, nullptr), std::bad_function_call);
}

// Key frame 2's pose in the source moves by `shift` along its own x axis and
// turns by `turnDegrees` about its own z axis; the target keeps the old
// poses.
struct ApplyFixture {
    std::unique_ptr<slam::Map> source = sliceMap();
    std::unique_ptr<slam::Map> target = sliceMap();

    ApplyFixture(double shift, double turnDegrees) {
        slam::KeyFrame& k = source->keyFrame(2, false);
        k.mapPose = k.mapPose *
            util::SE3(Eigen::Vector3d(shift, 0, 0),
                Eigen::Quaterniond(Eigen::AngleAxisd(turnDegrees * kPi / 180, Eigen::Vector3d::UnitZ())));
    }
};

TEST(MapSliceApply, SmallPoseChangesMoveNoOutsidePoints) {
    // Slice: key frame 2 and map point 5. Outside: 7 and 9, seen by 2.
    MapSlice slice;
    slice.variables = {keyFrame(2), point(5)};
    struct Case {
        double shift, degrees;
        bool moves;
    };
    for (const Case& c : {Case{0.005, 0.5, false}, Case{0.02, 0.5, true}, Case{0.005, 1.5, true}}) {
        ApplyFixture f(c.shift, c.degrees);
        f.source->mapPoint(5).position = Eigen::Vector3d(9, 9, 9);
        MapSlice::ApplyContext context;
        context.source = f.source.get();
        context.target = f.target.get();
        context.minTranslation = 0.01f;
        context.minRotationDegrees = 1.0f;
        context.rigidCorrection = true;
        const util::SE3 correction =
            f.source->keyFrame(2, false).mapPose * f.target->keyFrame(2, false).mapPose.inverse();
        const Eigen::Vector3d seven = f.target->mapPoint(7).position;
        MapSlice::applyToMap(slice, context);

        EXPECT_EQ(f.target->mapPoint(5).position, Eigen::Vector3d(9, 9, 9));
        const util::SE3& pose = f.target->keyFrame(2, false).mapPose;
        EXPECT_EQ(pose.translation, f.source->keyFrame(2, false).mapPose.translation);
        EXPECT_EQ(pose.rotation.coeffs(), f.source->keyFrame(2, false).mapPose.rotation.coeffs());
        EXPECT_EQ(context.changedKeyFrames, c.moves ? 1 : 0);
        EXPECT_EQ(context.movedMapPoints, c.moves ? 2 : 0);
        const Eigen::Vector3d expected = c.moves ? correction.transformPoint(seven) : seven;
        EXPECT_LT((f.target->mapPoint(7).position - expected).norm(), 1e-12) << c.shift << " " << c.degrees;
    }
}

// The point a pinhole observation with depth places, computed without the
// map: ray ((x − cx)/fx, (y − cy)/fy, 1), normalised, times the depth, from
// camera into key-frame into map coordinates.
Eigen::Vector3d placed(const slam::Map& map, const util::SE3& keyFramePose, int keyFrameId, int pointId) {
    const slam::MapPointObservation& o = map.observation(keyFrameId, pointId);
    const slam::Camera& c = map.camera(o.pixels.front().cameraId);
    const double* k = c.model->parameters();
    const Eigen::Vector3d ray((o.pixels.front().x - k[2]) / k[0], (o.pixels.front().y - k[3]) / k[1], 1.0);
    const Eigen::Vector3d p_camera = ray.normalized() * o.depth;
    return keyFramePose.transformPoint(c.pose.inverse().transformPoint(p_camera));
}

TEST(MapSliceApply, InPlaceWithoutThresholdsPlacesOutsidePointsFromDepth) {
    auto map = sliceMap();
    // Slice: key frames 1 (fixed), 2, 3 and map point 7. Outside: 5 (seen
    // with depth by 1, 2, 3), 9 (no depth, by 2), 11 (depth, by 3).
    MapSlice slice;
    slice.variables = {keyFrame(1), keyFrame(2), point(7), keyFrame(3)};
    slice.fixed.insert(keyFrame(1));
    map->keyFrame(2, false).mapPose.translation += Eigen::Vector3d(0.3, 0, 0);
    const Eigen::Vector3d five = map->mapPoint(5).position, seven = map->mapPoint(7).position,
                          nine = map->mapPoint(9).position;
    MapSlice::ApplyContext context;
    context.source = map.get();
    context.target = map.get();
    MapSlice::applyToMap(slice, context);

    // The fixed key frame 1 claims 5 without moving it; 7 is in the slice.
    EXPECT_EQ(map->mapPoint(5).position, five);
    EXPECT_EQ(map->mapPoint(7).position, seven);
    EXPECT_EQ(map->mapPoint(9).position, nine);  // claimed by 2, no depth
    EXPECT_LT((map->mapPoint(11).position - placed(*map, map->keyFrame(3, false).mapPose, 3, 11)).norm(), 1e-9);
    EXPECT_EQ(context.changedKeyFrames, 2);
    EXPECT_EQ(context.movedMapPoints, 2);  // 9 and 11, both counted
    EXPECT_EQ(context.handledMapPoints.size(), 4u);

    // Without the fixed key frame, 2 re-places 5 from its depth first.
    slice.fixed.clear();
    MapSlice::applyToMap(slice, context);
    EXPECT_LT((map->mapPoint(5).position - placed(*map, map->keyFrame(1, false).mapPose, 1, 5)).norm(), 1e-9);
    EXPECT_EQ(context.changedKeyFrames, 3);
    EXPECT_EQ(context.movedMapPoints, 3);
}

// A rolling-shutter key frame saw point 11's depth as row 400 was read, 6.7 ms
// after the reference row 240, the camera moving at the key frame's rates:
// placed again from depth with rollingShutterDepth, the point is the one the
// moving camera saw; without it, the camera stands still at the frame time.
TEST(MapSliceApply, DepthPlacementTakesTheRowsTimeWhereTheResidualsModelIt) {
    const Eigen::Vector3d omega(0.6, -0.9, 0.4), velocity(0.5, -0.3, 0.8);  // camera 0 coordinates
    const double readout = 0.02, dt = (400 - 240) * readout / 480;
    for (const bool rollingShutterDepth : {false, true}) {
        SCOPED_TRACE(rollingShutterDepth);
        auto map = sliceMap();
        map->observation(3, 11).pixels.front().y = 400;
        slam::KeyFrameImageInfo& info = map->keyFrameImageInfoOrCreate(3);
        info.angularVelocity = omega;
        info.velocity = velocity;
        info.rollingShutterReference = 240;
        info.rollingShutterSecondsPerUnit = static_cast<float>(readout / 480);
        MapSlice slice;
        slice.variables = {keyFrame(3)};
        map->keyFrame(3, false).mapPose.translation += Eigen::Vector3d(0.3, 0, 0);
        MapSlice::ApplyContext context;
        context.source = map.get();
        context.target = map.get();
        context.rollingShutterDepth = rollingShutterDepth;
        MapSlice::applyToMap(slice, context);

        // Camera 0 is the key frame's body; the camera dt later.
        const util::SE3 atFrame = map->keyFrame(3, false).mapPose;
        const util::SE3 atRow(atFrame.translation + atFrame.rotation * (velocity * dt),
            atFrame.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(omega.norm() * dt, omega.normalized())));
        const Eigen::Vector3d expected = placed(*map, rollingShutterDepth ? atRow : atFrame, 3, 11);
        // Second-order terms of the motion remain with the rolling shutter
        // (the two placements differ by centimetres).
        EXPECT_LT((map->mapPoint(11).position - expected).norm(), rollingShutterDepth ? 5e-4 : 1e-9);
        EXPECT_GT((placed(*map, atRow, 3, 11) - placed(*map, atFrame, 3, 11)).norm(), 0.02);
    }
}

TEST(MapSliceApply, EdgeWeightsAreClampedIntoExistingEdgesAndCopiedWhole) {
    auto source = sliceMap();
    auto target = sliceMap();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<int, double> edges[] = {{1, 1.7}, {3, -0.2}, {4, nan}, {5, 0.25}};
    for (const auto& [to, weight] : edges) {
        source->addLoopClosureEdge(2, to).weight = weight;
        if (to != 5) target->addLoopClosureEdge(2, to).weight = 0.5;
    }
    source->addLoopClosureEdge(1, 3).weight = 7.0;  // not a slice key frame
    source->addLoopClosureEdge(2, 5).relativePose = maptest::pose(1, 2, 3, 0.4);
    source->addLoopClosureEdge(2, 5).weight = 3.0;
    MapSlice slice;
    slice.variables = {keyFrame(2)};
    MapSlice::ApplyContext context;
    context.source = source.get();
    context.target = target.get();
    MapSlice::applyToMap(slice, context);

    const auto weight = [&](int from, int to) {
        for (const slam::LoopClosureEdge& e : target->loopClosureEdgesOf(from)) {
            if (e.to == to) return e.weight;
        }
        return -99.0;
    };
    EXPECT_EQ(weight(2, 1), 1.0);
    EXPECT_EQ(weight(2, 3), 0.0);
    EXPECT_EQ(weight(2, 4), 0.0);
    EXPECT_EQ(weight(2, 5), 3.0);  // a new edge is copied unclamped
    EXPECT_EQ(weight(1, 3), -99.0);
    for (const slam::LoopClosureEdge& e : target->loopClosureEdgesOf(2)) {
        if (e.to == 5) {
            EXPECT_EQ(e.relativePose.translation, Eigen::Vector3d(1, 2, 3));
        }
    }
}

TEST(MapSliceApply, MissingRecordsThrow) {
    auto source = sliceMap();
    auto target = sliceMap();
    target->removeMapPoint(7);
    MapSlice slice;
    slice.variables = {point(7)};
    MapSlice::ApplyContext context;
    context.source = source.get();
    context.target = target.get();
    EXPECT_THROW(MapSlice::applyToMap(slice, context), std::out_of_range);
    slice.variables = {keyFrame(8)};
    EXPECT_THROW(MapSlice::applyToMap(slice, context), std::out_of_range);
}

TEST(MapSliceExtract, FixedRecordsLeaveOutTheirMutualObservations) {
    auto source = sliceMap();
    source->landmarkOrCreate(40).corners = {Eigen::Vector3d(1, 2, 3)};
    source->landmarkOrCreate(41);
    source->addLandmarkObservation(3, 40, 0).accepted = true;
    source->addLandmarkObservation(2, 41, 1).accepted = true;
    source->addLoopClosureEdge(3, 1).weight = 0.5;
    source->addLoopClosureEdge(3, 2).weight = 0.75;
    source->addLoopClosureEdge(2, 1);
    source->addConstraint(3) = slam::KeyFrameConstraint::makeImuStatePrior();
    source->imuStateOrCreate(2).velocity = Eigen::Vector3d(1, 2, 3);
    source->keyFrameImageInfoOrCreate(3).rollingShutterSecondsPerUnit = 0.01f;
    slam::KeyFrame& pending = source->beginKeyFrame(4);
    pending.mapPose = maptest::pose(4, 0, 0, 0);
    source->linkToPreviousKeyFrame(4, 3);
    source->odometryLinkOrCreate(3, 4) = slam::KeyFrameLink::makeRelativePose(maptest::pose(-1, 0, 0, 0), {});
    source->addObservation(4, 11);

    // Key frames 3 (fixed) and 2, 4; points 5 (fixed) and 11; camera 0.
    MapSlice slice;
    slice.variables = {keyFrame(3), keyFrame(2), point(5), point(11), camera(0), keyFrame(4)};
    slice.fixed = {keyFrame(3), point(5)};
    auto target = slam::Map::build();
    target->createKeyFrame(99);
    MapSlice::extractSubmap(slice, *source, *target);

    EXPECT_EQ(target->keyFrameCount(), 3u);
    EXPECT_EQ(target->findKeyFrame(99, true), nullptr);
    EXPECT_FALSE(target->hasObservation(3, 5));  // fixed key frame, fixed point
    EXPECT_TRUE(target->hasObservation(3, 11));
    EXPECT_EQ(target->observation(3, 11).depth, 3.0f);
    EXPECT_TRUE(target->hasObservation(2, 5));  // 2 is not fixed
    EXPECT_EQ(target->observation(2, 5).pixels.size(), 2u);
    EXPECT_FALSE(target->hasMapPoint(7));
    EXPECT_TRUE(target->hasDescriptors(5));
    EXPECT_FALSE(target->hasDescriptors(11));
    EXPECT_TRUE(target->hasCamera(0));
    EXPECT_FALSE(target->hasCamera(1));
    EXPECT_EQ(target->camera(0).model->parameters()[0], 400.0);

    // Landmarks: none of the fixed key frame 3, those of 2.
    EXPECT_FALSE(target->hasLandmark(40));
    EXPECT_TRUE(target->hasLandmarkObservation(2, 41, 1));
    EXPECT_TRUE(target->landmarkObservation(2, 41, 1).accepted);
    // Edges: to stored target key frames only; 3 -> 2 joins two key frames of
    // which 2 is not fixed.
    EXPECT_FALSE(target->hasLoopClosureEdge(3, 1));
    EXPECT_FALSE(target->hasLoopClosureEdge(2, 1));
    EXPECT_TRUE(target->hasLoopClosureEdge(3, 2));
    // Chain: 2 has no previous in the target (1 is missing); 3's previous is
    // 2 with the link; the pending 4 is stored, linked to 3.
    EXPECT_EQ(target->keyFrame(2, false).previous, nullptr);
    EXPECT_EQ(target->keyFrame(3, false).previous, &target->keyFrame(2, false));
    EXPECT_TRUE(target->hasOdometryLink(2, 3));
    EXPECT_EQ(target->keyFrame(4, false).previous, &target->keyFrame(3, false));
    EXPECT_TRUE(target->hasOdometryLink(3, 4));
    EXPECT_EQ(target->keyFrame(4, false).mapPose.translation, Eigen::Vector3d(4, 0, 0));
    EXPECT_TRUE(target->hasObservation(4, 11));
    // Per-key-frame data.
    EXPECT_EQ(target->constraintsOfKeyFrame(3).size(), 1u);
    EXPECT_EQ(target->imuState(2).velocity, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(target->keyFrameImageInfo(3).present());
    EXPECT_FALSE(target->hasMarginalizationPrior());

    slice.variables.push_back(point(1234));
    EXPECT_THROW(MapSlice::extractSubmap(slice, *source, *target), std::out_of_range);
}

}  // namespace
