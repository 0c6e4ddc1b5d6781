/*
 * Tests TrackStore, which keeps a newest-first list of frames, index 0 being the current frame,
 * each holding a map from track id to observation. When a push fills the trail, the store picks
 * the frame to drop. Helpers build mono and stereo observations and fill stores to 21 frames. The
 * tests cover parameter checks at build time, the drop schedule with kept and held frames, lookups
 * by id, time and track, observation selection, EKF point slots, pixel motion, pruning, and
 * velocity estimation with rolling-shutter correction. Several tests change the Parameters after
 * build and expect the store to follow.
 */
#include "odometry/tracks/track_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/error_text.hpp"

namespace {

using odometry::ObservationList;
using odometry::TrackObservation;
using odometry::TrackStore;

// Sets the normalized point and the raw point to the pixel divided by 100. mono(1, 10, 20)
// therefore has point (0.1, 0.2), which the first/last observation lookup later expects.
TrackObservation mono(int camera, double px = 0, double py = 0) {
    TrackObservation o;
    o.cameraIndex[0] = camera;
    o.views[0].pixel = {px, py};
    o.views[0].point = o.views[0].rawPoint = {px / 100, py / 100};
    return o;
}

// The tests treat rho as inverse depth. A lookup turns stereo point (0.1, 0.2, 0.5) into (0.2,
// 0.4, 2.0) and reports depth 4 for rho 0.25. The Jacobian is filled with rho and the covariance
// with 2 * rho, so rho 0.5 gives entries 0.5 and 1.0.
TrackObservation stereo(int camera0, int camera1, double rho = 0.5) {
    TrackObservation o = mono(camera0);
    o.cameraIndex[1] = camera1;
    o.views[1].point = o.views[1].rawPoint = {0.3, 0.4};
    o.stereoPoint = {0.1, 0.2, rho};
    o.stereoPointJacobian.setConstant(rho);
    o.stereoPointCovariance.setConstant(2 * rho);
    o.hasStereoPoint = true;
    return o;
}

// Writes or overwrites the observation of one track in the frame at the given index.
void put(TrackStore& store, int index, int trackId, const TrackObservation& o) {
    store.observationsAt(index)[trackId] = o;
}

// Pushes frames until the store holds `count` entries, each older one holding
// one observation, so that no frame counts as empty. Frame ids 1, 2, ...
void fill(TrackStore& store, int count) {
    // Ids continue from the current newest frame, so fill works on a fresh store (id 0) and on one
    // that already holds frames.
    int id = store.frameIdAt(0);
    while (store.frameCount() < count) {
        // The observation goes into frame 0 before the push, so it ends up in the frame that
        // becomes index 1. All helpers reuse track id 1000.
        put(store, 0, 1000, mono(0));
        ++id;
        // Frame id, frame time and second time are all set to the same id.
        store.pushFrame(id, id, id);
    }
    put(store, 0, 1000, mono(0));
}

// The next push of a full store; frame 0 keeps an observation.
int pushFilled(TrackStore& store) {
    // The value returned by pushFrame is the index of the dropped frame. That index is counted
    // before the new frame shifts the list, as the kept-frame test shows.
    const int id = store.frameIdAt(0) + 1;
    const int dropped = store.pushFrame(id, id, id);
    put(store, 0, 1000, mono(0));
    return dropped;
}

// Collects the dropped index of each of `count` successive pushes into a full store.
std::vector<int> drops(TrackStore& store, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back(pushFilled(store));
    return out;
}

// A fresh store holds only the current frame, with id and both times at zero. It has one point
// slot per ekfMapPointCount, and every slot is free (-1).
TEST(TrackStoreBuild, StartsWithOneFrameAndFreeSlots) {
    odometry::Parameters p;
    p.odometry.ekfMapPointCount = 3;
    auto store = TrackStore::build(p);
    ASSERT_EQ(store->frameCount(), 1);
    EXPECT_EQ(store->frameIdAt(0), 0);
    EXPECT_EQ(store->frameTimeAt(0), 0);
    EXPECT_EQ(store->secondTimeAt(0), 0);
    EXPECT_EQ(store->pointSlots(), std::vector<std::int32_t>({-1, -1, -1}));
}

TEST(TrackStoreBuild, RefusesParametersTheScheduleCannotRunWith) {
    // Returns the invalid_argument message, or "<accepted>" when build does not throw. Each check
    // then looks for the name of the offending field in that message.
    const auto refused = [](auto change) {
        odometry::Parameters p;
        change(p.odometry);
        try {
            TrackStore::build(p);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    using O = odometry::ParametersOdometry;
    // With the default trail of 20 frames, tail slots alone or tail plus middle slots reaching 20
    // are refused, and the message names the trail length.
    EXPECT_NE(refused([](O& o) { o.cameraTrailTailSlots = 20; }).find("cameraTrailLength"), std::string::npos);
    EXPECT_NE(
        refused([](O& o) { o.cameraTrailMiddleSlots = 10, o.cameraTrailTailSlots = 10; }).find("cameraTrailLength"),
        std::string::npos);
    EXPECT_NE(refused([](O& o) { o.cameraTrailTailSlots = -1; }).find("cameraTrailTailSlots"), std::string::npos);
    // Middle slots need a positive tail interval. Without middle slots an interval of 0 passes, as
    // the last check shows.
    EXPECT_NE(refused([](O& o) {
        o.cameraTrailMiddleSlots = 2, o.cameraTrailTailInterval = 0;
    }).find("cameraTrailTailInterval"),
        std::string::npos);
    EXPECT_NE(refused([](O& o) { o.ekfMapPointCount = -1; }).find("ekfMapPointCount"), std::string::npos);
    // A fraction above 1 and NaN are both refused, so the check does not rely on a plain
    // greater-than comparison, which NaN would slip past.
    EXPECT_NE(refused([](O& o) { o.observationSelectionFraction = 1.5; }).find("observationSelectionFraction"),
        std::string::npos);
    EXPECT_NE(refused([](O& o) { o.observationSelectionFraction = std::nan(""); }).find("observationSelectionFraction"),
        std::string::npos);
    EXPECT_NE(
        refused([](O& o) { o.visualObservationSelection = 3; }).find("visualObservationSelection"), std::string::npos);
    EXPECT_EQ(refused([](O& o) { o.cameraTrailTailInterval = 0; }), "<accepted>");  // unused without middle slots
}

// --- Drop schedule ---

TEST(TrackStoreDrop, PushWithoutDropReturnsTrailLength) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    // Until the trail is full, every push returns the trail length 20 as its no-drop value. The
    // store grows to 21 frames: the trail plus the current frame.
    for (int k = 1; k <= 20; ++k) EXPECT_EQ(store->pushFrame(k, k, k), 20);
    EXPECT_EQ(store->frameCount(), 21);
    EXPECT_EQ(store->frameIdAt(0), 20);
    EXPECT_EQ(store->frameIdAt(20), 0);
}

TEST(TrackStoreDrop, DefaultsFollowTheRulerSequence) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    fill(*store, 21);
    // The dense end is index 16 (20 minus the default 4 tail slots). Step k drops 16 plus the
    // number of trailing zero bits of k, capped at 20. Step 4 (binary 100) drops 18, and step 16
    // drops 20.
    EXPECT_EQ(drops(*store, 16), std::vector<int>({16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20}));
    EXPECT_EQ(store->frameCount(), 21);
    // The newest 16 entries stay consecutive.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(store->frameIdAt(i), store->frameIdAt(0) - i);
}

TEST(TrackStoreDrop, KeptFrameMakesTheStepFailAndTheNextStepDrops) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    fill(*store, 21);
    const int keptId = store->frameIdAt(16);
    const int nextId = store->frameIdAt(17);
    // Before the push the kept frame sits at 16 and nextId at 17. The step aimed at 16 fails, so
    // 17 goes instead. After the new frame shifts the list, the kept frame moves to 17.
    store->keepFrame(keptId);
    EXPECT_EQ(pushFilled(*store), 17);
    EXPECT_EQ(store->findFrameIndex(nextId), -1);
    EXPECT_EQ(store->findFrameIndex(keptId), 17);
    // Counter now 2: step 3 drops index 16 (the kept frame moved to 17).
    EXPECT_EQ(pushFilled(*store), 16);
    EXPECT_EQ(store->findFrameIndex(keptId), 17);
    // A kept frame also refuses direct removal.
    EXPECT_FALSE(store->tryRemoveFrame(17));
    // Released ids no longer protect their frames.
    store->releaseFramesBefore(keptId + 1);
    EXPECT_TRUE(store->tryRemoveFrame(17));
    EXPECT_EQ(store->findFrameIndex(keptId), -1);
}

