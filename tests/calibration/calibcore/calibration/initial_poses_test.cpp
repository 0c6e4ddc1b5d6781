/*
 * Checks initial camera-pose estimation on a 6 × 6 AprilGrid with synthetic corners: seenCorners
 * projects each target corner through a camera model at a known pose T_c_t, adds seeded Gaussian
 * noise and keeps what lands in a 640 × 480 image. Exact corners must give back T_c_t.inverse()
 * through seven camera models, and noisy pinhole corners must agree with OpenCV's solvePnP result
 * inverted into the same frame. The map-level test covers one entry per key, too few corners,
 * corners fitting no pose, and an id outside the target.
 */
#include "calibcore/calibration/initial_poses.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "calibration/calibcore/optimization/calibration_scene.hpp"

namespace {

using calibcore::CameraModelVariant;

// The target corners a camera sees at pose T_c_t, projected exactly, plus
// Gaussian noise of `sigma` pixels.
calibcore::DetectedCorners seenCorners(const CameraModelVariant& camera, const calibcore::CalibrationPattern& pattern,
    const util::SE3& T_c_t, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    calibcore::DetectedCorners out;
    for (std::size_t id = 0; id < pattern.corner_count(); ++id) {
        const Eigen::Vector2d pixel = test::projectTargetPoint(camera, T_c_t, pattern.corner_pos_3d()[id].head<3>()) +
            Eigen::Vector2d(noise(rng), noise(rng));
        // Dropped corners lose their id too, so ids stay ascending but may skip, and positions,
        // ids and radii keep equal lengths.
        if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 639 || pixel.y() > 479) continue;
        out.corner_positions.push_back(pixel);
        out.corner_ids.push_back(std::int32_t(id));
        out.radii.push_back(2.0);
    }
    return out;
}

// Angle of the relative rotation a⁻¹·b in degrees; Eigen's angle lies in [0, π], so the result is
// 0 for equal rotations and at most 180.
double rotationDegrees(const util::SE3& a, const util::SE3& b) {
    return Eigen::AngleAxisd(a.rotationMatrix().transpose() * b.rotationMatrix()).angle() * 180.0 / M_PI;
}

const test::AprilGridSpec kGrid{6, 6, 0.04, 0.3};

calibcore::CalibrationPattern gridPattern() {
    return calibcore::make_aprilgrid_pattern(kGrid.cols, kGrid.rows, kGrid.tag_size, kGrid.spacing);
}

// Exact corners through every model: the camera's pose in the target frame
// to 1e-6, every usable corner an inlier; the threshold's closed form.
TEST(InitialPose, RecoversTheExactPoseWithEveryModel) {
    const calibcore::CalibrationPattern pattern = gridPattern();
    const util::SE3 T_c_t = test::gridView(kGrid, 0.5, Eigen::Vector3d(0.3, -0.2, 0), 0.3);
    for (const char* name : {"pinhole", "ucm", "eucm", "ds", "kb4", "pinhole-radtan8", "kb18"}) {
        SCOPED_TRACE(name);
        const CameraModelVariant camera = test::typicalCamera(name);
        const calibcore::DetectedCorners seen = seenCorners(camera, pattern, T_c_t, 0.0, 1);
        ASSERT_GE(seen.corner_ids.size(), 100u);
        util::SE3 pose;
        const std::uint64_t inliers =
            calibcore::estimate_initial_pose(camera, seen.corner_positions, seen.corner_ids, pattern, pose);
        // With zero noise every usable corner must count as an inlier.
        EXPECT_EQ(inliers, seen.corner_ids.size());
        EXPECT_LT((pose.translation - T_c_t.inverse().translation).norm(), 1e-6);
        EXPECT_LT(rotationDegrees(pose, T_c_t.inverse()), 1e-4);
    }
    // Both values fit a threshold of 1/f²: 1 / 500² = 4.0e-6 and 1 / 1000² = 1.0e-6.
    EXPECT_NEAR(calibcore::initial_pose_threshold(500), 4.0e-6, 0.01e-6);
    EXPECT_NEAR(calibcore::initial_pose_threshold(1000), 1.0e-6, 0.01e-6);
}

