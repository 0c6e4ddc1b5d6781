/*
 * Implements the masked detectors. Each call first restores the working mask from the base mask,
 * then blanks the squares around existing features, recording per row which columns changed so
 * that the next call undoes only those spans instead of copying the whole mask. The subclass's
 * detectMasked then runs under that mask. The FAST detector uses the FastCorners kernel (given the
 * spans changed since the previous call) or OpenCV's FAST, sorts the corners strongest first,
 * thins them by distance on a grid and retunes its threshold. The GFTT detector returns OpenCV's
 * corners as they come.
 */
#include "tracker/detection/masked_feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "util/engine_bitmap.hpp"

namespace tracker {
namespace {

// memset(p, 0, n) for the short spans of the squares, without a call per
// row: 16-byte stores, the last one overlapping.
inline void zeroSpan(std::uint8_t* p, int n) {
    static constexpr std::uint8_t kZeros[16] = {};
    if (n < 16) {
        std::memset(p, 0, static_cast<std::size_t>(n));
        return;
    }
    // Example n = 40: the loop stores at 0 and 16 and stops at 32 because 32 + 16 is not below 40;
    // the last store then covers 24 to 39, so no byte at or past p + n is touched. For n = 16 only
    // the last store runs.
    for (int i = 0; i + 16 < n; i += 16) std::memcpy(p + i, kZeros, 16);
    std::memcpy(p + n - 16, kZeros, 16);
}

}  // namespace

// width and height matter only without a mask; a given mask keeps its own size, and if that
// differs from the image the FAST detector falls back to OpenCV in detectInSupport.
MaskedFeatureDetector::MaskedFeatureDetector(
    int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex)
    : FeatureDetector(parameters), cameraIndex_(cameraIndex), exportMask_(parameters.debugDetectionMask) {
    if (mask) {
        baseMask_ = mask->clone();
    } else {
        // Filled directly: cv::Mat::ones goes through OpenCV's lazily made
        // matrix-expression singleton, whose first use from two threads at
        // once (two engines, or the SLAM's detector beside the tracker's)
        // the thread sanitizer reports as a race.
        baseMask_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
    }
    // The change lists stay empty here, so the first restoreMask takes its full-copy branch and
    // sizes them to baseMask_'s rows.
    workMask_ = baseMask_.clone();
}

void MaskedFeatureDetector::detect(const util::Bitmap& image, std::vector<Feature::Point>& out,
    const std::vector<Feature::Point>& existing, int radius, TrackerDebug* debug) {
    detect(image.asMat(), out, existing, radius, debug);
}

void MaskedFeatureDetector::detect(const cv::Mat& image, std::vector<Feature::Point>& out,
    const std::vector<Feature::Point>& existing, int radius, TrackerDebug* debug) {
    // Kept for selectByDistance, which runs later inside the FAST detector's detectMasked.
    radius_ = radius;
    // Must come before the blanking: it undoes the previous call's squares and leaves their spans
    // in sinceFirst_ and sinceEnd_.
    restoreMask();
    if (radius > 0) {
        const int rows = workMask_.rows;
        const int cols = workMask_.cols;
        for (const Feature::Point& p : existing) {
            // Strict test: a point at x = 0 or y = 0 is treated as unset.
            if (!(p.x > 0 && p.x < cols && p.y > 0 && p.y < rows)) continue;
            const int ix = static_cast<int>(p.x);
            const int iy = static_cast<int>(p.y);
            // Squares are half-open and clamped: radius 5 at (100.7, 50.2) gives ix = 100, iy = 50
            // and blanks rows 45 to 54, columns 95 to 104. Because x1 and y1 stop at cols - 1 and
            // rows - 1, the last column and row are never blanked.
            const int x0 = std::max(ix - radius, 0);
            const int x1 = std::min(ix + radius, cols - 1);
            const int y0 = std::max(iy - radius, 0);
            const int y1 = std::min(iy + radius, rows - 1);
            // A square clamped to nothing, as in an image one pixel wide, is skipped.
            if (x1 <= x0 || y1 <= y0) continue;
            for (int y = y0; y < y1; ++y) {
                zeroSpan(workMask_.ptr<std::uint8_t>(y) + x0, x1 - x0);
                // Each row's span grows to cover every square touching it, so restoreMask undoes
                // them all with one copy per row.
                changedFirst_[y] = std::min(changedFirst_[y], x0);
                changedEnd_[y] = std::max(changedEnd_[y], x1);
            }
        }
    }
    // Only when workMask_ was not recopied: the spans since the previous detection are then those
    // just restored plus those just blanked. After a full copy they stay empty, and maskKept_
    // being false makes the FAST path examine the whole mask.
    if (maskKept_) {
        for (std::size_t y = 0; y < changedFirst_.size(); ++y) {
            sinceFirst_[y] = std::min(sinceFirst_[y], changedFirst_[y]);
            sinceEnd_[y] = std::max(sinceEnd_[y], changedEnd_[y]);
        }
    }
    detectMasked(image, out, debug);
}

void MaskedFeatureDetector::restoreMask() {
    const std::size_t rows = static_cast<std::size_t>(baseMask_.rows);
    // Full copy on the first call, when the base mask's shape or type no longer matches, or when
    // elements are not single bytes, since the span copies count one byte per column.
    if (workMask_.size() != baseMask_.size() || workMask_.type() != baseMask_.type() || baseMask_.elemSize() != 1 ||
        changedFirst_.size() != rows) {
        baseMask_.copyTo(workMask_);
        changedFirst_.assign(rows, baseMask_.cols);
        changedEnd_.assign(rows, 0);
        sinceFirst_.assign(rows, baseMask_.cols);
        sinceEnd_.assign(rows, 0);
        maskKept_ = false;
        return;
    }
    maskKept_ = true;
    // Copies back each row's changed span, records it as changed since the previous detection, and
    // empties it; rows with an empty span are untouched and get an empty since-span.
    for (std::size_t y = 0; y < rows; ++y) {
        const int first = changedFirst_[y];
        const int end = changedEnd_[y];
        sinceFirst_[y] = first;
        sinceEnd_[y] = end;
        if (first >= end) continue;
        const int row = static_cast<int>(y);
        std::memcpy(workMask_.ptr<std::uint8_t>(row) + first, baseMask_.ptr<std::uint8_t>(row) + first,
            static_cast<std::size_t>(end - first));
        changedFirst_[y] = baseMask_.cols;
        changedEnd_[y] = 0;
    }
}

// Called from detectMasked before detecting, so the exported picture is the mask with the squares
// already blanked.
void MaskedFeatureDetector::exportMask(TrackerDebug* debug) const {
    if (debug && exportMask_) workMask_.copyTo(debug->detectionMasks.at(cameraIndex_));
}

CustomFastFeatureDetector::CustomFastFeatureDetector(
    int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex)
    : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    // The 10 given at creation is replaced at once by fastThreshold.
    fast_ = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
    fast_->setThreshold(parameters.fastThreshold);
    fast_->setNonmaxSuppression(true);
    detector_ = fast_;
    // With a dynamic threshold, the value set above only serves the first detection; detectMasked
    // replaces it after each one.
    if (parameters.dynamicFastThreshold) threshold_ = DynamicThreshold::buildForFast(parameters);
}