TEST(TrackStoreDrop, MiddleSlotsInterleaveDenseAndTailSteps) {
    odometry::Parameters p;
    // The dense end becomes 13 (20 - 3 - 4). Every other step drops it, and the steps in between
    // drop tail indices 16, 17, 16 in the ruler pattern.
    p.odometry.cameraTrailMiddleSlots = 3;  // T 20, n 4, b 3, c 2: a = 13
    auto store = TrackStore::build(p);
    fill(*store, 21);
    EXPECT_EQ(drops(*store, 6), std::vector<int>({13, 16, 13, 17, 13, 16}));
}

TEST(TrackStoreDrop, WithEveryFrameKeptTheDenseEndGoesAnyway) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    fill(*store, 21);
    // Protects all 21 frames, the current one included.
    for (int i = store->frameCount() - 1; i >= 0; --i) store->keepFrame(store->frameIdAt(i));
    const int id = store->frameIdAt(16);  // a = 20 - 0 - 4
    // With nothing droppable, the dense end 16 is removed anyway, so the store stays at 21 frames.
    EXPECT_EQ(pushFilled(*store), 16);
    EXPECT_EQ(store->findFrameIndex(id), -1);
    EXPECT_EQ(store->frameCount(), 21);
}

// Dense steps never go below index 2: with every older frame protected, the
// newest trail frame (index 1) stays even though it is the only droppable
// one, and the dense end goes anyway.
TEST(TrackStoreDrop, TheNewestTrailFrameIsNeverDropped) {
    for (const int middleSlots : {0, 3}) {
        SCOPED_TRACE(middleSlots);
        odometry::Parameters p;
        p.odometry.cameraTrailTailSlots = middleSlots == 0 ? 0 : 4;  // dense steps only, or interleaved
        p.odometry.cameraTrailMiddleSlots = middleSlots;
        // Index of the dense end: 20 for the dense-only setup, 13 for the interleaved one.
        const int a = 20 - middleSlots - p.odometry.cameraTrailTailSlots;
        auto store = TrackStore::build(p);
        fill(*store, 21);
        // Protects every frame from index 2 to the oldest, leaving only indices 0 and 1
        // unprotected.
        for (int i = store->frameCount() - 1; i >= 2; --i) store->keepFrame(store->frameIdAt(i));
        const int newestTrailId = store->frameIdAt(1);
        const int denseEndId = store->frameIdAt(a);
        EXPECT_EQ(pushFilled(*store), a);
        // The newest trail frame survives and only shifts from 1 to 2 because of the new current
        // frame.
        EXPECT_EQ(store->findFrameIndex(newestTrailId), 2);
        EXPECT_EQ(store->findFrameIndex(denseEndId), -1);
    }
}

