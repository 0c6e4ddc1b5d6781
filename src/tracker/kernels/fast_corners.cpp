#include "tracker/kernels/fast_corners.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/features2d.hpp>

#include "util/sanitizer_ranges.hpp"
#include "util/simd.hpp"

#if defined(QUORVANE_SIMD_AVX2)
#include <immintrin.h>
#endif

namespace tracker {
namespace {

// The ring of 16 pixels at radius 3, in order around the circle, as
// (dx, dy).
constexpr int kRing[16][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 0}, {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3},
    {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
constexpr int kArc = 9;
// Pixels examined per vector step, and the chunk width of the open map.
constexpr int kLanes = 32;
constexpr int kChunk = 16;
// Corners lie at least this far from every image edge.
constexpr int kBorder = 3;
// Without AVX2, OpenCV's FAST is faster above this share of chunks to
// examine.
constexpr double kMaxActiveFraction = 0.6;

// A pixel is a corner when some arc of 9 ring pixels is all brighter than it
// by more than the threshold, or all darker; its score is the largest such
// threshold less one: the largest, over arcs and both kinds, of the smallest
// difference along the arc, less one (OpenCV's score, where the threshold
// clamps nothing since the pixel is a corner). 0 where no corner: a corner
// of score 0 is never kept by the non-maximum suppression either.
int pixelScore(const std::uint8_t* centre, const std::ptrdiff_t* ring, int threshold) {
    const int v = centre[0];
    // A run of 9 covers two neighbouring compass points (ring 0, 4, 8, 12).
    const auto kind = [&](int k) {
        const int p = centre[ring[k]];
        return p > v + threshold ? 1 : (p < v - threshold ? 2 : 0);
    };
    const int k0 = kind(0), k4 = kind(4), k8 = kind(8), k12 = kind(12);
    if (((k0 & k4) | (k4 & k8) | (k8 & k12) | (k12 & k0)) == 0) return 0;
    int bright[16], dark[16];
    for (int k = 0; k < 16; ++k) {
        const int p = centre[ring[k]];
        bright[k] = std::max(p - v, 0);
        dark[k] = std::max(v - p, 0);
    }
    int best = 0;
    for (int k = 0; k < 16; ++k) {
        int b = bright[k], d = dark[k];
        for (int j = 1; j < kArc; ++j) {
            b = std::min(b, bright[(k + j) & 15]);
            d = std::min(d, dark[(k + j) & 15]);
        }
        best = std::max(best, std::max(b, d));
    }
    return best > threshold ? best - 1 : 0;
}

#if defined(QUORVANE_SIMD_AVX2)
QUORVANE_TARGET_AVX2 inline __m256i loadBytes(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Per lane, the largest over the 16 arcs of 9 of the smallest value of x
// along the arc: minima over 2, 4, 8 and then 9 = 8 and 8 shifted by one
// consecutive values (each step needs only the one before).
QUORVANE_TARGET_AVX2 inline __m256i bestArc(__m256i* x) {
    const __m256i first = x[0];
#pragma GCC unroll 16
    for (int k = 0; k < 15; ++k) x[k] = _mm256_min_epu8(x[k], x[k + 1]);
    x[15] = _mm256_min_epu8(x[15], first);
    __m256i quads[16];
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) quads[k] = _mm256_min_epu8(x[k], x[(k + 2) & 15]);
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) x[k] = _mm256_min_epu8(quads[k], quads[(k + 4) & 15]);
    __m256i best = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) best = _mm256_max_epu8(best, _mm256_min_epu8(x[k], x[(k + 1) & 15]));
    return best;
}

// pixelScore of the 32 pixels from `centre` on. Differences saturate at 0:
// an arc's smallest difference matters only where it is positive. No lane
// can be both a bright and a dark corner (two arcs of 9 would overlap), so
// where no lane passes the quick test both ways, one pass serves all lanes:
// p - v for the brighter kind, (255 - p) - (255 - v) = v - p for the darker.
QUORVANE_TARGET_AVX2 inline __m256i blockScores(const std::uint8_t* centre, const std::ptrdiff_t* ring, __m256i t) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i v = loadBytes(centre);
    const __m256i high = _mm256_adds_epu8(v, t);
    const __m256i low = _mm256_subs_epu8(v, t);
    __m256i brighter[4], darker[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m256i p = loadBytes(centre + ring[4 * k]);
        brighter[k] = _mm256_subs_epu8(p, high);
        darker[k] = _mm256_subs_epu8(low, p);
    }
    __m256i brightPairs = zero, darkPairs = zero;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        brightPairs = _mm256_or_si256(brightPairs, _mm256_min_epu8(brighter[k], brighter[(k + 1) & 3]));
        darkPairs = _mm256_or_si256(darkPairs, _mm256_min_epu8(darker[k], darker[(k + 1) & 3]));
    }
    if (_mm256_testz_si256(_mm256_or_si256(brightPairs, darkPairs), _mm256_or_si256(brightPairs, darkPairs))) {
        return zero;
    }
    const __m256i notBright = _mm256_cmpeq_epi8(brightPairs, zero);
    const __m256i notDark = _mm256_cmpeq_epi8(darkPairs, zero);
    __m256i x[16];
    __m256i best;
    if (_mm256_testc_si256(_mm256_or_si256(notBright, notDark), _mm256_set1_epi8(-1))) {
        // Lanes of one kind each (or none): darker ones flipped.
        const __m256i flippedV = _mm256_xor_si256(v, notBright);
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            x[k] = _mm256_subs_epu8(_mm256_xor_si256(loadBytes(centre + ring[k]), notBright), flippedV);
        }
        best = bestArc(x);
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) x[k] = _mm256_subs_epu8(loadBytes(centre + ring[k]), v);
        best = bestArc(x);
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) x[k] = _mm256_subs_epu8(v, loadBytes(centre + ring[k]));
        best = _mm256_max_epu8(best, bestArc(x));
    }
    const __m256i notCorner = _mm256_cmpeq_epi8(_mm256_subs_epu8(best, t), zero);
    return _mm256_andnot_si256(notCorner, _mm256_sub_epi8(best, _mm256_set1_epi8(1)));
}

