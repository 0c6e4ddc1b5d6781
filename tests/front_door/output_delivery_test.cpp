// Outputs through the engine: trigger outputs delivered by callback (on the
// caller's thread or an output thread) and by polling, the callback rule,
// and the bounded pool of outputs a user may hold.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/calibration.hpp"
#include "api/vio_output.hpp"
#include "common/error_text.hpp"
#include "common/time_limit.hpp"
#include "engine_fixture.hpp"
#include "front_door/camera_registry.hpp"
#include "front_door/internal_api_implementation.hpp"
#include "front_door/output_delivery.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "odometry/output/odometry_output.hpp"
#include "util/gnss_converter.hpp"

namespace {

using OutputPointer = std::shared_ptr<const quorvane::VioOutput>;

// IMU-only processing on the caller's thread, so triggers give outputs.
const char* const kTriggerConfig = "vioThread: false\nuseFrames: false\n";

// Level and still: 200 Hz IMU samples up to time `until`.
class ImuFeed {
public:
    // The engine is held by reference and must outlive the feed; `next_` carries the sample index
    // across calls, so repeated `until` calls continue where the last one stopped and never repeat
    // a timestamp.
    explicit ImuFeed(quorvane::Vio& vio) : vio_(vio) {}
    void until(double t) {
        // Sample k is at k·0.005 s (200 Hz), and each call feeds every sample whose time is not
        // past `t`.
        for (; next_ * 0.005 <= t; ++next_) {
            const double time = next_ * 0.005;
            vio_.addGyro(time, {0, 0, 0});
            // Zero rotation and gravity along +z: the device is still and level.
            vio_.addAcc(time, {0, 0, 9.81});
        }
    }

private:
    quorvane::Vio& vio_;
    int next_ = 0;
};

// Triggers with tags 1..count, 0.01 s apart from t = 0.1, and IMU data past them.
void triggerOutputs(quorvane::Vio& vio, ImuFeed& imu, int firstTag, int count) {
    // Tag k is triggered at 0.1 + 0.01·k, so tag 101 falls at 1.11 s. The IMU is then fed 0.02 s
    // past each trigger, so samples beyond the trigger time exist before the next trigger comes.
    for (int tag = firstTag; tag < firstTag + count; ++tag) {
        const double t = 0.1 + 0.01 * tag;
        vio.addTrigger(t, tag);
        imu.until(t + 0.02);
    }
}

TEST(OutputDelivery, SynchronousCallbackOnTheCallersThread) {
    // With `asyncOutputs: false`, the callback runs inside the input call that produced the
    // output.
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "asyncOutputs: false");
    std::vector<int> tags;
    std::vector<std::thread::id> threads;
    engine->setOutputCallback([&](OutputPointer output) {
        tags.push_back(output->tag);
        threads.push_back(std::this_thread::get_id());
        // The public output is an `api::Output`, which later tests rely on when they cast to it;
        // without GNSS no global pose is attached.
        EXPECT_NE(dynamic_cast<const api::Output*>(output.get()), nullptr);
        EXPECT_EQ(output->globalPose, nullptr);
    });
    ImuFeed imu(*engine);
    triggerOutputs(*engine, imu, 1, 5);
    // All five outputs arrive in tag order before triggerOutputs returns, with no waiting.
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5}));
    for (std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    // Once inputs have been processed, replacing the callback throws with this text.
    EXPECT_EQ(test::errorText([&] { engine->setOutputCallback([](OutputPointer) {}); }),
        "Quorvane error: Output callback must be set before any processing.");
}

// By default (no `asyncOutputs` setting), outputs reach the callback on a thread other than the
// caller's.
TEST(OutputDelivery, AsynchronousCallbackOnAnOutputThread) {
    auto engine = test::buildEngine(kTriggerConfig);
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<int> tags;
    std::thread::id thread;
    engine->setOutputCallback([&](OutputPointer output) {
        // The callback runs on the output thread while the test thread reads the same vectors, so
        // both sides lock `mutex`.
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(output->tag);
        thread = std::this_thread::get_id();
        condition.notify_all();
    });
    ImuFeed imu(*engine);
    triggerOutputs(*engine, imu, 1, 10);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against a notification sent before the wait begins; the wait has no
    // timeout, so the test hangs if fewer than ten outputs arrive.
    condition.wait(lock, [&] { return tags.size() == 10; });
    EXPECT_EQ(tags.back(), 10);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(OutputDelivery, PollingQueueKeepsTheNewestThirty) {
    // With polling and no queue size set, the queue holds the newest 30 outputs.
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "pollVioOutputs: true");
    ImuFeed imu(*engine);
    EXPECT_FALSE(engine->hasOutput());
    EXPECT_EQ(engine->getOutput(), nullptr);
    testing::internal::CaptureStderr();
    // 31 outputs: the oldest one (tag 1) is dropped, and only one warning line is printed for the
    // whole run.
    triggerOutputs(*engine, imu, 1, 31);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Discarding output! You are not reading outputs fast enough. (polling)\n");
    std::vector<int> tags;
    while (engine->hasOutput()) tags.push_back(engine->waitForOutput()->tag);
    std::vector<int> expected;
    for (int tag = 2; tag <= 31; ++tag) expected.push_back(tag);
    EXPECT_EQ(tags, expected);
}

