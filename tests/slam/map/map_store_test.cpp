// The map store: the removal cascades as a table of operations on one small
// map (key frames, pending key frame, links, map points, landmarks), each
// checked against the expected contents and the store's invariants; then the
// pending key frame, descriptors, edges, constraints, NaN detection, address
// stability and depth points.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_descriptors_adapter.hpp"
#include "slam/map/map_fixtures.hpp"

namespace {

using Links = std::set<std::pair<int, int>>;

// What a cascade may change, read through the public interface.
struct Contents {
    // Stored key frame ids in the order keyFrames() yields them; because this is a vector, that
    // order is part of every expectation, and the same holds for mapPoints and landmarks.
    std::vector<int> keyFrames;
    int pending = 0;              // 0: none
    std::map<int, int> previous;  // key frame (pending included) -> previous id, 0 for none
    // Only the (from, to) keys of the odometry links; a set, so the store's iteration order does
    // not matter.
    Links links;
    std::vector<int> mapPoints;
    std::vector<int> landmarks;
    // Gathered only from stored key frames, so edges leaving the pending key frame never appear
    // here.
    Links edges;

    // Compares every field so EXPECT_EQ can check a whole snapshot at once; operator<< below
    // prints both sides when it fails.
    bool operator==(const Contents& o) const {
        return keyFrames == o.keyFrames && pending == o.pending && previous == o.previous && links == o.links &&
            mapPoints == o.mapPoints && landmarks == o.landmarks && edges == o.edges;
    }
};

// Prints each field on one line, for example links {(1,2),(3,4)} as "links { 1:2 3:4 }", so a
// failed comparison shows which part of the map differs.
std::ostream& operator<<(std::ostream& out, const Contents& c) {
    // Takes an auto parameter so one body serves every vector field.
    const auto list = [&out](const char* name, const auto& values) {
        out << name << " {";
        for (const auto& v : values) out << " " << v;
        out << " } ";
    };
    // Splits each element with a structured binding, which works for both the map of previous ids
    // and the sets of pairs.
    const auto pairs = [&out](const char* name, const auto& values) {
        out << name << " {";
        for (const auto& [a, b] : values) out << " " << a << ":" << b;
        out << " } ";
    };
    list("key frames", c.keyFrames);
    out << "pending " << c.pending << " ";
    pairs("previous", c.previous);
    pairs("links", c.links);
    list("map points", c.mapPoints);
    list("landmarks", c.landmarks);
    pairs("edges", c.edges);
    return out;
}

// Builds the snapshot by walking each public view once; the pending key frame adds its id and
// previous entry but no edges.
Contents contentsOf(const slam::Map& map) {
    Contents c;
    // Writes 0 when there is no previous key frame, the convention Contents::previous uses.
    const auto previousOf = [&c](const slam::KeyFrame& k) { c.previous[k.id] = k.previous ? k.previous->id : 0; };
    for (const slam::KeyFrame& k : map.keyFrames()) {
        c.keyFrames.push_back(k.id);
        previousOf(k);
        for (const slam::LoopClosureEdge& e : map.loopClosureEdgesOf(k.id)) c.edges.insert({e.from, e.to});
    }
    if (const slam::KeyFrame* pending = map.pendingKeyFrame()) {
        c.pending = pending->id;
        previousOf(*pending);
    }
    // Only the link keys are kept; the kind and pose of a link are not compared.
    for (const auto& [ab, link] : map.odometryLinks()) c.links.insert(ab);
    for (const slam::MapPoint& p : map.mapPoints()) c.mapPoints.push_back(p.id);
    for (const slam::Landmark& l : map.landmarks()) c.landmarks.push_back(l.id);
    return c;
}

// The store's invariants, through the public interface: observations are
// listed both ways, previous pointers lead to stored key frames, and nothing
// refers to a removed key frame.
void expectConsistent(const slam::Map& map) {
    // The pending key frame joins the stored ones, so its previous pointer and observations are
    // checked too.
    std::vector<const slam::KeyFrame*> frames;
    for (const slam::KeyFrame& k : map.keyFrames()) frames.push_back(&k);
    if (map.pendingKeyFrame()) frames.push_back(map.pendingKeyFrame());
    for (const slam::KeyFrame* k : frames) {
        if (k->previous) {
            // The pointer must be the very record the store holds under that id, not just a frame
            // with the same id; findKeyFrame with false leaves out the pending key frame, so a
            // pending frame can never count as a previous.
            EXPECT_EQ(map.findKeyFrame(k->previous->id, false), k->previous) << "key frame " << k->id;
        }
        // Every observation must be listed from both sides: by the key frame and among the map
        // point's observers.
        for (const int p : map.observedMapPoints(k->id)) {
            EXPECT_TRUE(map.hasObservation(k->id, p)) << k->id << ", " << p;
            EXPECT_TRUE(map.observers(p).contains(k->id)) << k->id << ", " << p;
        }
        // A landmark observation must never outlive its landmark.
        for (const slam::LandmarkObservation& o : map.landmarkObservationsOfKeyFrame(k->id)) {
            EXPECT_TRUE(map.hasLandmark(o.landmarkId));
        }
    }
    // The reverse direction: each observer of a point must list that point among its observed map
    // points.
    for (const slam::MapPoint& p : map.mapPoints()) {
        for (const int k : map.observers(p.id)) {
            const std::vector<int>& list = map.observedMapPoints(k);
            EXPECT_NE(std::find(list.begin(), list.end(), p.id), list.end()) << k << ", " << p.id;
        }
        // A point left with no observers must have been removed along with its last observation.
        EXPECT_GT(map.observerCount(p.id), 0u) << "unobserved map point " << p.id << " stays";
    }
    // The same rule for landmarks: an unobserved landmark must be gone.
    for (const slam::Landmark& l : map.landmarks()) EXPECT_GT(map.landmarkObserverCount(l.id), 0u);
}

// Key frames 1 <- 2 <- 3 stored, 4 pending after 3; relative-pose links
// (1, 2) and (3, 4); map point 10 seen by 1, 11 by 1 and 2, 12 by 2 and 3,
// 13 by 4, 14 by 3 and 4; landmark 100 seen by 2, 101 by 2 and 3; edges
// 1 -> 3 and 3 -> 1; per-key-frame data on 2.
std::unique_ptr<slam::Map> chainMap() {
    auto map = slam::Map::build();
    maptest::addPinholeCamera(*map, 0);
    for (int id : {1, 2, 3}) {
        map->createKeyFrame(id);
        // Each stored key frame points back to the one before it, which gives the chain 1 <- 2 <-
        // 3.
        if (id > 1) map->linkToPreviousKeyFrame(id, id - 1);
    }
    map->beginKeyFrame(4);
    map->linkToPreviousKeyFrame(4, 3);
    // There is deliberately no link (2, 3). That gap lets key frame 2 be removed in the first
    // cascade, and the refused case adds that link.
    map->odometryLinkOrCreate(1, 2) = slam::KeyFrameLink::makeRelativePose(maptest::pose(1, 0, 0, 0), {});
    map->odometryLinkOrCreate(3, 4) = slam::KeyFrameLink::makeRelativePose(maptest::pose(1, 0, 0, 0), {});
    // Pairs of map point id and the key frames that observe it; every point gets one descriptor
    // before its observations are added.
    const std::vector<std::pair<int, std::vector<int>>> seen = {
        {10, {1}}, {11, {1, 2}}, {12, {2, 3}}, {13, {4}}, {14, {3, 4}}};
    for (const auto& [point, keyFrames] : seen) {
        map->createMapPoint(point);
        maptest::addDescriptor(*map, point, 1, 1.0f);
        for (const int k : keyFrames) maptest::addObservation(*map, k, point, {{0, 1.0f, 2.0f}}, 1.0f);
    }
    map->landmarkOrCreate(100);
    map->landmarkOrCreate(101);
    // Key frame 2 sees landmark 101 twice, at indices 0 and 1, and 100 once. After 2 is removed,
    // 101 keeps key frame 3 as its only observer, while 100 loses its only observer and
    // disappears.
    map->addLandmarkObservation(2, 100, 0);
    map->addLandmarkObservation(2, 101, 0);
    map->addLandmarkObservation(2, 101, 1);
    map->addLandmarkObservation(3, 101, 0);
    // Edges in both directions between 1 and 3, so removing either key frame must drop an edge
    // stored under the other one.
    map->addLoopClosureEdge(1, 3);
    map->addLoopClosureEdge(3, 1);
    // Per-key-frame data on 2 only, which RemovedKeyFrameTakesItsDataAndSharedLandmarkLosesOnlyIt
    // later expects to vanish with it.
    map->addConstraint(2) = slam::KeyFrameConstraint::makePosePrior();
    map->keyFrameImageInfoOrCreate(2).rollingShutterSecondsPerUnit = 1;
    map->imuStateOrCreate(2);
    map->keyFrameFeaturesOrCreate(2);
    return map;
}

// Must match chainMap exactly; KeepsInvariants asserts this before running any operation.
const Contents kChain = {{1, 2, 3}, 4, {{1, 0}, {2, 1}, {3, 2}, {4, 3}}, {{1, 2}, {3, 4}}, {10, 11, 12, 13, 14},
    {100, 101}, {{1, 3}, {3, 1}}};

// One row of the cascade table: an operation on chainMap and the contents expected afterwards.
struct Cascade {
    const char* name;
    std::function<void(slam::Map&)> operation;
    std::string error;  // expected exception text; the map then stays as it was
    Contents expected;
};

class SlamMapCascade : public testing::TestWithParam<Cascade> {};

// The ASSERT stops a broken fixture before the operation runs, so a failure points at the
// operation and not at the setup.
TEST_P(SlamMapCascade, KeepsInvariants) {
    const Cascade& c = GetParam();
    auto map = chainMap();
    expectConsistent(*map);
    ASSERT_EQ(contentsOf(*map), kChain);
    // With no error expected, the operation must not throw. Otherwise test::errorText runs it and
    // its text is compared, and the contents must still match the expectation, which for refusals
    // is the unchanged map.
    if (c.error.empty()) {
        c.operation(*map);
    } else {
        EXPECT_EQ(test::errorText([&] { c.operation(*map); }), c.error);
    }
    EXPECT_EQ(contentsOf(*map), c.expected);
    // The invariants are rechecked after every operation, refused ones included.
    expectConsistent(*map);
}

// A copy of kChain with one change, for cascades that touch a single field.
Contents with(std::function<void(Contents&)> change) {
    Contents c = kChain;
    change(c);
    return c;
}

// First row, traced: removing 2 drops link (1, 2), and 3's previous becomes 1. Landmark 100 goes
// because only 2 saw it. Points 11 and 12 stay because 1 and 3 still see them. Edges 1 <-> 3 are
// untouched.
const Cascade kCascades[] = {
    {"remove_middle_key_frame_linked_on_one_side", [](slam::Map& m) { m.removeKeyFrame(2, false); }, "",
        {{1, 3}, 4, {{1, 0}, {3, 1}, {4, 3}}, {{3, 4}}, {10, 11, 12, 13, 14}, {101}, {{1, 3}, {3, 1}}}},
    {"remove_key_frame_linked_on_both_sides_refused_unchanged",
        [](slam::Map& m) {
            // An empty link (2, 3) gives key frame 2 links on both sides. The removal is then
            // refused, and nothing changes apart from this added link.
            m.odometryLinkOrCreate(2, 3);
            m.removeKeyFrame(2, false);
        },
        "Quorvane error: x:311", with([](Contents& c) {
            c.links.insert({2, 3});
        })},
    {"merge_middle_key_frame_instead",
        [](slam::Map& m) {
            // Gives (2, 3) a pose so the merge can compose it. The expected result has links (1,
            // 3) and (3, 4), no key frame 2, and 3's previous set to 1, the same cascade as a
            // plain removal of 2.
            m.odometryLinkOrCreate(2, 3) = slam::KeyFrameLink::makeRelativePose(maptest::pose(1, 0, 0, 0), {});
            // The next rows: removing 3 relinks pending 4 to 2 and drops both edges, since each
            // touches 3. Removing 1 drops point 10, which only 1 saw. Removing or discarding
            // pending 4 drops point 13 and link (3, 4) but keeps point 14, which 3 still sees.
            slam::mergeOdometryLinks(1, 2, 3, m);
        },
        "", {{1, 3}, 4, {{1, 0}, {3, 1}, {4, 3}}, {{1, 3}, {3, 4}}, {10, 11, 12, 13, 14}, {101}, {{1, 3}, {3, 1}}}},
    {"remove_key_frame_before_pending_relinks_pending", [](slam::Map& m) { m.removeKeyFrame(3, false); }, "",
        {{1, 2}, 4, {{1, 0}, {2, 1}, {4, 2}}, {{1, 2}}, {10, 11, 12, 13, 14}, {100, 101}, {}}},
    {"remove_first_key_frame", [](slam::Map& m) { m.removeKeyFrame(1, false); }, "",
        {{2, 3}, 4, {{2, 0}, {3, 2}, {4, 3}}, {{3, 4}}, {11, 12, 13, 14}, {100, 101}, {}}},
    {"remove_pending_key_frame", [](slam::Map& m) { m.removeKeyFrame(4, true); }, "",
        {{1, 2, 3}, 0, {{1, 0}, {2, 1}, {3, 2}}, {{1, 2}}, {10, 11, 12, 14}, {100, 101}, {{1, 3}, {3, 1}}}},
    {"discard_pending_key_frame", [](slam::Map& m) { m.discardPendingKeyFrame(); }, "",
        {{1, 2, 3}, 0, {{1, 0}, {2, 1}, {3, 2}}, {{1, 2}}, {10, 11, 12, 14}, {100, 101}, {{1, 3}, {3, 1}}}},
    {"commit_then_remove_last_key_frame",
        [](slam::Map& m) {
            // After the commit, 4 is a stored key frame, so it is removed with false, and the
            // result equals discarding it while it was pending.
            m.commitPendingKeyFrame();
            m.removeKeyFrame(4, false);
        },
        "", {{1, 2, 3}, 0, {{1, 0}, {2, 1}, {3, 2}}, {{1, 2}}, {10, 11, 12, 14}, {100, 101}, {{1, 3}, {3, 1}}}},
    {"next_key_frame_on_another_branch_keeps_its_previous",
        [](slam::Map& m) {
            // Key frame 5 follows 2, not 4, so removing 4 must leave 5's previous at 2.
            m.commitPendingKeyFrame();
            m.createKeyFrame(5);
            m.linkToPreviousKeyFrame(5, 2);
            m.removeKeyFrame(4, false);
        },
        "",
        {{1, 2, 3, 5}, 0, {{1, 0}, {2, 1}, {3, 2}, {5, 2}}, {{1, 2}}, {10, 11, 12, 14}, {100, 101}, {{1, 3}, {3, 1}}}},
    {"every_key_frame_after_the_removed_one_is_relinked",
        [](slam::Map& m) {
            // Both 4 and 5 point to 3, so both must be relinked to 2 when 3 goes.
            m.createKeyFrame(5);
            m.linkToPreviousKeyFrame(5, 3);
            m.removeKeyFrame(3, false);
        },
        "", {{1, 2, 5}, 4, {{1, 0}, {2, 1}, {4, 2}, {5, 2}}, {{1, 2}}, {10, 11, 12, 13, 14}, {100, 101}, {}}},
    {"remove_only_observation_removes_map_point", [](slam::Map& m) { m.removeObservation(1, 10); }, "",
        with([](Contents& c) {
            // Point 10 had only key frame 1 as observer, so removing that observation removes the
            // point.
            c.mapPoints = {11, 12, 13, 14};
        })},
    {"remove_key_frame_observations", [](slam::Map& m) { m.removeKeyFrameObservations(4); }, "", with([](Contents& c) {
         // Point 13 goes because only 4 saw it, and 14 stays because 3 still sees it; key frame 4
         // itself stays pending.
         c.mapPoints = {10, 11, 12, 14};
     })},
    {"remove_map_points",
        [](slam::Map& m) {
            m.removeMapPoints({11, 14});
        },
        "", with([](Contents& c) {
            c.mapPoints = {10, 12, 13};
        })},
    {"remove_unknown_map_point_refused_unchanged",
        [](slam::Map& m) {
            // The whole batch is refused: point 11, listed before the unknown 99, stays too.
            m.removeMapPoints({11, 99});
        },
        "slam::Map::removeMapPoints: no map point 99", kChain},
    {"remove_shared_landmark_observations", [](slam::Map& m) { m.removeLandmarkObservations(3, 101); }, "", kChain},
    {"remove_last_landmark_observations_removes_landmark", [](slam::Map& m) { m.removeLandmarkObservations(2, 100); },
        "", with([](Contents& c) { c.landmarks = {101}; })},
    {"clear", [](slam::Map& m) { m.clear(); }, "", {}},
};

// The name generator makes each row's name the test name, so the names must stay unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, SlamMapCascade, testing::ValuesIn(kCascades),
    [](const testing::TestParamInfo<Cascade>& info) { return info.param.name; });

