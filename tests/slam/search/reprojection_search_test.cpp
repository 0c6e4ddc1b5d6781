// Reprojection search: a synthetic map seen from a new key-frame pose, its
// true key points found once each with outliers refused, under a pixel-model
// and a wrapped fisheye camera; then the single rules (descriptor limit,
// scale and view tests, directions behind the camera, grid coverage of the
// optical axis, filters, ties).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "common/image_test_support.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/search/reprojection_search.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using Descriptor = slamtest::DescriptorBytes;
using Record = slam::KeyPointWithDescriptorObservation;
using slamtest::flipBits;
using slamtest::randomDescriptorBytes;

constexpr double kPi = 3.14159265358979323846;

slam::DescriptorObservation unsetView() {
    slam::DescriptorObservation v;
    v.logDistance = -1;
    return v;
}

slam::DescriptorObservation view(Eigen::Vector3f direction, float logDistance) {
    slam::DescriptorObservation v;
    v.directionX = direction.x();
    v.directionY = direction.y();
    v.directionZ = direction.z();
    v.logDistance = logDistance;
    return v;
}

// A map with one key frame and camera 0, whose key points the tests describe
// by camera points; descriptors of records are kept alive here.
class SearchScene {
public:
    explicit SearchScene(std::unique_ptr<slam::Camera::Model> model) : map_(slam::Map::build()) {
        slam::Camera& camera = map_->cameraOrCreate(0);
        camera.pose = util::SE3(Eigen::Vector3d(0.05, -0.02, 0.01),
            Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d(0.3, 1, 0.1).normalized())));
        camera.model = std::move(model);
        keyFrame_ = &map_->createKeyFrame(1);
        keyFrame_->mapPose = util::SE3(
            Eigen::Vector3d(1, 2, -0.5), Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 1, 0.4))))
                                 .normalized();
    }

    slam::Map& map() { return *map_; }
    const slam::Camera& camera() const { return map_->camera(0); }

    // The world point seen at camera point p.
    Eigen::Vector3d world(const Eigen::Vector3d& p_camera) const {
        return (keyFrame_->mapPose * camera().pose.inverse()).transformPoint(p_camera);
    }

    // Map point `id` at camera point p with the descriptors given.
    void addMapPoint(int id, const Eigen::Vector3d& p_camera, const std::vector<Descriptor>& descriptors,
        const slam::DescriptorObservation& values = unsetView()) {
        map_->createMapPoint(id).position = world(p_camera);
        for (const Descriptor& d : descriptors) map_->addDescriptor(id, values, d.data(), d.size());
    }

    // Records of one key point at the image pixel of camera point p, one per
    // descriptor; returns the index of its first record.
    int addKeyPoint(int keyPointId, const Eigen::Vector3d& p_camera, const std::vector<Descriptor>& descriptors,
        const slam::DescriptorObservation& values = unsetView()) {
        float pixel[2];
        EXPECT_TRUE(camera().model->projectCameraPointToImage(p_camera.data(), pixel));
        const int first = static_cast<int>(records_.size());
        for (const Descriptor& d : descriptors) {
            descriptors_.push_back(d);
            records_.emplace_back(pixel[0], pixel[1], keyPointId, values, descriptors_.back().data());
        }
        return first;
    }

    std::vector<cv::DMatch> search(
        slam::ReprojectionSearch& search, const std::vector<int>& candidates, bool unique,
        const slam::ReprojectionSearch::Filter& filter = [](const slam::MapPoint&) { return true; }) {
        std::vector<cv::DMatch> matches = {cv::DMatch(7, 7, 7, 7.0f)};  // replaced
        search.searchByReprojection(*map_, *keyFrame_, camera(), candidates, records_, filter, unique, matches);
        return matches;
    }

    const slam::KeyFrame& keyFrame() const { return *keyFrame_; }

private:
    std::unique_ptr<slam::Map> map_;
    slam::KeyFrame* keyFrame_;
    std::deque<Descriptor> descriptors_;
    std::vector<Record> records_;
};

