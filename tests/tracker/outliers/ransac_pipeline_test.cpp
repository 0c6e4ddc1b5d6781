// The tracker's RANSAC pipeline on synthetic stereo and mono groups made
// from known 3-D points and rig motions, with injected outliers.
#include <gtest/gtest.h>

#include <random>

#include "common/rendered_rig.hpp"
#include "tracker/outliers/ransac_pipeline.hpp"

namespace {

using tracker::Feature;
using tracker::RansacPipeline;
using tracker::RansacResult;

Eigen::Isometry3d pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = R;
    p.translation() = t;
    return p;
}

// Reference and current features of points seen by a rig at two poses, and
// which of them were made outliers.
class RansacPipelineTest : public ::testing::Test {
protected:
    RansacPipelineTest() { parameters_.tracker.ransacSeed = 4649; }

    void useRig(const test::PinholeRig& rig) {
        rig_ = rig;
        maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
        std::vector<cv::Mat> blank(rig_.imu_p_camera.size(), cv::Mat(rig_.height, rig_.width, CV_8UC1, cv::Scalar(0)));
        set_ = maker_->make(blank, 0, 0);
        set_->getVioFrames(frames_);
        overlaps_ = test::FrameSetMaker::overlaps(*set_);
    }

    Feature::Point pixel(const Eigen::Vector3d& p_world, std::size_t camera, const Eigen::Isometry3d& world_T_imu) {
        const Eigen::Vector3d q = rig_.K() * (rig_.cameraFromWorld(camera, world_T_imu) * p_world);
        return {static_cast<float>(q.x() / q.z()), static_cast<float>(q.y() / q.z())};
    }

    // A feature of `p_world` from pose A to pose B: stereo (cameras 0 and 1)
    // or mono in `home`.
    void add(const Eigen::Vector3d& p_world, bool stereo, int home = 0, bool outlier = false) {
        Feature before, after;
        before.id = after.id = static_cast<std::int32_t>(reference_.size() + 1);
        before.cameraIndex[0] = after.cameraIndex[0] = home;
        before.status[0] = after.status[0] = Feature::TRACKED;
        before.pixel[0] = pixel(p_world, home, poseA_);
        after.pixel[0] = pixel(p_world, home, poseB_);
        if (stereo) {
            before.cameraIndex[1] = after.cameraIndex[1] = 1;
            before.status[1] = after.status[1] = Feature::TRACKED;
            before.pixel[1] = pixel(p_world, 1, poseA_);
            after.pixel[1] = pixel(p_world, 1, poseB_);
        }
        if (outlier) {
            // Away in a direction that stays off the epipolar line of a
            // mostly sideways motion.
            after.pixel[0].x += 9;
            after.pixel[0].y += 14;
        }
        reference_.push_back(before);
        current_.push_back(after);
        outliers_.push_back(outlier);
        referenceToCurrent_.push_back(current_.size() - 1);
    }

