// Injected SLAM failures through the window's link, with the SLAM on the
// caller's thread and on the channel's worker: a failed or throwing step is
// reported for its exchange only, and later exchanges apply normally.
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "slam/window/slam_link/slam_back_end.hpp"

namespace {

using slam::VariableId;

// Answers with the message's newest key frame; step 2 fails, step 3 throws.
class FaultySlam : public aft::SyncSlam {
public:
    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        ++steps_;
        response.failed = steps_ == 2;
        if (steps_ == 3) throw std::runtime_error("Quorvane error: injected");
        const int newest = message.map->keyFramesReversed().begin()->id;
        response.sharedVariables = {{VariableId::KEY_FRAME, newest}};
        if (!response.map) response.map = slam::Map::build();
        response.map->clear();
        response.map->createKeyFrame(newest).mapPose.translation = Eigen::Vector3d(newest, 1, 0);
    }

private:
    int steps_ = 0;
};

TEST(SlamBackEndInjectedFailures, OnlyTheFailedExchangesAreLostInBothChannelModes) {
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "worker" : "caller's thread");
        odometry::Parameters p;
        p.slam.slamThread = thread;
        p.slam.nonBlockingSlam = false;  // synchronisation frames wait for the answer: a fixed order
        p.slam.initialExchangeSkip = 0;
        auto link = aft::SlamBackEnd::buildWithSlam(p, std::make_unique<FaultySlam>());
        auto window = slam::Map::build();
        absl::flat_hash_map<int, slam::AbsolutePoseSample> pending;
        std::vector<int> outcome;  // 1 applied, -1 failed, 0 nothing
        for (int exchange = 1; exchange <= 5; ++exchange) {
            for (int id = 8 * exchange - 7; id <= 8 * exchange; ++id) {
                slam::KeyFrame& k = window->createKeyFrame(id);
                k.mapPose.translation = Eigen::Vector3d(id, 0, 0);
            }
            bool failed = false;
            const bool applied = link->fetchResponses(*window, true, failed);
            if (exchange > 1) outcome.push_back(failed ? -1 : (applied ? 1 : 0));
            ASSERT_TRUE(link->sendUpdates(*window, nullptr, pending));
        }
        bool failed = false;
        outcome.push_back(link->fetchResponses(*window, true, failed) ? 1 : (failed ? -1 : 0));
        EXPECT_EQ(outcome, std::vector<int>({1, -1, -1, 1, 1}));
        EXPECT_EQ(window->keyFrame(8, false).mapPose.translation.y(), 1);
        EXPECT_EQ(window->keyFrame(16, false).mapPose.translation.y(), 0);
        EXPECT_EQ(window->keyFrame(24, false).mapPose.translation.y(), 0);
        EXPECT_EQ(window->keyFrame(40, false).mapPose.translation.y(), 1);
    }
}

}  // namespace
