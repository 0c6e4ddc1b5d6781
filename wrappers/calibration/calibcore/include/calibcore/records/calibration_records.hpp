// The records the calibration tool's driver, datasets and targets and its
// engine (camera phase, camera-IMU phase, corner detection) exchange.
//
// Frames: a transform a_T_b maps coordinates in frame b to frame a
// (util/rigid_transform.hpp); i is the IMU, c a camera, o the output frame.
// Times are signed 64-bit nanoseconds.
#ifndef QUORVANE_CALIBCORE_RECORDS_CALIBRATION_RECORDS_HPP
#define QUORVANE_CALIBCORE_RECORDS_CALIBRATION_RECORDS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/camera_model_variant.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// Accelerometer bias and scale correction, 9 values: p0..p2 the additive
// bias b (m/s²), p3..p8 the lower triangle of a matrix M filled column by
// column (rows 0-2 of column 0, rows 1-2 of column 1, row 2 of column 2).
template <typename Scalar>
struct CalibAccelBias {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    Eigen::Matrix<Scalar, 9, 1> values = Eigen::Matrix<Scalar, 9, 1>::Zero();

    // a + M·a − b for a raw reading a.
    Vec3 calibrate(const Vec3& raw) const;
};

// Gyroscope bias and scale correction, 12 values: q0..q2 the additive bias b
// (rad/s), q3..q11 a full matrix M filled column by column.
template <typename Scalar>
struct CalibGyroscopeBias {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    Eigen::Matrix<Scalar, 12, 1> values = Eigen::Matrix<Scalar, 12, 1>::Zero();

    // w + M·w − b for a raw reading w.
    Vec3 calibrate(const Vec3& raw) const;
};

// A camera's vignetting curve as a calibration file carries it: the knots of
// a uniform B-spline of order 4 over a 64-bit argument. Neither optimisation
// phase reads or changes it.
struct VignetteCurve {
    std::deque<double> knots;
    std::int64_t spacing_ns = 0;
    std::int64_t start_ns = 0;
    // (1e9/spacing_ns)^k for k = 0..3.
    std::array<double, 4> inv_spacing_powers = {1, 0, 0, 0};

    VignetteCurve() = default;
    VignetteCurve(std::int64_t spacing, std::int64_t start);
};

// Everything the calibration estimates or passes through. A plain value:
// copies are deep, and a record copied back is bit-identical to its backup.
template <typename Scalar>
struct Calibration {
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using SE3 = util::SE3T<Scalar, Scalar>;

    // Per camera (index as in the dataset): its pose in the IMU frame,
    // p_i = T_i_c[c]·p_c.
    std::vector<SE3> T_i_c;
    // The output frame's pose in the IMU frame, p_i = T_i_o·p_o (the inverse
    // of a calibration file's "imuToOutput"); carried along unchanged.
    SE3 T_i_o;
    // Per camera: model and parameters.
    std::vector<CameraModelVariant> intrinsics;
    // Per camera: image width and height in pixels.
    std::vector<Eigen::Vector2i> resolution;
    // Per camera that has one.
    std::vector<VignetteCurve> vignette;
    // IMU time = frame time + cam_time_offset_ns.
    std::int64_t cam_time_offset_ns = 0;
    CalibAccelBias<Scalar> accel_bias;
    CalibGyroscopeBias<Scalar> gyro_bias;
    // Hz.
    Scalar imu_update_rate = Scalar(200);
    // Noise densities (continuous time) and bias random-walk values per axis.
    Vec3 gyro_noise_std = Vec3::Constant(Scalar(2.82e-4));
    Vec3 accel_noise_std = Vec3::Constant(Scalar(0.016));
    Vec3 gyro_bias_std = Vec3::Constant(Scalar(1e-4));
    Vec3 accel_bias_std = Vec3::Constant(Scalar(0.001));
};

// The key of every per-frame, per-camera record: equal when both fields
// are, ordered by time, then camera.
struct FrameCameraKey {
    std::int64_t timestamp_ns = 0;
    std::int64_t cam_index = 0;

