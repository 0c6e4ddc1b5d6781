// Loop-closure RANSAC: the pose estimated from matches between a key frame's
// map points and candidate points placed by a known rigid drift, against the
// closed form; the match list reduced to unique inliers in distance order;
// matches seen in another camera and too short lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "slam/map/map.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"

namespace {

// Key frame 1 sees local points 1..n in camera 0; candidate point 1000 + i
// is local point i moved by `drift`, as an older part of the map holds it.
class RansacScene {
public:
    explicit RansacScene(int n) : map_(slam::Map::build()) {
        const double intrinsics[4] = {400, 400, 320, 240};
        for (int c = 0; c < 2; ++c) {
            slam::Camera& camera = map_->cameraOrCreate(c);
            camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, intrinsics, 4);
        }
        map_->camera(1).pose = util::SE3(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity());
        keyFrame_ = &map_->createKeyFrame(1);
        keyFrame_->mapPose = util::SE3(Eigen::Vector3d(0.4, -0.2, 1.1),
            Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized())));
        drift = util::SE3(
            Eigen::Vector3d(0.3, -0.25, 0.05), Eigen::Quaterniond(Eigen::AngleAxisd(0.12, Eigen::Vector3d::UnitZ())));
        std::mt19937 random(3);
        std::uniform_real_distribution<double> lateral(-0.7, 0.7), depth(2, 6);
        for (int i = 1; i <= n; ++i) {
            const double z = depth(random);
            addLocalPoint(i, Eigen::Vector3d(lateral(random) * z, lateral(random) * z, z), 0);
        }
    }

    // Local point `id` at camera point p, first seen in camera `camera`, and
    // its candidate 1000 + id.
    void addLocalPoint(int id, const Eigen::Vector3d& p_camera, int camera) {
        const slam::Camera& c = map_->camera(camera);
        const Eigen::Vector3d world = (keyFrame_->mapPose * c.pose.inverse()).transformPoint(p_camera);
        map_->createMapPoint(id).position = world;
        map_->createMapPoint(1000 + id).position = drift.inverse().transformPoint(world);
        slam::MapPointObservation& o = map_->addObservation(1, id);
        o.pixels.push_back({camera, static_cast<float>(400 * p_camera.x() / p_camera.z() + 320),
            static_cast<float>(400 * p_camera.y() / p_camera.z() + 240)});
    }

    // camera_T_map of the candidates' coordinates: the key frame's camera
    // pose composed with the drift.
    util::SE3 expectedPose() const { return keyFrame_->mapPose.inverse() * drift; }

    slam::Map& map() { return *map_; }
    const slam::KeyFrame& keyFrame() const { return *keyFrame_; }

    util::SE3 drift;

private:
    std::unique_ptr<slam::Map> map_;
    slam::KeyFrame* keyFrame_;
};

// Matches of local points 1..n to their candidates, distances from a
// shuffled order (no ties).
std::vector<cv::DMatch> trueMatches(int n, float offset = 0) {
    std::vector<cv::DMatch> matches;
    for (int i = 1; i <= n; ++i) matches.emplace_back(i, 1000 + i, -1, offset + static_cast<float>((i * 37) % 101));
    std::shuffle(matches.begin(), matches.end(), std::mt19937(5));
    return matches;
}

struct Fixture {
    odometry::Parameters parameters;
    std::unique_ptr<slam::LoopClosureRansac> ransac = slam::LoopClosureRansac::build(parameters, 0, nullptr);
};

TEST(LoopClosureRansac, EstimatesTheDriftAndKeepsSortedInliers) {
    RansacScene scene(40);
    Fixture f;
    std::vector<cv::DMatch> matches = trueMatches(40);
    // Outliers: local points matched to wrong candidates.
    for (int i = 1; i <= 8; ++i) matches.emplace_back(i, 1000 + (i % 8) + 20, -1, 200.0f + i);
    slam::LoopClosureRansac::Result result;
    f.ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), matches, result);

    EXPECT_TRUE(result.success);
    ASSERT_EQ(matches.size(), 40u);
    EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(),
        [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; }));
    for (const cv::DMatch& m : matches) EXPECT_EQ(m.trainIdx, 1000 + m.queryIdx);
    const util::SE3 expected = scene.expectedPose();
    EXPECT_LT((result.pose.translation - expected.translation).norm(), 1e-6);
    EXPECT_LT(result.pose.rotation.angularDistance(expected.rotation), 1e-6);
}

