// Triangulation of map points: across time against an earlier key frame
// (synthetic views, exact and with pixel noise, decoys refused by the
// one-to-one selection), the epipolar search's hypotheses, and the stereo
// and depth passes over a rendered rig looking at a textured plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "common/rendered_rig.hpp"
#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/map/map.hpp"
#include "slam/triangulation/epipolar_search.hpp"
#include "slam/triangulation/triangulator.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"

namespace {

using Bytes = slamtest::DescriptorBytes;
using slamtest::flipBits;
using slamtest::randomDescriptorBytes;

void addKeyPoint(slam::KeyPointDescriptors& set, const Eigen::Vector2d& pixel, const Bytes& bytes, int level = 0) {
    slam::DescriptorKeyPoint k;
    k.x = static_cast<float>(pixel.x());
    k.y = static_cast<float>(pixel.y());
    set.addKeyPoint(k);
    set.addDescriptor(bytes.data(), bytes.size(), level, 0.0f);
}

constexpr double kTurn = 2.0 * M_PI / 180;  // error of a relative pose, about the z axis

util::SE3 pose(const Eigen::Vector3d& t, double angle, const Eigen::Vector3d& axis) {
    return util::SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Two key frames of one camera: the current key frame 2 and the other key
// frame 1, 0.2 m to its side and turned by a few degrees, and 60 points 2 to
// 8 m ahead seen by both.
class TemporalScene {
public:
    static constexpr int kPoints = 60;

    TemporalScene() : map_(slam::Map::build()), rng_(21) {
        trackerCamera_ = tracker::Camera::build(test::intrinsics(0, {}, {400, 400, 320, 240}), 640, 480);
        slam::Camera& camera = map_->cameraOrCreate(0);
        camera.pose = pose(Eigen::Vector3d(0.02, -0.01, 0.03), 0.05, Eigen::Vector3d(1, 0.2, 0));
        camera.model = slam::Camera::Model::wrapTrackerCamera(parameters_.slam, trackerCamera_);
        const util::SE3 current = pose(Eigen::Vector3d(0.65, 0.2, 0.1), 0.3, Eigen::Vector3d(0.1, 1, 0.2));
        map_->createKeyFrame(2).mapPose = current;
        map_->createKeyFrame(1).mapPose =
            current * pose(Eigen::Vector3d(-0.2, 0.03, 0.02), 0.04, Eigen::Vector3d(0.3, 1, 0.1));
        std::uniform_real_distribution<double> lateral(-0.45, 0.45), depth(2, 8);
        for (int i = 0; i < kPoints; ++i) {
            const double z = depth(rng_);
            points_.push_back(world(2, Eigen::Vector3d(lateral(rng_) * z, lateral(rng_) * z, z)));
        }
    }

    const slam::Camera& camera() const { return map_->camera(0); }
    slam::Map& map() { return *map_; }
    odometry::Parameters& parameters() { return parameters_; }
    const std::vector<Eigen::Vector3d>& points() const { return points_; }
    util::SE3 keyFrame_T_other() const {
        return map_->keyFrame(2, false).mapPose.inverse() * map_->keyFrame(1, false).mapPose;
    }

    Eigen::Vector3d world(int keyFrame, const Eigen::Vector3d& p_camera) const {
        return (map_->keyFrame(keyFrame, false).mapPose * camera().pose.inverse()).transformPoint(p_camera);
    }
    Eigen::Vector3d inCamera(int keyFrame, const Eigen::Vector3d& p_world) const {
        return (camera().pose * map_->keyFrame(keyFrame, false).mapPose.inverse()).transformPoint(p_world);
    }
    Eigen::Vector2d pixel(int keyFrame, const Eigen::Vector3d& p_world) const {
        Eigen::Vector2d out;
        EXPECT_TRUE(trackerCamera_->rayToPixel(inCamera(keyFrame, p_world), out));
        return out;
    }

    // Key points of both key frames, pixel noise `sigma`: point i is key point
    // i of the other set and of the current set (descriptors up to 12 bits
    // apart); with decoys, the current set also holds a key point 3 px off
    // every fourth point with a worse descriptor; both sets end with ten
    // unrelated key points.
    void makeKeyPoints(double sigma, bool decoys) {
        std::normal_distribution<double> noise(0, sigma);
        std::uniform_int_distribution<int> bits(0, 12), level(0, 3);
        const auto noisy = [&](Eigen::Vector2d p) {
            if (sigma > 0) p += Eigen::Vector2d(noise(rng_), noise(rng_));
            return p;
        };
        for (int i = 0; i < kPoints; ++i) {
            const Bytes d = randomDescriptorBytes(rng_);
            addKeyPoint(other_, noisy(pixel(1, points_[i])), d, level(rng_));
            addKeyPoint(current_, noisy(pixel(2, points_[i])), flipBits(d, bits(rng_)), level(rng_));
        }
        if (decoys) {
            for (int i = 0; i < kPoints; i += 4) {
                addKeyPoint(current_, pixel(2, points_[i]) + Eigen::Vector2d(2.4, 1.8), flipBits(d(i), 30));
            }
        }
        for (int k = 0; k < 10; ++k) {
            const Eigen::Vector2d anywhere(20 + 60 * k, 50 + 35 * k);
            addKeyPoint(other_, anywhere, randomDescriptorBytes(rng_));
            addKeyPoint(current_, anywhere + Eigen::Vector2d(7, -3), randomDescriptorBytes(rng_));
        }
    }

    const slam::KeyPointDescriptors& other() const { return other_; }
    const slam::KeyPointDescriptors& current() const { return current_; }

    // Map points from the scene's key points, by one triangulator that counts
    // ids on from `nextId`.
    int triangulate(int otherKeyFrameId, const util::SE3& keyFrame_T_other, float focalLength = 400) {
        if (!triangulator_) triangulator_ = slam::Triangulator::build(tracker::FrameSet(), &nextId, parameters_);
        return triangulator_->triangulateWithKeyFrame(
            *map_, camera(), focalLength, otherKeyFrameId, 2, other_, current_, keyFrame_T_other);
    }

    int nextId = 1;

private:
    Bytes d(int i) const {
        Bytes out;
        const std::uint8_t* bytes = (*other_.descriptorsOf(static_cast<std::uint64_t>(i)).begin()).bytes;
        std::copy(bytes, bytes + out.size(), out.begin());
        return out;
    }

    odometry::Parameters parameters_;
    std::unique_ptr<slam::Map> map_;
    std::shared_ptr<const tracker::Camera> trackerCamera_;
    std::mt19937 rng_;
    std::vector<Eigen::Vector3d> points_;
    slam::KeyPointDescriptors other_;
    slam::KeyPointDescriptors current_;
    std::unique_ptr<slam::Triangulator> triangulator_;
};

// Noise-free views: every point is created once, at its true place, from its
// own key points (decoys lose to the better descriptor), with observations
// in both key frames in model coordinates and their depths.
TEST(TemporalTriangulation, ExactViewsGiveEveryPointOnce) {
    TemporalScene scene;
    scene.makeKeyPoints(0, true);
    scene.nextId = 100;
    const int created = scene.triangulate(1, scene.keyFrame_T_other());
    EXPECT_EQ(created, TemporalScene::kPoints);
    EXPECT_EQ(scene.nextId, 100 + created);
    ASSERT_EQ(scene.map().mapPointCount(), static_cast<std::size_t>(created));

    std::vector<bool> found(TemporalScene::kPoints, false);
    for (const slam::MapPoint& p : scene.map().mapPoints()) {
        // The key point behind it: the current observation's model coordinates.
        const slam::MapPointObservation& o = scene.map().observation(2, p.id);
        ASSERT_EQ(o.pixels.size(), 1u);
        int nearest = 0;
        for (int i = 1; i < TemporalScene::kPoints; ++i) {
            if ((scene.points()[i] - p.position).norm() < (scene.points()[nearest] - p.position).norm()) nearest = i;
        }
        const Eigen::Vector3d truth = scene.points()[nearest];
        EXPECT_FALSE(found[nearest]);
        found[nearest] = true;
        EXPECT_LT((p.position - truth).norm(), 1e-4 * scene.inCamera(2, truth).norm());
        const Eigen::Vector3d c = scene.inCamera(2, truth);
        EXPECT_NEAR(o.pixels[0].x, c.x() / c.z(), 1e-6);
        EXPECT_NEAR(o.pixels[0].y, c.y() / c.z(), 1e-6);
        EXPECT_EQ(o.pixels[0].cameraId, 0);
        EXPECT_FALSE(o.flag);
        EXPECT_NEAR(o.depth, c.norm(), 1e-3);
        const slam::MapPointObservation& q = scene.map().observation(1, p.id);
        ASSERT_EQ(q.pixels.size(), 1u);
        EXPECT_NEAR(q.depth, scene.inCamera(1, truth).norm(), 1e-3);
        EXPECT_FALSE(q.flag);
        // One descriptor of the current key point, viewed from the camera centre.
        int descriptors = 0;
        for (const slam::DescriptorObservationView v : scene.map().descriptorObservations(p.id)) {
            ++descriptors;
            const Eigen::Vector3d centre = scene.world(2, Eigen::Vector3d::Zero());
            const Eigen::Vector3f direction = (truth - centre).normalized().cast<float>();
            EXPECT_NEAR(v.observation().directionX, direction.x(), 1e-4);
            EXPECT_NEAR(v.observation().directionZ, direction.z(), 1e-4);
            EXPECT_EQ(v.observation().scale, 0.0f);
            const float term = v.observation().logDistance;
            const double ratio = std::exp(term) * 400 / c.norm();  // 1.2^octave
            EXPECT_NEAR(std::log(ratio) / std::log(1.2), std::round(std::log(ratio) / std::log(1.2)), 1e-3);
        }
        EXPECT_EQ(descriptors, 1);
    }
}

// Pixel noise of 0.5 px in both views: each point within four standard
// deviations of the depth error of a sideways baseline b,
// z^2 sigma sqrt(2) / (f b), and the median error about one.
TEST(TemporalTriangulation, NoisyViewsStayWithinTheExpectedError) {
    TemporalScene scene;
    const double sigma = 0.5, focal = 400;
    scene.makeKeyPoints(sigma, false);
    const int created = scene.triangulate(1, scene.keyFrame_T_other(), static_cast<float>(focal));
    EXPECT_GE(created, TemporalScene::kPoints * 9 / 10);
    const double baseline = scene.keyFrame_T_other().translation.norm();
    std::vector<double> ratios;
    for (const slam::MapPoint& p : scene.map().mapPoints()) {
        double best = INFINITY;
        double expected = 0;
        for (const Eigen::Vector3d& truth : scene.points()) {
            const double error = (truth - p.position).norm();
            if (error < best) {
                best = error;
                const double z = scene.inCamera(2, truth).norm();
                expected = z * z * sigma * std::sqrt(2.0) / (focal * baseline);
            }
        }
        EXPECT_LT(best, 4 * expected);
        ratios.push_back(best / expected);
    }
    std::sort(ratios.begin(), ratios.end());
    ASSERT_FALSE(ratios.empty());
    EXPECT_LT(ratios[ratios.size() / 2], 1.2);
}

TEST(TemporalTriangulation, NoBaselineAndNoOtherKeyFrame) {
    TemporalScene scene;
    scene.makeKeyPoints(0, false);
    // The same place: nothing to triangulate.
    EXPECT_EQ(scene.triangulate(1, util::SE3()), 0);
    EXPECT_EQ(scene.map().mapPointCount(), 0u);
    EXPECT_EQ(scene.nextId, 1);
    // Without the other key frame's id only the current observation is added.
    const int created = scene.triangulate(-1, scene.keyFrame_T_other());
    EXPECT_EQ(created, TemporalScene::kPoints);
    EXPECT_EQ(scene.map().observedMapPoints(1).size(), 0u);
    EXPECT_EQ(scene.map().observedMapPoints(2).size(), static_cast<std::size_t>(created));
}

// A relative pose turned by 2 degrees about the optical axis off the truth:
// pairs whose rays then miss each other by more than
// triangulationMaxReprojectionError (on the normalised image plane, in either
// view under that pose; the points far from the image centre) make no map
// point; the others do, within it.
TEST(TemporalTriangulation, RayErrorsAboveTheLimitMakeNoPoint) {
    TemporalScene scene;
    scene.makeKeyPoints(0, false);
    const double limit = scene.parameters().slam.triangulationMaxReprojectionError;
    const util::SE3 wrong = scene.keyFrame_T_other() * pose(Eigen::Vector3d::Zero(), kTurn, Eigen::Vector3d(0, 0, 1));
    const int created = scene.triangulate(1, wrong);
    EXPECT_GT(created, 5);
    EXPECT_LT(created, TemporalScene::kPoints - 5);
    const slam::Camera& camera = scene.camera();
    const util::SE3 keyFrame = scene.map().keyFrame(2, false).mapPose;
    const util::SE3 other = keyFrame * wrong;  // where the wrong pose puts key frame 1
    for (const slam::MapPoint& p : scene.map().mapPoints()) {
        const auto error = [&](int keyFrameId, const util::SE3& keyFramePose) {
            const Eigen::Vector3d c = (camera.pose * keyFramePose.inverse()).transformPoint(p.position);
            const slam::PixelObservation& o = scene.map().observation(keyFrameId, p.id).pixels.at(0);
            return (Eigen::Vector2d(o.x, o.y) - c.head<2>() / c.z()).norm();
        };
        EXPECT_LE(error(2, keyFrame), limit * 1.001) << p.id;
        EXPECT_LE(error(1, other), limit * 1.001) << p.id;
    }
}

// A point 2 m ahead and 5 cm of baseline: the hypotheses at 1/3, 1/2, 1 and
// 1e6 m all lie within the search cone of the current key point, yet the
// pair is reported once, under the key points' own indices.
TEST(EpipolarSearch, HypothesesOfOnePairGiveOneMatch) {
    TemporalScene scene;
    slam::Map& map = scene.map();
    map.keyFrame(1, false).mapPose = map.keyFrame(2, false).mapPose * pose(Eigen::Vector3d(0.05, 0, 0), 0, {0, 0, 1});
    const Eigen::Vector3d point = scene.world(2, Eigen::Vector3d(0.1, 0.05, 2));
    std::mt19937 rng(3);
    const Bytes d = randomDescriptorBytes(rng);
    slam::KeyPointDescriptors other, current;
    addKeyPoint(other, {30, 30}, randomDescriptorBytes(rng));
    addKeyPoint(other, scene.pixel(1, point), d);
    addKeyPoint(current, {600, 40}, randomDescriptorBytes(rng));
    addKeyPoint(current, {35, 420}, randomDescriptorBytes(rng));
    addKeyPoint(current, scene.pixel(2, point), flipBits(d, 4));

    slam::EpipolarSearch search(scene.parameters());
    const std::vector<cv::DMatch>& matches =
        search.computeMatches(map, 2, other, current, scene.camera(), 400, scene.keyFrame_T_other());
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 2);
    EXPECT_EQ(matches[0].trainIdx, 1);
    EXPECT_EQ(matches[0].distance, 4);
    // The source map is left alone.
    EXPECT_EQ(map.mapPointCount(), 0u);
}

// The stereo rig of the tracker tests (f = 450, 11 cm baseline) before a
// tilted textured plane 2.5 to 5.5 m away, and key points on a grid of
// whole pixels of the first image.
class StereoTriangulation : public testing::Test {
protected:
    StereoTriangulation()
        : rig_(test::PinholeRig::stereo()), plane_(test::TexturedPlane::tilted()), map_(slam::Map::build()) {
        std::mt19937 rng(9);
        for (int y = 60; y <= 420; y += 60) {
            for (int x = 60; x <= 700; x += 80)
                addKeyPoint(keyPoints_, {x, y}, randomDescriptorBytes(rng), (x / 80) % 3);
        }
        keyFrame_ = &map_->createKeyFrame(4);
        keyFrame_->mapPose = pose(Eigen::Vector3d(1, -2, 0.5), 0.4, Eigen::Vector3d(0, 0.3, 1));
    }

