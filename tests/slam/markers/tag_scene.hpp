// Rendered AprilTag scenes: tag bitmaps made by the apriltag library from its
// families' codes, placed at known poses in the world and imaged by the
// pinhole rig of tests/common/rendered_rig.hpp (plane-induced homographies,
// OpenCV warpPerspective), with configured frame sets and a map whose cameras
// wrap the rig's tracker cameras.
#ifndef QUORVANE_TESTS_SLAM_MARKERS_TAG_SCENE_HPP
#define QUORVANE_TESTS_SLAM_MARKERS_TAG_SCENE_HPP

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagStandard41h12.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include "common/rendered_rig.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/rigid_transform.hpp"

namespace tagtest {

// The families whose decoders fit a test's memory (the library's tables for
// tagCircle49h12, tagStandard52h13 and tagCustom48h12 at Hamming distance 2
// take gigabytes).
struct FamilyEntry {
    const char* name;
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};
inline const std::vector<FamilyEntry>& families() {
    static const std::vector<FamilyEntry> table = {
        {"tag36h11", tag36h11_create, tag36h11_destroy},
        {"tag25h9", tag25h9_create, tag25h9_destroy},
        {"tag16h5", tag16h5_create, tag16h5_destroy},
        {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
        {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    };
    return table;
}

// A tag's bitmap, `pixelsPerCell` pixels per code cell, with `margin` white
// cells around it, and its geometry: the detected square (the border) is
// borderCells wide, the bitmap totalCells (+ 2 margins).
struct TagBitmap {
    cv::Mat image;
    int pixelsPerCell = 0;
    int totalCells = 0;
    int borderCells = 0;
    int margin = 0;
};

inline TagBitmap tagBitmap(const std::string& family, int id, int pixelsPerCell = 8, int margin = 2) {
    for (const FamilyEntry& f : families()) {
        if (family != f.name) continue;
        apriltag_family_t* fam = f.create();
        image_u8_t* code = apriltag_to_image(fam, id);
        TagBitmap out;
        out.pixelsPerCell = pixelsPerCell;
        out.totalCells = code->width;
        out.borderCells = static_cast<int>(fam->width_at_border);
        out.margin = margin;
        cv::Mat cells(code->height + 2 * margin, code->width + 2 * margin, CV_8UC1, cv::Scalar(255));
        for (int y = 0; y < code->height; ++y) {
            for (int x = 0; x < code->width; ++x) {
                cells.at<std::uint8_t>(y + margin, x + margin) = code->buf[y * code->stride + x];
            }
        }
        cv::resize(cells, out.image, cv::Size(), pixelsPerCell, pixelsPerCell, cv::INTER_NEAREST);
        // The library does not export image_u8_destroy; it frees these two.
        std::free(code->buf);
        std::free(code);
        f.destroy(fam);
        return out;
    }
    throw std::invalid_argument("no test family " + family);
}

inline Eigen::Isometry3d isometry(const util::SE3& pose) {
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    out.linear() = pose.rotation.toRotationMatrix();
    out.translation() = pose.translation;
    return out;
}

// A marker pose facing a camera that looks along +z, turned by `yaw` about
// the world y axis. Marker axes: x to the right and y down the upright tag
// picture, z into the marker (corner 0, at (-s/2, +s/2), is the picture's
// bottom-left corner, as the library reports it first); a camera with the
// marker's orientation sees the tag upright.
inline util::SE3 facingPose(const Eigen::Vector3d& position, double yaw = 0) {
    return util::SE3(position, Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY())));
}

struct PlacedTag {
    std::string family;
    int id;
    double size;             // edge of the detected square, metres
    util::SE3 worldTMarker;  // world_T_marker
};

class TagScene {
public:
    explicit TagScene(bool stereo, double baseline = 0.12)
        : rig(stereo ? test::PinholeRig::stereo(baseline) : test::PinholeRig::mono()), maker_(rig, parameters) {
        map = slam::Map::build();
    }

