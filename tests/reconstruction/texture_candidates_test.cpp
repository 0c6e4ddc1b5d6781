/*
 * Tests how key frames are chosen to texture a mesh triangle. A synthetic floor of surface
 * samples, each tagged with a key-frame id, is indexed into a cell octree, and pinhole key frames
 * look down on it. TextureCandidates::assignKeyFrames offers each usable key frame to a mapper,
 * then turns the mapper's answer into weighted triangle assignments. A recording mapper lets the
 * tests read exactly what was offered and dictate what comes back. Each case builds a fresh Scene,
 * sets one triangle and runs the whole pass through one call to assign.
 */
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "reconstruction/texture_candidates.hpp"

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TriangleAssignment;

// Keeps what it is given; answers with `answers` where set.
class RecordingMapper : public reconstruction::UVMapper {
public:
    // Candidates offered per triangle, in the order addCandidate received them; the tests read the
    // list of triangle 0.
    std::map<std::uint32_t, std::vector<TextureCandidate>> added;
    // Preset verdicts per triangle; while this map is empty, candidates() replays added instead,
    // so an empty verdict needs some other key in the map.
    std::map<std::uint32_t, std::vector<TextureCandidate>> answers;
    // Counts calls to reset and computeWeights, which the head-on test expects once each per
    // assign.
    int resets = 0, weighings = 0;

    void reset() override { ++resets; }
    void addCandidate(std::uint32_t triangle, const TextureCandidate& candidate) override {
        added[triangle].push_back(candidate);
    }
    void candidates(std::uint32_t triangle, std::vector<TextureCandidate>& out) const override {
        const auto& source = answers.empty() ? added : answers;
        const auto found = source.find(triangle);
        // An unknown triangle yields an empty list rather than inserting one.
        out = found == source.end() ? std::vector<TextureCandidate>{} : found->second;
    }
    void computeWeights(const isosurface::TriangleMesh<float>&) override { ++weighings; }
    // Reports no removed key frames, so reduction never drops a candidate in these tests.
    void reduceKeyFrames(std::size_t, std::vector<std::int32_t>& removed) override { removed.clear(); }
};

// A floor at z = 0 over [0, 1]^2 whose samples alternate between the given
// key-frame ids, key frames looking straight down from above its middle
// (100 x 80 pinhole images, focal length 100), and one triangle per test.
struct Scene {
    std::vector<reconstruction::SurfaceSample> samples;
    reconstruction::SampleIndex index;
    std::unique_ptr<reconstruction::CellOctree> octree;
    reconstruction::KeyFrameViews views;
    reconstruction::ExtractedMesh mesh;
    std::vector<reconstruction::VertexAttributes> attributes;

    Scene(const std::vector<std::int32_t>& sampleIds, const std::map<std::int32_t, double>& heights)
        : octree(reconstruction::CellOctree::build({})) {
        // Sample i sits at column i % 40 and row i / 40, spaced 1/39 apart, so i = 41 lies at
        // (1/39, 1/39, 0).
        const int n = 40;
        for (int i = 0; i < n * n; ++i) {
            reconstruction::SurfaceSample s;
            s.position = {static_cast<float>(i % n) / (n - 1), static_cast<float>(i / n) / (n - 1), 0};
            s.normal = s.viewDirection = {0, 0, -1};
            s.distance = 1;
            // Ids cycle through sampleIds, so with {1, 2} neighbouring samples alternate between
            // the two key frames.
            s.keyFrameId = sampleIds[static_cast<std::size_t>(i) % sampleIds.size()];
            samples.push_back(s);
        }
        index.build(samples, true);
        octree->buildCells(index);
        views.width = 100;
        views.height = 80;
        for (const auto& [id, height] : heights) {
            // Intrinsics fx = fy = 100 with principal point (50, 40), the middle of the 100 x 80
            // image.
            views.cameras[id] = quorvane::Camera::buildPinhole({{{100, 0, 50}, {0, 100, 40}, {0, 0, 1}}}, 100, 80);
            // Camera x along world x, y along -y, z along -z (down); a
            // negative height puts it below the floor, looking down too.
            Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
            m.topLeftCorner<3, 3>() = Eigen::Vector3f(1, -1, -1).asDiagonal();
            // Translation -R c puts the camera centre c at (0.5, 0.5, height): for height 1 the
            // corner (0.49, 0.49, 0) maps to camera (-0.01, 0.01, 1), so pixel x = 100 * -0.01 +
            // 50 = 49 and y = 100 * 0.01 + 40 = 41.
            m.topRightCorner<3, 1>() =
                -m.topLeftCorner<3, 3>() * Eigen::Vector3f(0.5f, 0.5f, static_cast<float>(height));
            views.worldToCamera[id] = m;
        }
    }