TEST(OutputDelivery, PollingQueueOfOneKeepsTheNewestWithoutWarning) {
    // A queue of one keeps just the newest output, and replacing it prints no warning.
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "pollVioOutputs: true\nvioOutputQueueSize: 1");
    ImuFeed imu(*engine);
    testing::internal::CaptureStderr();
    triggerOutputs(*engine, imu, 1, 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(engine->getOutput()->tag, 12);
    // `getOutput` does not block: on an empty queue it returns nullptr.
    EXPECT_EQ(engine->getOutput(), nullptr);
}

TEST(OutputDelivery, QueueSizeBelowOneIsRefusedAtBuild) {
    // The queue sizes are checked at build: 0 is refused for the odometry queue, and -1 for the
    // mapper queue also throws std::invalid_argument.
    EXPECT_EQ(test::errorText([] { test::buildEngine("vioOutputQueueSize: 0"); }),
        "Quorvane error: `vioOutputQueueSize` = 0: must be at least 1");
    EXPECT_THROW(test::buildEngine("mapperOutputQueueSize: -1"), std::invalid_argument);
}

TEST(OutputDelivery, OutOfOutputObjectsDropsOutputsUntilOneIsReleased) {
    // The callback keeps every output, so none of them goes back to the pool, which runs out after
    // 100.
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "asyncOutputs: false");
    std::vector<OutputPointer> held;
    engine->setOutputCallback([&](OutputPointer output) { held.push_back(output); });
    ImuFeed imu(*engine);
    triggerOutputs(*engine, imu, 1, 100);
    ASSERT_EQ(held.size(), 100u);

    testing::internal::CaptureStderr();
    // Output 101 finds no free object: it is dropped, an error line is printed and the drop is
    // counted.
    triggerOutputs(*engine, imu, 101, 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "Quorvane ERROR: Out of output objects. Do not store VioOutput!\n");
    EXPECT_EQ(held.size(), 100u) << "the output was dropped";
    // The count is returned through a pointer shared with the engine, so the test can read it
    // after the engine is gone.
    const auto dropped = engine->droppedOutputCount();
    EXPECT_EQ(dropped->load(), 1u);

    // Releasing the oldest output frees one pool object, so output 102 is delivered with no error.
    held.erase(held.begin());
    testing::internal::CaptureStderr();
    triggerOutputs(*engine, imu, 102, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(held.size(), 100u);
    EXPECT_EQ(held.back()->tag, 102);
    engine.reset();
    EXPECT_EQ(dropped->load(), 1u) << "the count outlives the engine";
}

// Copies hold nothing of the pool: any number of them may be kept.
TEST(OutputDelivery, UnpooledCopiesMayAllBeKept) {
    // Each copy is a separate object with the same JSON as the pooled output. The test keeps 150
    // copies, more than the 100 that exhaust the pool when pooled outputs are kept, and nothing is
    // dropped.
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "asyncOutputs: false");
    std::vector<OutputPointer> kept;
    engine->setOutputCallback([&](OutputPointer output) {
        kept.push_back(api::unpooledCopy(output));
        EXPECT_NE(kept.back(), output);
        EXPECT_EQ(kept.back()->asJson(), output->asJson());
    });
    ImuFeed imu(*engine);
    testing::internal::CaptureStderr();
    triggerOutputs(*engine, imu, 1, 150);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(kept.size(), 150u);
    for (int tag = 1; tag <= 150; ++tag) EXPECT_EQ(kept[static_cast<std::size_t>(tag - 1)]->tag, tag);
    EXPECT_EQ(engine->droppedOutputCount()->load(), 0u);
}