    // Map cameras 0 and 1 over the frame set's tracker cameras (model
    // coordinates are normalized coordinates).
    void addCameras(const tracker::FrameSet& set) {
        for (int i = 0; i < 2; ++i) {
            slam::Camera& camera = map_->cameraOrCreate(i);
            camera.pose = util::SE3(-rig_.imu_p_camera[static_cast<std::size_t>(i)], Eigen::Quaterniond::Identity());
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters_.slam, set.frames[0]->camera);
        }
    }

    // The plane point seen at a pixel of camera 0, in camera 0.
    Eigen::Vector3d truth(float x, float y) const {
        const Eigen::Vector3d ray = rig_.K().inverse() * Eigen::Vector3d(x, y, 1);
        const Eigen::Vector3d n = plane_.normal();
        return n.dot(plane_.origin) / n.dot(ray) * ray;
    }

    int run(const tracker::FrameSet& set, const odometry::Parameters& parameters) {
        int next = 1;
        const std::unique_ptr<slam::Triangulator> triangulator = slam::Triangulator::build(set, &next, parameters);
        const int created = triangulator->triangulateStereo(*map_, set, map_->camera(0), map_->camera(1),
            static_cast<float>(rig_.focal), keyPoints_, leftover_, createdIds_, *keyFrame_);
        EXPECT_EQ(next, 1 + created);
        return created;
    }

