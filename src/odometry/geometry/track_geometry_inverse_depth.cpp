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

// The general routine for one track: the two-view start, the Gauss-Newton
// iterations and the point with its derivatives. S, G and K are the track
// geometry's work matrices.
class InverseDepthSolve {
public:
    InverseDepthSolve(const VisualTrack& track, Eigen::MatrixXd& S, Eigen::MatrixXd& G, Eigen::MatrixXd& K)
        : track_(track),
          records_(track.cameraPoses),
          N_(static_cast<int>(records_.size())),
          L_(track.selection == SELECTION_STEREO ? N_ / 2 - 1 : N_ - 1),
          jacobians_(track.computeJacobians),
          timeShift_(track.estimateTimeShift),
          columns_(7 * static_cast<Eigen::Index>(N_) + 1),
          anchor_(checkedAt(records_, 0)),
          S_(S),
          G_(G),
          K_(K) {}

    // Theta, and S, from the first and a last observation; false when their
    // two-view triangulation fails (result.point is the start then).
    bool start(TrackGeometryResult& result);
    // One Gauss-Newton step; returns the sum of squared residuals of theta
    // before the step.
    double iterate();
    // Of the last step's normal matrix.
    double rcond() const { return rcond_; }
    // The world point and, with Jacobians, its derivatives; the geometry
    // code.
    std::uint8_t finish(TrackGeometryResult& result);

private:
    // Observation i at the current theta.
    void linearise(int i, Linearisation& l) const;
    // Observation i's contributions to dg/dx and dH/dx: through theta (per
    // unit change of each component, into Gtheta_ and Ktheta_), through the
    // time shift and explicitly through its own pose and the anchor's.
    void accumulateSensitivities(int i, const Linearisation& l);
    // theta -= H^-1 g, with S carried through the step exactly.
    void step(const Eigen::Matrix3d& H, const Eigen::Vector3d& g);

