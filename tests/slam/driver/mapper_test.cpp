/*
 * Tests how the mapper builds its outputs. The fixture adds key frames from a hand-made Scene to a
 * Mapper that hands its tasks to a KeepingProcessor. Each trigger runs updateKeyFrames and then
 * triggerCallback, and reads the newest kept task's output. The checks cover the order of listed
 * key frame and map point ids, removals, and when images stop being handed over. They also cover
 * change detection down to one ulp of a pose, camera poses and velocities derived from the rig,
 * pixel coordinates through the pinhole, markers per camera, mesh wrapping, and a mapper that has
 * only a callback hook.
 */
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh.hpp"
#include "slam/driver/mapper.hpp"
#include "slam/driver/mapper_fixture.hpp"
#include "slam/mapper_output/frame_set_wrapper.hpp"

namespace {

using mappertest::kBaseline;
using mappertest::kCx;
using mappertest::kCy;
using mappertest::kFocal;
using quorvane::mapping::MapperOutput;

// Map pose at (x, 0.5, -1), rotated by `angle` about Y, so key frames differ only in x and
// heading.
util::SE3 poseAt(double x, double angle) {
    return util::SE3(
        Eigen::Vector3d(x, 0.5, -1), Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY())));
}

// Key frame ids in the output map's own iteration order; the tests compare them against ascending
// lists.
std::vector<std::int64_t> ids(const MapperOutput& output) {
    std::vector<std::int64_t> out;
    for (const auto& entry : output.map->keyFrames) out.push_back(entry.first);
    return out;
}

// Counts frame records that carry an image, over the four records of every key frame, skipping
// null records. A stereo key frame whose RGB record shares the primary bitmap counts 3, so two
// such key frames count 6.
int framesWithImages(const MapperOutput& output) {
    int n = 0;
    for (const auto& entry : output.map->keyFrames) {
        const auto& f = *entry.second->frameSet;
        for (const auto* frame : {&f.primaryFrame, &f.secondaryFrame, &f.rgbFrame, &f.depthFrame}) {
            if (*frame && (*frame)->image) ++n;
        }
    }
    return n;
}

class MapperTest : public ::testing::Test {
protected:
    // The mapper is built from a frame set at time 0, with the processor and no hook, so every
    // output arrives as a task kept in processor.tasks.
    void SetUp() override {
        first = scene.stereoFrames(0.0);
        mapper = slam::Mapper::build(&processor, nullptr, *first);
    }

    // The frame set is built at the key frame's time (0.5 * id) and kept in frameSets, so it lives
    // as long as the mapper that was handed it.
    void add(int id, const util::SE3& pose, const std::vector<int>& points) {
        slam::KeyFrame& k = scene.keyFrame(id, pose, points);
        frameSets.push_back(scene.stereoFrames(k.time));
        mapper->addKeyFrame(*scene.map, k, *frameSets.back());
    }

    // updateKeyFrames must run first, or map changes made since the last output would not reach
    // this one. The returned reference depends on the newest kept task staying alive.
    const MapperOutput& trigger(bool finalMap = false) {
        mapper->updateKeyFrames(*scene.map);
        mapper->triggerCallback(finalMap);
        return *processor.tasks.back()->output;
    }

    // Declaration order matters: the mapper is destroyed first, before the frame sets and the
    // processor it points to.
    mappertest::Scene scene;
    mappertest::KeepingProcessor processor;
    std::unique_ptr<tracker::FrameSet> first;
    std::vector<std::unique_ptr<tracker::FrameSet>> frameSets;
    std::unique_ptr<slam::Mapper> mapper;
};

