/*
 * Drives SyncSlamBase::optimizeMap through TestDriver, which only re-exports protected members.
 * The tests cover dispatch by kind, the call counter and the clearing of candidateMapPoints, the
 * anchor and fixed key frame choice for local adjustments, the mapPointPriority score, the
 * lastFixed memory and the calibration validator. lineDriver builds a line map with a recording
 * bundle adjuster. ScriptedAdjuster replaces that adjuster where a test needs a set status and a
 * fixed pattern, and CountingValidator counts collect() calls. Each case builds a new driver, so
 * no state carries over from one case to the next.
 */
#include "slam/slam_base/sync_slam_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "slam/bundle_adjustment/adjustment_maps.hpp"

namespace {

using slam::BundleAdjuster;

// A driver that opens the base to the tests.
class TestDriver : public slam::SyncSlamBase {
public:
    // With no factory given, the validator comes from the base; the test below expects one to
    // exist once calibrationResultPath is set.
    explicit TestDriver(
        const odometry::Parameters& parameters, const slam::CalibrationValidatorFactory& factory = nullptr)
        : SyncSlamBase("test driver", parameters, nullptr, factory) {}
    using SyncSlamBase::anchorRepeats;
    using SyncSlamBase::bundleAdjuster;
    using SyncSlamBase::calibrationValidator;
    using SyncSlamBase::candidateMapPoints;
    using SyncSlamBase::debugObservations;
    using SyncSlamBase::lastAnchor;
    using SyncSlamBase::lastFixed;
    using SyncSlamBase::map;
    using SyncSlamBase::mapPointPriority;
    using SyncSlamBase::optimizationCount;
    using SyncSlamBase::optimizeMap;
    using SyncSlamBase::parameters;
};

// Ten key frames along a line, the adjuster over the recording adapter.
std::unique_ptr<TestDriver> lineDriver(odometry::Parameters parameters, int solveResult = 0, int keyFrames = 10) {
    // Key frames lie 0.5 apart along x. The map is replaced before the adjuster is built, and
    // solveResult is passed on to recordingOptimizer; every call in this file keeps the default of
    // 0.
    auto driver = std::make_unique<TestDriver>(parameters);
    std::vector<double> x;
    for (int i = 0; i < keyFrames; ++i) x.push_back(0.5 * i);
    driver->map = batest::lineMap(x);
    maptest::RecordingAdapter* adapter = nullptr;
    driver->bundleAdjuster = BundleAdjuster::buildWithOptimizer(
        driver->parameters, batest::recordingOptimizer(driver->parameters, adapter, solveResult));
    return driver;
}

// Sets only the kind; the fixed key frames and the loop closure id stay at their defaults.
BundleAdjuster::MapOptimizationArgs request(int kind) {
    BundleAdjuster::MapOptimizationArgs args;
    args.kind = kind;
    return args;
}

// A disabled local adjustment returns SKIPPED with an empty name, yet the counter still becomes 1
// and the candidates are still cleared, so both steps happen whatever the outcome.
// globalInsteadOfLocal sends a local request to the global adjustment.
TEST(SyncSlamBase, DispatchesByKind) {
    struct Case {
        int kind;
        bool localEnabled, globalInsteadOfLocal;
        BundleAdjuster::Status status;
        const char* name;
    };
    const Case cases[] = {
        {BundleAdjuster::LOCAL, false, false, BundleAdjuster::SKIPPED, ""},
        {BundleAdjuster::LOCAL, true, false, BundleAdjuster::OPTIMIZED, "local BA"},
        {BundleAdjuster::LOCAL, true, true, BundleAdjuster::OPTIMIZED, "global BA"},
        {BundleAdjuster::GLOBAL, false, false, BundleAdjuster::OPTIMIZED, "global BA"},
        {BundleAdjuster::VIO, false, false, BundleAdjuster::OPTIMIZED, "VIO BA"},
        {BundleAdjuster::LOOP_CLOSURE, false, false, BundleAdjuster::OPTIMIZED, "loop closure BA post"},
    };
    const std::vector<int> fixed = {1, 2};
    const int stop = 4;
    for (const Case& c : cases) {
        odometry::Parameters parameters = batest::lineParameters();
        parameters.slam.localBundleAdjustmentEnabled = c.localEnabled;
        parameters.slam.globalInsteadOfLocal = c.globalInsteadOfLocal;
        auto driver = lineDriver(parameters);
        // Map point 7 is inserted as a candidate, and every kind must leave the candidate set
        // empty.
        driver->candidateMapPoints.insert(7);
        BundleAdjuster::MapOptimizationArgs args = request(c.kind);
        args.fixedKeyFrames = &fixed;
        args.loopClosureKeyFrameId = &stop;
        EXPECT_EQ(driver->optimizeMap(args), c.status) << c.name;
        EXPECT_EQ(driver->bundleAdjuster->lastName(), c.name);
        EXPECT_EQ(driver->optimizationCount, 1);
        EXPECT_TRUE(driver->candidateMapPoints.empty());
    }
}

// Kind 4 throws, but the counter has already reached 1 while the debug observations and lastFixed
// are left as they were. So the counter is raised before the kind is checked, and the books are
// only touched for a known kind.
TEST(SyncSlamBase, UnknownKindThrowsAndKeepsTheBooks) {
    auto driver = lineDriver(batest::lineParameters());
    driver->debugObservations.push_back({});
    driver->lastFixed[100] = 0;
    EXPECT_EQ(test::errorText([&] { driver->optimizeMap(request(4)); }),
        "Quorvane error: unknown kind 4 of map optimisation (local 0, global 1, VIO 2, loop closure 3 are known)");
    EXPECT_EQ(driver->debugObservations.size(), 1u);
    EXPECT_EQ(driver->lastFixed.size(), 1u);
    EXPECT_EQ(driver->optimizationCount, 1);
    // The next request refills the debug observations (the optimiser reports
    // none).
    driver->optimizeMap(request(BundleAdjuster::GLOBAL));
    EXPECT_TRUE(driver->debugObservations.empty());
}

// The anchor stays on one key frame for anchorRepeatLimit adjustments, then
// moves one key frame newer, and never lies more than localWindowSize key
// frames behind the newest. Key frames older than the anchor are fixed.
TEST(SyncSlamBase, AnchorChoice) {
    odometry::Parameters parameters = batest::lineParameters();
    parameters.slam.anchorRepeatLimit = 2;
    parameters.slam.localFixedKeyFrames = 1;
    auto driver = lineDriver(parameters);
    // Each anchor repeats twice, which matches an anchorRepeatLimit of 2.
    const std::vector<int> expected = {6, 6, 7, 7, 8, 8, 9, 9, 10, 10};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(driver->optimizeMap(request(BundleAdjuster::LOCAL)), BundleAdjuster::OPTIMIZED);
        EXPECT_EQ(driver->lastAnchor, expected[i]) << i;
        // The first fixed key frame lies just before the anchor (or the
        // window's end).
        const int firstFixed = std::max(expected[i], 7) - 1;
        EXPECT_TRUE(driver->bundleAdjuster->isKeyFrameFixed(firstFixed)) << i;
        EXPECT_FALSE(driver->bundleAdjuster->isKeyFrameFixed(firstFixed + 1)) << i;
    }
    // Ten more key frames: the anchor jumps to the window's end.
    for (int id = 11; id <= 20; ++id) {
        driver->map->createKeyFrame(id).mapPose.translation.x() = 0.5 * (id - 1);
        driver->map->linkToPreviousKeyFrame(id, id - 1);
        // Every new key frame observes map points 100..111 at their projected pixels, which ties
        // the new key frames into the map.
        for (int point = 100; point < 112; ++point) {
            driver->map->addObservation(id, point).pixels.push_back(batest::project(
                *driver->map, driver->map->keyFrame(id, false).mapPose, 0, driver->map->mapPoint(point).position));
        }
    }
    driver->optimizeMap(request(BundleAdjuster::LOCAL));
    // The anchor jumps to 16 rather than moving one key frame past 10, and its repeat count starts
    // over at 1.
    EXPECT_EQ(driver->lastAnchor, 16);
    EXPECT_EQ(driver->anchorRepeats, 1u);

