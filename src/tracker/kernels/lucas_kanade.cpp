#include "tracker/kernels/lucas_kanade.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

#include "tracker/kernels/flow_pyramid.hpp"
#include "util/sanitizer_ranges.hpp"
#include "util/simd.hpp"

#if defined(QUORVANE_SIMD_AVX2)
#include <immintrin.h>
#endif

// Built with -ffp-contract=off (see CMakeLists.txt): every float operation
// rounds on its own, as in OpenCV's build.

namespace tracker {
namespace {

// Lanes per window row: windows up to 15 pixels wide fit one vector.
constexpr int kLanes = 16;
constexpr int kMinWindow = 8;
constexpr int kMaxWindow = kLanes - 1;
// Bilinear weights in fixed point, and OpenCV's scale of the sums.
constexpr int kWeightBits = 14;
constexpr float kSumScale = 1.f / (1 << 20);
// Points ahead whose windows are prefetched: the levels of a pyramid built
// for an earlier frame are mostly out of the caches.
constexpr std::size_t kPrefetchAhead = 2;
// Integers up to this magnitude are exact in float.
constexpr std::int64_t kExactFloat = std::int64_t{1} << 24;

#if defined(QUORVANE_SIMD_AVX2)
// Neighbouring pixel pairs (s[i], s[i + 1]) of 16 consecutive bytes,
// widened to 16 bits for a weight pair: pixels 0-7 in `low`, 8-15 in `high`.
// A row's pairs serve as the lower row of one interpolation and the upper
// row of the next.
QUORVANE_TARGET_AVX2 inline void bytePairs(const std::uint8_t* s, __m256i* pairs) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
    pairs[0] = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b));
    pairs[1] = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b));
}

// Bilinear interpolation from the pairs of a row and of the row below with
// weights (w00, w01) and (w10, w11) packed as 16-bit pairs, before the final
// shift.
QUORVANE_TARGET_AVX2 inline __m256i interpolatePairs(
    __m256i upper, __m256i lower, __m256i top, __m256i bottom, __m256i rounding) {
    return _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(upper, top), rounding), _mm256_madd_epi16(lower, bottom));
}

// Neighbouring derivative pairs of 16 consecutive pixels (32 values from g
// on and from g + 2 on, interleaved): per call of interpolateDerivatives
// two vectors.
QUORVANE_TARGET_AVX2 inline void derivativePairs(const std::int16_t* g, __m256i* pairs) {
    for (int half = 0; half < 2; ++half) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + 16 * half));
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + 16 * half + 2));
        pairs[2 * half] = _mm256_unpacklo_epi16(p, q);
        pairs[2 * half + 1] = _mm256_unpackhi_epi16(p, q);
    }
}

// Bilinear interpolation of 8 consecutive derivative pairs from the pairs of
// a row and of the row below: x values of pixels 0-7 in `x`, y values in
// `y`, after the final shift.
QUORVANE_TARGET_AVX2 inline void interpolateDerivatives(const __m256i* upper, const __m256i* lower, __m256i top,
    __m256i bottom, __m256i rounding, int shift, __m256i& x, __m256i& y) {
    // Per 128-bit lane: x0 y0 x1 y1 (pixels 0, 1 | 4, 5) and x2 y2 x3 y3.
    const __m256i low = _mm256_srai_epi32(interpolatePairs(upper[0], lower[0], top, bottom, rounding), shift);
    const __m256i high = _mm256_srai_epi32(interpolatePairs(upper[1], lower[1], top, bottom, rounding), shift);
    x = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
    y = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _MM_SHUFFLE(3, 1, 3, 1)));
}

QUORVANE_TARGET_AVX2 inline __m256i weightPair(std::int32_t a, std::int32_t b) {
    return _mm256_set1_epi32(
        static_cast<std::int32_t>((static_cast<std::uint32_t>(b) << 16) | (static_cast<std::uint32_t>(a) & 0xFFFFu)));
}

// What a window's interpolation needs: the weight pairs of the upper and
// lower row, the roundings of the image (scaled by 32) and of the
// derivatives, and the mask of the second 8 lanes below `width`.
struct WindowWeights {
    __m256i top, bottom, imageRounding, derivativeRounding, inside;

    QUORVANE_TARGET_AVX2 static WindowWeights of(const std::int32_t* w, int width) {
        const __m256i lane = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
        return {weightPair(w[0], w[1]), weightPair(w[2], w[3]), _mm256_set1_epi32(1 << (kWeightBits - 5 - 1)),
            _mm256_set1_epi32(1 << (kWeightBits - 1)), _mm256_cmpgt_epi32(_mm256_set1_epi32(width), lane)};
    }
};

