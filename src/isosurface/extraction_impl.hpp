// The iso-surface extraction from a built octree; included by octree.cpp,
// which instantiates the float and double octrees.
//
// Vertices are roots on edges of the finest node that has the edge, one per
// edge key. A leaf at the deepest depth takes its polygons straight from the
// case tables. A coarser leaf gathers directed root pairs face by face (from
// the finer neighbour's leaves where the neighbour across a face is
// subdivided), closes the chain where a root sits on one half of a
// subdivided edge by pairing it with the root on the other half, and chains
// the segments into polygons. Failures print a line on standard error and the
// extraction goes on with what it found.
#ifndef QUORVANE_ISOSURFACE_EXTRACTION_IMPL_HPP
#define QUORVANE_ISOSURFACE_EXTRACTION_IMPL_HPP

#include <cstdio>
#include <cstdlib>

#include "isosurface/case_tables.hpp"
#include "isosurface/octree.hpp"

namespace isosurface {
namespace detail {

// Gives a key the type that the %llu conversion expects, since std::uint64_t need not be unsigned
// long long.
inline unsigned long long printable(std::uint64_t key) { return static_cast<unsigned long long>(key); }

// The face two cube edges share, or -1.
inline int commonFace(int edgeA, int edgeB) {
    // Compares each of edgeA's two faces with both of edgeB's and returns the first match. An edge
    // paired with itself gives its first face. Example: edge 0 has faces (2, 4) and edge 4 has
    // faces (0, 4), so the result is 4, the z = 0 face holding corners 0, 1 and 2.
    const std::array<int, 2> a = edgeFaces(edgeA);
    const std::array<int, 2> b = edgeFaces(edgeB);
    if (a[0] == b[0] || a[0] == b[1]) return a[0];
    if (a[1] == b[0] || a[1] == b[1]) return a[1];
    return -1;
}

}  // namespace detail

// Builds a private octree from this traverser, so no tree outlives the call. It extracts polygons
// in unit-cube coordinates, triangulates them and only then maps the vertices to world space.
template <typename Real>
void Octree<Real>::Traverser::extractMesh(TriangleMesh<Real>& mesh) {
    // Triggers the one-time table build before the octree is built; the returned reference is not
    // needed here.
    caseTables();
    Octree<Real> octree;
    octree.build(*this);
    std::vector<Vertex> vertices;
    std::vector<Polygon> polygons;
    octree.extractPolygons(Real(0), vertices, polygons, true);
    triangulatePolygons(vertices, polygons, mesh.triangles);
    const Bounds<Real>& cube = bounds();
    mesh.positions.clear();
    mesh.positions.reserve(vertices.size());
    for (const Vertex& v : vertices) {
        Vertex world;
        for (int axis = 0; axis < 3; ++axis) {
            // The map is done in double and cast back. Example: v = 0.25, size 4, centre 10 gives
            // (0.25 - 0.5) * 4 + 10 = 9.
            world[axis] = static_cast<Real>((static_cast<double>(v[axis]) - 0.5) * static_cast<double>(cube.size) +
                static_cast<double>(cube.centre[axis]));
        }
        mesh.positions.push_back(world);
    }
}

// Runs two passes over the leaves. The first gives every distinct edge key a vertex, so that
// vertexMap_ is complete before the second pass turns edge keys into vertex indices.
template <typename Real>
void Octree<Real>::extractPolygons(Real iso, std::vector<Vertex>& vertices, std::vector<Polygon>& polygons, bool full) {
    vertices.clear();
    polygons.clear();
    vertexMap_.clear();
    classifyNodes(iso, full);
    NodeAddress address;
    for (const Node* leaf = firstLeafUnder(&root_, address); leaf; leaf = leafAfter(leaf, address)) {
        const int caseIndex = leaf->caseIndex;
        // A quick exit only: with face bits set the index can differ from 0 and 255, but
        // edgeCrossed reads bits 0 to 7 alone, so such leaves still produce no roots.
        if (caseIndex == 0 || caseIndex == 255) continue;
        for (int edge = 0; edge < 12; ++edge) {
            if (!edgeCrossed(caseIndex, edge)) continue;
            EdgeRoot root;
            if (!findEdgeRoot(leaf, address, edge, root)) {
                std::fprintf(stderr, "Isosurface ERROR: Failed to get root index\n");
                continue;
            }
            // try_emplace inserts only an unseen key. The new vertex's index is the current vertex
            // count, which keeps the map and the vertex list aligned.
            if (vertexMap_.try_emplace(root.key, static_cast<std::int32_t>(vertices.size())).second) {
                vertices.push_back(rootPosition(root, iso));
            }
        }
    }
    // The first traversal has moved the address, so it is reset to the root's address before the
    // traversal restarts.
    address = NodeAddress{};
    for (const Node* leaf = firstLeafUnder(&root_, address); leaf; leaf = leafAfter(leaf, address)) {
        leafPolygons(leaf, address, polygons, full);
    }
}

template <typename Real>
bool Octree<Real>::findEdgeRoot(const Node* node, NodeAddress address, int edge, EdgeRoot& root) const {
    // An internal node's corner bits copy those of its descendants at the same corners, so this
    // test also holds for coarse nodes.
    if (!edgeCrossed(node->caseIndex, edge)) return false;
    if (address.depth == maxDepth_) {
        root = {node, edge, edgeKey(address, edge), address};
        return true;
    }
    // A leaf above the deepest depth owns the edge only if no same-depth node sharing the edge is
    // subdivided. Otherwise the search moves into that node, with the address and the edge index
    // rewritten to its frame.
    if (!node->children) {
        // A finer node of the same depth that shares the edge: across either
        // adjacent face, then diagonally across the edge.
        bool replaced = false;
        for (int face : edgeFaces(edge)) {
            const Node* neighbour = acrossFace(node, face / 2, face & 1);
            if (!neighbour || !neighbour->children) continue;
            node = neighbour;
            address.move(face / 2, face & 1 ? 1 : -1);
            edge = mirrorEdge(edge, face);
            replaced = true;
            break;
        }
        if (!replaced) {
            // The edge is e = 4o + a + 2b, so a and b are its sides on the two other axes in
            // increasing order: for o = 1 those are x and z.
            const int direction = edge / 4;
            const int a = edge & 1;
            const int b = (edge >> 1) & 1;
            const Node* neighbour = acrossEdge(node, direction, a, b);
            if (neighbour && neighbour->children) {
                node = neighbour;
                address.move(direction == 0 ? 1 : 0, 2 * a - 1);
                address.move(direction == 2 ? 1 : 2, 2 * b - 1);
                // The diagonal neighbour sees the edge at both opposite sides: 3 - (a + 2b) equals
                // (1 - a) + 2(1 - b). Example: edge 5 (y, a = 1, b = 0) becomes edge 6 (a = 0, b =
                // 1).
                edge = 4 * direction + 3 - (edge % 4);
            }
        }
    }
    // Child `corner` holds the half of the edge next to that corner under the same edge index. The
    // recursion returns false on a half whose ends agree, so the first crossed half gives the
    // root.
    if (node->children) {
        for (int end = 0; end < 2; ++end) {
            const int corner = edgeCorner(edge, end);
            if (findEdgeRoot(&node->children[corner], address.child(corner), edge, root)) return true;
        }
        std::fprintf(stderr, "Isosurface ERROR: Failed to find root index\n");
        return false;
    }
    // No finer node shares the edge, so this leaf's own edge at its own depth carries the root.
    root = {node, edge, edgeKey(address, edge), address};
    return true;
}

// Climbs while the node's edge is half of its parent's same-index edge, which holds only when the
// node is the child at one of the edge's end corners.
template <typename Real>
bool Octree<Real>::findRootPair(const EdgeRoot& root, EdgeRoot& pair) const {
    const int first = edgeCorner(root.edge, 0);
    const int second = edgeCorner(root.edge, 1);
    const Node* node = root.node;
    NodeAddress address = root.address;
    while (node->parent) {
        const int k = node->childIndex();
        // A child at neither end has the edge inside the parent's interior, not on a parent edge,
        // so there is no pair.
        if (k != first && k != second) return false;
        const Node* parent = node->parent;
        address = address.parent();
        // The parent's edge is crossed too, so the root is matched at that coarser level and the
        // climb continues.
        if (edgeCrossed(parent->caseIndex, root.edge)) {
            node = parent;
            continue;
        }
        // Both ends of the parent's edge lie on one side: its halves hold an
        // even number of roots, so this root's partner is on the other half.
        const int other = k == first ? second : first;
        return findEdgeRoot(&parent->children[other], address.child(other), root.edge, pair);
    }
    return false;
}

template <typename Real>
typename Octree<Real>::Vertex Octree<Real>::rootPosition(const EdgeRoot& root, Real iso) const {
    const int c1 = edgeCorner(root.edge, 0);
    const int c2 = edgeCorner(root.edge, 1);
    const Real a = cachedValue(cornerKey(root.address, c1));
    const Real b = cachedValue(cornerKey(root.address, c2));
    // The edge is crossed, so a and b lie on opposite sides of iso, a - b is nonzero and t lies in
    // [0, 1]. Example: a = -1, b = 3, iso 0 gives t = 0.25.
    const Real t = (a - iso) / (a - b);
    // The width of a node at this depth. Example: at depth 2 with x offset 1 and an x edge, p1 =
    // 0.25, p2 = 0.5, and with t = 0.25 the position is 0.3125.
    const Real w = Real(1) / static_cast<Real>(std::int64_t{1} << root.address.depth);
    Vertex position;
    for (int axis = 0; axis < 3; ++axis) {
        const Real offset = static_cast<Real>(root.address.offset(axis));
        const Real p1 = (offset + static_cast<Real>((c1 >> axis) & 1)) * w;
        const Real p2 = (offset + static_cast<Real>((c2 >> axis) & 1)) * w;
        position[axis] = p1 + t * (p2 - p1);
    }
    return position;
}

// Gathers, from the leaves under `node` that touch `face`, the loop steps that run along that
// face, as pairs of roots.
template <typename Real>
void Octree<Real>::collectFaceSegments(
    const Node* node, const NodeAddress& address, int face, std::vector<RootPair>& pairs, bool flip, bool full) {
    if (node->children) {
        for (int k = 0; k < 8; ++k) {
            // Child k touches face 2 dir + off exactly when bit dir of k equals off.
            if (((k >> (face / 2)) & 1) != (face & 1)) continue;
            collectFaceSegments(&node->children[k], address.child(k), face, pairs, flip, full);
        }
        return;
    }
    for (const Loop& loop : caseTables().loops(node->caseIndex, full)) {
        for (size_t n = 0; n < loop.size(); ++n) {
            const int e1 = loop[n];
            const int e2 = loop[(n + 1) % loop.size()];
            // Consecutive loop edges share a face. Only the steps on the requested face are taken,
            // because the other faces are collected separately.
            if (detail::commonFace(e1, e2) != face) continue;
            EdgeRoot r1, r2;
            const bool found1 = findEdgeRoot(node, address, e1, r1);
            const bool found2 = findEdgeRoot(node, address, e2, r2);
            if (!found1 || !found2) {
                std::fprintf(stderr, "Isosurface ERROR: Bad Edge 1: %llu %llu\n\n",
                    detail::printable(edgeKey(address, e1)), detail::printable(edgeKey(address, e2)));
                continue;
            }
            // With flip the face is read from the neighbour's side, so each step is reversed to
            // run the same way as this leaf's own steps.
            pairs.push_back(flip ? RootPair{r2, r1} : RootPair{r1, r2});
        }
    }
}

// A leaf at the deepest depth has no finer neighbour and takes its loops directly. A coarser leaf
// assembles its boundary face by face, using the finer neighbour's surface wherever one exists.
template <typename Real>
void Octree<Real>::leafPolygons(
    const Node* leaf, const NodeAddress& address, std::vector<Polygon>& polygons, bool full) {
    if (address.depth == maxDepth_) {
        maxDepthLeafPolygons(leaf, address, polygons, full);
        return;
    }
    rootPairs_.clear();
    for (int dir = 0; dir < 3; ++dir) {
        for (int off = 0; off < 2; ++off) {
            const Node* neighbour = acrossFace(leaf, dir, off);
            if (neighbour && neighbour->children) {
                NodeAddress across = address;
                across.move(dir, off ? 1 : -1);
                // 2 dir + 1 - off is the opposite face, the neighbour's side of the shared face.
                collectFaceSegments(neighbour, across, 2 * dir + 1 - off, rootPairs_, true, full);
            } else {
                collectFaceSegments(leaf, address, 2 * dir + off, rootPairs_, false, full);
            }
        }
    }
    keySegments_.clear();
    balances_.clear();
    // Each key's balance counts +1 for each segment leaving it and -1 for each arriving. Keys left
    // nonzero are open ends, where a root on one half of a subdivided edge needs its partner on
    // the other half.
    for (const RootPair& pair : rootPairs_) {
        keySegments_.push_back({pair.first.key, pair.second.key});
        balances_.try_emplace(pair.first.key, Balance{pair.first, 0}).first->second.balance += 1;
        balances_.try_emplace(pair.second.key, Balance{pair.second, 0}).first->second.balance -= 1;
    }
    pairOpenRoots(keySegments_, balances_);
    segmentsToPolygons(keySegments_, polygons);
}

template <typename Real>
void Octree<Real>::maxDepthLeafPolygons(
    const Node* leaf, const NodeAddress& address, std::vector<Polygon>& polygons, bool full) {
    for (const Loop& loop : caseTables().loops(leaf->caseIndex, full)) {
        // An entry whose root is not found stays 0, and the polygon is kept either way.
        Polygon polygon(loop.size(), 0);
        for (size_t j = 0; j < loop.size(); ++j) {
            EdgeRoot root;
            if (findEdgeRoot(leaf, address, loop[j], root)) {
                polygon[j] = vertexIndex(root.key);
            } else {
                std::fprintf(
                    stderr, "Isosurface ERROR: Bad Edge 1: %llu\n\n", detail::printable(edgeKey(address, loop[j])));
            }
        }
        polygons.push_back(std::move(polygon));
    }
}

template <typename Real>
void Octree<Real>::pairOpenRoots(
    std::vector<KeySegment>& segments, absl::flat_hash_map<std::uint64_t, Balance>& balances) const {
    // The list grows while it is read: appended segments are paired too.
    // Each sound pairing segment cancels one unit of imbalance at both of its
    // ends, so no more than half the total imbalance is ever added; roots
    // whose pairs do not cancel them (an inconsistent tree) would otherwise
    // add segments for ever.
    long long budget = 0;
    // Example: open ends with balances +1 and -1 give a total of 2, so the budget is 1, exactly
    // one closing segment.
    for (const auto& entry : balances) budget += std::abs(static_cast<long long>(entry.second.balance));
    budget /= 2;
    for (size_t i = 0; i < segments.size(); ++i) {
        const KeySegment segment = segments[i];
        for (int end = 0; end < 2; ++end) {
            const std::uint64_t key = segment[end];
            const auto found = balances.find(key);
            if (found == balances.end()) {
                std::fprintf(stderr, "Isosurface WARNING: Could not find vertex: %llu\n", detail::printable(key));
                continue;
            }
            // A key closed by an earlier added segment is passed over; the balance is read afresh
            // each time.
            if (found->second.balance == 0) continue;
            EdgeRoot pair;
            if (!findRootPair(found->second.root, pair)) {
                std::fprintf(stderr,
                    end == 0 ? "Isosurface WARNING: Failed to get root pair 1: %llu %d\n"
                             : "Isosurface ERROR: Failed to get root pair 2: %llu %d\n\n",
                    detail::printable(key), found->second.balance);
                continue;
            }
            const auto partner = balances.find(pair.key);
            if (partner == balances.end()) {
                std::fprintf(stderr,
                    end == 0 ? "Isosurface ERROR: Vertex pair not in list\n"
                             : "Isosurface WARNING: Vertex pair not in list\n");
                continue;
            }
            if (budget == 0) {
                std::fprintf(stderr, "Isosurface ERROR: Root pairing does not balance: %llu %d\n",
                    detail::printable(key), found->second.balance);
                return;
            }
            --budget;
            // A segment into the first key, out of the second.
            const KeySegment added = end == 0 ? KeySegment{pair.key, key} : KeySegment{key, pair.key};
            segments.push_back(added);
            balances.find(added[0])->second.balance += 1;
            balances.find(added[1])->second.balance -= 1;
        }
    }
}

// Chains key segments into polygons regardless of direction, consuming `segments`. Example: A→B,
// B→C, C→A start from A→B; the tail grows through B and C and ends back at A, giving polygon A, B,
// C.
template <typename Real>
void Octree<Real>::segmentsToPolygons(std::vector<KeySegment>& segments, std::vector<Polygon>& polygons) const {
    std::vector<std::uint64_t> forward, backward;
    while (!segments.empty()) {
        const KeySegment first = segments[0];
        segments[0] = segments.back();
        segments.pop_back();
        std::uint64_t head = first[0];
        std::uint64_t tail = first[1];
        forward.clear();
        backward.clear();
        bool matched = true;
        while (matched) {
            matched = false;
            // Scans from the back and removes a match by swapping in the last segment. After each
            // match the scan restarts, so the chain grows until no segment touches either end.
            for (size_t i = segments.size(); i-- > 0;) {
                const KeySegment& s = segments[i];
                if (s[0] == tail || s[1] == tail) {
                    forward.push_back(tail);
                    tail = s[0] == tail ? s[1] : s[0];
                } else if (s[0] == head || s[1] == head) {
                    head = s[0] == head ? s[1] : s[0];
                    backward.push_back(head);
                } else {
                    continue;
                }
                segments[i] = segments.back();
                segments.pop_back();
                matched = true;
                break;
            }
        }
        // The polygon runs from the keys found before the head (reversed), through the first key,
        // to the keys found after it. On a closed loop the final tail equals the head, so it is
        // not repeated.
        Polygon polygon;
        polygon.reserve(backward.size() + 1 + forward.size());
        for (auto key = backward.rbegin(); key != backward.rend(); ++key) polygon.push_back(vertexIndex(*key));
        polygon.push_back(vertexIndex(first[0]));
        for (std::uint64_t key : forward) polygon.push_back(vertexIndex(key));
        polygons.push_back(std::move(polygon));
    }
}

// A key with no vertex in the map gives index 0.
template <typename Real>
std::int32_t Octree<Real>::vertexIndex(std::uint64_t key) const {
    const auto found = vertexMap_.find(key);
    return found == vertexMap_.end() ? 0 : found->second;
}

}  // namespace isosurface

#endif
