#include "odometry/geometry/track_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/LU>

#include "parameters/parameter_checks.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

// Columns of the general routine's derivative work matrices for the largest
// track: two cameras in each of L + 1 trail frames, 7 pose values each, and
// the time shift.
Eigen::Index workColumns(const Parameters& parameters) {
    const int L = std::max(parameters.odometry.cameraTrailLength, 0);
    return 14 * static_cast<Eigen::Index>(L) + 15;
}

// J'(v)[delta] = sum_l dJ/dv_l delta_l for the inverse-depth map's Jacobian J.
Eigen::Matrix3d jacobianChange(const std::array<Eigen::Matrix3d, 3>& dJ, const Eigen::Vector3d& delta) {
    return dJ[0] * delta[0] + dJ[1] * delta[1] + dJ[2] * delta[2];
}

// The inverse of a 3x3 matrix by cofactors over the determinant, with no test
// of the determinant (Eigen's closed form for fixed 3x3).
Eigen::Matrix3d cofactorInverse(const Eigen::Matrix3d& A) { return A.inverse(); }

// Without derivatives only the point counts: the derivative fields may still
// hold an earlier track's values.
bool resultIsFinite(const TrackGeometryResult& result, bool withDerivatives) {
    if (!result.point.allFinite()) return false;
    if (!withDerivatives) return true;
    if (!result.timeShiftJacobian.allFinite()) return false;
    for (const Eigen::Matrix3d& J : result.positionJacobians) {
        if (!J.allFinite()) return false;
    }
    for (const Eigen::Matrix<double, 3, 4>& J : result.orientationJacobians) {
        if (!J.allFinite()) return false;
    }
    return true;
}

const Parameters& checked(const Parameters& parameters) {
    // An unsigned count in the configuration's own terms.
    checkAtLeast("triangulationMaxIterations", parameters.odometry.triangulationMaxIterations, 0);
    return parameters;
}

}  // namespace

TrackGeometry::TrackGeometry(const Parameters& parameters)
    : parameters_(checked(parameters)),
      triangulationGradientDerivatives_(Eigen::MatrixXd::Zero(3, workColumns(parameters))),
      triangulationNormalDerivatives_(Eigen::MatrixXd::Zero(3, 3 * workColumns(parameters))) {}

std::uint8_t TrackGeometry::compute(const VisualTrack& track, TrackGeometryResult& result) {
    std::uint8_t code;
    if (track.useStereoGeometry && parameters_.odometry.useStereoTrackGeometry) {
        code = fuseStereoPoints(track, result);
    } else if (parameters_.odometry.useLinearTriangulation) {
        code = triangulateRays(track, result);
    } else {
        code = triangulateInverseDepth(track, result);
    }
    // Nothing non-finite may reach the measurement rows.
    if (code == GEOMETRY_SUCCESS && !resultIsFinite(result, track.computeJacobians)) code = GEOMETRY_NO_INFORMATION;
    return code;
}

std::uint8_t TrackGeometry::fuseStereoPoints(const VisualTrack& track, TrackGeometryResult& result) {
    // A track without a pair has no stereo information to fuse.
    if (!findStereoPairs(track)) return GEOMETRY_NO_INFORMATION;
    const Eigen::Index P = static_cast<Eigen::Index>(stereoPairs_.size());
    const ObservationCameraPose& reference = track.cameraPoses.at(stereoPairs_[0].first);
    const Eigen::Matrix3d& Rref = reference.rotation;
    const Eigen::Vector3d& cref = reference.centre;

    Eigen::Vector3d G = Eigen::Vector3d::Zero();
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    const Eigen::Index columns = 7 * P + 1;
    gradientDerivatives_.setZero(3, columns);
    informationDerivatives_.setZero(3, 3 * columns);
    for (Eigen::Index k = 0; k < P; ++k) accumulateStereoPair(track, k, G, H);
    if (H.norm() < 1e-10) return GEOMETRY_NO_INFORMATION;

    // The fused point.
    const Eigen::Matrix3d Hinv = cofactorInverse(H);
    const Eigen::Vector3d uStar = Hinv * G;
    Eigen::Matrix3d JuStar;
    const Eigen::Vector3d pStar = util::toInverseDepth(uStar, JuStar);
    result.point = Rref.transpose() * pStar + cref;
    // Visibility from every camera of the track.
    if (isBehindAnyCamera(result.point, track.cameraPoses)) return GEOMETRY_BEHIND_CAMERA;
    const Eigen::Matrix3d M = Rref.transpose() * JuStar;  // d(point)/d(u*)
    fusedPointDerivatives(track, M * Hinv, uStar, pStar, result);
    return GEOMETRY_SUCCESS;
}

