// The frame-set layout with two threads; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "common/time_limit.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/layout_fixture.hpp"

namespace {

using test::LayoutTest;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// The front door configures the next set while the odometry's worker still
// tracks an earlier one of the same layout: the earlier set keeps seeing the
// size (and the rest of the entry) it was configured with, whatever the next
// set brings, and no entry it holds is written.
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

}  // namespace
