// The tracker front: history, track ids and ages, pruning, quota, adoption,
// variant choice and its errors. Caller-given features put tracks exactly
// where a test needs them; the rendered stereo rig gives image tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/error_text.hpp"
#include "common/rendered_rig.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;
using tracker::Tracker;

// A feature frame of caller-given features (id -> pixel) on a blank image.
class FeatureSets {
public:
    std::shared_ptr<tracker::FrameSet> make(const std::vector<std::pair<int, Feature::Point>>& features, double time,
        const odometry::Parameters& parameters) {
        lists_.emplace_back();
        for (const auto& [id, p] : features) lists_.back().push_back({id, {p.x, p.y}});
        quorvane::InputFrame f;
        f.data = blank_.data;
        f.width = blank_.cols;
        f.height = blank_.rows;
        f.colorFormat = quorvane::ColorFormat::GRAY;
        f.features = lists_.back().empty() ? nullptr : lists_.back().data();
        f.featureCount = lists_.back().size();
        quorvane::InputFrameSet input;
        input.frames = &f;
        input.frameCount = 1;
        input.time = time;
        auto set = std::make_shared<tracker::FrameSet>();
        set->setFromInputFrameSet(input, config_);
        set->frames[0]->camera = test::pinhole(blank_.cols, blank_.rows, 400);
        test::Calibration(1).configure(*config_, *set, parameters);
        set->frameNumber = number_++;
        return set;
    }

private:
    cv::Mat blank_ = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
    std::deque<std::vector<quorvane::MonocularFeature>> lists_;
    int number_ = 0;
};

std::vector<std::pair<int, Feature::Point>> grid(int first, int count) {
    std::vector<std::pair<int, Feature::Point>> out;
    for (int k = 0; k < count; ++k) out.push_back({first + k, {40.0f + 45 * (k % 12), 40.0f + 45 * (k / 12)}});
    return out;
}

std::map<int, Feature> byExternalId(const std::vector<Feature>& output) {
    std::map<int, Feature> out;
    for (const Feature& f : output) out[f.externalId] = f;
    return out;
}

// Caller-given features through the front: no geometric rejection (one
// camera without the 2-D models), a fixed minimum distance of 0.
class PreTrackedFrontTest : public ::testing::Test {
protected:
    PreTrackedFrontTest() {
        parameters_.tracker.useRelativePoseModel = false;
        parameters_.tracker.dynamicFeatureDistance = false;
        parameters_.tracker.minFeatureDistanceFraction = 0;
    }

    void step(const std::vector<std::pair<int, Feature::Point>>& features, bool debug = false) {
        if (!tracker_) tracker_ = Tracker::build(parameters_);
        std::shared_ptr<tracker::FrameSet> set = sets_.make(features, time_, parameters_);
        time_ += 0.1;
        if (debug) set->trackerDebug = std::make_unique<tracker::TrackerDebug>();
        tracker_->process({set, &noOverlaps_, &predictor_, nullptr}, output_);
        last_ = set;
    }

    odometry::Parameters parameters_;
    FeatureSets sets_;
    std::unique_ptr<Tracker> tracker_;
    std::vector<tracker::OverlapRect> noOverlaps_;
    tracker::FlowPredictor predictor_ = [](const std::vector<Feature::Point>& p, const std::vector<std::int32_t>&,
                                            const tracker::Frame*, const tracker::Frame*, int, int,
                                            std::vector<Feature::Point>& out) { out = p; };
    std::vector<Feature> output_;
    std::shared_ptr<tracker::FrameSet> last_;
    double time_ = 0;
};

// The first frame set only starts the history (output untouched), the
// second detects (empty output), the third outputs the tracks with ids 1..n
// and age 1; ages grow by one per frame up to the trail length.
TEST_F(PreTrackedFrontTest, HistoryDetectionThenTracksWithAges) {
    parameters_.odometry.cameraTrailLength = 3;
    output_ = {Feature()};
    step(grid(100, 10));
    ASSERT_EQ(output_.size(), 1u);  // untouched
    step(grid(100, 10));
    EXPECT_TRUE(output_.empty());
    for (int frame = 0; frame < 4; ++frame) {
        step(grid(100, 10));
        ASSERT_EQ(output_.size(), 10u);
        std::set<int> ids;
        for (const Feature& f : output_) {
            ids.insert(f.id);
            EXPECT_EQ(f.age, std::min(frame + 1, 3));
            EXPECT_EQ(f.frameNumber, last_->frameNumber);
            EXPECT_EQ(f.pixel[0].x, grid(100, 10)[f.externalId - 100].second.x);
        }
        EXPECT_EQ(*ids.begin(), 1);
        EXPECT_EQ(*ids.rbegin(), 10);
    }
}

