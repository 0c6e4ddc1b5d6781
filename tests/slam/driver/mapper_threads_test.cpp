// The mapper's release step runs on the output processor's thread while the
// SLAM thread adds key frames and copies frame sets; run under ThreadSanitizer
// in the threads build.
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/driver/mapper.hpp"
#include "slam/driver/mapper_fixture.hpp"

namespace {

TEST(MapperThreads, ReleaseOnTheDeliveryThreadAndFinalWait) {
    constexpr int kKeyFrames = 30;
    mappertest::Scene scene;
    std::atomic<int> imagesSeen{0};
    std::atomic<int> finals{0};
    mappertest::ThreadedProcessor processor([&](const quorvane::mapping::MapperOutput& output) {
        for (const auto& entry : output.map->keyFrames) {
            const auto& frame = entry.second->frameSet->primaryFrame;
            if (frame && frame->image) imagesSeen += frame->image->getWidth() == 64 ? 1 : 0;
        }
        if (output.finalMap) ++finals;
    });
    auto first = scene.stereoFrames(0);
    auto mapper = slam::Mapper::build(&processor, nullptr, *first);
    std::vector<std::unique_ptr<tracker::FrameSet>> sets;
    for (int id = 1; id <= kKeyFrames; ++id) {
        slam::KeyFrame& k =
            scene.keyFrame(id, util::SE3(Eigen::Vector3d(id, 0, 0), Eigen::Quaterniond::Identity()), {id, id + 1});
        sets.push_back(scene.stereoFrames(k.time));
        mapper->addKeyFrame(*scene.map, k, *sets.back());
        if (id > 3 && id % 4 == 0) scene.map->removeKeyFrame(id - 3, false);
        mapper->updateKeyFrames(*scene.map);
        mapper->setMesh(nullptr);
        mapper->triggerCallback(false);
    }
    mapper->updateKeyFrames(*scene.map);
    mapper->triggerCallback(true);
    mapper->waitForFinalOutput();
    // Every output, the final one included, was delivered before the wait
    // ended.
    EXPECT_EQ(kKeyFrames + 1, processor.delivered());
    EXPECT_EQ(1, finals.load());
    // Each key frame's image reaches the user at least once (in its first output).
    EXPECT_GE(imagesSeen.load(), kKeyFrames);
}

}  // namespace
