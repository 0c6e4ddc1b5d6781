// A camera rig looking at a textured plane with known geometry, rendered by
// plane-induced homographies, and configured frame sets of its images, so
// that tracker tests can compare tracked pixels with the truth.
#ifndef QUORVANE_TESTS_COMMON_RENDERED_RIG_HPP
#define QUORVANE_TESTS_COMMON_RENDERED_RIG_HPP

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include "common/frame_set_fixtures.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/tracker.hpp"

namespace test {

// Random grey blocks, blurred a little: strong corners everywhere.
inline cv::Mat blockTexture(int width, int height, int block, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat small(height / block + 1, width / block + 1, CV_8UC1);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(small, image, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.2);
    return image;
}

// A textured plane: texel (u, v) lies at origin + u * s * axisU + v * s * axisV
// in world coordinates.
struct TexturedPlane {
    cv::Mat texture;
    Eigen::Vector3d origin;
    Eigen::Vector3d axisU;
    Eigen::Vector3d axisV;
    double texelSize;

    Eigen::Vector3d normal() const { return axisU.cross(axisV).normalized(); }

    // A tilted plane in front of the world origin, depths about 2.5 to 5.5 m
    // over a 752 x 480 view at f = 450, covered by `texture` (random blocks
    // when empty) stretched to 1600 x 1000 texels of 1 cm.
    static TexturedPlane tilted(const cv::Mat& texture = cv::Mat(), unsigned seed = 3) {
        TexturedPlane plane;
        if (texture.empty()) {
            plane.texture = blockTexture(1600, 1000, 5, seed);
        } else {
            cv::resize(texture, plane.texture, cv::Size(1600, 1000), 0, 0, cv::INTER_CUBIC);
        }
        plane.texelSize = 0.01;
        const Eigen::Vector3d u = Eigen::Vector3d(1, 0, 0.35).normalized();
        const Eigen::Vector3d v(0, 1, 0);
        plane.axisU = u;
        plane.axisV = v;
        plane.origin = Eigen::Vector3d(0, 0, 3.8) - 800 * plane.texelSize * u - 500 * plane.texelSize * v;
        return plane;
    }
};

// A pinhole rig of identical cameras; camera i sits at imu_p_camera[i] with
// the IMU's orientation (x right, y down, z forward).
struct PinholeRig {
    int width = 752;
    int height = 480;
    double focal = 450;
    std::vector<Eigen::Vector3d> imu_p_camera;

    static PinholeRig stereo(double baseline = 0.11) {
        PinholeRig rig;
        rig.imu_p_camera = {Eigen::Vector3d::Zero(), Eigen::Vector3d(baseline, 0, 0)};
        return rig;
    }
    static PinholeRig mono() {
        PinholeRig rig;
        rig.imu_p_camera = {Eigen::Vector3d::Zero()};
        return rig;
    }

    Eigen::Matrix3d K() const {
        Eigen::Matrix3d k;
        k << focal, 0, width / 2.0, 0, focal, height / 2.0, 0, 0, 1;
        return k;
    }
    // camera_T_imu, the frame-set layout's transform.
    Eigen::Matrix4d imuToCamera(std::size_t i) const {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 1>(0, 3) = -imu_p_camera[i];
        return m;
    }
    Eigen::Isometry3d cameraFromWorld(std::size_t i, const Eigen::Isometry3d& world_T_imu) const {
        return Eigen::Isometry3d(imuToCamera(i)) * world_T_imu.inverse();
    }

    // What camera i sees of the plane with the rig at `world_T_imu`.
    cv::Mat render(const TexturedPlane& plane, std::size_t i, const Eigen::Isometry3d& world_T_imu) const {
        const Eigen::Isometry3d camera_T_world = cameraFromWorld(i, world_T_imu);
        Eigen::Matrix3d A;
        A.col(0) = plane.texelSize * plane.axisU;
        A.col(1) = plane.texelSize * plane.axisV;
        A.col(2) = plane.origin;
        // texel (u, v, 1) -> camera point -> pixel.
        Eigen::Matrix3d M = camera_T_world.linear() * A;
        M.col(2) += camera_T_world.translation();
        const Eigen::Matrix3d H = K() * M;
        cv::Mat h;
        cv::eigen2cv(H, h);
        cv::Mat image;
        cv::warpPerspective(
            plane.texture, image, h, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
        return image;
    }

    // The plane's depth (z in camera i, millimetres) at every pixel; 0 where
    // the plane is behind the camera.
    cv::Mat renderDepth(const TexturedPlane& plane, std::size_t i, const Eigen::Isometry3d& world_T_imu) const {
        const Eigen::Isometry3d camera_T_world = cameraFromWorld(i, world_T_imu);
        const Eigen::Vector3d n = camera_T_world.linear() * plane.normal();
        const double d = n.dot(camera_T_world * plane.origin);  // plane: n . p = d in camera coordinates
        const Eigen::Matrix3d Kinv = K().inverse();
        cv::Mat depth(height, width, CV_16UC1, cv::Scalar(0));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Eigen::Vector3d ray = Kinv * Eigen::Vector3d(x, y, 1);  // z = 1
                const double z = d / n.dot(ray);
                if (z > 0 && z < 65) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(std::lround(z * 1000));
            }
        }
        return depth;
    }