// Checks what the cascade table cannot see: per-key-frame data, observer counts, and landmark
// observations kept by index.
TEST(SlamMapStore, RemovedKeyFrameTakesItsDataAndSharedLandmarkLosesOnlyIt) {
    auto map = chainMap();
    map->removeKeyFrame(2, false);
    EXPECT_TRUE(map->constraintsOfKeyFrame(2).empty());
    EXPECT_FALSE(map->hasKeyFrameImageInfo(2));
    EXPECT_FALSE(map->hasImuState(2));
    EXPECT_FALSE(map->hasKeyFrameFeatures(2));
    // A removed key frame has no observation list left, and asking for one throws.
    EXPECT_THROW(map->observedMapPoints(2), std::out_of_range);
    // Point 11 was seen by 1 and 2, so key frame 1 is all that is left.
    EXPECT_EQ(map->observers(11).size(), 1u);
    // Both observations by key frame 2 go, but 3's keeps landmark 101 alive.
    EXPECT_EQ(map->landmarkObserverCount(101), 1u);
    EXPECT_FALSE(map->hasLandmarkObservation(2, 101, 0));
    EXPECT_TRUE(map->hasLandmarkObservation(3, 101, 0));
    EXPECT_EQ(map->landmarkObservationsOfKeyFrame(3).size(), 1u);
}

