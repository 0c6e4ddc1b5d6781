/*
 * Computes ORB keypoints and descriptors over a scale pyramid. The constructor builds the pyramid,
 * splits the keypoint budget across levels by area and creates one FAST detector per level. For
 * each image, detect rebuilds the pyramid and runs each level's detector. It drops masked points
 * and points near the border, orients each kept point on the raw level and describes it on a
 * Gaussian-blurred copy. It then scales the point to level-0 coordinates and passes the level to
 * merge, which adds the descriptor to a nearby earlier keypoint or starts a new one. The merged
 * keypoints and all their tagged descriptors are written to the output last; the scratch buffers
 * are members reused between calls.
 */
#include "slam/descriptors/orb_detector.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace slam {

namespace {

// The orientation patch is 2 × 15 + 1 = 31 pixels wide.
constexpr int kHalfPatch = 15;
// Keypoints closer than this to the border (after rounding) are dropped: the
// rotated test pattern reaches up to 13 * sqrt(2) pixels from the centre.
constexpr int kBorder = 19;
// 32 bytes hold 256 bits, one per point pair of the test.
constexpr std::size_t kDescriptorBytes = 32;

// 256 pairs × 2 points × 2 coordinates give 1024 entries, stored flat as x, y, x, y.
constexpr std::int8_t kPattern[256 * 4] = {
#include "slam/descriptors/orb_pattern_31.inc"
};

std::array<std::array<std::int8_t, 2>, 512> makePattern() {
    std::array<std::array<std::int8_t, 2>, 512> points{};
    // Entries 2i and 2i + 1 are the x and y of point i.
    for (std::size_t i = 0; i < 512; ++i) points[i] = {kPattern[2 * i], kPattern[2 * i + 1]};
    return points;
}

// Truncation toward zero after adding one half, as the descriptor rounds its
// rotated offsets: -2.7 becomes -2 and -2.3 becomes -1.
inline int roundOffset(float v) { return static_cast<int>(static_cast<double>(v) + 0.5); }

}  // namespace

const std::array<std::array<std::int8_t, 2>, 512>& orbTestPattern() {
    // A function-local static is built once, on the first call, and C++11 makes that
    // initialisation thread-safe.
    static const std::array<std::array<std::int8_t, 2>, 512> pattern = makePattern();
    return pattern;
}

std::array<int, 17> orbRowExtent() {
    // Rows 0..11 from the circle (rounded half to even, as cvRound does), the
    // rest mirrored so that the patch is symmetric under transposition.
    std::array<int, 17> extent{};
    // vmax and vmin split the rows into those taken from the circle (0..vmax) and those set by
    // mirroring (vmin..15).
    const int vmax = static_cast<int>(std::floor(kHalfPatch * std::sqrt(2.0) / 2 + 1));  // 11
    const int vmin = static_cast<int>(std::ceil(kHalfPatch * std::sqrt(2.0) / 2));       // 11
    const double hp2 = kHalfPatch * kHalfPatch;
    // Each half width is sqrt(225 − v²) rounded. For example v = 4 gives sqrt(209) = 14.46, which
    // becomes 14, and v = 11 gives sqrt(104) = 10.2, which becomes 10. Rows 0..11 come out as
    // 15,15,15,15,14,14,14,13,13,12,11,10.
    for (int v = 0; v <= vmax; ++v) extent[v] = static_cast<int>(std::nearbyint(std::sqrt(hp2 - v * v)));
    // v0 skips runs of equal widths, so each mirrored row gets the index where the width changes.
    // Traced on the values above, rows 15..11 become 3, 6, 8, 9 and 10, giving a full table of
    // 15,15,15,15,14,14,14,13,13,12,11,10,9,8,6,3.
    for (int v = kHalfPatch, v0 = 0; v >= vmin; --v) {
        while (extent[v0] == extent[v0 + 1]) ++v0;
        extent[v] = v0;
        ++v0;
    }
    extent[16] = 0;
    return extent;
}

float orbOrientation(const cv::Mat& image, float x, float y, const std::array<int, 17>& rowExtent) {
    // Adding 0.5 and truncating rounds a non-negative coordinate to the nearest pixel.
    const int cx = static_cast<int>(x + 0.5f);
    const int cy = static_cast<int>(y + 0.5f);
    const std::uint8_t* center = image.ptr<std::uint8_t>(cy) + cx;
    // step1() counts elements per row, which for an 8-bit single-channel image equals bytes.
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step1());
    int m01 = 0;
    int m10 = 0;
    // The centre row (v = 0) adds only to m10, over its full 31-pixel width.
    for (int u = -kHalfPatch; u <= kHalfPatch; ++u) m10 += u * center[u];
    // Rows +v and −v share one half width, so a single loop covers both. b − a accumulates the
    // difference that m01 weights by v, and u × (b + a) feeds m10 from both rows at once.
    for (int v = 1; v <= kHalfPatch; ++v) {
        int rowSum = 0;
        const int d = rowExtent[static_cast<std::size_t>(v)];
        const std::uint8_t* below = center + v * step;
        const std::uint8_t* above = center - v * step;
        for (int u = -d; u <= d; ++u) {
            const int b = below[u];
            const int a = above[u];
            rowSum += b - a;
            m10 += u * (b + a);
        }
        m01 += v * rowSum;
    }
    // fastAtan2 returns degrees in [0, 360). Because image rows grow downward, a brighter lower
    // half gives a positive m01.
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

