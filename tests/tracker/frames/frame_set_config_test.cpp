// Frame-set layout: incremental configure, equals and clone, the overlap
// modes, projection between frames and the layout's consistency checks.
#include <gtest/gtest.h>

#include "common/error_text.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "common/frame_set_fixtures.hpp"
#include "common/time_limit.hpp"

namespace {

using test::FrameSpec;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;

Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
    return T;
}

class LayoutTest : public ::testing::Test {
protected:
    void fill(FrameSet& set, const std::vector<FrameSpec>& frames) {
        set.setFromInputFrameSet(input.build(frames), nullptr);
        for (auto& frame : set.frames)
            frame->camera = test::pinhole(frame->getWidthOverride(), frame->getHeightOverride());
    }

    odometry::Parameters parameters;
    test::InputBuilder input;
    test::Calibration calibration;
};

// The front door's rule: configure the newest layout and append a clone when
// it no longer equals the one before it.
TEST_F(LayoutTest, ACloneIsKeptExactlyWhenTheLayoutChanged) {
    std::vector<std::shared_ptr<FrameSetConfig>> configs;
    configs.push_back(FrameSetConfig::build());
    const auto commit = [&](const std::vector<FrameSpec>& frames) {
        FrameSet set;
        fill(set, frames);
        FrameSetConfig& newest = *configs.back();
        calibration.configure(newest, set, parameters);
        if (configs.size() < 2 || !newest.equals(*configs[configs.size() - 2]))
            configs.push_back(FrameSetConfig::clone(newest));
    };
    commit({test::gray(), test::gray()});
    EXPECT_EQ(configs.size(), 2u);
    commit({test::gray(), test::gray()});  // same arrangement: equal content
    commit({test::gray(), test::gray()});
    EXPECT_EQ(configs.size(), 2u);
    commit({test::gray(), test::gray(), test::gray()});
    EXPECT_EQ(configs.size(), 3u);
    commit({test::gray(), test::gray(), test::gray()});
    EXPECT_EQ(configs.size(), 3u);
    commit({test::gray(80, 60), test::gray(), test::gray()});  // a new size is a change too
    EXPECT_EQ(configs.size(), 4u);
    // Every configuration but the newest is frozen with the layout it had.
    EXPECT_EQ(configs[0]->layout().entries.size(), 2u);
    EXPECT_EQ(configs[1]->layout().entries.size(), 3u);
    EXPECT_EQ(configs[1]->layout().entries[0].width, 64);
    EXPECT_EQ(configs[2]->layout().entries[0].width, 80);
    EXPECT_TRUE(configs[3]->equals(*configs[2]));
}

TEST_F(LayoutTest, CloneIsDeepAndNaNNeverComparesEqual) {
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::gray()});
    set.frames[1]->setLayoutIds({7, 8});
    calibration.configure(*config, set, parameters);
    auto copy = FrameSetConfig::clone(*config);
    EXPECT_TRUE(copy->equals(*config));
    EXPECT_EQ(copy->layout().entries[1].layoutIds, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_FALSE(copy->layout().entries[0].overlaps.empty());

    fill(set, {test::gray(), test::gray(), test::gray()});
    set.frames[1]->setLayoutIds({7, 8});
    calibration.configure(*config, set, parameters);
    EXPECT_FALSE(copy->equals(*config));
    EXPECT_EQ(copy->layout().entries.size(), 2u);

    auto withNaN = FrameSetConfig::build();
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = std::numeric_limits<double>::quiet_NaN();
    fill(set, {test::gray()});
    set.frames[0]->setImuToCamera(T);
    calibration.configure(*withNaN, set, parameters);
    EXPECT_FALSE(withNaN->equals(*withNaN));
    EXPECT_FALSE(FrameSetConfig::clone(*withNaN)->equals(*withNaN));
}

