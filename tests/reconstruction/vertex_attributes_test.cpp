#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/vertex_attributes.hpp"

namespace {

using reconstruction::SurfaceSample;

// Samples, their index, the cell octree and the attribute queries over them.
struct Surface {
    std::vector<SurfaceSample> samples;
    reconstruction::SampleIndex index;
    std::unique_ptr<reconstruction::CellOctree> octree;
    std::unique_ptr<reconstruction::SurfaceAttributes> attributes;

    Surface(std::vector<SurfaceSample> s, const odometry::ParametersSlam& parameters)
        : samples(std::move(s)), octree(reconstruction::CellOctree::build(parameters)) {
        index.build(samples, true);
        octree->buildCells(index);
        octree->splatSamples(samples);
        attributes = std::make_unique<reconstruction::SurfaceAttributes>(*octree, index, parameters);
    }
};

// A camera-lit floor: n x n samples over [0, 1]^2 at height z, seen from
// above (normals point down, into the surface), all of one colour.
std::vector<SurfaceSample> floorSamples(int n, float z, const Eigen::Vector3f& color, float distance = 2.0f) {
    std::vector<SurfaceSample> samples;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            SurfaceSample s;
            const float step = 1.0f / static_cast<float>(n - 1);
            s.position = {std::clamp((static_cast<float>(i) + jitter(random)) * step, 0.0f, 1.0f),
                std::clamp((static_cast<float>(j) + jitter(random)) * step, 0.0f, 1.0f), z};
            s.normal = {0, 0, -1};
            s.viewDirection = {0, 0, -1};
            s.color = color;
            s.distance = distance;
            samples.push_back(s);
        }
    }
    return samples;
}

TEST(VertexAttributes, ScaledUnitNormalisesAnyMagnitude) {
    EXPECT_EQ(reconstruction::scaledUnit(Eigen::Vector3f::Zero()), Eigen::Vector3f::Zero());
    for (const float scale : {1e-30f, 1.0f, 1e30f}) {
        const Eigen::Vector3f unit = reconstruction::scaledUnit(Eigen::Vector3f(3, -4, 0) * scale);
        EXPECT_NEAR(unit.x(), 0.6f, 1e-6f) << scale;
        EXPECT_NEAR(unit.y(), -0.8f, 1e-6f) << scale;
    }
}

TEST(VertexAttributes, SurfaceFrameOfAPlanePointsToTheFreeSide) {
    for (const bool planeValues : {true, false}) {
        odometry::ParametersSlam parameters;
        parameters.reconstructionPlaneValues = planeValues;
        Surface surface(floorSamples(60, 0.3f, {0.5f, 0.5f, 0.5f}), parameters);
        ASSERT_GT(surface.octree->bounds().maxDepth, 2);
        for (const Eigen::Vector3f& p : {Eigen::Vector3f(0.5f, 0.5f, 0.31f), Eigen::Vector3f(0.21f, 0.77f, 0.29f)}) {
            const auto frame = surface.attributes->surfaceFrame(p);
            ASSERT_TRUE(frame) << planeValues;
            EXPECT_LT((frame->normal - Eigen::Vector3f(0, 0, 1)).norm(), 1e-5f) << planeValues;
            EXPECT_NEAR(frame->point.z(), 0.3f, 1e-5f) << planeValues;
            EXPECT_LT((frame->point.head<2>() - p.head<2>()).norm(), 0.1f) << planeValues;
        }
    }
}

TEST(VertexAttributes, PlanelessCellsGiveNoFrameAndNoNormal) {
    // Ten samples: the root alone, too few for a plane.
    Surface surface(floorSamples(3, 0.3f, {1, 0, 0}), {});
    const Eigen::Vector3f p(0.5f, 0.5f, 0.3f);
    EXPECT_FALSE(surface.attributes->surfaceFrame(p));
    const reconstruction::VertexAttributes a = surface.attributes->vertexAttributes(p);
    EXPECT_EQ(a.normal, Eigen::Vector3f::Zero());
    // The colour still comes from the cell.
    EXPECT_EQ(a.color, (std::array<std::uint8_t, 3>{255, 0, 0}));
}

TEST(VertexAttributes, ColoursQualityAndTruncation) {
    struct Case {
        float resolution;
        Eigen::Vector3f color;
        std::array<std::uint8_t, 3> bytes;
    };
    // Under 50 samples keep the root (size 1 + 1e-6) alone. A resolution above
    // half of it colours from the samples, quality min(1, 2.5 r / S); below it
    // from the cell, whose colour is the samples' mean in bytes.
    const Case cases[] = {
        {1.0f, {0.9999f, 1.0f, 0.5f}, {254, 255, 127}},
        {0.05f, {1.0f, 0.2f, 0.0f}, {255, 51, 0}},
        {0.1f, {0.0f, 0.0f, 0.0f}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        odometry::ParametersSlam parameters;
        parameters.reconstructionResolution = c.resolution;
        Surface surface(floorSamples(6, 0.3f, c.color), parameters);
        ASSERT_EQ(surface.octree->cellCount(), 1u);
        const reconstruction::VertexAttributes a = surface.attributes->vertexAttributes({0.5f, 0.5f, 0.3f});
        EXPECT_EQ(a.color, c.bytes) << c.resolution;
        const float quality = c.color.squaredNorm() > 0 ? std::min(1.0f, c.resolution / (1.0f + 1e-6f) * 2.5f) : 0.0f;
        EXPECT_NEAR(a.quality, quality, 1e-6f) << c.resolution;
    }
}

TEST(VertexAttributes, SampleColoursWeighByInverseDistanceAndSkipBlack) {
    // Red seen from 1 m, blue from 3 m and black from 0.1 m at the same
    // places: 3 : 1 for red, black ignored.
    std::vector<SurfaceSample> samples = floorSamples(4, 0.3f, {1, 0, 0}, 1.0f);
    for (const auto& [color, distance] :
        {std::pair{Eigen::Vector3f(0, 0, 1), 3.0f}, std::pair{Eigen::Vector3f(0, 0, 0), 0.1f}}) {
        for (SurfaceSample s : floorSamples(4, 0.3f, color, distance)) samples.push_back(s);
    }
    odometry::ParametersSlam parameters;
    parameters.reconstructionResolution = 1.0f;
    Surface surface(samples, parameters);
    const reconstruction::VertexAttributes a = surface.attributes->vertexAttributes({0.5f, 0.5f, 0.3f});
    EXPECT_EQ(a.color, (std::array<std::uint8_t, 3>{191, 0, 63}));
    EXPECT_EQ(a.quality, 1.0f);
}

TEST(VertexAttributes, FineCellsReachFullQuality) {
    // A dense floor splits the cells down to the resolution's depth: quality
    // min(1, 0.05 / s x 2.5) is 1 for s up to 0.125.
    Surface surface(floorSamples(80, 0.3f, {0.2f, 0.4f, 0.6f}), {});
    const reconstruction::VertexAttributes a = surface.attributes->vertexAttributes({0.4f, 0.6f, 0.3f});
    EXPECT_EQ(a.quality, 1.0f);
    EXPECT_LT((a.normal - Eigen::Vector3f(0, 0, 1)).norm(), 1e-5f);
    // Per-sample colours of one colour: the colour itself, truncated.
    EXPECT_EQ(a.color, (std::array<std::uint8_t, 3>{51, 102, 153}));
}

}  // namespace
