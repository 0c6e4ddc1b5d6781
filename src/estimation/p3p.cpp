#include "estimation/p3p.hpp"

#include "estimation/polynomial.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <utility>

namespace estimation {
namespace {

// Camera-side frame: rows f0, e3 x f0, normalise(f0 x f1). Eigen's
// normalized() leaves a zero vector zero, here and below.
Eigen::Matrix3d cameraFrame(const Eigen::Vector3d& f0, const Eigen::Vector3d& f1) {
    const Eigen::Vector3d e3 = f0.cross(f1).normalized();
    Eigen::Matrix3d T;
    T.row(0) = f0.transpose();
    T.row(1) = e3.cross(f0).transpose();
    T.row(2) = e3.transpose();
    return T;
}

double signOf(double value) { return value < 0 ? -1.0 : 1.0; }

}  // namespace

bool p3p(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d>* rotations, std::vector<Eigen::Vector3d>* translations) {
    rotations->clear();
    translations->clear();
    Eigen::Vector3d f0 = features[0].homogeneous().normalized();
    Eigen::Vector3d f1 = features[1].homogeneous().normalized();
    const Eigen::Vector3d f2 = features[2].homogeneous().normalized();
    Eigen::Vector3d P0 = worldPoints[0];
    Eigen::Vector3d P1 = worldPoints[1];
    const Eigen::Vector3d& P2 = worldPoints[2];
    if ((P1 - P0).cross(P2 - P0).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d T = cameraFrame(f0, f1);
    Eigen::Vector3d f2c = T * f2;
    if (f2c.z() > 0) {
        std::swap(f0, f1);
        std::swap(P0, P1);
        T = cameraFrame(f0, f1);
        f2c = T * f2;
    }

    // World-side frame: x along P1 - P0, z normal to the plane of the points.
    const Eigen::Vector3d nx = (P1 - P0).normalized();
    const Eigen::Vector3d nz = nx.cross(P2 - P0).normalized();
    const Eigen::Vector3d ny = nz.cross(nx);
    Eigen::Matrix3d N;
    N.row(0) = nx.transpose();
    N.row(1) = ny.transpose();
    N.row(2) = nz.transpose();
    const Eigen::Vector3d P2w = N * (P2 - P0);
    const double d = (P1 - P0).norm();

    const double phi1 = f2c.x() / f2c.z();
    const double phi2 = f2c.y() / f2c.z();
    const double p1 = P2w.x();
    const double p2 = P2w.y();
    const double cosBeta = f0.dot(f1);
    const double b = signOf(cosBeta) * std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);  // cot β

    const double phi1_2 = phi1 * phi1, phi2_2 = phi2 * phi2;
    const double p1_2 = p1 * p1, p1_3 = p1_2 * p1, p1_4 = p1_3 * p1;
    const double p2_2 = p2 * p2, p2_3 = p2_2 * p2, p2_4 = p2_3 * p2;
    const double d_2 = d * d, b_2 = b * b;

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
    findPolynomialRoots(coefficients, 5, &roots, nullptr);
    if (roots.empty()) return false;

    for (const double cosTheta : roots) {
        const double cotAlpha = (-phi1 * p1 / phi2 - cosTheta * p2 + d * b) / (-phi1 * cosTheta * p2 / phi2 + p1 - d);
        // NaN for |cos θ| > 1: such a pose stays in the list and scores no inliers.
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        const double cosAlpha = signOf(cotAlpha) * std::sqrt(1.0 - sinAlpha * sinAlpha);
        const double k = sinAlpha * b + cosAlpha;

        const Eigen::Vector3d cEta(d * cosAlpha * k, d * sinAlpha * cosTheta * k, d * sinAlpha * sinTheta * k);
        const Eigen::Vector3d centre = P0 + N.transpose() * cEta;
        Eigen::Matrix3d Q;
        Q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta,  //
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,    //
            0, -sinTheta, cosTheta;
        const Eigen::Matrix3d R_WtoC = T.transpose() * Q * N;
        rotations->push_back(R_WtoC);
        translations->push_back(-R_WtoC * centre);
    }
    return true;
}

}  // namespace estimation