// A caller id missing for one frame ends its track; when it returns it is a
// new track. New ids are adopted in a shuffled order. An empty list leaves
// the tracks as they were; of two entries with one id the later counts.
TEST_F(PreTrackedFrontTest, CallerIdsMapOntoTracks) {
    step(grid(0, 30));
    step(grid(0, 30));
    step(grid(0, 30));
    std::map<int, Feature> before = byExternalId(output_);
    // Adoption order of ids 1..30 follows the shuffled list, not the list.
    std::vector<int> order(30);
    for (const auto& [external, f] : before) order[f.id - 1] = external;
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));

    std::vector<std::pair<int, Feature::Point>> without5 = grid(0, 30);
    without5.erase(without5.begin() + 5);
    step(without5);
    EXPECT_EQ(output_.size(), 29u);
    EXPECT_EQ(byExternalId(output_).count(5), 0u);
    step(grid(0, 30));  // 5 is proposed again and adopted
    step(grid(0, 30));
    std::map<int, Feature> after = byExternalId(output_);
    ASSERT_EQ(after.count(5), 1u);
    EXPECT_EQ(after[5].id, 31);
    EXPECT_EQ(after[6].id, before[6].id);

    step({});  // nothing given: tracks keep their positions
    EXPECT_EQ(output_.size(), 30u);
    std::vector<std::pair<int, Feature::Point>> moved = grid(0, 30);
    moved.push_back({7, {333, 222}});
    step(moved);
    EXPECT_EQ(byExternalId(output_)[7].pixel[0].x, 333.0f);
}

// Two tracks of one camera 1 px apart are duplicates even with a minimum
// distance of 0 (floor 2 px^2): the younger goes. Removed duplicates and
// removed tracks are not counted as ended by the statistics; lost ones are.
TEST_F(PreTrackedFrontTest, DuplicatesRemovalAndStatistics) {
    parameters_.tracker.trackStatistics = true;
    step({{1, {100, 100}}});
    step({{1, {100, 100}}});
    step({{1, {100, 100}}});
    step({{1, {100, 100}}, {2, {101, 100}}, {3, {300, 300}}});  // 2 and 3 adopted
    step({{1, {100, 100}}, {2, {101, 100}}, {3, {300, 300}}}, true);
    std::map<int, Feature> now = byExternalId(output_);
    EXPECT_EQ(now.count(1), 1u);
    EXPECT_EQ(now.count(2), 0u);
    EXPECT_EQ(now.count(3), 1u);
    ASSERT_TRUE(last_->trackerDebug->statisticsReport);
    EXPECT_EQ(last_->trackerDebug->statisticsReport->endTotal.sum(), 0.0);

    tracker_->removeTrack(now[3].id);
    step({{1, {116, 100}}, {3, {300, 300}}});       // 1 moves 16 px
    EXPECT_EQ(byExternalId(output_).count(3), 0u);  // gone in the next call
    step({{3, {300, 300}}}, true);                  // 1 is lost: it ended after 16 px
    EXPECT_EQ(byExternalId(output_).count(1), 0u);
    EXPECT_DOUBLE_EQ(last_->trackerDebug->statisticsReport->endTotal.sum(), 4.0);
}

// With maxTracks live tracks nothing new is adopted; room opens as tracks end.
TEST_F(PreTrackedFrontTest, QuotaLimitsAdoption) {
    parameters_.tracker.maxTracks = 5;
    step(grid(0, 8));
    step(grid(0, 8));
    step(grid(0, 8));
    EXPECT_EQ(output_.size(), 5u);
    step(grid(0, 8));
    EXPECT_EQ(output_.size(), 5u);
    std::set<int> ids;
    for (const Feature& f : output_) ids.insert(f.id);
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4, 5}));
    // Drop two tracked ids: two of the others take their place next frame.
    std::vector<std::pair<int, Feature::Point>> fewer;
    for (const auto& e : grid(0, 8)) {
        if (e.first != byExternalId(output_).begin()->first && e.first != byExternalId(output_).rbegin()->first) {
            fewer.push_back(e);
        }
    }
    step(fewer);
    EXPECT_EQ(output_.size(), 3u);
    step(fewer);
    EXPECT_EQ(output_.size(), 5u);
}

