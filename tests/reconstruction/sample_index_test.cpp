/*
 * Tests `SampleIndex` against brute-force references computed directly from the samples. The tests
 * check the bounding cube and the codes that `build` computes, and that `cellRange` over `order()`
 * holds exactly the samples with a given cell key. They also check that `nearest` agrees with a
 * sorted scan, and that `gaussianSums` and `fitLocalPlane` reproduce a flat grid. Every query
 * follows a `build`. The tests show that `build(..., false)` keeps the previous cube, so the cube
 * must be computed once with `true` before such calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/sample_index.hpp"

namespace {

using reconstruction::SampleIndex;
using reconstruction::SurfaceSample;

// Fills `count` samples uniformly in the box [lo, lo + extent) on each axis, with every normal +z.
// The fixed seed makes each test repeatable.
std::vector<SurfaceSample> randomSamples(size_t count, unsigned seed, const Eigen::Vector3f& lo, float extent) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    std::vector<SurfaceSample> samples(count);
    for (SurfaceSample& s : samples) {
        s.position = lo + extent * Eigen::Vector3f(unit(random), unit(random), unit(random));
        s.normal = Eigen::Vector3f(0, 0, 1);
    }
    return samples;
}

// The k nearest samples to q within rmax, by brute force: (index, squared distance).
std::vector<std::uint64_t> bruteNearest(
    const std::vector<SurfaceSample>& samples, const Eigen::Vector3f& q, size_t k, float rmax) {
    // Collects (squared distance, index) pairs, keeping a boundary sample when its distance equals
    // rmax.
    std::vector<std::pair<float, std::uint64_t>> all;
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        const float d2 = (samples[i].position - q).squaredNorm();
        if (d2 <= rmax * rmax) all.emplace_back(d2, i);
    }
    // Pairs sort by squared distance first, so equal distances break toward the lower index.
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> result;
    for (size_t n = 0; n < std::min(k, all.size()); ++n) result.push_back(all[n].second);
    // The k chosen indices come back in ascending order, so they compare equal to `indicesOf`
    // whatever order the index reports them in.
    std::sort(result.begin(), result.end());
    return result;
}

// Keeps only each neighbour's index (its first member) and sorts the indices, so results compare
// as sets.
std::vector<std::uint64_t> indicesOf(const std::vector<SampleIndex::Neighbour>& heap) {
    std::vector<std::uint64_t> result;
    for (const auto& entry : heap) result.push_back(entry.first);
    std::sort(result.begin(), result.end());
    return result;
}

TEST(SampleIndex, CubeAndSortedCodes) {
    SampleIndex index;
    const std::vector<SurfaceSample> none;
    index.build(none, true);  // keeps the first cube: unit, at the origin
    EXPECT_EQ(index.cube().size, 1.0f);
    EXPECT_EQ(index.cube().centre, Eigen::Vector3f::Zero());

    std::vector<SurfaceSample> same(5);
    for (SurfaceSample& s : same) s.position = Eigen::Vector3f(1, 2, 3);
    index.build(same, true);
    // Five coincident samples give a zero-extent box, so the size is just the 1e-6 that is added
    // to the largest side.
    EXPECT_EQ(index.cube().size, 0.000001f);
    EXPECT_EQ(index.cube().centre, Eigen::Vector3f(1, 2, 3));
    // Identical positions must share a single code.
    EXPECT_EQ(std::set<std::uint64_t>(index.codes().begin(), index.codes().end()).size(), 1u);

    const std::vector<SurfaceSample> samples = randomSamples(3000, 4, Eigen::Vector3f(-1, 0.5f, 2), 2.5f);
    index.build(samples, true);
    Eigen::Vector3f lo = samples[0].position, hi = lo;
    for (const SurfaceSample& s : samples) {
        lo = lo.cwiseMin(s.position);
        hi = hi.cwiseMax(s.position);
    }
    // The cube's size is the bounding box's largest side plus 1e-6, and its centre is the box
    // centre; both are compared exactly.
    EXPECT_EQ(index.cube().size, (hi - lo).maxCoeff() + 0.000001f);
    EXPECT_EQ(index.cube().centre, (lo + hi) * 0.5f);
    EXPECT_TRUE(std::is_sorted(index.codes().begin(), index.codes().end()));
    // `order()[i]` is the sample whose code sits at `codes()[i]`; its depth-20 cell key must match
    // that code.
    std::vector<std::uint64_t> order = index.order();
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(index.codes()[i], reconstruction::cellKey(index.cube(), samples[order[i]].position, 20).code);
    }
    // Sorted, `order` must read 0..n-1, so every sample appears exactly once.
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    // Without computing, the cube stays.
    index.build(randomSamples(10, 5, Eigen::Vector3f(50, 50, 50), 1), false);
    EXPECT_EQ(index.cube().size, (hi - lo).maxCoeff() + 0.000001f);
}

TEST(SampleIndex, CellRangesHoldExactlyTheCellsSamples) {
    const std::vector<SurfaceSample> samples = randomSamples(2000, 6, Eigen::Vector3f(0, 0, 0), 1);
    SampleIndex index;
    index.build(samples, true);
    std::mt19937 random(8);
    for (int trial = 0; trial < 200; ++trial) {
        // Depths cycle through 0..7, so ranges are checked from the coarsest cell down.
        const int depth = trial % 8;
        const reconstruction::CellKey key =
            reconstruction::cellKey(index.cube(), samples[static_cast<size_t>(trial * 7)].position, depth);
        // The range is half-open [begin, end) into `order()`.
        const auto [begin, end] = index.cellRange(key);
        std::set<std::uint64_t> inRange(
            index.order().begin() + static_cast<long>(begin), index.order().begin() + static_cast<long>(end));
        std::set<std::uint64_t> expected;
        for (std::uint64_t i = 0; i < samples.size(); ++i) {
            // The expected set is every sample whose cell key at this depth equals the query's
            // key.
            if (reconstruction::cellKey(index.cube(), samples[i].position, depth) == key) expected.insert(i);
        }
        EXPECT_EQ(inRange, expected) << "depth " << depth;
    }
    // A cell without samples gives an empty range.
    std::vector<SurfaceSample> corner(3);
    // These samples are default-constructed; passing `false` keeps the cube from the previous
    // build.
    index.build(corner, false);
    const auto [begin, end] = index.cellRange(reconstruction::keyAt({1, 1, 1}, 1));
    EXPECT_EQ(begin, end);
}

// Where the k-th nearest sample lies within half the start radius, the
// search over the cells around the query finds exactly the k nearest.
TEST(SampleIndex, NearestSamplesAgreeWithBruteForce) {
    // Samples fill [-2, 2) on each axis, while queries range over [-2.5, 2.5), so some queries
    // fall outside the samples.
    const std::vector<SurfaceSample> samples = randomSamples(4000, 9, Eigen::Vector3f(-2, -2, -2), 4);
    SampleIndex index;
    index.build(samples, true);
    std::mt19937 random(10);
    std::uniform_real_distribution<float> coordinate(-2.5f, 2.5f);
    int exact = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Eigen::Vector3f q(coordinate(random), coordinate(random), coordinate(random));
        // k runs from 1 to 20.
        const size_t k = 1 + trial % 20;
        const float radius = 1.0f, rmax = 3.0f;
        const std::vector<std::uint64_t> result = indicesOf(index.nearest(q, k, radius, rmax));
        // Every trial, exact or not, must return only samples within rmax and no duplicates.
        for (std::uint64_t i : result) EXPECT_LE((samples[i].position - q).norm(), rmax);
        EXPECT_EQ(std::set<std::uint64_t>(result.begin(), result.end()).size(), result.size());
        const std::vector<std::uint64_t> truth = bruteNearest(samples, q, k, rmax);
        float kth = 0;
        for (std::uint64_t i : truth) kth = std::max(kth, (samples[i].position - q).norm());
        // An exact match is only required when the true k-th neighbour lies within radius / 2 =
        // 0.5.
        if (kth > radius / 2) continue;
        EXPECT_EQ(result, truth) << trial;
        ++exact;
    }
    // At least 100 of the 300 trials must reach the exact comparison, so the check cannot pass
    // vacuously.
    EXPECT_GT(exact, 100);
}

TEST(SampleIndex, NearestSampleEdgeCases) {
    const std::vector<SurfaceSample> samples = randomSamples(300, 11, Eigen::Vector3f(0, 0, 0), 1);
    SampleIndex index;
    index.build(samples, true);
    const Eigen::Vector3f q(0.3f, 0.6f, 0.2f);
    // More wanted than there are: the search ends with every sample counted.
    EXPECT_EQ(indicesOf(index.nearest(q, 1000, 0.01f, 10)), bruteNearest(samples, q, 1000, 10));
    // A start radius beyond the cube searches the root: the exact k nearest.
    EXPECT_EQ(indicesOf(index.nearest(q, 7, 5.0f, 10)), bruteNearest(samples, q, 7, 10));
    // Nothing beyond rmax, and none for k = 0.
    EXPECT_EQ(indicesOf(index.nearest(q, 1000, 5.0f, 0.2f)), bruteNearest(samples, q, 1000, 0.2f));
    EXPECT_TRUE(index.nearest(q, 0, 0.1f, 10).empty());
    // A query outside the cube, and radii the search cannot divide by.
    EXPECT_EQ(indicesOf(index.nearest(Eigen::Vector3f(3, 3, 3), 4, 0.1f, 100)),
        bruteNearest(samples, Eigen::Vector3f(3, 3, 3), 4, 100));
    // With a zero or tiny start radius, three neighbours must still come back.
    EXPECT_EQ(index.nearest(q, 3, 0.0f, 1.0f).size(), 3u);
    EXPECT_EQ(index.nearest(q, 3, 1e-30f, 1.0f).size(), 3u);
    // An empty index finds nothing.
    const std::vector<SurfaceSample> none;
    // Building from no samples without recomputing the cube leaves an index that finds nothing.
    index.build(none, false);
    EXPECT_TRUE(index.nearest(q, 3, 0.1f, 1.0f).empty());
}

TEST(SampleIndex, GaussianSumsAndLocalPlane) {
    // A plane z = 0.3 with normals along +z.
    std::vector<SurfaceSample> samples;
    // A 40 x 40 grid at spacing 0.025 covers [0, 0.975] in x and y at z = 0.3, with the query 0.05
    // above it.
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            SurfaceSample s;
            s.position = Eigen::Vector3f(0.025f * i, 0.025f * j, 0.3f);
            s.normal = Eigen::Vector3f(0, 0, 1);
            samples.push_back(s);
        }
    }
    SampleIndex index;
    index.build(samples, true);
    const Eigen::Vector3f q(0.41f, 0.52f, 0.35f);
    const float sigma = 0.05f;
    // `count` of 30 shows the sums cover 30 neighbours; `neighbours()` then holds the neighbours
    // of this last query.
    const reconstruction::GaussianSums sums = index.gaussianSums(q, 30, 0.025f, 0.2f, sigma * sigma);
    ASSERT_EQ(sums.count, 30u);
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double weight = 0;
    // Recomputes in double the Gaussian weights exp(-d^2 / (2 sigma^2)) and the weighted position
    // over those neighbours.
    for (const auto& [i, d2] : index.neighbours()) {
        const double w =
            std::exp(-0.5 * static_cast<double>((q - samples[i].position).squaredNorm()) / (sigma * sigma));
        position += w * samples[i].position.cast<double>();
        weight += w;
    }
    EXPECT_NEAR(sums.weight, weight, 1e-12);
    EXPECT_LT((sums.position - position).norm(), 1e-9);
    // Every normal is +z, so the weighted normal sum is (0, 0, total weight).
    EXPECT_LT((sums.normal - Eigen::Vector3d(0, 0, weight)).norm(), 1e-9);

    reconstruction::LocalPlane plane;
    // The fitted plane must pass through z = 0.3 near the query's x and have its normal on +z, not
    // -z.
    ASSERT_TRUE(reconstruction::fitLocalPlane(index, q, 0.2f, 50, plane));
    EXPECT_NEAR(plane.point.z(), 0.3f, 1e-6);
    EXPECT_NEAR(plane.point.x(), 0.41f, 0.02);
    EXPECT_LT((plane.normal - Eigen::Vector3f(0, 0, 1)).norm(), 1e-6);
    // Fewer samples than neighbours wanted: no plane.
    EXPECT_FALSE(reconstruction::fitLocalPlane(index, q, 0.2f, 5000, plane));
    // No sample lies near (5, 5, 5), so no plane is fitted.
    EXPECT_FALSE(reconstruction::fitLocalPlane(index, Eigen::Vector3f(5, 5, 5), 0.2f, 5, plane));
}

}  // namespace
