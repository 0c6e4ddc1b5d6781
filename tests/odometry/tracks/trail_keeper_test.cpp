// The track store and the filter's pose trail changed together: after any
// sequence of frames joining the trail and newest frames dropped, track-store
// frame k (k >= 1) is the filter's trail slot k - 1, with the same time.
#include <gtest/gtest.h>

#include <memory>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/trail_slot.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/trail_keeper.hpp"
#include "parameters/parameters.hpp"

namespace {

struct Trail {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::TrailKeeper> keeper;
    int frame = 0;

    explicit Trail(int mapPoints = 0) {
        parameters.odometry.ekfMapPointCount = mapPoints;
        parameters.odometry.cameraTrailLength = 8;
        parameters.odometry.cameraTrailTailSlots = 2;
        parameters.odometry.cameraTrailMiddleSlots = 2;
        ekf = odometry::EKF::build(parameters);
        store = odometry::TrackStore::build(parameters);
        keeper = std::make_unique<odometry::TrailKeeper>(*ekf, *store);
        ekf->setTime(0);
        store->setNewestFrame(0, 0, 0);
    }

    // A frame at t = frame / 10 s: the filter moves to it, its pose joins
    // the trail.
    void next() {
        ++frame;
        const double t = 0.1 * frame;
        ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        store->setNewestFrame(frame, t, t);
        keeper->pushFrame(frame + 1, t, t);
    }

    void expectInStep() const {
        const int trailFrames = store->frameCount() - 1;
        ASSERT_EQ(trailFrames + 1, ekf->trailTimeStampCount());
        for (int k = 1; k <= trailFrames; ++k) {
            const odometry::TrailSlot slot = odometry::TrailSlot::ofStoreFrame(k);
            EXPECT_EQ(slot.storeFrame(), k);
            EXPECT_EQ(store->frameTimeAt(k), ekf->trailTime(slot.pose())) << "store frame " << k;
        }
    }
};

TEST(TrailKeeper, StoreFramesStayTheFiltersTrailSlots) {
    Trail trail;
    for (int k = 0; k < 30; ++k) {
        trail.next();
        SCOPED_TRACE(k);
        trail.expectInStep();
        // Every third frame the previous one is not kept.
        if (k % 3 == 2 && trail.store->frameCount() > 2) {
            trail.keeper->dropNewestFrame();
            trail.expectInStep();
        }
    }
    trail.next();
    EXPECT_EQ(trail.store->frameCount(), trail.parameters.odometry.cameraTrailLength + 1) << "a full trail";
    trail.expectInStep();
}

TEST(TrailKeeper, ConditioningReleasesThePointSlots) {
    Trail trail(2);
    for (int k = 0; k < 12; ++k) trail.next();
    ASSERT_EQ(trail.store->assignPointSlot(7), 0);
    const int frames = trail.store->frameCount();
    trail.keeper->conditionOnOldestPose();
    for (std::int32_t track : trail.store->pointSlots()) EXPECT_EQ(track, -1);
    // The oldest pose is released without its time; the store keeps the
    // frame, and the newer ones stay in step.
    EXPECT_EQ(trail.store->frameCount(), frames);
    EXPECT_EQ(trail.ekf->trailTimeStampCount(), frames - 1);
    for (int k = 1; k < frames - 1; ++k) {
        EXPECT_EQ(trail.store->frameTimeAt(k), trail.ekf->trailTime(odometry::TrailSlot::ofStoreFrame(k).pose()));
    }
}

TEST(TrailSlot, ConvertsBetweenStoreFramesAndFilterPoses) {
    EXPECT_EQ(odometry::TrailSlot::ofStoreFrame(0).pose(), -1);
    EXPECT_EQ(odometry::TrailSlot::ofStoreFrame(1).pose(), 0);
    EXPECT_EQ(odometry::TrailSlot::ofPose(-1).storeFrame(), 0);
    EXPECT_EQ(odometry::TrailSlot::ofPose(4).storeFrame(), 5);
}

}  // namespace