    // With a repeat limit of 0 no anchor is chosen (-1), but key frame 6 is still held fixed.
    parameters.slam.anchorRepeatLimit = 0;
    auto free = lineDriver(parameters);
    free->optimizeMap(request(BundleAdjuster::LOCAL));
    EXPECT_EQ(free->lastAnchor, -1);
    EXPECT_TRUE(free->bundleAdjuster->isKeyFrameFixed(6));
}

// 100000 for the newest key frame, 10000 per pixel of the best observation,
// 1000 when not remembered as fixed, 10 per observing slice key frame, plus
// the adjustments since it was last held fixed.
TEST(SyncSlamBase, MapPointPriority) {
    auto driver = std::make_unique<TestDriver>(batest::lineParameters());
    driver->map = batest::lineMap({0, 1, 2, 3});
    // A second camera offset by -0.1 in x lets key frame 4 observe point 100 with two pixels.
    batest::addCamera(*driver->map, 1, util::SE3(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity()));
    slam::Map& map = *driver->map;
    map.observation(4, 100).pixels.push_back(
        batest::project(map, map.keyFrame(4, false).mapPose, 1, map.mapPoint(100).position));
    slam::MapSlice::Builder builder;
    builder.reset(map).addKeyFrame(2).addKeyFrame(3).addKeyFrame(4);
    // Point 100: 100000 (newest key frame) + 2 pixels × 10000 + 1000 (not remembered as fixed) + 3
    // slice key frames × 10 = 121030. Point 101 has one pixel, so 111030.
    EXPECT_EQ(driver->mapPointPriority(100, builder), 121030.0f);
    EXPECT_EQ(driver->mapPointPriority(101, builder), 111030.0f);
    driver->optimizationCount = 9;
    driver->lastFixed[100] = 4;
    // Remembered as fixed, so the 1000 is dropped; 9 - 4 = 5 adjustments are added: 100000 + 20000
    // + 30 + 5 = 120035.
    EXPECT_EQ(driver->mapPointPriority(100, builder), 120035.0f);
    builder.reset(map).addKeyFrame(1).addKeyFrame(2);
    // Without key frame 4 in the slice the newest-key-frame bonus is gone: 10000 + 1000 + 2 × 10 =
    // 11020.
    EXPECT_EQ(driver->mapPointPriority(101, builder), 11020.0f);
    // Scoring a point also records it as a candidate, so points 100 and 101 are both in the set.
    EXPECT_EQ(driver->candidateMapPoints.size(), 2u);
}