TEST_F(LayoutTest, EntriesTakeTheFramesOwnTransformOrTheirCamerasCalibration) {
    calibration.imuToCamera[0] = translation(0.1, 0, 0);
    calibration.imuToCamera[1] = translation(0.2, 0, 0);
    calibration.rollingShutters = {{0.03, true}};
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::gray()});
    Eigen::Matrix4d own = Eigen::Matrix4d::Zero();
    own(2, 1) = 1e-9;  // one non-zero element: the whole own matrix wins
    set.frames[1]->setImuToCamera(own);
    calibration.configure(*config, set, parameters);
    EXPECT_EQ(set.frames[0]->getImuToCamera(), calibration.imuToCamera[0]);
    EXPECT_EQ(set.frames[1]->getImuToCamera(), own);
    EXPECT_EQ(set.frames[0]->getRollingShutter().shutterRollTimeSeconds, 0.03);
    EXPECT_TRUE(set.frames[0]->getRollingShutter().rollingShutterLeftToRight);
    EXPECT_EQ(set.frames[1]->getRollingShutter().shutterRollTimeSeconds, 0.0);  // no record for camera 1

    // An undistorted copy takes its source frame's camera.
    set.resize(3);
    set.frames[2]->copyFrom(*set.frames[1]);
    set.frames[2]->setImuToCamera(Eigen::Matrix4d::Zero());
    set.frames[2]->setUndistorted(true);
    set.frames[2]->setSourceIndex(1);
    calibration.frameToCamera = {0, 1};  // no camera listed for position 2
    calibration.configure(*config, set, parameters);
    EXPECT_EQ(set.frames[2]->getImuToCamera(), calibration.imuToCamera[1]);
    EXPECT_EQ(set.frames[2]->getFrameIndex(), 2);
}

TEST_F(LayoutTest, ConfigureFailures) {
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::gray()});
    calibration.frameToCamera = {0};
    EXPECT_EQ(test::errorText([&] { calibration.configure(*config, set, parameters); }),
        "Quorvane error: Could not determine camera for frame at index 1.");
    EXPECT_EQ(config->layout().entries.size(), 1u);  // entries made before the failure stay
    // The frames point at no entry after a failed configure.
    EXPECT_THROW(set.frames[0]->getWidth(), std::runtime_error);

    calibration = test::Calibration();
    quorvane::InputFrame bare;  // no pixels, no size
    set.frames[1]->setFromInputFrame(bare);
    EXPECT_EQ(test::errorText([&] { calibration.configure(*config, set, parameters); }),
        "Quorvane error: Missing bitmaps and frame dimensions in Frame.");

    calibration.imuToCamera.resize(1);
    auto other = FrameSetConfig::build();
    fill(set, {test::gray(), test::gray()});
    EXPECT_THROW(calibration.configure(*other, set, parameters), std::out_of_range);
}

TEST_F(LayoutTest, ConsistencyChecks) {
    // Two undistorted image frames beside a depth frame: no single image frame
    // for the depth pair.
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::depth(), test::gray(), test::gray()});
    for (int k : {2, 3}) {
        set.frames[k]->setUndistorted(true);
        set.frames[k]->setSourceIndex(0);
    }
    EXPECT_EQ(test::errorText([&] { calibration.configure(*config, set, parameters); }), "Quorvane error: x:620");

    // A frame whose flags changed after its entry was made.
    auto stable = FrameSetConfig::build();
    fill(set, {test::gray(), test::gray()});
    calibration.configure(*stable, set, parameters);
    set.frames[1]->setUndistorted(true);
    EXPECT_EQ(test::errorText([&] { calibration.configure(*stable, set, parameters); }), "Quorvane error: x:668");
    set.frames[1]->setUndistorted(false);
    set.frames[1]->setSourceIndex(0);
    EXPECT_EQ(test::errorText([&] { calibration.configure(*stable, set, parameters); }), "Quorvane error: x:669");
    set.frames[1]->setSourceIndex(-1);
    set.frames[1]->setLayoutIds({1});
    EXPECT_EQ(test::errorText([&] { calibration.configure(*stable, set, parameters); }), "Quorvane error: x:670");
}