// One window of the source level: the bilinearly interpolated image (scaled
// by 32) and derivatives, `rows` rows of kLanes entries, zero beyond `width`.
// Reads 17 pixels per row and one row more than the window.
QUORVANE_TARGET_AVX2 void sourceWindow(const std::uint8_t* image, std::ptrdiff_t imageStep,
    const std::int16_t* derivative, std::ptrdiff_t derivativeStep, int rows, int width, const std::int32_t* w,
    std::int32_t* window, std::int32_t* windowX, std::int32_t* windowY) {
    const WindowWeights k = WindowWeights::of(w, width);
    const __m256i top = k.top, bottom = k.bottom, inside = k.inside;
    const __m256i imageRounding = k.imageRounding, derivativeRounding = k.derivativeRounding;
    __m256i imageUpper[2], imageLower[2], derivativeUpper[4], derivativeLower[4];
    bytePairs(image, imageUpper);
    derivativePairs(derivative, derivativeUpper);
    for (int y = 0; y < rows; ++y) {
        std::int32_t* out = window + y * kLanes;
        std::int32_t* outX = windowX + y * kLanes;
        std::int32_t* outY = windowY + y * kLanes;
        bytePairs(image + (y + 1) * imageStep, imageLower);
        derivativePairs(derivative + (y + 1) * derivativeStep, derivativeLower);
        const __m256i low = interpolatePairs(imageUpper[0], imageLower[0], top, bottom, imageRounding);
        const __m256i high = interpolatePairs(imageUpper[1], imageLower[1], top, bottom, imageRounding);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_srai_epi32(low, kWeightBits - 5));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + 8), _mm256_and_si256(_mm256_srai_epi32(high, kWeightBits - 5), inside));
        __m256i x, yv;
        interpolateDerivatives(derivativeUpper, derivativeLower, top, bottom, derivativeRounding, kWeightBits, x, yv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outX), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outY), yv);
        interpolateDerivatives(
            derivativeUpper + 2, derivativeLower + 2, top, bottom, derivativeRounding, kWeightBits, x, yv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outX + 8), _mm256_and_si256(x, inside));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outY + 8), _mm256_and_si256(yv, inside));
        for (int k = 0; k < 2; ++k) imageUpper[k] = imageLower[k];
        for (int k = 0; k < 4; ++k) derivativeUpper[k] = derivativeLower[k];
    }
}

// Every lane's right neighbour (lane 15 gets zero).
QUORVANE_TARGET_AVX2 inline __m256i nextLane(__m256i v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2);
}

// What the Scharr derivatives of 16 pixels from s on take from their row:
// the horizontal difference r - l and the smoothing 3 (l + r) + 10 c of
// each pixel's left, own and right values.
QUORVANE_TARGET_AVX2 inline void scharrRow(const std::uint8_t* s, __m256i& difference, __m256i& smoothing) {
    const __m256i l = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 1)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    const __m256i r = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1)));
    difference = _mm256_sub_epi16(r, l);
    smoothing = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_add_epi16(l, r), _mm256_set1_epi16(3)), _mm256_mullo_epi16(c, _mm256_set1_epi16(10)));
}

// The Scharr derivatives of a row of 16 pixels from the rows' parts above,
// here and below (x: 3-10-3 smoothing of the differences, y: difference of
// the smoothings; at most 16 * 255 in magnitude), as neighbouring pairs
// (pixels k, k + 1) for the weight pairs: x of pixels 0-3 | 8-11 and 4-7 |
// 12-15, then y the same.
QUORVANE_TARGET_AVX2 inline void scharrPairs(__m256i differenceAbove, __m256i difference, __m256i differenceBelow,
    __m256i smoothingAbove, __m256i smoothingBelow, __m256i* pairs) {
    const __m256i x =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(differenceAbove, differenceBelow), _mm256_set1_epi16(3)),
            _mm256_mullo_epi16(difference, _mm256_set1_epi16(10)));
    const __m256i y = _mm256_sub_epi16(smoothingBelow, smoothingAbove);
    const __m256i nextX = nextLane(x);
    const __m256i nextY = nextLane(y);
    pairs[0] = _mm256_unpacklo_epi16(x, nextX);
    pairs[1] = _mm256_unpackhi_epi16(x, nextX);
    pairs[2] = _mm256_unpacklo_epi16(y, nextY);
    pairs[3] = _mm256_unpackhi_epi16(y, nextY);
}

// Bilinear interpolation of 16 derivatives from the pairs of scharrPairs of
// a row and of the row below, in pixel order, zero from `inside` on.
QUORVANE_TARGET_AVX2 inline void interpolateScharr(const __m256i* upper, const __m256i* lower, __m256i top,
    __m256i bottom, __m256i rounding, __m256i inside, std::int32_t* out) {
    const __m256i low = _mm256_srai_epi32(interpolatePairs(upper[0], lower[0], top, bottom, rounding), kWeightBits);
    const __m256i high = _mm256_srai_epi32(interpolatePairs(upper[1], lower[1], top, bottom, rounding), kWeightBits);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + 8), _mm256_and_si256(_mm256_permute2x128_si256(low, high, 0x31), inside));
}