    // Every created point lies on the plane behind its key point within
    // `tolerance` of its distance, with its observation in camera 0.
    void expectOnPlane(double tolerance, bool flag, std::size_t pixels) {
        ASSERT_EQ(createdIds_.size(), keyPoints_.size());
        for (std::size_t k = 0; k < keyPoints_.size(); ++k) {
            const int id = createdIds_[k];
            if (id < 0) continue;
            const slam::DescriptorKeyPoint& kp = keyPoints_.keyPoint(k);
            const Eigen::Vector3d expected = truth(kp.x, kp.y);
            const Eigen::Vector3d X = keyFrame_->mapPose.inverse().transformPoint(map_->mapPoint(id).position);
            EXPECT_LT((X - expected).norm(), tolerance * expected.norm()) << kp.x << ", " << kp.y;
            const slam::MapPointObservation& o = map_->observation(4, id);
            EXPECT_EQ(o.flag, flag);
            ASSERT_EQ(o.pixels.size(), pixels);
            EXPECT_EQ(o.pixels[0].cameraId, 0);
            EXPECT_NEAR(o.pixels[0].x, (kp.x - rig_.width / 2.0) / rig_.focal, 1e-6);
            EXPECT_NEAR(o.depth, X.norm(), 1e-4 * X.norm());
            if (pixels == 2) {
                const Eigen::Vector3d second = expected - rig_.imu_p_camera[1];
                EXPECT_EQ(o.pixels[1].cameraId, 1);
                EXPECT_NEAR(o.pixels[1].x, second.x() / second.z(), 0.3 / rig_.focal);
                EXPECT_NEAR(o.pixels[1].y, second.y() / second.z(), 0.3 / rig_.focal);
            }
        }
    }