TEST(SlamMapStore, MergeComposesPosesAndSumsNoise) {
    auto map = chainMap();
    const util::SE3 ab = maptest::pose(1, 2, 0, 0.3), bc = maptest::pose(-0.5, 0, 1, -0.1);
    map->odometryLinkOrCreate(1, 2) = slam::KeyFrameLink::makeRelativePose(ab, maptest::noise(1));
    map->odometryLinkOrCreate(2, 3) = slam::KeyFrameLink::makeRelativePose(bc, maptest::noise(10));
    // The merged link is the store's own record for (1, 3), which the address comparison below
    // checks.
    slam::KeyFrameLink& merged = slam::mergeOdometryLinks(1, 2, 3, *map);
    EXPECT_EQ(&merged, &map->odometryLink(1, 3));
    EXPECT_EQ(merged.kind, slam::KeyFrameLink::RELATIVE_POSE);
    // Composition order is bc * ab: the link from 1 to 2 is applied first.
    const util::SE3 ac = bc * ab;
    EXPECT_TRUE(merged.relativePose.translation.isApprox(ac.translation));
    EXPECT_TRUE(merged.relativePose.rotation.coeffs().isApprox(ac.rotation.coeffs()));
    // Each expected entry is the sum of the two links' noise entries as maptest::noise builds them
    // for 1 and 10; 18 entries are checked.
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(merged.noise[i], 11 + 2 * static_cast<float>(i));
    // Key frame 2 is removed by the merge, so 3 now points to 1.
    EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(1, false));
    // Both links must exist.
    EXPECT_THROW(slam::mergeOdometryLinks(3, 4, 5, *map), std::out_of_range);
    // The failed merge leaves the existing link (3, 4) in place.
    EXPECT_TRUE(map->hasOdometryLink(3, 4));
}

