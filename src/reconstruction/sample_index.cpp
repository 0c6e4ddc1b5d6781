/*
 * Sorts the samples by the Morton code of their depth-20 cell, so that each cell at any depth maps
 * to one contiguous slice of the sorted arrays. build fixes the cube and the order, cellRange
 * masks a code down to a cell and binary-searches its slice, and nearest gathers the slices around
 * a point before fillHeap keeps the k closest. Results live in the index's own buffers, so each
 * query overwrites the last.
 */
#include "reconstruction/sample_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace reconstruction {
namespace {

const std::vector<SurfaceSample> kNoSamples;

// Floor of log2 by the de Bruijn method; 0 for 0.
int floorLog2(std::uint32_t v) {
    static constexpr int kPositions[32] = {0, 9, 1, 10, 13, 21, 2, 29, 11, 14, 16, 18, 22, 25, 3, 30, 8, 12, 20, 28, 15,
        17, 24, 7, 19, 27, 23, 6, 26, 5, 4, 31};
    // The shifts copy the highest set bit into every lower bit, so the product's top five bits
    // pick the table entry.
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return kPositions[static_cast<std::uint32_t>(v * 0x07C4ACDDu) >> 27];
}

// Code bits of coordinate bits 20 - d and above: a depth-d cell's own bits.
std::uint64_t depthMask(int depth) { return ~((std::uint64_t{1} << (3 * (kGridDepth - depth))) - 1); }

}  // namespace

void SampleIndex::build(const std::vector<SurfaceSample>& samples, bool computeCube) {
    samples_ = &samples;
    order_.clear();
    codes_.clear();
    scratch_.clear();
    if (computeCube && !samples.empty()) {
        Eigen::Vector3f lo = samples[0].position;
        Eigen::Vector3f hi = lo;
        for (const SurfaceSample& s : samples) {
            lo = lo.cwiseMin(s.position);
            hi = hi.cwiseMax(s.position);
        }
        // The margin keeps the size positive when all samples coincide; extents of 2, 5 and 3 give
        // 5.000001.
        cube_.size = (hi - lo).maxCoeff() + 0.000001f;
        cube_.centre = (lo + hi) * 0.5f;
    }
    scratch_.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        scratch_.emplace_back(cellKey(cube_, samples[i].position, kGridDepth).code, i);
    }
    // Pairs sort by code, ties by sample index, so equal codes keep a fixed order.
    std::sort(scratch_.begin(), scratch_.end());
    order_.reserve(scratch_.size());
    codes_.reserve(scratch_.size());
    for (const auto& [code, sample] : scratch_) {
        order_.push_back(sample);
        codes_.push_back(code);
    }
}

const std::vector<SurfaceSample>& SampleIndex::samples() const { return samples_ ? *samples_ : kNoSamples; }

std::pair<std::uint64_t, std::uint64_t> SampleIndex::cellRange(const CellKey& key) const {
    const std::uint64_t mask = depthMask(key.depth);
    const std::uint64_t m = key.code & mask;
    // Masking keeps the sorted codes in non-decreasing order, so both partition points are valid
    // binary searches; an empty cell gives begin == end.
    const auto begin =
        std::partition_point(codes_.begin(), codes_.end(), [&](std::uint64_t code) { return (code & mask) < m; });
    const auto end = std::partition_point(begin, codes_.end(), [&](std::uint64_t code) { return (code & mask) <= m; });
    return {static_cast<std::uint64_t>(begin - codes_.begin()), static_cast<std::uint64_t>(end - codes_.begin())};
}

int SampleIndex::startDepth(float radius) const {
    const double quotient = static_cast<double>(cube_.size) / static_cast<double>(radius);
    // Beyond 32 bits (a tiny or zero radius) the deepest depth is taken anyway.
    const double limited = std::isnan(quotient) ? 0.0 : std::min(quotient, 4294967295.0);
    // Example: size 10 and radius 0.3 give 33.3, truncated to 33, depth 5. A negative or NaN
    // quotient becomes 0 and depth 0; a zero radius gives infinity, clamped, and depth 20.
    const auto truncated = static_cast<std::uint32_t>(std::max(limited, 0.0));
    return std::min(floorLog2(truncated), kGridDepth);
}