    std::size_t createdCount() const {
        return static_cast<std::size_t>(
            std::count_if(createdIds_.begin(), createdIds_.end(), [](int id) { return id >= 0; }));
    }

    test::PinholeRig rig_;
    test::TexturedPlane plane_;
    odometry::Parameters parameters_;
    std::unique_ptr<slam::Map> map_;
    slam::KeyFrame* keyFrame_;
    slam::KeyPointDescriptors keyPoints_;
    slam::KeyPointDescriptors leftover_;
    std::vector<int> createdIds_ = {5, 5};  // replaced
};

// Optical flow into the second image and triangulation: a point for nearly
// every key point, on the plane to flow accuracy (0.1 px of a disparity of
// 9 to 20 px), flagged as a stereo depth with one pixel; with two
// observations asked for, unflagged with the second camera's pixel; and the
// same from flow predictions at 3 m.
TEST_F(StereoTriangulation, FlowPassTriangulatesThePlane) {
    test::FrameSetMaker maker(rig_, parameters_);
    const Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
    const std::shared_ptr<tracker::FrameSet> set =
        maker.make({rig_.render(plane_, 0, at), rig_.render(plane_, 1, at)}, 1, 1);
    addCameras(*set);
    struct Mode {
        const char* name;
        bool twoObservations;
        bool prediction;
    };
    for (const Mode mode : {Mode{"one observation", false, false}, Mode{"two observations", true, false},
             Mode{"predicted", false, true}}) {
        SCOPED_TRACE(mode.name);
        odometry::Parameters parameters = parameters_;
        parameters.slam.slamStereoAsTwoObservations = mode.twoObservations;
        parameters.slam.slamStereoFlowPrediction = mode.prediction;
        const int created = run(*set, parameters);
        EXPECT_EQ(static_cast<std::size_t>(created), createdCount());
        EXPECT_GE(created, static_cast<int>(keyPoints_.size()) * 9 / 10);
        EXPECT_EQ(leftover_.size(), 0u);
        expectOnPlane(0.02, !mode.twoObservations, mode.twoObservations ? 2 : 1);
    }
}