// The pending key frame is reachable only through findKeyFrame with true. Counts and keyFrame with
// false ignore it until it is committed.
TEST(SlamMapStore, PendingKeyFrameIsSeenOnlyWhenAskedFor) {
    auto map = slam::Map::build();
    map->createMapPoint(5);
    slam::KeyFrame& pending = map->beginKeyFrame(7);
    pending.time = 1.5;
    map->addObservation(7, 5);
    EXPECT_EQ(map->findKeyFrame(7, false), nullptr);
    EXPECT_EQ(map->findKeyFrame(7, true), &pending);
    EXPECT_EQ(map->keyFrameCount(), 0u);
    EXPECT_THROW(map->keyFrame(7, false), std::out_of_range);
    // Committing returns the stored record, which keeps the time and the observation added while
    // pending.
    slam::KeyFrame& stored = map->commitPendingKeyFrame();
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_EQ(&map->keyFrame(7, false), &stored);
    EXPECT_EQ(stored.time, 1.5);
    EXPECT_EQ(map->observationsOfKeyFrame(7).size(), 1u);
    EXPECT_EQ(map->observationsOfKeyFrame(7).begin()->mapPointId, 5);
    // With nothing pending, a second commit throws.
    EXPECT_THROW(map->commitPendingKeyFrame(), std::out_of_range);
}