// An adjuster that scores map points 100..105 through the priority and holds
// the even ones fixed; its status is scripted.
class ScriptedAdjuster final : public BundleAdjuster {
public:
    explicit ScriptedAdjuster(slam::Map& map) : map_(map) {}
    Status status = OPTIMIZED;

    Status localBundleAdjustment(slam::Map&, int, const Priority& priority) override {
        slam::MapSlice::Builder builder;
        builder.reset(map_);
        // Only the local adjustment calls priority, so the other kinds score nothing.
        for (int id = 100; id < 106; ++id) priority(id, builder);
        return status;
    }
    Status vioBundleAdjustment(slam::Map&, const std::vector<int>&, const Priority&) override { return status; }
    Status globalBundleAdjustment(slam::Map&) override { return status; }
    Status loopClosureBundleAdjustment(slam::Map&, const int&, const Priority&) override { return status; }
    void setExternallyReferenced() override {}
    bool containsMapPoint(int) const override { return true; }
    bool isMapPointFixed(int id) const override { return id % 2 == 0; }
    bool containsKeyFrame(int) const override { return false; }
    bool isKeyFrameFixed(int) const override { return false; }
    bool isReferenceKeyFrame(int) const override { return false; }
    void noteCaller(const char*) override {}
    slam::MapOptimizer& mapOptimizer() override { return *optimizer_; }
    const slam::MapSlice& buildGlobalSlice(slam::Map&) override { return slice_; }
    const std::string& lastName() const override { return name_; }
    Status lastStatus() const override { return status; }
    std::uint32_t removedMapPoints() const override { return 0; }
    std::uint32_t removedObservations() const override { return 0; }
    const slam::MapSlice& lastSlice() const override { return slice_; }

private:
    slam::Map& map_;
    odometry::Parameters parameters_;
    // parameters_ is declared before optimizer_ and is therefore initialized first; swapping the
    // two members would build the optimizer from parameters that are not yet constructed.
    std::unique_ptr<slam::MapOptimizer> optimizer_ = slam::MapOptimizer::build(parameters_, 1);
    slam::MapSlice slice_;
    std::string name_;
};