    void setTriangle(const std::array<Eigen::Vector3f, 3>& corners, const Eigen::Vector3f& vertexNormal) {
        // Clearing first lets setTriangle run again on the same scene; the mesh then holds exactly
        // three vertices and one triangle.
        mesh.positions.clear();
        attributes.clear();
        for (int k = 0; k < 3; ++k) {
            mesh.positions.push_back({corners[k].x(), corners[k].y(), corners[k].z()});
            reconstruction::VertexAttributes a;
            a.normal = vertexNormal;
            // Distinct vertex colours (0, 20, 30), (10, 20, 30) and (20, 20, 30) let the fallback
            // test check that each vertex keeps its own colour.
            a.color = {static_cast<std::uint8_t>(10 * k), 20, 30};
            attributes.push_back(a);
        }
        mesh.triangles = {{0, 1, 2}};
    }

    std::vector<TriangleAssignment> assign(
        reconstruction::UVMapper& mapper, const odometry::ParametersSlam& parameters = {}) {
        reconstruction::TextureCandidates candidates(parameters);
        // Seeded with one default entry, so the size checks show that assignKeyFrames replaces
        // earlier contents rather than appending: the "none" verdict ends with zero entries.
        std::vector<TriangleAssignment> assignments{TriangleAssignment{}};
        candidates.assignKeyFrames(*octree, index, views, mesh, attributes, mapper, assignments);
        return assignments;
    }
};

// Up-facing, centroid (0.5, 0.5, 0).
const std::array<Eigen::Vector3f, 3> kSmall{
    Eigen::Vector3f(0.49f, 0.49f, 0), Eigen::Vector3f(0.51f, 0.49f, 0), Eigen::Vector3f(0.5f, 0.52f, 0)};
const Eigen::Vector3f kUp(0, 0, 1);

TEST(TextureCandidates, HeadOnWeightsAndImageCoordinates) {
    // Key frame 1 hovers 1 m above the floor's middle and key frame 2 hovers 3 m above it.
    Scene scene({1, 2}, {{1, 1.0}, {2, 3.0}});
    scene.setTriangle(kSmall, kUp);
    RecordingMapper mapper;
    const std::vector<TriangleAssignment> assignments = scene.assign(mapper);
    EXPECT_EQ(mapper.resets, 1);
    EXPECT_EQ(mapper.weighings, 1);
    ASSERT_EQ(mapper.added[0].size(), 2u);
    EXPECT_EQ(mapper.added[0][0].keyFrameId, 1);
    // The nearer key frame gets twice the blend weight of the farther one, 0.5 against 0.25.
    EXPECT_NEAR(mapper.added[0][0].blendWeight, 0.5f, 1e-6f);
    EXPECT_EQ(mapper.added[0][1].keyFrameId, 2);
    EXPECT_NEAR(mapper.added[0][1].blendWeight, 0.25f, 1e-6f);
    // Corner (0.49, 0.49) from 1 m: pixel (49, 41); from 3 m: (49.667, 40.333).
    EXPECT_NEAR(mapper.added[0][0].imageCoords[0][0], 0.49f, 1e-5f);
    // Image coordinates are pixel x / width and 1 - pixel y / height: 49 / 100 = 0.49 and 1 - 41 /
    // 80 = 0.4875.
    EXPECT_NEAR(mapper.added[0][0].imageCoords[0][1], 1 - 41.0f / 80, 1e-5f);
    EXPECT_NEAR(mapper.added[0][1].imageCoords[0][0], (50 - 1 / 3.0f) / 100, 1e-5f);
    EXPECT_NEAR(mapper.added[0][1].imageCoords[0][1], 1 - (40 + 1 / 3.0f) / 80, 1e-5f);
    // A candidate backed by an image is not marked vertex coloured.
    EXPECT_EQ(mapper.added[0][1].vertexColored, 0);
    // Blended: 0.5 and 0.25 share the triangle as 2/3 and 1/3.
    ASSERT_EQ(assignments.size(), 2u);
    EXPECT_EQ(assignments[0].triangle, 0u);
    EXPECT_NEAR(assignments[0].candidate.blendWeight, 2 / 3.0f, 1e-6f);
    EXPECT_NEAR(assignments[1].candidate.blendWeight, 1 / 3.0f, 1e-6f);
}

