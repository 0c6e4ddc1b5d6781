#include "tracker/kernels/flow_pyramid.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "util/sanitizer_ranges.hpp"
#include "util/simd.hpp"

#if defined(QUORVANE_SIMD_AVX2)
#include <immintrin.h>
#endif

namespace tracker {
namespace {

// Reflect-101 index (..., 2, 1 | 0, 1, ..., n - 1 | n - 2, ...) of p.
inline int reflect101(int p, int length) {
    if (static_cast<unsigned>(p) < static_cast<unsigned>(length)) return p;
    const int once = p < 0 ? -p : 2 * length - 2 - p;
    if (static_cast<unsigned>(once) < static_cast<unsigned>(length)) return once;
    return cv::borderInterpolate(p, length, cv::BORDER_REFLECT_101);
}

// scharrColumns of the first or the last column x (of at least 2), whose
// neighbours both mirror to column n: no x derivative.
inline void scharrEdge(
    const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below, int x, int n, std::int16_t* out) {
    static_cast<void>(here);
    out[2 * x] = 0;
    out[2 * x + 1] = static_cast<std::int16_t>(6 * (below[n] - above[n]) + 10 * (below[x] - above[x]));
}

// Scharr derivatives of columns [x0, x1) of a row of `cols` pixels, from the
// row and its upper and lower neighbours, as (x, y) pairs: the 3-10-3
// smoothing across the difference of the neighbours. The outermost columns
// mirror their inner neighbours.
void scharrColumns(const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below, int cols, int x0,
    int x1, std::int16_t* out) {
    for (int x = x0; x < x1; ++x) {
        if ((x == 0 || x == cols - 1) && cols > 1) {
            scharrEdge(above, here, below, x, x == 0 ? 1 : cols - 2, out);
            continue;
        }
        const int l = x > 0 ? x - 1 : (cols > 1 ? 1 : 0);
        const int r = x < cols - 1 ? x + 1 : (cols > 1 ? cols - 2 : 0);
        const int smoothL = 3 * (above[l] + below[l]) + 10 * here[l];
        const int smoothR = 3 * (above[r] + below[r]) + 10 * here[r];
        const int differenceL = below[l] - above[l];
        const int difference = below[x] - above[x];
        const int differenceR = below[r] - above[r];
        out[2 * x] = static_cast<std::int16_t>(smoothR - smoothL);
        out[2 * x + 1] = static_cast<std::int16_t>(3 * (differenceL + differenceR) + 10 * difference);
    }
}

// Horizontal pass of the 1-4-6-4-1 down-sampling: out[x] for x in [x0, x1)
// from the source row of `cols` pixels around column 2x, mirrored at the
// ends.
void pyrDownRow(const std::uint8_t* s, int cols, int x0, int x1, std::uint16_t* out) {
    for (int x = x0; x < x1; ++x) {
        const int c = 2 * x;
        if (c == 0 && cols >= 3) {
            out[0] = static_cast<std::uint16_t>(2 * s[2] + 8 * s[1] + 6 * s[0]);  // s[-2] = s[2], s[-1] = s[1]
        } else if (c >= 2 && c + 2 < cols) {
            out[x] = static_cast<std::uint16_t>(s[c - 2] + 4 * (s[c - 1] + s[c + 1]) + 6 * s[c] + s[c + 2]);
        } else {
            out[x] = static_cast<std::uint16_t>(s[reflect101(c - 2, cols)] +
                4 * (s[reflect101(c - 1, cols)] + s[reflect101(c + 1, cols)]) + 6 * s[reflect101(c, cols)] +
                s[reflect101(c + 2, cols)]);
        }
    }
}

// Vertical pass of the down-sampling with the final rounding shift: columns
// [x0, x1) from five horizontal-pass rows.
void pyrDownColumns(const std::uint16_t* const* r, int x0, int x1, std::uint8_t* out) {
    for (int x = x0; x < x1; ++x) {
        const int sum = r[0][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x] + r[4][x];
        out[x] = static_cast<std::uint8_t>((sum + 128) >> 8);
    }
}

#if defined(QUORVANE_SIMD_AVX2)
QUORVANE_TARGET_AVX2 inline __m256i load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Weighted sums of byte pairs (p[i], q[i]) of 32 columns, as 16-bit values
// of columns 0-7 | 16-23 (first) and 8-15 | 24-31 (second).
QUORVANE_TARGET_AVX2 inline void pairSums(__m256i p, __m256i q, __m256i weights, __m256i& first, __m256i& second) {
    first = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(p, q), weights);
    second = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(p, q), weights);
}

