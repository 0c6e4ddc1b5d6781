// Replays over the fake engine: hand-written recording folders (data.jsonl,
// PNG frame folders, calibration.json) and a replay whose engine is a
// test::FakeEngine sharing its call log with the test.
#ifndef QUORVANE_TESTS_REPLAY_DRIVER_REPLAY_HARNESS_HPP
#define QUORVANE_TESTS_REPLAY_DRIVER_REPLAY_HARNESS_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <quorvane/replay.hpp>

#include "common/temp_folder.hpp"
#include "replay_driver/fake_engine.hpp"
#include "replay_driver/internal_replay.hpp"
#include "replay_driver/replay_builder_data.hpp"

namespace test {

// A scratch recording folder that also writes PNG frame folders.
class Folder : public TempFolder {
public:
    // `count` PNG frames of camera `camera` (folder frames<camera+1>), 8-bit
    // grey or 16-bit, each filled with its index.
    void writeFrames(int camera, int count, int width, int height, bool depth16) const {
        const std::string folder = path() + "/frames" + std::to_string(camera + 1);
        std::filesystem::create_directories(folder);
        for (int n = 0; n < count; ++n) {
            const cv::Mat image(height, width, depth16 ? CV_16UC1 : CV_8UC1, cv::Scalar(10 + n));
            char name[32];
            std::snprintf(name, sizeof(name), "/%08d.png", n);
            cv::imwrite(folder + name, image);
        }
    }
};

// Two pinhole cameras of 64 x 48 pixels.
inline std::string smallCalibration() {
    const std::string camera =
        R"({"focalLengthX": 50, "focalLengthY": 50, "principalPointX": 32, "principalPointY": 24,)"
        R"( "imageWidth": 64, "imageHeight": 48, "model": "pinhole",)"
        R"( "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    return R"({"cameras": [)" + camera + ", " + camera + "]}";
}

struct FakeReplay {
    std::shared_ptr<FakeEngine::Log> log = std::make_shared<FakeEngine::Log>();
    std::unique_ptr<api::InternalReplay> replay;

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->calls;
    }
    // The calls whose line starts with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& call : calls()) {
            if (call.rfind(prefix, 0) == 0) out.push_back(call);
        }
        return out;
    }
};

// A replay of `folder` with the engine builder's YAML `yaml`, over a fake
// engine; `edit` may change the replay builder's settings first.
template <typename Edit>
FakeReplay fakeReplay(const std::string& folder, const std::string& yaml, Edit edit) {
    FakeReplay out;
    quorvane::Vio::Builder vioBuilder = quorvane::Vio::builder();
    if (!yaml.empty()) vioBuilder.setConfigurationYAML(yaml);
    quorvane::Replay::Builder builder = quorvane::Replay::builder(folder, vioBuilder);
    api::ReplayBuilderData& data = api::replayBuilderData(builder);
    std::shared_ptr<FakeEngine::Log> log = out.log;
    data.engineFactory = [log](quorvane::Vio::Builder&) { return std::make_unique<FakeEngine>(log); };
    edit(data);
    std::unique_ptr<quorvane::Replay> replay = builder.build();
    out.replay.reset(dynamic_cast<api::InternalReplay*>(replay.release()));
    return out;
}

inline FakeReplay fakeReplay(const std::string& folder, const std::string& yaml = "") {
    return fakeReplay(folder, yaml, [](api::ReplayBuilderData&) {});
}

}  // namespace test

#endif
