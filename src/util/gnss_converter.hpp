// Conversions between WGS-84 geodetic coordinates and a local east-north-up
// (ENU) frame fixed at an origin.
#ifndef QUORVANE_UTIL_GNSS_CONVERTER_HPP
#define QUORVANE_UTIL_GNSS_CONVERTER_HPP

#include <Eigen/Core>
#include <quorvane/types.hpp>

namespace util {

// Immutable after construction; may be shared between threads.
class GnssConverter {
public:
    // Every field zero.
    GnssConverter();
    explicit GnssConverter(const quorvane::WgsCoordinates& origin);
    // Converter for the origin with its altitude replaced by 0.
    static GnssConverter horizontalOnly(const quorvane::WgsCoordinates& origin);

    // ENU position (metres) of a geodetic point.
    Eigen::Vector3d wgsToEnu(const quorvane::WgsCoordinates& point) const;
    // Geodetic coordinates of an ENU position, by iterating the ECEF to
    // geodetic conversion (at most 1000 iterations).
    quorvane::WgsCoordinates enuToWgs(const Eigen::Vector3d& enu) const;
    quorvane::WgsCoordinates enuToWgs(const quorvane::Vector3d& enu) const;

private:
    Eigen::Vector3d originEcef_;   // origin in earth-centred earth-fixed coordinates
    Eigen::Matrix3d enuFromEcef_;  // rows: east, north, up at the origin
    Eigen::Matrix3d ecefFromEnu_;  // its transpose
};

// ENU position of `point` relative to `origin`, without keeping a converter.
Eigen::Vector3d wgsToEnu(const quorvane::WgsCoordinates& point, const quorvane::WgsCoordinates& origin);

// Square root of the Frobenius norm of the horizontal 2x2 block of a position
// covariance: one horizontal uncertainty figure.
double horizontalUncertainty(const Eigen::Matrix3d& covariance);

}  // namespace util

#endif
