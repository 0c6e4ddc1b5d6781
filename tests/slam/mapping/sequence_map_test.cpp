// The map built from key frames of the 20 s synthetic sequence (the folder
// that QUORVANE_SEQUENCE_DIR names; CTest's slam_sequence_map names
// build/sequence once the fault-injection suite's setup has written it;
// skipped without it): key frames every fifth frame placed from the true
// camera poses, map points from the stereo pairs and from odometry-like
// tracks, culled as the SLAM driver does. The tracks stand in for the
// odometry's: 400 points on the walls seen with 0.5 px pixel noise and 0.5 %
// depth noise. Prints the point count, the share of points within 5 cm of the
// room's walls, the pairs of points closer than 1 cm (the same corner
// triangulated anew by a later key frame that did not match it) and the map
// points a key frame sees at the same pixel (duplicates proper: there are
// none).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include <quorvane/types.hpp>

#include "common/test_data.hpp"
#include "parameters/parameters.hpp"
#include "simulation/sequence.hpp"
#include "slam/map/map.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/map_culling.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/records/feature.hpp"
#include "util/files.hpp"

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

// Points spread over the faces of the box.
std::vector<Eigen::Vector3d> wallPoints(const Eigen::Vector3d& min, const Eigen::Vector3d& max, std::mt19937& rng) {
    std::vector<Eigen::Vector3d> out;
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<int> face(0, 5);
    for (int i = 0; i < 400; ++i) {
        Eigen::Vector3d p = min + (max - min).cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
        const int f = face(rng);
        p[f / 2] = f % 2 ? max[f / 2] : min[f / 2];
        out.push_back(p);
    }
    return out;
}

// The odometry-like features of `points` seen by the rig at time t.
std::vector<tracker::Feature> trackFeatures(const std::vector<Eigen::Vector3d>& points,
    const simulation::SequenceGenerator& generator, const std::vector<api::CameraCalibration>& cameras, double t,
    std::mt19937& rng) {
    std::normal_distribution<double> pixelNoise(0, 0.5), depthNoise(0, 0.005);
    std::vector<tracker::Feature> out;
    std::vector<std::shared_ptr<const tracker::Camera>> models;
    for (const api::CameraCalibration& c : cameras)
        models.push_back(tracker::Camera::build(c, c.imageWidth, c.imageHeight));
    for (std::size_t i = 0; i < points.size(); ++i) {
        tracker::Feature f;
        f.id = static_cast<int>(i) + 1;
        for (int j = 0; j < 2; ++j) {
            const Eigen::Vector3d p = generator.cameraPose(j, t).inverse().transformPoint(points[i]);
            Eigen::Vector2d pixel;
            if (p.z() < 0.2 || !models[static_cast<std::size_t>(j)]->rayToPixel(p, pixel)) continue;
            pixel += Eigen::Vector2d(pixelNoise(rng), pixelNoise(rng));
            if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() >= 752 || pixel.y() >= 480) continue;
            f.cameraIndex[j] = j;
            f.status[j] = tracker::Feature::TRACKED;
            f.pixel[j] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            if (j == 0) f.depth = static_cast<float>(p.norm() * (1 + depthNoise(rng)));
        }
        if (f.status[0] == tracker::Feature::TRACKED) out.push_back(f);
    }
    return out;
}

// Distance of a point inside the box from its nearest face.
double distanceToRoom(const Eigen::Vector3d& p, const Eigen::Vector3d& min, const Eigen::Vector3d& max) {
    const Eigen::Vector3d a = (p - min).cwiseAbs();
    const Eigen::Vector3d b = (max - p).cwiseAbs();
    return std::min(a.minCoeff(), b.minCoeff());
}

TEST(SequenceMap, MapPointsLieOnTheRoomWalls) {
    const char* folder = std::getenv("QUORVANE_SEQUENCE_DIR");
    if (!folder) GTEST_SKIP() << "QUORVANE_SEQUENCE_DIR is not set";
    QUORVANE_REQUIRE_TEST_DATA(
        util::fileExists(util::joinPath(folder, "settings.txt")), std::string("the end-to-end sequence in ") + folder);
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
    std::mt19937 rng(7);
    const std::vector<Eigen::Vector3d> tracked = wallPoints(sequence.room.min, sequence.room.max, rng);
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
        input.features = trackFeatures(tracked, *generator, sequence.cameras, times[k], rng);
        creator->process(*map, input, false);
        const slam::KeyFrame& committed = map->commitPendingKeyFrame();
        if (committed.previous) culling->cullKeyFrameMapPoints(*map, *committed.previous);
        culling->cull(*map);
        ++keyFrames;
    }

    const simulation::RoomParameters& room = sequence.room;
    std::vector<Eigen::Vector3d> points;
    std::vector<bool> confirmed;  // seen by two key frames or more
    std::vector<int> ids;
    for (const slam::MapPoint& p : map->mapPoints()) {
        points.push_back(p.position);
        ids.push_back(p.id);
        confirmed.push_back(map->observerCount(p.id) >= 2);
    }
    std::size_t near = 0;
    for (const Eigen::Vector3d& p : points) near += distanceToRoom(p, room.min, room.max) < 0.05 ? 1 : 0;
    // A key frame observing both points of a close pair sees one point twice.
    const auto sharedObserver = [&](int a, int b) {
        const slam::Map::IdSet& observers = map->observers(a);
        for (const int k : map->observers(b)) {
            if (observers.contains(k)) return true;
        }
        return false;
    };
    std::size_t closePairs = 0, confirmedPairs = 0, seenTwice = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            if ((points[i] - points[j]).norm() >= 0.01) continue;
            ++closePairs;
            confirmedPairs += confirmed[i] && confirmed[j] ? 1 : 0;
            seenTwice += sharedObserver(ids[i], ids[j]) ? 1 : 0;
        }
    }
    const auto confirmedCount = static_cast<std::size_t>(std::count(confirmed.begin(), confirmed.end(), true));
    // Duplicates proper: one key frame observing two map points in the same
    // camera within half a pixel of each other.
    const double halfPixel = 0.5 / sequence.cameras[0].focalLengthX;
    std::size_t samePixel = 0;
    for (const slam::KeyFrame& k : map->keyFrames()) {
        std::vector<slam::PixelObservation> seen;
        for (const slam::MapPointObservation& o : map->observationsOfKeyFrame(k.id)) seen.push_back(o.pixels.at(0));
        for (std::size_t a = 0; a < seen.size(); ++a) {
            for (std::size_t b = a + 1; b < seen.size(); ++b) {
                samePixel += seen[a].cameraId == seen[b].cameraId && std::abs(seen[a].x - seen[b].x) < halfPixel &&
                        std::abs(seen[a].y - seen[b].y) < halfPixel
                    ? 1
                    : 0;
            }
        }
    }
    const double share = points.empty() ? 0 : static_cast<double>(near) / static_cast<double>(points.size());
    std::printf(
        "key frames %d (kept %zu), map points %zu (%zu seen by two key frames or more), within 5 cm of the "
        "walls %.4f, pairs closer than 1 cm %zu (%zu of two such points, %zu seen by one key frame), points seen "
        "twice within half a pixel by one key frame %zu\n",
        keyFrames, map->keyFrameCount(), points.size(), confirmedCount, share, closePairs, confirmedPairs, seenTwice,
        samePixel);
    EXPECT_GT(points.size(), 1000u);
    EXPECT_EQ(samePixel, 0u);
    EXPECT_GT(share, 0.9);
}

}  // namespace