// Reset forgets everything: the next frame set starts the history again and
// ids start at 1.
TEST_F(PreTrackedFrontTest, ResetStartsOver) {
    step(grid(0, 4));
    step(grid(0, 4));
    step(grid(0, 4));
    ASSERT_EQ(output_.size(), 4u);
    tracker_->reset();
    output_ = {Feature()};
    step(grid(50, 3));
    EXPECT_EQ(output_.size(), 1u);
    step(grid(50, 3));
    step(grid(50, 3));
    ASSERT_EQ(output_.size(), 3u);
    for (const Feature& f : output_) EXPECT_LE(f.id, 3);
}

// Features of a frame set whose image 0 is a pre-tracked image are never
// deduplicated.
TEST_F(PreTrackedFrontTest, PreTrackedImagesAreNotDeduplicated) {
    class PreTrackedImage : public test::StandInImage {
    public:
        PreTrackedImage() : StandInImage(8, 8) {}
        bool isPreTracked() const override { return true; }
    };
    const std::vector<std::pair<int, Feature::Point>> close = {{1, {100, 100}}, {2, {100.5f, 100}}};
    for (int k = 0; k < 4; ++k) {
        if (!tracker_) tracker_ = Tracker::build(parameters_);
        std::shared_ptr<tracker::FrameSet> set = sets_.make(close, time_, parameters_);
        time_ += 0.1;
        set->trackerImages[0] = std::make_shared<PreTrackedImage>();
        tracker_->process({set, &noOverlaps_, &predictor_, nullptr}, output_);
    }
    EXPECT_EQ(output_.size(), 2u);
}

// Rendered stereo frames through the multi-camera variant.
class ImageFrontTest : public ::testing::Test {
protected:
    ImageFrontTest() : rig_(test::PinholeRig::stereo()), plane_(test::TexturedPlane::tilted()) {}

    std::shared_ptr<tracker::FrameSet> render(int k, int cameras = 2) {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.translation() = Eigen::Vector3d(0.01 * k, 0.004 * k, 0.01 * k);
        std::vector<cv::Mat> images;
        for (int c = 0; c < cameras; ++c) images.push_back(rig_.render(plane_, c, pose));
        return maker().make(images, 0.05 * k, k);
    }
    test::FrameSetMaker& maker() {
        if (!maker_) maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
        return *maker_;
    }
    void process(Tracker& t, const std::shared_ptr<tracker::FrameSet>& set, std::vector<Feature>& out) {
        if (overlaps_.empty()) overlaps_ = test::FrameSetMaker::overlaps(*set);
        t.process({set, &overlaps_, &function_, nullptr}, out);
    }

    odometry::Parameters parameters_;
    test::PinholeRig rig_;
    test::TexturedPlane plane_;
    std::unique_ptr<test::FrameSetMaker> maker_;
    std::vector<tracker::OverlapRect> overlaps_;
    test::ConstantDepthPredictor predictor_;
    tracker::FlowPredictor function_ = predictor_.function();
};

// Records the new features handed to the visualiser.
struct NewFeatureRecorder : tracker::TrackerVisualizer {
    void trackedFeatures(const tracker::FrameSet&, const std::vector<Feature>&) override { ++tracked; }
    void newFeatures(const tracker::FrameSet&, const std::vector<Feature>& features) override { last = features; }
    int tracked = 0;
    std::vector<Feature> last;
};

