/*
 * Tests UVMapper's per-triangle candidate weighting and key-frame reduction on flat grid meshes.
 * ReferenceWeights recomputes the expected weights from breadth-first ring distances over vertex
 * neighbours. First, each key frame fades toward the border of the triangles listing it. Then it
 * is confined to the triangles it leads plus one ring around them, and entries that reach zero are
 * dropped. A random test compares the mapper with this reference; the other tests pin down full
 * cover, a square patch, and which key frames reduceKeyFrames removes.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/uv_mapper.hpp"

namespace {

using reconstruction::TextureCandidate;
using Mesh = isosurface::TriangleMesh<float>;

// An n x n grid of vertices over [0, n - 1]^2, two triangles per square.
Mesh gridMesh(int n) {
    Mesh mesh;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) mesh.positions.push_back({static_cast<float>(x), static_cast<float>(y), 0});
    }
    // Vertex (x, y) has index y * n + x, and square (x, y) yields triangles 2 * (y * (n - 1) + x)
    // and the one after it.
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            const auto v = static_cast<std::uint64_t>(y * n + x);
            const auto m = static_cast<std::uint64_t>(n);
            // Both triangles of a square share the diagonal from v + 1 to v + n.
            mesh.triangles.push_back({v, v + 1, v + m});
            mesh.triangles.push_back({v + 1, v + m + 1, v + m});
        }
    }
    return mesh;
}

TextureCandidate candidateOf(std::int32_t keyFrame, float weight) {
    TextureCandidate c;
    c.keyFrameId = keyFrame;
    c.blendWeight = weight;
    return c;
}

// The same weighting by graph distances: a vertex's ring is its breadth-first
// distance inside the key frame's region from the start set.
class ReferenceWeights {
public:
    // Neighbours are vertices that share a triangle, so the grid's diagonals count as edges.
    explicit ReferenceWeights(const Mesh& mesh) : mesh_(mesh), neighbours_(mesh.positions.size()) {
        for (const auto& t : mesh.triangles) {
            for (const auto a : t) {
                for (const auto b : t) {
                    if (a != b) neighbours_[a].insert(b);
                }
            }
        }
    }

    std::map<std::uint32_t, std::vector<TextureCandidate>> weigh(
        std::map<std::uint32_t, std::vector<TextureCandidate>> lists) const {
        std::map<std::int32_t, std::set<std::uint32_t>> keyFrames;
        for (const auto& [t, list] : lists) {
            for (const auto& c : list) keyFrames[c.keyFrameId].insert(t);
        }
        for (const auto& [f, triangles] : keyFrames) {
            // The region is every vertex of those triangles, and border vertices have a neighbour
            // outside it, so a frame covering the whole mesh has no border.
            const std::set<std::uint64_t> region = vertices(triangles);
            std::set<std::uint64_t> border;
            for (const auto v : region) {
                for (const auto n : neighbours_[v]) {
                    if (!region.count(n)) border.insert(v);
                }
            }
            // First pass: a vertex weighs min(d, 5) / 5 by distance from the border, and
            // unreachable vertices count as 1000, weight 1; a triangle at distances 0, 1, 1 scales
            // by (0 + 0.2 + 0.2) / 3 = 0.133.
            scale(lists, f, triangles, distances(border, region), [](int d) { return std::min(d, 5) / 5.0f; });
        }
        // Sorting after the first pass decides which frame leads each triangle.
        sortAll(lists);
        for (const auto& [f, triangles] : keyFrames) {
            std::set<std::uint32_t> won;
            for (const auto t : triangles) {
                // front is still the first pass's leader, because scale only multiplies weights
                // and nothing resorts until this loop ends.
                if (lists[t].front().keyFrameId == f) won.insert(t);
            }
            // Second pass: weight 1 on vertices of won triangles, 0.5 one ring out, and 0 beyond
            // or when unreachable; a triangle at 0, 1, 1 keeps (1 + 0.5 + 0.5) / 3 = 2/3.
            scale(lists, f, triangles, distances(vertices(won), vertices(triangles)), [](int d) {
                return d == 0 ? 1.0f : d == 1 ? 0.5f : 0.0f;
            });
        }
        sortAll(lists);
        // Lists are sorted descending, so every non-positive weight sits at the back.
        for (auto& [t, list] : lists) {
            while (!list.empty() && list.back().blendWeight <= 0) list.pop_back();
        }
        return lists;
    }

private:
    std::set<std::uint64_t> vertices(const std::set<std::uint32_t>& triangles) const {
        std::set<std::uint64_t> result;
        for (const auto t : triangles) result.insert(mesh_.triangles[t].begin(), mesh_.triangles[t].end());
        return result;
    }

    // Distances inside `region` from `start`; unreachable vertices are absent.
    std::map<std::uint64_t, int> distances(
        const std::set<std::uint64_t>& start, const std::set<std::uint64_t>& region) const {
        std::map<std::uint64_t, int> d;
        std::queue<std::uint64_t> queue;
        for (const auto v : start) {
            d[v] = 0;
            queue.push(v);
        }
        // Breadth-first order gives each vertex its fewest edges from any start vertex.
        while (!queue.empty()) {
            const auto v = queue.front();
            queue.pop();
            for (const auto n : neighbours_[v]) {
                if (region.count(n) && !d.count(n)) {
                    d[n] = d[v] + 1;
                    queue.push(n);
                }
            }
        }
        return d;
    }

    template <typename Weight>
    void scale(std::map<std::uint32_t, std::vector<TextureCandidate>>& lists, std::int32_t f,
        const std::set<std::uint32_t>& triangles, const std::map<std::uint64_t, int>& d, Weight weight) const {
        for (const auto t : triangles) {
            float mean = 0;
            // Missing vertices take distance 1000, which the weight function maps to 1 in the
            // first pass and 0 in the second.
            for (const auto v : mesh_.triangles[t]) mean += weight(d.count(v) ? d.at(v) : 1000) / 3.0f;
            for (auto& c : lists[t]) {
                if (c.keyFrameId == f) c.blendWeight *= mean;
            }
        }
    }

    static void sortAll(std::map<std::uint32_t, std::vector<TextureCandidate>>& lists) {
        for (auto& [t, list] : lists) {
            // stable_sort keeps candidates of equal weight in the order they were added.
            std::stable_sort(
                list.begin(), list.end(), [](const auto& a, const auto& b) { return a.blendWeight > b.blendWeight; });
        }
    }

    const Mesh& mesh_;
    std::vector<std::set<std::uint64_t>> neighbours_;
};

// Triangles of the grid whose centroid lies within `radius` of (cx, cy).
std::vector<std::uint32_t> disc(const Mesh& mesh, float cx, float cy, float radius) {
    std::vector<std::uint32_t> result;
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
        float x = 0, y = 0;
        for (const auto v : mesh.triangles[t]) {
            x += mesh.positions[v][0] / 3;
            y += mesh.positions[v][1] / 3;
        }
        // The comparison is strict, so a centroid exactly at the radius is left out.
        if (std::hypot(x - cx, y - cy) < radius) result.push_back(t);
    }
    return result;
}

TEST(UVMapper, WeightsMatchRingDistances) {
    const Mesh mesh = gridMesh(16);
    const ReferenceWeights reference(mesh);
    // Fixed seed 11 makes the 20 trials repeat identically.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto mapper = reconstruction::UVMapper::build();
    for (int trial = 0; trial < 20; ++trial) {
        mapper->reset();
        std::map<std::uint32_t, std::vector<TextureCandidate>> lists;
        for (std::int32_t f = 1; f <= 4; ++f) {
            // Four discs of radius 3 to 9, centred in [0, 15]^2; a triangle lists each frame at
            // most once, with weights from 0.1 to 1.1.
            for (const auto t : disc(mesh, 15 * unit(random), 15 * unit(random), 3 + 6 * unit(random))) {
                const TextureCandidate c = candidateOf(f, 0.1f + unit(random));
                lists[t].push_back(c);
                mapper->addCandidate(t, c);
            }
        }
        mapper->computeWeights(mesh);
        const auto expected = reference.weigh(lists);
        std::vector<TextureCandidate> got;
        for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
            mapper->candidates(t, got);
            const auto found = expected.find(t);
            const std::vector<TextureCandidate> want =
                found == expected.end() ? std::vector<TextureCandidate>{} : found->second;
            // Entries the reference dropped must be absent from the mapper as well.
            ASSERT_EQ(got.size(), want.size()) << trial << " " << t;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].keyFrameId, want[i].keyFrameId) << trial << " " << t;
                EXPECT_NEAR(got[i].blendWeight, want[i].blendWeight, 1e-6f) << trial << " " << t;
            }
        }
    }
}

TEST(UVMapper, BordersFadeAndFullCoverPassesUnchanged) {
    const Mesh mesh = gridMesh(16);
    auto mapper = reconstruction::UVMapper::build();
    std::vector<TextureCandidate> got;
    // A key frame on every triangle: no border, every weight stays.
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) mapper->addCandidate(t, candidateOf(3, 0.25f));
    mapper->computeWeights(mesh);
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
        mapper->candidates(t, got);
        ASSERT_EQ(got.size(), 1u);
        // Exact equality holds because, with no border and every triangle won, both passes
        // multiply by 1.
        EXPECT_EQ(got[0].blendWeight, 0.25f);
    }
    // A square patch (vertices 2 to 13 per axis): triangles with three border
    // corners lose their candidate, those five rings in keep it whole.
    mapper->reset();
    std::vector<std::uint32_t> patch;
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
        // Two triangles per square and 15 squares per row give the square's column and row.
        const int sx = static_cast<int>(t / 2 % 15), sy = static_cast<int>(t / 2 / 15);
        if (sx >= 2 && sx < 13 && sy >= 2 && sy < 13) {
            patch.push_back(t);
            mapper->addCandidate(t, candidateOf(3, 0.5f));
        }
    }
    mapper->computeWeights(mesh);
    // Square (2, 2) is the patch's corner: its first triangle has corners
    // (2, 2), (3, 2), (2, 3), all on the border.
    mapper->candidates(2 * (2 * 15 + 2), got);
    EXPECT_TRUE(got.empty());
    // Square (7, 7) lies five rings in on every side.
    mapper->candidates(2 * (7 * 15 + 7), got);
    ASSERT_EQ(got.size(), 1u);
    // Vertices 7 and 8 lie five rings from the border at 2 and 13, so every corner weighs 1, and
    // the lone frame wins, so the second pass keeps 1 too.
    EXPECT_EQ(got[0].blendWeight, 0.5f);
    // An index past the last triangle gives an empty list.
    mapper->candidates(static_cast<std::uint32_t>(mesh.triangles.size()) + 5, got);
    EXPECT_TRUE(got.empty());
}

TEST(UVMapper, ReduceKeepsTheOldestAndNewest) {
    const Mesh mesh = gridMesh(4);  // 18 triangles
    struct Case {
        std::vector<int> wins;  // triangles won by key frames 1, 2, ...
        std::size_t maxCount;
        std::vector<std::int32_t> removed;
    };
    // In {9, 1, 8} with a limit of one, frame 2 goes while 1 and 3 stay. In {10, 3, 1, 4} with
    // two, frames 3 and then 2 are listed. Two frames, or a limit of four, leave nothing to
    // remove. In {1, 16, 1}, frame 2 wins 16 of 18 triangles and is kept although three frames
    // exceed the limit of one.
    const Case cases[] = {
        {{9, 1, 8}, 1, {2}},
        {{9, 9}, 0, {}},
        {{10, 3, 1, 4}, 2, {3, 2}},
        {{10, 3, 1, 4}, 4, {}},
        {{1, 16, 1}, 1, {}},
    };
    for (const Case& c : cases) {
        auto mapper = reconstruction::UVMapper::build();
        // Every key frame is a candidate on every triangle (so nothing fades
        // at borders); the winner has weight 1, key frame 1 0.5 where it does
        // not win (it inherits removed key frames' triangles), others 0.01.
        std::vector<std::int32_t> winner;
        for (std::size_t f = 0; f < c.wins.size(); ++f)
            winner.insert(winner.end(), c.wins[f], static_cast<std::int32_t>(f + 1));
        ASSERT_EQ(winner.size(), mesh.triangles.size());
        for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
            for (std::int32_t f = 1; f <= static_cast<std::int32_t>(c.wins.size()); ++f) {
                mapper->addCandidate(t, candidateOf(f, f == winner[t] ? 1.0f : f == 1 ? 0.5f : 0.01f));
            }
        }
        mapper->computeWeights(mesh);
        // Pre-filled with 99, so the check shows that reduceKeyFrames replaces the output rather
        // than appending.
        std::vector<std::int32_t> removed{99};
        mapper->reduceKeyFrames(c.maxCount, removed);
        EXPECT_EQ(removed, c.removed) << c.wins.size() << " " << c.maxCount;
        std::vector<TextureCandidate> got;
        for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
            mapper->candidates(t, got);
            // No triangle is left without a candidate after removal.
            ASSERT_FALSE(got.empty());
            for (const auto& candidate : got) {
                EXPECT_EQ(std::count(c.removed.begin(), c.removed.end(), candidate.keyFrameId), 0);
            }
            const bool lost = std::count(c.removed.begin(), c.removed.end(), winner[t]) > 0;
            // Where the winner was removed, key frame 1, weighted 0.5 against 0.01, leads instead.
            EXPECT_EQ(got.front().keyFrameId, lost ? 1 : winner[t]);
        }
    }
}

}  // namespace