// Observations are listed in the order they were added, not by id.
TEST(SlamMapStore, ObservationsAreListedInOrderAndAddedTwiceTwice) {
    auto map = slam::Map::build();
    map->createKeyFrame(1);
    for (int p : {3, 1, 2}) map->createMapPoint(p);
    for (int p : {3, 1, 2}) {
        slam::MapPointObservation& o = map->addObservation(1, p);
        o.depth = static_cast<float>(p);
        o.flag = true;
        o.pixels.push_back({0, 1, 1});
    }
    std::vector<int> order;
    for (const slam::MapPointObservation& o : map->observationsOfKeyFrame(1)) order.push_back(o.mapPointId);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
    // Adding again keeps depth and flag, drops the pixels and lists twice.
    slam::MapPointObservation& again = map->addObservation(1, 1);
    EXPECT_EQ(again.depth, 1.0f);
    EXPECT_TRUE(again.flag);
    EXPECT_TRUE(again.pixels.empty());
    EXPECT_EQ(map->observedMapPoints(1), (std::vector<int>{3, 1, 2, 1}));
    // Removes both entries for point 1. Its last observer is then gone, so the point and its
    // descriptors are removed as well.
    map->removeObservation(1, 1);
    EXPECT_EQ(map->observedMapPoints(1), (std::vector<int>{3, 2}));
    EXPECT_FALSE(map->hasMapPoint(1));
    EXPECT_THROW(map->descriptorObservations(1), std::out_of_range);
    EXPECT_EQ(map->findObservation(1, 1), nullptr);
    // Point 3 still has key frame 1 as its only observer.
    EXPECT_EQ(map->sortedObservers(3), (std::vector<int>{1}));
}

