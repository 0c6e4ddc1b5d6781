/*
 * Checks util::GnssConverter and util::wgsToEnu against closed-form ellipsoid formulas written
 * here. The tests cover fixed points from an equatorial origin, offsets from several origins
 * including one near the pole, ENU-to-WGS round trips over tens of kilometres, metre-scale local
 * directions, the altitude-only mode and the default object. They also test horizontalUncertainty
 * on covariance matrices.
 */
#include "util/gnss_converter.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

namespace {

using quorvane::WgsCoordinates;

// These are the equatorial radius a and the squared eccentricity e² used by the reference formulas
// below; the polar radius b is derived from them as a·sqrt(1 - e²).
constexpr double kA = 6378137.0;
constexpr double kE2 = 0.006694379990141061;

// Reference written independently of the converter: ECEF from the ellipsoid's
// prime-vertical radius, and ENU as the rotation that turns the ECEF axes so
// that z points up and y north: ENU = Rx(pi/2 - lat) Rz(pi/2 + lon) ECEF.
Eigen::Vector3d referenceEcef(double latDeg, double lonDeg, double h) {
    const double lat = latDeg * M_PI / 180, lon = lonDeg * M_PI / 180;
    // N is the prime-vertical radius a / sqrt(1 - e² sin² lat); the z coordinate uses N(1 - e²) +
    // h rather than N + h.
    const double N = kA / std::sqrt(1 - kE2 * std::pow(std::sin(lat), 2));
    return {(N + h) * std::cos(lat) * std::cos(lon), (N + h) * std::cos(lat) * std::sin(lon),
        (N * (1 - kE2) + h) * std::sin(lat)};
}

Eigen::Vector3d referenceEnu(const WgsCoordinates& p, const WgsCoordinates& o) {
    const double lat = o.latitude * M_PI / 180, lon = o.longitude * M_PI / 180;
    // Rotating the axes by an angle turns vectors by its negative, hence the minus signs on both
    // angles.
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(-(M_PI / 2 - lat), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(-(M_PI / 2 + lon), Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
    return R *
        (referenceEcef(p.latitude, p.longitude, p.altitude) - referenceEcef(o.latitude, o.longitude, o.altitude));
}

TEST(GnssConverter, AgreesWithClosedFormAtKnownPoints) {
    // From (0, 0, 0) the ECEF axes are up = x, east = y, north = z, so the
    // north pole lies at (0, b, -a) with b the polar radius.
    const double b = kA * std::sqrt(1 - kE2);
    const util::GnssConverter equator({0, 0, 0});
    // The pole's ECEF position is (0, 0, b) and the origin's is (a, 0, 0). Their difference (-a,
    // 0, b) becomes east 0, north b, up -a.
    EXPECT_LT((equator.wgsToEnu({90, 0, 0}) - Eigen::Vector3d(0, b, -kA)).norm(), 1e-6);
    // The point (0, 90) has ECEF position (0, a, 0). The difference (-a, a, 0) becomes east a,
    // north 0, up -a.
    EXPECT_LT((equator.wgsToEnu({0, 90, 0}) - Eigen::Vector3d(kA, 0, -kA)).norm(), 1e-6);
    EXPECT_LT((equator.wgsToEnu({0, 0, 250}) - Eigen::Vector3d(0, 0, 250)).norm(), 1e-9);

    // The origin at latitude 89.9 tests close to the pole, and the offsets mix latitude, longitude
    // and altitude changes of both signs.
    const WgsCoordinates origins[] = {
        {60.1699, 24.9384, 25}, {-33.8688, 151.2093, 58}, {37.7749, -122.4194, -10}, {89.9, 45, 0}};
    const WgsCoordinates offsets[] = {{0.1, 0.2, 100}, {-0.3, 0.05, -20}, {0, -0.25, 1500}};
    for (const auto& o : origins) {
        const util::GnssConverter converter(o);
        for (const auto& d : offsets) {
            const WgsCoordinates p{o.latitude + d.latitude, o.longitude + d.longitude, o.altitude + d.altitude};
            const Eigen::Vector3d expected = referenceEnu(p, o);
            EXPECT_LT((converter.wgsToEnu(p) - expected).norm(), 1e-6) << o.latitude;
            // The free function with an explicit origin must match both the reference and the
            // converter object.
            EXPECT_LT((util::wgsToEnu(p, o) - expected).norm(), 1e-6);
        }
    }
}

TEST(GnssConverter, RoundTripsToSubMillimetreOverTensOfKilometres) {
    const WgsCoordinates origins[] = {
        {60.1699, 24.9384, 25}, {-33.8688, 151.2093, 58}, {0.5, -78.5, 2800}, {78.2, 15.6, 0}};
    for (const auto& o : origins) {
        const util::GnssConverter converter(o);
        for (double east = -40000; east <= 40000; east += 10000) {
            for (double north = -40000; north <= 40000; north += 20000) {
                for (double up : {-200.0, 0.0, 3000.0}) {
                    const Eigen::Vector3d enu(east, north, up);
                    const WgsCoordinates wgs = converter.enuToWgs(enu);
                    // A 1e-4 tolerance is 0.1 mm over a grid of ±40 km east and north and
                    // altitudes from -200 to 3000 m.
                    EXPECT_LT((converter.wgsToEnu(wgs) - enu).norm(), 1e-4) << o.latitude << " " << enu.transpose();
                }
            }
        }
        // The ENU origin maps back to the origin.
        const WgsCoordinates back = converter.enuToWgs(quorvane::Vector3d{0, 0, 0});
        // A latitude tolerance of 1e-9 degrees is about 0.1 mm along a meridian.
        EXPECT_NEAR(back.latitude, o.latitude, 1e-9);
        EXPECT_NEAR(back.longitude, o.longitude, 1e-12);
        EXPECT_NEAR(back.altitude, o.altitude, 1e-5);
        EXPECT_LT(converter.wgsToEnu(o).norm(), 1e-9);
    }
}

TEST(GnssConverter, LocalDirections) {
    const WgsCoordinates o{45, 10, 100};
    const util::GnssConverter converter(o);
    // One metre north along the meridian: dlat = 1 / M, M the meridian radius.
    const double lat = o.latitude * M_PI / 180;
    // M is the meridian radius of curvature at the origin's latitude. Adding the altitude gives
    // the radius at the point, so 1 / (M + h) radians of latitude is one metre north.
    const double M = kA * (1 - kE2) / std::pow(1 - kE2 * std::pow(std::sin(lat), 2), 1.5);
    const double dLatDeg = 1.0 / (M + o.altitude) * 180 / M_PI;
    const Eigen::Vector3d north = converter.wgsToEnu({o.latitude + dLatDeg, o.longitude, o.altitude});
    EXPECT_LT((north - Eigen::Vector3d(0, 1, 0)).norm(), 1e-6);
    EXPECT_LT((converter.wgsToEnu({45, 10, 137.5}) - Eigen::Vector3d(0, 0, 37.5)).norm(), 1e-8);

    const util::GnssConverter ground = util::GnssConverter::horizontalOnly(o);
    // In horizontal-only mode, a point at the origin's own altitude of 100 keeps up = 100, so the
    // origin's altitude is not subtracted.
    EXPECT_NEAR(ground.wgsToEnu({45, 10, 100}).z(), 100, 1e-8);
}

TEST(GnssConverter, DefaultConverterIsAllZero) {
    const util::GnssConverter converter;
    EXPECT_EQ(converter.wgsToEnu({10, 20, 30}), Eigen::Vector3d::Zero());
}

TEST(HorizontalUncertainty, UsesOnlyTheHorizontalBlock) {
    // The result is the square root of the Frobenius norm of the top-left 2x2 block: for the
    // identity that is sqrt(sqrt(2)) = 2^0.25.
    EXPECT_NEAR(util::horizontalUncertainty(Eigen::Matrix3d::Identity()), std::pow(2.0, 0.25), 1e-15);
    Eigen::Matrix3d S = Eigen::Matrix3d::Identity();
    S(2, 2) = 100;
    S(0, 2) = S(2, 0) = 7;
    S(0, 1) = 2;
    S(1, 0) = 2;
    S(0, 0) = 4;
    // Only the horizontal block [[4, 2], [2, 1]] counts, giving 16 + 4 + 4 + 1 = 25 and a result
    // of sqrt(5). The vertical entries 100 and 7 play no part.
    EXPECT_NEAR(util::horizontalUncertainty(S), std::sqrt(std::sqrt(16.0 + 4 + 4 + 1)), 1e-15);
}

}  // namespace