TEST(OutputDelivery, OutputsHeldAfterTheEngineIsGoneStayReadable) {
    std::vector<OutputPointer> held;
    {
        // The engine is destroyed at the end of this scope while `held` still holds all ten
        // outputs.
        auto engine = test::buildEngine(std::string(kTriggerConfig) + "asyncOutputs: false");
        engine->setOutputCallback([&](OutputPointer output) { held.push_back(output); });
        ImuFeed imu(*engine);
        triggerOutputs(*engine, imu, 1, 10);
    }
    ASSERT_EQ(held.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // Each output keeps its tag and produces non-empty JSON after the engine has gone.
        EXPECT_EQ(held[static_cast<std::size_t>(i)]->tag, i + 1);
        EXPECT_FALSE(held[static_cast<std::size_t>(i)]->asJson().empty());
    }
}

TEST(OutputDelivery, JsonExtrasOnlyWhenAskedFor) {
    for (bool extras : {false, true}) {
        auto engine = test::buildEngine(
            std::string(kTriggerConfig) + "asyncOutputs: false\noutputJsonExtras: " + (extras ? "true" : "false"));
        std::vector<std::string> texts;
        engine->setOutputCallback(
            [&](OutputPointer output) { texts.push_back(static_cast<const api::Output&>(*output).extraJson); });
        ImuFeed imu(*engine);
        triggerOutputs(*engine, imu, 1, 3);
        ASSERT_EQ(texts.size(), 3u);
        for (const std::string& text : texts) {
            if (extras) {
                EXPECT_NE(text.find(R"("travelledDistance":)"), std::string::npos) << text;
                EXPECT_EQ(text.find("aboveGroundLevelMeters"), std::string::npos) << text;
            } else {
                EXPECT_EQ(text, "");
            }
        }
    }
}

TEST(OutputDelivery, AConnectedDebugHostSeesEveryOutput) {
    // The debug API holds the publisher by pointer, and on the synchronous path `publishOutput`
    // sees each output in tag order.
    class Publisher : public odometry::DebugPublisher {
    public:
        void publishOutput(const std::shared_ptr<const quorvane::VioOutput>& output) override {
            tags.push_back(output->tag);
        }
        std::vector<int> tags;
    };
    auto engine = test::buildEngine(std::string(kTriggerConfig) + "asyncOutputs: false");
    Publisher publisher;
    odometry::DebugAPI debugApi;
    debugApi.publisher = &publisher;
    engine->connectDebugAPI(debugApi);
    ImuFeed imu(*engine);
    triggerOutputs(*engine, imu, 1, 4);
    EXPECT_EQ(publisher.tags, (std::vector<int>{1, 2, 3, 4}));
}

TEST(OutputDelivery, RecordedOutputsAndConfigurationCopies) {
    test::TempFolder folder;
    {
        // Giving a recording folder writes the calibration and the YAML configuration there at
        // build time; `configuration.json` is not written.
        auto engine = test::internal(quorvane::Vio::builder()
                                         .setConfigurationYAML(std::string(kTriggerConfig) + "asyncOutputs: false")
                                         .setCalibrationJSON(test::calibrationJson({test::pinholeCamera()}))
                                         .setRecordingFolder(folder.path())
                                         .build());
        EXPECT_TRUE(std::filesystem::exists(folder / "calibration.json"));
        EXPECT_TRUE(std::filesystem::exists(folder / "vio_config.yaml"));
        EXPECT_FALSE(std::filesystem::exists(folder / "configuration.json"));
        ImuFeed imu(*engine);
        triggerOutputs(*engine, imu, 1, 2);
    }
    int outputLines = 0;
    // The lines are read after the inner scope ends, so the engine has been destroyed by then;
    // each output line has a `velocity` field, and two triggers give two such lines.
    for (const std::string& line : test::recordedLines(folder))
        outputLines += line.find(R"("velocity":)") != std::string::npos;
    EXPECT_EQ(outputLines, 2);
}

// Tags delivered by a callback on any thread, waited for by the test.
class DeliveredTags {
public:
    void add(int tag) {
        // `add` may run on an output thread, so the vector is changed under the lock before
        // waiters are woken.
        std::lock_guard<std::mutex> lock(mutex_);
        tags_.push_back(tag);
        condition_.notify_all();
    }
    // The tags once `count` came (or what came within 20 s).
    std::vector<int> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns once `count` tags have come or after 20 s, whichever is first. On a timeout the
        // partial list comes back, so the comparison fails instead of hanging; a copy is returned
        // so the caller reads it without the lock.
        condition_.wait_for(lock, std::chrono::seconds(20), [&] { return tags_.size() >= count; });
        return tags_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<int> tags_;
};

