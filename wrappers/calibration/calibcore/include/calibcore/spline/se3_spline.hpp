// The IMU trajectory of the camera-IMU phase: a position spline and a
// rotation spline of order N with one knot spacing and start time
// (Se3Spline<5, double>), and the residuals of IMU and pose measurements
// evaluated on it.
//
// Knot k is the pair (rotation knot k, position knot k); its 6-value
// increment is [position (3), rotation (3)]: the position is added, the
// rotation multiplied on the left, R_k ← Exp(δ)·R_k. Pose Jacobians refer to
// the right increment of the pose T(t) = (R, p): T·(Exp(δr), δp), that is
// translation rows in the body frame first, then rotation rows.
#ifndef QUORVANE_CALIBCORE_SPLINE_SE3_SPLINE_HPP
#define QUORVANE_CALIBCORE_SPLINE_SE3_SPLINE_HPP

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "calibcore/records/calibration_records.hpp"
#include "calibcore/spline/rd_spline.hpp"
#include "calibcore/spline/so3_spline.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

template <int N, typename Scalar>
class Se3Spline {
public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using SE3 = util::SE3T<Scalar, Scalar>;
    using PosSpline = RdSpline<3, N, Scalar>;
    using SO3Spline = So3Spline<N, Scalar>;

    // Derivative of the accelerometer residual by the 6-value increment of
    // knot start_idx + i (columns 0-2 position, 3-5 rotation).
    struct AccelPosSO3JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix<Scalar, 3, 6>, N> knot_jacobians;
    };
    // Derivative of the pose's right increment by the 6-value increment of
    // knot start_idx + i.
    struct PoseKnotJacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix<Scalar, 6, 6>, N> knot_jacobians;
    };

    // No knots. Throws std::invalid_argument naming "spacing_ns" unless it
    // is positive.
    explicit Se3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns = 0);

    // The valid time range, both ends included. A disagreement of the two
    // member splines prints both values and throws the tool's "assert
    // failed" error, as does every evaluation outside the range.
    std::int64_t minTimeNs() const;
    std::int64_t maxTimeNs() const;
    std::int64_t spacingNs() const { return spacing_ns_; }
    std::size_t num_knots() const { return pos_spline_.getKnots().size(); }
    // Moves both member splines.
    void set_start_time_ns(std::int64_t start_t_ns);

    // n knots, every one equal to `pose` (surplus knots are dropped).
    void resetKnots(const SE3& pose, std::size_t n);
    // Knot i: position += inc[0..2], rotation ← Exp(inc[3..5])·rotation.
    void applyKnotIncrement(std::size_t i, const Vec6& inc);
    SE3 getKnot(std::size_t i) const;
    // Knot i becomes `pose` (rotation normalised).
    void reset_knot_at(std::size_t i, const SE3& pose);

    // World-from-body pose at time_ns.
    SE3 poseAt(std::int64_t time_ns) const;
    SE3 poseAtWithJacobians(std::int64_t time_ns, PoseKnotJacobianStruct* J) const;
    // [linear velocity in the body frame; body angular velocity], per second.
    Vec6 bodyVelocitiesAt(std::int64_t time_ns) const;

    // R(t)ᵀ·(a(t) + g) − accel_bias.calibrate(a_meas), with the knot
    // Jacobians, the Jacobian by the 9 bias values and that by g.
    Vec3 accelResidual(std::int64_t time_ns, const Vec3& a_meas, const CalibAccelBias<Scalar>& accel_bias,
        const Vec3& g, AccelPosSO3JacobianStruct& J, Eigen::Matrix<Scalar, 3, 9>* Jba = nullptr,
        Mat3* Jg = nullptr) const;
    // ω(t) − gyro_bias.calibrate(w_meas), with the knot Jacobians (rotation
    // knots) and the Jacobian by the 12 bias values.
    Vec3 gyroscopeResidual(std::int64_t time_ns, const Vec3& w_meas, const CalibGyroscopeBias<Scalar>& gyro_bias,
        typename SO3Spline::JacobianStruct* J = nullptr, Eigen::Matrix<Scalar, 3, 12>* Jbg = nullptr) const;
    // Log(R(t)·R_m⁻¹) with its knot Jacobians (rotation knots).
    Vec3 rotationResidual(std::int64_t time_ns, const Eigen::Quaternion<Scalar>& R_m,
        typename SO3Spline::JacobianStruct* J = nullptr) const;

    const PosSpline& position_spline() const { return pos_spline_; }
    const SO3Spline& rotation_spline() const { return so3_spline_; }

private:
    PosSpline pos_spline_;
    SO3Spline so3_spline_;
    std::int64_t spacing_ns_;
};

extern template class Se3Spline<5, double>;

}  // namespace calibcore

#endif
