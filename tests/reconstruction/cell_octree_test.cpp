#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_octree.hpp"

namespace {

using reconstruction::Cell;
using reconstruction::CellKey;
using reconstruction::SurfaceSample;

SurfaceSample sampleAt(const Eigen::Vector3f& p, const Eigen::Vector3f& normal = Eigen::Vector3f(0, 0, 1)) {
    SurfaceSample s;
    s.position = p;
    s.normal = normal;
    s.viewDirection = normal;
    s.distance = 2.0f;
    return s;
}

// Samples, their index and the cell octree over them.
struct Cells {
    std::vector<SurfaceSample> samples;
    reconstruction::SampleIndex index;
    std::unique_ptr<reconstruction::CellOctree> octree;

    explicit Cells(std::vector<SurfaceSample> s, const odometry::ParametersSlam& parameters = {})
        : samples(std::move(s)), octree(reconstruction::CellOctree::build(parameters)) {
        index.build(samples, true);
        octree->buildCells(index);
    }
    const Cell& cell(const CellKey& key) const {
        const Cell* found = octree->findCell(key);
        if (!found) throw std::logic_error("missing cell");
        return *found;
    }
};

// n samples spread over a square of side `side` at height z.
std::vector<SurfaceSample> square(int n, float side, float z) {
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < n; ++i) {
        samples.push_back(sampleAt(Eigen::Vector3f(side * static_cast<float>(i % 7) / 6,
            side * static_cast<float>(i / 7 % 7) / 6, z + 0.001f * static_cast<float>(i % 3))));
    }
    return samples;
}

TEST(CellOctree, FewSamplesLeaveTheRootAlone) {
    for (const int n : {10, 11, 49}) {
        Cells cells(square(n, 1.0f, 0.2f));
        EXPECT_EQ(cells.octree->cellCount(), 1u) << n;
        EXPECT_EQ(cells.octree->bounds().maxDepth, 1);
        EXPECT_EQ(cells.octree->cellKeys().size(), 1u);
        const Cell& root = cells.cell(CellKey{});
        EXPECT_FALSE(root.subdivided);
        EXPECT_EQ(root.sampleCount(), static_cast<std::uint64_t>(n));
        // More than ten samples give a plane: mean position, unit mean normal.
        EXPECT_EQ(root.planeless, n <= 10) << n;
        if (!root.planeless) {
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (const SurfaceSample& s : cells.samples) mean += s.position / static_cast<float>(n);
            EXPECT_LT((root.centroid - mean).norm(), 1e-6);
            EXPECT_LT((root.normal - Eigen::Vector3f(0, 0, 1)).norm(), 1e-6);
        } else {
            EXPECT_LT((root.centroid - cells.octree->keyCube().centre).norm(), 1e-6);
        }
    }
}

// Half of a cell of size 0.1 equals the default resolution: it may split;
// one of 0.08 may not. Cells created without samples hold half their size.
TEST(CellOctree, SplitRuleAndEmptyCells) {
    for (const float side : {0.1f, 0.08f}) {
        std::vector<SurfaceSample> samples = square(60, side, 0.0f);
        samples.push_back(sampleAt(Eigen::Vector3f(side, side, side - 0.000001f)));  // a cube of about `side`
        Cells cells(samples);
        const Cell& root = cells.cell(CellKey{});
        EXPECT_EQ(root.subdivided, side > 0.09f) << side;
        if (!root.subdivided) continue;
        EXPECT_EQ(cells.octree->bounds().maxDepth, 1);
        int empty = 0;
        for (int child = 0; child < 8; ++child) {
            const Cell& c = cells.cell(reconstruction::childKey(CellKey{}, child));
            if (c.sampleCount() > 0) continue;
            ++empty;
            EXPECT_FLOAT_EQ(c.value, cells.octree->keyCube().size / 2 * 0.5f);
            EXPECT_EQ(c.valueWeight, 0.000001f);
            EXPECT_TRUE(c.planeless);
        }
        EXPECT_GT(empty, 0);
    }
}

