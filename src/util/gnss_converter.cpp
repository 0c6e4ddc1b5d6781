/*
 * Converts between WGS-84 latitude, longitude and altitude (degrees, metres) and a local
 * east-north-up frame in metres. A converter keeps its origin in earth-centred earth-fixed
 * coordinates together with the rotation between that frame and ENU. The forward conversion maps a
 * point to ECEF, subtracts the origin and rotates. The reverse rotates back, adds the origin, and
 * recovers geodetic coordinates by iteration.
 */
#include "util/gnss_converter.hpp"

#include <Eigen/Dense>
#include <cmath>

namespace util {
namespace {

// WGS-84 ellipsoid.
constexpr double kSemiMajorAxis = 6378137.0;             // a, metres
constexpr double kEccentricity2 = 0.006694379990141061;  // e^2
constexpr double kPi = 3.141592653589793;

double toRadians(double degrees) { return degrees * kPi / 180.0; }
double toDegrees(double radians) { return radians * 180.0 / kPi; }

// Geodetic (radians, metres) to ECEF:
// N = a / sqrt(1 - e^2 sin^2 lat), X = (N + h) cos lat cos lon,
// Y = (N + h) cos lat sin lon, Z = (N (1 - e^2) + h) sin lat.
Eigen::Vector3d toEcef(const quorvane::WgsCoordinates& p) {
    const double lat = toRadians(p.latitude), lon = toRadians(p.longitude);
    const double sinLat = std::sin(lat);
    // N is the prime-vertical radius of curvature at this latitude.
    const double N = kSemiMajorAxis / std::sqrt(1 - kEccentricity2 * sinLat * sinLat);
    return Eigen::Vector3d((N + p.altitude) * std::cos(lat) * std::cos(lon),
        (N + p.altitude) * std::cos(lat) * std::sin(lon), (N * (1 - kEccentricity2) + p.altitude) * sinLat);
}

}  // namespace

// With the zero matrix, wgsToEnu gives the zero vector for every point.
GnssConverter::GnssConverter()
    : originEcef_(Eigen::Vector3d::Zero()),
      enuFromEcef_(Eigen::Matrix3d::Zero()),
      ecefFromEnu_(Eigen::Matrix3d::Zero()) {}

GnssConverter::GnssConverter(const quorvane::WgsCoordinates& origin) : originEcef_(toEcef(origin)) {
    const double lat = toRadians(origin.latitude), lon = toRadians(origin.longitude);
    const double sLat = std::sin(lat), cLat = std::cos(lat);
    const double sLon = std::sin(lon), cLon = std::cos(lon);
    enuFromEcef_ << -sLon, cLon, 0,        // east
        -sLat * cLon, -sLat * sLon, cLat,  // north
        cLat * cLon, cLat * sLon, sLat;    // up
    // The rows are orthonormal, so the transpose is the inverse rotation.
    ecefFromEnu_ = enuFromEcef_.transpose();
}

GnssConverter GnssConverter::horizontalOnly(const quorvane::WgsCoordinates& origin) {
    quorvane::WgsCoordinates o = origin;
    o.altitude = 0;
    return GnssConverter(o);
}

Eigen::Vector3d GnssConverter::wgsToEnu(const quorvane::WgsCoordinates& point) const {
    return enuFromEcef_ * (toEcef(point) - originEcef_);
}

quorvane::WgsCoordinates GnssConverter::enuToWgs(const Eigen::Vector3d& enu) const {
    const Eigen::Vector3d ecef = ecefFromEnu_ * enu + originEcef_;
    const double X = ecef.x(), Y = ecef.y(), Z = ecef.z();
    const double p = std::sqrt(X * X + Y * Y);
    const double lon = std::atan2(Y, X);
    // Fixed-point iteration on latitude and height.
    double lat = std::atan2(Z, (1 - kEccentricity2) * p);
    // An impossible previous height keeps the first pass from ending the loop.
    double previousHeight = -1000000;
    double nextLat = lat, h = 0;
    for (int i = 0; i < 1000; ++i) {
        const double sinLat = std::sin(lat);
        const double N = kSemiMajorAxis / std::sqrt(1 - kEccentricity2 * sinLat * sinLat);
        h = p / std::cos(lat) - N;
        nextLat = std::atan2(Z, (1 - kEccentricity2 * N / (N + h)) * p);
        // Stops once the latitude moves less than 1e-10 rad and the height less than 1e-6 m.
        // Otherwise the iterate after 1000 passes is returned.
        if (std::abs(nextLat - lat) < 1e-10 && std::abs(h - previousHeight) < 1e-6) break;
        lat = nextLat;
        previousHeight = h;
    }
    // Returns the newest latitude together with the height computed from the latitude before it.
    return {toDegrees(nextLat), toDegrees(lon), h};
}

quorvane::WgsCoordinates GnssConverter::enuToWgs(const quorvane::Vector3d& enu) const {
    return enuToWgs(Eigen::Vector3d(enu.x, enu.y, enu.z));
}

Eigen::Vector3d wgsToEnu(const quorvane::WgsCoordinates& point, const quorvane::WgsCoordinates& origin) {
    return GnssConverter(origin).wgsToEnu(point);
}

double horizontalUncertainty(const Eigen::Matrix3d& S) {
    // Example: variances 4 and 4 with no correlation give sqrt(sqrt(32)), about 2.38.
    return std::sqrt(std::sqrt(S(0, 0) * S(0, 0) + S(1, 0) * S(1, 0) + S(0, 1) * S(0, 1) + S(1, 1) * S(1, 1)));
}

}  // namespace util
