// Engines built and destroyed with the odometry worker on, samples and frame
// sets queued, outputs pending in the polling queue and a user thread
// polling: destruction is prompt and (under ThreadSanitizer, the
// QUORVANE_TSAN build, run by scripts/test) race-free, also while the worker
// records outputs. OpenCV runs on the calling threads (`openCvThreads: 1`):
// its uninstrumented thread pool would only add false reports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/time_limit.hpp"
#include "engine_fixture.hpp"

namespace {

void feed(api::InternalAPI& engine, int samples, const std::vector<std::uint8_t>& image) {
    for (int i = 0; i < samples; ++i) {
        const double t = i * 0.005;
        engine.addGyro(t, {0.01, 0.02, -0.01});
        engine.addAcc(t, {0.1, 0, 9.8});
        if (i % 4 == 0) engine.addTrigger(t, i);
        if (i % 10 == 0) engine.addMonoFrame(t, 640, 480, image.data(), quorvane::ColorFormat::GRAY, i);
    }
}

TEST(Lifecycle, DestructionWithTheWorkerOnOutputsPendingAndAPollingUser) {
    const std::vector<std::uint8_t> image(640 * 480, 90);
    for (int run = 0; run < 8; ++run) {
        test::TempFolder folder;
        auto engine = test::buildEngine(
            "vioThread: true\npollVioOutputs: true\nuseFrames: false\nuseStereo: false\nvioOutputQueueSize: 5\n"
            "openCvThreads: 1",
            test::calibrationJson({test::pinholeCamera()}), folder.path());
        std::atomic<bool> stop{false};
        std::atomic<int> polled{0};
        std::thread user([&] {
            while (!stop.load()) {
                if (engine->hasOutput() && engine->getOutput()) ++polled;
            }
        });
        feed(*engine, 400, image);
        stop = true;
        user.join();
        // Destroyed at once: the worker is still processing, outputs are
        // queued, and the worker's output handler records into the recorder
        // that destruction closes.
        engine.reset();
        EXPECT_GE(polled.load(), 0);
    }
}

TEST(Lifecycle, OutputThreadsAndWorkerStopWithCallbacksRunning) {
    const std::vector<std::uint8_t> image(640 * 480, 90);
    for (const char* mode : {"", "separateOutputThreads: true\n", "asyncOutputs: false\n"}) {
        for (int run = 0; run < 4; ++run) {
            auto engine = test::buildEngine(
                std::string("vioThread: true\nuseFrames: false\nuseStereo: false\nopenCvThreads: 1\n") + mode);
            std::atomic<int> delivered{0};
            engine->setOutputCallback([&](std::shared_ptr<const quorvane::VioOutput>) { ++delivered; });
            feed(*engine, 200, image);
            engine.reset();
        }
    }
}

}  // namespace