void CustomFastFeatureDetector::detectMasked(
    const cv::Mat& image, std::vector<Feature::Point>& out, TrackerDebug* debug) {
    keyPoints_.clear();
    out.clear();
    exportMask(debug);
    detectInSupport(image);
    sortByResponse();
    out.reserve(keyPoints_.size());
    for (const cv::KeyPoint& k : keyPoints_) out.push_back({k.pt.x, k.pt.y});
    // Points arrive strongest first, so of two close corners the stronger one is kept.
    selectByDistance(out);
    if (threshold_) {
        // Fed the raw corner count before the distance selection; the rounded threshold takes
        // effect on the next call.
        const float t = threshold_->update(static_cast<float>(keyPoints_.size()));
        fast_->setThreshold(static_cast<int>(std::roundf(t)));
    }
}

void CustomFastFeatureDetector::detectInSupport(const cv::Mat& image) {
    // OpenCV's FAST takes images the own kernel does not handle: anything but 8-bit
    // single-channel, or a size other than the mask's.
    if (workMask_.size() != image.size() || image.type() != CV_8UC1) {
        fast_->detect(image, keyPoints_, workMask_);
        // The corner finder's chunk map no longer follows the mask's changes.
        cornersFollowMask_ = false;
        return;
    }
    // The span-limited call needs both corners_ having seen the previous mask and workMask_ still
    // being the same matrix; otherwise corners_ examines the whole mask.
    if (maskKept_ && cornersFollowMask_) {
        corners_.detect(image, workMask_, fast_->getThreshold(), keyPoints_, {sinceFirst_.data(), sinceEnd_.data()});
    } else {
        corners_.detect(image, workMask_, fast_->getThreshold(), keyPoints_);
    }
    cornersFollowMask_ = true;
}