TEST(TrackStoreDrop, EmptyFrameMakesTheOldestDroppableFrameGo) {
    for (bool keepEmpty : {false, true}) {
        SCOPED_TRACE(keepEmpty);
        odometry::Parameters p;
        // keepEmptyTrailFrames true turns the empty-frame rule off, so the schedule alone decides
        // the drop.
        p.odometry.keepEmptyTrailFrames = keepEmpty;
        auto store = TrackStore::build(p);
        fill(*store, 21);
        // Empties frame 5. Every other frame still holds fill's observation.
        store->observationsAt(5).clear();
        store->keepFrame(store->frameIdAt(20));
        const int oldestId = store->frameIdAt(20);
        const int nineteenId = store->frameIdAt(19);
        // Empty-frame rule: index 20 is kept, so 19 goes (not the empty 5).
        // Without the rule the schedule drops 16.
        EXPECT_EQ(pushFilled(*store), keepEmpty ? 16 : 19);
        EXPECT_NE(store->findFrameIndex(oldestId), -1);
        // Frame 19 goes only when the empty-frame rule applies (keepEmpty false).
        EXPECT_EQ(store->findFrameIndex(nineteenId) == -1, !keepEmpty);
    }
}

TEST(TrackStoreDrop, DenseStepsDropTheOldestDroppableFrame) {
    odometry::Parameters p;
    // Without tail slots the dense end is the oldest index, so each step targets 20 first.
    p.odometry.cameraTrailTailSlots = 0;  // a = T = 20
    auto store = TrackStore::build(p);
    fill(*store, 21);
    EXPECT_EQ(pushFilled(*store), 20);
    store->keepFrame(store->frameIdAt(20));
    // Keeping the oldest frame moves the drop to the next older droppable frame, 19.
    EXPECT_EQ(pushFilled(*store), 19);  // 20 is kept
}

TEST(TrackStoreDrop, HeldMapFramesCountOnlyWhileSlamFeedsTheOdometry) {
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        odometry::Parameters p;
        p.slam.useSlamInOdometry = true;
        p.slam.slamFeedbackMode = mode;
        auto store = TrackStore::build(p);
        fill(*store, 21);
        // Marks the frame at 16 as held by the map.
        store->setHeldMapFrameIds({store->frameIdAt(16)});
        // In mode 2 the held frame refuses removal. In mode 3 it is removed.
        EXPECT_EQ(store->tryRemoveFrame(16), mode == 3);
    }
}

// The SLAM feedback holds the matched key frames while the hand-off keeps the
// key frame on its way to the SLAM: with the whole tail protected, the oldest
// held frame goes, never the kept one (the next key frame's link to it).
TEST(TrackStoreDrop, AFullTailDropsAHeldFrameBeforeTheKeptOne) {
    odometry::Parameters p;
    p.slam.enableSlamFeedback = true;
    p.slam.slamFeedbackMode = 5;
    auto store = TrackStore::build(p);
    fill(*store, 21);
    const int keptId = store->frameIdAt(16);
    const int oldestHeldId = store->frameIdAt(20);
    store->keepFrame(keptId);
    // Holds every tail frame other than the kept one (indices 17 to 20), so each tail index is
    // protected.
    store->setHeldMapFrameIds({store->frameIdAt(20), store->frameIdAt(19), store->frameIdAt(18), store->frameIdAt(17)});
    // The oldest held frame at 20 goes. The kept frame shifts from 16 to 17 and stays.
    EXPECT_EQ(pushFilled(*store), 20);
    EXPECT_EQ(store->findFrameIndex(keptId), 17);
    EXPECT_EQ(store->findFrameIndex(oldestHeldId), -1);
    EXPECT_EQ(store->frameCount(), 21);
}

TEST(TrackStoreDrop, RemovalOutsideTheStoreIsOutOfRange) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    // A one-frame store has no index 1 and no second frame to remove. Negative indices are out of
    // range too.
    EXPECT_THROW(store->tryRemoveFrame(1), std::out_of_range);
    EXPECT_THROW(store->removeSecondFrame(), std::out_of_range);
    EXPECT_THROW(store->frameIdAt(-1), std::out_of_range);
    store->pushFrame(1, 1, 1);
    // With two frames, removing the second frame leaves id 1 at index 0.
    EXPECT_EQ(store->removeSecondFrame(), 1);
    EXPECT_EQ(store->frameIdAt(0), 1);
}

// --- Lookups ---

TEST(TrackStoreLookup, FramesByIdAndTime) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    // Overwrites id and times of the existing current frame without pushing, so the store holds
    // three frames after two pushes.
    store->setNewestFrame(7, 1.0, 11.0);
    store->pushFrame(8, 2.0, 12.0);
    store->pushFrame(9, 3.0, 13.0);  // times newest first: 3, 2, 1
    EXPECT_EQ(store->findFrameIndex(8), 1);
    EXPECT_EQ(store->findFrameIndex(5), -1);
    // 2.4 is 0.4 from frame 1 (time 2) and 0.6 from frame 0 (time 3).
    EXPECT_EQ(store->nearestFrameIndex(2.4), 1);
    EXPECT_EQ(store->nearestFrameIndex(2.5), 0);  // tie: lowest index
    // A time before the oldest frame finds nothing. An exact time finds its frame, and a time past
    // the newest frame maps to index 0.
    EXPECT_EQ(store->findFrameIndexByTime(0.5), std::nullopt);
    EXPECT_EQ(store->findFrameIndexByTime(1.0), 2);
    EXPECT_EQ(store->findFrameIndexByTime(9.0), 0);
    std::vector<std::pair<int, std::int64_t>> list = {{5, 5}};
    // The old content is replaced by one (index, 4) pair per frame, newest first.
    store->listFrameIndices(list, 4);
    EXPECT_EQ(list, (std::vector<std::pair<int, std::int64_t>>{{0, 4}, {1, 4}, {2, 4}}));

    EXPECT_EQ(store->trackedTimeSpan(), 0);  // nothing observed
    put(*store, 1, 3, mono(0));
    // The span is measured on second times: the newest second time (13) minus that of the oldest
    // frame holding any observation.
    EXPECT_EQ(store->trackedTimeSpan(), 1.0);  // 13 - 12
    put(*store, 2, 3, mono(0));
    EXPECT_EQ(store->trackedTimeSpan(), 2.0);
}

