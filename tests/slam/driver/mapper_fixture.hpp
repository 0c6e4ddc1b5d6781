// A hand-made map and stereo frame set for the mapper: two pinhole cameras
// (camera 1 10 cm to the right of camera 0), key frames at chosen map poses
// with a point cloud, map points seen by both cameras, and output processors
// that keep the mapper's tasks or deliver them on a thread of their own.
#ifndef QUORVANE_TESTS_SLAM_DRIVER_MAPPER_FIXTURE_HPP
#define QUORVANE_TESTS_SLAM_DRIVER_MAPPER_FIXTURE_HPP

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "common/frame_set_fixtures.hpp"
#include "common/image_test_support.hpp"
#include "slam/driver/mapper.hpp"
#include "slam/driver/mapper_callback_processor.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/slam_camera.hpp"
#include "util/output_processor.hpp"

namespace mappertest {

constexpr double kFocal = 50;
constexpr double kCx = 32;
constexpr double kCy = 24;
constexpr double kBaseline = 0.1;

using test::ProcessorBase;

// Keeps every task until the test drops them.
class KeepingProcessor : public ProcessorBase {
public:
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask> task) override { tasks.push_back(std::move(task)); }

    std::vector<std::shared_ptr<api::MapperOutputTask>> tasks;
};

// Hands each task to `deliver` on its own thread, then destroys it there;
// `delivered` counts the outputs whose delivery finished.
class ThreadedProcessor : public ProcessorBase {
public:
    explicit ThreadedProcessor(std::function<void(const quorvane::mapping::MapperOutput&)> deliver)
        : deliver_(std::move(deliver)), thread_([this] { run(); }) {}
    ~ThreadedProcessor() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask> task) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_all();
    }

    int delivered() {
        std::lock_guard<std::mutex> guard(lock_);
        return delivered_;
    }

private:
    void run() {
        for (;;) {
            std::shared_ptr<api::MapperOutputTask> task;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            deliver_(*task->output);
            {
                std::lock_guard<std::mutex> guard(lock_);
                ++delivered_;
            }
            task.reset();
        }
    }

    std::function<void(const quorvane::mapping::MapperOutput&)> deliver_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<api::MapperOutputTask>> queue_;
    bool closed_ = false;
    int delivered_ = 0;
    std::thread thread_;
};

inline Eigen::Matrix4d cameraTranslatedX(double x) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = -x;  // IMU-to-camera of a camera x metres to the right
    return m;
}

struct Scene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    odometry::Parameters parameters;
    test::InputBuilder input;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();

    Scene() {
        for (int c = 0; c < 2; ++c) {
            slam::Camera& camera = map->cameraOrCreate(c);
            // Model coordinates are normalized image coordinates, as in the
            // engine's own maps.
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, test::pinhole(64, 48, kFocal));
        }
    }

    // A stereo frame set whose two images are separate bitmaps.
    std::unique_ptr<tracker::FrameSet> stereoFrames(double time) {
        auto set = std::make_unique<tracker::FrameSet>();
        set->setFromInputFrameSet(input.build({test::gray(64, 48), test::gray(64, 48)}, time), config);
        test::Calibration calibration(2);
        calibration.imuToCamera[1] = cameraTranslatedX(kBaseline);
        calibration.configure(*config, *set, parameters);
        for (auto& frame : set->frames) {
            frame->camera = test::pinhole(64, 48, kFocal);
            frame->bitmap = frame->bitmap->clone();
        }
        return set;
    }

    // Key frame `id` at `pose` seeing map points `points` (created at
    // (p, 0.1 p, 2) when new), each by both cameras.
    slam::KeyFrame& keyFrame(int id, const util::SE3& pose, const std::vector<int>& points) {
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.time = 0.5 * id;
        k.mapPose = pose;
        k.pointCloud = std::make_shared<util::PointCloud>();
        k.pointCloud->points = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
        for (const int p : points) {
            if (!map->hasMapPoint(p)) map->createMapPoint(p).position = Eigen::Vector3d(p, 0.1 * p, 2);
            slam::MapPointObservation& o = map->addObservation(id, p);
            o.pixels = {{0, 0.01f * p, -0.02f * p}, {1, 0.01f * p - 0.05f, -0.02f * p}};
        }
        return k;
    }
};

}  // namespace mappertest

#endif