TEST_F(LayoutTest, DepthRoles) {
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::rgb(), test::depth(64, 48, 4)});
    calibration.configure(*config, set, parameters);
    EXPECT_EQ(config->layout().depthFeatureFrame, 1);
    EXPECT_EQ(config->layout().featureFrame, 1);
    EXPECT_FALSE(config->layout().alignedDepthPair.isSet());
    EXPECT_FALSE(config->layout().unalignedDepthPair.isSet());
    // Role indices once set stay.
    fill(set, {test::withFeatures(test::rgb(), 2), test::depth()});
    calibration.configure(*config, set, parameters);
    EXPECT_EQ(config->layout().featureFrame, 1);
}

// ---------------------------------------------------------------------------
// Overlap modes

struct OverlapCase {
    std::string name;
    int mode;
    float fraction;
    int frames;
    std::vector<std::vector<OverlapRect>> expected;  // per entry
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class OverlapModes : public LayoutTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapModes, RecordsPerEntry) {
    const OverlapCase& c = GetParam();
    parameters.tracker.frameOverlapMode = c.mode;
    parameters.tracker.frameOverlapFraction = c.fraction;
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, std::vector<FrameSpec>(static_cast<std::size_t>(c.frames), test::gray(640, 480)));
    calibration.configure(*config, set, parameters);
    const auto& entries = config->layout().entries;
    ASSERT_EQ(entries.size(), c.expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].overlaps.size(), c.expected[i].size()) << "entry " << i;
        for (std::size_t k = 0; k < c.expected[i].size(); ++k) {
            const OverlapRect& a = entries[i].overlaps[k];
            const OverlapRect& b = c.expected[i][k];
            EXPECT_EQ(a.from, b.from);
            EXPECT_EQ(a.to, b.to);
            EXPECT_FLOAT_EQ(a.x0, b.x0);
            EXPECT_FLOAT_EQ(a.y0, b.y0);
            EXPECT_FLOAT_EQ(a.x1, b.x1);
            EXPECT_FLOAT_EQ(a.y1, b.y1);
        }
    }
}

const std::vector<std::vector<OverlapRect>> kWholePair = {{{0, 1, 0, 0, 640, 480}}, {{1, 0, 0, 0, 640, 480}}};

INSTANTIATE_TEST_SUITE_P(Modes, OverlapModes,
    ::testing::Values(OverlapCase{"ModeOneNone", 1, 0.4f, 2, {{}, {}}},
        OverlapCase{"FractionZeroNone", 3, 0.0f, 2, {{}, {}}}, OverlapCase{"ModeTwoWholeImages", 2, -1, 2, kWholePair},
        OverlapCase{"FractionOneWholeImages", 0, 1, 2, kWholePair},
        OverlapCase{"ModeThreeSplit", 3, 0.4f, 2, {{{0, 1, 0, 0, 256, 480}}, {{1, 0, 384, 0, 640, 480}}}},
        OverlapCase{"ModeThreeClamped", 3, 2.0f, 2, kWholePair},
        OverlapCase{"ModeFourVertical", 4, 0.5f, 4,
            {{{0, 2, 0, 0, 640, 240}}, {{1, 3, 0, 0, 640, 240}}, {{2, 0, 0, 240, 640, 480}},
                {{3, 1, 0, 240, 640, 480}}}},
        OverlapCase{
            "PositiveFractionFirstPairOnly", 0, 0.4f, 3, {{{0, 1, 0, 0, 256, 480}}, {{1, 0, 384, 0, 640, 480}}, {}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LayoutTest, ModeThreeWithAnOddFrameCountIsARangeError) {
    parameters.tracker.frameOverlapMode = 3;
    parameters.tracker.frameOverlapFraction = 0.4f;
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::gray(), test::gray()});
    EXPECT_THROW(calibration.configure(*config, set, parameters), std::out_of_range);
}

TEST_F(LayoutTest, ASecondConfigureAddsOnlyRecordsOfTheNewFrame) {
    parameters.tracker.frameOverlapMode = 2;
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(), test::gray()});
    calibration.configure(*config, set, parameters);
    fill(set, {test::gray(), test::gray(), test::gray()});
    calibration.configure(*config, set, parameters);
    const auto& entries = config->layout().entries;
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(entries[0].overlaps.size(), 2u);
    EXPECT_EQ(entries[0].overlaps[1].to, 2u);
    ASSERT_EQ(entries[1].overlaps.size(), 2u);
    EXPECT_EQ(entries[1].overlaps[1].to, 2u);
    ASSERT_EQ(entries[2].overlaps.size(), 2u);
    EXPECT_EQ(entries[2].overlaps[0].to, 0u);
    EXPECT_EQ(entries[2].overlaps[1].to, 1u);
}