// Creating an existing key frame again resets it: its observations are detached from their points
// and its previous pointer is cleared.
TEST(SlamMapStore, CreatingAnObservedKeyFrameAgainDetachesItsObservations) {
    auto map = chainMap();
    map->createKeyFrame(3);
    EXPECT_TRUE(map->observedMapPoints(3).empty());
    // Point 12 had key frames 2 and 3, so only 2 remains.
    EXPECT_EQ(map->observers(12).size(), 1u);
    EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);
    expectConsistent(*map);
}

// All descriptors sit in one byte buffer with a fixed stride of descriptorBytes(), fixed by the
// first descriptor added: 32 bytes here.
TEST(SlamMapStore, DescriptorsShareOneBufferWithFixedStride) {
    auto map = slam::Map::build();
    map->createMapPoint(1);
    EXPECT_FALSE(map->hasDescriptors(1));
    for (std::uint8_t fill : {0, 40, 80}) maptest::addDescriptor(*map, 1, fill, 1.0f);
    const slam::Map::DescriptorRange range = map->descriptorObservations(1);
    ASSERT_EQ(range.size(), 3u);
    std::vector<const std::uint8_t*> bytes;
    for (const slam::DescriptorObservationView v : range) bytes.push_back(v.descriptor());
    // Consecutive descriptors of one point lie 32 bytes apart in the buffer.
    EXPECT_EQ(bytes[1] - bytes[0], 32);
    EXPECT_EQ(bytes[2] - bytes[1], 32);
    EXPECT_EQ(bytes[2][0], 80);
    EXPECT_EQ(map->descriptorBytes(), 32u);
    // Another size in the same list would re-stride its bytes: refused.
    const std::uint8_t longer[64] = {};
    // A 64-byte descriptor would change the stride, so it throws logic_error; the point 2 call
    // fails with out_of_range because no map point 2 exists.
    EXPECT_THROW(map->addDescriptor(1, {}, longer, 64), std::logic_error);
    EXPECT_THROW(map->addDescriptor(2, {}, longer, 32), std::out_of_range);

    auto other = slam::Map::build();
    // The copy gives the other map the same stride together with all three descriptors.
    map->copyDescriptorsTo(1, *other);
    EXPECT_EQ(other->descriptorBytes(), 32u);
    EXPECT_EQ(other->descriptorObservations(1).size(), 3u);
    map->clearDescriptors(1);
    EXPECT_FALSE(map->hasDescriptors(1));
    map->clear();
    // clear keeps the stride that was set.
    EXPECT_EQ(map->descriptorBytes(), 32u);
}

// Each edge records both of its ids, and a fresh edge has a weight of 1.
TEST(SlamMapStore, LoopClosureEdgesCarryTheirIds) {
    auto map = slam::Map::build();
    const slam::LoopClosureEdge& added = map->addLoopClosureEdge(3, 5);
    EXPECT_EQ(added.from, 3);
    EXPECT_EQ(added.to, 5);
    EXPECT_EQ(added.weight, 1.0);
    EXPECT_EQ(added.relativePose.rotation.coeffs(), Eigen::Vector4d::Zero());
    const slam::LoopClosureEdge& created = map->loopClosureEdgeOrCreate(3, 6);
    EXPECT_EQ(created.from, 3);
    EXPECT_EQ(created.to, 6);
    EXPECT_EQ(created.weight, 1.0);
    std::vector<int> targets;
    for (const slam::LoopClosureEdge& e : map->loopClosureEdgesOf(3)) targets.push_back(e.to);
    // Edges of one key frame are listed in the order they were added.
    EXPECT_EQ(targets, (std::vector<int>{5, 6}));
    EXPECT_TRUE(map->loopClosureEdgesOf(9).empty());
    EXPECT_TRUE(map->hasLoopClosureEdge(3, 6));
    // Edges are directed: (3, 6) does not imply (6, 3).
    EXPECT_FALSE(map->hasLoopClosureEdge(6, 3));
}

