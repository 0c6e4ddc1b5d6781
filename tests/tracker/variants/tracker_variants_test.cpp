// The RGB-D and legacy two-image variants through the tracker front, on a
// rendered camera with known geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/image_test_support.hpp"
#include "common/rendered_rig.hpp"
#include "common/test_images.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/sources/image_factory.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;

using tracker::Tracker;

Eigen::Isometry3d poseAt(int k) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::AngleAxisd(0.004 * k, Eigen::Vector3d::UnitY()).toRotationMatrix();
    pose.translation() = Eigen::Vector3d(0.012 * k, -0.005 * k, 0.02 * k);
    return pose;
}

class VariantTest : public ::testing::Test {
protected:
    VariantTest() : plane_(test::TexturedPlane::tilted()) {}

    tracker::Tracker::Input input(const std::shared_ptr<tracker::FrameSet>& set) {
        return {set, &noOverlaps_, &function_, nullptr};
    }

    odometry::Parameters parameters_;
    test::TexturedPlane plane_;
    std::vector<tracker::OverlapRect> noOverlaps_;
    test::ConstantDepthPredictor predictor_;
    tracker::FlowPredictor function_ = predictor_.function();
};

// A colour camera with an aligned depth image of the same camera.
class RgbdTest : public VariantTest {
protected:
    RgbdTest() {
        rig_.imu_p_camera = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
        maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
    }

    // Colour and depth of pose k; the depth has a hole (no depth) over the
    // right quarter of the image.
    std::shared_ptr<tracker::FrameSet> make(int k) {
        cv::Mat depth = rig_.renderDepth(plane_, 0, poseAt(k));
        depth(cv::Rect(rig_.width * 3 / 4, 0, rig_.width / 4, rig_.height)).setTo(0);
        std::shared_ptr<tracker::FrameSet> set = maker_->make({rig_.render(plane_, 0, poseAt(k)), depth}, 0.1 * k, k);
        std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::build(parameters_);
        const Eigen::Matrix4d imuToCamera = rig_.imuToCamera(0);
        depthFrame->reset(rig_.width, rig_.height, 0.001, true, set->frames[0]->camera, set->frames[1]->camera,
            &imuToCamera, &imuToCamera);
        depthFrame->setDepth(set->frames[1]->bitmap, nullptr);
        set->frames[1]->depthFrame = depthFrame;
        return set;
    }

    test::PinholeRig rig_;
    std::unique_ptr<test::FrameSetMaker> maker_;
};

// The second observation is the colour pixel's point seen by the depth
// camera: with equal extrinsics and models, the (integer) pixel of the
// depth lookup. Without depth a feature stays a mono track; without mono
// tracks it is never adopted.
TEST_F(RgbdTest, SecondObservationsComeFromTheDepth) {
    for (const bool allowMono : {true, false}) {
        SCOPED_TRACE(allowMono);
        parameters_.tracker.allowMonoTracks = allowMono;
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        std::vector<Feature> out;
        for (int k = 0; k < 4; ++k) {
            std::shared_ptr<tracker::FrameSet> set = make(k);
            ASSERT_TRUE(set->hasAlignedDepthPair());
            t->process(input(set), out);
        }
        ASSERT_GT(out.size(), 50u);
        int stereo = 0, mono = 0;
        std::vector<double> errors;
        for (const Feature& f : out) {
            EXPECT_EQ(f.cameraIndex[0], 0);
            EXPECT_EQ(f.cameraIndex[1], 1);
            if (f.pixel[0].x > rig_.width * 0.75f + 1) {
                ++mono;
                EXPECT_EQ(f.status[1], 3);
                continue;
            }
            if (f.status[1] != 1) continue;
            ++stereo;
            EXPECT_NEAR(f.pixel[1].x, std::floor(f.pixel[0].x), 1e-3);
            EXPECT_NEAR(f.pixel[1].y, std::floor(f.pixel[0].y), 1e-3);
        }
        EXPECT_GT(stereo, static_cast<int>(out.size()) / 2);
        if (allowMono) {
            EXPECT_GT(mono, 5);
        } else {
            EXPECT_EQ(mono, 0);
        }
    }
}

// The older layout of ready-made tracker images. Frames carry the cameras
// and transforms; the images their own detector and optical flow.
class LegacyTest : public VariantTest {
protected:
    LegacyTest() : rig_(test::PinholeRig::stereo()), factory_(tracker::Image::Factory::build(parameters_)) {}