std::unique_ptr<slam::Camera::Model> pixelPinhole() {
    const double p[4] = {400, 410, 320, 240};
    return slam::Camera::Model::build(slam::Camera::Model::PINHOLE, p, 4);
}

std::unique_ptr<slam::Camera::Model> wrappedFisheye() {
    odometry::ParametersSlam slam;
    return slam::Camera::Model::wrapTrackerCamera(slam,
        tracker::Camera::build(test::intrinsics(1, {0.05, -0.01, 0.004, -0.0007}, {280, 282, 320, 240}), 640, 480));
}

using Pairs = std::set<std::pair<int, int>>;  // (queryIdx, trainIdx)

Pairs pairsOf(const std::vector<cv::DMatch>& matches) {
    Pairs out;
    for (const cv::DMatch& m : matches) out.insert({m.queryIdx, m.trainIdx});
    return out;
}

// A camera point in the view cone (within 35 degrees of the axis).
Eigen::Vector3d viewPoint(std::mt19937& rng) {
    std::uniform_real_distribution<double> lateral(-0.6, 0.6), depth(2, 8);
    const double z = depth(rng);
    return Eigen::Vector3d(lateral(rng) * z, lateral(rng) * z, z);
}

// Rotates p about an axis across the viewing ray by `degrees`.
Eigen::Vector3d turned(const Eigen::Vector3d& p, double degrees) {
    const Eigen::Vector3d axis = p.cross(Eigen::Vector3d(0.3, 1, 0.2)).normalized();
    return Eigen::AngleAxisd(degrees * kPi / 180, axis) * p;
}

class ReprojectionSearchScene : public testing::TestWithParam<bool> {};

// 40 map points seen by key points a fraction of a degree off (descriptors 0
// to 30 bits apart, some key points with a second, unrelated descriptor);
// refused: 10 map points whose key point lies 3 degrees off, 10 map points
// nobody sees, 10 key points with unrelated descriptors, a map point
// straight behind a key point with its exact descriptor.
TEST_P(ReprojectionSearchScene, FindsEveryTrueMatchOnceAndRefusesOutliers) {
    SearchScene scene(GetParam() ? wrappedFisheye() : pixelPinhole());
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> bits(0, 30);
    std::uniform_real_distribution<double> smallAngle(0.0, 0.6);
    odometry::ParametersSlam parameters;
    const std::unique_ptr<slam::ReprojectionSearch> search = slam::ReprojectionSearch::build(parameters);

    std::vector<int> candidates;
    Pairs truth;
    int keyPointId = 0;
    for (int id = 1; id <= 40; ++id) {
        const Eigen::Vector3d p = viewPoint(rng);
        const Descriptor d = randomDescriptorBytes(rng);
        scene.addMapPoint(id, p, {d, randomDescriptorBytes(rng)});
        std::vector<Descriptor> own = {flipBits(d, bits(rng))};
        if (id % 3 == 0) own.insert(own.begin(), randomDescriptorBytes(rng));
        truth.insert({scene.addKeyPoint(keyPointId++, turned(p, smallAngle(rng)), own), id});
        candidates.push_back(id);
    }
    for (int id = 41; id <= 50; ++id) {  // key point 3 degrees off
        const Eigen::Vector3d p = viewPoint(rng);
        const Descriptor d = randomDescriptorBytes(rng);
        scene.addMapPoint(id, p, {d});
        scene.addKeyPoint(keyPointId++, turned(p, 3.0), {d});
        candidates.push_back(id);
    }
    for (int id = 51; id <= 60; ++id) {  // unseen
        scene.addMapPoint(id, viewPoint(rng), {randomDescriptorBytes(rng)});
        candidates.push_back(id);
    }
    for (int k = 0; k < 10; ++k) scene.addKeyPoint(keyPointId++, viewPoint(rng), {randomDescriptorBytes(rng)});
    const Eigen::Vector3d ahead = viewPoint(rng);
    const Descriptor shared = randomDescriptorBytes(rng);
    scene.addKeyPoint(keyPointId++, ahead, {shared});
    scene.addMapPoint(61, -ahead, {shared});
    candidates.push_back(61);

    const std::vector<cv::DMatch> unique = scene.search(*search, candidates, true);
    EXPECT_EQ(pairsOf(unique), truth);
    EXPECT_EQ(unique.size(), truth.size());
    for (std::size_t i = 0; i < unique.size(); ++i) {
        EXPECT_EQ(unique[i].imgIdx, -1);
        if (i > 0) {
            EXPECT_LE(unique[i - 1].distance, unique[i].distance);
        }
    }
    // Without uniqueness nothing else comes close enough either.
    const std::vector<cv::DMatch> all = scene.search(*search, candidates, false);
    EXPECT_EQ(pairsOf(all), truth);
    EXPECT_EQ(all.size(), truth.size());
}