TEST(LoopClosureRansac, DebugMatchesShowTheCorrection) {
    RansacScene scene(40);
    odometry::Parameters parameters;
    slam::DebugPublisher publisher;
    const auto ransac = slam::LoopClosureRansac::build(parameters, 0, &publisher);
    std::vector<cv::DMatch> matches = trueMatches(40);
    for (int i = 1; i <= 8; ++i) matches.emplace_back(i, 1000 + (i % 8) + 20, -1, 200.0f + i);
    slam::LoopClosureRansac::Result result;
    ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), matches, result);

    ASSERT_EQ(result.debugMatches.size(), 48u);
    EXPECT_TRUE(result.pnpFound || result.alignmentFound);
    int inliers = 0;
    for (const slam::LoopClosureRansac::DebugMatch& d : result.debugMatches) {
        if (!d.inlier) continue;
        ++inliers;
        // The correction carries an old point onto the key frame's own copy.
        EXPECT_LT((d.correctedCandidate - d.localPosition).norm(), 1e-4);
    }
    EXPECT_EQ(inliers, 40);
    const Eigen::Matrix4f expected = scene.expectedPose().matrix().inverse().cast<float>();
    EXPECT_TRUE(result.cameraToMap.isApprox(expected, 1e-5f));
}

TEST(LoopClosureRansac, EveryMapPointSurvivesOnceWithItsBestMatch) {
    RansacScene scene(40);
    // Twins at the same place: local point 501 beside local point 1 (same
    // pixel), candidate 2002 beside candidate 1002. Both matches of a twin
    // pair are geometric inliers; only the closer descriptor may stay.
    scene.map().createMapPoint(501).position = scene.map().mapPoint(1).position;
    scene.map().addObservation(1, 501) = scene.map().observation(1, 1);
    scene.map().observation(1, 501).mapPointId = 501;
    scene.map().createMapPoint(2002).position = scene.map().mapPoint(1002).position;
    Fixture f;
    std::vector<cv::DMatch> matches = trueMatches(40, 10);
    matches.emplace_back(501, 1001, -1, 5.0f);  // shares candidate 1001 with (1, 1001), closer
    matches.emplace_back(2, 2002, -1, 300.0f);  // shares local point 2 with (2, 1002), farther
    matches.emplace_back(3, 1003, -1, 400.0f);  // the same pair again, farther
    slam::LoopClosureRansac::Result result;
    f.ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), matches, result);

    std::multiset<int> used;
    for (const cv::DMatch& m : matches) {
        used.insert(m.queryIdx);
        used.insert(m.trainIdx);
    }
    for (int id : used) EXPECT_EQ(used.count(id), 1u) << "map point " << id << " used twice";
    std::map<int, int> trainOf;
    for (const cv::DMatch& m : matches) trainOf[m.queryIdx] = m.trainIdx;
    EXPECT_EQ(trainOf.count(1), 0u);  // its candidate went to the closer twin
    EXPECT_EQ(trainOf.at(501), 1001);
    EXPECT_EQ(trainOf.at(2), 1002);  // the farther twin candidate lost
    EXPECT_EQ(matches.size(), 40u);
}

TEST(LoopClosureRansac, OtherCamerasAndShortListsGiveNoInliers) {
    RansacScene scene(30);
    std::mt19937 random(9);
    std::uniform_real_distribution<double> lateral(-0.5, 0.5), depth(2, 5);
    for (int i = 100; i < 130; ++i) {
        const double z = depth(random);
        scene.addLocalPoint(i, Eigen::Vector3d(lateral(random) * z, lateral(random) * z, z), 1);
    }
    Fixture f;
    slam::LoopClosureRansac::Result result;
    result.pose = util::SE3(Eigen::Vector3d(7, 7, 7), Eigen::Quaterniond::Identity());

    std::vector<cv::DMatch> none;
    f.ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), none, result);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.pose.translation, Eigen::Vector3d(7, 7, 7));

    // 14 usable correspondences are one short of loopClosureMinInliers;
    // those seen in camera 1 count for nothing.
    std::vector<cv::DMatch> few = trueMatches(14);
    for (int i = 100; i < 130; ++i) few.emplace_back(i, 1000 + i, -1, 500.0f + i);
    f.ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), few, result);
    EXPECT_TRUE(few.empty());
    EXPECT_EQ(result.pose.translation, Eigen::Vector3d(7, 7, 7));

    std::vector<cv::DMatch> mixed = trueMatches(30);
    for (int i = 100; i < 130; ++i) mixed.emplace_back(i, 1000 + i, -1, 0.5f * i);
    f.ransac->estimate(scene.map(), scene.keyFrame(), scene.map().camera(0), mixed, result);
    EXPECT_EQ(mixed.size(), 30u);
    for (const cv::DMatch& m : mixed) EXPECT_LE(m.queryIdx, 30);
}

}  // namespace