// Updated key frames come out as {8, 3} while the map lists {3, 8}. Map point 5, seen by both key
// frames, is listed once, and point 9 sits at x = 9 as created by the scene.
TEST_F(MapperTest, ListsInOrderAndImagesHandedOnce) {
    add(3, poseAt(0, 0), {7, 5});
    add(8, poseAt(1, 0.2), {5, 9});
    const MapperOutput& first = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({8, 3}), first.updatedKeyFrames);
    EXPECT_EQ(std::vector<std::int64_t>({5, 7, 9}), first.updatedMapPoints);
    EXPECT_EQ(std::vector<std::int64_t>({3, 8}), ids(first));
    ASSERT_EQ(3u, first.map->mapPoints.size());
    EXPECT_EQ(9.0, first.map->mapPoints.at(9).x);
    EXPECT_FALSE(first.finalMap);
    EXPECT_EQ(nullptr, first.mesh);
    // Primary, RGB (the same bitmap in its own record) and secondary frames.
    EXPECT_EQ(6, framesWithImages(first));
    const auto& frames = *first.map->keyFrames.at(3)->frameSet;
    ASSERT_TRUE(frames.primaryFrame && frames.rgbFrame && frames.secondaryFrame);
    EXPECT_EQ(nullptr, frames.depthFrame);
    EXPECT_NE(frames.primaryFrame, frames.rgbFrame);
    EXPECT_EQ(frames.primaryFrame->image, frames.rgbFrame->image);
    EXPECT_NE(frames.primaryFrame->image, frames.secondaryFrame->image);
    ASSERT_TRUE(first.map->keyFrames.at(3)->pointCloud);
    EXPECT_EQ(2u, first.map->keyFrames.at(3)->pointCloud->size());

    // Until the first task is released the stored frames keep their images.
    mapper->triggerCallback(false);
    EXPECT_EQ(6, framesWithImages(*processor.tasks.back()->output));
    // Releasing the first task is what lets later outputs drop the images.
    processor.tasks.front().reset();
    const MapperOutput& later = trigger();
    EXPECT_TRUE(later.updatedKeyFrames.empty());
    EXPECT_TRUE(later.updatedMapPoints.empty());
    EXPECT_EQ(std::vector<std::int64_t>({3, 8}), ids(later));
    EXPECT_EQ(0, framesWithImages(later));
    // Outputs copied before the release keep theirs.
    EXPECT_EQ(6, framesWithImages(*processor.tasks[1]->output));
}

// Key frame 2 holds points 4 and 6. Point 4 is also seen by 1, and 6 is also seen by 5.
TEST_F(MapperTest, RemovalsAreListedAndLeaveTheMap) {
    add(1, poseAt(0, 0), {4});
    add(2, poseAt(1, 0), {4, 6});
    add(5, poseAt(2, 0), {6});
    trigger();
    // Key frame 1 sees map point 4 with 2; removing 2 takes nothing else.
    scene.map->removeKeyFrame(2, false);
    slam::Map::IdSet gone{6};
    scene.map->removeMapPoints(gone);
    // Key frame 5 is listed because its point 6 went, and 2 is listed because it was removed; 1 is
    // untouched.
    const MapperOutput& output = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({5, 2}), output.updatedKeyFrames) << "5 lost map point 6";
    EXPECT_EQ(std::vector<std::int64_t>({1, 5}), ids(output));
    EXPECT_EQ(std::vector<std::int64_t>({6}), output.updatedMapPoints);
    EXPECT_EQ(1u, output.map->mapPoints.count(4));
    EXPECT_EQ(0u, output.map->mapPoints.count(6));

    // A key frame added and removed between two outputs is listed, absent,
    // and has nothing to release.
    add(9, poseAt(3, 0), {});
    scene.map->removeKeyFrame(9, false);
    const MapperOutput& next = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({9}), next.updatedKeyFrames);
    EXPECT_EQ(std::vector<std::int64_t>({1, 5}), ids(next));
}

// A loaded map's key frames are in the map but never reach the store: the
// key frames added since stay listed among them, and a removal is still found.
TEST_F(MapperTest, KeyFramesAmongThoseOfALoadedMap) {
    // These key frames go straight into the map without addKeyFrame, standing for a loaded map.
    // Their points are 21, 22, 24 and 26.
    for (int id : {1, 2, 4, 6}) scene.keyFrame(id, poseAt(id, 0), {id + 20});
    add(3, poseAt(0, 0), {21, 30});
    add(5, poseAt(1, 0.1), {30});
    add(7, poseAt(2, 0.2), {31});
    EXPECT_EQ(std::vector<std::int64_t>({3, 5, 7}), ids(trigger()));
    const MapperOutput& still = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({3, 5, 7}), ids(still));
    EXPECT_TRUE(still.updatedKeyFrames.empty());
    // Only the removal of 5 is reported; 2 was never stored by the mapper.
    scene.map->removeKeyFrame(5, false);
    scene.map->removeKeyFrame(2, false);
    const MapperOutput& removed = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({5}), removed.updatedKeyFrames);
    EXPECT_EQ(std::vector<std::int64_t>({3, 7}), ids(removed));
    EXPECT_EQ(1u, removed.map->mapPoints.count(21)) << "a point of the loaded map seen by a stored key frame";
    // Once no stored key frame shows it, it leaves the outputs' map points,
    // though the loaded map still holds it.
    scene.map->removeKeyFrame(3, false);
    // Point 30 was seen only by 3, and 21 now has no stored key frame showing it.
    const MapperOutput& unshown = trigger();
    EXPECT_TRUE(scene.map->hasMapPoint(21));
    EXPECT_EQ(0u, unshown.map->mapPoints.count(21));
    EXPECT_EQ(std::vector<std::int64_t>({21, 30}), unshown.updatedMapPoints) << "30 left the map with 3";
}