INSTANTIATE_TEST_SUITE_P(Cameras, ReprojectionSearchScene, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "WrappedFisheye" : "PixelPinhole"; });

class ReprojectionSearchTest : public testing::Test {
protected:
    ReprojectionSearchTest() : scene_(pixelPinhole()), rng_(5), d_(randomDescriptorBytes(rng_)) {}

    std::unique_ptr<slam::ReprojectionSearch> build() { return slam::ReprojectionSearch::build(parameters_); }

    odometry::ParametersSlam parameters_;
    SearchScene scene_;
    std::mt19937 rng_;
    Descriptor d_;
    const Eigen::Vector3d p_{0.4, -0.3, 3.0};
};

// The descriptor limit is inclusive: 64 bits at a fraction of 0.25.
TEST_F(ReprojectionSearchTest, DescriptorDistanceLimitIsInclusive) {
    parameters_.reprojectionSearchMaxDescriptorDistance = 0.25f;
    scene_.addMapPoint(1, p_, {d_});
    scene_.addKeyPoint(0, p_, {flipBits(d_, 65)});
    const int atLimit = scene_.addKeyPoint(1, p_, {flipBits(d_, 64)});
    const std::vector<cv::DMatch> m = scene_.search(*build(), {1}, false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].queryIdx, atLimit);
    EXPECT_EQ(m[0].distance, 64);
}

// With one candidate and two key points at equal distance, the first key
// point of the input keeps the match; without uniqueness both match, and a
// second map point of the same look gives the key point a second match.
TEST_F(ReprojectionSearchTest, UniquenessKeepsTheFirstOfEqualMatches) {
    scene_.addMapPoint(1, p_, {d_});
    const int first = scene_.addKeyPoint(0, p_, {flipBits(d_, 3)});
    const int second = scene_.addKeyPoint(1, turned(p_, 0.5), {flipBits(d_, 3)});
    const std::unique_ptr<slam::ReprojectionSearch> search = build();
    std::vector<cv::DMatch> m = scene_.search(*search, {1}, true);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].queryIdx, first);
    EXPECT_EQ(pairsOf(scene_.search(*search, {1}, false)), (Pairs{{first, 1}, {second, 1}}));

    scene_.addMapPoint(2, turned(p_, 0.2), {flipBits(d_, 1)});
    EXPECT_EQ(
        pairsOf(scene_.search(*search, {1, 2}, false)), (Pairs{{first, 1}, {second, 1}, {first, 2}, {second, 2}}));
    m = scene_.search(*search, {1, 2}, true);
    EXPECT_EQ(pairsOf(m), (Pairs{{first, 2}, {second, 1}}));
}

