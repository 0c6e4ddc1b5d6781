// The map built from key frames of the 20 s synthetic sequence (the folder
// that QUORVANE_SEQUENCE_DIR names; skipped without it): key frames every
// fifth frame placed from the true camera poses, map points from the stereo
// pairs, culled as the SLAM driver does. Prints the point count, the share of
// points within 5 cm of the room's walls and the pairs of points closer than
// 1 cm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <quorvane/types.hpp>

#include "parameters/parameters.hpp"
#include "simulation/sequence.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/map_culling.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace {

// The sequence's stereo images of frame k as a configured frame set.
class SequenceFrames {
public:
    SequenceFrames(const std::string& folder, const std::vector<api::CameraCalibration>& cameras,
        const odometry::Parameters& parameters)
        : folder_(folder), parameters_(parameters), config_(tracker::FrameSetConfig::build()) {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const api::CameraCalibration& c = cameras[i];
            trackerCameras_.push_back(tracker::Camera::build(c, c.imageWidth, c.imageHeight));
            frameToCamera_.push_back(i);
            imuToCamera_.push_back(c.imuToCamera);
        }
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int k, double time) {
        images_.clear();
        std::vector<quorvane::InputFrame> frames;
        for (std::size_t i = 0; i < trackerCameras_.size(); ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "/cam%zu/%06d.png", i, k);
            images_.push_back(cv::imread(folder_ + name, cv::IMREAD_GRAYSCALE));
            if (images_.back().empty()) return nullptr;
            quorvane::InputFrame f;
            f.data = images_.back().data;
            f.width = images_.back().cols;
            f.height = images_.back().rows;
            f.stride = 0;
            f.colorFormat = quorvane::ColorFormat::GRAY;
            frames.push_back(f);
        }
        quorvane::InputFrameSet input;
        input.frames = frames.data();
        input.frameCount = static_cast<int>(frames.size());
        input.time = time;
        auto set = std::make_shared<tracker::FrameSet>();
        set->setFromInputFrameSet(input, config_);
        for (std::size_t i = 0; i < set->frames.size(); ++i) set->frames[i]->camera = trackerCameras_[i];
        config_->configure(*set, frameToCamera_, imuToCamera_, {}, parameters_);
        set->frameNumber = k;
        return set;
    }

private:
    std::string folder_;
    const odometry::Parameters& parameters_;
    std::shared_ptr<tracker::FrameSetConfig> config_;
    std::vector<std::shared_ptr<const tracker::Camera>> trackerCameras_;
    std::vector<std::size_t> frameToCamera_;
    std::vector<Eigen::Matrix4d> imuToCamera_;
    std::vector<cv::Mat> images_;
};

// Distance of a point inside the box from its nearest face.
double distanceToRoom(const Eigen::Vector3d& p, const Eigen::Vector3d& min, const Eigen::Vector3d& max) {
    const Eigen::Vector3d a = (p - min).cwiseAbs();
    const Eigen::Vector3d b = (max - p).cwiseAbs();
    return std::min(a.minCoeff(), b.minCoeff());
}

TEST(SequenceMap, MapPointsLieOnTheRoomWalls) {
    const char* folder = std::getenv("QUORVANE_SEQUENCE_DIR");
    if (!folder) GTEST_SKIP() << "QUORVANE_SEQUENCE_DIR is not set";
    // The end-to-end sequence: 20 s, seed 1, at rest 0.4 s, ramped in 0.6 s.
    simulation::SequenceParameters sequence;
    sequence.duration = 20;
    sequence.seed = 1;
    sequence.trajectory.restSeconds = 0.4;
    sequence.trajectory.rampSeconds = 0.6;
    sequence.imageNoiseStd = 1.0;
    const auto generator = simulation::SequenceGenerator::build(sequence);

    odometry::Parameters parameters;
    SequenceFrames frames(folder, sequence.cameras, parameters);
    auto map = slam::Map::build();
    int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;
    const auto culling = slam::MapCulling::build(parameters.slam);
    const std::vector<double>& times = generator->frameTimes();
    slam::PoseTrailEntry previousEntry;
    int keyFrames = 0;
    for (std::size_t k = 0; k < times.size(); k += 5) {
        const auto set = frames.frameSet(static_cast<int>(k), times[k]);
        ASSERT_NE(set, nullptr) << "frame " << k << " missing in " << folder;
        if (!creator) creator = slam::KeyFrameCreator::build(&nextMapPointId, *set, parameters);
        slam::SlamInput input;
        input.frameSet = set;
        input.frameIndex = static_cast<int>(k);
        slam::PoseTrailEntry entry;
        entry.camera_T_world = generator->cameraPose(0, times[k]).inverse().matrix();
        entry.time = times[k];
        entry.frameNumber = static_cast<int>(k);
        input.poseTrail = {entry};
        if (k > 0) input.poseTrail.push_back(previousEntry);
        previousEntry = entry;
        creator->process(*map, input, false);
        const slam::KeyFrame& committed = map->commitPendingKeyFrame();
        if (committed.previous) culling->cullKeyFrameMapPoints(*map, *committed.previous);
        culling->cull(*map);
        ++keyFrames;
    }

    const simulation::RoomParameters& room = sequence.room;
    std::vector<Eigen::Vector3d> points;
    std::vector<bool> confirmed;  // seen by two key frames or more
    for (const slam::MapPoint& p : map->mapPoints()) {
        points.push_back(p.position);
        confirmed.push_back(map->observerCount(p.id) >= 2);
    }
    std::size_t near = 0;
    for (const Eigen::Vector3d& p : points) near += distanceToRoom(p, room.min, room.max) < 0.05 ? 1 : 0;
    std::size_t closePairs = 0, confirmedPairs = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            if ((points[i] - points[j]).norm() >= 0.01) continue;
            ++closePairs;
            confirmedPairs += confirmed[i] && confirmed[j] ? 1 : 0;
        }
    }
    const auto confirmedCount = static_cast<std::size_t>(std::count(confirmed.begin(), confirmed.end(), true));
    const double share = points.empty() ? 0 : static_cast<double>(near) / static_cast<double>(points.size());
    std::printf(
        "key frames %d (kept %zu), map points %zu (%zu seen by two key frames or more), within 5 cm of the "
        "walls %.4f, pairs closer than 1 cm %zu (%zu of two such points)\n",
        keyFrames, map->keyFrameCount(), points.size(), confirmedCount, share, closePairs, confirmedPairs);
    EXPECT_GT(points.size(), 1000u);
    EXPECT_GT(share, 0.9);
}

}  // namespace