// sourceWindow for windows whose derivatives follow from the image alone
// (derivativesFromImage): the same values, with the Scharr derivatives
// computed from the image rows instead of read from the derivative image.
// Reads 18 pixels per row from one before `image` on, and from the row
// above the window to two rows below it.
QUORVANE_TARGET_AVX2 void sourceWindowFromImage(const std::uint8_t* image, std::ptrdiff_t imageStep, int rows,
    int width, const std::int32_t* w, std::int32_t* window, std::int32_t* windowX, std::int32_t* windowY) {
    const WindowWeights k = WindowWeights::of(w, width);
    const __m256i top = k.top, bottom = k.bottom, inside = k.inside;
    const __m256i imageRounding = k.imageRounding, derivativeRounding = k.derivativeRounding;
    __m256i imageUpper[2], imageLower[2], upper[4], lower[4];
    bytePairs(image, imageUpper);
    // The Scharr parts of the image rows above, at and below the
    // derivative row being formed.
    __m256i differenceAbove, smoothingAbove, difference, smoothing, differenceBelow, smoothingBelow;
    scharrRow(image - imageStep, differenceAbove, smoothingAbove);
    scharrRow(image, difference, smoothing);
    scharrRow(image + imageStep, differenceBelow, smoothingBelow);
    scharrPairs(differenceAbove, difference, differenceBelow, smoothingAbove, smoothingBelow, upper);
    for (int y = 0; y < rows; ++y) {
        differenceAbove = difference;
        smoothingAbove = smoothing;
        difference = differenceBelow;
        smoothing = smoothingBelow;
        scharrRow(image + (y + 2) * imageStep, differenceBelow, smoothingBelow);
        scharrPairs(differenceAbove, difference, differenceBelow, smoothingAbove, smoothingBelow, lower);

        std::int32_t* out = window + y * kLanes;
        bytePairs(image + (y + 1) * imageStep, imageLower);
        const __m256i low = interpolatePairs(imageUpper[0], imageLower[0], top, bottom, imageRounding);
        const __m256i high = interpolatePairs(imageUpper[1], imageLower[1], top, bottom, imageRounding);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_srai_epi32(low, kWeightBits - 5));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + 8), _mm256_and_si256(_mm256_srai_epi32(high, kWeightBits - 5), inside));
        interpolateScharr(upper, lower, top, bottom, derivativeRounding, inside, windowX + y * kLanes);
        interpolateScharr(upper + 2, lower + 2, top, bottom, derivativeRounding, inside, windowY + y * kLanes);
        for (int k = 0; k < 2; ++k) imageUpper[k] = imageLower[k];
        for (int k = 0; k < 4; ++k) upper[k] = lower[k];
    }
}

// Sum of the 8 lanes of each of four accumulators, in 64 bits.
QUORVANE_TARGET_AVX2 inline void laneTotals(const __m256i* v, std::int64_t* totals) {
    for (int j = 0; j < 4; ++j) {
        const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v[j])),
            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v[j], 1)));
        alignas(32) std::int64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), wide);
        totals[j] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
}

QUORVANE_TARGET_AVX2 inline __m256i pack(const std::int32_t* p) {
    return _mm256_packs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)));
}

// The source window in 16 bits (every value fits: the image scaled by 32 up
// to 8160, derivatives up to 4080 in magnitude), rows of kLanes entries in
// the lane order of _mm256_packs_epi32 (columns 0-3, 8-11 | 4-7, 12-15):
// image, x and y derivatives and the derivatives' magnitudes.
QUORVANE_TARGET_AVX2 void packWindow(int rows, const std::int32_t* window, const std::int32_t* windowX,
    const std::int32_t* windowY, std::int16_t* packed, std::int16_t* packedX, std::int16_t* packedY,
    std::int16_t* magnitudeX, std::int16_t* magnitudeY) {
    for (int y = 0; y < rows; ++y) {
        const int k = y * kLanes;
        const __m256i x = pack(windowX + k);
        const __m256i yv = pack(windowY + k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packed + k), pack(window + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packedX + k), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(packedY + k), yv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(magnitudeX + k), _mm256_abs_epi16(x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(magnitudeY + k), _mm256_abs_epi16(yv));
    }
}

// The structure tensor's exact sums over the packed window: sums of x x,
// x y, y y and of |x y|.
QUORVANE_TARGET_AVX2 void tensorSums(int rows, const std::int16_t* packedX, const std::int16_t* packedY,
    const std::int16_t* magnitudeX, const std::int16_t* magnitudeY, std::int64_t* sums) {
    __m256i v[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int y = 0; y < rows; ++y) {
        const int k = y * kLanes;
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packedX + k));
        const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packedY + k));
        v[0] = _mm256_add_epi32(v[0], _mm256_madd_epi16(x, x));
        v[1] = _mm256_add_epi32(v[1], _mm256_madd_epi16(x, yv));
        v[2] = _mm256_add_epi32(v[2], _mm256_madd_epi16(yv, yv));
        v[3] = _mm256_add_epi32(v[3],
            _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudeX + k)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudeY + k))));
    }
    laneTotals(v, sums);
}

// One iteration's sums over the target window: of the difference of the
// interpolated target and the source window times the source derivatives,
// x then y, and of their magnitudes (products pairwise in 16 bits: each
// product is at most 8160 * 4080, a lane's sum of 2 per row at most
// 16 * 2 * 8160 * 4080 < 2^31).
QUORVANE_TARGET_AVX2 void targetSums(const std::uint8_t* image, std::ptrdiff_t imageStep, int rows,
    const std::int32_t* w, const std::int16_t* packed, const std::int16_t* packedX, const std::int16_t* packedY,
    const std::int16_t* magnitudeX, const std::int16_t* magnitudeY, std::int64_t* sums) {
    const __m256i top = weightPair(w[0], w[1]);
    const __m256i bottom = weightPair(w[2], w[3]);
    const __m256i rounding = _mm256_set1_epi32(1 << (kWeightBits - 5 - 1));
    __m256i v[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i upper[2], lower[2];
    bytePairs(image, upper);
    for (int y = 0; y < rows; ++y) {
        const int k = y * kLanes;
        bytePairs(image + (y + 1) * imageStep, lower);
        const __m256i low = interpolatePairs(upper[0], lower[0], top, bottom, rounding);
        const __m256i high = interpolatePairs(upper[1], lower[1], top, bottom, rounding);
        upper[0] = lower[0];
        upper[1] = lower[1];
        const __m256i value =
            _mm256_packs_epi32(_mm256_srai_epi32(low, kWeightBits - 5), _mm256_srai_epi32(high, kWeightBits - 5));
        const __m256i difference =
            _mm256_sub_epi16(value, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + k)));
        const __m256i magnitude = _mm256_abs_epi16(difference);
        v[0] = _mm256_add_epi32(
            v[0], _mm256_madd_epi16(difference, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packedX + k))));
        v[1] = _mm256_add_epi32(
            v[1], _mm256_madd_epi16(difference, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packedY + k))));
        v[2] = _mm256_add_epi32(
            v[2], _mm256_madd_epi16(magnitude, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudeX + k))));
        v[3] = _mm256_add_epi32(
            v[3], _mm256_madd_epi16(magnitude, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudeY + k))));
    }
    laneTotals(v, sums);
}