void orbDescriptor(const cv::Mat& blurred, float x, float y, float angle, std::uint8_t* out) {
    // The factor is π/180, converting degrees to radians.
    const float t = angle * 0.017453292f;
    const float a = std::cos(t);
    const float b = std::sin(t);
    const std::uint8_t* center = blurred.ptr<std::uint8_t>(static_cast<int>(y + 0.5f)) + static_cast<int>(x + 0.5f);
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(blurred.step1());
    const auto value = [&](std::size_t k) {
        const float px = kPattern[2 * k];
        const float py = kPattern[2 * k + 1];
        // The pattern point is rotated by the angle, and its column and row offsets are rounded
        // through roundOffset.
        const int column = roundOffset(px * a - py * b);
        const int row = roundOffset(px * b + py * a);
        return center[row * step + column];
    };
    for (std::size_t i = 0; i < kDescriptorBytes; ++i) {
        std::uint8_t byte = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t pair = 8 * i + k;
            // Bit k of byte i holds test pair 8i + k and is set when the pair's first point is
            // darker. For example, pair 10 is bit 2 of byte 1.
            if (value(2 * pair) < value(2 * pair + 1)) byte |= static_cast<std::uint8_t>(1u << k);
        }
        out[i] = byte;
    }
}

OrbDetector::OrbDetector(int width, int height, int maxKeyPoints, const odometry::Parameters& parameters)
    : parameters_(parameters),
      pyramid_(ImagePyramid::build(width, height, parameters.slam)),
      rowExtent_(orbRowExtent()) {
    const std::size_t levels = pyramid_->levelCount();
    // The level areas are summed in long long, so large images cannot overflow an int.
    long long total = 0;
    for (std::size_t l = 0; l < levels; ++l) {
        const cv::Mat& level = pyramid_->level(l);
        total += static_cast<long long>(level.rows) * level.cols;
    }
    odometry::ParametersTracker levelGroup = parameters.tracker;
    // Every level gets a copy of the tracker parameters, with the ORB minimum feature distance
    // fraction in place of the tracker's own.
    levelGroup.minFeatureDistanceFraction = static_cast<double>(parameters.slam.orbMinFeatureDistanceFraction);
    levelParameters_.assign(levels, levelGroup);
    detectors_.resize(levels);

    // Budgets in proportion to the level areas; level 0 takes the remainder.
    const float ratio = static_cast<float>(maxKeyPoints) / static_cast<float>(total);
    int assigned = 0;
    // The loop walks from the smallest level down to level 0, so level 0 can take whatever the
    // truncated budgets leave. With 1000 keypoints and levels of 307200 and 76800 pixels, level 1
    // gets a fifth (truncated near 200) and level 0 the rest.
    for (std::size_t l = levels; l-- > 0;) {
        const cv::Mat& level = pyramid_->level(l);
        int budget;
        if (l > 0) {
            budget = static_cast<int>(static_cast<float>(level.cols) * ratio * static_cast<float>(level.rows));
            assigned += budget;
        } else {
            budget = maxKeyPoints - assigned;
        }
        levelParameters_[l].maxTracks = budget;
        detectors_[l] = tracker::FeatureDetector::buildFast(level.cols, level.rows, levelParameters_[l], nullptr, 0);
    }
}

std::vector<int> OrbDetector::levelBudgets() const {
    std::vector<int> budgets;
    for (const odometry::ParametersTracker& p : levelParameters_) budgets.push_back(p.maxTracks);
    return budgets;
}

