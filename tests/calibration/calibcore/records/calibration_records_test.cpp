// The shared calibration records: defaults, the IMU correction rule, deep
// copies, and the frame-and-camera key's order and hash.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "calibcore/records/calibration_records.hpp"

namespace {

using calibcore::Calibration;
using calibcore::FrameCameraKey;

// A default-constructed record has no cameras, so all four per-camera vectors start empty
// together; the IMU literals are compared with Eigen's exact operator==, so they must match the
// defaults bit for bit.
TEST(CalibrationRecord, DefaultValues) {
    const Calibration<double> calib;
    EXPECT_TRUE(calib.T_i_c.empty() && calib.intrinsics.empty() && calib.resolution.empty() && calib.vignette.empty());
    EXPECT_EQ(calib.T_i_o.matrix(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(calib.cam_time_offset_ns, 0);
    // isZero(0) allows no tolerance, so every bias parameter must be exactly zero.
    EXPECT_TRUE(calib.accel_bias.values.isZero(0) && calib.gyro_bias.values.isZero(0));
    EXPECT_EQ(calib.imu_update_rate, 200);
    EXPECT_EQ(calib.gyro_noise_std, Eigen::Vector3d::Constant(2.82e-4));
    EXPECT_EQ(calib.accel_noise_std, Eigen::Vector3d::Constant(0.016));
    EXPECT_EQ(calib.gyro_bias_std, Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(calib.accel_bias_std, Eigen::Vector3d::Constant(0.001));
}

TEST(CalibrationRecord, ImuCorrections) {
    const Eigen::Vector3d raw(1, 2, 3);
    calibcore::CalibAccelBias<double> accel;
    // Three biases come first, then p3..p8 form a lower-triangular matrix M; all three cases below
    // fit (I + M)·raw − bias, here x = (1 + 0.01)·1 − 0.1 = 0.91 with y and z unchanged.
    accel.values << 0.1, 0, 0, 0.01, 0, 0, 0, 0, 0;
    EXPECT_TRUE(accel.calibrate(raw).isApprox(Eigen::Vector3d(0.91, 2, 3), 1e-15));
    accel.values.setZero();
    accel.values[4] = 1;  // row 1 of column 0
    EXPECT_EQ(accel.calibrate(raw), Eigen::Vector3d(1, 3, 3));
    // Only the lower triangle exists: p6 is (1, 1), p7 (2, 1), p8 (2, 2).
    accel.values.setZero();
    accel.values.tail<3>() << 1, 10, 100;
    // y = 2 + 1·2 and z = 3 + 10·2 + 100·3, so p7 scales y into z and p8 scales z itself.
    EXPECT_EQ(accel.calibrate(raw), Eigen::Vector3d(1, 2 + 2, 3 + 20 + 300));

    calibcore::CalibGyroscopeBias<double> gyro;
    // After the three gyroscope biases, nine entries fill a full 3 × 3 matrix; here x = 1 + 1·2 =
    // 3.
    gyro.values[6] = 1;  // column 1, row 0
    EXPECT_EQ(gyro.calibrate(raw), Eigen::Vector3d(3, 2, 3));
    gyro.values.setZero();
    // With the matrix zero only the biases act, giving raw − (0.5, −0.5, 1).
    gyro.values.head<3>() << 0.5, -0.5, 1;
    EXPECT_EQ(gyro.calibrate(raw), Eigen::Vector3d(0.5, 2.5, 2));
}

// Each field holding a vector or a camera model is changed in the copy and the original is then
// checked, so any storage shared by copying shows up as a changed original.
TEST(CalibrationRecord, CopiesAreDeepAndRestoreExactly) {
    Calibration<double> calib;
    calib.T_i_c.emplace_back(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5));
    calib.intrinsics.push_back(calibcore::camera_model_from_name("kb2"));
    calib.intrinsics.back().init_from_pinhole(Eigen::Vector4d(300, 300, 320, 240));
    calib.resolution.emplace_back(640, 480);
    calib.vignette.emplace_back(50000000000, 0);
    calib.vignette.back().knots = {1.0, 0.9, 0.7};
    calib.gyro_bias.values[3] = 0.01;

    Calibration<double> copy = calib;
    copy.T_i_c[0].translation.x() = 5;
    // Eight ones move every kb2 parameter, which would turn the original's fx of 300 into 301 if
    // the model were shared.
    copy.intrinsics[0].apply_increment(Eigen::VectorXd::Ones(8));
    copy.vignette[0].knots.push_back(0.5);
    copy.gyro_bias.values[3] = 0;
    EXPECT_EQ(calib.T_i_c[0].translation.x(), 0.1);
    EXPECT_EQ(calib.intrinsics[0].parameter_vector()[0], 300);
    EXPECT_EQ(calib.vignette[0].knots.size(), 3u);

    // Assigning the original back over the changed copy must restore each value exactly, hence
    // EXPECT_EQ rather than a tolerance.
    copy = calib;
    EXPECT_EQ(copy.T_i_c[0].translation, calib.T_i_c[0].translation);
    EXPECT_EQ(copy.T_i_c[0].rotation.coeffs(), calib.T_i_c[0].rotation.coeffs());
    EXPECT_EQ(copy.intrinsics[0].parameter_vector(), calib.intrinsics[0].parameter_vector());
    EXPECT_EQ(copy.intrinsics[0].active_parameter_count, 6);
    EXPECT_EQ(copy.vignette[0].knots, calib.vignette[0].knots);
    // The spacing of 5e10 ns is 50 s, so this power is 1/50 = 0.02; the copy carries the derived
    // powers, not only the knots.
    EXPECT_EQ(copy.vignette[0].inv_spacing_powers[1], 0.02);
    EXPECT_EQ(copy.gyro_bias.values, calib.gyro_bias.values);
}

TEST(FrameCameraKey, OrderedByTimeThenCameraAndHashedByValue) {
    // c has the smallest time despite the largest camera, and a and b tie on time, so the map
    // should yield c, b, a, read back as inlier counts 3, 2, 1.
    const FrameCameraKey a{5, 1}, b{5, 0}, c{4, 9};
    calibcore::InitialPosesMap ordered;
    for (const auto& [key, inliers] : {std::pair{a, 1u}, std::pair{b, 2u}, std::pair{c, 3u}}) {
        // operator[] default-constructs each pose before its inlier count is set.
        ordered[key].num_inliers = inliers;
    }
    std::vector<std::uint64_t> order;
    for (const auto& entry : ordered) order.push_back(entry.second.num_inliers);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1}));