// targetProductsScalar with vectors, for windows whose reads stay in the
// buffer: the same integer products and exact sums. Products are at most
// 8160 * 4080 in magnitude, a lane's sum of two per row over at most 15
// rows below 2^30.
QUORVANE_TARGET_AVX2 void targetProducts(const std::uint8_t* image, std::ptrdiff_t imageStep, int rows,
    const std::int32_t* w, const std::int32_t* window, const std::int32_t* windowX, const std::int32_t* windowY,
    std::int32_t* productsX, std::int32_t* productsY, std::int64_t* sums) {
    const __m256i top = weightPair(w[0], w[1]);
    const __m256i bottom = weightPair(w[2], w[3]);
    const __m256i rounding = _mm256_set1_epi32(1 << (kWeightBits - 5 - 1));
    __m256i v[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i upper[2], lower[2];
    bytePairs(image, upper);
    for (int y = 0; y < rows; ++y) {
        const int k = y * kLanes;
        bytePairs(image + (y + 1) * imageStep, lower);
        for (int half = 0; half < 2; ++half) {
            const int i = k + 8 * half;
            // Columns 0-7, then 8-15; the source derivatives are zero
            // beyond the window's width, and so are the products there.
            const __m256i value =
                _mm256_srai_epi32(interpolatePairs(upper[half], lower[half], top, bottom, rounding), kWeightBits - 5);
            const __m256i difference =
                _mm256_sub_epi32(value, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + i)));
            const __m256i px =
                _mm256_mullo_epi32(difference, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windowX + i)));
            const __m256i py =
                _mm256_mullo_epi32(difference, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(windowY + i)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(productsX + i), px);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(productsY + i), py);
            v[0] = _mm256_add_epi32(v[0], px);
            v[1] = _mm256_add_epi32(v[1], py);
            v[2] = _mm256_add_epi32(v[2], _mm256_abs_epi32(px));
            v[3] = _mm256_add_epi32(v[3], _mm256_abs_epi32(py));
        }
        upper[0] = lower[0];
        upper[1] = lower[1];
    }
    laneTotals(v, sums);
}
#else
// Without AVX2 OpenCV tracks: these are never called.
void sourceWindow(const std::uint8_t*, std::ptrdiff_t, const std::int16_t*, std::ptrdiff_t, int, int,
    const std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*) {}
void sourceWindowFromImage(
    const std::uint8_t*, std::ptrdiff_t, int, int, const std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*) {}
void packWindow(int, const std::int32_t*, const std::int32_t*, const std::int32_t*, std::int16_t*, std::int16_t*,
    std::int16_t*, std::int16_t*, std::int16_t*) {}
void tensorSums(
    int, const std::int16_t*, const std::int16_t*, const std::int16_t*, const std::int16_t*, std::int64_t* sums) {
    std::fill(sums, sums + 4, 0);
}
void targetSums(const std::uint8_t*, std::ptrdiff_t, int, const std::int32_t*, const std::int16_t*, const std::int16_t*,
    const std::int16_t*, const std::int16_t*, const std::int16_t*, std::int64_t* sums) {
    std::fill(sums, sums + 4, 0);
}
void targetProducts(const std::uint8_t*, std::ptrdiff_t, int, const std::int32_t*, const std::int32_t*,
    const std::int32_t*, const std::int32_t*, std::int32_t*, std::int32_t*, std::int64_t* sums) {
    std::fill(sums, sums + 4, 0);
}
#endif

typedef float F32x4 __attribute__((vector_size(16)));

// The same two routines pixel by pixel, for windows whose vector reads would
// leave the image buffer.
void sourceWindowScalar(const std::uint8_t* image, std::ptrdiff_t imageStep, const std::int16_t* derivative,
    std::ptrdiff_t derivativeStep, int rows, int width, const std::int32_t* w, std::int32_t* window,
    std::int32_t* windowX, std::int32_t* windowY) {
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* s = image + y * imageStep;
        const std::int16_t* g = derivative + y * derivativeStep;
        for (int x = 0; x < kLanes; ++x) {
            std::int32_t value = 0, gx = 0, gy = 0;
            if (x < width) {
                value = (s[x] * w[0] + s[x + 1] * w[1] + s[x + imageStep] * w[2] + s[x + imageStep + 1] * w[3] +
                            (1 << (kWeightBits - 5 - 1))) >>
                    (kWeightBits - 5);
                const std::int16_t* p = g + 2 * x;
                gx = (p[0] * w[0] + p[2] * w[1] + p[derivativeStep] * w[2] + p[derivativeStep + 2] * w[3] +
                         (1 << (kWeightBits - 1))) >>
                    kWeightBits;
                gy = (p[1] * w[0] + p[3] * w[1] + p[derivativeStep + 1] * w[2] + p[derivativeStep + 3] * w[3] +
                         (1 << (kWeightBits - 1))) >>
                    kWeightBits;
            }
            window[y * kLanes + x] = value;
            windowX[y * kLanes + x] = gx;
            windowY[y * kLanes + x] = gy;
        }
    }
}

