#include "tracker/fast_corners.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/features2d.hpp>

namespace tracker {
namespace {

// The ring of 16 pixels at radius 3, in order around the circle, as
// (dx, dy); the first 9 repeat at the end so that every arc of 9 is a
// contiguous run.
constexpr int kRing[16][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 0}, {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3},
    {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
constexpr int kRingLength = 25;
// Pixels examined per vector step, and the chunk width of the open map.
constexpr int kLanes = 32;
constexpr int kChunk = 16;
// Corners lie at least this far from every image edge.
constexpr int kBorder = 3;

typedef std::uint8_t Bytes __attribute__((vector_size(kLanes)));

// Loads through memcpy: no alignment needed, and no vector passes by value
// between functions compiled for different instruction sets.
inline void load(Bytes& v, const std::uint8_t* p) { std::memcpy(&v, p, sizeof(v)); }

inline bool anySet(const Bytes& v) {
    std::uint64_t w[kLanes / 8];
    std::memcpy(w, &v, sizeof(w));
    std::uint64_t any = 0;
    for (std::uint64_t x : w) any |= x;
    return any != 0;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
// AVX2 examines 32 pixels per instruction, the baseline 16; the loader picks
// the clone the processor supports.
__attribute__((target_clones("avx2", "default")))
#endif
// FAST's segment test on pixels [x0, x1) of the row at `row` (x1 - x0 >= 32,
// the ring inside the image): flags[x] = 0xFF where at least 9 contiguous ring
// pixels are all brighter than the centre plus the threshold or all darker
// than it minus the threshold, else 0.
void segmentTest(const std::uint8_t* row, const std::ptrdiff_t* ring, int x0, int x1, std::uint8_t threshold,
    std::uint8_t* flags) {
    const Bytes t = Bytes{} + threshold;
    const Bytes nine = Bytes{} + 8;
    for (int x = x0; x < x1; x += kLanes) {
        const int xs = std::min(x, x1 - kLanes);
        const std::uint8_t* centre = row + xs;
        Bytes v;
        load(v, centre);
        // A run of 9 covers two neighbouring compass points (ring 0, 4, 8, 12).
        Bytes bright[4], dark[4];
        for (int k = 0; k < 4; ++k) {
            Bytes p;
            load(p, centre + ring[4 * k]);
            bright[k] = (Bytes)((p > v) & ((p - v) > t));
            dark[k] = (Bytes)((v > p) & ((v - p) > t));
        }
        Bytes candidate = Bytes{};
        for (int k = 0; k < 4; ++k) {
            candidate |= (bright[k] & bright[(k + 1) % 4]) | (dark[k] & dark[(k + 1) % 4]);
        }
        if (!anySet(candidate)) {
            std::memset(flags + xs, 0, kLanes);
            continue;
        }
        Bytes runBright = Bytes{}, runDark = Bytes{}, longestBright = Bytes{}, longestDark = Bytes{};
        for (int k = 0; k < kRingLength; ++k) {
            Bytes p;
            load(p, centre + ring[k]);
            const Bytes b = (Bytes)((p > v) & ((p - v) > t));
            const Bytes d = (Bytes)((v > p) & ((v - p) > t));
            // Lanes of b are 0xFF or 0: subtracting adds one, masking resets.
            runBright = (runBright - b) & b;
            runDark = (runDark - d) & d;
            longestBright = runBright > longestBright ? runBright : longestBright;
            longestDark = runDark > longestDark ? runDark : longestDark;
        }
        const Bytes corner = (Bytes)((longestBright > nine) | (longestDark > nine));
        std::memcpy(flags + xs, &corner, kLanes);
    }
}

// OpenCV's corner score: one less than the largest threshold at which the
// pixel still passes the segment test (never below threshold - 1).
int cornerScore(const std::uint8_t* centre, const std::ptrdiff_t* ring, int threshold) {
    const int v = centre[0];
    int d[kRingLength];
    for (int k = 0; k < kRingLength; ++k) d[k] = v - centre[ring[k]];
    // Darker arcs: the largest minimum of d over an arc of 9.
    int a0 = threshold;
    for (int k = 0; k < 16; k += 2) {
        int a = std::min(std::min(d[k + 1], d[k + 2]), d[k + 3]);
        if (a <= a0) continue;
        for (int i = 4; i <= 8; ++i) a = std::min(a, d[k + i]);
        a0 = std::max(a0, std::min(a, d[k]));
        a0 = std::max(a0, std::min(a, d[k + 9]));
    }
    // Brighter arcs: the smallest maximum of d over an arc of 9.
    int b0 = -a0;
    for (int k = 0; k < 16; k += 2) {
        int b = std::max(std::max(d[k + 1], d[k + 2]), d[k + 3]);
        b = std::max(std::max(b, d[k + 4]), d[k + 5]);
        if (b >= b0) continue;
        for (int i = 6; i <= 8; ++i) b = std::max(b, d[k + i]);
        b0 = std::min(b0, std::max(b, d[k]));
        b0 = std::min(b0, std::max(b, d[k + 9]));
    }
    return -b0 - 1;
}

}  // namespace

void FastCorners::detect(
    const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints) {
    keyPoints.clear();
    const bool maskUsable = mask.empty() || (mask.type() == CV_8UC1 && mask.size() == image.size());
    // Narrow images leave no room for a full vector step. OpenCV's own
    // vector and scalar paths disagree on thresholds outside 0..255: those
    // get OpenCV's answer too.
    if (image.type() != CV_8UC1 || !maskUsable || image.cols < 2 * kBorder + kLanes || image.rows < 2 * kBorder + 1 ||
        threshold < 0 || threshold > 255) {
        if (image.empty()) return;
        cv::FAST(image, keyPoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        cv::KeyPointsFilter::runByPixelsMask(keyPoints, mask);
        return;
    }
    detectMasked(image, mask, threshold, keyPoints);
}

void FastCorners::detectMasked(
    const cv::Mat& image, const cv::Mat& mask, int threshold, std::vector<cv::KeyPoint>& keyPoints) {
    const int rows = image.rows;
    const int cols = image.cols;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step);
    std::ptrdiff_t ring[kRingLength];
    for (int k = 0; k < kRingLength; ++k) ring[k] = kRing[k % 16][0] + kRing[k % 16][1] * step;

    // Where the mask is open, by row and chunk.
    const int chunks = (cols + kChunk - 1) / kChunk;
    open_.assign(static_cast<std::size_t>(rows) * chunks, 0);
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* open = open_.data() + static_cast<std::size_t>(y) * chunks;
        if (mask.empty()) {
            std::memset(open, 1, chunks);
            continue;
        }
        const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
        for (int c = 0; c < chunks; ++c) {
            const int begin = c * kChunk;
            const int end = std::min(begin + kChunk, cols);
            std::uint8_t any = 0;
            if (end - begin == kChunk) {
                std::uint64_t w[2];
                std::memcpy(w, m + begin, sizeof(w));
                any = (w[0] | w[1]) != 0;
            } else {
                for (int x = begin; x < end; ++x) any |= m[x] != 0;
            }
            open[c] = any;
        }
    }

    active_.assign(chunks, 0);
    flags_.assign(cols, 0);
    scores_.assign(3 * static_cast<std::size_t>(cols), 0);
    for (std::vector<int>& list : corners_) list.clear();
    const auto scoreRow = [&](int y) { return scores_.data() + static_cast<std::size_t>(y % 3) * cols; };

    // Non-maximum suppression of row y's corners against the rows around it,
    // as OpenCV: strictly above all 8 neighbours (0 where no corner).
    const auto suppress = [&](int y, const std::uint8_t* above, const std::uint8_t* below) {
        const std::uint8_t* here = scoreRow(y);
        for (int x : corners_[y % 3]) {
            const int s = here[x];
            if (s > here[x - 1] && s > here[x + 1] && s > above[x - 1] && s > above[x] && s > above[x + 1] &&
                s > below[x - 1] && s > below[x] && s > below[x + 1]) {
                keyPoints.emplace_back(static_cast<float>(x), static_cast<float>(y), 7.f, -1.f, static_cast<float>(s));
            }
        }
    };

    const int firstRow = kBorder;
    const int lastRow = rows - kBorder - 1;  // inclusive
    const int xMin = kBorder;
    const int xEnd = cols - kBorder;  // exclusive
    const std::vector<std::uint8_t> zeros(cols, 0);
    for (int y = firstRow; y <= lastRow; ++y) {
        std::uint8_t* scores = scoreRow(y);
        std::memset(scores, 0, cols);
        std::vector<int>& corners = corners_[y % 3];
        corners.clear();

        // A pixel needs the test when it or one of its 8 neighbours is open.
        const std::uint8_t* openAbove = open_.data() + static_cast<std::size_t>(y - 1) * chunks;
        const std::uint8_t* openHere = openAbove + chunks;
        const std::uint8_t* openBelow = openHere + chunks;
        bool anyActive = false;
        for (int c = 0; c < chunks; ++c) {
            std::uint8_t a = 0;
            for (int n = std::max(c - 1, 0); n <= std::min(c + 1, chunks - 1); ++n) {
                a |= openAbove[n] | openHere[n] | openBelow[n];
            }
            active_[c] = a;
            anyActive |= a != 0;
        }
        if (anyActive) {
            std::memset(flags_.data(), 0, cols);
            const std::uint8_t* row = image.ptr<std::uint8_t>(y);
            for (int c = 0; c < chunks;) {
                if (!active_[c]) {
                    ++c;
                    continue;
                }
                int end = c;
                while (end < chunks && active_[end]) ++end;
                int x0 = std::max(c * kChunk, xMin);
                int x1 = std::min(end * kChunk, xEnd);
                if (x1 - x0 < kLanes) {
                    x0 = std::min(x0, xEnd - kLanes);
                    x1 = x0 + kLanes;
                }
                segmentTest(row, ring, x0, x1, static_cast<std::uint8_t>(threshold), flags_.data());
                c = end;
            }
            const std::uint8_t* m = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
            for (int x = 0; x < cols; x += 8) {
                std::uint64_t w = 0;
                std::memcpy(&w, flags_.data() + x, std::min(8, cols - x));
                if (!w) continue;
                for (int i = x; i < std::min(x + 8, cols); ++i) {
                    if (!flags_[i]) continue;
                    scores[i] = static_cast<std::uint8_t>(cornerScore(row + i, ring, threshold));
                    if (!m || m[i]) corners.push_back(i);
                }
            }
        }
        if (y > firstRow) suppress(y - 1, y - 1 > firstRow ? scoreRow(y - 2) : zeros.data(), scores);
    }
    if (lastRow >= firstRow) suppress(lastRow, lastRow > firstRow ? scoreRow(lastRow - 1) : zeros.data(), zeros.data());
}

}  // namespace tracker
