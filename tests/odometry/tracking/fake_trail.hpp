// A back end's pose trail and predictor callbacks over plain lists, for the
// per-frame components' tests until the sessions exist.
#ifndef QUORVANE_TESTS_ODOMETRY_TRACKING_FAKE_TRAIL_HPP
#define QUORVANE_TESTS_ODOMETRY_TRACKING_FAKE_TRAIL_HPP

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/filter/vio_adapter.hpp"
#include "util/pose_matrix.hpp"

namespace test {

// Implements VioAdapter over public fields that tests fill directly. Throughout, index -1 means
// the current pose and 0 onwards the trail, resolved by pose().
class FakeTrail : public odometry::VioAdapter {
public:
    struct Pose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // Maps IMU to world; trailOrientation hands out its conjugate.
        Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // IMU-to-world
    };

    std::vector<Pose> trail;  // index 0 newest
    Pose current;
    bool tracking = true;
    std::map<int, Eigen::Vector3d> points;  // world points of tracks
    // Mutable so that the const prepareFrame can count its calls.
    mutable int prepareCalls = 0;

    bool isTracking() const override { return tracking; }
    // world_T_camera = world_T_imu * imu_T_camera.
    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const override {
        return trailPoseMatrix(-1) * util::inversePoseMatrix(imuToCamera);
    }
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const override {
        return trailPoseMatrix(0) * util::inversePoseMatrix(imuToCamera);
    }
    // Ignores every argument but the track id. An unknown id returns false and leaves out
    // unchanged.
    bool trackPoint(int trackId, bool, double, double, double, Eigen::Vector3d& out) const override {
        const auto it = points.find(trackId);
        if (it == points.end()) return false;
        out = it->second;
        return true;
    }

    int trailSize() const override { return static_cast<int>(trail.size()); }
    double trailTime(int i) const override { return pose(i).time; }
    Eigen::Vector3d trailPosition(int i) const override { return pose(i).position; }
    // The filter's convention: world-to-IMU, (w, x, y, z).
    Eigen::Vector4d trailOrientation(int i) const override {
        const Eigen::Quaterniond imu_q_world = pose(i).orientation.conjugate();
        return {imu_q_world.w(), imu_q_world.x(), imu_q_world.y(), imu_q_world.z()};
    }
    // The second time equals the pose time, and the frame id is just the trail index.
    double trailSecondTime(int i) const override { return pose(i).time; }
    int trailFrameId(int i) const override { return i; }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    // Linear scan over the trail only, never the current pose. The strict < keeps the newer index
    // on ties. A maxDifference of 0 or less means no limit, and an empty trail gives {false, -1}.
    std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const override {
        int best = -1;
        for (int i = 0; i < trailSize(); ++i) {
            if (best < 0 || std::abs(trail[i].time - t) < std::abs(trail[best].time - t)) best = i;
        }
        if (best < 0 || (maxDifference > 0 && std::abs(trail[best].time - t) > maxDifference)) return {false, -1};
        return {true, best};
    }
    void prepareFrame(const std::vector<const tracker::Frame*>&) const override { ++prepareCalls; }
    bool lookupTrackPoint(int trackId, const odometry::Parameters&, bool, Eigen::Vector3d& out) const override {
        return trackPoint(trackId, false, 0, -1, -1, out);
    }

    // Poses every `interval` seconds over [t0, t1] (the last one current),
    // moving with constant `velocity` from `start`.
    static FakeTrail linear(double t0, double t1, double interval, const Eigen::Vector3d& start,
        const Eigen::Vector3d& velocity, const Eigen::Quaterniond& orientation = Eigen::Quaterniond::Identity()) {
        FakeTrail out;
        std::vector<Pose> poses;
        // Rounding absorbs division error. For example, linear(-1, 1, 0.5) gives n = 4 and poses
        // at -1, -0.5, 0, 0.5, 1. Pose 1 becomes current and the trail is 0.5, 0, -0.5, -1.
        const int n = static_cast<int>(std::round((t1 - t0) / interval));
        for (int k = 0; k <= n; ++k) {
            const double t = t0 + k * interval;
            poses.push_back({t, start + velocity * (t - t0), orientation});
        }
        out.current = poses.back();
        poses.pop_back();
        // Reversing the rest puts the newest non-current pose at index 0.
        out.trail.assign(poses.rbegin(), poses.rend());
        return out;
    }

private:
    // Throws std::out_of_range for any index below -1 or past the trail's end.
    const Pose& pose(int i) const {
        if (i == -1) return current;
        if (i < 0 || i >= trailSize()) throw std::out_of_range("trail index");
        return trail[static_cast<std::size_t>(i)];
    }
};

}  // namespace test

#endif