    const calibcore::FrameCameraKeyHash hash;
    EXPECT_EQ(hash(FrameCameraKey{5, 1}), hash(a));
    EXPECT_NE(hash(a), hash(b));
    // The combination depends on argument order.
    EXPECT_NE(calibcore::hashKeyPair(1, 2), calibcore::hashKeyPair(2, 1));
    // The rule on (0, 0): h = v + k, then h ^= v + k + (h << 12) + (h >> 4),
    // with v the FNV-1a hash of eight zero bytes and k the golden-ratio constant.
    std::uint64_t v = 0xcbf29ce484222325ull;
    // Each byte is zero, so the XOR step of every FNV-1a round leaves v unchanged and only the
    // multiplication remains; unsigned overflow wraps modulo 2^64.
    for (int i = 0; i < 8; ++i) v *= 0x100000001b3ull;
    const std::uint64_t k = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = v + k;
    h ^= v + k + (h << 12) + (h >> 4);
    EXPECT_EQ(calibcore::hashKeyPair(0, 0), h);

    calibcore::DetectedCornersMap hashed;
    hashed.emplace(a, calibcore::DetectedCorners{{}, {1}, {}});
    // An equal key built separately counts as a duplicate, so hashing and equality go by value;
    // emplace then keeps the stored entry and reports false.
    EXPECT_FALSE(hashed.emplace(FrameCameraKey{5, 1}, calibcore::DetectedCorners{{}, {2}, {}}).second);
    EXPECT_EQ(hashed.at(a).corner_ids, std::vector<std::int32_t>{1});  // the first value stays
}

TEST(DatasetRecords, DefaultsAndImageLayout) {
    const calibcore::InitialCameraPose pose;
    EXPECT_EQ(pose.num_inliers, 0u);
    EXPECT_TRUE(pose.reprojected_corners.empty());
    EXPECT_EQ(pose.pose.matrix(), Eigen::Matrix4d::Identity());

    calibcore::ManagedImage<std::uint16_t> image(3, 2);
    // Pitch counts bytes per row: 3 pixels × 2 bytes = 6.
    EXPECT_EQ(image.pitch(), 6u);
    image(2, 1) = 256 * 7;
    // Pixel (2, 1) is column 2 of row 1, so it lands at element 1·3 + 2 = 5 of the row-major
    // buffer.
    EXPECT_EQ(image.data()[5], 256 * 7);
    EXPECT_EQ(calibcore::DatasetImage().sequence, -1);
}

}  // namespace