// An earlier set configured against a layout keeps its entries while a later
// set with more frames extends that layout.
TEST_F(LayoutTest, ExtendingTheLayoutKeepsEarlierSetsEntriesInPlace) {
    auto config = FrameSetConfig::build();
    FrameSet earlier, later;
    fill(earlier, {test::gray()});
    calibration.configure(*config, earlier, parameters);
    const auto& first = dynamic_cast<const tracker::FrameImpl&>(*earlier.frames[0]);
    const FrameSetConfig::FrameEntry* entry = first.entry();
    ASSERT_NE(entry, nullptr);
    for (int frames = 2; frames <= 4; ++frames) {
        fill(later, std::vector<FrameSpec>(static_cast<std::size_t>(frames), test::gray()));
        calibration.configure(*config, later, parameters);
    }
    EXPECT_EQ(first.entry(), entry);
    EXPECT_EQ(first.getFrameIndex(), 0);
    EXPECT_EQ(first.getWidth(), 64);
}

// The front door configures the next set while the odometry's worker still
// tracks an earlier one of the same layout: the earlier set keeps seeing the
// size (and the rest of the entry) it was configured with, whatever the next
// set brings, and no entry it holds is written (run under ThreadSanitizer by
// scripts/test).
TEST_F(LayoutTest, ConfiguringTheNextSetNeverChangesWhatAnEarlierSetHolds) {
    auto config = FrameSetConfig::build();
    FrameSet held;
    fill(held, {test::gray(64, 48), test::gray(64, 48)});
    calibration.configure(*config, held, parameters);
    const auto size = [](const FrameSet& set, std::size_t i) {
        return std::make_pair(set.frames[i]->getWidth(), set.frames[i]->getHeight());
    };

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread worker([&] {
        while (!done) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (size(held, i) != std::make_pair(64, 48)) return;
            }
            ++reads;
        }
    });
    while (reads == 0) std::this_thread::yield();
    FrameSet smaller, same;
    fill(smaller, {test::gray(32, 24), test::gray(64, 48)});
    calibration.configure(*config, smaller, parameters);
    fill(same, {test::gray(64, 48), test::gray(64, 48)});
    calibration.configure(*config, same, parameters);
    done = true;
    worker.join();

    EXPECT_EQ(size(held, 0), std::make_pair(64, 48));
    EXPECT_EQ(size(smaller, 0), std::make_pair(32, 24));
    EXPECT_EQ(size(smaller, 1), std::make_pair(64, 48));
    EXPECT_EQ(size(same, 0), std::make_pair(64, 48));
    EXPECT_EQ(config->layout().entries[0].width, 64) << "the layout follows the newest set";
    // An entry that did not change is shared, not copied.
    const auto entry = [](const FrameSet& set, std::size_t i) {
        return dynamic_cast<const tracker::FrameImpl&>(*set.frames[i]).entry();
    };
    EXPECT_EQ(entry(smaller, 1), entry(held, 1));
    EXPECT_NE(entry(smaller, 0), entry(held, 0));
}