void targetProductsScalar(const std::uint8_t* image, std::ptrdiff_t imageStep, int rows, int width,
    const std::int32_t* w, const std::int32_t* window, const std::int32_t* windowX, const std::int32_t* windowY,
    std::int32_t* productsX, std::int32_t* productsY, std::int64_t* sums) {
    std::int64_t s[4] = {0, 0, 0, 0};
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = image + y * imageStep;
        for (int x = 0; x < kLanes; ++x) {
            std::int32_t px = 0, py = 0;
            if (x < width) {
                const std::int32_t value = (p[x] * w[0] + p[x + 1] * w[1] + p[x + imageStep] * w[2] +
                                               p[x + imageStep + 1] * w[3] + (1 << (kWeightBits - 5 - 1))) >>
                    (kWeightBits - 5);
                const std::int32_t difference = value - window[y * kLanes + x];
                px = difference * windowX[y * kLanes + x];
                py = difference * windowY[y * kLanes + x];
            }
            productsX[y * kLanes + x] = px;
            productsY[y * kLanes + x] = py;
            s[0] += px;
            s[1] += py;
            s[2] += px < 0 ? -std::int64_t{px} : px;
            s[3] += py < 0 ? -std::int64_t{py} : py;
        }
    }
    std::memcpy(sums, s, sizeof(s));
}

// Fixed-point bilinear weights of the fractional offset (a, b).
void bilinearWeights(float a, float b, std::int32_t* w) {
    w[0] = cvRound((1.f - a) * (1.f - b) * (1 << kWeightBits));
    w[1] = cvRound(a * (1.f - b) * (1 << kWeightBits));
    w[2] = cvRound((1.f - a) * b * (1 << kWeightBits));
    w[3] = (1 << kWeightBits) - w[0] - w[1] - w[2];
}

// Whether reading `bytes` bytes from each of `rows` rows from `p` stays
// inside the matrix's buffer.
// Row y of m with signed address arithmetic: a window near the image edge
// starts in the border rows around the level's ROI (y < 0), for which
// Mat::ptr's unsigned offset wraps around.
// Whether a window corner can be floored to an int: a position of a diverged
// prediction (huge or not finite) cannot, and lies outside any image anyway.
bool flooringFits(const cv::Point2f& p) { return std::abs(p.x) < 1e9f && std::abs(p.y) < 1e9f; }

template <typename T>
const T* rowAt(const cv::Mat& m, int y) {
    return reinterpret_cast<const T*>(m.data + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(m.step[0]));
}

bool readable(const cv::Mat& m, const void* p, int rows, std::size_t bytes) {
    const std::uint8_t* first = static_cast<const std::uint8_t*>(p);
    const std::uint8_t* last = first + static_cast<std::ptrdiff_t>(rows - 1) * static_cast<std::ptrdiff_t>(m.step);
    return first >= m.datastart && last + bytes <= m.datalimit;
}

// The floating-point sums of OpenCV's window routines, in its order: the
// first 8 columns of a row in four vector lanes (column l and l + 4 in lane
// l), the rest one by one into a scalar, which finally receives the lanes'
// total.
class LevelTracker {
public:
    LevelTracker(const cv::Mat& from, const cv::Mat& derivative, const cv::Mat& to, int level, int maxLevel,
        const LucasKanadeSettings& s, int maxCount, double epsilon2)
        : I_(from),
          dI_(derivative),
          J_(to),
          level_(level),
          maxLevel_(maxLevel),
          window_(s.windowSize),
          halfWindow_((s.windowSize - 1) * 0.5f, (s.windowSize - 1) * 0.5f),
          useInitialFlow_(s.useInitialFlow),
          minEigen_(static_cast<float>(s.minEigenThreshold)),
          maxCount_(maxCount),
          epsilon2_(epsilon2) {}

    void track(const cv::Point2f& source, cv::Point2f& flowed, std::uint8_t& found) {
        const int w = window_;
        cv::Point2f prevPt = source * static_cast<float>(1. / (1 << level_));
        cv::Point2f nextPt;
        if (level_ == maxLevel_) {
            nextPt = useInitialFlow_ ? flowed * static_cast<float>(1. / (1 << level_)) : prevPt;
        } else {
            nextPt = flowed * 2.f;
        }
        flowed = nextPt;

        prevPt -= halfWindow_;
        if (!flooringFits(prevPt)) {
            if (level_ == 0) found = 0;
            return;
        }
        const cv::Point2i iprevPt(cvFloor(prevPt.x), cvFloor(prevPt.y));
        if (iprevPt.x < -w || iprevPt.x >= dI_.cols || iprevPt.y < -w || iprevPt.y >= dI_.rows) {
            if (level_ == 0) found = 0;
            return;
        }
        std::int32_t weights[4];
        bilinearWeights(prevPt.x - iprevPt.x, prevPt.y - iprevPt.y, weights);

        const std::uint8_t* src = rowAt<std::uint8_t>(I_, iprevPt.y) + iprevPt.x;
        const std::int16_t* dsrc = rowAt<std::int16_t>(dI_, iprevPt.y) + 2 * iprevPt.x;
        const std::ptrdiff_t dstep = static_cast<std::ptrdiff_t>(dI_.step / sizeof(std::int16_t));
        if (derivativesFromImage(iprevPt.x, iprevPt.y, w, I_.cols, I_.rows) &&
            readable(I_, src - I_.step - 1, w + 3, kLanes + 2)) {
            sourceWindowFromImage(
                src, static_cast<std::ptrdiff_t>(I_.step), w, w, weights, window_I_, windowX_, windowY_);
        } else if (readable(I_, src, w + 1, kLanes + 1) &&
            readable(dI_, dsrc, w + 1, (2 * kLanes + 2) * sizeof(std::int16_t))) {
            sourceWindow(
                src, static_cast<std::ptrdiff_t>(I_.step), dsrc, dstep, w, w, weights, window_I_, windowX_, windowY_);
        } else {
            sourceWindowScalar(
                src, static_cast<std::ptrdiff_t>(I_.step), dsrc, dstep, w, w, weights, window_I_, windowX_, windowY_);
        }

        packWindow(w, window_I_, windowX_, windowY_, packed_, packedX_, packedY_, magnitudeX_, magnitudeY_);

        // Structure tensor.
        float iA11, iA12, iA22;
        std::int64_t tensor[4];
        tensorSums(w, packedX_, packedY_, magnitudeX_, magnitudeY_, tensor);
        if (tensor[0] <= kExactFloat && tensor[3] <= kExactFloat && tensor[2] <= kExactFloat) {
            // Every product and partial sum is an integer float represents
            // exactly: any order gives the exact totals.
            iA11 = static_cast<float>(tensor[0]);
            iA12 = static_cast<float>(tensor[1]);
            iA22 = static_cast<float>(tensor[2]);
        } else {
            orderedTensor(w, iA11, iA12, iA22);
        }
        const float A11 = iA11 * kSumScale;
        const float A12 = iA12 * kSumScale;
        const float A22 = iA22 * kSumScale;
        float D = A11 * A22 - A12 * A12;
        const float minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) / (2 * w * w);
        if (minEig < minEigen_ || D < FLT_EPSILON) {
            if (level_ == 0) found = 0;
            return;
        }
        D = 1.f / D;