    // Tracker images of pose k (image 1 moved down by `shiftY` px) in a
    // frame set whose frames hold no bitmaps.
    std::shared_ptr<tracker::FrameSet> make(int k, bool stereo, double shiftY = 0) {
        std::vector<test::FrameSpec> specs(stereo ? 2 : 1, test::noData(rig_.width, rig_.height));
        auto set = std::make_shared<tracker::FrameSet>();
        set->setFromInputFrameSet(input_.build(specs, 0.1 * k), config_);
        std::vector<Eigen::Matrix4d> imuToCameras = {rig_.imuToCamera(0), rig_.imuToCamera(1)};
        std::shared_ptr<const tracker::Camera> camera = test::pinhole(rig_.width, rig_.height, rig_.focal);
        const cv::Mat first = rig_.render(plane_, 0, poseAt(k));
        if (stereo) {
            const cv::Mat second = test::shifted(rig_.render(plane_, 1, poseAt(k)), 0, shiftY);
            auto images = factory_->makeStereoImages(
                *test::bitmapOf(first), *test::bitmapOf(second), camera, camera, imuToCameras);
            set->trackerImages = {std::move(images.first), std::move(images.second)};
        } else {
            set->trackerImages[0] = factory_->makeImage(*test::bitmapOf(first), camera, 0, imuToCameras);
        }
        for (auto& frame : set->frames) frame->camera = camera;
        test::Calibration calibration(2);
        calibration.imuToCamera = imuToCameras;
        calibration.configure(*config_, *set, parameters_);
        set->frameNumber = k;
        return set;
    }

    test::PinholeRig rig_;
    std::unique_ptr<tracker::Image::Factory> factory_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
};

// One image: mono features at the true pixels of the moving camera.
TEST_F(LegacyTest, MonoImagesGiveMonoTracks) {
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    std::vector<Feature> out, first;
    std::map<int, Feature> adopted;
    for (int k = 0; k < 4; ++k) {
        t->process(input(make(k, false)), out);
        if (k == 2) {
            for (const Feature& f : out) adopted[f.id] = f;
        }
    }
    ASSERT_GT(out.size(), 50u);
    std::vector<double> errors;
    for (const Feature& f : out) {
        EXPECT_EQ(f.cameraIndex[0], 0);
        EXPECT_EQ(f.cameraIndex[1], -1);
        EXPECT_EQ(f.status[1], 0);
        if (!adopted.count(f.id)) continue;
        const Eigen::Vector2d origin(adopted[f.id].pixel[0].x, adopted[f.id].pixel[0].y);
        errors.push_back(
            (rig_.transfer(plane_, origin, 0, poseAt(2), 0, poseAt(3)) - Eigen::Vector2d(f.pixel[0].x, f.pixel[0].y))
                .norm());
    }
    ASSERT_GT(errors.size(), 50u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 0.1);
}

// Stereo images without mono tracks: a point not found in image 1 is not
// adopted and a track that loses its match goes, so every track has both
// observations.
TEST_F(LegacyTest, StereoWithoutMonoTracks) {
    parameters_.tracker.allowMonoTracks = false;
    std::unique_ptr<Tracker> t = Tracker::build(parameters_);
    std::vector<Feature> out;
    for (int k = 0; k < 4; ++k) t->process(input(make(k, true)), out);
    ASSERT_GT(out.size(), 50u);
    for (const Feature& f : out) {
        EXPECT_EQ(f.cameraIndex[1], 1);
        EXPECT_TRUE(Feature::isValid(f.status[1]));
        // The match lies on the horizontal epipolar line of the rig.
        EXPECT_NEAR(f.pixel[1].y, f.pixel[0].y, 1.0);
    }
}

// Image 1 off the epipolar geometry (8 px down) in the last frame set: its
// matches from image 0 fail the epipolar check (7); tracked from the
// previous image 1 instead, the check is not applied while tracking.
TEST_F(LegacyTest, EpipolarCheckOnlyWhenMatchingFromImageZero) {
    for (const bool fromPrevious : {false, true}) {
        SCOPED_TRACE(fromPrevious);
        parameters_.tracker.legacyStereoFromPrevious = fromPrevious;
        std::unique_ptr<Tracker> t = Tracker::build(parameters_);
        std::vector<Feature> out;
        for (int k = 0; k < 3; ++k) t->process(input(make(k, true)), out);
        t->process(input(make(3, true, 8.0)), out);
        int failed = 0, valid = 0;
        for (const Feature& f : out) {
            failed += f.status[1] == 7;
            valid += Feature::isValid(f.status[1]);
        }
        ASSERT_GE(out.size(), 50u);  // the mono-track cap of 50 leaves this many failed matches
        if (fromPrevious) {
            EXPECT_EQ(failed, 0);
            EXPECT_GT(valid, static_cast<int>(out.size()) * 8 / 10);
        } else {
            EXPECT_GT(failed, static_cast<int>(out.size()) * 8 / 10);
        }
    }
}

}  // namespace
