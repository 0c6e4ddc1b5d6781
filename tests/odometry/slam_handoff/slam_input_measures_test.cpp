/*
 * Tests the measures handed to SLAM: depth priors from a trail's points, the camera's velocity
 * from EKF state and a gyroscope reading, a motion score from features and that velocity, and the
 * uncertainty of one camera pose relative to the previous one. Two helpers build a pair of frames
 * and single-pixel features. Each test sets inputs, calls one odometry function and compares the
 * result with a value computed independently in the test, either a closed form or a numerical
 * derivative.
 */
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "common/image_test_support.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/slam_handoff/slam_input_measures.hpp"
#include "odometry/tracking/fake_trail.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace {

using odometry::SlamCameraVelocity;

// The filter's (w, x, y, z) of a quaternion.
Eigen::Vector4d wxyzOf(const Eigen::Quaterniond& q) { return {q.w(), q.x(), q.y(), q.z()}; }

// A non-identity rotation (0.7 rad about a skewed axis) plus an offset, so results depend on both
// the rotation and the lever arm of the camera.
Eigen::Matrix4d someImuToCamera() {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, 1, -0.3).normalized()).toRotationMatrix();
    M.block<3, 1>(0, 3) = Eigen::Vector3d(0.05, -0.02, 0.11);
    return M;
}

// Processed frames over fixed imu-to-camera matrices and a pinhole camera.
struct Frames {
    tracker::FrameSetConfig::FrameEntry entries[2];
    tracker::FrameImpl frames[2];
    // Holds the addresses of this object's own frames, so a copied Frames would have a list that
    // still points at the original's frames.
    std::vector<const tracker::Frame*> list;

    explicit Frames(const Eigen::Matrix4d& first, const Eigen::Matrix4d& second = Eigen::Matrix4d::Identity()) {
        entries[0].imuToCamera = first;
        entries[1].imuToCamera = second;
        for (int c = 0; c < 2; ++c) {
            frames[c].setEntry(&entries[c]);
            frames[c].camera = test::pinhole(640, 480, 500);
            list.push_back(&frames[c]);
        }
    }
};

// Only slot 0 of cameraIndex and pixel is filled; a depth of -1 marks a feature with no prior.
tracker::Feature feature(int id, int camera, float x, float y, float depth = -1) {
    tracker::Feature f;
    f.id = id;
    f.cameraIndex[0] = camera;
    f.pixel[0] = {x, y};
    f.depth = depth;
    return f;
}

TEST(SlamInputMeasures, DepthPriorsAreDistancesToTheCameraCentres) {
    test::FakeTrail trail;
    trail.current.position = Eigen::Vector3d(1, 2, 0.5);
    trail.current.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
    trail.points[7] = Eigen::Vector3d(3, 5, 1);
    trail.points[8] = Eigen::Vector3d(-2, 1, 4);
    // Identity rotation with translation (-0.1, 0, 0) gives imu_p_camera = -I·(-0.1, 0, 0) = (0.1,
    // 0, 0), a second camera centre easy to check by hand.
    const Eigen::Matrix4d second = []() {
        Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
        M.block<3, 1>(0, 3) = Eigen::Vector3d(-0.1, 0, 0);
        return M;
    }();
    Frames frames(someImuToCamera(), second);
    // Feature 9 has no trail point but starts with depth 3, which checks that an existing depth is
    // overwritten rather than kept.
    std::vector<tracker::Feature> features = {feature(7, 0, 1, 1), feature(8, 1, 1, 1), feature(9, 0, 1, 1, 3.0f)};
    odometry::slamFeatureDepthPriors(trail, odometry::Parameters(), frames.list, features);

    // The camera centre: world_p_imu + world_R_imu · imu_p_camera with
    // imu_p_camera = −Rcᵀ·t.
    const auto centre = [&](const Eigen::Matrix4d& M) {
        const Eigen::Vector3d imu_p_camera = -M.topLeftCorner<3, 3>().transpose() * M.block<3, 1>(0, 3);
        // eval() makes the lambda return a concrete Vector3d instead of an expression that refers
        // to its local imu_p_camera.
        return (trail.current.position + trail.current.orientation * imu_p_camera).eval();
    };
    EXPECT_NEAR(features[0].depth, (trail.points[7] - centre(someImuToCamera())).norm(), 1e-5);
    EXPECT_NEAR(features[1].depth, (trail.points[8] - centre(second)).norm(), 1e-5);
    EXPECT_EQ(features[2].depth, -1.0f) << "a track without a point gets no prior, whatever it had";

    // Camera index 2 is past the two frames, and the function must report this with
    // std::out_of_range.
    std::vector<tracker::Feature> outside = {feature(7, 2, 1, 1)};
    EXPECT_THROW(
        odometry::slamFeatureDepthPriors(trail, odometry::Parameters(), frames.list, outside), std::out_of_range);
}