// Scores of pixels [x0, x1) of a row (x1 - x0 >= 32, the ring inside the
// image); the last block overlaps the one before it.
QUORVANE_TARGET_AVX2 void scoreRunAvx2(
    const std::uint8_t* row, const std::ptrdiff_t* ring, int x0, int x1, int threshold, std::uint8_t* scores) {
    const __m256i t = _mm256_set1_epi8(static_cast<char>(threshold));
    for (int x = x0;; x += kLanes) {
        x = std::min(x, x1 - kLanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scores + x), blockScores(row + x, ring, t));
        if (x == x1 - kLanes) return;
    }
}

// Non-maximum suppression of the pixels [x0, x1) of a row, as OpenCV's:
// keeps a corner whose score is above those of all 8 neighbours (0 where no
// corner) and where the mask is open (null: everywhere), in column order.
// Blocks stay inside [xMin, xEnd) (at least 32 pixels); the last overlaps
// the one before it, a short run widens to a whole block.
QUORVANE_TARGET_AVX2 void suppressAvx2(const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below,
    const std::uint8_t* mask, int x0, int x1, int xMin, int xEnd, int y, std::vector<cv::KeyPoint>& keyPoints) {
    const __m256i zero = _mm256_setzero_si256();
    for (int x = x0; x < x1; x += kLanes) {
        const int xs = std::max(xMin, std::min(x, std::min(x1, xEnd) - kLanes));
        const __m256i neighbours =
            _mm256_max_epu8(_mm256_max_epu8(_mm256_max_epu8(loadBytes(above + xs - 1), loadBytes(above + xs)),
                                _mm256_max_epu8(loadBytes(above + xs + 1), loadBytes(here + xs - 1))),
                _mm256_max_epu8(_mm256_max_epu8(loadBytes(here + xs + 1), loadBytes(below + xs - 1)),
                    _mm256_max_epu8(loadBytes(below + xs), loadBytes(below + xs + 1))));
        __m256i none = _mm256_cmpeq_epi8(_mm256_subs_epu8(loadBytes(here + xs), neighbours), zero);
        if (mask) none = _mm256_or_si256(none, _mm256_cmpeq_epi8(loadBytes(mask + xs), zero));
        std::uint32_t bits = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
        // Only the lanes of [x, x1) not done by the block before.
        const int first = x - xs;
        const int end = std::min(x1 - xs, kLanes);
        bits &= (end == kLanes ? ~0u : (1u << end) - 1) & ~((1u << first) - 1);
        for (; bits != 0; bits &= bits - 1) {
            const int column = xs + __builtin_ctz(bits);
            keyPoints.emplace_back(
                static_cast<float>(column), static_cast<float>(y), 7.f, -1.f, static_cast<float>(here[column]));
        }
    }
}