// In every delivery mode: the callback's exception reaches the caller once,
// from an input call, and every later output is still delivered.
TEST(OutputDelivery, ACallbackFailureIsReportedOnceAndDeliveryGoesOn) {
    // Four modes: processing on the caller's thread or on a worker, each with asynchronous and
    // with synchronous callbacks.
    for (const char* mode : {"vioThread: false\n", "vioThread: false\nasyncOutputs: false\n", "vioThread: true\n",
             "vioThread: true\nasyncOutputs: false\n"}) {
        auto engine = test::buildEngine(std::string("useFrames: false\n") + mode);
        DeliveredTags delivered;
        engine->setOutputCallback([&](OutputPointer output) {
            // Output 3 throws from inside the callback.
            if (output->tag == 3) throw std::runtime_error("callback failed");
            delivered.add(output->tag);
        });
        std::vector<std::string> errors;
        // Wraps every input call so that a callback failure rethrown from it is collected rather
        // than ending the test.
        const auto call = [&](const auto& input) {
            try {
                input();
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        };
        int sample = 0;
        const auto imuUntil = [&](double t) {
            for (; sample * 0.005 <= t; ++sample) {
                const double time = sample * 0.005;
                call([&] { engine->addGyro(time, {0, 0, 0}); });
                call([&] { engine->addAcc(time, {0, 0, 9.81}); });
            }
        };
        for (int tag = 1; tag <= 10; ++tag) {
            const double t = 0.1 + 0.01 * tag;
            call([&] { engine->addTrigger(t, tag); });
            imuUntil(t + 0.02);
        }
        // Output 3 is missing and all the later outputs still arrive in order.
        EXPECT_EQ(delivered.waitFor(9), (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9, 10})) << mode;
        // Any failure kept by now reaches this input at the latest.
        imuUntil(0.3);
        // Across all the input calls, the failure surfaces exactly once.
        EXPECT_EQ(errors, std::vector<std::string>{"callback failed"}) << mode;
    }
}