    const VisualTrack& track_;
    const std::vector<ObservationCameraPose>& records_;
    const int N_;
    const int L_;
    const bool jacobians_;
    const bool timeShift_;
    const Eigen::Index columns_;
    const ObservationCameraPose& anchor_;
    Eigen::MatrixXd& S_;
    Eigen::MatrixXd& G_;
    Eigen::MatrixXd& K_;
    Eigen::Vector3d theta_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d homogeneous_ = Eigen::Vector3d::Zero();  // (alpha, beta, 1) of the current theta
    Eigen::Matrix3d Gtheta_ = Eigen::Matrix3d::Zero();
    std::array<Eigen::Matrix3d, 3> Ktheta_ = {
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    Eigen::LDLT<Eigen::Matrix3d> ldlt_;
    double rcond_ = 0;
};

bool InverseDepthSolve::start(TrackGeometryResult& result) {
    const ObservationCameraPose& second = checkedAt(records_, L_);
    const TrackTriangulationInput input{anchor_, second, checkedAt(track_.coordinates, 0),
        checkedAt(track_.coordinates, L_), checkedAt(track_.velocities, 0), checkedAt(track_.velocities, L_),
        jacobians_, timeShift_};
    Eigen::Matrix<double, 3, 15> T;
    if (!triangulateTrack(input, result.point, jacobians_ ? &T : nullptr)) return false;
    Eigen::Matrix3d J0;
    theta_ = util::toInverseDepth(result.point, J0);
    if (!jacobians_) return true;
    result.positionJacobians.clear();
    result.orientationJacobians.clear();
    // The start's quaternion columns hold the camera centres fixed (the
    // two-view routine's convention); the steps contract the start's
    // influence, lever arm included, towards nothing.
    S_.setZero(3, columns_);
    S_.leftCols<7>() = J0 * T.leftCols<7>();
    S_.middleCols<7>(7 * static_cast<Eigen::Index>(L_)) = J0 * T.middleCols<7>(7);
    S_.col(7 * N_) = J0 * T.col(14);
    // Sized for the largest track at construction; grow only if a track
    // ever exceeds it.
    if (G_.cols() < columns_) G_.setZero(3, columns_);
    if (K_.cols() < 3 * columns_) K_.setZero(3, 3 * columns_);
    return true;
}

double InverseDepthSolve::iterate() {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double s = 0;
    homogeneous_ = Eigen::Vector3d(theta_[0], theta_[1], 1);
    // Derivatives through theta are linear in S_k: collect, per unit change
    // of each theta component, dg (columns of Gtheta) and dH.
    Gtheta_.setZero();
    for (Eigen::Matrix3d& k : Ktheta_) k.setZero();
    if (jacobians_) {
        G_.leftCols(columns_).setZero();
        K_.leftCols(3 * columns_).setZero();
    }
    Linearisation l;
    for (int i = 0; i < N_; ++i) {
        linearise(i, l);
        H += l.J.transpose() * l.J;
        g += l.J.transpose() * l.r;
        s += l.r.squaredNorm();
        if (jacobians_) accumulateSensitivities(i, l);
    }
    step(H, g);
    return s;
}

void InverseDepthSolve::linearise(int i, Linearisation& l) const {
    const ObservationCameraPose& ri = checkedAt(records_, i);
    const Eigen::Matrix3d Q = ri.rotation * anchor_.rotation.transpose();
    const Eigen::Vector3d o = ri.rotation * (anchor_.centre - ri.centre);
    l.h = Q * homogeneous_ + theta_[2] * o;
    l.r = track_.coordinates[static_cast<std::size_t>(i)] - l.h.head<2>() / l.h.z();
    l.A << Q.col(0), Q.col(1), o;
    l.J = -l.A.topRows<2>() / l.h.z() + l.h.head<2>() * l.A.row(2) / (l.h.z() * l.h.z());
}

void InverseDepthSolve::accumulateSensitivities(int i, const Linearisation& l) {
    const ObservationCameraPose& ri = checkedAt(records_, i);
    const Eigen::Matrix3d& R0 = anchor_.rotation;
    const Eigen::Vector3d& c0 = anchor_.centre;
    Eigen::Matrix3d dH;
    Eigen::Vector3d dg;
    for (int c = 0; c < 3; ++c) {
        l.perturb(Eigen::Matrix3d::Zero(), l.A.col(c), Eigen::Vector2d::Zero(), dH, dg);
        Ktheta_[static_cast<std::size_t>(c)] += dH;
        Gtheta_.col(c) += dg;
    }
    if (timeShift_) {
        // The measured point moves along its velocity.
        l.perturb(
            Eigen::Matrix3d::Zero(), Eigen::Vector3d::Zero(), track_.velocities[static_cast<std::size_t>(i)], dH, dg);
        G_.col(7 * N_) += dg;
        K_.block<3, 3>(0, 3 * 7 * N_) += dH;
    }
    // Explicit dependence on the poses of observation i and of the anchor.
    // Positions: moving c_i by e_m changes o_i by -R_i e_m, moving c_0 by e_m
    // the opposite (and nothing for i = 0).
    if (i > 0) {
        for (int m = 0; m < 3; ++m) {
            const Eigen::Vector3d dO = -ri.rotation.col(m);
            Eigen::Matrix3d dA = Eigen::Matrix3d::Zero();
            dA.col(2) = dO;
            l.perturb(dA, theta_[2] * dO, Eigen::Vector2d::Zero(), dH, dg);
            G_.col(7 * i + m) += dg;
            K_.block<3, 3>(0, 3 * (7 * i + m)) += dH;
            G_.col(m) -= dg;
            K_.block<3, 3>(0, 3 * m) -= dH;
        }
    }
    // Quaternions: R_i moves by D_i,m and c_i by -D_i,m^T t_i; for the anchor
    // R_0 and c_0 likewise (both at once for i = 0).
    for (int m = 0; m < 4; ++m) {
        const Eigen::Matrix3d& D0 = anchor_.rotationDerivatives[static_cast<std::size_t>(m)];
        const Eigen::Vector3d dc0 = -D0.transpose() * anchor_.cameraTranslation;
        const auto addQuaternion = [&](const Eigen::Matrix3d& dQ, const Eigen::Vector3d& dO, Eigen::Index k) {
            Eigen::Matrix3d dA;
            dA << dQ.col(0), dQ.col(1), dO;
            l.perturb(dA, dQ * homogeneous_ + theta_[2] * dO, Eigen::Vector2d::Zero(), dH, dg);
            G_.col(k) += dg;
            K_.block<3, 3>(0, 3 * k) += dH;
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

void InverseDepthSolve::step(const Eigen::Matrix3d& H, const Eigen::Vector3d& g) {
    if (jacobians_) {
        for (Eigen::Index k = 0; k < columns_; ++k) {
            const Eigen::Vector3d dTheta = S_.col(k);
            G_.col(k) += Gtheta_ * dTheta;
            K_.block<3, 3>(0, 3 * k) += Ktheta_[0] * dTheta[0] + Ktheta_[1] * dTheta[1] + Ktheta_[2] * dTheta[2];
        }
    }
    ldlt_.compute(H);
    const Eigen::Vector3d delta = ldlt_.solve(g);
    theta_ -= delta;
    if (jacobians_) {
        for (Eigen::Index k = 0; k < columns_; ++k) G_.col(k) -= K_.block<3, 3>(0, 3 * k) * delta;
        S_.leftCols(columns_) -= ldlt_.solve(G_.leftCols(columns_));
    }
    rcond_ = ldlt_.rcond();
}

std::uint8_t InverseDepthSolve::finish(TrackGeometryResult& result) {
    const Eigen::Matrix3d& R0 = anchor_.rotation;
    const Eigen::Vector3d& c0 = anchor_.centre;
    Eigen::Matrix3d Jstar;
    const Eigen::Vector3d X = util::toInverseDepth(theta_, Jstar);  // anchor camera
    const Eigen::Vector3d point = R0.transpose() * X + c0;
    result.point = point;
    if (point == c0) return GEOMETRY_AT_ANCHOR_CENTRE;

    if (jacobians_) {
        const Eigen::Matrix3d dPoint_dTheta = R0.transpose() * Jstar;
        for (Eigen::Index k = 0; k < columns_; ++k) {
            Eigen::Vector3d column = dPoint_dTheta * S_.col(k);
            // point = R_0^T X + c_0 also depends on the anchor pose directly;
            // c_0 = position - R_0^T t_0.
            if (k < 3) {
                column[k] += 1;
            } else if (k < 7) {
                const Eigen::Matrix3d& D = anchor_.rotationDerivatives[static_cast<std::size_t>(k - 3)];
                column += D.transpose() * (X - anchor_.cameraTranslation);
            }
            S_.col(k) = column;
        }
        for (int i = 0; i < N_; ++i) {
            result.positionJacobians.push_back(S_.middleCols<3>(7 * i));
            result.orientationJacobians.push_back(S_.middleCols<4>(7 * i + 3));
        }
        result.timeShiftJacobian = S_.col(7 * N_);
    }
    return isBehindAnyCamera(point, records_) ? GEOMETRY_BEHIND_CAMERA : GEOMETRY_SUCCESS;
}

}  // namespace

std::uint8_t TrackGeometry::triangulateInverseDepth(const VisualTrack& track, TrackGeometryResult& result) {
    const ParametersOdometry& p = parameters_.odometry;
    InverseDepthSolve solve(
        track, triangulationSensitivities_, triangulationGradientDerivatives_, triangulationNormalDerivatives_);
    if (!solve.start(result)) return GEOMETRY_TWO_VIEW_FAILED;
    if (p.triangulationMaxIterations == 0) return GEOMETRY_NOT_CONVERGED;
    double previousCost = 1e10;
    int iterations = 0;
    while (true) {
        // The cost of theta before this step.
        const double cost = 0.5 * solve.iterate() / (p.triangulationResidualScale * p.triangulationResidualScale);
        if (p.triangulationConvergenceThreshold > std::abs((cost - previousCost) / cost)) break;
        if (++iterations >= p.triangulationMaxIterations) return GEOMETRY_NOT_CONVERGED;
        previousCost = cost;
    }
    if (p.minTriangulationRcond > solve.rcond()) return GEOMETRY_NO_INFORMATION;
    return solve.finish(result);
}

}  // namespace odometry
