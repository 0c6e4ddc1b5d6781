// The SLAM's response: the new shared key frames (covisible, recent, still
// shared, newest first, cut to the length budget) and what the window takes
// over in plain, fixed-key-frame selection and prior mode.
#include "slam/window/slam_link/slam_response_computer.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/imu_window.hpp"

namespace {

using slam::VariableId;

VariableId kf(int id) { return {VariableId::KEY_FRAME, id}; }

absl::flat_hash_set<VariableId> sharedSet(const std::vector<int>& ids) {
    absl::flat_hash_set<VariableId> set;
    for (int id : ids) set.insert(kf(id));
    return set;
}

std::vector<int> idsOf(const std::vector<VariableId>& variables) {
    std::vector<int> ids;
    for (const VariableId& v : variables) ids.push_back(v.id);
    return ids;
}

std::vector<int> keyFrameIds(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::KeyFrame& k : map.keyFrames()) ids.push_back(k.id);
    return ids;
}

// Key frames 1..count along x, camera 0; `shareWith(id)` lists the key
// frames that see `points` map points together with key frame `id`.
struct CovisibleMap {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    int nextPoint = 1;

    explicit CovisibleMap(int count) {
        map->cameraOrCreate(0);
        for (int id = 1; id <= count; ++id) {
            slam::KeyFrame& k = map->createKeyFrame(id);
            k.frameIndex = id;
            k.mapPose.translation = Eigen::Vector3d(id, 0, 0);
            if (id > 1) map->linkToPreviousKeyFrame(id, id - 1);
        }
    }
    // `points` new map points, each seen by every key frame of `ids`.
    void share(const std::vector<int>& ids, int points) {
        for (int p = 0; p < points; ++p, ++nextPoint) {
            map->createMapPoint(nextPoint);
            for (int id : ids) map->addObservation(id, nextPoint);
        }
    }
};

struct ResponseCase {
    const char* name;
    int keyFrames;
    std::vector<int> covisible;  // key frames seeing 10 points with the newest
    std::vector<int> shared;     // the window's shared set
    int trailLength;
    int localWindowSize;
    std::vector<int> expected;
};

TEST(SlamResponseComputer, SelectsRecentCovisibleStillSharedKeyFramesNewestFirst) {
    const std::vector<ResponseCase> cases = {
        // 5th newest (16) is the cut-off and qualifies; 15 is older; 18 is no longer shared; 17 sees 9 points only.
        {"cut-off and sharing", 20, {19, 18, 16, 15}, {19, 16, 15, 17}, 20, 4, {20, 19, 16}},
        {"newest listed even when not shared", 20, {19}, {19}, 20, 4, {20, 19}},
        {"fewer key frames than the depth: the oldest is the cut-off", 3, {1, 2}, {1, 2}, 20, 4, {3, 2, 1}},
        {"20 - 8 - 1 = 11 newest kept", 20, {}, {}, 20, 30, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10}},
        {"5 - 8 - 1 wraps: no limit", 20, {}, {}, 5, 30,
            {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.cameraTrailLength = c.trailLength;
        p.slam.localWindowSize = c.localWindowSize;
        CovisibleMap m(c.keyFrames);
        std::vector<int> covisible = c.covisible, shared = c.shared;
        if (covisible.empty()) {
            for (int id = 1; id < c.keyFrames; ++id) covisible.push_back(id);
            shared = covisible;
        }
        for (int id : covisible) m.share({c.keyFrames, id}, 10);
        m.share({c.keyFrames, 17}, 9);
        auto computer = aft::SlamResponseComputer::build(p);
        aft::SlamToVioResponse response;
        computer->compute(*m.map, sharedSet(shared), response);
        EXPECT_EQ(idsOf(response.sharedVariables), c.expected);
        for (const VariableId& v : response.sharedVariables) EXPECT_EQ(v.kind, VariableId::KEY_FRAME);
        EXPECT_FALSE(response.failed);
        EXPECT_FALSE(response.hasPrior);
        // Plain mode: the window gets exactly the shared key frames, to hold fixed.
        std::vector<int> sorted = c.expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(keyFrameIds(*response.map), sorted);
    }
}

TEST(SlamResponseComputer, SelectionAlternatesBetweenNearAndSpreadAnchors) {
    // Shared 20 (origin) and 19 (1, 0, 0), the anchor. Older key frames that
    // see a point with 19: 3 (10, 0, 0), 5 (2, 0, 0), 7 (−5, 0, 0),
    // 9 (1, 3, 0) and 13, which is newer than the cut-off (9th newest, 12).
    // count 2 (even): farthest from both: 3 (81 against 25, 9, 1);
    // count 3 (odd): nearest to 19: 5 (1); count 4: farthest from all: 7 (25 against 2).
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {2, {19, 20}}, {3, {3, 19, 20}}, {4, {3, 5, 19, 20}}, {5, {3, 5, 7, 19, 20}}, {6, {3, 5, 7, 9, 19, 20}}};
    for (const auto& [trail, expected] : cases) {
        SCOPED_TRACE(trail);
        odometry::Parameters p;
        p.odometry.cameraTrailLength = trail;
        p.slam.selectFixedKeyFrames = true;
        CovisibleMap m(20);
        const std::vector<std::pair<int, Eigen::Vector3d>> places = {{20, {0, 0, 0}}, {19, {1, 0, 0}}, {3, {10, 0, 0}},
            {5, {2, 0, 0}}, {7, {-5, 0, 0}}, {9, {1, 3, 0}}, {13, {50, 0, 0}}};
        for (const auto& [id, position] : places) m.map->keyFrame(id, false).mapPose.translation = position;
        m.share({20, 19}, 10);
        for (int id : {3, 5, 7, 9, 13}) m.share({19, id}, 1);
        auto computer = aft::SlamResponseComputer::build(p);
        aft::SlamToVioResponse response;
        computer->compute(*m.map, sharedSet({19, 20}), response);
        EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int>({20, 19}));
        EXPECT_EQ(keyFrameIds(*response.map), expected);
        // Map points seen by two slice key frames travel: the shared pair's
        // ten and one per added anchor (the added key frames' own points are not added).
        EXPECT_EQ(response.map->mapPointCount(), 10u + expected.size() - 2u);
    }
}

