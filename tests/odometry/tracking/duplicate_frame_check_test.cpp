// The duplicate-frame check on sequences of frame sets: repeated sets are
// dropped unless the time gap has grown, frozen cameras are forgotten or
// reset, and layout changes (also to more cameras) pass.
#include <gtest/gtest.h>

#include <vector>

#include "common/frame_set_fixtures.hpp"
#include "common/rendered_rig.hpp"
#include "common/test_images.hpp"
#include "odometry/tracking/duplicate_frame_check.hpp"

namespace {

using odometry::DuplicateFrameCheck;

class DuplicateFrameCheckTest : public ::testing::Test {
protected:
    DuplicateFrameCheckTest() : maker_(test::PinholeRig::stereo(), parameters_) {
        for (unsigned seed = 1; seed <= 8; ++seed) images_.push_back(test::texture(160, 120, seed));
    }

    // A frame set of fresh copies of the given images (never the same pixel
    // buffers), plus noise well below the tolerance.
    std::shared_ptr<tracker::FrameSet> set(const std::vector<int>& images, double time) {
        std::vector<cv::Mat> copies;
        for (int i : images) {
            cv::Mat copy = images_.at(i).clone();
            copy.at<uchar>(5, 5) ^= 1;
            copies.push_back(copy);
        }
        return maker_.make(copies, time, number_++);
    }

    // Runs the check and returns whether the set passed; frozen cameras are
    // appended to `forgotten_`.
    bool check(const std::shared_ptr<tracker::FrameSet>& frameSet) {
        if (!check_) check_ = DuplicateFrameCheck::build(parameters_);
        return check_->check(frameSet, [this](int camera) { forgotten_.push_back(camera); });
    }
    bool check(const std::vector<int>& images, double time) { return check(set(images, time)); }

    // The first sets of a layout: the first passes, the second only sizes
    // the stored pyramids, the third stores them.
    void warmUp(const std::vector<int>& images, double time) {
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(check(images, time + 0.05 * k));
    }

