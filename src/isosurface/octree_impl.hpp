// The octree's build, classification and traversal; included by octree.cpp,
// which instantiates the float and double octrees.
#ifndef QUORVANE_ISOSURFACE_OCTREE_IMPL_HPP
#define QUORVANE_ISOSURFACE_OCTREE_IMPL_HPP

#include <cmath>
#include <cstdio>

#include "isosurface/case_tables.hpp"
#include "isosurface/octree.hpp"
#include "util/error.hpp"

namespace isosurface {

// Any existing subtree is destroyed before the eight new children are allocated. Each child links
// back to this node, and leafAfter, acrossFace, acrossEdge and the ancestor updates in
// classifyLeaf all climb that link.
template <typename Real>
void Octree<Real>::Node::initChildren() {
    children.reset();
    children.reset(new Node[8]);
    for (int k = 0; k < 8; ++k) children[k].parent = this;
}

template <typename Real>
void Octree<Real>::build(Traverser& traverser) {
    const Bounds<Real>& bounds = traverser.bounds();
    if (bounds.maxDepth < 0 || bounds.maxDepth > kMaxOctreeDepth) {
        util::throwError("iso-surface octree depth %d is outside 0 to %d", bounds.maxDepth, kMaxOctreeDepth);
    }
    const bool finite = std::isfinite(bounds.centre[0]) && std::isfinite(bounds.centre[1]) &&
        std::isfinite(bounds.centre[2]) && std::isfinite(bounds.size);
    if (!finite || !(bounds.size > 0)) {
        util::throwError("iso-surface octree cube of size %g at (%g, %g, %g)", double(bounds.size),
            double(bounds.centre[0]), double(bounds.centre[1]), double(bounds.centre[2]));
    }
    maxDepth_ = bounds.maxDepth;
    // A rebuild starts from a lone root. The corner table is emptied too, because its keys are
    // scaled by maxDepth_, so entries from a build with another depth would name other points.
    root_.children.reset();
    root_.caseIndex = 0;
    cornerValues_.clear();
    subdivide(root_, NodeAddress{}, traverser);
}

template <typename Real>
void Octree<Real>::subdivide(Node& node, const NodeAddress& address, Traverser& traverser) {
    const Bounds<Real>& bounds = traverser.bounds();
    // h is a cell's edge in the unit cube at this depth: depth 0 gives 1, depth 2 gives 0.25.
    const Real h = Real(1) / static_cast<Real>(std::int64_t{1} << address.depth);
    std::array<Real, 8> values;
    for (int k = 0; k < 8; ++k) {
        const std::uint64_t key = cornerKey(address, k);
        auto found = cornerValues_.find(key);
        if (found == cornerValues_.end()) {
            Vertex position;
            for (int axis = 0; axis < 3; ++axis) {
                // This is corner k's unit-cube coordinate, and the two halves cancel to (offset +
                // bit) * h. For example, depth 1, offset 1 and bit 1 give 0.25 + 0.75 = 1.
                const Real t = (static_cast<Real>((k >> axis) & 1) - Real(0.5)) * h +
                    (static_cast<Real>(address.offset(axis)) + Real(0.5)) * h;
                // The unit cube is mapped, in double, onto the cube of side size around centre, so
                // t = 0 lands on centre - size/2 and t = 1 on centre + size/2.
                position[axis] = static_cast<Real>((static_cast<double>(t) - 0.5) * static_cast<double>(bounds.size) +
                    static_cast<double>(bounds.centre[axis]));
            }
            // Corners shared by neighbouring cells, or by a cell and its children, map to one key,
            // so the traverser evaluates each grid point once.
            found = cornerValues_.emplace(key, traverser.cornerValue(position)).first;
        }
        values[k] = found->second;
    }
    // A cell at maxDepth_ still caches its corner values, which classifyLeaf reads back, but it is
    // never offered for subdivision.
    if (address.depth >= maxDepth_) return;
    CellInfo<Real> cell;
    cell.x = address.x;
    cell.y = address.y;
    cell.z = address.z;
    cell.depth = address.depth;
    for (int axis = 0; axis < 3; ++axis) {
        const Real unit = static_cast<Real>(address.offset(axis)) * h;
        cell.minimum[axis] = static_cast<Real>((static_cast<double>(unit) - 0.5) * static_cast<double>(bounds.size) +
            static_cast<double>(bounds.centre[axis]));
    }
    cell.size = bounds.size * h;
    if (!traverser.isSubdivided(cell, values)) return;
    if (!node.children) node.initChildren();
    for (int k = 0; k < 8; ++k) subdivide(node.children[k], address.child(k), traverser);
}

template <typename Real>
std::uint64_t Octree<Real>::cornerKey(const NodeAddress& address, int corner) const {
    // Keys count in units of 1/2^(maxDepth_+1) of the cube, 21 bits per axis with x lowest, so one
    // point gets one key at any depth. With maxDepth_ 3, point 0.5 is offset 0 plus bit 1 at depth
    // 1 (1 << 3 = 8), and offset 3 plus bit 1 at depth 3 (4 << 1 = 8).
    const int shift = maxDepth_ - address.depth + 1;
    std::uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const auto coordinate = static_cast<std::uint64_t>(address.offset(axis) + ((corner >> axis) & 1)) << shift;
        key |= coordinate << (21 * axis);
    }
    return key;
}