TEST(TextureCandidates, KeyFramesThatCannotTextureAreNoCandidates) {
    struct Case {
        const char* what;
        std::array<Eigen::Vector3f, 3> corners;
        Eigen::Vector3f vertexNormal;
        std::vector<std::int32_t> sampleIds;
        std::map<std::int32_t, double> heights;
        std::vector<std::int32_t> expected;
    };
    // Swapping two corners flips the winding, so the face normal points down while the vertex
    // normal still points up.
    const std::array<Eigen::Vector3f, 3> reversed{kSmall[0], kSmall[2], kSmall[1]};
    // Corner 0.6 m off the middle: outside the image from 1 m, inside from 3 m.
    const std::array<Eigen::Vector3f, 3> wide{
        Eigen::Vector3f(0.2f, 0.45f, 0), Eigen::Vector3f(1.1f, 0.45f, 0), Eigen::Vector3f(0.2f, 0.6f, 0)};
    // Two equal corners give a triangle of zero area.
    const std::array<Eigen::Vector3f, 3> flat{kSmall[0], kSmall[1], kSmall[1]};
    // Expected ids list the key frames offered for triangle 0, in order. The wide corner (1.1,
    // 0.45) projects to pixel x 50 + 100 * 0.6 = 110 from 1 m, past width 100, but to 70 from 3 m.
    // "Centroid behind" puts key frame 1 at z = -1 with the floor behind its camera. In "key frame
    // without samples", key frame 2 has a camera but tags no sample, and it is not offered.
    const Case cases[] = {
        {"both", kSmall, kUp, {1, 2}, {{1, 1.0}, {2, 3.0}}, {1, 2}},
        {"against first vertex normal", reversed, kUp, {1, 2}, {{1, 1.0}, {2, 3.0}}, {}},
        {"back side", reversed, -kUp, {1, 2}, {{1, 1.0}, {2, 3.0}}, {}},
        {"centroid behind", kSmall, kUp, {1, 2}, {{1, -1.0}, {2, 3.0}}, {2}},
        {"corner outside the image", wide, kUp, {1, 2}, {{1, 1.0}, {2, 3.0}}, {2}},
        {"samples without key frame", kSmall, kUp, {0}, {{1, 1.0}, {2, 3.0}}, {}},
        {"key frame without samples", kSmall, kUp, {1}, {{1, 1.0}, {2, 3.0}}, {1}},
        {"zero area", flat, kUp, {1, 2}, {{1, 1.0}, {2, 3.0}}, {}},
    };
    for (const Case& c : cases) {
        // A fresh scene and mapper per case keep recorded candidates from leaking between cases.
        Scene scene(c.sampleIds, c.heights);
        scene.setTriangle(c.corners, c.vertexNormal);
        RecordingMapper mapper;
        scene.assign(mapper);
        std::vector<std::int32_t> ids;
        // operator[] inserts an empty list when nothing was offered, so an empty expectation still
        // compares equal.
        for (const TextureCandidate& candidate : mapper.added[0]) ids.push_back(candidate.keyFrameId);
        EXPECT_EQ(ids, c.expected) << c.what;
    }
}