TEST(SlamResponseComputer, PriorModeSendsAPriorOverTheSharedKeyFramesAndTheNewestAlone) {
    odometry::Parameters p;
    p.slam.slamPriorMode = true;
    auto map = test::imuWindow(8);
    map->cameraOrCreate(0);
    auto computer = aft::SlamResponseComputer::build(p);
    aft::SlamToVioResponse response;
    computer->compute(*map, sharedSet({7, 8}), response);
    EXPECT_FALSE(response.failed);
    EXPECT_TRUE(response.hasPrior);
    EXPECT_EQ(idsOf(response.sharedVariables), std::vector<int>({8}));  // no map points: nothing covisible
    EXPECT_EQ(response.prior.status, slam::MarginalizationPrior::SQUARE_ROOT);
    EXPECT_GT(response.prior.matrix.rows(), 0);
    EXPECT_TRUE(response.prior.matrix.allFinite());
    EXPECT_EQ(keyFrameIds(*response.map), std::vector<int>({8}));
    EXPECT_EQ(response.map->mapPointCount(), 0u);
    EXPECT_EQ(map->keyFrameCount(), 8u);  // marginalising does not touch the SLAM map
}

// cameraTrailLength 9 with the synchronisation period 8 leaves a shared-list
// limit of 0. Prior mode, which needs the newest key frame in that list, is
// refused; plain and selection mode give an empty response that is not a
// failure (the window ignores it; a failed one would end the window's step
// every time), as does a map without key frames.
TEST(SlamResponseComputer, AZeroSharedListLimitIsRefusedInPriorModeAndHarmlessOtherwise) {
    odometry::Parameters p;
    p.slam.slamPriorMode = true;
    p.odometry.cameraTrailLength = 9;  // 9 − 8 − 1 = 0
    const std::string text = test::errorText([&] { aft::SlamResponseComputer::build(p); });
    EXPECT_EQ(text.rfind("Quorvane error: `cameraTrailLength` = 9", 0), 0u) << text;
    p.slam.slamPriorMode = false;
    for (const bool selection : {false, true}) {
        SCOPED_TRACE(selection ? "selection mode" : "plain mode");
        p.slam.selectFixedKeyFrames = selection;
        auto computer = aft::SlamResponseComputer::build(p);
        for (const int keyFrames : {0, 20}) {
            SCOPED_TRACE(keyFrames);
            CovisibleMap m(keyFrames);
            for (int id = 1; id < keyFrames; ++id) m.share({keyFrames, id}, 10);
            aft::SlamToVioResponse response;
            response.map = slam::Map::build();
            response.map->createKeyFrame(3);  // a previous response's
            computer->compute(*m.map, sharedSet({19, 20}), response);
            EXPECT_FALSE(response.failed);
            EXPECT_TRUE(response.sharedVariables.empty());
            EXPECT_EQ(response.map->keyFrameCount(), 0u);
        }
    }
}

}  // namespace