// Bits of the 16-pixel chunks of a mask row that hold a non-zero pixel,
// two chunks at a time; returns the first chunk not done.
QUORVANE_TARGET_AVX2 int openChunksAvx2(const std::uint8_t* mask, int cols, std::uint64_t* bits) {
    std::uint64_t word = 0;
    int c = 0;
    for (; (c + 2) * kChunk <= cols; c += 2) {
        const std::uint32_t zeros = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(loadBytes(mask + c * kChunk), _mm256_setzero_si256())));
        const std::uint64_t pair = static_cast<std::uint64_t>((zeros & 0xFFFFu) != 0xFFFFu) |
            (static_cast<std::uint64_t>((zeros >> 16) != 0xFFFFu) << 1);
        word |= pair << (c & 63);
        if ((c & 63) == 62) {
            bits[c >> 6] = word;
            word = 0;
        }
    }
    if (c & 63) bits[(c - 1) >> 6] = word;
    return c;
}

// The bits of chunks [c0, c1) of a mask row set or cleared afresh, two
// chunks at a time while whole; returns the first chunk not done.
QUORVANE_TARGET_AVX2 int refreshChunksAvx2(const std::uint8_t* mask, int cols, int c0, int c1, std::uint64_t* bits) {
    int c = c0;
    for (; c + 2 <= c1 && (c + 2) * kChunk <= cols; c += 2) {
        const std::uint32_t zeros = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(loadBytes(mask + c * kChunk), _mm256_setzero_si256())));
        for (int k = 0; k < 2; ++k) {
            const int chunk = c + k;
            const std::uint64_t bit = std::uint64_t{1} << (chunk & 63);
            const bool open = ((zeros >> (16 * k)) & 0xFFFFu) != 0xFFFFu;
            bits[chunk >> 6] = open ? bits[chunk >> 6] | bit : bits[chunk >> 6] & ~bit;
        }
    }
    return c;
}
#endif

// suppressAvx2 pixel by pixel.
void suppress(const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below, const std::uint8_t* mask,
    int x0, int x1, int y, std::vector<cv::KeyPoint>& keyPoints) {
    for (int x = x0; x < x1; ++x) {
        const int s = here[x];
        if (s > here[x - 1] && s > here[x + 1] && s > above[x - 1] && s > above[x] && s > above[x + 1] &&
            s > below[x - 1] && s > below[x] && s > below[x + 1] && (!mask || mask[x])) {
            keyPoints.emplace_back(static_cast<float>(x), static_cast<float>(y), 7.f, -1.f, static_cast<float>(s));
        }
    }
}

// The first chunk at or after `from` whose bit is `value`; `count` if none.
template <bool value>
inline int nextChunk(const std::uint64_t* bits, int count, int from) {
    const int words = (count + 63) / 64;
    int w = from >> 6;
    if (w >= words) return count;
    std::uint64_t word = (value ? bits[w] : ~bits[w]) & (~std::uint64_t{0} << (from & 63));
    while (word == 0) {
        if (++w >= words) return count;
        word = value ? bits[w] : ~bits[w];
    }
    return std::min(count, w * 64 + __builtin_ctzll(word));
}

}  // namespace

void FastCorners::markRowChunks(const std::uint8_t* m, int cols, int c0, int c1, std::uint64_t* bits) const {
    for (int c = c0; c < c1; ++c) {
        const int begin = c * kChunk;
        const int end = std::min(begin + kChunk, cols);
        bool any = false;
        if (end - begin == kChunk) {
            std::uint64_t w[2];
            std::memcpy(w, m + begin, sizeof(w));
            any = (w[0] | w[1]) != 0;
        } else {
            for (int x = begin; x < end; ++x) any = any || m[x] != 0;
        }
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        bits[c >> 6] = any ? bits[c >> 6] | bit : bits[c >> 6] & ~bit;
    }
}