        nextPt -= halfWindow_;
        cv::Point2f prevDelta;
        // Once a window's sums leave the exact float range they tend to
        // stay there: later iterations go to the products directly.
        bool ordered = false;
        for (int j = 0; j < maxCount_; ++j) {
            if (!flooringFits(nextPt)) {
                if (level_ == 0) found = 0;
                break;
            }
            const cv::Point2i inextPt(cvFloor(nextPt.x), cvFloor(nextPt.y));
            if (inextPt.x < -w || inextPt.x >= J_.cols || inextPt.y < -w || inextPt.y >= J_.rows) {
                if (level_ == 0) found = 0;
                break;
            }
            bilinearWeights(nextPt.x - inextPt.x, nextPt.y - inextPt.y, weights);
            const std::uint8_t* jsrc = rowAt<std::uint8_t>(J_, inextPt.y) + inextPt.x;
            std::int64_t sums[4];
            const std::ptrdiff_t jstep = static_cast<std::ptrdiff_t>(J_.step);
            const bool vectors = readable(J_, jsrc, w + 1, kLanes + 1);
            // Whether productsX_ and productsY_ hold this iteration's
            // products.
            bool products = true;
            if (!vectors) {
                targetProductsScalar(
                    jsrc, jstep, w, w, weights, window_I_, windowX_, windowY_, productsX_, productsY_, sums);
            } else if (ordered) {
                targetProducts(jsrc, jstep, w, weights, window_I_, windowX_, windowY_, productsX_, productsY_, sums);
            } else {
                targetSums(jsrc, jstep, w, weights, packed_, packedX_, packedY_, magnitudeX_, magnitudeY_, sums);
                products = false;
            }
            float ib1, ib2;
            if (sums[2] <= kExactFloat && sums[3] <= kExactFloat) {
                // Every partial sum is an integer float represents exactly:
                // any order gives the exact total.
                ib1 = static_cast<float>(sums[0]);
                ib2 = static_cast<float>(sums[1]);
            } else {
                if (!products) {
                    targetProducts(
                        jsrc, jstep, w, weights, window_I_, windowX_, windowY_, productsX_, productsY_, sums);
                }
                ordered = true;
                orderedSums(w, ib1, ib2);
            }
            const float b1 = ib1 * kSumScale;
            const float b2 = ib2 * kSumScale;
            const cv::Point2f delta(
                static_cast<float>((A12 * b2 - A22 * b1) * D), static_cast<float>((A12 * b1 - A11 * b2) * D));
            nextPt += delta;
            flowed = nextPt + halfWindow_;
            if (delta.ddot(delta) <= epsilon2_) break;
            if (j > 0 && std::abs(delta.x + prevDelta.x) < 0.01 && std::abs(delta.y + prevDelta.y) < 0.01) {
                flowed -= delta * 0.5f;
                break;
            }
            prevDelta = delta;
        }

        // OpenCV's final check when it measures the error: the window must
        // still lie in the target level.
        if (found && level_ == 0) {
            const cv::Point2f last = flowed - halfWindow_;
            if (!flooringFits(last)) {
                found = 0;
                return;
            }
            const cv::Point2i ilast(cvFloor(last.x), cvFloor(last.y));
            if (ilast.x < -w || ilast.x >= J_.cols || ilast.y < -w || ilast.y >= J_.rows) found = 0;
        }
    }

    // Asks the memory system early for the rows that track() will read for
    // this point: the source image and derivative windows and the target
    // window at its first position. Prefetches never fault, and the
    // addresses stay inside the level buffers. Inlined, since a function
    // that only prefetches counts as free of effects and its calls vanish.
    __attribute__((always_inline)) void prefetch(const cv::Point2f& source, const cv::Point2f& flowed) const {
        const float scale = static_cast<float>(1. / (1 << level_));
        const cv::Point2f prevPt = source * scale - halfWindow_;
        const cv::Point2f nextPt =
            (level_ == maxLevel_ ? (useInitialFlow_ ? flowed * scale : source * scale) : flowed * 2.f) - halfWindow_;
        const int w = window_;
        if (std::abs(prevPt.x) < 1e6f && std::abs(prevPt.y) < 1e6f &&
            derivativesFromImage(cvFloor(prevPt.x), cvFloor(prevPt.y), w, I_.cols, I_.rows)) {
            // The derivatives come from the image rows around the window.
            prefetchRows(I_, prevPt - cv::Point2f(1.f, 1.f), kLanes + 2, w + 3);
        } else {
            prefetchRows(I_, prevPt, kLanes + 1, w + 1);
            prefetchRows(dI_, prevPt, (2 * kLanes + 2) * static_cast<int>(sizeof(std::int16_t)), w + 1);
        }
        prefetchRows(J_, nextPt, kLanes + 1, w + 1);
    }