TEST(TrackStoreLookup, TrackQueries) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    store->pushFrame(1, 1, 1);
    store->pushFrame(2, 2, 2);
    store->pushFrame(3, 3, 3);  // four frames
    put(*store, 1, 5, mono(1, 10, 20));
    put(*store, 2, 5, mono(1, 30, 40));
    put(*store, 0, 6, stereo(0, 1, 0.25));
    // Track 5 is last seen at index 2. An unknown track yields the frame count, 4.
    EXPECT_EQ(store->oldestFrameWithTrack(5), 2);
    EXPECT_EQ(store->oldestFrameWithTrack(9), 4);
    EXPECT_EQ(store->trackAge(5), 2);
    EXPECT_EQ(store->trackAge(9), 0);

    Eigen::Vector2f pixel;
    int index = -5, camera = -5;
    // Finds the newest observation of the track (index 1) along with its first camera and pixel.
    ASSERT_TRUE(store->findTrackPixel(5, pixel, index, camera));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(camera, 1);
    EXPECT_EQ(pixel, Eigen::Vector2f(10, 20));
    EXPECT_FALSE(store->findTrackPixel(9, pixel, index, camera));

    int first, last;
    Eigen::Vector2d firstPoint, lastPoint;
    // first is the newer frame (1) and last the older one (2). The points are the pixels divided
    // by 100.
    ASSERT_TRUE(store->findFirstAndLastObservation(5, first, last, camera, firstPoint, lastPoint));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(firstPoint, Eigen::Vector2d(0.1, 0.2));
    EXPECT_EQ(lastPoint, Eigen::Vector2d(0.3, 0.4));
    // Fails for a track seen in only one frame.
    EXPECT_FALSE(store->findFirstAndLastObservation(6, first, last, camera, firstPoint, lastPoint));  // one frame

    // Depth is 1 / rho of the newest stereo point: 1 / 0.25 = 4. A track without a stereo point
    // gives -1.
    EXPECT_FLOAT_EQ(store->newestDepth(6), 4.0f);
    EXPECT_EQ(store->newestDepth(5), -1.0f);

    odometry::FrameVisualization::TrackPixels ids;
    ids[99] = {};
    // Lists pixels newest first for each track. The flag is true for a track with a stereo point.
    store->collectTrackIds(ids);
    ASSERT_EQ(ids.size(), 2u);  // cleared first
    EXPECT_EQ(ids[5].first, (std::vector<Eigen::Vector2d>{{10, 20}, {30, 40}}));
    EXPECT_FALSE(ids[5].second);
    EXPECT_TRUE(ids[6].second);
}

TEST(TrackStoreLookup, FindTrackPointScansFromTheStartIndex) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    for (int k = 1; k <= 4; ++k) store->pushFrame(k, k, k);
    put(*store, 1, 7, stereo(1, 0, 0.5));  // missing from frame 0
    put(*store, 1, 8, stereo(0, 1, -0.5));
    put(*store, 2, 8, stereo(0, 1, 0.25));
    put(*store, 0, 9, stereo(0, 1, 0.5));
    put(*store, 2, 9, stereo(0, 1, 0.5));  // missing from frame 1

    int index = -1, camera = -1;
    Eigen::Vector3d point;
    ASSERT_TRUE(store->findTrackPoint(7, index, camera, point, 0, 0));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(camera, 1);
    // Camera is the first camera index of stereo(1, 0). The point is (0.1 / 0.5, 0.2 / 0.5, 1 /
    // 0.5).
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, 0.4, 2.0)));
    ASSERT_TRUE(store->findTrackPoint(8, index, camera, point, 0, 0));  // rho <= 0 passed over
    EXPECT_EQ(index, 2);
    // The frame at index 2 has rho 0.25, giving (0.4, 0.8, 4.0).
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.4, 0.8, 4.0)));
    EXPECT_FALSE(store->findTrackPoint(8, index, camera, point, 0, 2));
    EXPECT_FALSE(store->findTrackPoint(9, index, camera, point, 1, 0));  // frame 1 lacks it
    // On failure the index is left at the frame where the scan stopped.
    EXPECT_EQ(index, 1);
    ASSERT_TRUE(store->findTrackPoint(9, index, camera, point, 0, 1));
    EXPECT_EQ(index, 0);
}

// --- Selection ---

// A store of five frames; track 1 observed in frames 0..3 (frame 2 used).
struct SelectionFixture {
    odometry::Parameters p;
    std::unique_ptr<TrackStore> store;
    explicit SelectionFixture(bool stereoFrames = false) {
        store = TrackStore::build(p);
        for (int k = 1; k <= 4; ++k) store->pushFrame(k, k, k);
        for (int i = 0; i < 4; ++i) put(*store, i, 1, stereoFrames ? stereo(0, 1) : mono(0));
        store->observationsAt(2)[1].used = true;
    }
    // Starts the list with a stray pair to show that selection replaces, not appends. The seed
    // fixes the random draws, and the count output is saved in lastCount.
    ObservationList select(int mode, bool stereo, odometry::ObservationSelection& result, std::uint32_t seed = 1) {
        ObservationList pairs = {{9, 9}};
        std::mt19937 generator(seed);
        int count = -1;
        result = store->selectObservations(1, pairs, mode, generator, stereo, count);
        lastCount = count;
        return pairs;
    }
    int lastCount = -1;
};