bool TrackGeometry::findStereoPairs(const VisualTrack& track) {
    const std::size_t N = track.observations.size();
    stereoPairs_.clear();
    // A frame pairs once: its first two observations. The pairs found so far
    // tell the frames already paired (a short list, no allocation).
    const auto paired = [&](std::int32_t frame) {
        return std::any_of(stereoPairs_.begin(), stereoPairs_.end(),
            [&](const auto& pair) { return track.observations[pair.first].first == frame; });
    };
    for (std::size_t a = 0; a < N; ++a) {
        const std::int32_t frame = track.observations[a].first;
        if (paired(frame)) continue;
        for (std::size_t b = a + 1; b < N; ++b) {
            if (track.observations[b].first == frame) {
                stereoPairs_.emplace_back(a, b);
                break;
            }
        }
    }
    return !stereoPairs_.empty();
}

void TrackGeometry::accumulateStereoPair(
    const VisualTrack& track, Eigen::Index k, Eigen::Vector3d& G, Eigen::Matrix3d& H) {
    const std::vector<ObservationCameraPose>& records = track.cameraPoses;
    const Eigen::Index P = static_cast<Eigen::Index>(stereoPairs_.size());
    const ObservationCameraPose& reference = records.at(stereoPairs_[0].first);
    const Eigen::Matrix3d& Rref = reference.rotation;
    const Eigen::Vector3d& cref = reference.centre;
    const std::size_t aIndex = stereoPairs_[static_cast<std::size_t>(k)].first;
    const std::size_t bIndex = stereoPairs_[static_cast<std::size_t>(k)].second;
    const ObservationCameraPose& ra = records.at(aIndex);
    if (!ra.hasStereo) return;
    std::array<Eigen::Matrix3d, 3> dJa;
    Eigen::Matrix3d Ja;
    const Eigen::Vector3d pa = util::toInverseDepth(ra.stereoPoint, Ja, &dJa);  // Cartesian, camera a
    if (pa.squaredNorm() < 1e-5) return;
    const Eigen::Vector3d X = ra.rotation.transpose() * pa + ra.centre;
    const Eigen::Vector3d p = Rref * (X - cref);
    if (p.z() < 0.01) return;
    std::array<Eigen::Matrix3d, 3> dJp;
    Eigen::Matrix3d Jp;
    const Eigen::Vector3d u = util::toInverseDepth(p, Jp, &dJp);
    const Eigen::Matrix3d RrefRaT = Rref * ra.rotation.transpose();
    const Eigen::Matrix3d B = RrefRaT * Ja;  // d(p)/d(m_a)
    const Eigen::Matrix3d A = Jp * B;        // d(u)/d(m_a)
    const Eigen::Matrix3d& Sigma = ra.stereoPointCovariance;
    const Eigen::Matrix3d SigmaU = A * Sigma * A.transpose();
    if (SigmaU.norm() < 1e-10) return;
    const Eigen::Matrix3d W = cofactorInverse(SigmaU);
    // A nearly singular covariance can give infinite weights, which the fused
    // point must never see.
    if (!W.allFinite()) return;
    G += W * u;
    H += W;

    // The derivative terms of one parameter (point change dp, extra term E
    // of dA): the gradient's and the information's changes. The factors that
    // do not depend on the parameter are formed once, as the products would
    // form them.
    const Eigen::Matrix3d ASigma = A * Sigma;
    const Eigen::Matrix3d minusW = -W;
    Eigen::Vector3d gradient;
    Eigen::Matrix3d dW;
    const auto formTerm = [&](const Eigen::Vector3d& dp, const Eigen::Matrix3d& E) {
        const Eigen::Matrix3d dA = jacobianChange(dJp, dp) * B + E;
        const Eigen::Matrix3d dSigmaU = dA * Sigma * A.transpose() + ASigma * dA.transpose();
        dW = minusW * dSigmaU * W;
        gradient = dW * u + W * (Jp * dp);
    };
    // Added into column col with sign.
    const auto addFormed = [&](Eigen::Index col, double sign) {
        gradientDerivatives_.col(col) += sign * gradient;
        informationDerivatives_.block<3, 3>(0, 3 * col) += sign * dW;
    };
    const auto addTerm = [&](Eigen::Index col, const Eigen::Vector3d& dp, const Eigen::Matrix3d& E, double sign) {
        formTerm(dp, E);
        addFormed(col, sign);
    };
    for (int i = 0; i < 3; ++i) {
        // Own centre, and the reference centre as its negation: one term.
        formTerm(Rref.col(i), Eigen::Matrix3d::Zero());
        addFormed(7 * k + i, 1);
        addFormed(i, -1);
    }
    const Eigen::Matrix3d JpRref = Jp * Rref;
    for (int j = 0; j < 4; ++j) {
        const Eigen::Matrix3d DaT = ra.rotationDerivatives[static_cast<std::size_t>(j)].transpose();
        addTerm(7 * k + 3 + j, Rref * (DaT * pa), JpRref * DaT * Ja, 1);
        const Eigen::Matrix3d& Dref = reference.rotationDerivatives[static_cast<std::size_t>(j)];
        addTerm(3 + j, Dref * (X - cref), Jp * Dref * ra.rotation.transpose() * Ja, 1);
    }
    if (parameters_.odometry.estimateTimeShift) {
        // The image points move along their velocities.
        Eigen::Vector4d velocities;
        velocities << track.velocities.at(aIndex), track.velocities.at(bIndex);
        const Eigen::Vector3d dm = ra.stereoPointJacobian * velocities;
        addTerm(7 * P, B * dm, Jp * RrefRaT * jacobianChange(dJa, dm), 1);
    }
}