TEST_F(MapperTest, OneUlpPoseChangeRecomputesTheView) {
    add(1, poseAt(0, 0), {4});
    add(2, poseAt(1, 0.3), {4});
    trigger();
    // A second trigger with nothing changed lists no key frames, and it gives the baseline pose.
    const quorvane::Pose before = trigger().map->keyFrames.at(2)->frameSet->primaryFrame->cameraPose.pose;
    EXPECT_TRUE(processor.tasks.back()->output->updatedKeyFrames.empty());

    slam::KeyFrame& k = scene.map->keyFrame(2, false);
    // The next double above 1.0, the smallest possible change to the translation.
    k.mapPose.translation.x() = std::nextafter(1.0, 2.0);
    // Moving point 4 also changes the view of key frame 1, which sees it, though 1 itself did not
    // move.
    scene.map->mapPoint(4).position.z() = 2.5;
    const MapperOutput& output = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({2, 1}), output.updatedKeyFrames) << "1 sees the moved point";
    EXPECT_EQ(std::vector<std::int64_t>({4}), output.updatedMapPoints);
    const auto& frame = *output.map->keyFrames.at(2)->frameSet->primaryFrame;
    EXPECT_EQ(std::nextafter(1.0, 2.0), frame.cameraPose.pose.position.x);
    EXPECT_NE(before.position.x, frame.cameraPose.pose.position.x);
    ASSERT_EQ(1u, frame.sparseFeatures.size());
    EXPECT_EQ(2.5, frame.sparseFeatures[0].position.z);
    EXPECT_EQ(2.5, output.map->mapPoints.at(4).z);
    // Key frame 1 did not move; its view follows the moved point.
    EXPECT_EQ(2.5, output.map->keyFrames.at(1)->frameSet->primaryFrame->sparseFeatures.at(0).position.z);

    // The quaternion is compared too, component by component.
    k.mapPose.rotation.w() = std::nextafter(k.mapPose.rotation.w(), 2.0);
    // The rotation change alone lists key frame 2 again.
    EXPECT_EQ(std::vector<std::int64_t>({2}), trigger().updatedKeyFrames);
}

// Every sparse feature of an output names a map point of its map, at the
// map's position, whatever happened to the map points of key frames that
// did not move: one moved, one merged into another (its observations
// relabelled), one removed.
TEST_F(MapperTest, SparseFeaturesFollowTheMapPointsOfUnmovedKeyFrames) {
    add(1, poseAt(0, 0), {4, 5, 6});
    add(2, poseAt(1, 0.3), {4, 5, 7});
    add(3, poseAt(2, 0.1), {8});
    trigger();
    // The move is small, but the test compares exact positions, so it must show up in every
    // feature of point 4.
    scene.map->mapPoint(4).position.x() += 0.003;
    slam::MapPointObservation merged = scene.map->observation(1, 5);
    scene.map->removeObservation(1, 5);
    scene.map->removeObservation(2, 5);  // map point 5 goes: merged into 9
    // Point 9 takes over key frame 1's observation of 5 with the same pixels, as a merge would.
    scene.map->createMapPoint(9).position = Eigen::Vector3d(5, 0.5, 2);
    scene.map->addObservation(1, 9).pixels = merged.pixels;
    scene.map->removeObservation(2, 7);  // map point 7 goes
    const MapperOutput& output = trigger();
    EXPECT_EQ(std::vector<std::int64_t>({2, 1}), output.updatedKeyFrames);
    // Those key frame 1 shows again (4, 6, 9), and those that left.
    EXPECT_EQ(std::vector<std::int64_t>({4, 5, 6, 7, 9}), output.updatedMapPoints);
    std::size_t features = 0;
    for (const auto& [id, keyFrame] : output.map->keyFrames) {
        for (const auto& frame : {keyFrame->frameSet->primaryFrame, keyFrame->frameSet->secondaryFrame}) {
            for (const quorvane::FeaturePoint& f : frame->sparseFeatures) {
                ++features;
                ASSERT_EQ(1u, output.map->mapPoints.count(f.id)) << f.id;
                ASSERT_TRUE(scene.map->hasMapPoint(static_cast<int>(f.id)));
                const Eigen::Vector3d& position = scene.map->mapPoint(static_cast<int>(f.id)).position;
                EXPECT_EQ(position.x(), f.position.x) << f.id;
                EXPECT_EQ(position.x(), output.map->mapPoints.at(f.id).x) << f.id;
            }
        }
    }
    // Two frames each: key frame 1 shows 4, 6 and 9, key frame 2 keeps only 4, and key frame 3
    // shows 8.
    EXPECT_EQ(2u * (3 + 1 + 1), features);
    // Nothing changed since: no view is listed again.
    EXPECT_TRUE(trigger().updatedKeyFrames.empty());
}