TEST(TrackStoreSelection, ModesZeroAndOne) {
    SelectionFixture f;
    odometry::ObservationSelection result;
    // Mode 0 lists the track's unused observations, newest first, as (frame index, camera) pairs.
    // The used frame 2 is left out.
    EXPECT_EQ(f.select(0, false, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}}));
    EXPECT_EQ(result, odometry::SELECTION_MONO);
    EXPECT_EQ(f.lastCount, 3);
    f.store->observationsAt(3)[1].used = true;  // the oldest is selected even when used
    EXPECT_EQ(f.select(0, false, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}}));
    // Mode 1 ignores used flags and lists all four frames.
    EXPECT_EQ(f.select(1, false, result), (ObservationList{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    // Mode 3 is outside the accepted modes and fails with this error text.
    EXPECT_EQ(test::errorText([&] { f.select(3, false, result); }), "Quorvane error: x:167");
}

TEST(TrackStoreSelection, ModeTwoDrawsAFractionAndAlwaysTheCurrentFrame) {
    SelectionFixture f;  // three unused observations: 0, 1, 3
    odometry::ObservationSelection result;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        const ObservationList pairs = f.select(2, false, result, seed);
        // The count is the default fraction times the three unused candidates, rounded. The
        // current frame is always included, and the pairs come out sorted by frame index.
        ASSERT_EQ(pairs.size(), 2u);  // round(0.75 * 3)
        EXPECT_EQ(pairs[0].first, 0);
        EXPECT_LT(pairs[0].first, pairs[1].first);
        EXPECT_NE(pairs[1].first, 2);                        // used
        EXPECT_EQ(pairs, f.select(2, false, result, seed));  // repeatable
    }
}

TEST(TrackStoreSelection, ModeTwoFollowsTheDrawRule) {
    SelectionFixture f;
    // Candidates [0, 1, 3]; draws pick d % 3, then d % 2 of [.., last moved in].
    std::mt19937 g(5);
    // Mirrors the store's draw with the same seed. Each draw takes a value modulo the number of
    // remaining candidates and moves the last candidate into the picked place. If frame 0 was not
    // drawn, it replaces the first pick.
    std::vector<int> candidates = {0, 1, 3}, chosen;
    for (int k = 0; k < 2; ++k) {
        const std::size_t pick = g() % candidates.size();
        chosen.push_back(candidates[pick]);
        candidates[pick] = candidates.back();
        candidates.pop_back();
    }
    if (std::find(chosen.begin(), chosen.end(), 0) == chosen.end()) chosen[0] = 0;
    std::sort(chosen.begin(), chosen.end());
    odometry::ObservationSelection result;
    const ObservationList pairs = f.select(2, false, result, 5);
    EXPECT_EQ(pairs, (ObservationList{{chosen[0], 0}, {chosen[1], 0}}));
}

TEST(TrackStoreSelection, ModeTwoWithASmallFractionStillSelectsTheCurrentFrame) {
    odometry::Parameters p;
    p.odometry.observationSelectionFraction = 0.4;
    auto store = TrackStore::build(p);
    store->pushFrame(1, 1, 1);
    // Camera 2 shows up as the second element of the pair.
    put(*store, 0, 1, mono(2));  // a new track: one observation, round(0.4) = 0
    ObservationList pairs;
    std::mt19937 generator(0);
    int count = 0;
    // The rounded count is 0, yet the current frame is still selected and the count output is 1.
    EXPECT_EQ(store->selectObservations(1, pairs, 2, generator, false, count), odometry::SELECTION_MONO);
    EXPECT_EQ(pairs, (ObservationList{{0, 2}}));
    EXPECT_EQ(count, 1);
    // A track the store does not hold selects nothing: out of range.
    EXPECT_THROW(store->selectObservations(2, pairs, 2, generator, false, count), std::out_of_range);
}

TEST(TrackStoreSelection, StereoListings) {
    SelectionFixture f(true);
    odometry::ObservationSelection result;
    // Every selected frame stereo: both cameras listed.
    EXPECT_EQ(f.select(0, true, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}, {0, 1}, {1, 1}, {3, 1}}));
    EXPECT_EQ(result, odometry::SELECTION_STEREO);
    EXPECT_EQ(f.lastCount, 3);
    // Not asked for stereo: mono listing.
    EXPECT_EQ(f.select(0, false, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}}));
    EXPECT_EQ(result, odometry::SELECTION_MONO);
    // One mono frame: mono listing.
    f.store->observationsAt(1)[1] = mono(0);
    EXPECT_EQ(f.select(0, true, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}}));
    EXPECT_EQ(result, odometry::SELECTION_MONO);
    // Stereo pairs: per-view listing with view indices; count of stereo frames.
    f.p.tracker.stereoPairTracks = true;
    // Only stereo frames get a view-1 entry, and the count is the number of stereo frames, 2.
    EXPECT_EQ(f.select(0, true, result), (ObservationList{{0, 0}, {1, 0}, {3, 0}, {0, 1}, {3, 1}}));
    EXPECT_EQ(result, odometry::SELECTION_STEREO_PAIRS);
    EXPECT_EQ(f.lastCount, 2);
}