private:
    // Prefetches `bytes` bytes from each of `rows` rows from p on.
    __attribute__((always_inline)) void prefetchRows(
        const cv::Mat& m, const cv::Point2f& p, int bytes, int rows) const {
        if (!(std::abs(p.x) < 1e6f && std::abs(p.y) < 1e6f)) return;
        const int w = window_;
        const int x = std::min(std::max(cvFloor(p.x), -w), m.cols);
        const int y = std::min(std::max(cvFloor(p.y), -w), m.rows);
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m.datastart);
        const std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(m.datalimit);
        const std::intptr_t step = static_cast<std::intptr_t>(m.step);
        const std::uintptr_t first =
            reinterpret_cast<std::uintptr_t>(m.data) + y * step + x * static_cast<std::intptr_t>(m.elemSize());
        const std::uintptr_t last = first + (rows - 1) * step;
        if (step > 0 && first >= start && last + bytes <= limit) {
            for (std::uintptr_t a = first; a <= last; a += step) {
                __builtin_prefetch(reinterpret_cast<const void*>(a));
                __builtin_prefetch(reinterpret_cast<const void*>(a + bytes - 1));
            }
            return;
        }
        for (int r = 0; r < rows; ++r) {
            const std::uintptr_t a = first + r * step;
            if (a < start || a + bytes > limit) continue;
            __builtin_prefetch(reinterpret_cast<const void*>(a));
            __builtin_prefetch(reinterpret_cast<const void*>(a + bytes - 1));
        }
    }

    // OpenCV's horizontal sum of four lanes.
    static float laneSum(const F32x4& v) { return (v[0] + v[2]) + (v[1] + v[3]); }

    // The structure tensor's sums in OpenCV's order of floating-point
    // additions.
    void orderedTensor(int w, float& iA11, float& iA12, float& iA22) const {
        F32x4 l11 = F32x4{}, l12 = F32x4{}, l22 = F32x4{};
        iA11 = 0;
        iA12 = 0;
        iA22 = 0;
        for (int y = 0; y < w; ++y) {
            const std::int32_t* gx = windowX_ + y * kLanes;
            const std::int32_t* gy = windowY_ + y * kLanes;
            for (int half = 0; half < 2; ++half) {
                const F32x4 fx = {static_cast<float>(gx[4 * half]), static_cast<float>(gx[4 * half + 1]),
                    static_cast<float>(gx[4 * half + 2]), static_cast<float>(gx[4 * half + 3])};
                const F32x4 fy = {static_cast<float>(gy[4 * half]), static_cast<float>(gy[4 * half + 1]),
                    static_cast<float>(gy[4 * half + 2]), static_cast<float>(gy[4 * half + 3])};
                l22 = fy * fy + l22;
                l12 = fx * fy + l12;
                l11 = fx * fx + l11;
            }
            for (int x = kMinWindow; x < w; ++x) {
                const int ix = gx[x], iy = gy[x];
                iA11 += static_cast<float>(ix * ix);
                iA12 += static_cast<float>(ix * iy);
                iA22 += static_cast<float>(iy * iy);
            }
        }
        iA11 += laneSum(l11);
        iA12 += laneSum(l12);
        iA22 += laneSum(l22);
    }

    // The iteration's sums in OpenCV's order of floating-point additions.
    void orderedSums(int w, float& ib1, float& ib2) const {
        F32x4 qb0 = F32x4{}, qb1 = F32x4{};
        float s1 = 0, s2 = 0;
        for (int y = 0; y < w; ++y) {
            const std::int32_t* px = productsX_ + y * kLanes;
            const std::int32_t* py = productsY_ + y * kLanes;
            qb0 += F32x4{static_cast<float>(px[0] + px[4]), static_cast<float>(py[0] + py[4]),
                static_cast<float>(px[1] + px[5]), static_cast<float>(py[1] + py[5])};
            qb1 += F32x4{static_cast<float>(px[2] + px[6]), static_cast<float>(py[2] + py[6]),
                static_cast<float>(px[3] + px[7]), static_cast<float>(py[3] + py[7])};
            for (int x = kMinWindow; x < w; ++x) {
                s1 += static_cast<float>(px[x]);
                s2 += static_cast<float>(py[x]);
            }
        }
        const F32x4 total = qb0 + qb1;
        ib1 = s1 + ((total[0] + 0.f) + (total[2] + 0.f));
        ib2 = s2 + ((total[1] + 0.f) + (total[3] + 0.f));
    }

    const cv::Mat& I_;
    const cv::Mat& dI_;
    const cv::Mat& J_;
    const int level_;
    const int maxLevel_;
    const int window_;
    const cv::Point2f halfWindow_;
    const bool useInitialFlow_;
    const float minEigen_;
    const int maxCount_;
    const double epsilon2_;

    std::int32_t window_I_[kLanes * kLanes];
    std::int32_t windowX_[kLanes * kLanes];
    std::int32_t windowY_[kLanes * kLanes];
    std::int32_t productsX_[kLanes * kLanes];
    std::int32_t productsY_[kLanes * kLanes];
    // The window in 16 bits (see packWindow).
    std::int16_t packed_[kLanes * kLanes];
    std::int16_t packedX_[kLanes * kLanes];
    std::int16_t packedY_[kLanes * kLanes];
    std::int16_t magnitudeX_[kLanes * kLanes];
    std::int16_t magnitudeY_[kLanes * kLanes];
};