// With mono tracks allowed, stereo candidates are adopted before mono ones
// even when the room is smaller than the candidates.
TEST_F(ImageFrontTest, StereoCandidatesFirst) {
    parameters_.tracker.maxTracks = 12;
    parameters_.tracker.visualizeTrackerFeatures = true;
    // Camera 0 overlaps only the right half of camera 1, where camera 0's
    // strongest corners lie; camera 1 finds mono corners in its left half.
    overlaps_ = {{0, 1, rig_.width / 2.0f, 0, static_cast<float>(rig_.width), static_cast<float>(rig_.height)}};
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    NewFeatureRecorder recorder;
    t->setVisualizer(&recorder);
    std::vector<Feature> out;
    process(*t, render(0), out);
    process(*t, render(1), out);
    int adopted = 0, stereo = 0, stereoAdopted = 0, mono = 0;
    for (const Feature& f : recorder.last) {
        if (!Feature::isValid(f.status[0])) continue;
        const bool isStereo = Feature::isValid(f.status[1]);
        stereo += isStereo;
        mono += !isStereo;
        adopted += f.id >= 0;
        stereoAdopted += isStereo && f.id >= 0;
    }
    EXPECT_EQ(adopted, 12);
    EXPECT_GT(stereo, 5);
    EXPECT_EQ(stereoAdopted, std::min(stereo, 12));
    EXPECT_GT(mono, 12 - stereoAdopted);  // more mono candidates than the room left
    EXPECT_EQ(recorder.tracked, 1);
}

// Mono tracks are capped at a quarter of maxTracks once there are two
// cameras.
TEST_F(ImageFrontTest, MonoTracksAreCapped) {
    parameters_.tracker.maxTracks = 80;
    // A small overlap: most features are mono.
    overlaps_ = {{0, 1, rig_.width * 0.9f, 0, static_cast<float>(rig_.width), static_cast<float>(rig_.height)}};
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    std::vector<Feature> out;
    int mostMono = 0;
    for (int k = 0; k < 5; ++k) {
        process(*t, render(k), out);
        int mono = 0;
        for (const Feature& f : out) mono += !Feature::isValid(f.status[1]);
        EXPECT_LE(mono, 20) << k;
        mostMono = std::max(mostMono, mono);
    }
    EXPECT_EQ(mostMono, 20);  // the cap binds
}

// A missing second frame is an error unless frame sets may lack frames.
TEST_F(ImageFrontTest, MissingFrameIsRefusedUnlessAllowed) {
    for (const bool allow : {false, true}) {
        parameters_.tracker.allowMissingFrames = allow;
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        std::vector<Feature> out;
        process(*t, render(0), out);
        process(*t, render(1), out);
        std::shared_ptr<tracker::FrameSet> lacking = render(2, 1);
        if (allow) {
            EXPECT_NO_THROW(process(*t, lacking, out));
            EXPECT_FALSE(out.empty());
        } else {
            EXPECT_EQ(test::errorText([&] { process(*t, lacking, out); }),
                "Quorvane error: Missing VIO frame for camera #1 (out of 2).");
        }
    }
}

// More VIO frames than before restart the tracker (ids from 1 again); fewer
// do not.
TEST_F(ImageFrontTest, GrowingCameraCountResets) {
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    std::vector<Feature> out;
    process(*t, render(0, 1), out);
    process(*t, render(1, 1), out);
    process(*t, render(2, 1), out);
    ASSERT_FALSE(out.empty());
    int largest = 0;
    for (const Feature& f : out) largest = std::max(largest, f.id);
    EXPECT_GT(largest, 50);

    out = {Feature()};
    process(*t, render(3, 2), out);  // reset: history only
    ASSERT_EQ(out.size(), 1u);
    process(*t, render(4, 2), out);
    process(*t, render(5, 2), out);
    ASSERT_FALSE(out.empty());
    int smallest = 1 << 30;
    largest = 0;
    for (const Feature& f : out) {
        smallest = std::min(smallest, f.id);
        largest = std::max(largest, f.id);
    }
    EXPECT_LE(smallest, 5);
    EXPECT_LE(largest, parameters_.tracker.maxTracks);

    // A layout of one camera: fewer VIO frames, no reset, the tracks go on.
    test::FrameSetMaker mono(test::PinholeRig::mono(), parameters_);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = Eigen::Vector3d(0.06, 0.024, 0.06);
    process(*t, mono.make({rig_.render(plane_, 0, pose)}, 0.3, 6), out);
    ASSERT_FALSE(out.empty());
    int continued = 0;
    for (const Feature& f : out) continued += f.id <= largest && f.age > 1;
    EXPECT_GT(continued, static_cast<int>(out.size()) / 2);
}

