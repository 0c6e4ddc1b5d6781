/*
 * Computes candidate camera poses from three image/world correspondences. It builds a camera-side
 * frame tau from the first two bearing vectors and a world-side frame eta from the three points,
 * and reduces the problem to a quartic in cos θ. The quartic goes to findPolynomialRoots, and each
 * returned real part yields one rotation and translation, composed from the two frame rotations.
 * The first two correspondences may be swapped together beforehand, so that the third bearing lies
 * on the non-positive z side of tau.
 */
#include "estimation/p3p.hpp"

#include "estimation/polynomial.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <utility>

namespace estimation {
namespace {

// Rotation into the camera-side intermediate frame tau, whose axes are f0,
// e3 x f0 and e3 = normalise(f0 x f1). Eigen's normalized() leaves a zero
// vector zero, here and below.
Eigen::Matrix3d tauFromCamera(const Eigen::Vector3d& f0, const Eigen::Vector3d& f1) {
    const Eigen::Vector3d e3 = f0.cross(f1).normalized();
    Eigen::Matrix3d tau_R_camera;
    tau_R_camera.row(0) = f0.transpose();
    tau_R_camera.row(1) = e3.cross(f0).transpose();
    tau_R_camera.row(2) = e3.transpose();
    return tau_R_camera;
}

double signOf(double value) { return value < 0 ? -1.0 : 1.0; }

}  // namespace

bool p3p(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d>* camera_R_world, std::vector<Eigen::Vector3d>* camera_p_world) {
    camera_R_world->clear();
    camera_p_world->clear();
    Eigen::Vector3d f0 = features[0].homogeneous().normalized();
    Eigen::Vector3d f1 = features[1].homogeneous().normalized();
    const Eigen::Vector3d f2 = features[2].homogeneous().normalized();
    Eigen::Vector3d P0 = worldPoints[0];
    Eigen::Vector3d P1 = worldPoints[1];
    const Eigen::Vector3d& P2 = worldPoints[2];
    // The squared norm of the cross product is |P1-P0|^2 times the squared height p2 of P2 above
    // the line, so passing this test keeps nz defined and p2 away from zero.
    if ((P1 - P0).cross(P2 - P0).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d tau_R_camera = tauFromCamera(f0, f1);
    Eigen::Vector3d f2_tau = tau_R_camera * f2;
    // Swapping f0 and f1 negates e3 and so negates f2's z in tau; afterwards f2_tau.z() is
    // negative. World points are swapped with their features so the pairs stay matched.
    if (f2_tau.z() > 0) {
        std::swap(f0, f1);
        std::swap(P0, P1);
        tau_R_camera = tauFromCamera(f0, f1);
        f2_tau = tau_R_camera * f2;
    }

    // World-side intermediate frame eta, with its origin at P0: x along
    // P1 - P0, z normal to the plane of the points.
    const Eigen::Vector3d nx = (P1 - P0).normalized();
    const Eigen::Vector3d nz = nx.cross(P2 - P0).normalized();
    const Eigen::Vector3d ny = nz.cross(nx);
    Eigen::Matrix3d eta_R_world;
    eta_R_world.row(0) = nx.transpose();
    eta_R_world.row(1) = ny.transpose();
    eta_R_world.row(2) = nz.transpose();
    const Eigen::Vector3d P2_eta = eta_R_world * (P2 - P0);
    // The distance between the (possibly swapped) first two world points, which sets the scale of
    // the recovered camera position.
    const double d = (P1 - P0).norm();

    const double phi1 = f2_tau.x() / f2_tau.z();
    const double phi2 = f2_tau.y() / f2_tau.z();
    const double p1 = P2_eta.x();
    const double p2 = P2_eta.y();
    const double cosBeta = f0.dot(f1);
    // 1/(1-c^2) - 1 = c^2/(1-c^2) = cot^2 β, and signOf restores the sign; e.g. cosβ = 0.6 gives
    // sqrt(0.5625) = 0.75 = 0.6/0.8.
    const double b = signOf(cosBeta) * std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);  // cot β

    const double phi1_2 = phi1 * phi1, phi2_2 = phi2 * phi2;
    const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
    const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
    const double d_2 = d * d, b_2 = b * b;

    // Highest degree first; the leading coefficient is -p2^4 (phi1^2 + phi2^2 + 1), nonzero after
    // the collinearity check, so the root finder sees a true quartic.
    double coefficients[5];
    coefficients[0] = -phi2_2 * p2_4 - p2_4 * phi1_2 - p2_4;
    coefficients[1] = 2 * p2_3 * d * b + 2 * phi2_2 * p2_3 * d * b - 2 * phi2 * p2_3 * phi1 * d;
    coefficients[2] = -phi2_2 * p1_2 * p2_2 - phi2_2 * p2_2 * d_2 * b_2 - phi2_2 * p2_2 * d_2 + phi2_2 * p2_4 +
        p2_4 * phi1_2 + 2 * p1 * p2_2 * d + 2 * phi1 * phi2 * p1 * p2_2 * d * b - p2_2 * p1_2 * phi1_2 +
        2 * p1 * p2_2 * phi2_2 * d - p2_2 * d_2 * b_2 - 2 * p1_2 * p2_2;
    coefficients[3] =
        2 * p1_2 * p2 * d * b + 2 * phi2 * p2_3 * phi1 * d - 2 * phi2_2 * p2_3 * d * b - 2 * p1 * p2 * d_2 * b;
    coefficients[4] = -2 * phi2 * p2_2 * phi1 * p1 * d * b + phi2_2 * p2_2 * d_2 + 2 * p1_3 * d - p1_2 * d_2 +
        phi2_2 * p1_2 * p2_2 - p1_4 - 2 * phi2_2 * p1 * p2_2 * d + p2_2 * phi1_2 * p1_2 + phi2_2 * p2_2 * d_2 * b_2;

    // Candidate values of cos θ, kept per thread like the root finder's storage.
    thread_local std::vector<double> roots;
    roots.clear();
    // Only real parts are requested. If the root finder fails it leaves roots untouched, so the
    // cleared list stays empty and the next line rejects it.
    findPolynomialRoots(coefficients, 5, &roots, nullptr);
    if (roots.empty()) return false;

    for (const double cosTheta : roots) {
        // cot α of the solution belonging to this cos θ.
        const double cotAlpha = (-phi1 * p1 / phi2 - cosTheta * p2 + d * b) / (-phi1 * cosTheta * p2 / phi2 + p1 - d);
        // NaN for |cos θ| > 1: such a pose stays in the list and scores no inliers.
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        // sinAlpha is always non-negative and cosAlpha takes cot α's sign; e.g. cotAlpha = -1
        // gives sinAlpha = 0.7071 and cosAlpha = -0.7071.
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        const double cosAlpha = signOf(cotAlpha) * std::sqrt(1.0 - sinAlpha * sinAlpha);
        const double k = sinAlpha * b + cosAlpha;

        const Eigen::Vector3d eta_p_camera(d * cosAlpha * k, d * sinAlpha * cosTheta * k, d * sinAlpha * sinTheta * k);
        // Camera centre in world coordinates: eta's origin P0 plus the eta-frame offset rotated
        // back into the world.
        const Eigen::Vector3d world_p_camera = P0 + eta_R_world.transpose() * eta_p_camera;
        Eigen::Matrix3d tau_R_eta;
        tau_R_eta << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta,  //
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,            //
            0, -sinTheta, cosTheta;
        // World to eta, eta to tau, then tau back to the camera frame.
        const Eigen::Matrix3d candidate_R_world = tau_R_camera.transpose() * tau_R_eta * eta_R_world;
        camera_R_world->push_back(candidate_R_world);
        // p = -R c makes the camera centre c map to the camera origin under R p_world + p.
        camera_p_world->push_back(-candidate_R_world * world_p_camera);
    }
    return true;
}

}  // namespace estimation