template <typename Real>
std::uint64_t Octree<Real>::edgeKey(const NodeAddress& address, int edge) const {
    // Edges 0 to 3 run along x, 4 to 7 along y and 8 to 11 along z. Bits 0 and 1 of the edge pick
    // its side on the first and second remaining axis.
    const int direction = edge / 4;
    const int first = direction == 0 ? 1 : 0;  // the two other axes, in increasing order
    const int second = direction == 2 ? 1 : 2;
    const int shift = maxDepth_ - address.depth + 1;
    const auto p = static_cast<std::uint64_t>(address.offset(first) + (edge & 1)) << shift;
    const auto q = static_cast<std::uint64_t>(address.offset(second) + ((edge >> 1) & 1)) << shift;
    // r numbers segments along the edge's axis depth by depth: 0 at depth 0, 1 to 2 at depth 1, 3
    // to 6 at depth 2. An edge and the shorter edges lying inside it therefore get different keys.
    const auto r = (std::uint64_t{1} << address.depth) - 1 + static_cast<std::uint64_t>(address.offset(direction));
    return static_cast<std::uint64_t>(direction) | (p << 2) | (q << 23) | (r << 44);
}

template <typename Real>
Real Octree<Real>::cachedValue(std::uint64_t key) const {
    const auto found = cornerValues_.find(key);
    if (found != cornerValues_.end()) return found->second;
    std::fprintf(stderr, "Isosurface WARNING: Could not find value %llu in corner value table!\n",
        static_cast<unsigned long long>(key));
    return Real(1);
}

template <typename Real>
void Octree<Real>::resetCaseIndices(Node& node) {
    node.caseIndex = 0;
    if (node.children) {
        for (int k = 0; k < 8; ++k) resetCaseIndices(node.children[k]);
    }
}

template <typename Real>
void Octree<Real>::classifyNodes(Real iso, bool full) {
    // classifyLeaf only ever ORs bits into ancestors, so every case index is cleared first, or
    // bits from an earlier iso value would linger.
    resetCaseIndices(root_);
    classifyTree(root_, NodeAddress{}, iso, full);
}

template <typename Real>
void Octree<Real>::classifyTree(Node& node, const NodeAddress& address, Real iso, bool full) {
    if (!node.children) {
        classifyLeaf(node, address, iso, full);
        return;
    }
    for (int k = 0; k < 8; ++k) classifyTree(node.children[k], address.child(k), iso, full);
}