    // Points ahead of the camera-0 view at pose A, depths 2 to 8 m.
    void addPoints(std::size_t n, bool stereo, double outlierFraction, unsigned seed, int home = 0) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> u(-0.45, 0.45), depth(2, 8), unit(0, 1);
        for (std::size_t k = 0; k < n; ++k) {
            const double z = depth(random);
            const double x = u(random) * z * 1.6;
            const double y = u(random) * z;
            const Eigen::Vector3d p_camera(x, y, z);
            const Eigen::Vector3d p_world = poseA_ * p_camera;
            add(p_world, stereo, home, unit(random) < outlierFraction);
        }
    }

    void run(const tracker::CameraPosePrior* prior = nullptr) {
        pipeline_ = RansacPipeline::build(parameters_);
        pipeline_->run(reference_, current_, referenceToCurrent_, frames_, frames_, overlaps_, prior);
    }

    // Outliers lose what the model judged, inliers keep everything.
    void expectOutliersFlagged(bool stereoLosesBoth = true) {
        int flagged = 0, outliers = 0, wronglyFlagged = 0;
        for (std::size_t k = 0; k < current_.size(); ++k) {
            const Feature& f = current_[k];
            const bool stereo = f.cameraIndex[1] >= 0;
            if (outliers_[k]) {
                ++outliers;
                if (f.status[0] == 4) {
                    ++flagged;
                    EXPECT_EQ(f.status[1], stereo && stereoLosesBoth ? 4 : reference_[k].status[1]) << k;
                }
            } else {
                wronglyFlagged += f.status[0] == 4;
                if (f.status[0] != 4) {
                    EXPECT_EQ(f.status[1], reference_[k].status[1]) << k;
                }
            }
        }
        EXPECT_GT(outliers, 3);
        EXPECT_GE(flagged, outliers * 9 / 10);
        EXPECT_LE(wronglyFlagged, static_cast<int>(current_.size()) / 20);
    }

    odometry::Parameters parameters_;
    test::PinholeRig rig_;
    std::unique_ptr<test::FrameSetMaker> maker_;
    std::shared_ptr<tracker::FrameSet> set_;
    tracker::FrameSet::FrameList frames_;
    std::vector<tracker::OverlapRect> overlaps_;
    Eigen::Isometry3d poseA_ = Eigen::Isometry3d::Identity();
    Eigen::Isometry3d poseB_ =
        pose(Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.1, 1, 0.2).normalized()).toRotationMatrix(),
            Eigen::Vector3d(0.25, 0.03, 0.1));
    std::vector<Feature> reference_, current_;
    std::vector<bool> outliers_;
    std::vector<std::uint64_t> referenceToCurrent_;
    std::unique_ptr<RansacPipeline> pipeline_;
};

// Stereo features are judged by the absolute pose of their triangulated
// points and lose both observations; mono features of the same camera by
// the five-point model and lose only their home observation.
TEST_F(RansacPipelineTest, StereoAndMonoGroupsWithOutliers) {
    useRig(test::PinholeRig::stereo());
    addPoints(80, true, 0.15, 1);
    addPoints(60, false, 0.15, 2);
    run();
    expectOutliersFlagged();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::RELATIVE_POSE);  // the mono group came last
}

TEST_F(RansacPipelineTest, StereoGroupAloneIsAnAbsolutePose) {
    useRig(test::PinholeRig::stereo());
    addPoints(80, true, 0.15, 3);
    run();
    expectOutliersFlagged();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::ABSOLUTE_POSE);
    EXPECT_EQ(pipeline_->lastResult().inlierCount,
        static_cast<std::uint64_t>(
            std::count_if(current_.begin(), current_.end(), [](const Feature& f) { return f.status[0] == 1; })));
}

// A rotating camera: more than 90 % of the matches fit a rotation, which is
// taken without the five-point model.
TEST_F(RansacPipelineTest, PureRotationIsTheRotationModel) {
    useRig(test::PinholeRig::mono());
    poseB_ = pose(
        Eigen::AngleAxisd(0.04, Eigen::Vector3d(0.3, 1, 0).normalized()).toRotationMatrix(), Eigen::Vector3d::Zero());
    addPoints(100, false, 0.05, 4);
    run();
    expectOutliersFlagged();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::ROTATION);
    ASSERT_EQ(pipeline_->lastResult().statuses.size(), 100u);
}

// A translating camera: the five-point model, with the own solver and with
// OpenCV's essential-matrix RANSAC.
class FivePointTest : public RansacPipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FivePointTest, TranslationIsTheFivePointModel) {
    parameters_.tracker.relativePoseOwnSolver = GetParam();
    useRig(test::PinholeRig::mono());
    addPoints(120, false, 0.15, 5);
    run();
    expectOutliersFlagged();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::RELATIVE_POSE);
}

