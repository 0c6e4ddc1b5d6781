#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reconstruction/mesh_smoothing.hpp"

namespace {

using reconstruction::ExtractedMesh;
using reconstruction::SurfaceFrame;

TEST(MeshSmoothing, NeighboursAreDistinctAndSorted) {
    reconstruction::VertexNeighbours neighbours;
    reconstruction::vertexNeighbours({{0, 1, 2}, {2, 1, 3}, {3, 1, 2}}, 5, neighbours);
    const std::vector<std::vector<std::uint64_t>> expected{{1, 2}, {0, 2, 3}, {0, 1, 3}, {1, 2}, {}};
    ASSERT_EQ(neighbours.ranges.size(), 5u);
    for (std::size_t v = 0; v < expected.size(); ++v) {
        const auto [begin, end] = neighbours.ranges[v];
        EXPECT_EQ(std::vector<std::uint64_t>(neighbours.list.begin() + static_cast<std::ptrdiff_t>(begin),
                      neighbours.list.begin() + static_cast<std::ptrdiff_t>(end)),
            expected[v])
            << v;
    }
    EXPECT_EQ(neighbours.ranges[4].first, neighbours.ranges[4].second);
}

// A hexagonal fan: centre 0 at height `centre`, six ring vertices of radius
// 1 at height 0, and an isolated vertex 7.
ExtractedMesh hexagonFan(float centre) {
    ExtractedMesh mesh;
    mesh.positions.push_back({0, 0, centre});
    for (int k = 0; k < 6; ++k) {
        const double a = M_PI / 3 * k;
        mesh.positions.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0});
    }
    mesh.positions.push_back({5, 5, 5});
    for (std::uint64_t k = 0; k < 6; ++k) mesh.triangles.push_back({0, 1 + k, 1 + (k + 1) % 6});
    return mesh;
}

// The fan's smoothing by its symmetry: the centre stays on the axis, the ring
// on a circle. (radial, height) of the centre and of a ring vertex, with the
// frame a horizontal plane at `plane` (none when empty).
std::pair<Eigen::Vector2d, Eigen::Vector2d> smoothFan(double centre, std::optional<double> plane) {
    Eigen::Vector2d c(0, centre), r(1, 0);
    const Eigen::Vector2d c0 = c, r0 = r;
    for (int pass = 0; pass < 5; ++pass) {
        const double f = 0.5 / (pass + 1);
        // Means: the ring's for the centre; centre and two ring neighbours at
        // +-60 degrees for a ring vertex.
        const Eigen::Vector2d cm(0, r.y()), rm(r.x() / 3, (c.y() + 2 * r.y()) / 3);
        Eigen::Vector2d cx = c + (cm - c) * f, rx = r + (rm - r) * f;
        if (pass < 4) {
            cx = 0.05 * c0 + 0.95 * cx;
            rx = 0.05 * r0 + 0.95 * rx;
            if (plane) {
                for (auto [x, p] : {std::pair<Eigen::Vector2d*, Eigen::Vector2d>{&cx, c}, {&rx, r}}) {
                    double k = 0.5 * (x->y() - *plane);
                    const double step = (*x - p).norm();
                    if (k * k > 4 * step * step) k = (k < 0 ? -2 : 2) * step;
                    x->y() -= 0.75 * k;
                }
            }
        }
        c = cx;
        r = rx;
    }
    return {c, r};
}

TEST(MeshSmoothing, FanFollowsItsClosedForm) {
    struct Case {
        float centre;
        std::optional<float> plane;
    };
    // No frame; a flat fan on its plane (no correction); a plane far below
    // (the correction capped at twice the step); a lifted centre over a plane.
    const Case cases[] = {{0.4f, std::nullopt}, {0.0f, 0.0f}, {0.0f, -100.0f}, {0.3f, 0.05f}, {-0.2f, 0.1f}};
    for (const Case& c : cases) {
        ExtractedMesh mesh = hexagonFan(c.centre);
        reconstruction::VertexNeighbours neighbours;
        reconstruction::smoothMesh(
            mesh,
            [&](const Eigen::Vector3f& p) -> std::optional<SurfaceFrame> {
                if (!c.plane) return std::nullopt;
                return SurfaceFrame{{0, 0, 1}, {p.x(), p.y(), *c.plane}};
            },
            neighbours);
        const auto [centre, ring] = smoothFan(c.centre, c.plane ? std::optional<double>(*c.plane) : std::nullopt);
        EXPECT_NEAR(mesh.positions[0][0], 0, 1e-6);
        EXPECT_NEAR(mesh.positions[0][2], centre.y(), 1e-5) << c.centre;
        for (int k = 0; k < 6; ++k) {
            const auto& p = mesh.positions[1 + k];
            EXPECT_NEAR(std::hypot(p[0], p[1]), ring.x(), 1e-5) << c.centre << " " << k;
            EXPECT_NEAR(p[2], ring.y(), 1e-5) << c.centre << " " << k;
        }
        EXPECT_EQ(mesh.positions[7], (std::array<float, 3>{5, 5, 5}));
    }
}

TEST(MeshSmoothing, EmptyMeshIsLeftAlone) {
    ExtractedMesh mesh;
    reconstruction::VertexNeighbours neighbours;
    int queries = 0;
    reconstruction::smoothMesh(
        mesh,
        [&](const Eigen::Vector3f&) {
            ++queries;
            return std::optional<SurfaceFrame>();
        },
        neighbours);
    EXPECT_TRUE(mesh.positions.empty());
    EXPECT_EQ(queries, 0);
}

}  // namespace
