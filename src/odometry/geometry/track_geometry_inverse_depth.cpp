// The general track geometry routine: a two-view start, Gauss-Newton over
// all observations in inverse-depth coordinates theta = (alpha, beta, rho)
// of the anchor (first) camera, and forward sensitivities S = d(theta)/dx
// carried exactly through every step, x being the 7N pose values (trail
// position, quaternion w, x, y, z of each observation) and the time shift.
//
// Residual of observation i: r_i = z_i - pi(h_i), h_i = Q_i (alpha, beta, 1)
// + rho o_i with Q_i = R_i R_0^T and o_i = R_i (c_0 - c_i). A step is
// theta <- theta - H^-1 g (H = sum J_i^T J_i, g = sum J_i^T r_i), whose exact
// derivative is S_k <- S_k - H^-1 (G_k - K_k H^-1 g) with G_k = dg/dx_k and
// K_k = dH/dx_k, both total derivatives (explicitly and through S_k).
//
// Trail positions move the camera centres one to one; quaternion components
// move the rotations (R_i by D_i,m) and the centres (c_i = position -
// R_i^T t_i moves by -D_i,m^T t_i).
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <Eigen/Cholesky>

#include "odometry/geometry/track_geometry.hpp"
#include "odometry/geometry/track_triangulation.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

template <typename T>
const T& checkedAt(const std::vector<T>& list, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        throw std::out_of_range("invalid vector subscript");
    return list[static_cast<std::size_t>(index)];
}

// The linearisation of one observation at the current theta.
struct Linearisation {
    Eigen::Vector3d h;
    Eigen::Matrix3d A;              // d(h)/d(theta) = [Q e0, Q e1, o]
    Eigen::Matrix<double, 2, 3> J;  // d(r)/d(theta)
    Eigen::Vector2d r;

    // Contributions to dH and dg of a perturbation that changes A by dA and
    // h by dh and moves the measured point by dz.
    void perturb(const Eigen::Matrix3d& dA, const Eigen::Vector3d& dh, const Eigen::Vector2d& dz, Eigen::Matrix3d& dH,
        Eigen::Vector3d& dg) const {
        const double hz = h.z(), hz2 = hz * hz, hz3 = hz2 * hz;
        const Eigen::Vector2d hxy = h.head<2>();
        // r = z - h_xy / h_z.
        const Eigen::Vector2d dr = dz - (dh.head<2>() / hz - hxy * (dh.z() / hz2));
        // J = -(1/h_z) A_xy + (1/h_z^2) h_xy A_z.
        const Eigen::Matrix<double, 2, 3> dJ = -dA.topRows<2>() / hz + (dh.z() / hz2) * A.topRows<2>() +
            (dh.head<2>() * A.row(2) + hxy * dA.row(2)) / hz2 - (2 * dh.z() / hz3) * hxy * A.row(2);
        dH = dJ.transpose() * J + J.transpose() * dJ;
        dg = dJ.transpose() * r + J.transpose() * dr;
    }
};

}  // namespace

