// The visual update in a closed loop: a known trajectory and landmark field,
// noisy pixel observations through the tracker-output step into the track
// store, the real filter. Between frames the current pose drifts by a random
// walk that the filter's covariance knows about; the visual update pulls the
// current pose back towards the trail it is seen from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "odometry/visual_update/visual_scene.hpp"

namespace {

struct LoopCase {
    const char* name;
    bool stereo;
    bool batch;         // batch the updates on key frames too
    double batchRatio;  // visualUpdateBatchRatio
    double stepStd;     // random-walk deviation per frame, metres
    double angleStd;    // radians
    double disturbance;
    double shrink;  // required ratio of the mean relative errors after and before
    // Required ratio of the errors after and before the disturbed frame's
    // update. One mono frame observes a position kick only partly: over 24
    // landmark fields and noise draws it kept 6 % to 40 % of it.
    double kickShrink;
};

class VisualUpdateLoop : public ::testing::TestWithParam<LoopCase> {};

// The current position's error relative to the previous frame's trail pose:
// the part of the error the visual update can observe (the trail's own drift
// is not observable from images).
Eigen::Vector3d relativeError(const test::VisualLoop& loop) {
    const Eigen::Vector3d trailError = loop.ekf->trailPosition(0) - test::VisualWorld::position(loop.frame - 1);
    return loop.positionError() - trailError;
}

TEST_P(VisualUpdateLoop, PoseErrorShrinksAndStaysConsistentWithTheCovariance) {
    const LoopCase& c = GetParam();
    test::VisualLoop loop;
    loop.stereo = c.stereo;
    loop.parameters.odometry.batchKeyFrameVisualUpdates = c.batch;
    loop.parameters.odometry.visualUpdateBatchRatio = c.batchRatio;
    // The applied update trusts the pixels as much as they deserve.
    loop.parameters.odometry.visualUpdateStd = loop.pixelNoise;
    loop.build();

    const int frames = 40, firstCounted = 6, disturbedFrame = 25;
    double before = 0, after = 0, nees = 0, worstNees = 0;
    int counted = 0, updated = 0;
    for (int k = 0; k < frames; ++k) {
        if (k > 0) loop.predict(c.stepStd, c.angleStd);
        if (k == disturbedFrame) loop.disturb(c.disturbance * Eigen::Vector3d(0.8, -0.5, 0.33), c.disturbance);
        loop.observe();
        const double errorBefore = relativeError(loop).norm();
        loop.update();
        const double errorAfter = relativeError(loop).norm();
        EXPECT_EQ(loop.summary.attempted, loop.summary.updated) << "no track of this scene should fail, frame " << k;
        if (k == disturbedFrame) {
            EXPECT_GT(errorBefore, 0.8 * c.disturbance);
            EXPECT_LT(errorAfter, c.kickShrink * errorBefore) << "frame " << k;
        } else if (k >= firstCounted) {
            before += errorBefore;
            after += errorAfter;
            nees += loop.positionNees();
            worstNees = std::max(worstNees, loop.positionNees());
            updated += loop.summary.updated;
            ++counted;
        }
        loop.push();
    }
    before /= counted;
    after /= counted;
    nees /= counted;
    std::printf("%s: relative error before %.4f m, after %.4f m; position NEES mean %.2f, worst %.2f\n", c.name, before,
        after, nees, worstNees);
    EXPECT_EQ(updated, 5 * counted) << "maxSuccessfulVisualUpdates tracks every frame";
    EXPECT_LT(after, c.shrink * before);
    // Three degrees of freedom: a consistent filter's mean NEES is 3; 34
    // correlated frames leave it within a factor of about two.
    EXPECT_GT(nees, 1.3);
    EXPECT_LT(nees, 6.0);
    EXPECT_LT(worstNees, 25.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, VisualUpdateLoop,
    ::testing::Values(LoopCase{"stereo", true, false, 1.0, 0.02, 0.003, 0.15, 0.5, 0.25},
        LoopCase{"stereoBatched", true, true, 1.0, 0.02, 0.003, 0.15, 0.5, 0.25},
        LoopCase{"stereoSmallBatches", true, true, 0.15, 0.02, 0.003, 0.15, 0.5, 0.25},
        LoopCase{"mono", false, false, 1.0, 0.003, 0.0005, 0.05, 0.95, 0.5},
        LoopCase{"monoBatched", false, true, 1.0, 0.003, 0.0005, 0.05, 0.95, 0.5}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
