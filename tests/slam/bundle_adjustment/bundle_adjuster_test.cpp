#include "slam/bundle_adjustment/bundle_adjuster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/imu_window.hpp"
#include "slam/bundle_adjustment/adjustment_maps.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/synthetic_slice.hpp"

namespace {

using batest::lineMap;
using batest::lineParameters;
using batest::recordingOptimizer;
using batest::sliceKeyFrames;
using slam::BundleAdjuster;
using Selection = std::vector<std::pair<int, bool>>;

// --- Slice selection, on the recording adapter ---

struct Adjusted {
    std::unique_ptr<BundleAdjuster> adjuster;
    maptest::RecordingAdapter* adapter = nullptr;
};

Adjusted recordingAdjuster(const odometry::Parameters& parameters, int solveResult = 0) {
    Adjusted a;
    a.adjuster = BundleAdjuster::buildWithOptimizer(parameters, recordingOptimizer(parameters, a.adapter, solveResult));
    return a;
}

TEST(BundleAdjuster, LocalRequestOnASmallMapAdjustsTheWholeMap) {
    odometry::Parameters parameters = lineParameters();
    for (const int keyFrames : {4, 5}) {
        std::vector<double> x;
        for (int i = 0; i < keyFrames; ++i) x.push_back(i);
        auto map = lineMap(x);
        Adjusted a = recordingAdjuster(parameters);
        EXPECT_EQ(a.adjuster->localBundleAdjustment(*map, -1, nullptr), BundleAdjuster::OPTIMIZED);
        EXPECT_EQ(a.adjuster->lastName(), keyFrames == 4 ? "global BA" : "local BA");
        const Selection expected = keyFrames == 4
            ? Selection{{1, true}, {2, false}, {3, false}, {4, false}}
            : Selection{{5, false}, {4, false}, {3, false}, {2, false}, {1, true}};
        EXPECT_EQ(sliceKeyFrames(a.adjuster->lastSlice()), expected) << keyFrames;
    }
    parameters.slam.localBundleAdjustmentEnabled = false;
    auto map = lineMap({0, 1, 2});
    Adjusted off = recordingAdjuster(parameters);
    EXPECT_EQ(off.adjuster->localBundleAdjustment(*map, -1, nullptr), BundleAdjuster::SKIPPED);
    EXPECT_EQ(off.adjuster->lastName(), "local BA");
    EXPECT_TRUE(off.adapter->calls.empty());
}

// Key frames at x = 3, 7, 20, 3.5, 10, 2, 1, 0 (ids 1..8), all covisible.
// Window 2 takes 8 and 7 and fixes 6; the candidates 1..5 then give, by
// turns, the one nearest the newest key frame (1, at 3 m) and the one whose
// nearest selected key frame is farthest (3, at 20 m). With room for every
// candidate they are taken by ascending id; an anchor newer than the
// second-newest key frame leaves the newest alone in the window.
TEST(BundleAdjuster, LocalWindowAndFixedKeyFrames) {
    struct Case {
        int fixedKeyFrames;
        int windowSize;
        int minKeyFrameId;
        Selection expected;
    };
    const Case cases[] = {
        {3, 2, -1, {{8, false}, {7, false}, {6, true}, {1, true}, {3, true}}},
        {4, 2, -1, {{8, false}, {7, false}, {6, true}, {1, true}, {3, true}, {4, true}}},
        {6, 2, -1, {{8, false}, {7, false}, {6, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}},
        {1, 4, 8, {{8, false}, {7, true}}},
        {1, 4, 6, {{8, false}, {7, false}, {6, false}, {5, true}}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters = lineParameters();
        parameters.slam.localFixedKeyFrames = c.fixedKeyFrames;
        parameters.slam.localWindowSize = c.windowSize;
        auto map = lineMap({3, 7, 20, 3.5, 10, 2, 1, 0});
        Adjusted a = recordingAdjuster(parameters);
        EXPECT_EQ(a.adjuster->localBundleAdjustment(*map, c.minKeyFrameId, nullptr), BundleAdjuster::OPTIMIZED);
        EXPECT_EQ(sliceKeyFrames(a.adjuster->lastSlice()), c.expected) << c.fixedKeyFrames << " " << c.windowSize;
        EXPECT_TRUE(a.adjuster->containsKeyFrame(c.expected.back().first));
        EXPECT_EQ(a.adjuster->isKeyFrameFixed(c.expected.back().first), c.expected.back().second);
    }
}

// The problem follows the slice: camera, key frames in window order (then
// the fixed ones: 3, the first older one, and 2, the candidate nearest the
// newest key frame), map points; then the reprojection residuals point by
// point, each over the slice key frames that see it in ascending id. Fixed
// key frames are constant blocks.
TEST(BundleAdjuster, ProblemFollowsTheSliceOrder) {
    odometry::Parameters parameters = lineParameters();
    parameters.slam.localFixedKeyFrames = 2;
    parameters.slam.localWindowSize = 2;
    auto map = lineMap({0, 1, 2, 3, 4});
    Adjusted a = recordingAdjuster(parameters);
    ASSERT_EQ(a.adjuster->localBundleAdjustment(*map, -1, nullptr), BundleAdjuster::OPTIMIZED);
    std::vector<std::string> expected = {"camera", "pose", "pose", "pose", "pose"};
    expected.insert(expected.end(), 12, "point");
    expected.insert(expected.end(), 12 * 4, "reprojection");
    expected.push_back("finalize");
    EXPECT_EQ(a.adapter->calls, expected);
    const Selection slice = sliceKeyFrames(a.adjuster->lastSlice());
    EXPECT_EQ(slice, (Selection{{5, false}, {4, false}, {3, true}, {2, true}}));
    for (const auto& [id, fixed] : slice) {
        EXPECT_EQ(a.adapter->constant.at(map->keyFrame(id, false).mapPose.translation.data()), fixed) << id;
    }
    std::size_t r = 0;
    for (const slam::VariableId& v : a.adjuster->lastSlice().variables) {
        if (v.kind != slam::VariableId::MAP_POINT) continue;
        const int point = v.id;
        for (const int id : {2, 3, 4, 5}) {
            const double* const* blocks = a.adapter->reprojections.at(r++).parameterBlocks;
            EXPECT_EQ(blocks[2], map->mapPoint(point).position.data());
            EXPECT_EQ(blocks[0], map->keyFrame(id, false).mapPose.translation.data());
        }
    }
}

// Global: the first key frame holds the gauge (fixed, or the reference key
// frame when it has an IMU state) unless the map is referenced otherwise.
TEST(BundleAdjuster, GlobalGaugeRule) {
    struct Case {
        bool imu, fixFirstWithImu, external, landmark;
        bool fixed;
        int reference;
    };
    const Case cases[] = {
        {false, false, false, false, true, -1},
        {true, false, false, false, false, 1},
        {true, true, false, false, true, -1},
        {false, false, true, false, false, -1},
        {false, false, false, true, false, -1},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters = lineParameters();
        parameters.slam.fixFirstKeyFrameWithImu = c.fixFirstWithImu;
        auto map = lineMap({0, 1, 2});
        if (c.imu) map->imuStateOrCreate(1);
        if (c.landmark) map->landmarkOrCreate(5);
        Adjusted a = recordingAdjuster(parameters);
        if (c.external) a.adjuster->setExternallyReferenced();
        const slam::MapSlice& slice = a.adjuster->buildGlobalSlice(*map);
        EXPECT_EQ(slice.isFixed({slam::VariableId::KEY_FRAME, 1}), c.fixed);
        EXPECT_EQ(slice.referenceKeyFrame, c.reference);
        EXPECT_FALSE(slice.fixReferenceOrientation);
        EXPECT_EQ(a.adjuster->isReferenceKeyFrame(1), c.reference == 1);
        EXPECT_TRUE(a.adapter->calls.empty());
    }
}

// Too little data: status 1, nothing solved, nothing written.
TEST(BundleAdjuster, StatusThresholds) {
    struct Case {
        const char* what;
        int minMapPoints, minKeyFrames, minObservers, points;
        int kind;
    };
    const Case cases[] = {
        {"local: 12 points, 13 needed", 13, 1, 2, 12, BundleAdjuster::LOCAL},
        {"global: 3 key frames, 4 needed", 10, 4, 2, 12, BundleAdjuster::GLOBAL},
        {"global: points seen by 3, 4 needed", 10, 1, 4, 12, BundleAdjuster::GLOBAL},
        {"loop closure: 9 points", 10, 1, 2, 9, BundleAdjuster::LOOP_CLOSURE},
        {"VIO: 9 points", 10, 1, 2, 9, BundleAdjuster::VIO},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters = lineParameters();
        parameters.slam.minMapPointsPerSlice = c.minMapPoints;
        parameters.slam.minKeyFramesPerSlice = c.minKeyFrames;
        parameters.slam.minObserversPerSlicePoint = c.minObservers;
        auto map = lineMap(
            c.kind == BundleAdjuster::GLOBAL ? std::vector<double>{0, 1, 2} : std::vector<double>{0, 1, 2, 3, 4, 5},
            c.points);
        const Eigen::Vector3d before = map->mapPoint(100).position;
        Adjusted a = recordingAdjuster(parameters);
        const std::vector<int> fixed = {1};
        const int stop = 2;
        BundleAdjuster::Status status = BundleAdjuster::OPTIMIZED;
        switch (c.kind) {
            case BundleAdjuster::LOCAL: status = a.adjuster->localBundleAdjustment(*map, -1, nullptr); break;
            case BundleAdjuster::GLOBAL: status = a.adjuster->globalBundleAdjustment(*map); break;
            case BundleAdjuster::VIO: status = a.adjuster->vioBundleAdjustment(*map, fixed, nullptr); break;
            default: status = a.adjuster->loopClosureBundleAdjustment(*map, stop, nullptr); break;
        }
        EXPECT_EQ(status, BundleAdjuster::SKIPPED) << c.what;
        EXPECT_TRUE(a.adapter->calls.empty()) << c.what;
        EXPECT_EQ(map->mapPoint(100).position, before) << c.what;
        EXPECT_EQ(map->observation(1, 100).depth, -1.0f) << c.what;
    }
}

// VIO: the fixed key frames first, the others newest first; without fixed
// key frames and prior it is the global adjustment. Loop closure: from the
// newest key frame back to the stop key frame, which is fixed; cameras
// fixed; a stop key frame not in the map is refused.
TEST(BundleAdjuster, VioAndLoopClosureSlices) {
    odometry::Parameters parameters = lineParameters();
    parameters.slam.minKeyFramesForCameraOptimization = 1;
    parameters.slam.fixedCameraIds = {-1};
    auto map = lineMap({0, 1, 2, 3, 4, 5});
    Adjusted a = recordingAdjuster(parameters);

    EXPECT_EQ(a.adjuster->vioBundleAdjustment(*map, {}, nullptr), BundleAdjuster::OPTIMIZED);
    EXPECT_EQ(a.adjuster->lastName(), "global BA");

    EXPECT_EQ(a.adjuster->vioBundleAdjustment(*map, {1, 2}, nullptr), BundleAdjuster::OPTIMIZED);
    EXPECT_EQ(a.adjuster->lastName(), "VIO BA");
    EXPECT_EQ(sliceKeyFrames(a.adjuster->lastSlice()),
        (Selection{{1, true}, {2, true}, {6, false}, {5, false}, {4, false}, {3, false}}));
    EXPECT_EQ(a.adjuster->lastSlice().referenceKeyFrame, -1);
    EXPECT_FALSE(a.adjuster->lastSlice().isFixed({slam::VariableId::CAMERA, 0}));

    EXPECT_EQ(a.adjuster->loopClosureBundleAdjustment(*map, 3, nullptr), BundleAdjuster::OPTIMIZED);
    EXPECT_EQ(a.adjuster->lastName(), "loop closure BA post");
    EXPECT_EQ(sliceKeyFrames(a.adjuster->lastSlice()), (Selection{{6, false}, {5, false}, {4, false}, {3, true}}));
    EXPECT_TRUE(a.adjuster->lastSlice().isFixed({slam::VariableId::CAMERA, 0}));

    EXPECT_EQ(a.adjuster->loopClosureBundleAdjustment(*map, 42, nullptr), BundleAdjuster::SKIPPED);
}

// A loop-closure adjustment with a key-frame limit: the newest `limit` key
// frames move, the one after them and the recognised one are held; with the
// limit reaching the recognised key frame, or 0, the whole loop moves.
TEST(BundleAdjuster, TheLoopClosureAdjustmentKeepsToItsKeyFrameLimit) {
    struct Case {
        int limit;
        Selection expected;
    };
    const std::vector<Case> cases = {
        {2, {{6, false}, {5, false}, {4, true}, {1, true}}},
        {4, {{6, false}, {5, false}, {4, false}, {3, false}, {2, true}, {1, true}}},
        {5, {{6, false}, {5, false}, {4, false}, {3, false}, {2, false}, {1, true}}},
        {0, {{6, false}, {5, false}, {4, false}, {3, false}, {2, false}, {1, true}}},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters = lineParameters();
        parameters.slam.loopClosureAdjustmentKeyFrames = c.limit;
        auto map = lineMap({0, 1, 2, 3, 4, 5});
        Adjusted a = recordingAdjuster(parameters);
        EXPECT_EQ(a.adjuster->loopClosureBundleAdjustment(*map, 1, nullptr), BundleAdjuster::OPTIMIZED) << c.limit;
        EXPECT_EQ(sliceKeyFrames(a.adjuster->lastSlice()), c.expected) << c.limit;
    }
    // With a priority the map points are cut to loopClosureAdjustmentMapPoints,
    // the highest ranked kept.
    odometry::Parameters parameters = lineParameters();
    parameters.slam.loopClosureAdjustmentMapPoints = 5;
    parameters.slam.minMapPointsPerSlice = 1;
    auto map = lineMap({0, 1, 2, 3, 4, 5});
    Adjusted a = recordingAdjuster(parameters);
    const auto byId = [](int id, const slam::MapSlice::Builder&) { return static_cast<float>(id); };
    EXPECT_EQ(a.adjuster->loopClosureBundleAdjustment(*map, 1, byId), BundleAdjuster::OPTIMIZED);
    std::vector<int> points;
    for (const slam::VariableId& v : a.adjuster->lastSlice().variables) {
        if (v.kind == slam::VariableId::MAP_POINT) points.push_back(v.id);
    }
    std::sort(points.begin(), points.end());
    EXPECT_EQ(points, std::vector<int>({107, 108, 109, 110, 111}));
}

// --- Clean-up, on the recording adapter ---

// One observation reported as an outlier: it goes, and its map point goes
// while it keeps at least minObserversAfterOutliers observers; with fewer it
// stays for more evidence.
TEST(BundleAdjuster, OutlierObservationsAndTheirMapPoints) {
    for (const int minObservers : {2, 5, 6}) {
        odometry::Parameters parameters = lineParameters();
        parameters.slam.minObserversAfterOutliers = minObservers;
        auto map = lineMap({0, 1, 2, 3, 4, 5});
        Adjusted a = recordingAdjuster(parameters);
        a.adapter->costlyObservations.insert(
            {map->keyFrame(3, false).mapPose.translation.data(), map->mapPoint(104).position.data()});
        EXPECT_EQ(a.adjuster->globalBundleAdjustment(*map), BundleAdjuster::OPTIMIZED);
        EXPECT_FALSE(map->hasObservation(3, 104));
        EXPECT_EQ(a.adjuster->removedObservations(), 1u);
        const bool removed = minObservers <= 5;
        EXPECT_EQ(map->hasMapPoint(104), !removed) << minObservers;
        EXPECT_EQ(a.adjuster->removedMapPoints(), removed ? 1u : 0u);
        EXPECT_EQ(map->mapPointCount(), removed ? 11u : 12u);
    }
}

// A point behind one camera goes whatever its observers; so does one beyond
// the largest point distance. The other observations get their depth (the
// distance in the camera) unless their flag is set.
TEST(BundleAdjuster, GeometricOutliersAndDepths) {
    odometry::Parameters parameters = lineParameters();
    parameters.odometry.maxVisualPointDistance = 50;
    auto map = lineMap({0, 1, 2, 3});
    map->mapPoint(101).position.z() = -3;
    map->mapPoint(102).position.z() = 60;
    map->observation(2, 103).flag = true;
    map->observation(2, 103).depth = 7.5f;
    Adjusted a = recordingAdjuster(parameters);
    EXPECT_EQ(a.adjuster->globalBundleAdjustment(*map), BundleAdjuster::OPTIMIZED);
    EXPECT_FALSE(map->hasMapPoint(101));
    EXPECT_FALSE(map->hasMapPoint(102));
    EXPECT_EQ(a.adjuster->removedMapPoints(), 2u);
    EXPECT_EQ(a.adjuster->removedObservations(), 0u);
    EXPECT_EQ(map->observation(2, 103).depth, 7.5f);
    const Eigen::Vector3d p = map->mapPoint(104).position - map->keyFrame(3, false).mapPose.translation;
    EXPECT_FLOAT_EQ(map->observation(3, 104).depth, static_cast<float>(p.norm()));
}

// A failed solve: no write-back, no clean-up.
TEST(BundleAdjuster, FailedSolveLeavesTheMapAlone) {
    odometry::Parameters parameters = lineParameters();
    auto map = lineMap({0, 1, 2, 3});
    map->mapPoint(101).position.z() = -3;
    Adjusted a = recordingAdjuster(parameters, slam::MapOptimizer::FAILED);
    a.adapter->costlyObservations.insert(
        {map->keyFrame(3, false).mapPose.translation.data(), map->mapPoint(104).position.data()});
    EXPECT_EQ(a.adjuster->globalBundleAdjustment(*map), BundleAdjuster::FAILED);
    EXPECT_EQ(a.adjuster->lastStatus(), BundleAdjuster::FAILED);
    EXPECT_TRUE(map->hasMapPoint(101));
    EXPECT_TRUE(map->hasObservation(3, 104));
    EXPECT_EQ(map->observation(3, 104).depth, -1.0f);
    EXPECT_EQ(a.adjuster->removedMapPoints() + a.adjuster->removedObservations(), 0u);
}

// --- Convergence on both back ends ---

constexpr int kMapKeyFrames = 12;

odometry::Parameters convergenceParameters(bool ownSolver) {
    odometry::Parameters parameters = maptest::sliceParameters();
    parameters.slam.vioWindowMode = ownSolver;
    parameters.slam.localBundleAdjustmentEnabled = true;
    // Four deviations: no observation with noise alone is judged an outlier.
    parameters.slam.outlierThreshold = 4;
    return parameters;
}

double positionError(const maptest::SyntheticSlice& s, int keyFrameId) {
    return (s.map->keyFrame(keyFrameId, false).mapPose.translation - s.truePoses[keyFrameId - 1].translation).norm();
}

class BundleAdjusterBackEnd : public ::testing::TestWithParam<bool> {};

// A perturbed map of 12 key frames with IMU factors: the first key frame
// (with an IMU state) is the reference and keeps its position (its
// orientation moves with the noise like every other); every pose
// comes back to within 2 cm of the truth. One observation moved by 40 pixels
// is removed with its map point (which keeps enough observers).
TEST_P(BundleAdjusterBackEnd, GlobalAdjustmentConverges) {
    const odometry::Parameters parameters = convergenceParameters(GetParam());
    maptest::SyntheticSlice s = maptest::syntheticSlice(parameters, true, true, kMapKeyFrames);
    int outlierPoint = 0;
    for (const slam::MapPoint& p : s.map->mapPoints()) {
        if (outlierPoint == 0 || s.map->observerCount(p.id) > s.map->observerCount(outlierPoint)) outlierPoint = p.id;
    }
    const int outlierKeyFrame = s.map->sortedObservers(outlierPoint)[1];
    s.map->observation(outlierKeyFrame, outlierPoint).pixels[0].x += 40;
    const util::SE3 first = s.map->keyFrame(1, false).mapPose;
    double before = 0;
    for (int k = 2; k <= kMapKeyFrames; ++k) before = std::max(before, positionError(s, k));
    ASSERT_GT(before, 0.05);

    const auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->mapOptimizer().problemAdapterType(), GetParam() ? 3 : 1);
    EXPECT_EQ(adjuster->globalBundleAdjustment(*s.map), BundleAdjuster::OPTIMIZED);
    EXPECT_TRUE(adjuster->isReferenceKeyFrame(1));
    EXPECT_EQ(s.map->keyFrame(1, false).mapPose.translation, first.translation);
    EXPECT_LT(s.map->keyFrame(1, false).mapPose.rotation.angularDistance(first.rotation), 0.006);
    for (int k = 2; k <= kMapKeyFrames; ++k) {
        EXPECT_LT(positionError(s, k), 0.02) << k;
        EXPECT_LT(s.map->keyFrame(k, false).mapPose.rotation.angularDistance(s.truePoses[k - 1].rotation), 0.006) << k;
    }
    EXPECT_EQ(adjuster->removedObservations(), 1u);
    EXPECT_EQ(adjuster->removedMapPoints(), 1u);
    EXPECT_FALSE(s.map->hasMapPoint(outlierPoint));
}

// Only the window moves: the four newest key frames, perturbed with the map
// points they see, return to the truth against the fixed older key frames,
// which stay exactly where they were.
TEST_P(BundleAdjusterBackEnd, LocalAdjustmentConverges) {
    const odometry::Parameters parameters = convergenceParameters(GetParam());
    maptest::SyntheticSlice s = maptest::syntheticSlice(parameters, false, true, kMapKeyFrames);
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    for (int k = kMapKeyFrames - 3; k <= kMapKeyFrames; ++k) {
        s.map->keyFrame(k, false).mapPose.translation += 0.05 * test::drawVector3(normal, rng);
        for (int point : s.map->observedMapPoints(k)) {
            s.map->mapPoint(point).position = s.truePoints[point - 100] + 0.1 * test::drawVector3(normal, rng);
        }
    }
    std::vector<util::SE3> older;
    for (int k = 1; k < kMapKeyFrames - 3; ++k) older.push_back(s.map->keyFrame(k, false).mapPose);

    const auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->localBundleAdjustment(*s.map, -1, nullptr), BundleAdjuster::OPTIMIZED);
    EXPECT_EQ(adjuster->lastName(), "local BA");
    EXPECT_TRUE(adjuster->isKeyFrameFixed(kMapKeyFrames - 4));
    for (int k = 1; k < kMapKeyFrames - 3; ++k) {
        EXPECT_EQ(s.map->keyFrame(k, false).mapPose.translation, older[k - 1].translation) << k;
        EXPECT_EQ(s.map->keyFrame(k, false).mapPose.rotation.coeffs(), older[k - 1].rotation.coeffs()) << k;
    }
    for (int k = kMapKeyFrames - 3; k <= kMapKeyFrames; ++k) EXPECT_LT(positionError(s, k), 0.02) << k;
    EXPECT_EQ(adjuster->removedObservations(), 0u);
}

// The window holds the SLAM's key frames fixed by their pose alone: a fixed
// key frame with a wrong velocity and accelerometer bias, in an IMU window
// at the truth, keeps its pose exactly and its IMU state returns towards the
// truth (held constant, it would freeze the window on the wrong values).
TEST_P(BundleAdjusterBackEnd, VioAdjustmentHoldsOnlyThePoseOfFixedKeyFrames) {
    odometry::Parameters parameters = convergenceParameters(GetParam());
    parameters.slam.minMapPointsPerSlice = 0;  // the IMU factors alone
    auto map = test::imuWindow(6);
    map->cameraOrCreate(0);
    const util::SE3 pose = map->keyFrame(3, false).mapPose;
    const slam::KeyFrameImuState truth = map->imuState(3);
    map->imuState(3).velocity += Eigen::Vector3d(0.3, -0.2, 0.1);
    map->imuState(3).accelerometerBias += Eigen::Vector3d(0.05, 0.0, -0.05);
    const double before = (map->imuState(3).velocity - truth.velocity).norm();

    const auto adjuster = BundleAdjuster::build(parameters);
    EXPECT_EQ(adjuster->vioBundleAdjustment(*map, {3}, nullptr), BundleAdjuster::OPTIMIZED);
    EXPECT_TRUE(adjuster->isKeyFrameFixed(3));
    EXPECT_EQ(map->keyFrame(3, false).mapPose.translation, pose.translation);
    EXPECT_LT(map->keyFrame(3, false).mapPose.rotation.angularDistance(pose.rotation), 1e-12);
    const double after = (map->imuState(3).velocity - truth.velocity).norm();
    EXPECT_LT(after, 0.1 * before);
}

INSTANTIATE_TEST_SUITE_P(BothSolvers, BundleAdjusterBackEnd, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OwnSolver" : "Ceres"; });

}  // namespace