// scharrColumns for the 32 columns from x on, from byte pairs times weight
// pairs: x = 3 (a + c) and 10 b right minus left, y = 3 (c - a) left and
// right and 10 (c - a) in the middle (a above, b here, c below).
QUORVANE_TARGET_AVX2 inline void scharrBlock(
    const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below, int x, std::int16_t* out) {
    const __m256i plusThree = _mm256_set1_epi16(0x0303);
    const __m256i threeMinusThree = _mm256_set1_epi16(static_cast<short>(0xFD03));
    const __m256i tenMinusTen = _mm256_set1_epi16(static_cast<short>(0xF60A));
    const __m256i aL = load32(above + x - 1), a = load32(above + x), aR = load32(above + x + 1);
    const __m256i bL = load32(here + x - 1), bR = load32(here + x + 1);
    const __m256i cL = load32(below + x - 1), c = load32(below + x), cR = load32(below + x + 1);
    // At most 16 * 255 in magnitude: no saturation.
    __m256i right0, right1, left0, left1, middle0, middle1;
    pairSums(aR, cR, plusThree, right0, right1);
    pairSums(aL, cL, plusThree, left0, left1);
    pairSums(bR, bL, tenMinusTen, middle0, middle1);
    const __m256i dx0 = _mm256_add_epi16(_mm256_sub_epi16(right0, left0), middle0);
    const __m256i dx1 = _mm256_add_epi16(_mm256_sub_epi16(right1, left1), middle1);
    pairSums(cL, aL, threeMinusThree, left0, left1);
    pairSums(cR, aR, threeMinusThree, right0, right1);
    pairSums(c, a, tenMinusTen, middle0, middle1);
    const __m256i dy0 = _mm256_add_epi16(_mm256_add_epi16(left0, right0), middle0);
    const __m256i dy1 = _mm256_add_epi16(_mm256_add_epi16(left1, right1), middle1);
    // (x, y) pairs of columns 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27 and
    // 12-15 | 28-31.
    const __m256i p0 = _mm256_unpacklo_epi16(dx0, dy0);
    const __m256i p1 = _mm256_unpackhi_epi16(dx0, dy0);
    const __m256i p2 = _mm256_unpacklo_epi16(dx1, dy1);
    const __m256i p3 = _mm256_unpackhi_epi16(dx1, dy1);
    __m256i* d = reinterpret_cast<__m256i*>(out + 2 * x);
    _mm256_storeu_si256(d, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(d + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(d + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(d + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// scharrColumns for columns [x0, x1) of a row of `cols` (at least 34)
// pixels: the outermost columns one by one, the others 32 at a time (a
// block may reach past x1 or overlap the one before: the same values).
QUORVANE_TARGET_AVX2 void scharrRangeAvx2(const std::uint8_t* above, const std::uint8_t* here,
    const std::uint8_t* below, int cols, int x0, int x1, std::int16_t* out) {
    if (x0 == 0) {
        scharrEdge(above, here, below, 0, 1, out);
        x0 = 1;
    }
    if (x1 == cols) {
        scharrEdge(above, here, below, cols - 1, cols - 2, out);
        x1 = cols - 1;
    }
    for (int x = x0; x < x1; x += 32) scharrBlock(above, here, below, std::min(x, cols - 33), out);
}

// pyrDownRow for 16 outputs at a time from output 1 on, as far as all reads
// stay inside the row; returns the first output not done (1 when the row is
// too short for a vector). Byte pairs times
// weight pairs: (s[c-2], s[c-1]) by (1, 4), (s[c], s[c+1]) by (6, 4) and
// (s[c+2], s[c+3]) by (1, 0).
QUORVANE_TARGET_AVX2 int pyrDownRowAvx2(const std::uint8_t* s, int cols, int outputs, std::uint16_t* out) {
    const __m256i outer = _mm256_set1_epi16(0x0401);
    const __m256i centre = _mm256_set1_epi16(0x0406);
    const __m256i last = _mm256_set1_epi16(0x0001);
    // The last block that reads inside the row; it overlaps the one before.
    const int end = std::min(outputs - 16, (cols - 34) / 2);
    if (end < 1) return 1;
    for (int x = 1;; x += 16) {
        x = std::min(x, end);
        const std::uint8_t* p = s + 2 * x - 2;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
        const __m256i sum =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(a, outer), _mm256_maddubs_epi16(b, centre)),
                _mm256_maddubs_epi16(c, last));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
        if (x == end) return end + 16;
    }
}

QUORVANE_TARGET_AVX2 inline __m256i load(const std::uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QUORVANE_TARGET_AVX2 inline __m256i pyrDownSum(const std::uint16_t* const* r, int x) {
    // At most 256 * 255 + 128: exact in unsigned 16 bits.
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(load(r[0] + x), load(r[4] + x)),
                                             _mm256_slli_epi16(_mm256_add_epi16(load(r[1] + x), load(r[3] + x)), 2)),
        _mm256_add_epi16(_mm256_mullo_epi16(load(r[2] + x), _mm256_set1_epi16(6)), _mm256_set1_epi16(128)));
    return _mm256_srli_epi16(sum, 8);
}

// pyrDownColumns for 32 columns at a time; returns the first column not
// done (0 when the row is too short for a vector).
QUORVANE_TARGET_AVX2 int pyrDownColumnsAvx2(const std::uint16_t* const* r, int outputs, std::uint8_t* out) {
    if (outputs < 32) return 0;
    // The last block overlaps the one before it.
    for (int x = 0;; x += 32) {
        x = std::min(x, outputs - 32);
        const __m256i packed = _mm256_packus_epi16(pyrDownSum(r, x), pyrDownSum(r, x + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(packed, 0xD8));
        if (x == outputs - 32) return outputs;
    }
}
#endif

#if defined(QUORVANE_SIMD_AVX2)
// The left and right reflect-101 border columns of the region's rows, for
// borders of 8 to 16 columns and regions of at least 17: the mirrored bytes
// come from one 16-byte load each, reversed by a byte shuffle, and are
// stored as two overlapping 8-byte halves, so nothing outside the border is
// written.
QUORVANE_TARGET_AVX2 void reflectColumnsAvx2(cv::Mat& whole, const cv::Rect& region) {
    const int left = region.x;
    const int right = region.x + region.width;
    const int rightWidth = whole.cols - right;
    // Border byte j (left) takes loaded byte left - 1 - j; right border byte
    // k takes loaded byte 15 - k (load from right - 17).
    alignas(16) std::int8_t leftFirst[16], leftLast[16], rightFirst[16], rightLast[16];
    for (int i = 0; i < 16; ++i) {
        leftFirst[i] = static_cast<std::int8_t>(i < 8 ? left - 1 - i : -1);
        leftLast[i] = static_cast<std::int8_t>(i < 8 ? 7 - i : -1);
        rightFirst[i] = static_cast<std::int8_t>(i < 8 ? 15 - i : -1);
        rightLast[i] = static_cast<std::int8_t>(i < 8 ? 23 - rightWidth - i : -1);
    }
    const __m128i lf = _mm_load_si128(reinterpret_cast<const __m128i*>(leftFirst));
    const __m128i ll = _mm_load_si128(reinterpret_cast<const __m128i*>(leftLast));
    const __m128i rf = _mm_load_si128(reinterpret_cast<const __m128i*>(rightFirst));
    const __m128i rl = _mm_load_si128(reinterpret_cast<const __m128i*>(rightLast));
    for (int y = region.y; y < region.y + region.height; ++y) {
        std::uint8_t* row = whole.ptr<std::uint8_t>(y);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + left + 1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + right - 17));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_shuffle_epi8(a, lf));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + left - 8), _mm_shuffle_epi8(a, ll));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + right), _mm_shuffle_epi8(b, rf));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + right + rightWidth - 8), _mm_shuffle_epi8(b, rl));
    }
}
#else
void reflectColumnsAvx2(cv::Mat&, const cv::Rect&) {}
#endif