    // What camera i sees of the tags with the rig (the IMU and key frame) at
    // world_T_imu; a grey background.
    cv::Mat render(std::size_t i, const util::SE3& worldTImu, const std::vector<PlacedTag>& tags) const {
        cv::Mat image(rig.height, rig.width, CV_8UC1, cv::Scalar(110));
        for (const PlacedTag& tag : tags) {
            const TagBitmap bitmap = tagBitmap(tag.family, tag.id);
            const double cell = tag.size / bitmap.borderCells;
            const double half = bitmap.totalCells / 2.0 + bitmap.margin;
            // Bitmap pixel (a, b) (centres at integers) -> marker (x, y, 1).
            const double scale = cell / bitmap.pixelsPerCell;
            const double offset = cell * (0.5 / bitmap.pixelsPerCell - half);
            Eigen::Matrix3d A;
            A << scale, 0, offset, 0, scale, offset, 0, 0, 1;
            const Eigen::Isometry3d cameraTMarker =
                rig.cameraFromWorld(i, isometry(worldTImu)) * isometry(tag.worldTMarker);
            Eigen::Matrix3d M;
            M.col(0) = cameraTMarker.linear().col(0);
            M.col(1) = cameraTMarker.linear().col(1);
            M.col(2) = cameraTMarker.translation();
            const Eigen::Matrix3d H = rig.K() * M * A;
            cv::Mat h;
            cv::eigen2cv(H, h);
            cv::warpPerspective(bitmap.image, image, h, image.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        }
        return image;
    }

    // Depth (z, millimetres) of the plane of `tag` at every pixel of camera 0.
    cv::Mat renderDepth(const util::SE3& worldTImu, const PlacedTag& tag) const {
        const Eigen::Isometry3d cameraTMarker =
            rig.cameraFromWorld(0, isometry(worldTImu)) * isometry(tag.worldTMarker);
        const Eigen::Vector3d n = cameraTMarker.linear().col(2);
        const double d = n.dot(cameraTMarker.translation());
        const Eigen::Matrix3d Kinv = rig.K().inverse();
        cv::Mat depth(rig.height, rig.width, CV_16UC1, cv::Scalar(0));
        for (int y = 0; y < rig.height; ++y) {
            for (int x = 0; x < rig.width; ++x) {
                const double z = d / n.dot(Kinv * Eigen::Vector3d(x, y, 1));
                if (z > 0 && z < 60) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(z * 1000));
            }
        }
        return depth;
    }

    // A frame set of the images (8-bit: camera images, 16-bit: depth of the
    // first image), and the map's cameras for it (made once).
    std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<cv::Mat>& images, double time = 1.0) {
        std::shared_ptr<tracker::FrameSet> set = maker_.make(images, time, ++frameNumber_);
        tracker::FrameSet::FrameList frames;
        set->getVioFrames(frames);
        if (images.size() == 2 && images[1].type() == CV_16UC1) {
            depthFrame_ = tracker::DepthFrame::build(parameters);
            const Eigen::Matrix4d imuToCamera = rig.imuToCamera(0);
            depthFrame_->reset(rig.width, rig.height, 0.001, true, set->frames[0]->camera, set->frames[1]->camera,
                &imuToCamera, &imuToCamera);
            depthFrame_->setDepth(set->frames[1]->bitmap, nullptr);
            set->frames[1]->depthFrame = depthFrame_;
        }
        for (std::size_t i = 0; i < frames.size() && i < rig.imu_p_camera.size(); ++i) {
            if (map->hasCamera(static_cast<int>(i))) continue;
            slam::Camera& camera = map->cameraOrCreate(static_cast<int>(i));
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters.slam, frames[i]->camera);
            camera.pose = util::SE3::fromMatrix(rig.imuToCamera(i));
        }
        return set;
    }

    // marker_T_camera of camera i with the rig at world_T_imu.
    util::SE3 cameraInMarker(std::size_t i, const util::SE3& worldTImu, const PlacedTag& tag) const {
        return tag.worldTMarker.inverse() * worldTImu * util::SE3::fromMatrix(rig.imuToCamera(i)).inverse();
    }

    odometry::Parameters parameters;
    test::PinholeRig rig;
    std::unique_ptr<slam::Map> map;

private:
    test::FrameSetMaker maker_;
    std::shared_ptr<tracker::DepthFrame> depthFrame_;
    int frameNumber_ = 0;
};

// Angle between the rotations of two poses, degrees.
inline double rotationErrorDegrees(const util::SE3& a, const util::SE3& b) {
    return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI;
}

}  // namespace tagtest

#endif