// Constraints are kept in the order they were added, and removal by kind keeps the order of those
// left.
TEST(SlamMapStore, ConstraintsKeepTheirOrder) {
    auto map = slam::Map::build();
    map->addConstraint(1) = slam::KeyFrameConstraint::makePosePrior();
    map->addConstraint(1) = slam::KeyFrameConstraint::makeImuStatePrior();
    map->addConstraint(1) = slam::KeyFrameConstraint::makePosePrior();
    map->addConstraint(1).kind = slam::KeyFrameConstraint::ABSOLUTE_POSE;
    // findConstraint returns the store's own element for that kind, here the second one added.
    EXPECT_EQ(map->findConstraint(1, 4), &map->constraintsOfKeyFrame(1)[1]);
    map->removeConstraints(1, slam::KeyFrameConstraint::POSE_PRIOR);
    ASSERT_EQ(map->constraintsOfKeyFrame(1).size(), 2u);
    EXPECT_EQ(map->constraintsOfKeyFrame(1)[0].kind, 4);
    EXPECT_EQ(map->constraintsOfKeyFrame(1)[1].kind, 1);
    // Every constraint of the removed kind is gone, including the third one added.
    EXPECT_EQ(map->findConstraint(1, 3), nullptr);
    map->clearConstraints(1);
    EXPECT_TRUE(map->constraintsOfKeyFrame(1).empty());
}

// Only NaN counts: infinity is not reported. The check covers map point positions and the poses of
// both pending and stored key frames.
TEST(SlamMapStore, NanButNotInfinityIsReported) {
    auto map = slam::Map::build();
    map->createMapPoint(1).position.x() = INFINITY;
    EXPECT_FALSE(map->hasNanValues());
    map->createMapPoint(2).position.z() = NAN;
    EXPECT_TRUE(map->hasNanValues());
    // Removing the only point with NaN clears the report.
    map->removeMapPoint(2);
    EXPECT_FALSE(map->hasNanValues());
    map->beginKeyFrame(3).mapPose.rotation.w() = NAN;
    EXPECT_TRUE(map->hasNanValues());
    map->discardPendingKeyFrame();
    map->createKeyFrame(4).mapPose.translation.y() = NAN;
    EXPECT_TRUE(map->hasNanValues());
}

// Adds nearly 2000 key frames, each with a point, an observation and image info, then removes 500.
// The records of key frame 1 must stay at the same addresses throughout.
TEST(SlamMapStore, RecordsKeepTheirAddressesWhileOthersComeAndGo) {
    auto map = slam::Map::build();
    const slam::KeyFrame* first = &map->createKeyFrame(1);
    map->createMapPoint(1);
    const slam::MapPointObservation* observation = &map->addObservation(1, 1);
    const slam::KeyFrameImageInfo* info = &map->keyFrameImageInfoOrCreate(1);
    for (int id = 2; id < 2000; ++id) {
        map->createKeyFrame(id);
        map->linkToPreviousKeyFrame(id, id - 1);
        map->createMapPoint(id);
        map->addObservation(id, id);
        map->keyFrameImageInfoOrCreate(id);
    }
    // Each removal relinks the next key frame to the removed one's previous: removing 1000 makes
    // 1001 point to 999, and so on, until 1500 points to 999.
    for (int id = 1000; id < 1500; ++id) map->removeKeyFrame(id, false);
    EXPECT_EQ(&map->keyFrame(1, false), first);
    EXPECT_EQ(&map->observation(1, 1), observation);
    EXPECT_EQ(&map->keyFrameImageInfo(1), info);
    EXPECT_EQ(map->keyFrame(1500, false).previous, &map->keyFrame(999, false));
    expectConsistent(*map);
}

// clearPriorVariables makes hasMarginalizationPrior false but keeps the stored matrix. clear also
// resets the aligned flag and the variables, and the 3-row matrix still stays.
TEST(SlamMapStore, PriorAndFlags) {
    auto map = slam::Map::build();
    EXPECT_FALSE(map->hasMarginalizationPrior());
    slam::MarginalizationPrior prior;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    map->setMarginalizationPrior(prior, {{1, 4}, {0, 2}});
    EXPECT_TRUE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->priorVariables()[1], (slam::VariableId{0, 2}));
    map->clearPriorVariables();
    EXPECT_FALSE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 3);
    map->setAligned(true);
    map->setMarginalizationPrior(prior, {{1, 4}});
    map->clear();
    EXPECT_FALSE(map->isAligned());
    EXPECT_FALSE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 3);
}

