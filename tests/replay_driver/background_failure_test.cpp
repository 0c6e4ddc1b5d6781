// A replay started in the background whose extended output callback fails
// (the replay thread shuts the engine down before it leaves the error):
// close() and the destructor join the replay thread while that thread leaves
// its error, so neither waits forever, and close() rethrows the error once.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <quorvane/replay.hpp>

#include "common/test_data.hpp"
#include "replay_driver/recorded_sequence.hpp"

namespace {

TEST(ReplayBackground, CloseReturnsTheErrorOfAFailedCallback) {
    std::unique_ptr<test::RecordedSequence> sequence = test::RecordedSequence::make(1.5);
    QUORVANE_REQUIRE_TEST_DATA(sequence != nullptr, "OpenCV sample images");
    for (int round = 0; round < 5; ++round) {
        std::unique_ptr<quorvane::Replay> replay =
            quorvane::Replay::builder(sequence->recording(), quorvane::Vio::builder()).build();
        replay->setPlaybackSpeed(-1.0);
        auto failed = std::make_shared<std::promise<void>>();
        replay->setExtendedOutputCallback([failed](std::shared_ptr<const quorvane::VioOutput>,
                                              const std::vector<std::shared_ptr<const quorvane::Frame>>&) {
            failed->set_value();
            throw std::runtime_error("callback failed");
        });
        replay->startReplay();
        failed->get_future().wait();
        if (round % 2 == 1) continue;  // the destructor closes it
        try {
            replay->close();
            FAIL() << "close() did not rethrow the callback's error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "callback failed");
        }
        EXPECT_NO_THROW(replay->close());
    }
}

}  // namespace