std::uint8_t TrackGeometry::triangulateInverseDepth(const VisualTrack& track, TrackGeometryResult& result) {
    const ParametersOdometry& p = parameters_.odometry;
    const std::vector<ObservationCameraPose>& records = track.cameraPoses;
    const int N = static_cast<int>(records.size());
    const bool jacobians = track.computeJacobians;
    const bool timeShift = track.estimateTimeShift;

    // Initialisation from the first and a last observation.
    const int L = track.selection == 1 ? N / 2 - 1 : N - 1;
    const ObservationCameraPose& anchor = checkedAt(records, 0);
    const ObservationCameraPose& second = checkedAt(records, L);
    const TrackTriangulationInput input{anchor, second, checkedAt(track.coordinates, 0),
        checkedAt(track.coordinates, L), checkedAt(track.velocities, 0), checkedAt(track.velocities, L), jacobians,
        timeShift};
    Eigen::Matrix<double, 3, 15> T;
    if (!triangulateTrack(input, result.point, jacobians ? &T : nullptr)) return GEOMETRY_TWO_VIEW_FAILED;
    Eigen::Matrix3d J0;
    Eigen::Vector3d theta = util::toInverseDepth(result.point, J0);

    const Eigen::Index columns = 7 * static_cast<Eigen::Index>(N) + 1;
    Eigen::MatrixXd& S = triangulationSensitivities_;
    Eigen::MatrixXd& G = triangulationGradientDerivatives_;
    Eigen::MatrixXd& K = triangulationNormalDerivatives_;
    if (jacobians) {
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        // The start's quaternion columns hold the camera centres fixed (the
        // two-view routine's convention); the steps below contract the
        // start's influence, lever arm included, towards nothing.
        S.setZero(3, columns);
        S.leftCols<7>() = J0 * T.leftCols<7>();
        S.middleCols<7>(7 * static_cast<Eigen::Index>(L)) = J0 * T.middleCols<7>(7);
        S.col(7 * N) = J0 * T.col(14);
        // Sized for the largest track at construction; grow only if a track
        // ever exceeds it.
        if (G.cols() < columns) G.setZero(3, columns);
        if (K.cols() < 3 * columns) K.setZero(3, 3 * columns);
    }
    if (p.triangulationMaxIterations == 0) return GEOMETRY_NOT_CONVERGED;

    const Eigen::Matrix3d& R0 = anchor.rotation;
    const Eigen::Vector3d& c0 = anchor.centre;
    double previousCost = 1e10;
    int iterations = 0;
    double rcond = 0;
    Eigen::LDLT<Eigen::Matrix3d> ldlt;
    Linearisation l;
    while (true) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double s = 0;
        const Eigen::Vector3d homogeneous(theta[0], theta[1], 1);
        // Derivatives through theta are linear in S_k: collect, per unit
        // change of each theta component, dg (columns of Gtheta) and dH.
        Eigen::Matrix3d Gtheta = Eigen::Matrix3d::Zero();
        std::array<Eigen::Matrix3d, 3> Ktheta = {
            Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
        if (jacobians) {
            G.leftCols(columns).setZero();
            K.leftCols(3 * columns).setZero();
        }

        for (int i = 0; i < N; ++i) {
            const ObservationCameraPose& ri = checkedAt(records, i);
            const Eigen::Matrix3d Q = ri.rotation * R0.transpose();
            const Eigen::Vector3d o = ri.rotation * (c0 - ri.centre);
            l.h = Q * homogeneous + theta[2] * o;
            l.r = track.coordinates[static_cast<std::size_t>(i)] - l.h.head<2>() / l.h.z();
            l.A << Q.col(0), Q.col(1), o;
            l.J = -l.A.topRows<2>() / l.h.z() + l.h.head<2>() * l.A.row(2) / (l.h.z() * l.h.z());
            H += l.J.transpose() * l.J;
            g += l.J.transpose() * l.r;
            s += l.r.squaredNorm();
            if (!jacobians) continue;

            Eigen::Matrix3d dH;
            Eigen::Vector3d dg;
            for (int c = 0; c < 3; ++c) {
                l.perturb(Eigen::Matrix3d::Zero(), l.A.col(c), Eigen::Vector2d::Zero(), dH, dg);
                Ktheta[static_cast<std::size_t>(c)] += dH;
                Gtheta.col(c) += dg;
            }
            if (timeShift) {
                // The measured point moves along its velocity.
                l.perturb(Eigen::Matrix3d::Zero(), Eigen::Vector3d::Zero(),
                    track.velocities[static_cast<std::size_t>(i)], dH, dg);
                G.col(7 * N) += dg;
                K.block<3, 3>(0, 3 * 7 * N) += dH;
            }
            // Explicit dependence on the poses of observation i and of the
            // anchor. Positions: moving c_i by e_m changes o_i by -R_i e_m,
            // moving c_0 by e_m the opposite (and nothing for i = 0).
            if (i > 0) {
                for (int m = 0; m < 3; ++m) {
                    const Eigen::Vector3d dO = -ri.rotation.col(m);
                    Eigen::Matrix3d dA = Eigen::Matrix3d::Zero();
                    dA.col(2) = dO;
                    l.perturb(dA, theta[2] * dO, Eigen::Vector2d::Zero(), dH, dg);
                    G.col(7 * i + m) += dg;
                    K.block<3, 3>(0, 3 * (7 * i + m)) += dH;
                    G.col(m) -= dg;
                    K.block<3, 3>(0, 3 * m) -= dH;
                }
            }
            // Quaternions: R_i moves by D_i,m and c_i by -D_i,m^T t_i; for the
            // anchor R_0 and c_0 likewise (both at once for i = 0).
            for (int m = 0; m < 4; ++m) {
                const Eigen::Matrix3d& D0 = anchor.rotationDerivatives[static_cast<std::size_t>(m)];
                const Eigen::Vector3d dc0 = -D0.transpose() * anchor.cameraTranslation;
                const auto addQuaternion = [&](const Eigen::Matrix3d& dQ, const Eigen::Vector3d& dO, Eigen::Index k) {
                    Eigen::Matrix3d dA;
                    dA << dQ.col(0), dQ.col(1), dO;
                    l.perturb(dA, dQ * homogeneous + theta[2] * dO, Eigen::Vector2d::Zero(), dH, dg);
                    G.col(k) += dg;
                    K.block<3, 3>(0, 3 * k) += dH;
                };
                if (i == 0) {
                    addQuaternion(D0 * R0.transpose() + R0 * D0.transpose(), Eigen::Vector3d::Zero(), 3 + m);
                    continue;
                }
                const Eigen::Matrix3d& Di = ri.rotationDerivatives[static_cast<std::size_t>(m)];
                const Eigen::Vector3d dci = -Di.transpose() * ri.cameraTranslation;
                addQuaternion(Di * R0.transpose(), Di * (c0 - ri.centre) - ri.rotation * dci, 7 * i + 3 + m);
                addQuaternion(ri.rotation * D0.transpose(), ri.rotation * dc0, 3 + m);
            }
        }

        if (jacobians) {
            for (Eigen::Index k = 0; k < columns; ++k) {
                const Eigen::Vector3d dTheta = S.col(k);
                G.col(k) += Gtheta * dTheta;
                K.block<3, 3>(0, 3 * k) += Ktheta[0] * dTheta[0] + Ktheta[1] * dTheta[1] + Ktheta[2] * dTheta[2];
            }
        }

        ldlt.compute(H);
        const Eigen::Vector3d delta = ldlt.solve(g);
        theta -= delta;
        if (jacobians) {
            for (Eigen::Index k = 0; k < columns; ++k) G.col(k) -= K.block<3, 3>(0, 3 * k) * delta;
            S.leftCols(columns) -= ldlt.solve(G.leftCols(columns));
        }
        rcond = ldlt.rcond();
        // The cost of theta before this step.
        const double cost = 0.5 * s / (p.triangulationResidualScale * p.triangulationResidualScale);
        if (p.triangulationConvergenceThreshold > std::abs((cost - previousCost) / cost)) break;
        if (++iterations >= p.triangulationMaxIterations) return GEOMETRY_NOT_CONVERGED;
        previousCost = cost;
    }

    if (p.minTriangulationRcond > rcond) return GEOMETRY_NO_INFORMATION;
    Eigen::Matrix3d Jstar;
    const Eigen::Vector3d X = util::toInverseDepth(theta, Jstar);  // anchor camera
    const Eigen::Vector3d point = R0.transpose() * X + c0;
    result.point = point;
    if (point == c0) return GEOMETRY_AT_ANCHOR_CENTRE;

    if (jacobians) {
        const Eigen::Matrix3d dPoint_dTheta = R0.transpose() * Jstar;
        for (Eigen::Index k = 0; k < columns; ++k) {
            Eigen::Vector3d column = dPoint_dTheta * S.col(k);
            // point = R_0^T X + c_0 also depends on the anchor pose directly;
            // c_0 = position - R_0^T t_0.
            if (k < 3) {
                column[k] += 1;
            } else if (k < 7) {
                const Eigen::Matrix3d& D = anchor.rotationDerivatives[static_cast<std::size_t>(k - 3)];
                column += D.transpose() * (X - anchor.cameraTranslation);
            }
            S.col(k) = column;
        }
        for (int i = 0; i < N; ++i) {
            result.positionJacobians.push_back(S.middleCols<3>(7 * i));
            result.orientationJacobians.push_back(S.middleCols<4>(7 * i + 3));
        }
        result.timeShiftJacobian = S.col(7 * N);
    }
    return isBehindAnyCamera(point, records) ? GEOMETRY_BEHIND_CAMERA : GEOMETRY_SUCCESS;
}

}  // namespace odometry