class CountingValidator final : public slam::OptimizedCalibrationValidator {
public:
    explicit CountingValidator(int& count) : count_(count) {}
    void collect(const slam::Map&) override { ++count_; }
    bool validateAndSave() override { return false; }

private:
    int& count_;
};

// Fixed candidates are remembered with the call count, other entries are
// forgotten; a failed adjustment changes nothing. The validator collects
// after successful adjustments only.
TEST(SyncSlamBase, BookkeepingAndValidator) {
    odometry::Parameters parameters = batest::lineParameters();
    parameters.slam.calibrationResultPath = "calibration-result.json";
    EXPECT_NE(TestDriver{parameters}.calibrationValidator, nullptr);  // the engine's own validator
    int collected = 0;
    TestDriver driver(
        parameters, [&](const odometry::Parameters&) { return std::make_unique<CountingValidator>(collected); });
    driver.map = batest::lineMap({0, 1, 2});
    auto adjuster = std::make_unique<ScriptedAdjuster>(*driver.map);
    ScriptedAdjuster& scripted = *adjuster;
    driver.bundleAdjuster = std::move(adjuster);
    // Point 999 is never scored, so the first adjustment drops it.
    driver.lastFixed[999] = 0;

    EXPECT_EQ(driver.optimizeMap(request(BundleAdjuster::LOCAL)), BundleAdjuster::OPTIMIZED);
    const absl::flat_hash_map<std::int32_t, std::int32_t> afterFirst = {{100, 1}, {102, 1}, {104, 1}};
    EXPECT_EQ(driver.lastFixed, afterFirst);
    EXPECT_EQ(collected, 1);

    scripted.status = BundleAdjuster::FAILED;
    EXPECT_EQ(driver.optimizeMap(request(BundleAdjuster::LOCAL)), BundleAdjuster::FAILED);
    EXPECT_EQ(driver.lastFixed, afterFirst);
    EXPECT_EQ(collected, 1);

    scripted.status = BundleAdjuster::SKIPPED;
    EXPECT_EQ(driver.optimizeMap(request(BundleAdjuster::LOCAL)), BundleAdjuster::SKIPPED);
    EXPECT_EQ(driver.lastFixed, (absl::flat_hash_map<std::int32_t, std::int32_t>{{100, 3}, {102, 3}, {104, 3}}));
    EXPECT_EQ(collected, 1);
    // A global adjustment scores nothing: the memory empties.
    EXPECT_EQ(driver.optimizeMap(request(BundleAdjuster::GLOBAL)), BundleAdjuster::SKIPPED);
    EXPECT_TRUE(driver.lastFixed.empty());
}

}  // namespace
