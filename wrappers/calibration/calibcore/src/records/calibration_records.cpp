/*
 * Hashing helpers for pairs of 64-bit keys, the inverse-spacing table of a vignette curve, and the
 * bias-and-scale correction of raw accelerometer and gyroscope readings.
 */
#include "calibcore/records/calibration_records.hpp"

#include <cmath>

namespace calibcore {

std::uint64_t fnv1a_little_endian(std::uint64_t bits, int byte_count) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int byte = 0; byte < byte_count; ++byte) {
        // Bytes are taken from least to most significant, so the hash does not depend on the
        // host's byte order.
        hash ^= (bits >> (8 * byte)) & 0xffu;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::uint64_t combine_key_hash(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

std::uint64_t hashKeyPair(std::int64_t a, std::int64_t b) {
    std::uint64_t h = 0;
    // a is folded in before b, so swapping the two generally changes the hash.
    for (const std::int64_t value : {a, b}) h = combine_key_hash(h, fnv1a_little_endian(std::uint64_t(value), 8));
    return h;
}

VignetteCurve::VignetteCurve(std::int64_t spacing, std::int64_t start) : spacing_ns(spacing), start_ns(start) {
    const double rate = 1e9 / static_cast<double>(spacing);
    // Entry k is entry 0 times (1e9 / spacing)^k; a 0.1 s spacing gives a rate of 10 and powers of
    // 10, 100 and 1000 times entry 0.
    for (int k = 1; k < 4; ++k) inv_spacing_powers[k] = inv_spacing_powers[k - 1] * rate;
}

template <typename Scalar>
typename CalibAccelBias<Scalar>::Vec3 CalibAccelBias<Scalar>::calibrate(const Vec3& raw) const {
    const auto& p = values;
    Eigen::Matrix<Scalar, 3, 3> M;
    M << p[3], Scalar(0), Scalar(0),  //
        p[4], p[6], Scalar(0),        //
        p[5], p[7], p[8];
    // The bias is values 0..2, and M's lower triangle comes from values 3..8.
    return raw + M * raw - p.template head<3>();
}

template <typename Scalar>
typename CalibGyroscopeBias<Scalar>::Vec3 CalibGyroscopeBias<Scalar>::calibrate(const Vec3& raw) const {
    const Eigen::Map<const Eigen::Matrix<Scalar, 3, 3>> M(values.data() + 3);  // column-major, as stored
    return raw + M * raw - values.template head<3>();
}

template struct CalibAccelBias<double>;
template struct CalibGyroscopeBias<double>;
template struct Calibration<double>;

}  // namespace calibcore