template <typename Real>
void Octree<Real>::classifyLeaf(Node& leaf, const NodeAddress& address, Real iso, bool full) {
    std::array<Real, 8> values;
    int caseIndex = 0;
    for (int k = 0; k < 8; ++k) {
        values[k] = cachedValue(cornerKey(address, k));
        if (values[k] < iso) caseIndex |= 1 << k;  // an undefined value counts as outside
    }
    // With full set, an all-inside cell takes the last full case instead of 255, and a mixed cell
    // also gains face bits 8 to 13.
    if (full && caseIndex == 255) {
        caseIndex = kFullCaseCount - 1;
    } else if (full && caseIndex != 0) {
        for (int face = 0; face < 6; ++face) {
            Real sum = 0;
            for (int k = 0; k < 8; ++k) {
                // Face f lies on axis f / 2, side f & 1; face 3, for instance, sums corners 2, 3,
                // 6 and 7.
                if (((k >> (face / 2)) & 1) == (face & 1)) sum += values[k];
            }
            // 4 * iso > sum means the face's mean corner value is below iso; a NaN sum leaves the
            // bit clear.
            if (Real(4) * iso > sum) caseIndex |= 1 << (8 + face);
        }
    }
    leaf.caseIndex = caseIndex;
    if (!leaf.parent) return;
    // The leaf is the corner-k leaf of every ancestor reached through child k.
    const int k = leaf.childIndex();
    // Only an inside corner bit is passed up, and it is only ever set, never cleared. The climb
    // stops at the first ancestor that is not child k of its own parent.
    if (!((caseIndex >> k) & 1)) return;
    Node* node = leaf.parent;
    node->caseIndex |= 1 << k;
    while (node->parent && node->childIndex() == k) {
        node = node->parent;
        node->caseIndex |= 1 << k;
    }
}

// Follows child 0 down to a leaf and keeps address in step, so the caller must pass in the address
// of node.
template <typename Real>
const typename Octree<Real>::Node* Octree<Real>::firstLeafUnder(const Node* node, NodeAddress& address) {
    while (node->children) {
        node = &node->children[0];
        address = address.child(0);
    }
    return node;
}

// Leaves come depth first in child order: climb while the node is child 7, step to the next
// sibling, then descend to its first leaf. The result is nullptr once the climb reaches the root
// after the last leaf.
template <typename Real>
const typename Octree<Real>::Node* Octree<Real>::leafAfter(const Node* leaf, NodeAddress& address) {
    const Node* node = leaf;
    while (node->parent && node->childIndex() == 7) {
        node = node->parent;
        address = address.parent();
    }
    if (!node->parent) return nullptr;
    const int next = node->childIndex() + 1;
    address = address.parent().child(next);
    return firstLeafUnder(&node->parent->children[next], address);
}

template <typename Real>
const typename Octree<Real>::Node* Octree<Real>::acrossFace(const Node* node, int dir, int off) {
    // off picks the low (0) or high (1) face across axis dir. If flipping bit dir of k lands on
    // that side, the neighbour is a sibling: dir 0, off 1 and k 0 give child 1. Otherwise the
    // parent's neighbour supplies child across, giving nullptr at the cube's boundary or when that
    // neighbour is a leaf.
    if (!node->parent) return nullptr;
    const int k = node->childIndex();
    const int across = k ^ (1 << dir);
    if (((across >> dir) & 1) == off) return &node->parent->children[across];
    const Node* neighbour = acrossFace(node->parent, dir, off);
    return neighbour && neighbour->children ? &neighbour->children[across] : nullptr;
}

template <typename Real>
const typename Octree<Real>::Node* Octree<Real>::acrossEdge(const Node* node, int o, int i0, int i1) {
    if (!node->parent) return nullptr;
    const int a0 = o == 0 ? 1 : 0;
    const int a1 = o == 2 ? 1 : 2;
    const int k = node->childIndex();
    const int across = k ^ (1 << a0) ^ (1 << a1);
    const bool onSide0 = ((k >> a0) & 1) == i0;
    const bool onSide1 = ((k >> a1) & 1) == i1;
    // A node on neither of its parent's edge faces finds the diagonal sibling. On one face, the
    // parent's face neighbour across that axis is searched; on both, the parent's edge neighbour
    // is.
    if (!onSide0 && !onSide1) return &node->parent->children[across];
    const Node* neighbour = onSide0 && onSide1 ? acrossEdge(node->parent, o, i0, i1)
        : onSide1                              ? acrossFace(node->parent, a1, i1)
                                               : acrossFace(node->parent, a0, i0);
    return neighbour && neighbour->children ? &neighbour->children[across] : nullptr;
}

}  // namespace isosurface

#endif