TEST_F(MapperTest, ViewFollowsTheMapPoseAndTheCameraRig) {
    const util::SE3 pose = poseAt(1, 0.4);
    add(1, pose, {3, 8});
    slam::KeyFrameImageInfo& info = scene.map->keyFrameImageInfoOrCreate(1);
    info.angularVelocity = Eigen::Vector3d(0.1, -0.2, 0.3);
    info.velocity = Eigen::Vector3d(1, 2, 3);
    // The motion is read when the key frame is added: add it again.
    mapper->addKeyFrame(*scene.map, scene.map->keyFrame(1, false), *frameSets.back());
    const MapperOutput& output = trigger();
    const auto& keyFrame = *output.map->keyFrames.at(1);
    const Eigen::Matrix3d R = pose.rotationMatrix();
    // Angular velocity is expected rotated by the key frame's map rotation.
    const Eigen::Vector3d w = R * info.angularVelocity;
    EXPECT_NEAR(w.x(), keyFrame.angularVelocity.x, 1e-12);
    EXPECT_NEAR(w.z(), keyFrame.angularVelocity.z, 1e-12);

    const auto& frames = *keyFrame.frameSet;
    // Camera 1 sits kBaseline to the right of camera 0 in the key frame.
    const Eigen::Vector3d right = pose.translation + R * Eigen::Vector3d(kBaseline, 0, 0);
    const auto& secondary = frames.secondaryFrame->cameraPose;
    EXPECT_NEAR(right.x(), secondary.pose.position.x, 1e-12);
    EXPECT_NEAR(right.z(), secondary.pose.position.z, 1e-12);
    // Key frame 1's time, 0.5 * id.
    EXPECT_EQ(0.5, secondary.pose.time);
    // Camera 1 moves as a point of a rigid body: body velocity plus angular velocity crossed with
    // its lever arm from the key frame origin.
    const Eigen::Vector3d v = R * info.velocity + w.cross(right - pose.translation);
    EXPECT_NEAR(v.x(), secondary.velocity.x, 1e-12);
    EXPECT_NEAR(v.y(), secondary.velocity.y, 1e-12);
    EXPECT_NEAR(v.z(), secondary.velocity.z, 1e-12);
    const Eigen::Vector3d v0 = R * info.velocity;
    EXPECT_NEAR(v0.x(), frames.primaryFrame->cameraPose.velocity.x, 1e-12);
    EXPECT_EQ(frames.primaryFrame->cameraPose.pose.position.x, frames.rgbFrame->cameraPose.pose.position.x);

    // Sparse features: model coordinates through the pinhole, per camera.
    ASSERT_EQ(2u, frames.primaryFrame->sparseFeatures.size());
    const quorvane::FeaturePoint& f = frames.primaryFrame->sparseFeatures[1];
    EXPECT_EQ(8, f.id);
    // Point 8 is observed by camera 0 at model coordinates (0.08, -0.16). That gives pixels 50 *
    // 0.08 + 32 = 36 and 50 * -0.16 + 24 = 16.
    EXPECT_FLOAT_EQ(float(kFocal * 0.08 + kCx), f.pixelCoordinates.x);
    EXPECT_FLOAT_EQ(float(kFocal * -0.16 + kCy), f.pixelCoordinates.y);
    EXPECT_EQ(8.0, f.position.x);
    EXPECT_EQ(3, f.kind);
    ASSERT_EQ(2u, frames.rgbFrame->sparseFeatures.size());
    ASSERT_EQ(2u, frames.secondaryFrame->sparseFeatures.size());
    // Camera 1's x is 0.05 less, so 50 * 0.03 + 32 = 33.5.
    EXPECT_FLOAT_EQ(float(kFocal * (0.08 - 0.05) + kCx), frames.secondaryFrame->sparseFeatures[1].pixelCoordinates.x);
}