// The reflect-101 border of `whole` around `region`, whose pixels are set.
void fillReflectBorder(cv::Mat& whole, const cv::Rect& region, std::vector<int>& columns, bool vectorised) {
    const int width = whole.cols;
    const int left = region.x;
    const int right = region.x + region.width;
    const int rightWidth = width - right;
    if (vectorised && left >= 8 && left <= 16 && rightWidth >= 8 && rightWidth <= 16 && region.width >= 17) {
        reflectColumnsAvx2(whole, region);
    } else if (region.width > std::max(left, rightWidth)) {
        // One reflection reaches every border column.
        for (int y = region.y; y < region.y + region.height; ++y) {
            std::uint8_t* row = whole.ptr<std::uint8_t>(y);
            for (int k = 0; k < left; ++k) row[left - 1 - k] = row[left + 1 + k];
            for (int k = 0; k < rightWidth; ++k) row[right + k] = row[right - 2 - k];
        }
    } else {
        columns.resize(static_cast<std::size_t>(width));
        for (int i = 0; i < left; ++i) columns[i] = left + reflect101(i - left, region.width);
        for (int i = right; i < width; ++i) columns[i] = left + reflect101(i - left, region.width);
        for (int y = region.y; y < region.y + region.height; ++y) {
            std::uint8_t* row = whole.ptr<std::uint8_t>(y);
            for (int i = 0; i < left; ++i) row[i] = row[columns[i]];
            for (int i = right; i < width; ++i) row[i] = row[columns[i]];
        }
    }
    for (int y = 0; y < whole.rows; ++y) {
        if (y >= region.y && y < region.y + region.height) continue;
        const int source = region.y + reflect101(y - region.y, region.height);
        std::memcpy(whole.ptr(y), whole.ptr(source), static_cast<std::size_t>(width));
    }
}