TEST(TrackStoreSelection, GatherCopyAndUsedFlags) {
    SelectionFixture f(true);
    f.store->observationsAt(1)[1] = mono(0, 50, 60);
    f.store->observationsAt(0)[1].views[1].velocity = {7, 8};
    const ObservationList pairs = {{0, 1}, {1, 0}, {0, 0}};
    std::vector<Eigen::Vector2d> points = {{9, 9}}, velocities;
    Eigen::VectorXd stacked;
    // Each pair is (frame index, view). Frame 1 is now mono(0, 50, 60), so its view 0 is (0.5,
    // 0.6). The output vectors are replaced, not appended to.
    f.store->gatherObservationPoints(1, pairs, points, velocities, stacked);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], Eigen::Vector2d(0.3, 0.4));  // camera 1: view 1
    EXPECT_EQ(points[1], Eigen::Vector2d(0.5, 0.6));
    EXPECT_EQ(points[2], Eigen::Vector2d(0, 0));
    EXPECT_EQ(velocities[0], Eigen::Vector2d(7, 8));
    // The stacked vector holds the points as consecutive x, y values, so entries 2 and 3 are the
    // second point.
    ASSERT_EQ(stacked.size(), 6);
    EXPECT_EQ(stacked[2], 0.5);
    EXPECT_EQ(stacked[3], 0.6);
    // A frame index past the four frames holding the track is out of range. An unknown track fails
    // inside the hash map lookup.
    EXPECT_THROW(f.store->gatherObservationPoints(1, {{4, 0}}, points, velocities, stacked), std::out_of_range);
    EXPECT_EQ(test::errorText([&] {
        f.store->gatherObservationPoints(2, {{0, 0}}, points, velocities, stacked);
    }),
        "absl::container_internal::raw_hash_map<>::at");

    std::vector<odometry::ObservationCameraPose> records(2);
    // Fills one record per pair. The second pair (frame 3) gets the stereo point, Jacobian and
    // covariance built by stereo(0, 1, 0.5).
    EXPECT_TRUE(f.store->copyStereoData(1, {{0, 0}, {3, 0}}, records));
    EXPECT_TRUE(records[1].hasStereo);
    EXPECT_EQ(records[1].stereoPoint, Eigen::Vector3d(0.1, 0.2, 0.5));
    EXPECT_EQ(records[1].stereoPointJacobian(2, 3), 0.5);
    EXPECT_EQ(records[1].stereoPointCovariance(1, 1), 1.0);
    records.assign(2, {});
    // The call returns false because frame 1 is mono, yet it still fills the record of the stereo
    // frame 3.
    EXPECT_FALSE(f.store->copyStereoData(1, {{1, 0}, {3, 0}}, records));  // frame 1 is mono
    EXPECT_FALSE(records[0].hasStereo);
    EXPECT_TRUE(records[1].hasStereo);
    EXPECT_THROW(f.store->copyStereoData(1, {{0, 0}}, records), std::out_of_range);

    const auto usedFlags = [&] {
        std::vector<bool> used;
        for (int i = 0; i < 4; ++i) used.push_back(f.store->observationsAt(i).at(1).used);
        return used;
    };
    // The fixture had frame 2 used. These three calls show how the used flags change for each list
    // and count passed.
    f.store->setObservationsUsed(1, {{0, 0}}, 1);
    EXPECT_EQ(usedFlags(), std::vector<bool>({false, false, true, false}));
    f.store->setObservationsUsed(1, {{0, 0}, {3, 1}}, 2);
    EXPECT_EQ(usedFlags(), std::vector<bool>({true, false, true, true}));
    f.store->setObservationsUsed(1, {}, 0);
    EXPECT_EQ(usedFlags(), std::vector<bool>({true, true, true, true}));
}

TEST(TrackStoreSlots, AssignLowestFreeAndClear) {
    odometry::Parameters p;
    // The default parameters give no point slots, so no track gets one.
    EXPECT_EQ(TrackStore::build(p)->assignPointSlot(4), -1);  // no slots
    p.odometry.ekfMapPointCount = 2;
    auto store = TrackStore::build(p);
    // Slots are handed out lowest free first. When all are taken, -1 comes back.
    EXPECT_EQ(store->assignPointSlot(4), 0);
    EXPECT_EQ(store->assignPointSlot(5), 1);
    EXPECT_EQ(store->assignPointSlot(6), -1);
    store->clearPointSlots();
    EXPECT_EQ(store->pointSlots(), std::vector<std::int32_t>({-1, -1}));
}

// --- Motion measure ---

TEST(TrackStoreMotion, TypesWeightsAndCount) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    for (int k = 1; k <= 3; ++k) store->pushFrame(k, k, k);
    put(*store, 0, 1, mono(0, 10, 10));
    put(*store, 1, 1, stereo(0, 1));
    // The pixel step between frames 0 and 1 is |13 - 10| + |14 - 10| = 7.
    store->observationsAt(1)[1].views[0].pixel = {13, 14};  // step 3 + 4 = 7
    // The pixel step between frames 1 and 2 is |24 - 14| = 10.
    put(*store, 2, 1, mono(0, 13, 24));                     // step 10
    put(*store, 3, 1, mono(1, 0, 0));                       // another camera: no step
    store->observationsAt(2)[1].used = true;
    store->observationsAt(3)[1].used = true;

    // Type 1 sums every step, 7 + 10 = 17, regardless of used flags.
    EXPECT_FLOAT_EQ(store->trackPixelMotion(1, 0.5f, 1), 17.0f);
    EXPECT_FLOAT_EQ(store->trackPixelMotion(1, 0.5f, 2), 2.0f);  // round(0.75 * 2)
    // Type 0: frame 2 used (no step), frame 3 used but the oldest (counts, no
    // step: another camera).
    EXPECT_FLOAT_EQ(store->trackPixelMotion(1, 0.5f, 0), 7.0f);
    store->observationsAt(2)[1].used = false;
    // Changed after build; the store reads it at call time.
    p.tracker.stereoPairTracks = true;  // mono observations weighted
    // Frame 2 is unused again. The step 10 is now scaled by the 0.5 weight and added to the full
    // step 7.
    EXPECT_FLOAT_EQ(store->trackPixelMotion(1, 0.5f, 1), 7.0f + 0.5f * 10.0f);
    // Type 3 is not an accepted motion type and fails with this error text.
    EXPECT_EQ(test::errorText([&] { store->trackPixelMotion(1, 0.5f, 3); }), "Quorvane error: x:81");
}

// --- Maintenance ---