TEST(SlamInputMeasures, CameraVelocityMatchesTheCameraPoseDifferentiated) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    const Eigen::Vector3d world_p_imu(1, -2, 0.3);
    const Eigen::Quaterniond world_q_imu(Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, -0.5, 0.3).normalized()));
    const Eigen::Vector3d world_v_imu(0.4, 0.1, -0.2);
    const Eigen::Vector3d bias(0.01, -0.02, 0.005);
    const Eigen::Vector3d gyroscope(0.3, -0.5, 0.8);
    Eigen::VectorXd state = ekf->state();
    state.segment<3>(index.index(odometry::POS)) = world_p_imu;
    state.segment<3>(index.index(odometry::VEL)) = world_v_imu;
    // The ORI slot receives the conjugate of world_q_imu in (w, x, y, z) order, so the filter
    // holds the inverse of the world-from-imu rotation.
    state.segment<4>(index.index(odometry::ORI)) = wxyzOf(world_q_imu.conjugate());
    state.segment<3>(index.index(odometry::BGA)) = bias;
    ekf->setState(state);
    const Eigen::Matrix4d camera_T_imu = someImuToCamera();
    Frames frames(camera_T_imu);

    // The raw gyroscope reading is passed in; the reference below uses gyroscope − bias, so the
    // function must subtract the BGA state itself.
    const SlamCameraVelocity v = odometry::slamCameraVelocity(frames.frames[0], gyroscope, *ekf);

    // The rigid body moves with world velocity v and body rate gyro − bias;
    // the camera pose world_T_camera(t) = world_T_imu(t) · imu_T_camera is
    // differentiated by central differences.
    const Eigen::Vector3d omega_imu = gyroscope - bias;
    const Eigen::Matrix3d imu_R_camera = camera_T_imu.topLeftCorner<3, 3>().transpose();
    const Eigen::Vector3d imu_p_camera = -imu_R_camera * camera_T_imu.block<3, 1>(0, 3);
    const auto cameraPose = [&](double t) {
        const Eigen::Matrix3d world_R_imu =
            world_q_imu.toRotationMatrix() * Eigen::AngleAxisd(omega_imu.norm() * t, omega_imu.normalized()).matrix();
        const Eigen::Vector3d p = world_p_imu + t * world_v_imu;
        return std::make_pair((world_R_imu * imu_R_camera).eval(), (p + world_R_imu * imu_p_camera).eval());
    };
    // Central differences have error of order h², about 1e-10 here, well under the 1e-7 tolerance.
    const double h = 1e-5;
    const auto [R0, c0] = cameraPose(0);
    const auto [Rp, cp] = cameraPose(h);
    const auto [Rm, cm] = cameraPose(-h);
    // Multiplying by R0ᵀ expresses the world-frame velocity of the camera centre in camera axes.
    const Eigen::Vector3d linear = R0.transpose() * (cp - cm) / (2 * h);
    const Eigen::Matrix3d skew = R0.transpose() * (Rp - Rm) / (2 * h);
    // R0ᵀ·Ṙ is the skew matrix [ω]×, so entries (2,1), (0,2) and (1,0) are ωx, ωy and ωz in camera
    // axes.
    const Eigen::Vector3d angular(skew(2, 1), skew(0, 2), skew(1, 0));
    EXPECT_LT((v.linear - linear).norm(), 1e-7) << v.linear.transpose() << " vs " << linear.transpose();
    EXPECT_LT((v.angular - angular).norm(), 1e-7) << v.angular.transpose() << " vs " << angular.transpose();
}

