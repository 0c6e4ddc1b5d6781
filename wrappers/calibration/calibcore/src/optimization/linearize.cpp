/*
 * Adds one corner observation to the Gauss–Newton blocks of a pose and the camera intrinsics,
 * weighted by a Huber function, and is instantiated for each listed camera model. linearize_point
 * moves the target corner into the camera frame, projects it, and, only when blocks is given, adds
 * weighted JᵀJ and Jᵀr terms. Every valid point also adds to the error, reprojection and count
 * sums; a point that fails to project or gives a non-finite result adds nothing.
 */
#include "calibcore/optimization/linearize.hpp"

#include <cmath>
#include <iostream>

#include "calibcore/camera/double_sphere_camera.hpp"
#include "calibcore/camera/extended_unified_camera.hpp"
#include "calibcore/camera/kannala_brandt_camera18.hpp"
#include "calibcore/camera/kannala_brandt_camera4.hpp"
#include "calibcore/camera/pinhole_camera.hpp"
#include "calibcore/camera/pinhole_radtan8_camera.hpp"
#include "calibcore/camera/unified_camera.hpp"
#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {

template <typename Scalar>
template <typename Camera>
void LinearizeBase<Scalar>::linearize_point(const Vec2& corner_pos_2d, int corner_id, const Mat4& T_c_w,
    const Camera& camera, PoseCalibH<Camera::N>* blocks, Scalar& error_sum, int& point_count,
    Scalar& reproj_sum) const {
    const std::vector<Vec4>* corners = common_data.calib_corner_pos_3d;
    const int corner_count = corners ? static_cast<int>(corners->size()) : 0;
    // A null corner list counts as empty, so any id fails; the id and count are printed before the
    // check.
    if (corner_id < 0 || corner_id >= corner_count) {
        std::cerr << "corner_id " << corner_id << " / " << corner_count << std::endl;
        QUORVANE_TOOL_CHECK(corner_id >= 0 && corner_id < corner_count);
    }
    const Vec4 p = T_c_w * (*corners)[static_cast<std::size_t>(corner_id)];

    Vec2 projected;
    typename Camera::Mat24 d_proj_d_p3d;
    typename Camera::Mat2N d_proj_d_param;
    // Jacobians are requested only when there are blocks to fill.
    const bool valid =
        blocks ? camera.project(p, projected, d_proj_d_p3d, d_proj_d_param) : camera.project(p, projected);
    if (!valid || !projected.allFinite()) return;

    const Vec2 residual = projected - corner_pos_2d;
    const Scalar e = residual.norm();
    // A pixel far enough out overflows the norm; its cost would be NaN.
    if (!std::isfinite(e)) return;
    const Scalar t = common_data.huber_threshold;
    // Huber weight: 1 inside the threshold, t/e outside; t = 1, e = 4 gives w = 0.25.
    const Scalar w = t > e ? Scalar(1) : t / e;

    if (blocks) {
        // dp/dξ of exp(ξ)·p at ξ = 0: [I | −[p]×] on x, y, z; w takes no part.
        Eigen::Matrix<Scalar, 4, 6> d_p_d_xi = Eigen::Matrix<Scalar, 4, 6>::Zero();
        d_p_d_xi.template topLeftCorner<3, 3>().setIdentity();
        d_p_d_xi.template block<3, 3>(0, 3) = -util::hat<Scalar>(p.template head<3>());
        const Eigen::Matrix<Scalar, 2, 6> J = d_proj_d_p3d * d_p_d_xi;
        // The weight scales every block the same way, as in reweighted least squares.
        blocks->pose_hessian.noalias() += w * J.transpose() * J;
        blocks->pose_gradient.noalias() += w * J.transpose() * residual;
        blocks->intrinsics_pose_hessian.noalias() += w * d_proj_d_param.transpose() * J;
        blocks->intrinsics_hessian.noalias() += w * d_proj_d_param.transpose() * d_proj_d_param;
        blocks->intrinsics_gradient.noalias() += w * d_proj_d_param.transpose() * residual;
    }
    // The Huber cost: e² inside, 2te − t² outside; t = 1, e = 4 gives 0.25·16·1.75 = 7.
    error_sum += w * e * e * (Scalar(2) - w);
    // The reprojection sum is unweighted.
    reproj_sum += e;
    point_count += 1;
}

template class LinearizeBase<double>;

// Explicit instantiations of linearize_point for each camera model listed below.
#define CALIBCORE_LINEARIZE_POINT(Camera) \
    template void LinearizeBase<double>::linearize_point<Camera>( \
        const Vec2&, int, const Mat4&, const Camera&, PoseCalibH<Camera::N>*, double&, int&, double&) const;
CALIBCORE_LINEARIZE_POINT(PinholeCamera<double>)
CALIBCORE_LINEARIZE_POINT(UnifiedCamera<double>)
CALIBCORE_LINEARIZE_POINT(ExtendedUnifiedCamera<double>)
CALIBCORE_LINEARIZE_POINT(DoubleSphereCamera<double>)
CALIBCORE_LINEARIZE_POINT(KannalaBrandtCamera4<double>)
CALIBCORE_LINEARIZE_POINT(PinholeRadtan8Camera<double>)
CALIBCORE_LINEARIZE_POINT(KannalaBrandtCamera18<double>)
#undef CALIBCORE_LINEARIZE_POINT

}  // namespace calibcore