TEST(TrackStorePrune, WithoutContinuingEverythingButTheCurrentFrameGoes) {
    odometry::Parameters p;
    p.odometry.ekfMapPointCount = 2;
    auto store = TrackStore::build(p);
    for (int k = 1; k <= 3; ++k) store->pushFrame(k, k, k);
    for (int i = 0; i < 4; ++i) put(*store, i, 1, mono(0));
    store->assignPointSlot(1);
    // Without continuing, every point slot is freed and every frame except the current one is
    // emptied.
    store->pruneTracks(false);
    EXPECT_EQ(store->pointSlots(), std::vector<std::int32_t>({-1, -1}));
    EXPECT_EQ(store->observationsAt(0).size(), 1u);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(store->observationsAt(i).empty());
}

TEST(TrackStorePrune, ContinuingKeepsTracksOfTheCurrentFrameUntilAFrameEmpties) {
    odometry::Parameters p;
    p.odometry.ekfMapPointCount = 2;
    auto store = TrackStore::build(p);
    for (int k = 1; k <= 3; ++k) store->pushFrame(k, k, k);
    put(*store, 0, 1, mono(0));
    put(*store, 0, 2, mono(0));
    put(*store, 1, 3, mono(0));
    put(*store, 2, 1, mono(0));
    put(*store, 3, 2, mono(0));
    store->assignPointSlot(1);
    store->assignPointSlot(3);
    store->pruneTracks(true);
    // Track 1 continues in the current frame and keeps its slot. Track 3 does not, so its slot is
    // freed.
    EXPECT_EQ(store->pointSlots(), std::vector<std::int32_t>({1, -1}));
    EXPECT_EQ(store->observationsAt(0).size(), 2u);
    // Frame 1 held only track 3, so it empties. The older frames are then cleared too, even frame
    // 2's continuing track 1.
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(store->observationsAt(i).empty());

    // Without the empty frame the older frames keep the continuing tracks.
    put(*store, 1, 2, mono(0));
    put(*store, 1, 4, mono(0));
    put(*store, 2, 1, mono(0));
    store->pruneTracks(true);
    // Older frames keep only tracks present in the current frame: frame 1 keeps track 2 and loses
    // track 4.
    EXPECT_EQ(store->observationsAt(1).size(), 1u);
    EXPECT_EQ(store->observationsAt(2).size(), 1u);
}

TEST(TrackStorePrune, MissingFramesAllowedLeavesOlderFrames) {
    odometry::Parameters p;
    p.tracker.allowMissingFrames = true;
    auto store = TrackStore::build(p);
    store->pushFrame(1, 1, 1);
    put(*store, 1, 3, mono(0));
    // With missing frames allowed, older frames are left untouched even without continuing.
    store->pruneTracks(false);
    EXPECT_EQ(store->observationsAt(1).size(), 1u);
}

TEST(TrackStoreMaintenance, RemoveCameraObservations) {
    odometry::Parameters p;
    auto store = TrackStore::build(p);
    store->pushFrame(1, 1, 1);
    put(*store, 0, 1, stereo(0, 1));
    put(*store, 0, 2, mono(1));
    put(*store, 1, 3, stereo(1, 2));
    // An observation with camera 1 as its second camera keeps view 0 but loses camera 1 and its
    // stereo point. Observations with camera 1 first are removed whole.
    store->removeCameraObservations(1);
    ASSERT_EQ(store->observationsAt(0).size(), 1u);
    const TrackObservation& o = store->observationsAt(0).at(1);
    EXPECT_EQ(o.cameraIndex[1], -1);
    EXPECT_FALSE(o.hasStereoPoint);
    // Frame 1 held only stereo(1, 2), so it ends up empty.
    EXPECT_TRUE(store->observationsAt(1).empty());
}

// --- Velocities and rolling-shutter correction ---

struct VelocityFixture {
    odometry::Parameters p;
    std::unique_ptr<TrackStore> store;
    // Frames with the given times, newest first.
    VelocityFixture(int frames, std::vector<double> times) {
        store = TrackStore::build(p);
        store->setNewestFrame(frames - 1, times[static_cast<std::size_t>(frames - 1)], 0);
        for (int i = frames - 2; i >= 0; --i) store->pushFrame(i, times[static_cast<std::size_t>(i)], 0);
    }
    TrackObservation& obs(int index) { return store->observationsAt(index)[1]; }
    // Both views get the same readout fraction. A second view is added only when camera1 is set.
    void add(int index, Eigen::Vector2d raw, double fraction, int camera1 = -1, Eigen::Vector2d raw1 = {-1, -1}) {
        TrackObservation o = mono(0);
        o.views[0].rawPoint = o.views[0].point = raw;
        o.views[0].readoutFraction = fraction;
        if (camera1 >= 0) {
            o.cameraIndex[1] = camera1;
            o.views[1].rawPoint = o.views[1].point = raw1;
            o.views[1].readoutFraction = fraction;
        }
        put(*store, index, 1, o);
    }
};

TEST(TrackStoreVelocity, FixtureOrdersTimesNewestFirst) {
    VelocityFixture f(3, {0.2, 0.1, 0.0});
    ASSERT_EQ(f.store->frameCount(), 3);
    EXPECT_EQ(f.store->frameTimeAt(0), 0.2);
    EXPECT_EQ(f.store->frameTimeAt(2), 0.0);
}