void TrackGeometry::fusedPointDerivatives(const VisualTrack& track, const Eigen::Matrix3d& MHinv,
    const Eigen::Vector3d& uStar, const Eigen::Vector3d& pStar, TrackGeometryResult& result) const {
    const std::size_t N = track.observations.size();
    const Eigen::Index P = static_cast<Eigen::Index>(stereoPairs_.size());
    const ObservationCameraPose& reference = track.cameraPoses.at(stereoPairs_[0].first);
    const auto dG = [&](Eigen::Index col) { return gradientDerivatives_.col(col); };
    const auto dH = [&](Eigen::Index col) { return informationDerivatives_.block<3, 3>(0, 3 * col); };
    // d(u*) = H^-1 (dG - dH u*).
    result.positionJacobians.assign(N, Eigen::Matrix3d::Zero());
    result.orientationJacobians.assign(N, Eigen::Matrix<double, 3, 4>::Zero());
    for (Eigen::Index k = 0; k < P; ++k) {
        const std::size_t aIndex = stereoPairs_[static_cast<std::size_t>(k)].first;
        for (int i = 0; i < 7; ++i) {
            const Eigen::Index col = 7 * k + i;
            Eigen::Vector3d delta = MHinv * (dG(col) - dH(col) * uStar);
            if (k == 0) {
                // point = Rref^T p* + cref depends on the reference pose directly.
                if (i < 3) {
                    delta[i] += 1;
                } else {
                    delta += reference.rotationDerivatives[static_cast<std::size_t>(i - 3)].transpose() * pStar;
                }
            }
            if (i < 3) {
                result.positionJacobians[aIndex].col(i) = delta;
            } else {
                result.orientationJacobians[aIndex].col(i - 3) = delta;
            }
        }
    }
    result.timeShiftJacobian = MHinv * (dG(7 * P) - dH(7 * P) * uStar);
}

}  // namespace odometry