// The same input gives the same tracks from two trackers.
TEST_F(ImageFrontTest, RepeatableTracks) {
    std::vector<std::vector<Feature>> runs[2];
    for (auto& run : runs) {
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        for (int k = 0; k < 5; ++k) {
            std::vector<Feature> out;
            process(*t, render(k), out);
            run.push_back(out);
        }
    }
    for (std::size_t k = 2; k < 5; ++k) {
        ASSERT_EQ(runs[0][k].size(), runs[1][k].size());
        ASSERT_FALSE(runs[0][k].empty());
        for (std::size_t i = 0; i < runs[0][k].size(); ++i) {
            EXPECT_EQ(runs[0][k][i].id, runs[1][k][i].id);
            EXPECT_EQ(runs[0][k][i].pixel[0].x, runs[1][k][i].pixel[0].x);
            EXPECT_EQ(runs[0][k][i].status[1], runs[1][k][i].status[1]);
        }
    }
}

// Variant choice: caller-given features before depth pairs before images
// before legacy tracker images; a frame set that fits none changes nothing.
// The errors of the choice.
TEST_F(ImageFrontTest, VariantChoiceAndItsErrors) {
    const cv::Mat image = rig_.render(plane_, 0, Eigen::Isometry3d::Identity());
    const cv::Mat depth = rig_.renderDepth(plane_, 0, Eigen::Isometry3d::Identity());

    // A depth pair is tracked by the RGB-D variant (not as two image frames,
    // which would refuse the 16-bit depth image).
    {
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        test::FrameSetMaker pairs(test::PinholeRig::stereo(), parameters_);
        std::vector<Feature> out;
        for (int k = 0; k < 3; ++k) {
            std::shared_ptr<tracker::FrameSet> set = pairs.make({image, depth}, 0.1 * k, k);
            ASSERT_TRUE(set->hasAlignedDepthPair());
            EXPECT_NO_THROW(t->process({set, &overlaps_, &function_, nullptr}, out));
        }
        EXPECT_FALSE(out.empty());
        parameters_.tracker.allowMissingFrames = true;
        std::unique_ptr<Tracker> refusing = Tracker::build(parameters_);
        EXPECT_EQ(test::errorText([&] {
            refusing->process({pairs.make({image, depth}, 1, 9), &overlaps_, &function_, nullptr}, out);
        }),
            "Quorvane error: x:294");
        parameters_.tracker.allowMissingFrames = false;
    }

    // A 16-bit image frame is refused, on every call.
    {
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        test::InputBuilder input;
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
        std::vector<Feature> out;
        for (int k = 0; k < 2; ++k) {
            auto set = std::make_shared<tracker::FrameSet>();
            set->setFromInputFrameSet(input.build({{64, 48, quorvane::ColorFormat::GRAY16, false, true, 0}}), config);
            test::Calibration(1).configure(*config, *set, parameters_);
            ASSERT_TRUE(set->hasImageFrames());
            EXPECT_EQ(test::errorText([&] {
                t->process({set, &overlaps_, &function_, nullptr}, out);
            }),
                "Quorvane error: Tracker does not support 16 bit images.");
        }
    }

    // Legacy tracker images with allowMissingFrames are refused; a frame set
    // of nothing trackable leaves the output alone.
    {
        parameters_.tracker.allowMissingFrames = true;
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        test::InputBuilder input;
        auto set = std::make_shared<tracker::FrameSet>();
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
        set->setFromInputFrameSet(input.build({test::noData(64, 48)}), config);
        std::vector<Feature> out = {Feature()};
        test::Calibration(1).configure(*config, *set, parameters_);
        EXPECT_NO_THROW(t->process({set, &overlaps_, &function_, nullptr}, out));
        EXPECT_EQ(out.size(), 1u);

        auto legacy = std::make_shared<tracker::FrameSet>();
        std::shared_ptr<tracker::FrameSetConfig> legacyConfig = tracker::FrameSetConfig::build();
        legacy->setFromInputFrameSet(input.build({test::noData(64, 48)}), legacyConfig);
        legacy->trackerImages[0] = std::make_shared<test::StandInImage>(64, 48);
        test::Calibration(1).configure(*legacyConfig, *legacy, parameters_);
        ASSERT_TRUE(legacy->hasStereoFeatureFrames());
        EXPECT_EQ(test::errorText([&] {
            t->process({legacy, &overlaps_, &function_, nullptr}, out);
        }),
            "Quorvane error: x:307");
        parameters_.tracker.allowMissingFrames = false;
    }
}

}  // namespace