// With 0.3 px noise the pose agrees with OpenCV's solvePnP on the same
// corners, over several views, as far as a pose from three corners can (it
// is not refined: the camera phase does that).
TEST(InitialPose, AgreesWithOpenCvSolvePnP) {
    const calibcore::CalibrationPattern pattern = gridPattern();
    const CameraModelVariant camera = test::pinholeCamera(500, 640, 480);
    // Focal 500 and principal point (319.5, 239.5), i.e. ((640 − 1)/2, (480 − 1)/2), with no
    // distortion passed to solvePnP below.
    const cv::Matx33d K(500, 0, 319.5, 0, 500, 239.5, 0, 0, 1);
    const Eigen::Vector3d tilts[] = {{0, 0, 0}, {0.4, 0, 0}, {0, -0.5, 0}, {0.3, 0.3, 0}};
    // The seed rises per view, so each tilt gets different but reproducible noise.
    unsigned seed = 3;
    for (const Eigen::Vector3d& tilt : tilts) {
        const util::SE3 T_c_t = test::gridView(kGrid, 0.5, tilt, 0.5);
        const calibcore::DetectedCorners seen = seenCorners(camera, pattern, T_c_t, 0.3, seed++);
        util::SE3 pose;
        const std::uint64_t inliers =
            calibcore::estimate_initial_pose(camera, seen.corner_positions, seen.corner_ids, pattern, pose);
        // Integer division: for 120 corners at least 90 inliers.
        EXPECT_GE(inliers, seen.corner_ids.size() * 3 / 4);

        std::vector<cv::Point3d> object;
        std::vector<cv::Point2d> image;
        for (std::size_t i = 0; i < seen.corner_ids.size(); ++i) {
            // corner_pos_3d holds homogeneous points; only x, y, z go to OpenCV.
            const Eigen::Vector4d& X = pattern.corner_pos_3d()[std::size_t(seen.corner_ids[i])];
            object.emplace_back(X.x(), X.y(), X.z());
            image.emplace_back(seen.corner_positions[i].x(), seen.corner_positions[i].y());
        }
        cv::Mat rvec, tvec, R;
        ASSERT_TRUE(cv::solvePnP(object, image, K, cv::noArray(), rvec, tvec));
        cv::Rodrigues(rvec, R);
        Eigen::Matrix3d R_c_t;
        Eigen::Vector3d t_c_t;
        cv::cv2eigen(R, R_c_t);
        cv::cv2eigen(tvec, t_c_t);
        // solvePnP maps target points into the camera (T_c_t); the inverse is T_t_c, the frame
        // estimate_initial_pose reports in.
        const util::SE3 opencv_T_t_c = util::SE3(t_c_t, Eigen::Quaterniond(R_c_t)).inverse();
        EXPECT_LT(rotationDegrees(pose, opencv_T_t_c), 3.0);
        EXPECT_LT((pose.translation - opencv_T_t_c.translation).norm(), 0.03);  // at 0.5 m
    }
}

// The map: every key gets an entry; too few corners give the identity with
// no inliers, without a solve; corners that fit no pose keep an estimate
// but count no inliers; a good image gets its inliers and every target
// corner projected. An id outside the target throws.
TEST(InitialPoses, FillsOneEntryPerKey) {
    const calibcore::CalibrationPattern pattern = gridPattern();
    calibcore::Calibration<double> calib;
    calib.intrinsics = {test::pinholeCamera(500, 640, 480), test::typicalCamera("kb4")};
    const util::SE3 T_c_t = test::gridView(kGrid, 0.5, Eigen::Vector3d(0.2, 0.1, 0), 0.0);

    calibcore::DetectedCornersMap corners;
    // Keys are (frame time, camera index); good and good_kb4 share a time but differ in camera, so
    // each is solved with its own entry of calib.intrinsics.
    const calibcore::FrameCameraKey good{100, 0}, good_kb4{100, 1}, few{200, 0}, scattered{300, 0};
    corners[good] = seenCorners(calib.intrinsics[0], pattern, T_c_t, 0.2, 5);
    corners[good_kb4] = seenCorners(calib.intrinsics[1], pattern, T_c_t, 0.2, 6);
    corners[few] = corners[good];
    // Only positions and ids shrink to the first 8 corners, which the test expects to be too few
    // for a solve.
    corners[few].corner_positions.resize(8);
    corners[few].corner_ids.resize(8);
    std::mt19937 rng(9);
    // Forty positions drawn uniformly in [0, 480)² with ids 0 to 39 fit no single pose, so the
    // estimate stays but no corner is an inlier.
    std::uniform_real_distribution<double> anywhere(0, 480);
    for (int i = 0; i < 40; ++i) {
        corners[scattered].corner_positions.emplace_back(anywhere(rng), anywhere(rng));
        corners[scattered].corner_ids.push_back(i);
    }

    calibcore::InitialPosesMap poses;
    // Key {1, 1} is absent from `corners`; the size check of 4 below shows it was removed.
    poses[calibcore::FrameCameraKey{1, 1}] = {};  // stale entries are cleared
    calibcore::estimate_initial_poses(calib, pattern, corners, poses, 9);
    ASSERT_EQ(poses.size(), 4u);
    for (const auto& key : {good, good_kb4}) {
        const calibcore::InitialCameraPose& p = poses.at(key);
        EXPECT_GE(p.num_inliers, corners[key].corner_ids.size() * 3 / 4);
        ASSERT_EQ(p.reprojected_corners.size(), pattern.corner_count());
        const CameraModelVariant& camera = calib.intrinsics[std::size_t(key.cam_index)];
        // Every seventh target corner must reproject within 4 px of its noise-free projection.
        for (std::size_t id = 0; id < pattern.corner_count(); id += 7) {
            const Eigen::Vector2d truth =
                test::projectTargetPoint(camera, T_c_t, pattern.corner_pos_3d()[id].head<3>());
            EXPECT_LT((p.reprojected_corners[id] - truth).norm(), 4.0);
        }
    }
    EXPECT_EQ(poses.at(few).num_inliers, 0u);
    EXPECT_TRUE(poses.at(few).reprojected_corners.empty());
    // Identity is checked as zero translation plus identity quaternion coefficients.
    EXPECT_EQ(poses.at(few).pose.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(poses.at(few).pose.rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
    EXPECT_EQ(poses.at(scattered).num_inliers, 0u);
    EXPECT_TRUE(poses.at(scattered).reprojected_corners.empty());

    // Id 144 lies past the grid's corners, so the call throws and logs the offending id to stderr,
    // captured here.
    corners[good].corner_ids[3] = 144;
    testing::internal::CaptureStderr();
    EXPECT_THROW(calibcore::estimate_initial_poses(calib, pattern, corners, poses, 9), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Corner id 144 is not a corner"), std::string::npos);
}

}  // namespace