void FastCorners::markOpenChunks(const cv::Mat& mask, int rows, int cols, const MaskChanges* changes) {
    const bool kept = changes && !mask.empty() && openData_ == mask.data && openStep_ == mask.step &&
        openRows_ == rows && openCols_ == cols;
    openData_ = mask.empty() ? nullptr : mask.data;
    openStep_ = mask.step;
    openRows_ = rows;
    openCols_ = cols;
    if (kept) {
        for (int y = 0; y < rows; ++y) {
            const int first = std::max(changes->first[y], 0);
            const int end = std::min(changes->end[y], cols);
            if (first >= end) continue;
            const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
            std::uint64_t* bits = open_.data() + static_cast<std::size_t>(y) * words_;
            int c = first / kChunk;
            const int c1 = (end - 1) / kChunk + 1;
#if defined(QUORVANE_SIMD_AVX2)
            if (avx2_ && 2 * (c1 - c) > chunks_) {
                // Most of the row: whole words are quicker than bit by bit
                // (they are written, not merged).
                markRowChunks(m, cols, openChunksAvx2(m, cols, bits), chunks_, bits);
                continue;
            }
            if (avx2_) c = refreshChunksAvx2(m, cols, c, c1, bits);
#endif
            markRowChunks(m, cols, c, c1, bits);
        }
        return;
    }
    chunks_ = (cols + kChunk - 1) / kChunk;
    words_ = (chunks_ + 63) / 64;
    open_.assign(static_cast<std::size_t>(rows) * words_, 0);
    for (int y = 0; y < rows; ++y) {
        std::uint64_t* bits = open_.data() + static_cast<std::size_t>(y) * words_;
        if (mask.empty()) {
            for (int c = 0; c < chunks_; ++c) bits[c >> 6] |= std::uint64_t{1} << (c & 63);
            continue;
        }
        const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        int c = 0;
#if defined(QUORVANE_SIMD_AVX2)
        if (avx2_) c = openChunksAvx2(m, cols, bits);
#endif
        markRowChunks(m, cols, c, chunks_, bits);
    }
}

void FastCorners::markActiveChunks(int y) {
    active_.resize(static_cast<std::size_t>(words_));
    const std::uint64_t* above = open_.data() + static_cast<std::size_t>(y - 1) * words_;
    const std::uint64_t* here = above + words_;
    const std::uint64_t* below = here + words_;
    const auto vertical = [&](int w) { return w < words_ ? above[w] | here[w] | below[w] : 0; };
    std::uint64_t previous = 0;
    for (int w = 0; w < words_; ++w) {
        const std::uint64_t v = vertical(w);
        active_[w] = v | (v << 1) | (v >> 1) | (previous >> 63) | (vertical(w + 1) << 63);
        previous = v;
    }
    if (chunks_ % 64 != 0) active_[words_ - 1] &= (std::uint64_t{1} << (chunks_ % 64)) - 1;
}

void FastCorners::detect(
    const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints) {
    detectWith(image, mask, threshold, keyPoints, nullptr);
    util::sanitizerWrites(keyPoints.data(), keyPoints.size() * sizeof(cv::KeyPoint));
}

void FastCorners::detect(const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints,
    const MaskChanges& changes) {
    util::sanitizerReads(changes.first, static_cast<std::size_t>(std::max(image.rows, 0)) * sizeof(int));
    util::sanitizerReads(changes.end, static_cast<std::size_t>(std::max(image.rows, 0)) * sizeof(int));
    detectWith(image, mask, threshold, keyPoints, &changes);
    util::sanitizerWrites(keyPoints.data(), keyPoints.size() * sizeof(cv::KeyPoint));
}

