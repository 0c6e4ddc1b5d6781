// The spatial index of the surface samples: one array of depth-20 Morton codes
// in sorted order, so that a cell's samples are one contiguous range found by
// two binary searches, and the k-nearest-sample query over the cells around a
// point. Also the Gaussian-weighted local plane fit built on that query.
#ifndef QUORVANE_RECONSTRUCTION_SAMPLE_INDEX_HPP
#define QUORVANE_RECONSTRUCTION_SAMPLE_INDEX_HPP

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/cell_keys.hpp"
#include "reconstruction/surface_samples.hpp"

namespace reconstruction {

// Weighted sums of the nearest samples, weights w = exp(-|q - p|^2 / (2 sigma^2)).
struct GaussianSums {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // sum of w p
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();    // sum of w n
    std::size_t count = 0;                               // samples used
    double weight = 0;                                   // sum of w
};

struct LocalPlane {
    Eigen::Vector3f point = Eigen::Vector3f::Zero();   // weighted mean position
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // weighted mean normal, not re-normalised
};

class SampleIndex {
public:
    // A nearest-sample result: sample index and squared distance.
    using Neighbour = std::pair<std::uint64_t, float>;

    // Indexes `samples`, which the index reads until the next build; they must
    // not change meanwhile. With `computeCube` the cube becomes the samples'
    // bounding cube (size: the largest extent + 0.000001, centre: the middle of
    // the extents); an empty list keeps the previous cube (at first the unit
    // cube at the origin).
    void build(const std::vector<SurfaceSample>& samples, bool computeCube);

    const Cube& cube() const { return cube_; }
    std::size_t size() const { return order_.size(); }
    // Sample indices sorted by Morton code, and the codes in the same order.
    const std::vector<std::uint64_t>& order() const { return order_; }
    const std::vector<std::uint64_t>& codes() const { return codes_; }
    // The indexed samples (none before the first build).
    const std::vector<SurfaceSample>& samples() const;

    // [begin, end) of the positions in order() whose samples lie in the cell.
    std::pair<std::uint64_t, std::uint64_t> cellRange(const CellKey& key) const;

    // The k nearest samples to q within rmax, searched over the (up to) eight
    // cells around q, from the depth whose cells are about `radius` across
    // and coarser (the radius doubling) until they hold k samples, all
    // samples, or the radius passes rmax. Fills and returns the result heap
    // (unordered; fewer than k entries when not enough were found).
    const std::vector<Neighbour>& nearest(const Eigen::Vector3f& q, std::size_t k, float radius, float rmax);
    const std::vector<Neighbour>& neighbours() const { return heap_; }

    GaussianSums gaussianSums(const Eigen::Vector3f& q, std::size_t k, float radius, float rmax, float sigmaSquared);

private:
    // The search depth of a start radius: floor(log2(trunc(S / r))), at most 20.
    int startDepth(float radius) const;
    // Offers the samples of the ranges to the result heap.
    void fillHeap(const Eigen::Vector3f& q, std::size_t k, float rmax);

    Cube cube_;
    std::vector<std::uint64_t> order_;
    std::vector<std::uint64_t> codes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scratch_;  // (code, sample) while sorting
    std::vector<Neighbour> heap_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // the cells last examined
    const std::vector<SurfaceSample>* samples_ = nullptr;
};

// The plane of the samples around q for a cell of size s: Gaussian sums of the
// `neighbours` nearest samples (start radius s/4, within 2s, sigma s/2).
// False when the weights sum to nothing or fewer than `neighbours` samples
// were found.
bool fitLocalPlane(
    SampleIndex& index, const Eigen::Vector3f& q, float cellSize, std::size_t neighbours, LocalPlane& plane);

}  // namespace reconstruction

#endif