TEST_F(MapperTest, MarkersOfEachCamera) {
    slam::KeyFrame& k = scene.keyFrame(1, poseAt(0, 0), {});
    const std::vector<Eigen::Vector2f> corners{{-0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, -0.1f}, {-0.1f, -0.1f}};
    // Camera 2 is outside the two-camera rig; each frame still ends up with exactly one marker.
    for (const int camera : {0, 1, 2}) {
        slam::LandmarkObservation& o = scene.map->addLandmarkObservation(1, 40 + camera, camera);
        o.cornerPixels = corners;
        o.center = Eigen::Vector2f(0.02f, 0);
        o.size = 0.2f;
        o.hasPose = true;
        o.pose = util::SE3(Eigen::Vector3d(0, 0, 1.5), Eigen::Quaterniond::Identity());
    }
    frameSets.push_back(scene.stereoFrames(k.time));
    mapper->addKeyFrame(*scene.map, k, *frameSets.back());
    const auto& frames = *trigger().map->keyFrames.at(1)->frameSet;
    ASSERT_EQ(1u, frames.primaryFrame->visualMarkers.size());
    ASSERT_EQ(1u, frames.rgbFrame->visualMarkers.size());
    ASSERT_EQ(1u, frames.secondaryFrame->visualMarkers.size());
    const quorvane::mapping::VisualMarker& m = frames.primaryFrame->visualMarkers[0];
    EXPECT_EQ(40, m.id);
    EXPECT_EQ(41, frames.secondaryFrame->visualMarkers[0].id);
    // Center 50 * 0.02 + 32 = 33. Corner 2 at (0.1, -0.1) maps to (37, 19).
    EXPECT_FLOAT_EQ(float(kFocal * 0.02 + kCx), m.center.x);
    EXPECT_FLOAT_EQ(float(kFocal * 0.1 + kCx), m.corners[2].x);
    EXPECT_FLOAT_EQ(float(kFocal * -0.1 + kCy), m.corners[2].y);
    EXPECT_TRUE(m.hasPose);
    EXPECT_EQ(1.5, m.pose.position.z);
}

TEST_F(MapperTest, MeshIsWrappedOncePerRecord) {
    add(1, poseAt(0, 0), {});
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mapper->setMesh(mesh);
    const auto wrapped = trigger().mesh;
    ASSERT_NE(nullptr, wrapped);
    // Setting the same mesh again reuses the earlier wrapped object; a new mesh gets a new one.
    mapper->setMesh(mesh);
    EXPECT_EQ(wrapped, trigger().mesh);
    mapper->setMesh(std::make_shared<reconstruction::Mesh>());
    const auto another = trigger().mesh;
    EXPECT_NE(wrapped, another);
    EXPECT_NE(nullptr, another);
    // No mesh (a cleared map's was dropped): the outputs carry none.
    mapper->setMesh(nullptr);
    EXPECT_EQ(nullptr, trigger().mesh);
}

// No processor, only a hook that keeps every output it receives.
TEST(MapperHookOnly, FinalWaitReturnsAtOnceAndImagesGo) {
    mappertest::Scene scene;
    auto first = scene.stereoFrames(0);
    std::vector<std::shared_ptr<MapperOutput>> seen;
    auto mapper = slam::Mapper::build(
        nullptr, [&](std::shared_ptr<MapperOutput> o) { seen.push_back(o); }, *first);
    slam::KeyFrame& k = scene.keyFrame(1, poseAt(0, 0), {2});
    mapper->addKeyFrame(*scene.map, k, *first);
    mapper->updateKeyFrames(*scene.map);
    mapper->triggerCallback(true);
    // The hook has already received the final output by the time the wait returns.
    mapper->waitForFinalOutput();
    ASSERT_EQ(1u, seen.size());
    EXPECT_TRUE(seen[0]->finalMap);
    // One stereo key frame: primary, RGB and secondary frames.
    EXPECT_EQ(3, framesWithImages(*seen[0]));
    mapper->triggerCallback(false);
    // The second output carries no images even though `seen` still holds the first one.
    EXPECT_EQ(0, framesWithImages(*seen[1]));
}

}  // namespace