// Default parameters (mode 0, fraction -1): regions from the projected edge
// midpoints at the overlap depth, checked against the pinhole closed form.
TEST_F(LayoutTest, DefaultOverlapProjectsEdgeMidpointsOfAStereoPair) {
    const double baseline = 0.1, f = 500, depth = 50;
    calibration.imuToCamera[0] = Eigen::Matrix4d::Identity();
    calibration.imuToCamera[1] = translation(-baseline, 0, 0);  // camera 1 sits at +x
    auto config = FrameSetConfig::build();
    FrameSet set;
    fill(set, {test::gray(640, 480), test::gray(640, 480)});
    calibration.configure(*config, set, parameters);
    const auto& entries = config->layout().entries;
    ASSERT_EQ(entries[0].overlaps.size(), 1u);
    ASSERT_EQ(entries[1].overlaps.size(), 1u);

    // A pixel at horizontal offset dx from the centre, on a ray of length
    // `depth`, lies at z = depth / sqrt(1 + (dx / f)^2); moving the camera by
    // b along x shifts its image by f * b / z.
    const auto shift = [&](double dx) { return f * baseline / (depth / std::sqrt(1 + (dx / f) * (dx / f))); };
    const OverlapRect& oneInZero = entries[1].overlaps[0];  // frame 1's view in frame 0
    EXPECT_EQ(oneInZero.from, 1u);
    EXPECT_EQ(oneInZero.to, 0u);
    EXPECT_NEAR(oneInZero.x0, shift(-320), 1e-3);
    EXPECT_FLOAT_EQ(oneInZero.x1, 640);  // the right midpoint leaves the image
    EXPECT_NEAR(oneInZero.y1, 480, 1e-3);
    const OverlapRect& zeroInOne = entries[0].overlaps[0];
    EXPECT_FLOAT_EQ(zeroInOne.x0, 0);  // the left midpoint leaves the image
    EXPECT_NEAR(zeroInOne.x1, 640 - shift(320), 1e-3);

    std::vector<tracker::FramePairOverlap> pairs;
    tracker::findFrameOverlaps(set, {set.frames[1].get(), nullptr, set.frames[0].get()}, pairs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].viewer, set.frames[1].get());
    EXPECT_EQ(pairs[0].other, set.frames[0].get());
    EXPECT_EQ(pairs[0].viewerPosition, 0u);
    EXPECT_EQ(pairs[0].otherPosition, 2u);
    EXPECT_FLOAT_EQ(pairs[0].x0, oneInZero.x0);
    EXPECT_EQ(pairs[1].viewerPosition, 2u);
}

TEST_F(LayoutTest, ProjectionBetweenIdenticalAndOffsetCameras) {
    auto config = FrameSetConfig::build();
    FrameSet set;
    parameters.tracker.frameOverlapMode = 1;
    fill(set, {test::gray(640, 480), test::gray(640, 480)});
    calibration.configure(*config, set, parameters);
    const Frame& a = *set.frames[0];
    const Frame& b = *set.frames[1];

    OverlapRect rect;
    EXPECT_TRUE(tracker::computeFrameOverlap(0, 1, a, b, rect, -1));
    EXPECT_EQ(rect.from, 0u);
    EXPECT_EQ(rect.to, 1u);
    EXPECT_NEAR(rect.x0, 0, 1e-6);
    EXPECT_NEAR(rect.y0, 0, 1e-6);
    EXPECT_FLOAT_EQ(rect.x1, 640);
    EXPECT_FLOAT_EQ(rect.y1, 480);

    // Distance 0 projects the from camera's centre, whatever the pixel.
    calibration.imuToCamera[0] = translation(-0.1, 0, 0);  // centre at x = 0.1
    calibration.imuToCamera[1] = translation(0, 0, 2);     // centre at z = -2
    auto offset = FrameSetConfig::build();
    calibration.configure(*offset, set, parameters);
    Eigen::Vector2d projected;
    for (const Eigen::Vector2d& pixel : {Eigen::Vector2d(10, 20), Eigen::Vector2d(600, 400)}) {
        EXPECT_TRUE(tracker::projectPixelToFrame(pixel, projected, a, b, 0));
        EXPECT_NEAR(projected.x(), 320 + 500 * 0.1 / 2, 1e-9);
        EXPECT_NEAR(projected.y(), 240, 1e-9);
    }
    // A point behind the to camera has no projection.
    calibration.imuToCamera[1] = translation(0, 0, -60);
    auto behind = FrameSetConfig::build();
    calibration.configure(*behind, set, parameters);
    EXPECT_FALSE(tracker::projectPixelToFrame(Eigen::Vector2d(320, 240), projected, a, b, 50));
    EXPECT_TRUE(std::isinf(projected.x()));
}

}  // namespace
