// A synthetic world for the visual update: a stereo rig moving along a known
// trajectory through a field of landmarks, noisy pixel observations written
// into the real track store through the tracker-output step, and the real
// filter (behind a recording proxy) and visual update.
//
// Between frames the filter is predicted by a linear random walk instead of
// the inertial model: the current pose moves by the true motion plus a drawn
// noise sample, and its covariance grows by the matching amount, so that the
// estimate's error is exactly as uncertain as the filter believes.
#ifndef QUORVANE_TESTS_ODOMETRY_VISUAL_UPDATE_VISUAL_SCENE_HPP
#define QUORVANE_TESTS_ODOMETRY_VISUAL_UPDATE_VISUAL_SCENE_HPP

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "common/random_draws.hpp"
#include "common/recording_ekf.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "odometry/visual_update/visual_update.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/feature.hpp"
#include "util/rotation.hpp"

namespace test {

constexpr double kSceneFocal = 460;
constexpr int kSceneWidth = 752;
constexpr int kSceneHeight = 480;

// (w, x, y, z) of a rotation matrix.
inline Eigen::Vector4d wxyzOf(const Eigen::Matrix3d& R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Two pinhole cameras looking along the IMU's z axis, 0.11 m apart along x,
// camera 0 with a small lever arm.
struct VisualRig {
    tracker::FrameSetConfig::FrameEntry entries[2];
    tracker::FrameImpl frames[2];
    std::vector<const tracker::Frame*> list;
    std::shared_ptr<const tracker::Camera> camera;

    VisualRig() {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = kSceneFocal;
        p.principalPointX = kSceneWidth / 2.0;
        p.principalPointY = kSceneHeight / 2.0;
        camera = tracker::Camera::build(p, kSceneWidth, kSceneHeight);
        for (int c = 0; c < 2; ++c) {
            entries[c].frameIndex = c;
            entries[c].width = kSceneWidth;
            entries[c].height = kSceneHeight;
            entries[c].imuToCamera = Eigen::Matrix4d::Identity();
            frames[c].camera = camera;
            frames[c].setEntry(&entries[c]);
            list.push_back(&frames[c]);
        }
        // camera_T_imu: camera 0's centre is (-0.02, -0.01, 0.01) in the IMU
        // frame, camera 1's 0.11 m further along +x.
        entries[0].imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.02, 0.01, -0.01);
        entries[1].imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(-0.09, 0.01, -0.01);
    }
    const Eigen::Matrix4d& imuToCamera(int c) const { return entries[c].imuToCamera; }
};

// The known trajectory (filter conventions: orientation = imu_R_world) and
// the landmark field in front of it.
struct VisualWorld {
    std::vector<Eigen::Vector3d> landmarks;

    explicit VisualWorld(int count = 200, unsigned seed = 3) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> x(-4, 6), y(-2.5, 2.5), z(2.5, 7);
        for (int i = 0; i < count; ++i) {
            const double a = x(rng);
            const double b = y(rng);
            landmarks.emplace_back(a, b, z(rng));
        }
    }