TEST(CellOctree, SplatsAreClampedRunningMeans) {
    // A root of size 0.1 (too few samples to split).
    std::vector<SurfaceSample> samples = square(20, 0.1f, 0.0f);
    Cells cells(samples);
    const float size = cells.octree->keyCube().size;
    ASSERT_NEAR(size, 0.1f, 1e-4);
    const Cell before = cells.cell(CellKey{});
    cells.octree->splat(Eigen::Vector3f(0.05f, 0.05f, 0.0f), -0.3f, 1.0f);
    const Cell after = cells.cell(CellKey{});
    const float clamped = -size * 1.3f;
    EXPECT_FLOAT_EQ(after.value, (clamped + before.valueWeight * before.value) / (before.valueWeight + 1.0f));
    EXPECT_FLOAT_EQ(after.valueWeight, before.valueWeight + 1.0f);
    // A zero value counts as non-negative and pulls the mean to zero.
    cells.octree->splat(Eigen::Vector3f(0.05f, 0.05f, 0.0f), 0.0f, 3.0f);
    EXPECT_FLOAT_EQ(cells.cell(CellKey{}).value, after.value * after.valueWeight / (after.valueWeight + 3.0f));

    // Splatting the samples: a sample whose deepest cell is the root adds only
    // its own zero value, with weight 1 / distance.
    Cells fresh(samples);
    SurfaceSample nowhere = sampleAt(Eigen::Vector3f(0.05f, 0.05f, 0.0f));
    nowhere.distance = 0;  // no weight: left out
    fresh.octree->splatSamples({sampleAt(Eigen::Vector3f(0.05f, 0.05f, 0.0f)), nowhere});
    const Cell& root = fresh.cell(CellKey{});
    EXPECT_FLOAT_EQ(root.valueWeight, 0.000001f + 0.5f);
    EXPECT_FLOAT_EQ(root.value, 0.000001f / (0.000001f + 0.5f));
}

// Two planar cells of 40 and 20 samples on the planes z = 0.2 and z = 0.3,
// two single samples fixing the cube [0, 1]^3.
std::vector<SurfaceSample> twoPlanes(float upperHeight) {
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 40; ++i)
        samples.push_back(sampleAt(Eigen::Vector3f(0.05f + 0.01f * i, 0.1f + 0.005f * i, 0.2f)));
    for (int i = 0; i < 20; ++i) {
        samples.push_back(sampleAt(Eigen::Vector3f(0.55f + 0.02f * i, 0.1f + 0.01f * i, upperHeight)));
    }
    samples.push_back(sampleAt(Eigen::Vector3f(0, 0, 1)));
    samples.push_back(sampleAt(Eigen::Vector3f(1, 1, 0)));
    return samples;
}

TEST(CellOctree, CornerValuesFromCellPlanes) {
    Cells cells(twoPlanes(0.3f));
    ASSERT_EQ(cells.octree->bounds().maxDepth, 1);
    const Cell& lower = cells.cell(reconstruction::childKey(CellKey{}, 0));
    const Cell& upper = cells.cell(reconstruction::childKey(CellKey{}, 1));
    ASSERT_FALSE(lower.planeless);
    ASSERT_FALSE(upper.planeless);
    // The corner (0.5, 0, 0) touches both: the sample-weighted mean of the
    // plane distances.
    const std::uint64_t shared = reconstruction::mortonEncode(1u << 19, 0, 0);
    EXPECT_EQ(cells.octree->cornerDepth(shared), 1);
    EXPECT_NEAR(cells.octree->valueAtCorner(shared, 1), (40 * 0.2 + 20 * 0.3) / 60, 1e-5);
    // Through the traverser, by world position.
    const Eigen::Vector3f q = reconstruction::keyPosition(cells.octree->keyCube(), CellKey{shared, 20}, 0.0f);
    EXPECT_NEAR(cells.octree->cornerValue({q.x(), q.y(), q.z()}), (40 * 0.2 + 20 * 0.3) / 60, 1e-5);
    // The corner (0, 0, 0) touches one planar cell: unweighted value over the
    // weight sum.
    EXPECT_FLOAT_EQ(cells.octree->valueAtCorner(0, 1), lower.value / lower.valueWeight);
    // The far corner touches only the planeless cell 7 (one sample).
    const std::uint64_t far = reconstruction::mortonEncode(1u << 20, 1u << 20, 1u << 20);
    const Cell& last = cells.cell(reconstruction::childKey(CellKey{}, 7));
    EXPECT_FLOAT_EQ(cells.octree->valueAtCorner(far, 1), last.value / last.valueWeight);
    // No cell around the corner at that depth: 0.5.
    EXPECT_EQ(cells.octree->valueAtCorner(far, 3), 0.5f);

    // Without plane values a local plane fit decides where it succeeds.
    odometry::ParametersSlam fit;
    fit.reconstructionPlaneValues = false;
    fit.reconstructionPlaneNeighbours = 10;
    Cells fitted(twoPlanes(0.2f), fit);
    EXPECT_NEAR(fitted.octree->valueAtCorner(shared, 1), 0.2, 1e-5);
}