// A normal shutdown right after the last input: every output produced is
// delivered before destruction returns, however slow the callback.
TEST(OutputDelivery, DestructionDeliversEveryOutputAlreadyProduced) {
    // Written by the callback without a lock and read only after the engine's destruction has
    // returned.
    std::vector<int> tags;
    {
        auto engine = test::buildEngine(kTriggerConfig);
        engine->setOutputCallback([&](OutputPointer output) {
            // At 10 ms per output the callback lags behind the inputs, so the engine must wait for
            // it during destruction.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tags.push_back(output->tag);
        });
        ImuFeed imu(*engine);
        triggerOutputs(*engine, imu, 1, 10);
    }
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace

namespace api {

// Hands an odometry output to the engine's delivery, as the odometry does.
class OutputDeliveryProbe {
public:
    static void deliver(InternalAPI& engine, const odometry::Output& output) {
        // The cast to a reference throws std::bad_cast if the engine is not an
        // `InternalAPIImplementation`. The call hands the output straight to the delivery, so a
        // test sets every field itself.
        dynamic_cast<InternalAPIImplementation&>(engine).delivery_->deliver(output);
    }
};

}  // namespace api

namespace {

// An odometry output at time t with the IMU at `position`, level.
odometry::Output odometryOutput(double t, const Eigen::Vector3d& position, int tag) {
    odometry::Output output;
    output.time = t;
    output.tag = tag;
    // Tracking status, with identity orientation given w first, as (1, 0, 0, 0).
    output.status = odometry::STATUS_TRACKING;
    output.setPosition(position);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return output;
}

// A pooled output that carried a GNSS form is handed out again without it.
TEST(OutputDelivery, ARecycledOutputCarriesNoEarlierGnssOutput) {
    auto engine = test::buildEngine("vioThread: false\nasyncOutputs: false");
    std::vector<const quorvane::VioOutput*> objects;
    std::vector<bool> withGlobalPose;
    engine->setOutputCallback([&](OutputPointer output) {
        objects.push_back(output.get());
        withGlobalPose.push_back(output->globalPose != nullptr);
    });
    odometry::Output gnss = odometryOutput(1.0, Eigen::Vector3d(1, 2, 3), 1);
    // A converter is attached and `globalOutputReady` is set, so this output is delivered with a
    // global pose.
    gnss.gnssConverter = util::GnssConverter::horizontalOnly({60.0, 24.0, 10.0});
    gnss.globalOutputReady = true;
    api::OutputDeliveryProbe::deliver(*engine, gnss);
    // The pool hands out its free outputs in turn: within a dozen the first
    // comes back.
    for (int k = 1; k <= 12; ++k) {
        // Twelve more outputs without GNSS, enough for the pool to hand the first object out
        // again.
        api::OutputDeliveryProbe::deliver(*engine, odometryOutput(1.0 + 0.1 * k, Eigen::Vector3d(1, 2, 3), k));
    }
    ASSERT_EQ(objects.size(), 13u);
    EXPECT_TRUE(withGlobalPose[0]);
    bool recycled = false;
    for (std::size_t k = 1; k < objects.size(); ++k) {
        // An output counts as recycled when its object address equals that of the first.
        recycled = recycled || objects[k] == objects[0];
        // No later output carries a global pose, including the recycled object that had one.
        EXPECT_FALSE(withGlobalPose[k]) << k;
    }
    EXPECT_TRUE(recycled) << "the first output was handed out again";
}

// The outputs' travelled distance follows the motion: each output reports
// the distance before its own update, sampled more than 0.5 s apart.
TEST(OutputDelivery, TheTravelledDistanceGrowsWithTheMotion) {
    auto engine = test::buildEngine("vioThread: false\nasyncOutputs: false");
    std::vector<double> reported;
    engine->setOutputCallback([&](OutputPointer output) {
        reported.push_back(dynamic_cast<const api::Output&>(*output).diagnostics.travelledDistance);
    });
    // 3-4-0 steps of 5 m every 0.6 s, then a 0.3 s step that is not sampled.
    const double times[] = {0.6, 1.2, 1.8, 2.1};
    const Eigen::Vector3d positions[] = {{3, 4, 0}, {6, 8, 0}, {9, 12, 0}, {30, 40, 0}};
    for (int k = 0; k < 4; ++k) api::OutputDeliveryProbe::deliver(*engine, odometryOutput(times[k], positions[k], k));
    // 0.7 s after the last sampled output, at the same position (9, 12, 0): it reports 15 and adds
    // 0.
    api::OutputDeliveryProbe::deliver(*engine, odometryOutput(2.5, Eigen::Vector3d(9, 12, 0), 4));
    EXPECT_EQ(reported, (std::vector<double>{0, 5, 10, 15, 15}));
}

}  // namespace

// What the odometry says of its state reaches the public output as it is:
// the status and whether the SLAM still relocalises.
TEST(OutputDelivery, StatusAndRelocalisingReachThePublicOutput) {
    odometry::Parameters parameters;
    // No engine is built: the delivery is made from default parameters, and synchronous outputs
    // make `deliver` call the callback before it returns.
    parameters.odometry.asyncOutputs = false;
    const auto calibration = api::buildCalibration({}, {}, parameters);
    const api::CameraRegistry cameras(parameters, *calibration);
    api::OutputDelivery delivery(parameters, cameras);
    OutputPointer received;
    delivery.processor().setOutputCallback([&](OutputPointer output) { received = output; });
    struct Case {
        odometry::TrackingStatus status;
        bool relocalizing;
        quorvane::TrackingStatus expected;
    };
    // INIT with relocalising true comes both first and last, around rows where it is false, so the
    // flag must follow each output rather than keep an earlier value.
    const Case cases[] = {
        {odometry::STATUS_INIT, true, quorvane::TrackingStatus::INIT},
        {odometry::STATUS_INIT, false, quorvane::TrackingStatus::INIT},
        {odometry::STATUS_TRACKING, false, quorvane::TrackingStatus::TRACKING},
        {odometry::STATUS_LOST, false, quorvane::TrackingStatus::LOST_TRACKING},
        {odometry::STATUS_INIT, true, quorvane::TrackingStatus::INIT},
    };
    int tag = 0;
    for (const Case& c : cases) {
        odometry::Output source;
        source.tag = ++tag;
        source.status = c.status;
        source.relocalizing = c.relocalizing;
        // Cleared before each delivery, so an output that was not delivered shows as nullptr
        // rather than as the previous one.
        received = nullptr;
        delivery.deliver(source);
        ASSERT_NE(received, nullptr) << "output " << tag;
        EXPECT_EQ(received->tag, tag);
        EXPECT_EQ(received->status, c.expected) << "output " << tag;
        EXPECT_EQ(received->relocalizing, c.relocalizing) << "output " << tag;
    }
}
