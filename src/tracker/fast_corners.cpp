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
// Above this share of 16-pixel chunks to examine OpenCV's FAST is faster.
constexpr double kMaxActiveFraction = 0.6;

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

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
// AVX2 examines 32 pixels per instruction, the baseline 16; the loader picks
// the clone the processor supports. Not under a sanitizer, whose runtime is
// not up yet when the loader runs the clones' resolver.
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

typedef std::int16_t Shorts __attribute__((vector_size(16)));

// The corner score of a pixel that passes the segment test, as OpenCV's:
// the largest, over the 16 arcs of 9 ring pixels, of the smallest difference
// between the centre and the arc (darker arcs) or between the arc and the
// centre (brighter arcs), less one.
int cornerScore(const std::uint8_t* centre, const std::ptrdiff_t* ring) {
    const int v = centre[0];
    std::int16_t d[kRingLength + 7];
    for (int k = 0; k < kRingLength; ++k) d[k] = static_cast<std::int16_t>(v - centre[ring[k]]);
    Shorts low, high;
    std::memcpy(&low, d + 8, sizeof(low));
    high = low;
    Shorts lowMax = low, highMax = low;
    for (int shift = 0; shift < 8; ++shift) {
        Shorts a, b;
        std::memcpy(&a, d + shift, sizeof(a));
        std::memcpy(&b, d + 9 + shift, sizeof(b));
        low = a < low ? a : low;
        lowMax = a > lowMax ? a : lowMax;
        high = b < high ? b : high;
        highMax = b > highMax ? b : highMax;
    }
    // Lane l: arcs starting at l (low) and at 8 + l (high).
    const Shorts minimum = low > high ? low : high;
    const Shorts maximum = lowMax < highMax ? lowMax : highMax;
    const Shorts best = minimum > -maximum ? minimum : -maximum;
    int score = best[0];
    for (int l = 1; l < 8; ++l) score = std::max(score, static_cast<int>(best[l]));
    return score - 1;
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
        threshold < 0 || threshold > 255 || !detectMasked(image, mask, threshold, keyPoints)) {
        keyPoints.clear();
        if (image.empty()) return;
        cv::FAST(image, keyPoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        cv::KeyPointsFilter::runByPixelsMask(keyPoints, mask);
        return;
    }
}

bool FastCorners::detectMasked(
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

    // A pixel needs the test when it or one of its 8 neighbours is open.
    const int firstRow = kBorder;
    const int lastRow = rows - kBorder - 1;  // inclusive
    active_.assign(static_cast<std::size_t>(rows) * chunks, 0);
    rowActive_.assign(rows, 0);
    vertical_.resize(chunks + 2);
    std::size_t activeCount = 0;
    for (int y = firstRow; y <= lastRow; ++y) {
        const std::uint8_t* openAbove = open_.data() + static_cast<std::size_t>(y - 1) * chunks;
        const std::uint8_t* openHere = openAbove + chunks;
        const std::uint8_t* openBelow = openHere + chunks;
        // Open in the row or a neighbouring row, then in a neighbouring chunk.
        std::uint8_t* v = vertical_.data() + 1;
        v[-1] = v[chunks] = 0;
        for (int c = 0; c < chunks; ++c) v[c] = openAbove[c] | openHere[c] | openBelow[c];
        std::uint8_t* active = active_.data() + static_cast<std::size_t>(y) * chunks;
        std::size_t count = 0;
        for (int c = 0; c < chunks; ++c) {
            active[c] = v[c - 1] | v[c] | v[c + 1];
            count += active[c];
        }
        rowActive_[y] = count != 0;
        activeCount += count;
    }
    // Scoring corner by corner costs more than OpenCV's whole-image pass once
    // most of the image needs examining.
    if (activeCount > static_cast<std::size_t>(kMaxActiveFraction * static_cast<double>(rows) * chunks)) return false;

    // Padded so that the scan reads whole words.
    flags_.assign(cols + 8, 0);
    scores_.assign(3 * static_cast<std::size_t>(cols), 0);
    zeros_.assign(cols, 0);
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

    const int xMin = kBorder;
    const int xEnd = cols - kBorder;  // exclusive
    const std::uint8_t* zeros = zeros_.data();
    for (int y = firstRow; y <= lastRow; ++y) {
        std::uint8_t* scores = scoreRow(y);
        std::memset(scores, 0, cols);
        std::vector<int>& corners = corners_[y % 3];
        corners.clear();
        const std::uint8_t* active = active_.data() + static_cast<std::size_t>(y) * chunks;
        if (rowActive_[y]) {
            std::memset(flags_.data(), 0, cols);
            const std::uint8_t* row = image.ptr<std::uint8_t>(y);
            for (int c = 0; c < chunks;) {
                if (!active[c]) {
                    ++c;
                    continue;
                }
                int end = c;
                while (end < chunks && active[end]) ++end;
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
                std::uint64_t w;
                std::memcpy(&w, flags_.data() + x, sizeof(w));
                if (!w) continue;
                for (int i = x; i < std::min(x + 8, cols); ++i) {
                    if (!flags_[i]) continue;
                    scores[i] = static_cast<std::uint8_t>(cornerScore(row + i, ring));
                    if (!m || m[i]) corners.push_back(i);
                }
            }
        }
        if (y > firstRow) suppress(y - 1, y - 1 > firstRow ? scoreRow(y - 2) : zeros, scores);
    }
    if (lastRow >= firstRow) suppress(lastRow, lastRow > firstRow ? scoreRow(lastRow - 1) : zeros, zeros);
    return true;
}

}  // namespace tracker