void OrbDetector::detect(const cv::Mat& image, KeyPointDescriptors& out, const cv::Mat* mask) {
    // build refills the levels allocated in the constructor.
    pyramid_->build(image);
    out.clear();
    // Resetting the count starts merging afresh while merged_ keeps its entries and their
    // capacity.
    mergedCount_ = 0;
    for (std::size_t l = 0; l < pyramid_->levelCount(); ++l) {
        const cv::Mat& level = pyramid_->level(l);
        const int w = level.cols;
        const int h = level.rows;
        // The minimum distance is the level height times the fraction, rounded. For example, 480 ×
        // 0.01 = 4.8 becomes 5. Any result below 3 is set to 2.
        int minDistance = static_cast<int>(h * levelParameters_[l].minFeatureDistanceFraction + 0.5);
        if (minDistance < 3) minDistance = 2;
        detectors_[l]->detect(level, levelPoints_, noPoints_, minDistance, nullptr);

        levelKeyPoints_.clear();
        for (const tracker::Feature::Point& p : levelPoints_) {
            // The mask is read at the point's level coordinates.
            if (mask && mask->at<std::uint8_t>(static_cast<int>(p.y), static_cast<int>(p.x)) == 0) continue;
            const int ix = static_cast<int>(p.x + 0.5f);
            const int iy = static_cast<int>(p.y + 0.5f);
            // The rounded point must stay 19 pixels from every edge so the orientation patch and
            // the rotated test pattern both fit. On a 640-wide level, ix must lie in [19, 620].
            if (ix < kBorder || ix >= w - kBorder || iy < kBorder || iy >= h - kBorder) continue;
            // The arguments are point, size 0, the computed angle, response 0, the level as octave
            // and class id −1.
            levelKeyPoints_.emplace_back(cv::Point2f(p.x, p.y), 0.0f, orbOrientation(level, p.x, p.y, rowExtent_), 0.0f,
                static_cast<int>(l), -1);
        }

        // Descriptors are read from a 7×7 Gaussian blur with sigma 2, while orientation uses the
        // unblurred level.
        cv::GaussianBlur(level, blurred_, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
        // scaleFactor^l maps level coordinates to level 0. With a factor of 1.2, level 2 scales by
        // 1.44.
        const float scale = static_cast<float>(std::pow(static_cast<double>(parameters_.slam.orbScaleFactor), l));
        described_.resize(levelKeyPoints_.size());
        for (std::size_t i = 0; i < levelKeyPoints_.size(); ++i) {
            // The point is copied so the descriptor is computed at level coordinates before the
            // copy is scaled.
            cv::KeyPoint k = levelKeyPoints_[i];
            orbDescriptor(blurred_, k.pt.x, k.pt.y, k.angle, described_[i].descriptor.data());
            k.pt.x *= scale;
            k.pt.y *= scale;
            described_[i].keyPoint = k;
        }
        merge(static_cast<int>(l));
    }
    // Output keypoints follow the order merge created them in, which runs level by level upward.
    for (std::size_t m = 0; m < mergedCount_; ++m) {
        const Merged& merged = merged_[m];
        out.addKeyPoint(merged.keyPoint);
        for (std::size_t d = 0; d < merged.tags.size(); ++d) {
            out.addDescriptor(merged.descriptors.data() + d * kDescriptorBytes, kDescriptorBytes, merged.tags[d].level,
                merged.tags[d].angle);
        }
    }
}

void OrbDetector::merge(int level) {
    // A negative radius is clamped to 0, which turns merging off.
    const double r = std::max(static_cast<double>(parameters_.slam.orbMergeRadius), 0.0);
    const float r2 = static_cast<float>(r * r);
    for (const Described& described : described_) {
        const cv::Point2f p = described.keyPoint.pt;
        // 1e10 serves as the "nothing found" distance. When r2 is 0 the search is skipped, and r2
        // > nearest fails, so every point starts its own entry.
        float nearest = 1e10f;
        std::size_t nearestIndex = 0;
        if (r2 > 0) {
            // The search covers every keypoint merged so far, including ones just added from this
            // same level. A merged keypoint keeps the position of its first point.
            for (std::size_t m = 0; m < mergedCount_; ++m) {
                const float dx = merged_[m].keyPoint.x - p.x;
                const float dy = merged_[m].keyPoint.y - p.y;
                const float d = dx * dx + dy * dy;
                if (d < nearest) {
                    nearest = d;
                    nearestIndex = m;
                }
            }
        }
        Merged* target;
        // The test is strict: with radius 2 (r2 = 4), a point at squared distance 3 merges, while
        // one at exactly 4 starts a new keypoint.
        if (r2 > nearest) {
            target = &merged_[nearestIndex];
        } else {
            // Slots beyond mergedCount_ left from earlier images are reused, and the lines below
            // reset all their fields.
            if (mergedCount_ == merged_.size()) merged_.emplace_back();
            target = &merged_[mergedCount_++];
            target->keyPoint = DescriptorKeyPoint{};
            target->keyPoint.x = p.x;
            target->keyPoint.y = p.y;
            target->tags.clear();
            target->descriptors.clear();
        }
        // Each descriptor keeps its own level and angle, so one keypoint can carry several
        // descriptors, from different levels or the same one.
        target->tags.push_back({level, described.keyPoint.angle});
        target->descriptors.insert(target->descriptors.end(), described.descriptor.begin(), described.descriptor.end());
    }
}

cv::Mat& OrbDetector::write(cv::Mat& image) {
    pyramid_->mosaic(image);
    return image;
}

}  // namespace slam