    odometry::Parameters parameters_;
    test::FrameSetMaker maker_;
    std::vector<cv::Mat> images_;
    std::unique_ptr<DuplicateFrameCheck> check_;
    std::vector<int> forgotten_;
    int number_ = 0;
};

// Identical stereo sets are dropped until more than 0.3 s have passed since
// the last kept one; that one passes with every camera counted as changed,
// so none counts as frozen, and says it was kept unchanged.
TEST_F(DuplicateFrameCheckTest, RepeatedSetsAreDroppedUntilTheGapGrows) {
    warmUp({0, 1}, 0.0);  // last kept at 0.1
    EXPECT_FALSE(check_->keptUnchanged());
    EXPECT_FALSE(check({0, 1}, 0.15));
    EXPECT_FALSE(check({0, 1}, 0.39));
    EXPECT_TRUE(check({0, 1}, 0.45));
    EXPECT_TRUE(check_->keptUnchanged()) << "kept by the gap alone";
    EXPECT_FALSE(check({0, 1}, 0.50));
    EXPECT_TRUE(check({2, 3}, 0.55));
    EXPECT_FALSE(check_->keptUnchanged());
    EXPECT_TRUE(forgotten_.empty());

    // Without the gap rule every repeat is dropped.
    parameters_.tracker.maxDuplicateFrameGap = 0;
    EXPECT_FALSE(check({2, 3}, 5.0));
}

// A camera whose image did not change while the other's did is forgotten at
// once with the default timeout of 0; with a timeout only after that long;
// with a negative timeout never. With allowMissingFrames its frame is reset
// instead.
TEST_F(DuplicateFrameCheckTest, FrozenCamerasAreForgottenOrReset) {
    struct Case {
        double timeout;
        bool allowMissing;
        std::vector<int> forgottenAt2;  // after 0.15 s and 0.2 s of camera 1 frozen
        std::vector<int> forgottenAt4;  // after 0.3 s
    };
    for (const Case& c : {Case{0.0, false, {1, 1}, {1, 1, 1}}, Case{0.25, false, {}, {1}}, Case{-1.0, false, {}, {}},
             Case{0.0, true, {}, {}}}) {
        SCOPED_TRACE(testing::Message() << c.timeout << " " << c.allowMissing);
        parameters_.tracker.frozenCameraTimeout = c.timeout;
        parameters_.tracker.allowMissingFrames = c.allowMissing;
        check_.reset();
        forgotten_.clear();
        warmUp({0, 1}, 0.0);  // camera 1 last changed at 0.1
        EXPECT_TRUE(check({2, 1}, 0.25));
        std::shared_ptr<tracker::FrameSet> frozen = set({3, 1}, 0.3);
        EXPECT_TRUE(check(frozen));
        EXPECT_EQ(forgotten_, c.forgottenAt2);
        // With allowMissingFrames the frozen camera's frame goes; the other
        // stays.
        EXPECT_EQ(frozen->frames[1]->isValid(), !(c.allowMissing));
        EXPECT_TRUE(frozen->frames[0]->isValid());
        EXPECT_TRUE(check({4, 1}, 0.4));
        EXPECT_EQ(forgotten_, c.forgottenAt4);
    }
}

// More cameras than before: the set with the new layout passes, then every
// camera, the new one included, has a change time, and a frozen new camera
// is forgotten like any other.
TEST_F(DuplicateFrameCheckTest, LayoutWithMoreCamerasIsFollowed) {
    warmUp({0}, 0.0);
    EXPECT_FALSE(check({0}, 0.15));
    EXPECT_TRUE(check({1, 5}, 0.2));  // two image frames now: passes
    EXPECT_TRUE(check({2, 5}, 0.25));
    EXPECT_TRUE(forgotten_.empty());
    EXPECT_TRUE(check({3, 5}, 0.3));
    EXPECT_EQ(forgotten_, std::vector<int>{1});
    EXPECT_FALSE(check({3, 5}, 0.35));
}

// A new picture without texture counts as unchanged when the texture check
// is on.
TEST_F(DuplicateFrameCheckTest, TexturelessPicturesCountAsUnchangedWithTheTextureCheck) {
    for (const bool textureCheck : {false, true}) {
        parameters_.tracker.duplicateFrameTextureCheck = textureCheck;
        check_.reset();
        images_.push_back(cv::Mat(120, 160, CV_8UC1, cv::Scalar(90)));
        const int blank = static_cast<int>(images_.size()) - 1;
        warmUp({0, 1}, 0.0);
        EXPECT_EQ(check({blank, blank}, 0.15), !textureCheck);
    }
}

// Sets of caller-given features and sets of derived frames always pass and
// leave the check's state alone.
TEST_F(DuplicateFrameCheckTest, FeatureAndDerivedFrameSetsAlwaysPass) {
    warmUp({0, 1}, 0.0);

    test::InputBuilder input;
    auto features = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    features->setFromInputFrameSet(input.build({test::withFeatures(test::gray(), 3)}, 0.15), config);
    test::Calibration(1).configure(*config, *features, parameters_);
    ASSERT_TRUE(features->hasFeatureFrame());

    odometry::Parameters orb = parameters_;
    orb.tracker.computeOrbDescriptors = true;
    test::FrameSetMaker orbMaker(test::PinholeRig::stereo(), orb);
    std::shared_ptr<tracker::FrameSet> derived = orbMaker.make({images_[0], images_[1]}, 0.2, 0);
    ASSERT_TRUE(derived->usesDerivedFrames());
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(check(features));
        EXPECT_TRUE(check(derived));
    }
    // The image sets go on as before: a repeat is still a repeat.
    EXPECT_FALSE(check({0, 1}, 0.25));
}

// Sets of legacy tracker images: one flag per image of the previous set, by
// the images' own change test; an image the new set lacks counts as changed.
TEST_F(DuplicateFrameCheckTest, LegacyImagesUseTheirOwnChangeTest) {
    class Image : public test::StandInImage {
    public:
        explicit Image(bool differs) : StandInImage(16, 16), differs_(differs) {}
        bool differsFrom(tracker::Image&) override { return differs_; }

    private:
        bool differs_;
    };
    auto legacy = [](double time, std::shared_ptr<tracker::Image> a, std::shared_ptr<tracker::Image> b) {
        auto s = std::make_shared<tracker::FrameSet>();
        s->time = time;
        s->trackerImages = {std::move(a), std::move(b)};
        return s;
    };
    EXPECT_TRUE(check(legacy(0.0, std::make_shared<Image>(false), std::make_shared<Image>(false))));
    EXPECT_FALSE(check(legacy(0.05, std::make_shared<Image>(false), std::make_shared<Image>(false))));
    // The dropped set started the change times.
    EXPECT_TRUE(check(legacy(0.1, std::make_shared<Image>(false), std::make_shared<Image>(true))));
    EXPECT_EQ(forgotten_, std::vector<int>{0});  // image 0 did not change
    EXPECT_TRUE(check(legacy(0.15, std::make_shared<Image>(true), nullptr)));
    EXPECT_EQ(forgotten_, std::vector<int>{0});
}

}  // namespace