TEST(CellOctree, TraverserWarnsAboutUnknownNodesAndCorners) {
    Cells cells(twoPlanes(0.3f));
    isosurface::CellInfo<float> node;
    node.x = 1;
    node.depth = 4;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cells.octree->isSubdivided(node, {}));
    EXPECT_EQ(cells.octree->cornerValue({0.3f, 0.3f, 0.3f}), 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: should not happen\nQuorvane WARN: should not happen (vertex not found)\n");
    node = {};
    EXPECT_TRUE(cells.octree->isSubdivided(node, {}));
}

// The cells the split rule makes from the root, counted by brute force.
void refinedCells(const std::vector<SurfaceSample>& samples, const reconstruction::Cube& cube, const CellKey& key,
    double resolution, std::vector<CellKey>& cells) {
    cells.push_back(key);
    int n = 0;
    for (const SurfaceSample& s : samples) n += reconstruction::cellKey(cube, s.position, key.depth) == key;
    if (reconstruction::cellSize(cube, key.depth) / 2 < resolution || n <= 10 || n < 50) return;
    for (int child = 0; child < 8; ++child) {
        refinedCells(samples, cube, reconstruction::childKey(key, child), resolution, cells);
    }
}

// The same-depth neighbours of a cell inside the cube.
std::vector<CellKey> neighbourKeys(const CellKey& key) {
    std::vector<CellKey> keys;
    const std::int64_t count = std::int64_t{1} << key.depth;
    const auto c = reconstruction::keyCoordinates(key);
    for (int i = 0; i < 27; ++i) {
        const std::array<std::int64_t, 3> n = {c[0] + i % 3 - 1, c[1] + i / 3 % 3 - 1, c[2] + i / 9 - 1};
        if (i == 13 || std::any_of(n.begin(), n.end(), [&](std::int64_t v) { return v < 0 || v >= count; })) continue;
        keys.push_back(reconstruction::keyAt(n, key.depth));
    }
    return keys;
}

