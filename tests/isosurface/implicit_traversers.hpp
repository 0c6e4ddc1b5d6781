// Traversers over closed-form signed distance functions for the iso-surface
// tests, and checks of the meshes they give.
#ifndef QUORVANE_TESTS_ISOSURFACE_IMPLICIT_TRAVERSERS_HPP
#define QUORVANE_TESTS_ISOSURFACE_IMPLICIT_TRAVERSERS_HPP

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "isosurface/octree.hpp"

namespace test {

using SignedDistance = std::function<double(const Eigen::Vector3d&)>;

inline SignedDistance sphereDistance(const Eigen::Vector3d& centre, double radius) {
    return [=](const Eigen::Vector3d& p) { return (p - centre).norm() - radius; };
}

// Axis-aligned box of half extents h.
inline SignedDistance boxDistance(const Eigen::Vector3d& centre, const Eigen::Vector3d& h) {
    return [=](const Eigen::Vector3d& p) {
        const Eigen::Vector3d q = (p - centre).cwiseAbs() - h;
        return q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
    };
}

// Torus around the z axis: ring radius R, tube radius r.
inline SignedDistance torusDistance(const Eigen::Vector3d& centre, double R, double r) {
    return [=](const Eigen::Vector3d& p) {
        const Eigen::Vector3d d = p - centre;
        const Eigen::Vector2d q(std::hypot(d.x(), d.y()) - R, d.z());
        return q.norm() - r;
    };
}

// Refines every node that may hold the surface down to a depth the region
// chooses: `depthAt` of the node centre. Counts every evaluation by position.
template <typename Real>
class ImplicitTraverser : public isosurface::Octree<Real>::Traverser {
public:
    using DepthRule = std::function<int(const Eigen::Vector3d&)>;

    ImplicitTraverser(
        SignedDistance distance, const Eigen::Vector3d& centre, double size, int maxDepth, DepthRule depthAt)
        : distance_(std::move(distance)), depthAt_(std::move(depthAt)) {
        bounds_.centre = {static_cast<Real>(centre.x()), static_cast<Real>(centre.y()), static_cast<Real>(centre.z())};
        bounds_.size = static_cast<Real>(size);
        bounds_.maxDepth = maxDepth;
    }

    const isosurface::Bounds<Real>& bounds() override { return bounds_; }

    bool isSubdivided(const isosurface::CellInfo<Real>& cell, const std::array<Real, 8>&) override {
        const double size = static_cast<double>(cell.size);
        const Eigen::Vector3d centre = Eigen::Vector3d(static_cast<double>(cell.minimum[0]),
                                           static_cast<double>(cell.minimum[1]), static_cast<double>(cell.minimum[2])) +
            Eigen::Vector3d::Constant(size / 2);
        if (cell.depth >= depthAt_(centre)) return false;
        return cell.depth < 2 || std::abs(distance_(centre)) <= 0.87 * size;
    }

    Real cornerValue(const std::array<Real, 3>& position) override {
        ++evaluations_[position];
        return static_cast<Real>(distance_(point(position)));
    }

    static Eigen::Vector3d point(const std::array<Real, 3>& p) {
        return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
    }
    const std::map<std::array<Real, 3>, int>& evaluations() const { return evaluations_; }
    double distance(const Eigen::Vector3d& p) const { return distance_(p); }

private:
    SignedDistance distance_;
    DepthRule depthAt_;
    isosurface::Bounds<Real> bounds_;
    std::map<std::array<Real, 3>, int> evaluations_;
};

// Watertightness and topology of a triangle mesh.
struct MeshCheck {
    bool everyEdgeTwice = true;        // each undirected edge in exactly two triangles
    bool consistentlyOriented = true;  // each directed edge once
    bool degenerateFree = true;        // no triangle repeats a vertex
    long eulerCharacteristic = 0;      // V - E + F over the vertices in use
    double volume = 0;                 // signed enclosed volume
};

template <typename Real>
MeshCheck checkMesh(const isosurface::TriangleMesh<Real>& mesh) {
    MeshCheck check;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    std::set<std::uint64_t> used;
    for (const isosurface::Triangle& t : mesh.triangles) {
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) check.degenerateFree = false;
        for (int k = 0; k < 3; ++k) {
            ++directed[{t[k], t[(k + 1) % 3]}];
            used.insert(t[k]);
        }
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k) {
            const auto& v = mesh.positions.at(t[k]);
            p[k] = {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
        }
        check.volume += p[0].dot(p[1].cross(p[2])) / 6.0;
    }
    long edges = 0;
    for (const auto& [edge, count] : directed) {
        if (count != 1) check.consistentlyOriented = false;
        const auto reverse = directed.find({edge.second, edge.first});
        const int total = count + (reverse == directed.end() ? 0 : reverse->second);
        if (total != 2) check.everyEdgeTwice = false;
        if (edge.first < edge.second || reverse == directed.end()) ++edges;
    }
    check.eulerCharacteristic = static_cast<long>(used.size()) - edges + static_cast<long>(mesh.triangles.size());
    return check;
}

}  // namespace test

#endif