void CustomFastFeatureDetector::sortByResponse() {
    // A counting sort on the integer scores: stable, strongest first.
    std::size_t counts[257] = {};
    bool integral = true;
    for (const cv::KeyPoint& k : keyPoints_) {
        const int s = static_cast<int>(k.response);
        if (s < 0 || s > 255 || static_cast<float>(s) != k.response) {
            integral = false;
            break;
        }
        ++counts[255 - s + 1];
    }
    // Any fractional, negative or above-255 response sends the list to a comparison sort with the
    // same stable, strongest-first order.
    if (!integral) {
        std::stable_sort(keyPoints_.begin(), keyPoints_.end(),
            [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
        return;
    }
    for (int i = 1; i <= 256; ++i) counts[i] += counts[i - 1];
    sorted_.resize(keyPoints_.size());
    // Example with scores 20, 40, 20: slots 236, 216, 236; after the prefix sums counts[215] = 0
    // and counts[235] = 1, so 40 goes to position 0 and the two 20s to 1 and 2 in input order.
    for (const cv::KeyPoint& k : keyPoints_) sorted_[counts[255 - static_cast<int>(k.response)]++] = k;
    keyPoints_.swap(sorted_);
}

void CustomFastFeatureDetector::selectByDistance(std::vector<Feature::Point>& out) {
    const int maxTracks = parameters_->maxTracks;
    // A maxTracks below 1 still allows one point.
    const std::size_t limit = static_cast<std::size_t>(std::max(maxTracks, 1));
    if (radius_ < 1) {
        out.resize(std::min(out.size(), limit));
        return;
    }
    if (out.empty()) return;
    float minX = out[0].x, maxX = minX, minY = out[0].y, maxY = minY;
    for (const Feature::Point& p : out) {
        // Non-finite coordinates would break the cell arithmetic, so such lists use the pairwise
        // selection.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            selectByDistanceQuadratic(out);
            return;
        }
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // A point closer than the radius to another lies in the same or a
    // neighbouring cell: cells are a little wider than the radius (so that
    // rounding in the cell arithmetic cannot matter), wider still when they
    // would be too many.
    constexpr double kMaxCells = 1 << 16;
    // Example: radius 10 over points spanning 639 by 479 pixels gives cells of about 10.00001, 64
    // by 48 of them; the cell doubles until there are at most 65536.
    double cell = radius_ * (1 + 1e-6);
    double columns = std::floor((static_cast<double>(maxX) - minX) / cell) + 1;
    double rows = std::floor((static_cast<double>(maxY) - minY) / cell) + 1;
    while (columns * rows > kMaxCells) {
        cell *= 2;
        columns = std::floor((static_cast<double>(maxX) - minX) / cell) + 1;
        rows = std::floor((static_cast<double>(maxY) - minY) / cell) + 1;
    }
    const int gridColumns = static_cast<int>(columns);
    const int gridRows = static_cast<int>(rows);
    cellLast_.assign(static_cast<std::size_t>(gridColumns) * gridRows, -1);
    previousInCell_.resize(std::min(out.size(), limit));

    const float minDistance2 = static_cast<float>(radius_ * radius_);
    std::size_t taken = 0;
    // Writing kept points to out[taken] is sound because taken never passes i, and the cell lists
    // only index the kept prefix; previousInCell_ needs no more room because the loop stops once
    // taken reaches the limit.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Feature::Point p = out[i];
        const int cx = static_cast<int>((static_cast<double>(p.x) - minX) / cell);
        const int cy = static_cast<int>((static_cast<double>(p.y) - minY) / cell);
        bool keep = true;
        for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, gridRows - 1) && keep; ++y) {
            for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, gridColumns - 1) && keep; ++x) {
                for (std::int32_t j = cellLast_[static_cast<std::size_t>(y) * gridColumns + x]; j >= 0 && keep;
                     j = previousInCell_[j]) {
                    const float dx = out[j].x - p.x;
                    const float dy = out[j].y - p.y;
                    keep = dx * dx + dy * dy >= minDistance2;  // a point exactly at the radius stays
                }
            }
        }
        if (keep) {
            std::int32_t& last = cellLast_[static_cast<std::size_t>(cy) * gridColumns + cx];
            previousInCell_[taken] = last;
            last = static_cast<std::int32_t>(taken);
            out[taken++] = p;
        }
        // Checked after every point, so one point is kept whenever any exists.
        if (taken >= limit) break;
    }
    out.resize(taken);
}