// Clusters of samples. After balancing, the refined cells, and the cells
// around them, have all their same-depth neighbours; every cell is reached
// from the root through subdivided cells and no deeper than the deepest
// depth; every subdivided cell has its eight children; each corner records
// the deepest cell that has it.
TEST(CellOctree, BalancedTree) {
    std::mt19937 random(12);
    std::normal_distribution<float> spread(0, 0.05f);
    std::vector<SurfaceSample> samples;
    for (const Eigen::Vector3f& centre : {Eigen::Vector3f(0.2f, 0.3f, 0.1f), Eigen::Vector3f(1.5f, 1.2f, 0.9f)}) {
        for (int i = 0; i < 3000; ++i) {
            samples.push_back(sampleAt(centre + Eigen::Vector3f(spread(random), spread(random), spread(random))));
        }
    }
    odometry::ParametersSlam parameters;
    parameters.reconstructionResolution = 0.01f;
    Cells cells(samples, parameters);
    const int maxDepth = cells.octree->bounds().maxDepth;
    EXPECT_GE(maxDepth, 5);
    std::vector<CellKey> refined;
    refinedCells(samples, cells.octree->keyCube(), CellKey{}, 0.01, refined);
    for (const CellKey& key : refined) {
        ASSERT_NE(cells.octree->findCell(key), nullptr);
        for (const CellKey& neighbour : neighbourKeys(key)) {
            ASSERT_NE(cells.octree->findCell(neighbour), nullptr);
            for (const CellKey& next : neighbourKeys(neighbour)) ASSERT_NE(cells.octree->findCell(next), nullptr);
        }
    }
    std::map<std::uint64_t, int> cornerDepths;
    size_t visited = 0;
    std::vector<CellKey> stack{CellKey{}};
    while (!stack.empty()) {
        const CellKey key = stack.back();
        stack.pop_back();
        ++visited;
        const Cell& cell = cells.cell(key);
        EXPECT_LE(key.depth, maxDepth);
        const auto c = reconstruction::mortonDecode(key.code);
        const std::uint32_t step = 1u << (20 - key.depth);
        for (int k = 0; k < 8; ++k) {
            const std::uint64_t corner =
                reconstruction::mortonEncode(c[0] + (k & 1) * step, c[1] + (k >> 1 & 1) * step, c[2] + (k >> 2) * step);
            cornerDepths[corner] = std::max(cornerDepths[corner], key.depth);
        }
        if (!cell.subdivided) continue;
        for (int child = 0; child < 8; ++child) stack.push_back(reconstruction::childKey(key, child));
    }
    EXPECT_EQ(visited, cells.octree->cellCount());
    for (const auto& [corner, depth] : cornerDepths) ASSERT_EQ(cells.octree->cornerDepth(corner), depth);
}

// A tight cluster with a tiny resolution splits down to the deepest depth
// the extraction's keys hold, and the surface still extracts.
TEST(CellOctree, DepthStopsWhereTheExtractionKeysEnd) {
    std::vector<SurfaceSample> samples;
    for (int i = 0; i < 200; ++i) samples.push_back(sampleAt(Eigen::Vector3f(0.25f, 0.5f, 0.75f)));
    samples.push_back(sampleAt(Eigen::Vector3f(0, 0, 0)));
    samples.push_back(sampleAt(Eigen::Vector3f(1, 1, 1)));
    odometry::ParametersSlam parameters;
    parameters.reconstructionResolution = 1e-9f;
    Cells cells(samples, parameters);
    EXPECT_EQ(cells.octree->bounds().maxDepth, reconstruction::kMaxCellDepth);
    cells.octree->splatSamples(cells.samples);
    isosurface::TriangleMesh<float> mesh;
    EXPECT_NO_THROW(cells.octree->extractMesh(mesh));
}

TEST(CellOctree, RefusesParametersThatCannotWork) {
    const std::vector<std::pair<std::string, std::function<void(odometry::ParametersSlam&)>>> cases = {
        {"reconstructionResolution", [](auto& p) { p.reconstructionResolution = 0; }},
        {"reconstructionResolution", [](auto& p) { p.reconstructionResolution = std::nanf(""); }},
        {"reconstructionMinDistance", [](auto& p) { p.reconstructionMinDistance = -1; }},
        {"reconstructionMaxDistance", [](auto& p) { p.reconstructionMaxDistance = INFINITY; }},
        {"reconstructionFrontSamples", [](auto& p) { p.reconstructionFrontSamples = -1; }},
        {"reconstructionBackSamples", [](auto& p) { p.reconstructionBackSamples = -2; }},
        {"reconstructionMinPlaneSamples", [](auto& p) { p.reconstructionMinPlaneSamples = -1; }},
        {"reconstructionSplitSamples", [](auto& p) { p.reconstructionSplitSamples = -1; }},
        {"reconstructionPlaneNeighbours", [](auto& p) { p.reconstructionPlaneNeighbours = 0; }},
        {"reconstructionTruncation", [](auto& p) { p.reconstructionTruncation = -0.5f; }},
        {"reconstructionFrontMargin", [](auto& p) { p.reconstructionFrontMargin = std::nanf(""); }},
    };
    for (const auto& [key, spoil] : cases) {
        odometry::ParametersSlam parameters;
        spoil(parameters);
        try {
            reconstruction::CellOctree::build(parameters);
            ADD_FAILURE() << key << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("`" + key + "`"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