void FastCorners::detectWith(const cv::Mat& image, const cv::Mat& mask, int threshold,
    std::vector<cv::KeyPoint>& keyPoints, const MaskChanges* changes) {
    util::sanitizerWrites(this, sizeof(*this));
    util::sanitizerWrites(&keyPoints, sizeof(keyPoints));
    util::sanitizerReads(image);
    util::sanitizerReads(mask);
    keyPoints.clear();
    // A call that leaves the map as it is forgets which mask it was of: the
    // caller's changes no longer describe the difference.
    const std::uint8_t* openData = openData_;
    openData_ = nullptr;
    avx2_ = util::kernelLevel() >= util::KernelLevel::AVX2;
    const bool maskUsable = mask.empty() || (mask.type() == CV_8UC1 && mask.size() == image.size());
    const auto openCv = [&] {
        keyPoints.clear();
        if (image.empty()) return;
        cv::FAST(image, keyPoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        cv::KeyPointsFilter::runByPixelsMask(keyPoints, mask);
    };
    // Narrow images leave no room for a full vector step. OpenCV's own
    // vector and scalar paths disagree on thresholds outside 0..255: those
    // get OpenCV's answer too.
    if (image.type() != CV_8UC1 || !maskUsable || image.cols < 2 * kBorder + kLanes || image.rows < 2 * kBorder + 1 ||
        threshold < 0 || threshold > 255) {
        openCv();
        return;
    }
    const int rows = image.rows;
    const int cols = image.cols;
    const int firstRow = kBorder;
    const int lastRow = rows - kBorder - 1;  // inclusive
    openData_ = openData;
    markOpenChunks(mask, rows, cols, changes);
    if (!avx2_) {
        // Examining pixel by pixel costs more than OpenCV's whole-image pass
        // once most of the image needs it.
        std::size_t active = 0;
        for (int y = firstRow; y <= lastRow; ++y) {
            markActiveChunks(y);
            for (std::uint64_t w : active_) active += static_cast<std::size_t>(__builtin_popcountll(w));
        }
        if (active > static_cast<std::size_t>(kMaxActiveFraction * static_cast<double>(rows) * chunks_)) {
            openCv();
            return;
        }
    }

    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step);
    std::ptrdiff_t ring[16];
    for (int k = 0; k < 16; ++k) ring[k] = kRing[k][0] + kRing[k][1] * step;
    scores_.assign(3 * static_cast<std::size_t>(cols), 0);
    zeros_.assign(cols, 0);
    const auto scoreRow = [&](int y) { return scores_.data() + static_cast<std::size_t>(y % 3) * cols; };
    const int xMin = kBorder;
    const int xEnd = cols - kBorder;  // exclusive

    // Calls f(x0, x1) for the pixels [x0, x1) of each run of active chunks
    // of row y, left to right.
    const auto forEachRun = [&](int y, const auto& f) {
        markActiveChunks(y);
        for (int c = nextChunk<true>(active_.data(), chunks_, 0); c < chunks_;) {
            const int end = nextChunk<false>(active_.data(), chunks_, c);
            const int x0 = std::max(c * kChunk, xMin);
            const int x1 = std::min(end * kChunk, xEnd);
            c = nextChunk<true>(active_.data(), chunks_, end);
            if (x0 < x1) f(x0, x1);
        }
    };
    // Non-maximum suppression of row y against the rows around it.
    const auto suppressRow = [&](int y, const std::uint8_t* above, const std::uint8_t* below) {
        const std::uint8_t* here = scoreRow(y);
        const std::uint8_t* m = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
        forEachRun(y, [&](int x0, int x1) {
#if defined(QUORVANE_SIMD_AVX2)
            if (avx2_) {
                suppressAvx2(above, here, below, m, x0, x1, xMin, xEnd, y, keyPoints);
                return;
            }
#endif
            suppress(above, here, below, m, x0, x1, y, keyPoints);
        });
    };

    for (int y = firstRow; y <= lastRow; ++y) {
        std::uint8_t* scores = scoreRow(y);
        std::memset(scores, 0, cols);
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        // Scores also where a short run widens to a whole vector: true
        // scores all the same.
        forEachRun(y, [&](int x0, int x1) {
#if defined(QUORVANE_SIMD_AVX2)
            if (avx2_) {
                const int v0 = std::max(xMin, std::min(x0, std::min(x1, xEnd) - kLanes));
                scoreRunAvx2(row, ring, v0, std::max(x1, v0 + kLanes), threshold, scores);
                return;
            }
#endif
            for (int x = x0; x < x1; ++x) scores[x] = static_cast<std::uint8_t>(pixelScore(row + x, ring, threshold));
        });
        if (y > firstRow) suppressRow(y - 1, y - 1 > firstRow ? scoreRow(y - 2) : zeros_.data(), scores);
    }
    if (lastRow >= firstRow) {
        suppressRow(lastRow, lastRow > firstRow ? scoreRow(lastRow - 1) : zeros_.data(), zeros_.data());
    }
}

}  // namespace tracker