// Key points outside the region of the first image that the second camera
// sees (here its right half) are kept for later passes when one wants them.
TEST_F(StereoTriangulation, KeyPointsOutsideTheOverlapAreLeftOver) {
    parameters_.tracker.frameOverlapMode = 3;
    parameters_.tracker.frameOverlapFraction = 0.5f;
    test::FrameSetMaker maker(rig_, parameters_);
    const Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
    const std::shared_ptr<tracker::FrameSet> set =
        maker.make({rig_.render(plane_, 0, at), rig_.render(plane_, 1, at)}, 1, 1);
    addCameras(*set);
    std::size_t leftHalf = 0;
    for (const slam::DescriptorKeyPoint& k : keyPoints_.keyPoints()) leftHalf += k.x < rig_.width / 2 ? 1 : 0;

    run(*set, parameters_);
    EXPECT_EQ(leftover_.size(), 0u);  // no later pass asked for
    parameters_.slam.slamStereoLocalMapSearch = true;
    run(*set, parameters_);
    ASSERT_EQ(leftover_.size(), leftHalf);
    for (const slam::DescriptorKeyPoint& k : leftover_.keyPoints()) EXPECT_LT(k.x, rig_.width / 2);
    EXPECT_EQ(leftover_.descriptorCount(), leftHalf);
    for (std::size_t k = 0; k < keyPoints_.size(); ++k) {
        if (keyPoints_.keyPoint(k).x < rig_.width / 2) {
            EXPECT_EQ(createdIds_[k], -1);
        }
    }
    EXPECT_GE(createdCount(), (keyPoints_.size() - leftHalf) * 9 / 10);
}