    bool operator==(const FrameCameraKey& o) const {
        return timestamp_ns == o.timestamp_ns && cam_index == o.cam_index;
    }
    bool operator!=(const FrameCameraKey& o) const { return !(*this == o); }
    bool operator<(const FrameCameraKey& o) const {
        return timestamp_ns != o.timestamp_ns ? timestamp_ns < o.timestamp_ns : cam_index < o.cam_index;
    }
};

// The pieces of the engine's key hashes: the 64-bit FNV-1a hash of the
// `byte_count` low bytes of `bits`, least significant first (start
// 0xcbf29ce484222325, per byte xor then multiply by 0x100000001b3), and the
// step that folds a value v into a hash h:
// h ^ (v + 0x9e3779b97f4a7c15 + (h << 12) + (h >> 4)), wrapping.
std::uint64_t fnv1a_little_endian(std::uint64_t bits, int byte_count);
std::uint64_t combine_key_hash(std::uint64_t h, std::uint64_t v);

// Hash of a pair of signed 64-bit integers: h = 0, then for v = FNV-1a of a's
// eight little-endian bytes, then of b's: h ^= v + 0x9e3779b97f4a7c15 +
// (h << 12) + (h >> 4), in wrapping unsigned arithmetic.
std::uint64_t hashKeyPair(std::int64_t a, std::int64_t b);

struct FrameCameraKeyHash {
    std::size_t operator()(const FrameCameraKey& key) const {
        return static_cast<std::size_t>(hashKeyPair(key.timestamp_ns, key.cam_index));
    }
};

// The corners a detector found in one image; an image without any has three
// empty lists.
struct DetectedCorners {
    std::vector<Eigen::Vector2d> corner_positions;  // pixels
    std::vector<std::int32_t> corner_ids;           // target corner id of each position
    std::vector<double> radii;                      // sub-pixel refinement radius of each, pixels
};

struct InitialCameraPose {
    // Maps camera coordinates to target coordinates.
    util::SE3 pose;
    // RANSAC inliers; 0: the pose is not usable.
    std::uint64_t num_inliers = 0;
    // Every target corner projected with the pose, by corner id; empty when
    // no pose was estimated.
    std::vector<Eigen::Vector2d> reprojected_corners;
};

// Projected target points and whether each projection is valid; empty when
// the frame had no pose.
struct ReprojectedPoints {
    std::vector<Eigen::Vector2d> points;
    std::vector<bool> valid;
};

// The per-frame-and-camera maps of the calibration state: detected and
// rejected corners hashed, initial poses and reprojections ordered by time,
// then camera. Their users insert, keeping a key's first value.
using DetectedCornersMap = std::unordered_map<FrameCameraKey, DetectedCorners, FrameCameraKeyHash>;
using InitialPosesMap = std::map<FrameCameraKey, InitialCameraPose>;
using ReprojectedPointsMap = std::map<FrameCameraKey, ReprojectedPoints>;

// Raw IMU readings as the dataset delivers them.
struct AccelData {
    std::int64_t time_ns = 0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();  // m/s²
};
struct GyroData {
    std::int64_t time_ns = 0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();  // rad/s
};

// A grey image owning its pixels, rows without gaps.
template <typename Pixel>
class ManagedImage {
public:
    ManagedImage(std::size_t width, std::size_t height) : pixels_(width * height), width_(width), height_(height) {}

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // Bytes per row.
    std::size_t pitch() const { return width_ * sizeof(Pixel); }
    Pixel* data() { return pixels_.data(); }
    const Pixel* data() const { return pixels_.data(); }
    Pixel& operator()(std::size_t x, std::size_t y) { return pixels_[y * width_ + x]; }
    const Pixel& operator()(std::size_t x, std::size_t y) const { return pixels_[y * width_ + x]; }

private:
    std::vector<Pixel> pixels_;
    std::size_t width_, height_;
};

// One camera's image at one frame: 16-bit grey values, each an 8-bit value
// times 256; null when the camera has no image at that frame.
struct DatasetImage {
    std::shared_ptr<ManagedImage<std::uint16_t>> image;
    double reserved = 0;
    // The dataset's decoding counter for the image, −1 when it keeps none.
    std::int32_t sequence = -1;
};

extern template struct CalibAccelBias<double>;
extern template struct CalibGyroscopeBias<double>;
extern template struct Calibration<double>;

}  // namespace calibcore

#endif