// Levels of a pyramid with derivatives; -1 when it is not one.
int derivativeLevels(const std::vector<cv::Mat>& pyramid) {
    if (pyramid.size() < 2 || pyramid.size() % 2 != 0) return -1;
    for (std::size_t k = 0; k < pyramid.size(); k += 2) {
        if (pyramid[k].type() != CV_8UC1 || pyramid[k + 1].type() != CV_16SC2) return -1;
        if (pyramid[k].size() != pyramid[k + 1].size()) return -1;
    }
    return static_cast<int>(pyramid.size() / 2) - 1;
}

// Whether a level has the window's margin of border around it.
bool hasBorder(const cv::Mat& m, int window) {
    cv::Size whole;
    cv::Point offset;
    m.locateROI(whole, offset);
    return offset.x >= window && offset.y >= window && offset.x + m.cols + window <= whole.width &&
        offset.y + m.rows + window <= whole.height;
}

// The indices of the points by band of kBandRows rows of their source
// position (positions outside the image or not finite last), in their order
// within a band: a counting sort.
constexpr int kBandRows = 16;
constexpr int kBands = 256;

void bandOrder(const cv::Point2f* points, std::size_t count, std::vector<std::uint32_t>& order,
    std::vector<std::uint32_t>& bandStart) {
    order.resize(count);
    bandStart.assign(kBands + 1, 0);
    auto band = [&](std::size_t i) {
        const float y = points[i].y;
        return y >= 0 && y < static_cast<float>(kBandRows * (kBands - 1)) ? static_cast<int>(y) / kBandRows
                                                                          : kBands - 1;
    };
    for (std::size_t i = 0; i < count; ++i) ++bandStart[band(i) + 1];
    for (int b = 0; b < kBands; ++b) bandStart[b + 1] += bandStart[b];
    for (std::size_t i = 0; i < count; ++i) order[bandStart[band(i)]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

bool lucasKanadeSupports(
    const std::vector<cv::Mat>& from, const std::vector<cv::Mat>& to, const LucasKanadeSettings& settings) {
    util::sanitizerReads(from.data(), from.size() * sizeof(cv::Mat));
    util::sanitizerReads(to.data(), to.size() * sizeof(cv::Mat));
    const int w = settings.windowSize;
    if (util::kernelLevel() < util::KernelLevel::AVX2 || w < kMinWindow || w > kMaxWindow || settings.maxLevel < 0)
        return false;
    const int levelsFrom = derivativeLevels(from);
    const int levelsTo = derivativeLevels(to);
    if (levelsFrom < 0 || levelsTo < 0) return false;
    const int maxLevel = std::min({settings.maxLevel, levelsFrom, levelsTo});
    for (int level = 0; level <= maxLevel; ++level) {
        const cv::Mat& a = from[2 * level];
        const cv::Mat& b = to[2 * level];
        if (a.size() != b.size()) return false;
        if (!hasBorder(a, w) || !hasBorder(from[2 * level + 1], w) || !hasBorder(b, w)) return false;
    }
    return true;
}

void trackLucasKanade(const std::vector<cv::Mat>& from, const std::vector<cv::Mat>& to, const cv::Point2f* points,
    cv::Point2f* flowed, std::uint8_t* found, std::size_t count, const LucasKanadeSettings& settings) {
    // The levels are the pyramid builder's, which reported its input.
    util::sanitizerReads(from.data(), from.size() * sizeof(cv::Mat));
    util::sanitizerReads(to.data(), to.size() * sizeof(cv::Mat));
    util::sanitizerReads(points, count * sizeof(cv::Point2f));
    util::sanitizerWrites(flowed, count * sizeof(cv::Point2f));
    util::sanitizerWrites(found, count);
    const int maxLevel = std::min({settings.maxLevel, derivativeLevels(from), derivativeLevels(to)});
    const int maxCount = std::min(std::max(settings.maxIterations, 0), 100);
    const double epsilon = std::min(std::max(settings.epsilon, 0.), 10.);
    std::fill(found, found + count, std::uint8_t{1});
    // The points in bands of rows from the top: neighbouring windows share
    // cache lines and pages. Each point's result is its own, so the order
    // changes nothing else.
    static thread_local std::vector<std::uint32_t> order, bandStart;
    bandOrder(points, count, order, bandStart);
    for (int level = maxLevel; level >= 0; --level) {
        LevelTracker tracker(from[2 * level], from[2 * level + 1], to[2 * level], level, maxLevel, settings, maxCount,
            epsilon * epsilon);
        for (std::size_t k = 0; k < count; ++k) {
            if (k + kPrefetchAhead < count) {
                const std::uint32_t j = order[k + kPrefetchAhead];
                tracker.prefetch(points[j], flowed[j]);
            }
            const std::uint32_t i = order[k];
            tracker.track(points[i], flowed[i], found[i]);
        }
    }
}

}  // namespace tracker