// An aligned depth image of the first camera with a hole over its right
// quarter: points along the key points' rays at the measured distance,
// flagged; key points in the hole are left over when asked for. A depth of
// exactly the minimum is refused, exactly the maximum accepted.
TEST_F(StereoTriangulation, DepthPassPlacesPointsAtTheMeasuredDistance) {
    rig_.imu_p_camera = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
    test::FrameSetMaker maker(rig_, parameters_);
    const Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
    cv::Mat depth = rig_.renderDepth(plane_, 0, at);
    const int hole = rig_.width * 3 / 4;
    depth(cv::Rect(hole, 0, rig_.width - hole, rig_.height)).setTo(0);
    const std::shared_ptr<tracker::FrameSet> set = maker.make({rig_.render(plane_, 0, at), depth}, 1, 1);
    const std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::build(parameters_);
    const Eigen::Matrix4d imuToCamera = rig_.imuToCamera(0);
    depthFrame->reset(rig_.width, rig_.height, 0.001, true, set->frames[0]->camera, set->frames[1]->camera,
        &imuToCamera, &imuToCamera);
    depthFrame->setDepth(set->frames[1]->bitmap, nullptr);
    set->frames[1]->depthFrame = depthFrame;
    addCameras(*set);

    std::size_t inHole = 0;
    for (const slam::DescriptorKeyPoint& k : keyPoints_.keyPoints()) inHole += k.x >= hole ? 1 : 0;
    odometry::Parameters parameters = parameters_;
    parameters.slam.slamStereoTemporalTriangulation = true;
    const int created = run(*set, parameters);
    EXPECT_EQ(static_cast<std::size_t>(created), keyPoints_.size() - inHole);
    EXPECT_EQ(leftover_.size(), inHole);
    expectOnPlane(0.005, true, 1);

    // Depth limits at the distances of two key points.
    const float nearest = depthFrame->depthAt(cv::Point2f(keyPoints_.keyPoint(0).x, keyPoints_.keyPoint(0).y));
    const float farthest = depthFrame->depthAt(cv::Point2f(keyPoints_.keyPoint(6).x, keyPoints_.keyPoint(6).y));
    ASSERT_LT(nearest, farthest);
    parameters.odometry.minVisualPointDistance = nearest;
    parameters.odometry.maxVisualPointDistance = farthest;
    run(*set, parameters);
    EXPECT_EQ(createdIds_[0], -1);
    EXPECT_GE(createdIds_[6], 0);
    for (std::size_t k = 0; k < keyPoints_.size(); ++k) {
        const float z = depthFrame->depthAt(cv::Point2f(keyPoints_.keyPoint(k).x, keyPoints_.keyPoint(k).y));
        EXPECT_EQ(createdIds_[k] >= 0, z > nearest && z <= farthest) << k;
    }
}

}  // namespace