// Used only for lists holding non-finite coordinates; it costs one comparison per point and kept
// point.
void CustomFastFeatureDetector::selectByDistanceQuadratic(std::vector<Feature::Point>& out) const {
    const int maxTracks = parameters_->maxTracks;
    const float minDistance2 = static_cast<float>(radius_ * radius_);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Feature::Point p = out[i];
        bool keep = true;
        if (radius_ >= 1) {
            for (std::size_t j = 0; j < taken && keep; ++j) {
                const float dx = out[j].x - p.x;
                const float dy = out[j].y - p.y;
                keep = dx * dx + dy * dy >= minDistance2;  // a point exactly at the radius stays
            }
        }
        if (keep) out[taken++] = p;
        // Checked after every point, so one point is kept whenever any exists.
        if (static_cast<long long>(taken) >= maxTracks) break;
    }
    out.resize(taken);
}

GFTTFeatureDetector::GFTTFeatureDetector(
    int width, int height, const odometry::ParametersTracker& parameters, const cv::Mat* mask, std::size_t cameraIndex)
    : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    // The values given to create are set again below from the parameters.
    cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1.0, 3, false, 0.04);
    gftt->setMaxFeatures(parameters.maxTracks);
    gftt->setQualityLevel(parameters.gfttQualityLevel);
    // Given for a 720-pixel image; scales with the smaller image side.
    gftt->setMinDistance(std::min(width, height) / 720.0 * parameters.gfttMinDistance);
    gftt->setBlockSize(parameters.gfttBlockSize);
    gftt->setHarrisDetector(false);
    gftt->setK(parameters.gfttHarrisK);
    detector_ = gftt;
}

void GFTTFeatureDetector::detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out, TrackerDebug* debug) {
    keyPoints_.clear();
    out.clear();
    exportMask(debug);
    // No sort or distance selection here: OpenCV's minimum distance and maxFeatures bound the
    // result, and radius_ acts only through the blanked mask.
    detector_->detect(image, keyPoints_, workMask_);
    out.reserve(keyPoints_.size());
    for (const cv::KeyPoint& k : keyPoints_) out.push_back({k.pt.x, k.pt.y});
}

}  // namespace tracker