// Zeros around `region` of `whole`: in a continuous buffer the right border
// of one row and the left border of the next are one run.
void zeroBorder(cv::Mat& whole, const cv::Rect& region) {
    const std::size_t element = whole.elemSize();
    const std::size_t rowBytes = static_cast<std::size_t>(whole.cols) * element;
    const std::size_t left = static_cast<std::size_t>(region.x) * element;
    const std::size_t right = static_cast<std::size_t>(region.x + region.width) * element;
    const int bottom = region.y + region.height;
    if (whole.isContinuous()) {
        std::uint8_t* data = whole.data;
        std::memset(data, 0, static_cast<std::size_t>(region.y) * rowBytes + left);
        const std::size_t run = rowBytes - right + left;
        for (int y = region.y; y + 1 < bottom; ++y) {
            std::uint8_t* p = data + static_cast<std::size_t>(y) * rowBytes + right;
            if (run < 16 || run > 256) {
                std::memset(p, 0, run);
                continue;
            }
            // Short runs without a call: 16-byte stores, the last overlapping.
            static constexpr std::uint8_t kZeros[16] = {};
            for (std::size_t i = 0; i + 16 < run; i += 16) std::memcpy(p + i, kZeros, 16);
            std::memcpy(p + run - 16, kZeros, 16);
        }
        std::memset(data + static_cast<std::size_t>(bottom - 1) * rowBytes + right, 0,
            rowBytes - right + static_cast<std::size_t>(whole.rows - bottom) * rowBytes);
        return;
    }
    for (int y = 0; y < whole.rows; ++y) {
        std::uint8_t* row = whole.ptr(y);
        if (y < region.y || y >= bottom) {
            std::memset(row, 0, rowBytes);
        } else {
            std::memset(row, 0, left);
            std::memset(row + right, 0, rowBytes - right);
        }
    }
}

}  // namespace