TEST(TrackStoreVelocity, ThreeFramesWithoutReadoutCorrection) {
    VelocityFixture f(3, {0.5, 0.25, 0.0});
    f.add(0, {0.5, 0.5}, 0.7, 1, {0.25, 0.5});
    f.add(1, {0.25, 0.5}, 0.3, 1, {0.0, 0.5});
    f.add(2, {0.0, 0.25}, 0.1);
    odometry::FrameVisualization vis;
    // Readout 0 disables the correction, and the call returns false.
    EXPECT_FALSE(f.store->updateObservation(1, 0.0, &vis));  // readout 0: no correction
    // Frame 0 uses its neighbour: (0.5 - 0.25, 0.5 - 0.5) / (0.5 - 0.25) = (1, 0).
    EXPECT_TRUE(f.obs(0).views[0].velocity.isApprox(Eigen::Vector2d(1.0, 0.0)));
    // Frame 1 uses both neighbours: (0.5 - 0.0, 0.5 - 0.25) / (0.5 - 0.0) = (1, 0.5).
    EXPECT_TRUE(f.obs(1).views[0].velocity.isApprox(Eigen::Vector2d(1.0, 0.5)));  // frames 0 and 2
    EXPECT_TRUE(f.obs(0).views[1].velocity.isApprox(Eigen::Vector2d(1.0, 0.0)));
    EXPECT_EQ(f.obs(1).views[1].velocity, Eigen::Vector2d(0, 0));  // view 1 missing in frame 2
    EXPECT_EQ(f.obs(0).views[0].point, Eigen::Vector2d(0.5, 0.5));
    // A single flow entry is expected, holding frame 0's first view.
    ASSERT_EQ(vis.flow.size(), 1u);
    EXPECT_EQ(vis.flow[0].rawPoint, Eigen::Vector2d(0.5, 0.5));
    EXPECT_TRUE(vis.flow[0].velocity.isApprox(Eigen::Vector2d(1.0, 0.0)));
}

TEST(TrackStoreVelocity, ReadoutCorrectionRefersPointsToTheMiddleOfTheReadout) {
    VelocityFixture f(2, {0.5, 0.25});
    f.add(0, {0.5, 0.5}, 0.75);
    f.add(1, {0.25, 0.5}, 0.25);
    const double readout = 0.125;
    EXPECT_TRUE(f.store->updateObservation(1, readout));  // the points were corrected
    // The interval is stretched by the readout offset between the two frames: 0.25 + 0.5 * 0.125 =
    // 0.3125, so v = (0.8, 0).
    const double dt = 0.25 + (0.75 - 0.25) * readout;
    const Eigen::Vector2d v = Eigen::Vector2d(0.25, 0) / dt;
    EXPECT_TRUE(f.obs(0).views[0].velocity.isApprox(v));
    EXPECT_TRUE(f.obs(1).views[0].velocity.isApprox(v));  // no third frame: the same estimate
    // The shift is (fraction - 0.5) * readout * v, here 0.25 * 0.125 * 0.8 = 0.025 in x. Frame 0
    // moves back to 0.475 and frame 1 forward to 0.275.
    EXPECT_TRUE(f.obs(0).views[0].point.isApprox(Eigen::Vector2d(0.5, 0.5) - 0.25 * readout * v));
    EXPECT_TRUE(f.obs(1).views[0].point.isApprox(Eigen::Vector2d(0.25, 0.5) + 0.25 * readout * v));
    // View 1 exists in neither frame: zero velocity, point left at -1.
    EXPECT_EQ(f.obs(0).views[1].velocity, Eigen::Vector2d(0, 0));
    EXPECT_EQ(f.obs(0).views[1].point, Eigen::Vector2d(-1, -1));

    f.p.odometry.correctRollingShutter = false;
    // Re-adds frame 0 to undo the correction just applied, then turns the correction off.
    f.add(0, {0.5, 0.5}, 0.75);
    EXPECT_FALSE(f.store->updateObservation(1, readout));
    EXPECT_TRUE(f.obs(0).views[0].velocity.isApprox(Eigen::Vector2d(1.0, 0)));
    EXPECT_EQ(f.obs(0).views[0].point, Eigen::Vector2d(0.5, 0.5));
}

TEST(TrackStoreVelocity, ANewSecondViewGetsNoMotionFromTheUnsetPoint) {
    VelocityFixture f(2, {0.5, 0.25});
    f.add(0, {0.5, 0.5}, 0.75, 1, {0.25, 0.5});  // stereo match new in frame 0
    f.add(1, {0.25, 0.5}, 0.25);
    f.store->updateObservation(1, 0.125);
    EXPECT_EQ(f.obs(0).views[1].velocity, Eigen::Vector2d(0, 0));
    // The stereo view new in frame 0 has no match in frame 1, so it gets no velocity, and its
    // point is left as given.
    EXPECT_EQ(f.obs(0).views[1].point, Eigen::Vector2d(0.25, 0.5));
}

TEST(TrackStoreVelocity, ANonPositiveIntervalIsAFailedEstimate) {
    // Frame times 0.125 apart; the readouts close the gap exactly.
    VelocityFixture f(2, {0.25, 0.125});
    f.add(0, {0.5, 0.5}, 0.0);
    f.add(1, {0.25, 0.5}, 0.5);
    odometry::FrameVisualization vis;
    // The interval is 0.125 + (0.0 - 0.5) * 0.25 = 0. The estimate fails: no velocity, no
    // correction and no flow entry.
    EXPECT_FALSE(f.store->updateObservation(1, 0.25, &vis));
    EXPECT_EQ(f.obs(0).views[0].velocity, Eigen::Vector2d(0, 0));
    EXPECT_EQ(f.obs(0).views[0].point, Eigen::Vector2d(0.5, 0.5));
    EXPECT_TRUE(vis.flow.empty());

    // Frame 0 not newer than frame 1: nothing happens.
    VelocityFixture g(2, {0.25, 0.25});
    g.add(0, {0.5, 0.5}, 0.0);
    g.add(1, {0.25, 0.5}, 0.5);
    // Equal frame times give a zero interval before any readout term, and the call returns false.
    EXPECT_FALSE(g.store->updateObservation(1, 0.0));
    EXPECT_EQ(g.obs(0).views[0].velocity, Eigen::Vector2d(0, 0));
}

}  // namespace