INSTANTIATE_TEST_SUITE_P(Solvers, FivePointTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Own" : "OpenCv"; });

// The upright model needs the filter's orientations: gravity-aligned world
// axes (z up), a rig looking along the world x axis and turning about z.
TEST_F(RansacPipelineTest, UprightModelWithPosePrior) {
    parameters_.tracker.useAbsolutePoseModel = false;
    parameters_.tracker.useUprightModel = true;
    useRig(test::PinholeRig::stereo());
    Eigen::Matrix3d world_R_camera;
    world_R_camera.col(0) = Eigen::Vector3d(0, -1, 0);  // camera x (right)
    world_R_camera.col(1) = Eigen::Vector3d(0, 0, -1);  // camera y (down)
    world_R_camera.col(2) = Eigen::Vector3d(1, 0, 0);   // camera z (forward)
    poseA_ = pose(world_R_camera, Eigen::Vector3d(1, 2, 1.5));
    poseB_ = pose(Eigen::AngleAxisd(0.06, Eigen::Vector3d::UnitZ()).toRotationMatrix() * world_R_camera,
        Eigen::Vector3d(1.2, 2.1, 1.5));
    addPoints(80, true, 0.15, 6);
    tracker::CameraPosePrior prior;
    prior.previousCameraToWorld = poseA_.matrix();
    prior.currentCameraToWorld = poseB_.matrix();
    run(&prior);
    expectOutliersFlagged();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::UPRIGHT);

    // Without a prior the stereo group falls back to the 2-D models of its
    // first camera.
    current_.clear();
    reference_.clear();
    outliers_.clear();
    referenceToCurrent_.clear();
    addPoints(80, true, 0.15, 6);
    run(nullptr);
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::RELATIVE_POSE);
}

// Too few data: a stereo group of two matches cannot be triangulated into
// three points and is rejected as a whole; a mono group of four is decided
// by the rotation model alone.
TEST_F(RansacPipelineTest, SmallGroups) {
    useRig(test::PinholeRig::stereo());
    addPoints(2, true, 0, 7);
    run();
    for (const Feature& f : current_) {
        EXPECT_EQ(f.status[0], 4);
        EXPECT_EQ(f.status[1], 4);
    }

    useRig(test::PinholeRig::mono());
    current_.clear();
    reference_.clear();
    outliers_.clear();
    referenceToCurrent_.clear();
    poseB_ = pose(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d::Zero());
    addPoints(4, false, 0, 8);
    run();
    EXPECT_EQ(pipeline_->lastResult().model, RansacResult::ROTATION);
    for (const Feature& f : current_) EXPECT_EQ(f.status[0], 1);
}

// Without the 2-D models a single camera is left alone; with two cameras its
// mono features have no model and are all rejected, while stereo features
// are still judged by the absolute pose.
TEST_F(RansacPipelineTest, WithoutTheTwoDimensionalModels) {
    parameters_.tracker.useRelativePoseModel = false;
    useRig(test::PinholeRig::mono());
    addPoints(30, false, 0.2, 9);
    run();
    for (const Feature& f : current_) EXPECT_EQ(f.status[0], 1);

    useRig(test::PinholeRig::stereo());
    current_.clear();
    reference_.clear();
    outliers_.clear();
    referenceToCurrent_.clear();
    addPoints(60, true, 0, 10);
    addPoints(20, false, 0, 11);
    run();
    for (const Feature& f : current_) EXPECT_EQ(f.status[0], f.cameraIndex[1] >= 0 ? 1 : 4);
}

// The same input gives the same verdicts from a fresh pipeline; a
// continuation index beyond the current list is refused.
TEST_F(RansacPipelineTest, RepeatableAndChecked) {
    useRig(test::PinholeRig::stereo());
    addPoints(80, true, 0.3, 12);
    addPoints(60, false, 0.3, 13);
    const std::vector<Feature> input = current_;
    run();
    const std::vector<Feature> first = current_;
    current_ = input;
    run();
    for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(current_[k].status[0], first[k].status[0]);
        EXPECT_EQ(current_[k].status[1], first[k].status[1]);
    }
    referenceToCurrent_.back() = current_.size();
    EXPECT_THROW(run(), std::out_of_range);
}

}  // namespace