void FlowPyramidBuilder::derivativeRegion(
    const cv::Mat& source, cv::Mat& destination, int y0, int y1, int x0, int x1) const {
    const int rows = source.rows;
    const int cols = source.cols;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* above = source.ptr<std::uint8_t>(y > 0 ? y - 1 : (rows > 1 ? 1 : 0));
        const std::uint8_t* here = source.ptr<std::uint8_t>(y);
        const std::uint8_t* below = source.ptr<std::uint8_t>(y < rows - 1 ? y + 1 : (rows > 1 ? rows - 2 : 0));
        std::int16_t* out = destination.ptr<std::int16_t>(y);
#if defined(QUORVANE_SIMD_AVX2)
        if (avx2_ && cols >= 34) {
            scharrRangeAvx2(above, here, below, cols, x0, x1, out);
            continue;
        }
#endif
        scharrColumns(above, here, below, cols, x0, x1, out);
    }
}

void FlowPyramidBuilder::computeMissing(LazyLevel& level, const std::uint64_t* need) const {
    const int rows = level.image.rows;
    for (int y = 0; y < rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(level.words);
        std::uint64_t* done = level.done.data() + row;
        for (int w = 0; w < level.words; ++w) {
            std::uint64_t missing = (need ? need[row + static_cast<std::size_t>(w)] : ~std::uint64_t{0}) & ~done[w];
            if (!missing) continue;
            done[w] |= missing;
            // Each run of missing blocks at once.
            while (missing) {
                const int first = __builtin_ctzll(missing);
                const std::uint64_t shifted = missing >> first;
                const int length = shifted == ~std::uint64_t{0} ? 64 - first : __builtin_ctzll(~shifted);
                const int x0 = (64 * w + first) * kBlockColumns;
                if (x0 >= level.image.cols) break;
                derivativeRegion(level.image, level.derivative, y, y + 1, x0,
                    std::min(level.image.cols, x0 + length * kBlockColumns));
                missing = first + length >= 64 ? 0 : missing & (~std::uint64_t{0} << (first + length));
            }
        }
    }
}

void FlowPyramidBuilder::derivativesAround(const cv::Point2f* points, std::size_t count, int window) const {
    derivativesFor(points, count, window, false);
}

void FlowPyramidBuilder::derivativesNearEdges(const cv::Point2f* points, std::size_t count, int window) const {
    derivativesFor(points, count, window, true);
}