    static Eigen::Vector3d position(int k) {
        return Eigen::Vector3d(0.05 * k, 0.03 * std::sin(0.4 * k), 0.02 * std::sin(0.3 * k));
    }
    static Eigen::Matrix3d world_R_imu(int k) {
        return (Eigen::AngleAxisd(0.02 * std::sin(0.2 * k), Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(0.03 * std::sin(0.25 * k), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(0.02 * std::sin(0.35 * k), Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    }
    static Eigen::Vector4d orientation(int k) { return wxyzOf(world_R_imu(k).transpose()); }

    // camera_T_world of camera c at frame k.
    static Eigen::Matrix4d cameraFromWorld(const VisualRig& rig, int k, int c) {
        Eigen::Matrix4d imu_T_world = Eigen::Matrix4d::Identity();
        imu_T_world.topLeftCorner<3, 3>() = world_R_imu(k).transpose();
        imu_T_world.block<3, 1>(0, 3) = -world_R_imu(k).transpose() * position(k);
        return rig.imuToCamera(c) * imu_T_world;
    }

    // The pixel of X in camera c at frame k when it lies in the image.
    static bool project(const VisualRig& rig, int k, int c, const Eigen::Vector3d& X, Eigen::Vector2d& pixel) {
        const Eigen::Vector3d p = (cameraFromWorld(rig, k, c) * X.homogeneous()).head<3>();
        if (p.z() < 0.2) return false;
        if (!rig.camera->rayToPixel(p, pixel)) return false;
        return pixel.x() > 5 && pixel.y() > 5 && pixel.x() < kSceneWidth - 5 && pixel.y() < kSceneHeight - 5;
    }
};

struct VisualLoop {
    odometry::Parameters parameters;
    VisualRig rig;
    VisualWorld world;
    std::unique_ptr<RecordingEkf> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::mt19937 rng{11};
    int frame = 0;
    double pixelNoise = 0.5;
    bool stereo = true;
    // Edits the features of a frame before they go into the store.
    std::function<void(std::vector<tracker::Feature>&)> editFeatures;

    std::vector<tracker::Feature> features;
    std::vector<std::uint64_t> candidates;
    float focalLength = 0;
    std::vector<odometry::SlamMapPoint> mapPoints;
    std::unordered_map<int, int> trackToMapPoint;
    odometry::VisualUpdateSummary summary;

    double scale() const { return parameters.odometry.noiseScale * parameters.odometry.noiseScale; }
    int posIndex(int i = -1) const { return ekf->stateIndex().positionIndex(i); }
    int oriIndex(int i = -1) const { return ekf->stateIndex().orientationIndex(i); }

    // 0.5 dq/dtheta for q perturbed as q (x) (1, theta / 2).
    static Eigen::Matrix<double, 4, 3> perturbationBasis(const Eigen::Vector4d& q) {
        Eigen::Matrix<double, 4, 3> X;
        for (int i = 0; i < 3; ++i) {
            Eigen::Vector4d e = Eigen::Vector4d::Zero();
            e[i + 1] = 1;
            X.col(i) = 0.5 * util::quaternionProduct(q, e);
        }
        return X;
    }

    // Filter at the true pose of frame 0 with the given deviations; the trail
    // is empty.
    void build(double positionStd = 1e-3, double angleStd = 1e-3) {
        ekf = std::make_unique<RecordingEkf>(odometry::EKF::build(parameters));
        store = odometry::TrackStore::build(parameters);
        visualUpdate = odometry::VisualUpdate::build(parameters);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(ekf->stateSize());
        x.segment<3>(posIndex()) = VisualWorld::position(0);
        x.segment<4>(oriIndex()) = VisualWorld::orientation(0);
        Eigen::MatrixXd P = ekf->covarianceCopy();
        P.middleRows(posIndex(), 7).setZero();
        P.middleCols(posIndex(), 7).setZero();
        P.block<3, 3>(posIndex(), posIndex()) = scale() * positionStd * positionStd * Eigen::Matrix3d::Identity();
        const Eigen::Matrix<double, 4, 3> X = perturbationBasis(x.segment<4>(oriIndex()));
        P.block<4, 4>(oriIndex(), oriIndex()) = scale() * angleStd * angleStd * X * X.transpose();
        ekf->setState(x);
        ekf->setCovariance(P);
        ekf->setTime(0);
        store->setNewestFrame(0, 0, 0);
    }

    static double time(int k) { return 0.1 * k; }

    // Map points at every landmark, for tracks measured against known points
    // (useSlamInOdometry with slamFeedbackMode 3).
    void useLandmarksAsMapPoints() {
        mapPoints.clear();
        trackToMapPoint.clear();
        for (std::size_t l = 0; l < world.landmarks.size(); ++l) {
            odometry::SlamMapPoint point;
            point.trackId = static_cast<int>(l) + 1;
            point.position = world.landmarks[l];
            trackToMapPoint[point.trackId] = static_cast<int>(mapPoints.size());
            mapPoints.push_back(point);
        }
    }

    // Features of every landmark seen by camera 0 (and camera 1 when
    // stereo) in the current frame, with pixel noise, into the store.
    void observe() {
        std::normal_distribution<double> unit(0, 1);
        const auto noise = [&](std::mt19937& g) { return pixelNoise > 0 ? pixelNoise * unit(g) : 0.0; };
        features.clear();
        for (std::size_t l = 0; l < world.landmarks.size(); ++l) {
            Eigen::Vector2d p0, p1;
            if (!VisualWorld::project(rig, frame, 0, world.landmarks[l], p0)) continue;
            const bool both = stereo && VisualWorld::project(rig, frame, 1, world.landmarks[l], p1);
            tracker::Feature f;
            f.id = static_cast<int>(l) + 1;
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::Feature::TRACKED;
            f.pixel[0] = {static_cast<float>(p0.x() + noise(rng)), static_cast<float>(p0.y() + noise(rng))};
            if (both) {
                f.cameraIndex[1] = 1;
                f.status[1] = tracker::Feature::TRACKED;
                f.pixel[1] = {static_cast<float>(p1.x() + noise(rng)), static_cast<float>(p1.y() + noise(rng))};
            }
            features.push_back(f);
        }
        if (editFeatures) editFeatures(features);
        odometry::addTrackerOutputToTrackStore(
            *store, features, focalLength, candidates, rig.list, parameters, nullptr);
    }

    void update(bool keyFrame = true, odometry::FrameVisualization* visualization = nullptr) {
        odometry::TrackUpdateRequest request{rig.list, features, candidates, mapPoints, trackToMapPoint, keyFrame};
        request.visualization = visualization;
        visualUpdate->trackUpdate(*ekf, *store, request, summary);
    }

    // The frame joins the trail; the next frame's entry is opened.
    void push() {
        const int dropped = store->pushFrame(frame + 1, time(frame + 1), time(frame + 1));
        ekf->setTime(time(frame));
        ekf->augmentPoseTrail(dropped - 1);
        ++frame;
    }

    // The random-walk prediction from the previous frame's truth to this
    // frame's, with the given noise deviations.
    void predict(double positionStd, double angleStd) {
        std::normal_distribution<double> n(0, 1);
        Eigen::VectorXd x = ekf->state();
        Eigen::MatrixXd P = ekf->covarianceCopy();
        const int pos = posIndex(), ori = oriIndex();
        x.segment<3>(pos) +=
            VisualWorld::position(frame) - VisualWorld::position(frame - 1) + positionStd * drawVector3(n, rng);
        P.block<3, 3>(pos, pos) += scale() * positionStd * positionStd * Eigen::Matrix3d::Identity();
        // q <- q (x) delta is linear in q.
        const Eigen::Vector4d delta = util::quaternionProduct(
            util::conjugate(VisualWorld::orientation(frame - 1)), VisualWorld::orientation(frame));
        Eigen::Matrix4d F;
        for (int i = 0; i < 4; ++i) F.col(i) = util::quaternionProduct(Eigen::Vector4d::Unit(i), delta);
        x.segment<4>(ori) = F * x.segment<4>(ori);
        P.middleRows(ori, 4) = F * P.middleRows(ori, 4);
        P.middleCols(ori, 4) = P.middleCols(ori, 4) * F.transpose();
        const Eigen::Vector3d theta = angleStd * drawVector3(n, rng);
        x.segment<4>(ori) =
            util::quaternionProduct(x.segment<4>(ori), Eigen::Vector4d(1, theta.x() / 2, theta.y() / 2, theta.z() / 2))
                .normalized();
        const Eigen::Matrix<double, 4, 3> X = perturbationBasis(x.segment<4>(ori));
        P.block<4, 4>(ori, ori) += scale() * angleStd * angleStd * X * X.transpose();
        ekf->setState(x);
        ekf->setCovariance(P);
    }

    // Moves the current position estimate by `offset` and widens its
    // covariance to match.
    void disturb(const Eigen::Vector3d& offset, double std) {
        Eigen::VectorXd x = ekf->state();
        Eigen::MatrixXd P = ekf->covarianceCopy();
        x.segment<3>(posIndex()) += offset;
        P.block<3, 3>(posIndex(), posIndex()) += scale() * std * std * Eigen::Matrix3d::Identity();
        ekf->setState(x);
        ekf->setCovariance(P);
    }

    Eigen::Vector3d positionError() const { return ekf->position() - VisualWorld::position(frame); }
    double angleError() const {
        const double c = std::abs(ekf->orientation().normalized().dot(VisualWorld::orientation(frame)));
        return 2 * std::acos(std::min(1.0, c));
    }
    // e^T P^-1 e of the current position, P in physical units.
    double positionNees() const {
        const Eigen::Matrix3d P = ekf->covariance().block<3, 3>(posIndex(), posIndex()) / scale();
        const Eigen::Vector3d e = positionError();
        return e.dot(P.ldlt().solve(e));
    }
};

}  // namespace test

#endif
