// The corner residual both optimisation phases share, and the context every
// lineariser of the two phases reads.
//
// A corner residual is r = projected − detected pixel; its norm e is weighted
// by Huber's rule with threshold t: w = 1 when e < t, else t/e. A corner
// costs w·e²·(2 − w), twice the Huber loss (e² below t, 2·t·e − t² above),
// and its blocks are those of one iteratively reweighted Gauss-Newton system:
// w is frozen at the current residual.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_LINEARIZE_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_LINEARIZE_HPP

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "calibcore/records/calibration_records.hpp"

namespace calibcore {

// The robust cost, the plain reprojection error and the corner count of a
// set of corners.
struct CornerErrorSums {
    double error = 0;               // Σ w·e²·(2 − w), pixels²
    int num_points = 0;             // corners whose projection counted
    double reprojection_error = 0;  // Σ e, pixels
};

// The motion-capture alignment of the camera-IMU phase (defined with its
// problem).
template <typename Scalar>
struct MocapCalibration;

template <typename Scalar>
class LinearizeBase {
public:
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat4 = Eigen::Matrix<Scalar, 4, 4>;

    // The read-only context of one linearisation pass. The pointers do not
    // own: the problem holding the record keeps what they point to alive and
    // unchanged while a lineariser built from it is in use. Each field is
    // set and read by one phase only, as noted.
    struct CalibCommonData {
        // Both phases: the calibration being optimised.
        const Calibration<Scalar>* calib = nullptr;
        // Camera-IMU phase.
        const MocapCalibration<Scalar>* mocap_calib = nullptr;
        // Both phases: the target's corners in the world (target) frame,
        // homogeneous (x, y, z, 1), metres, by corner id.
        const std::vector<Vec4>* calib_corner_pos_3d = nullptr;
        // Both phases, by camera: state offset of the 6-value IMU-to-camera
        // block and of the intrinsics block.
        const std::vector<std::uint64_t>* extrinsic_offsets = nullptr;
        const std::vector<std::uint64_t>* intrinsic_offsets = nullptr;
        // Camera-IMU phase: state offsets of the motion-capture block and of
        // the IMU block (biases and gravity).
        std::uint64_t mocap_offset = 0;
        std::uint64_t imu_offset = 0;
        // Camera phase: state offset of each frame's 6-value pose block, by
        // frame time (ns).
        const std::unordered_map<std::int64_t, std::uint64_t>* pose_offsets = nullptr;
        // Camera-IMU phase: the problem's gravity.
        const Vec3* gravity = nullptr;
        // Both phases: linearise the intrinsics.
        bool opt_intrinsics = false;
        // Camera phase: whole 6-value extrinsic blocks; when clear, their
        // rotation parts only.
        bool opt_extrinsic_translation = false;
        // Camera-IMU phase switches and weights.
        bool opt_cam_time_offset = false;
        bool opt_gravity = false;
        bool opt_imu_scale = false;
        Scalar pose_weight = Scalar(0);
        Vec3 gyro_weights = Vec3::Zero();
        Vec3 accel_weights = Vec3::Zero();
        Scalar mocap_weight = Scalar(0);
        // Both phases: Huber threshold of the corner residual norm, pixels,
        // positive.
        Scalar huber_threshold = Scalar(0);
    };

    // Normal-equation blocks of one observation (one frame seen by one
    // camera with N parameters), summed over its corners: J (2x6) is a
    // residual's derivative by the left increment ξ = (υ, ω) of the
    // camera-from-world transform, T_c_w ← exp(ξ)·T_c_w (translation first),
    // and Jp (2xN) its derivative by the camera parameters. The intrinsics
    // come after the poses in every state, so there is no pose-by-intrinsics
    // block. All zero when constructed.
    template <int N>
    struct PoseCalibH {
        Eigen::Matrix<Scalar, 6, 6> pose_hessian = Eigen::Matrix<Scalar, 6, 6>::Zero();             // Σ w·Jᵀ·J
        Eigen::Matrix<Scalar, 6, 1> pose_gradient = Eigen::Matrix<Scalar, 6, 1>::Zero();            // Σ w·Jᵀ·r
        Eigen::Matrix<Scalar, N, 6> intrinsics_pose_hessian = Eigen::Matrix<Scalar, N, 6>::Zero();  // Σ w·Jpᵀ·J
        Eigen::Matrix<Scalar, N, N> intrinsics_hessian = Eigen::Matrix<Scalar, N, N>::Zero();       // Σ w·Jpᵀ·Jp
        Eigen::Matrix<Scalar, N, 1> intrinsics_gradient = Eigen::Matrix<Scalar, N, 1>::Zero();      // Σ w·Jpᵀ·r
    };

    // One corner of one observation: projects the corner `corner_id` of
    // calib_corner_pos_3d, moved into the camera by T_c_w (all sixteen
    // entries take part), and compares it with the detection. Adds the
    // corner's cost to error_sum, its residual norm to reproj_sum and 1 to
    // point_count; with `blocks` set also its weighted blocks (the projection
    // with Jacobians is only computed then). A corner whose projection is
    // invalid, or whose pixel or residual norm is not finite, changes
    // nothing. A corner id outside the list throws the tool's "assert
    // failed" error after the line "corner_id <id> / <count>" on standard
    // error. Instantiated for the seven camera models (double).
    template <typename Camera>
    void linearize_point(const Vec2& corner_pos_2d, int corner_id, const Mat4& T_c_w, const Camera& camera,
        PoseCalibH<Camera::N>* blocks, Scalar& error_sum, int& point_count, Scalar& reproj_sum) const;

    CalibCommonData common_data;
};

extern template class LinearizeBase<double>;

}  // namespace calibcore

#endif