TEST(TextureCandidates, AssignmentsFromTheMapperVerdict) {
    // Builds a verdict entry; image coordinates stay default because only ids, weights and the
    // vertex-colour flag matter here.
    auto weighted = [](std::int32_t id, float weight, std::uint8_t vertexColored = 0) {
        TextureCandidate c;
        c.keyFrameId = id;
        c.blendWeight = weight;
        c.vertexColored = vertexColored;
        return c;
    };
    struct Case {
        const char* what;
        bool blend, fallback;
        std::vector<TextureCandidate> verdict;
        std::vector<std::pair<std::int32_t, float>> expected;  // id, blend weight
    };
    // Blending normalises the verdict's weights, so 0.3 and 0.1 become 0.75 and 0.25. Without
    // blending, only the first entry stays, with weight 1. A vertex-coloured first entry stands
    // alone. An empty verdict yields nothing unless the fallback adds one vertex-coloured
    // assignment with id 0.
    const Case cases[] = {
        {"blend", true, false, {weighted(4, 0.3f), weighted(2, 0.1f)}, {{4, 0.75f}, {2, 0.25f}}},
        {"no blend", false, false, {weighted(4, 0.3f), weighted(2, 0.1f)}, {{4, 1.0f}}},
        {"vertex-coloured first", true, false, {weighted(0, 0.3f, 1), weighted(2, 0.1f)}, {{0, 1.0f}}},
        {"none", true, false, {}, {}},
        {"none with fallback", true, true, {}, {{0, 1.0f}}},
    };
    for (const Case& c : cases) {
        // The verdict replaces whatever the scene offered, so one key frame is enough.
        Scene scene({1}, {{1, 1.0}});
        scene.setTriangle(kSmall, kUp);
        RecordingMapper mapper;
        mapper.answers[0] = c.verdict;
        mapper.answers[7] = {};  // keeps the answers in use when the verdict is empty
        odometry::ParametersSlam parameters;
        parameters.reconstructionBlendTextures = c.blend;
        parameters.reconstructionVertexColorFallback = c.fallback;
        const std::vector<TriangleAssignment> assignments = scene.assign(mapper, parameters);
        ASSERT_EQ(assignments.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            EXPECT_EQ(assignments[i].triangle, 0u);
            EXPECT_EQ(assignments[i].candidate.keyFrameId, c.expected[i].first) << c.what;
            EXPECT_NEAR(assignments[i].candidate.blendWeight, c.expected[i].second, 1e-6f) << c.what;
        }
        if (c.fallback) {
            EXPECT_EQ(assignments[0].candidate.vertexColored, 1);
            // The fallback copies each vertex's attribute colour into the matching slot.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(assignments[0].candidate.vertexColors[k], scene.attributes[k].color);
        }
    }
}

TEST(TextureCandidates, FallbackLimitsTheCellSize) {
    // The floor's cells near the triangle are finer than 8 x 0.05 m, so the
    // candidates stay; with a factor of 0.1 no depth is fine enough.
    for (const auto& [factor, expected] : {std::pair{8.0f, 1u}, std::pair{0.1f, 0u}}) {
        Scene scene({1}, {{1, 1.0}});
        scene.setTriangle(kSmall, kUp);
        RecordingMapper mapper;
        odometry::ParametersSlam parameters;
        parameters.reconstructionVertexColorFallback = true;
        parameters.reconstructionTextureCellFactor = factor;
        scene.assign(mapper, parameters);
        // With the fallback on and a factor of 0.1, no candidate is offered at all, not even key
        // frame 1.
        EXPECT_EQ(mapper.added[0].size(), expected) << factor;
    }
}

}  // namespace