// Scale test on the log-distance terms (tolerance ln 2.4 for ORB) and view
// test on the directions (60 degrees; unset or opposing directions pass).
TEST_F(ReprojectionSearchTest, ScaleAndViewTestsSkipDescriptorPairs) {
    const Eigen::Vector3f axis(0, 0, 1);
    const auto tilted = [](double degrees) {
        return Eigen::Vector3f(std::sin(degrees * kPi / 180), 0, std::cos(degrees * kPi / 180));
    };
    const float tolerance = std::log(2.4f);
    scene_.addMapPoint(1, p_, {d_}, view(axis, 2.0f));
    struct Case {
        const char* name;
        slam::DescriptorObservation values;
        bool matches;
    };
    const Case cases[] = {
        {"unset", unsetView(), true},
        {"scale within", view(Eigen::Vector3f::Zero(), 2.0f + 0.99f * tolerance), true},
        {"scale beyond", view(Eigen::Vector3f::Zero(), 2.0f - 1.01f * tolerance), false},
        {"scale unset on one side", view(Eigen::Vector3f::Zero(), -1.0f), true},
        {"view within", view(tilted(59), -1.0f), true},
        {"view beyond", view(tilted(61), -1.0f), false},
        {"view opposing", view(tilted(100), -1.0f), true},
    };
    const std::unique_ptr<slam::ReprojectionSearch> search = build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchScene scene(pixelPinhole());
        scene.addMapPoint(1, p_, {d_}, view(axis, 2.0f));
        scene.addKeyPoint(0, p_, {d_}, c.values);
        EXPECT_EQ(scene.search(*search, {1}, true).size(), c.matches ? 1u : 0u);
        // A second record of the key point that passes both tests decides.
        scene.addKeyPoint(0, p_, {flipBits(d_, 2)});
        EXPECT_EQ(scene.search(*search, {1}, true).size(), 1u);
    }
}

// Candidates that are never matched: a point straight behind the camera (even
// with a cone of 180 degrees), a point without descriptors, a point the
// filter refuses. On the optical axis a point is found (the grid covers the
// whole unit square). Unknown ids and an empty filter throw.
TEST_F(ReprojectionSearchTest, CandidatesOutsideTheSearch) {
    const Eigen::Vector3d onAxis(0, 0, 4);
    scene_.addKeyPoint(0, onAxis, {d_});
    const std::unique_ptr<slam::ReprojectionSearch> search = build();

    scene_.addMapPoint(1, -onAxis, {d_});
    search->setMaxAngle(180);
    EXPECT_TRUE(scene_.search(*search, {1}, false).empty());
    search->setMaxAngle(2);

    scene_.addMapPoint(2, onAxis, {});
    EXPECT_TRUE(scene_.search(*search, {2}, false).empty());

    scene_.addMapPoint(3, onAxis, {d_});
    EXPECT_EQ(pairsOf(scene_.search(*search, {1, 2, 3}, false)), (Pairs{{0, 3}}));
    EXPECT_TRUE(scene_.search(*search, {3}, false, [](const slam::MapPoint& p) { return p.id != 3; }).empty());
    EXPECT_THROW(scene_.search(*search, {3}, false, slam::ReprojectionSearch::Filter()), std::bad_function_call);
    EXPECT_THROW(scene_.search(*search, {3, 99}, false), std::out_of_range);
}

// The cone: 2 degrees by default, set by degrees.
TEST_F(ReprojectionSearchTest, MaximumAngle) {
    scene_.addMapPoint(1, p_, {d_});
    scene_.addKeyPoint(0, turned(p_, 1.9), {d_});
    scene_.addKeyPoint(1, turned(p_, -5.0), {d_});
    const std::unique_ptr<slam::ReprojectionSearch> search = build();
    EXPECT_EQ(pairsOf(scene_.search(*search, {1}, false)), (Pairs{{0, 1}}));
    search->setMaxAngle(1.8f);
    EXPECT_TRUE(scene_.search(*search, {1}, false).empty());
    search->setMaxAngle(6);
    EXPECT_EQ(pairsOf(scene_.search(*search, {1}, false)), (Pairs{{0, 1}, {1, 1}}));
}

}  // namespace
