// A stereo (or mono) pinhole rig over a configured frame set, with a map
// whose cameras wrap the rig's tracker cameras, and odometry features of
// known world points seen from given key-frame poses.
#ifndef QUORVANE_TESTS_SLAM_MAPPING_MAPPING_RIG_HPP
#define QUORVANE_TESTS_SLAM_MAPPING_MAPPING_RIG_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "common/rendered_rig.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/orb_descriptor_feature.hpp"
#include "util/rigid_transform.hpp"

namespace slamtest {

inline util::SE3 rigPose(const Eigen::Vector3d& t, double angle = 0, const Eigen::Vector3d& axis = {0, 1, 0}) {
    return util::SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

class MappingRig {
public:
    // With orbDescriptors the frame sets carry the descriptor tracker's
    // derived frames; with a readout (seconds) every camera is a rolling
    // shutter.
    explicit MappingRig(bool stereo = true, bool orbDescriptors = false, double readout = 0)
        : parameters(withOrb(orbDescriptors)),
          rig_(stereo ? test::PinholeRig::stereo() : test::PinholeRig::mono()),
          maker_(rig_, parameters),
          map(slam::Map::build()) {
        if (readout > 0) maker_.setReadout(readout);
        frameSet = makeFrameSet(1);
        tracker::FrameSet::FrameList frames;
        frameSet->getVioFrames(frames);
        const Eigen::Matrix4d C0 = frames.at(0)->getImuToCamera();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            vioFrames.push_back(frames[i]);
            slam::Camera& camera = map->cameraOrCreate(static_cast<int>(i));
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, frames[i]->camera);
            camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera() * C0.inverse());
        }
    }

    // The world pose of camera c in a key frame at keyFramePose.
    util::SE3 cameraPose(const util::SE3& keyFramePose, int c) const {
        return keyFramePose * map->camera(c).pose.inverse();
    }

    Eigen::Vector2d pixel(const util::SE3& keyFramePose, int c, const Eigen::Vector3d& world) const {
        Eigen::Vector2d out;
        EXPECT_TRUE(vioFrames.at(static_cast<std::size_t>(c))
                        ->camera->rayToPixel(cameraPose(keyFramePose, c).inverse().transformPoint(world), out));
        return out;
    }

    // The feature of track `id` seeing `world` from a key frame at
    // keyFramePose: in camera 0, with its second point in camera 1 when
    // `stereo`, and the distance from camera 0 as depth when `withDepth`.
    tracker::Feature feature(
        int id, const util::SE3& keyFramePose, const Eigen::Vector3d& world, bool stereo, bool withDepth) const {
        tracker::Feature f;
        f.id = id;
        for (int j = 0; j < (stereo ? 2 : 1); ++j) {
            const Eigen::Vector2d p = pixel(keyFramePose, j, world);
            f.cameraIndex[j] = j;
            f.status[j] = tracker::Feature::TRACKED;
            f.pixel[j] = {static_cast<float>(p.x()), static_cast<float>(p.y())};
        }
        if (withDepth) f.depth = static_cast<float>((world - cameraPose(keyFramePose, 0).translation).norm());
        return f;
    }

    double focalLength() const { return rig_.focal; }

    // A frame set of blank images; frame number `number`, time number / 10.
    std::shared_ptr<tracker::FrameSet> makeFrameSet(int number) {
        const cv::Mat image(rig_.height, rig_.width, CV_8UC1, cv::Scalar(80));
        const std::vector<cv::Mat> images(rig_.imu_p_camera.size(), image);
        return maker_.make(images, number / 10.0, number);
    }

    // A frame set of what the rig sees of `plane` with its first camera at
    // keyFramePose.
    std::shared_ptr<tracker::FrameSet> renderedFrameSet(
        int number, const test::TexturedPlane& plane, const util::SE3& keyFramePose) {
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.linear() = keyFramePose.rotation.toRotationMatrix();
        world_T_imu.translation() = keyFramePose.translation;
        std::vector<cv::Mat> images;
        for (std::size_t i = 0; i < rig_.imu_p_camera.size(); ++i) images.push_back(rig_.render(plane, i, world_T_imu));
        return maker_.make(images, number / 10.0, number);
    }

    // A frame set whose frames carry one ORB key point per visible world
    // point (descriptor `descriptors[i]` for point i) seen from keyFramePose.
    std::shared_ptr<tracker::FrameSet> orbFrameSet(int number, const util::SE3& keyFramePose,
        const std::vector<Eigen::Vector3d>& points, const std::vector<std::array<std::uint8_t, 32>>& descriptors) {
        std::shared_ptr<tracker::FrameSet> set = makeFrameSet(number);
        for (std::size_t c = 0; c < set->frames.size(); ++c) {
            for (std::size_t i = 0; i < points.size(); ++i) {
                const Eigen::Vector3d p =
                    cameraPose(keyFramePose, static_cast<int>(c)).inverse().transformPoint(points[i]);
                Eigen::Vector2d pixel;
                if (p.z() <= 0 || !set->frames[c]->camera->rayToPixel(p, pixel)) continue;
                if (pixel.x() < 5 || pixel.y() < 5 || pixel.x() > rig_.width - 5 || pixel.y() > rig_.height - 5)
                    continue;
                tracker::OrbDescriptorFeature f;
                f.x = static_cast<float>(pixel.x());
                f.y = static_cast<float>(pixel.y());
                std::copy(descriptors[i].begin(), descriptors[i].end(), f.descriptor);
                set->frames[c]->orbFeatures.push_back(f);
            }
        }
        return set;
    }

    odometry::Parameters parameters;

private:
    static odometry::Parameters withOrb(bool orbDescriptors) {
        odometry::Parameters p;
        p.tracker.computeOrbDescriptors = orbDescriptors;
        return p;
    }

    test::PinholeRig rig_;
    test::FrameSetMaker maker_;

public:
    std::unique_ptr<slam::Map> map;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<const tracker::Frame*> vioFrames;
};

}  // namespace slamtest

#endif