void FlowPyramidBuilder::derivativesFor(
    const cv::Point2f* points, std::size_t count, int window, bool edgesOnly) const {
    util::sanitizerWrites(const_cast<FlowPyramidBuilder*>(this), sizeof(*this));
    util::sanitizerReads(points, count * sizeof(cv::Point2f));
    const float halfWindow = static_cast<float>(window - 1) * 0.5f;
    for (std::size_t k = 0; k < lazy_.size(); ++k) {
        LazyLevel& level = lazy_[k];
        if (level.done.empty()) continue;
        const float scale = static_cast<float>(1. / (1 << k));
        const int cols = level.image.cols, rows = level.image.rows;
        need_.assign(level.done.size(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const cv::Point2f corner = points[i] * scale - cv::Point2f(halfWindow, halfWindow);
            if (!(std::abs(corner.x) < 1e6f && std::abs(corner.y) < 1e6f)) {
                completeDerivatives();
                return;
            }
            // The window's rows and columns and one more (bilinear
            // interpolation), with a pixel to spare on each side.
            const int x = cvFloor(corner.x), y = cvFloor(corner.y);
            if (edgesOnly && derivativesFromImage(x, y, window, cols, rows)) continue;
            const int x0 = std::max(0, x - 1), x1 = std::min(cols - 1, x + window + 1);
            const int y0 = std::max(0, y - 1), y1 = std::min(rows - 1, y + window + 1);
            if (x0 > x1 || y0 > y1) continue;
            for (int b = x0 / kBlockColumns; b <= x1 / kBlockColumns; ++b) {
                std::uint64_t* column = need_.data() + b / 64;
                const std::uint64_t bit = std::uint64_t{1} << (b % 64);
                for (int r = y0; r <= y1; ++r) column[static_cast<std::size_t>(r) * level.words] |= bit;
            }
        }
        computeMissing(level, need_.data());
    }
}

void FlowPyramidBuilder::completeDerivatives(std::size_t firstLevel) const {
    util::sanitizerWrites(const_cast<FlowPyramidBuilder*>(this), sizeof(*this));
    for (std::size_t k = firstLevel; k < lazy_.size(); ++k) {
        LazyLevel& level = lazy_[k];
        if (!level.done.empty()) computeMissing(level, nullptr);
    }
}

int FlowPyramidBuilder::build(
    const cv::Mat& image, int window, int maxLevel, bool withDerivatives, std::vector<cv::Mat>& levels, bool lazy) {
    util::sanitizerWrites(this, sizeof(*this));
    util::sanitizerWrites(&levels, sizeof(levels));
    util::sanitizerReads(image);
    // Tiles left from an earlier build are not this image's.
    for (LazyLevel& level : lazy_) level.done.clear();
    lazy = lazy && withDerivatives;
    if (image.type() != CV_8UC1 || image.dims != 2 || image.empty() || window <= 2 || maxLevel < 0) {
        // A level 0 left from an earlier input must not be written into.
        levels.clear();
        return cv::buildOpticalFlowPyramid(image, levels, cv::Size(window, window), maxLevel, withDerivatives,
            cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    }
    avx2_ = util::kernelLevel() >= util::KernelLevel::AVX2;
    // The top level: the last whose half-size successor is still larger
    // than the window.
    int top = 0;
    for (cv::Size size = image.size(); top < maxLevel; ++top) {
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        if (size.width <= window || size.height <= window) break;
    }
    const int stride = withDerivatives ? 2 : 1;
    levels.resize(static_cast<std::size_t>(top + 1) * stride);
    if (images_.size() < static_cast<std::size_t>(top + 1)) {
        images_.resize(top + 1);
        derivatives_.resize(top + 1);
        zeroedData_.resize(top + 1, nullptr);
        zeroedRegion_.resize(top + 1);
    }
    if (lazy && lazy_.size() < static_cast<std::size_t>(top + 1)) lazy_.resize(static_cast<std::size_t>(top + 1));

    // Level 0: the input itself when it is a region with room for the
    // window around it; otherwise a copy with the border, for which a region
    // of a larger image brings the pixels around it as far as they go.
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    const bool region = image.isSubmatrix();
    if (region && offset.x >= window && offset.y >= window && offset.x + image.cols + window <= whole.width &&
        offset.y + image.rows + window <= whole.height) {
        levels[0] = image;
    } else {
        const int up = region ? std::min(offset.y, window) : 0;
        const int down = region ? std::min(whole.height - image.rows - offset.y, window) : 0;
        const int left = region ? std::min(offset.x, window) : 0;
        const int right = region ? std::min(whole.width - image.cols - offset.x, window) : 0;
        cv::Mat source = image;
        source.adjustROI(up, down, left, right);
        cv::Mat& buffer = images_[0];
        buffer.create(image.rows + 2 * window, image.cols + 2 * window, CV_8UC1);
        const cv::Rect inside(window - left, window - up, source.cols, source.rows);
        for (int y = 0; y < source.rows; ++y) {
            std::memcpy(buffer.ptr(inside.y + y) + inside.x, source.ptr(y), static_cast<std::size_t>(source.cols));
        }
        fillReflectBorder(buffer, inside, columns_, avx2_);
        levels[0] = buffer(cv::Rect(window, window, image.cols, image.rows));
    }

    cv::Size size = image.size();
    for (int level = 0; level <= top; ++level) {
        if (level > 0) size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        const cv::Rect inside(window, window, size.width, size.height);
        if (level > 0) {
            const cv::Mat& source = levels[static_cast<std::size_t>(level - 1) * stride];
            cv::Mat& buffer = images_[level];
            buffer.create(size.height + 2 * window, size.width + 2 * window, CV_8UC1);
            cv::Mat destination = buffer(inside);
            const std::size_t ringStride = (static_cast<std::size_t>(size.width) + 15) & ~std::size_t{15};
            ring_.resize(5 * ringStride);
            const std::uint16_t* rows[5];
            // Horizontal-pass rows by source row (-2 .. rows + 1, mirrored).
            int nextSource = -2;
            for (int y = 0; y < size.height; ++y) {
                for (; nextSource <= 2 * y + 2; ++nextSource) {
                    std::uint16_t* ring = ring_.data() + static_cast<std::size_t>((nextSource + 5) % 5) * ringStride;
                    const std::uint8_t* s = source.ptr<std::uint8_t>(reflect101(nextSource, source.rows));
                    int x = 0;
#if defined(QUORVANE_SIMD_AVX2)
                    if (avx2_) {
                        pyrDownRow(s, source.cols, 0, 1, ring);
                        x = pyrDownRowAvx2(s, source.cols, size.width, ring);
                    }
#endif
                    pyrDownRow(s, source.cols, x, size.width, ring);
                }
                for (int k = 0; k < 5; ++k) {
                    rows[k] = ring_.data() + static_cast<std::size_t>((2 * y - 2 + k + 5) % 5) * ringStride;
                }
                std::uint8_t* out = destination.ptr<std::uint8_t>(y);
                int x = 0;
#if defined(QUORVANE_SIMD_AVX2)
                if (avx2_) x = pyrDownColumnsAvx2(rows, size.width, out);
#endif
                pyrDownColumns(rows, x, size.width, out);
            }
            fillReflectBorder(buffer, inside, columns_, avx2_);
            levels[static_cast<std::size_t>(level) * stride] = destination;
        }
        if (withDerivatives) {
            const cv::Mat& source = levels[static_cast<std::size_t>(level) * stride];
            cv::Mat& buffer = derivatives_[level];
            buffer.create(size.height + 2 * window, size.width + 2 * window, CV_16SC2);
            cv::Mat destination = buffer(inside);
            if (lazy) {
                LazyLevel& l = lazy_[static_cast<std::size_t>(level)];
                l.image = source;
                l.derivative = destination;
                l.words = ((source.cols + kBlockColumns - 1) / kBlockColumns + 63) / 64;
                l.done.assign(static_cast<std::size_t>(l.words) * static_cast<std::size_t>(source.rows), 0);
            } else {
                derivativeRegion(source, destination, 0, source.rows, 0, source.cols);
            }
            if (zeroedData_[level] != buffer.data || zeroedRegion_[level] != inside) {
                zeroBorder(buffer, inside);
                zeroedData_[level] = buffer.data;
                zeroedRegion_[level] = inside;
            }
            levels[static_cast<std::size_t>(level) * stride + 1] = destination;
        }
    }
    util::sanitizerWrites(levels.data(), levels.size() * sizeof(cv::Mat));
    return top;
}

}  // namespace tracker