TEST(SlamInputMeasures, MotionScoreClosedForms) {
    Frames frames(Eigen::Matrix4d::Identity());
    const tracker::Frame& first = frames.frames[0];
    // The pinhole's centre pixel is the optical axis.
    const float cx = 320, cy = 240;
    SlamCameraVelocity still;
    SlamCameraVelocity sideways;
    sideways.linear = Eigen::Vector3d(1, 0, 0);
    SlamCameraVelocity turning;
    turning.angular = Eigen::Vector3d(0, 0.2, 0);

    struct Case {
        const char* name;
        std::vector<tracker::Feature> features;
        SlamCameraVelocity velocity;
        float expected;
    };
    // Scores are −50 × the mean image speed, and −1e6 when no feature counts. Features with depth
    // -1, 1e-7 or NaN are left out. Example: depths 2 and 8 give speeds 0.5 and 0.125, a mean of
    // 0.3125 and a score of −15.625.
    const std::vector<Case> cases = {
        {"motionless camera: the best score", {feature(1, 0, cx, cy, 4)}, still, 0.0f},
        {"no depth prior: none counted", {feature(1, 0, cx, cy, -1), feature(2, 0, cx, cy, 1e-7f)}, sideways, -1e6f},
        // A point on the axis at depth d: image speed |v|/d.
        {"sideways at depth 4", {feature(1, 0, cx, cy, 4)}, sideways, -50.0f / 4},
        // Mean over the counted features; the one without a prior is left out,
        // and the second camera's feature is unprojected with the first's model.
        {"mean of two depths", {feature(1, 0, cx, cy, 2), feature(2, 1, cx, cy, 8), feature(3, 0, cx, cy, -1)},
            sideways, -50.0f * (0.5f + 0.125f) / 2},
        // Turning about y at 0.2 rad/s: ω × (0, 0, d) = (0.2·d, 0, 0), so the
        // image speed is 0.2 whatever d.
        {"turning", {feature(1, 0, cx, cy, 3)}, turning, -50.0f * 0.2f},
        // A NaN prior never counts.
        {"NaN prior", {feature(1, 0, cx, cy, std::nanf(""))}, sideways, -1e6f},
    };
    for (const Case& c : cases) {
        // The 1e-4 tolerance absorbs float rounding in the unprojection and in the mean.
        EXPECT_NEAR(odometry::slamMotionScore(first, c.features, c.velocity), c.expected, 1e-4) << c.name;
    }
    // Less motion wins: the sideways candidate beats no counted feature.
    EXPECT_GT(odometry::slamMotionScore(first, cases[2].features, sideways),
        odometry::slamMotionScore(first, cases[1].features, sideways));
}

TEST(SlamInputMeasures, RelativePoseUncertaintyIsTheConditionalCovariance) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    const int n = ekf->stateSize();
    // s is where the camera poses start in the state. Each pose takes 7 entries, 3 for position
    // and then 4 for orientation, so pose a starts at s + 7a and pose a + 1 directly after it.
    const int s = ekf->stateIndex().index(odometry::CAM);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // Eigen's Random draws from std::rand, so the seed makes P the same on every run.
    std::srand(5);
    // A random positive-definite covariance.
    const Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
    const Eigen::MatrixXd P = A * A.transpose() + 0.1 * Eigen::MatrixXd::Identity(n, n);
    ekf->setCovariance(P);
    const int a = 2;
    const Eigen::Matrix<double, 3, 6> block = odometry::slamRelativePoseUncertainty(*ekf, a, R);

    // The covariance of b given a is the inverse of the (b, b) block of the
    // joint information matrix.
    Eigen::MatrixXd joint(14, 14);
    joint << P.block(s + 7 * a, s + 7 * a, 7, 7), P.block(s + 7 * a, s + 7 * a + 7, 7, 7),
        P.block(s + 7 * a + 7, s + 7 * a, 7, 7), P.block(s + 7 * a + 7, s + 7 * a + 7, 7, 7);
    // Inverting the 14×14 joint covariance gives the information matrix. Inverting its
    // bottom-right 7×7 block gives the covariance of pose a + 1 conditioned on pose a.
    const Eigen::MatrixXd Q = joint.inverse().bottomRightCorner(7, 7).inverse();
    const double sq = Q.block(3, 3, 4, 4).norm();
    // The left three columns should equal the Frobenius norm of the orientation block times the
    // identity. The right three columns should equal the position covariance rotated by R, with a
    // tolerance relative to its size.
    EXPECT_LT((block.leftCols<3>() - sq * Eigen::Matrix3d::Identity()).norm(), 1e-8 * sq);
    const Eigen::Matrix3d positions = R * Q.topLeftCorner(3, 3) * R.transpose();
    EXPECT_LT((block.rightCols<3>() - positions).norm(), 1e-8 * positions.norm());

    // Without correlation the block is pose b's own.
    Eigen::MatrixXd uncorrelated = P;
    // With both cross blocks zeroed, conditioning on pose a changes nothing, so the expected
    // result comes straight from pose a + 1's own block.
    uncorrelated.block(s + 7 * a, s + 7 * a + 7, 7, 7).setZero();
    uncorrelated.block(s + 7 * a + 7, s + 7 * a, 7, 7).setZero();
    ekf->setCovariance(uncorrelated);
    const Eigen::Matrix<double, 3, 6> own = odometry::slamRelativePoseUncertainty(*ekf, a, R);
    const Eigen::MatrixXd Pbb = uncorrelated.block(s + 7 * a + 7, s + 7 * a + 7, 7, 7);
    // Exact equality holds only if the function takes the norm of this same 4×4 block, with no
    // inversion that would add rounding.
    EXPECT_EQ(own(0, 0), Pbb.block(3, 3, 4, 4).norm());
    EXPECT_LT((own.rightCols<3>() - R * Pbb.topLeftCorner(3, 3) * R.transpose()).norm(), 1e-12);
}

}  // namespace