TEST(SlamMapStore, PointFromDepth) {
    auto map = slam::Map::build();
    const double identity[4] = {1, 1, 0, 0};
    slam::Camera& camera = map->cameraOrCreate(0);
    camera.model = slam::Camera::Model::build(1, identity, 4);
    camera.pose = maptest::pose(0.5, 0, 0, 0);  // camera_T_keyFrame
    slam::MapPointObservation o;
    o.pixels.push_back({0, 0.0f, 0.0f});
    const util::SE3 keyFramePose = maptest::pose(10, 0, 0, M_PI / 2);
    Eigen::Vector3d out(-1, -1, -1);
    // Without a depth set, the call returns false and leaves out untouched, which is why it starts
    // at -1.
    EXPECT_FALSE(slam::MapPointObservation::pointFromDepth(o, keyFramePose, *map, out));
    EXPECT_EQ(out, Eigen::Vector3d(-1, -1, -1));
    o.depth = 2;
    ASSERT_TRUE(slam::MapPointObservation::pointFromDepth(o, keyFramePose, *map, out));
    // Camera point (0, 0, 2) is key-frame point (-0.5, 0, 2); turned by 90
    // degrees about z and moved by 10 along x.
    EXPECT_TRUE(out.isApprox(Eigen::Vector3d(10, -0.5, 2)));
    o.pixels.clear();
    // An observation with no pixels throws instead of returning false.
    EXPECT_EQ(test::errorText([&] { slam::MapPointObservation::pointFromDepth(o, keyFramePose, *map, out); }),
        "Quorvane error: x:16");
}

}  // namespace

namespace {

// The descriptor matching runs on the map through the adapter.
TEST(SlamMapDescriptorsAdapter, MatchesMapPointsOfAKeyFrame) {
    // Matching uses descriptors with chosen numbers of low bits set, so each Hamming distance is
    // simply the difference of the bit counts.
    auto map = slam::Map::build();
    map->createKeyFrame(1);
    const auto withBits = [](int bits) {
        std::array<std::uint8_t, 32> d{};
        // Bit b goes into byte b / 8 at position b % 8. For example, 40 bits fill bytes 0 to 4,
        // and 100 bits fill bytes 0 to 11 plus the low four bits of byte 12.
        for (int b = 0; b < bits; ++b) d[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        return d;
    };
    // Pairs of map point id and bit count. Points 1, 2 and 3 are observed by key frame 1, and 10
    // and 11 are the candidates to match.
    const std::vector<std::pair<int, int>> points = {{1, 0}, {2, 100}, {10, 40}, {11, 90}};
    for (const auto& [id, bits] : points) {
        map->createMapPoint(id);
        const auto d = withBits(bits);
        map->addDescriptor(id, {}, d.data(), d.size());
    }
    // A point without descriptors, listed by the adapter but reported as having none.
    map->createMapPoint(3);  // no descriptors
    for (int id : {1, 2, 3}) maptest::addObservation(*map, 1, id, {{0, 0, 0}});
    // Touches camera 0's features, and the PER_CAMERA check below depends on that.
    map->keyFrameFeaturesOrCreate(1).forCamera(0);

    odometry::ParametersSlam parameters;
    parameters.slamDescriptorType = 0;
    const auto properties = slam::DescriptorProperties::build(parameters);
    const auto utils = slam::DescriptorUtils::build(*properties, parameters);
    slam::MapDescriptorsAdapter adapter(*map);
    EXPECT_EQ(adapter.observedMapPoints(1), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_FALSE(adapter.hasDescriptors(3));
    EXPECT_FALSE(adapter.hasDescriptors(99));
    EXPECT_EQ(adapter.keyFrameFeatures(1).kind(), slam::FrameDescriptors::PER_CAMERA);
    std::vector<cv::DMatch> matches;
    // Query 1 (0 bits) pairs with 10 (40 bits) at distance 40, and query 2 (100 bits) with 11 (90
    // bits) at distance 10. Point 3 has no descriptors and gives no match.
    utils->matchMapPoints(adapter, 1, {10, 11}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].queryIdx, 1);
    EXPECT_EQ(matches[0].trainIdx, 10);
    EXPECT_EQ(matches[0].distance, 40.0f);
    EXPECT_EQ(matches[1].queryIdx, 2);
    EXPECT_EQ(matches[1].trainIdx, 11);
}

}  // namespace