const std::vector<SampleIndex::Neighbour>& SampleIndex::nearest(
    const Eigen::Vector3f& q, std::size_t k, float radius, float rmax) {
    int depth = startDepth(radius);
    for (;;) {
        std::array<CellKey, 8> around;
        const int cells = cellsAroundCorner(keyCoordinates(cornerKey(cube_, q, depth)), depth, around);
        ranges_.clear();
        std::size_t count = 0;
        for (int i = 0; i < cells; ++i) {
            ranges_.push_back(cellRange(around[i]));
            count += static_cast<std::size_t>(ranges_.back().second - ranges_.back().first);
        }
        // With fitLocalPlane's start radius s/4 and rmax 2s, at most four depths are tried (s/4,
        // s/2, s, 2s); the negated test also ends the loop on a NaN radius.
        if (count >= k || count == size()) break;
        radius *= 2.0f;
        --depth;
        if (!(radius <= rmax) || depth < 0) break;
    }
    fillHeap(q, k, rmax);
    return heap_;
}

void SampleIndex::fillHeap(const Eigen::Vector3f& q, std::size_t k, float rmax) {
    heap_.clear();
    if (k == 0) return;
    const auto farther = [](const Neighbour& a, const Neighbour& b) { return a.second < b.second; };
    const float limit = rmax * rmax;
    const std::vector<SurfaceSample>& samples = this->samples();
    for (const auto& [begin, end] : ranges_) {
        for (std::uint64_t position = begin; position < end; ++position) {
            const std::uint64_t sample = order_[position];
            const float d2 = (samples[sample].position - q).squaredNorm();
            if (d2 > limit) continue;
            if (heap_.size() < k) {
                heap_.emplace_back(sample, d2);
                // Until k samples are in, entries are only appended; from then on heap_ is a
                // max-heap on squared distance with the farthest at the front.
                if (heap_.size() == k) std::make_heap(heap_.begin(), heap_.end(), farther);
                continue;
            }
            // A sample at exactly the farthest distance still replaces it.
            if (d2 > heap_.front().second) continue;
            std::pop_heap(heap_.begin(), heap_.end(), farther);
            heap_.back() = {sample, d2};
            std::push_heap(heap_.begin(), heap_.end(), farther);
        }
    }
}

GaussianSums SampleIndex::gaussianSums(
    const Eigen::Vector3f& q, std::size_t k, float radius, float rmax, float sigmaSquared) {
    GaussianSums sums;
    for (const auto& [sample, d2] : nearest(q, k, radius, rmax)) {
        const SurfaceSample& s = samples()[sample];
        // Sums are kept in double, and the squared distance is recomputed rather than taken from
        // the heap.
        const double w = std::exp(-0.5 * static_cast<double>((q - s.position).squaredNorm()) / sigmaSquared);
        sums.position += w * s.position.cast<double>();
        sums.normal += w * s.normal.cast<double>();
        sums.weight += w;
        ++sums.count;
    }
    return sums;
}

bool fitLocalPlane(
    SampleIndex& index, const Eigen::Vector3f& q, float cellSize, std::size_t neighbours, LocalPlane& plane) {
    const float sigma = 0.5f * cellSize;
    const GaussianSums sums = index.gaussianSums(q, neighbours, 0.25f * cellSize, 2.0f * cellSize, sigma * sigma);
    // The negated test also rejects a NaN weight. Example: cellSize 0.04 gives sigma 0.02, start
    // radius 0.01 and search limit 0.08.
    if (!(sums.weight > 0) || sums.count < neighbours) return false;
    plane.point = (sums.position / sums.weight).cast<float>();
    plane.normal = (sums.normal / sums.weight).cast<float>();
    return true;
}

}  // namespace reconstruction
