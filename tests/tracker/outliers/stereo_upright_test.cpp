// The upright two-point model: its error, its minimal fit and the refusal of
// groups without two usable pairs.
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "common/rendered_rig.hpp"
#include "tracker/outliers/stereo_upright.hpp"

namespace {

using tracker::UprightCorrespondence;
using tracker::UprightEstimator;
using tracker::UprightPose;

constexpr double kDegree = 3.14159265358979323846 / 180;

// One minus the cosine of the angle between the predicted and the observed
// ray: 0.1 degree passes the default threshold 1 - cos(0.2 degree), 0.3
// degree does not.
TEST(UprightEstimator, ErrorIsOneMinusTheCosine) {
    const UprightEstimator estimator;
    const UprightPose identity;
    const Eigen::Vector3d p(0.5, -0.2, 4);
    EXPECT_NEAR(estimator.error({p, 3 * p}, identity), 0, 1e-15);
    EXPECT_NEAR(estimator.error({p, -p}, identity), 2, 1e-15);
    const double threshold = 1 - std::cos(0.2 * kDegree);
    EXPECT_NEAR(threshold, 6.0923e-06, 1e-9);
    const Eigen::Vector3d axis = p.unitOrthogonal();
    EXPECT_LT(estimator.error({p, Eigen::AngleAxisd(0.1 * kDegree, axis) * p}, identity), threshold);
    EXPECT_GT(estimator.error({p, Eigen::AngleAxisd(0.3 * kDegree, axis) * p}, identity), threshold);
}

// Two correspondences of a motion about the vertical axis give that motion
// among the (at most two) candidates.
TEST(UprightEstimator, TwoCorrespondencesGiveTheMotion) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d t(0.2, -0.1, 0.05);
    std::vector<UprightCorrespondence> data;
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(3, 1, 0.5), Eigen::Vector3d(4, -1, -0.3)}) {
        data.push_back({p, (q * p + t).normalized()});
    }
    const UprightEstimator estimator;
    std::vector<UprightPose> models;
    ASSERT_TRUE(estimator.estimateModel(data, &models));
    double best = 1e9;
    for (const UprightPose& m : models) {
        best = std::min(best, (m.rotation - q.coeffs()).norm() + (m.translation - t).norm());
        for (const UprightCorrespondence& d : data) EXPECT_NEAR(estimator.error(d, m), 0, 1e-12);
    }
    EXPECT_LT(best, 1e-9);
}

// Pairs that triangulate behind the reference camera take no part; with
// fewer than two usable pairs the group is refused and the result is left
// alone.
TEST(StereoUpright2p, NeedsTwoUsablePairs) {
    odometry::Parameters parameters;
    test::PinholeRig rig = test::PinholeRig::stereo();
    test::FrameSetMaker maker(rig, parameters);
    const cv::Mat blank(rig.height, rig.width, CV_8UC1, cv::Scalar(0));
    std::shared_ptr<tracker::FrameSet> set = maker.make({blank, blank}, 0, 0);
    tracker::FrameSet::FrameList frames;
    set->getVioFrames(frames);

    tracker::StereoGroup group;
    for (int k = 0; k < 2; ++k) {
        group.referenceFrames[k] = frames[k];
        group.currentFrames[k] = frames[k];
    }
    // A point 5 m ahead, and a "match" whose second pixel lies on the wrong
    // side (negative disparity: behind the cameras).
    const double d = rig.focal * 0.11 / 5;
    group.referencePixels[0] = {{400, 240}, {300, 200}};
    group.referencePixels[1] = {{static_cast<float>(400 - d), 240}, {static_cast<float>(300 + d), 200}};
    group.currentPixels[0] = group.referencePixels[0];
    group.currentPixels[1] = group.referencePixels[1];
    group.currentIndices = {0, 1};

    std::unique_ptr<tracker::StereoUpright2p> upright = tracker::StereoUpright2p::build(parameters);
    tracker::RansacResult result;
    result.model = 7;
    std::vector<bool> mask(2, false);
    EXPECT_FALSE(upright->run(group, tracker::CameraPosePrior(), result, mask));
    EXPECT_EQ(result.model, 7);
    EXPECT_EQ(mask, std::vector<bool>(2, false));
}

}  // namespace