    // The pixel of camera j (rig at poseB) that shows the plane point seen
    // at `pixel` of camera i (rig at poseA).
    Eigen::Vector2d transfer(const TexturedPlane& plane, const Eigen::Vector2d& pixel, std::size_t i,
        const Eigen::Isometry3d& poseA, std::size_t j, const Eigen::Isometry3d& poseB) const {
        const Eigen::Isometry3d world_T_a = cameraFromWorld(i, poseA).inverse();
        const Eigen::Vector3d ray = world_T_a.linear() * K().inverse() * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
        const Eigen::Vector3d centre = world_T_a.translation();
        const Eigen::Vector3d n = plane.normal();
        const double t = n.dot(plane.origin - centre) / n.dot(ray);
        const Eigen::Vector3d p_b = cameraFromWorld(j, poseB) * (centre + t * ray);
        const Eigen::Vector3d q = K() * p_b;
        return q.head<2>() / q.z();
    }
};

// Configured frame sets over grey images, one layout shared by all of them.
class FrameSetMaker {
public:
    FrameSetMaker(const PinholeRig& rig, const odometry::Parameters& parameters)
        : rig_(rig), parameters_(parameters), config_(tracker::FrameSetConfig::build()) {
        camera_ = pinhole(rig.width, rig.height, rig.focal);
        for (std::size_t i = 0; i < rig.imu_p_camera.size(); ++i) {
            calibration_.frameToCamera.push_back(i);
            calibration_.imuToCamera.push_back(rig.imuToCamera(i));
        }
    }

    // Every camera a rolling shutter reading its rows over `seconds` (the
    // frame sets made afterwards).
    void setReadout(double seconds) {
        calibration_.rollingShutters.assign(rig_.imu_p_camera.size(), tracker::RollingShutter{seconds, false});
    }

    // The images are kept alive by the maker. 8-bit images become grey
    // image frames, 16-bit ones depth frames (millimetres).
    std::shared_ptr<tracker::FrameSet> make(const std::vector<cv::Mat>& images, double time, int frameNumber) {
        std::vector<quorvane::InputFrame> frames;
        for (const cv::Mat& image : images) {
            images_.push_back(image.isContinuous() ? image : image.clone());
            const cv::Mat& kept = images_.back();
            const bool depth = kept.type() == CV_16UC1;
            quorvane::InputFrame f;
            f.data = kept.data;
            f.width = kept.cols;
            f.height = kept.rows;
            f.stride = 0;
            f.colorFormat = depth ? quorvane::ColorFormat::GRAY16 : quorvane::ColorFormat::GRAY;
            f.isDepth = depth;
            f.depthScale = depth ? 0.001f : 0.0f;
            frames.push_back(f);
        }
        quorvane::InputFrameSet input;
        input.frames = frames.data();
        input.frameCount = static_cast<int>(frames.size());
        input.time = time;
        auto set = std::make_shared<tracker::FrameSet>();
        set->setFromInputFrameSet(input, config_);
        for (auto& frame : set->frames) frame->camera = camera_;
        config_->configure(
            *set, calibration_.frameToCamera, calibration_.imuToCamera, calibration_.rollingShutters, parameters_);
        set->frameNumber = frameNumber;
        return set;
    }

    // The overlap rectangles as the tracker control makes them: one per
    // record of findFrameOverlaps over the VIO frames.
    static std::vector<tracker::OverlapRect> overlaps(const tracker::FrameSet& set) {
        tracker::FrameSet::FrameList vio;
        set.getVioFrames(vio);
        const std::vector<const tracker::Frame*> frames(vio.begin(), vio.end());
        std::vector<tracker::FramePairOverlap> pairs;
        tracker::findFrameOverlaps(set, frames, pairs);
        std::vector<tracker::OverlapRect> out;
        for (const tracker::FramePairOverlap& p : pairs) {
            out.push_back({p.viewerPosition, p.otherPosition, p.x0, p.y0, p.x1, p.y1});
        }
        return out;
    }

private:
    PinholeRig rig_;
    const odometry::Parameters& parameters_;
    std::shared_ptr<tracker::FrameSetConfig> config_;
    std::shared_ptr<const tracker::Camera> camera_;
    Calibration calibration_{0};
    std::deque<cv::Mat> images_;
};

// The tracker control's kind of prediction without a filter: a point stays
// where it is from one frame set to the next, and is carried into another
// camera of the same frame set as if it lay at `depth` metres along its ray.
// Records every call.
struct ConstantDepthPredictor {
    struct Call {
        int fromPrevious;
        int toPrevious;
        const tracker::Frame* from;
        const tracker::Frame* to;
        std::size_t count;
    };
    double depth = 3.0;
    std::vector<Call> calls;

    void operator()(const std::vector<tracker::Feature::Point>& points, const std::vector<std::int32_t>&,
        const tracker::Frame* from, const tracker::Frame* to, int a, int b,
        std::vector<tracker::Feature::Point>& predicted) {
        calls.push_back({a, b, from, to, points.size()});
        predicted = points;
        if (a != 0 || from == to) return;
        const Eigen::Matrix4d to_T_from = to->getImuToCamera() * from->getImuToCamera().inverse();
        for (tracker::Feature::Point& p : predicted) {
            Eigen::Vector3d ray;
            if (!from->camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) continue;
            const Eigen::Vector3d point = (to_T_from * (depth / ray.z() * ray).homogeneous()).head<3>();
            Eigen::Vector2d q;
            if (to->camera->rayToPixel(point, q)) p = {static_cast<float>(q.x()), static_cast<float>(q.y())};
        }
    }

    tracker::FlowPredictor function() {
        return
            [this](const std::vector<tracker::Feature::Point>& points, const std::vector<std::int32_t>& ids,
                const tracker::Frame* from, const tracker::Frame* to, int a, int b,
                std::vector<tracker::Feature::Point>& predicted) { (*this)(points, ids, from, to, a, b, predicted); };
    }
};

}  // namespace test

#endif
