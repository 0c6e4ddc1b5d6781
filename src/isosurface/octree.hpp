// An adaptive octree over a cube on which an implicit function is sampled at
// node corners, and the extraction of the function's iso-surface from it as
// a closed mesh.
//
// A client drives the octree through Octree::Traverser: it gives the cube and
// the deepest depth, says which nodes to subdivide and evaluates the function
// at corners (values below the iso value are inside). Every distinct corner is
// evaluated once; its value is cached under a corner key. Neighbouring leaves
// may differ in depth by any amount: a coarse leaf takes the surface segments
// on its faces from finer neighbours and closes its polygons by pairing roots
// on the two halves of a subdivided edge, so the mesh has no cracks.
//
// Numbering of corners, edges and faces: isosurface/case_tables.hpp.
//
// Keys: a corner key holds the corner's three coordinates on the grid of the
// deepest depth, doubled, in 21 bits each (x in bits 0-20, y 21-41, z 42-62).
// An edge key holds the edge's direction in bits 0-1, its two coordinates
// across its direction on the same doubled grid in bits 2-22 and 23-43, and
// its interval along the direction as its place in the tree of halved
// intervals (2^d - 1 + offset) in bits 44-63. Both are unique for depths up
// to kMaxOctreeDepth, which build enforces.
#ifndef QUORVANE_ISOSURFACE_OCTREE_HPP
#define QUORVANE_ISOSURFACE_OCTREE_HPP

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "isosurface/polygon_triangulator.hpp"

namespace isosurface {

// The deepest depth whose corner and edge keys fit 64 bits.
constexpr int kMaxOctreeDepth = 19;

// The cube of an octree in world units and its deepest depth.
template <typename Real>
struct Bounds {
    std::array<Real, 3> centre{};
    Real size = 1;  // edge length
    std::int32_t maxDepth = 0;
};

// A node as the traverser sees it when asked whether to subdivide it.
template <typename Real>
struct CellInfo {
    std::int64_t x = 0, y = 0, z = 0;  // offsets of the node at its depth
    std::int32_t depth = 0;
    std::array<Real, 3> minimum{};  // world minimum corner
    Real size = 0;                  // edge length
};

// Where a node sits: its depth and its offsets (0 to 2^depth - 1) there. The
// root is (0, 0, 0, 0); child k of (d, x, y, z) is (d + 1, 2x + bit 0 of k,
// 2y + bit 1, 2z + bit 2). Nodes do not store it; traversals carry it.
struct NodeAddress {
    std::int32_t depth = 0;
    std::int32_t x = 0, y = 0, z = 0;

    NodeAddress child(int k) const { return {depth + 1, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + (k >> 2)}; }
    NodeAddress parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
    std::int32_t offset(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    void move(int axis, int step) { (axis == 0 ? x : axis == 1 ? y : z) += step; }
};

// The mesh of an extraction: triangles of vertex indices and the vertices'
// world positions.
template <typename Real>
struct TriangleMesh {
    std::vector<Triangle> triangles;
    std::vector<std::array<Real, 3>> positions;
};

template <typename Real>
class Octree {
public:
    using Vertex = std::array<Real, 3>;         // position in the unit cube
    using Polygon = std::vector<std::int32_t>;  // vertex indices

    struct Node {
        Node* parent = nullptr;
        std::unique_ptr<Node[]> children;  // 8 in corner order; none for a leaf
        // Bits 0-7: the inside-bits of the corners; on leaves with face
        // classification bits 8-13 those of the face centres. Written by
        // classifyNodes only.
        std::int32_t caseIndex = 0;

        // Replaces the children by 8 new leaves (an existing subtree is
        // destroyed first). Allocation failure throws std::bad_alloc.
        void initChildren();
        bool isLeaf() const { return !children; }
        // The index of this node among its parent's children; not for the root.
        int childIndex() const { return static_cast<int>(this - parent->children.get()); }
    };

    // The client of an octree: the cube, the subdivision rule and the function.
    class Traverser {
    public:
        virtual ~Traverser() = default;

        // The cube and the deepest depth. Read at the start of a build, per
        // node visited and when vertices are mapped to world coordinates.
        virtual const Bounds<Real>& bounds() = 0;
        // Whether the node is to be subdivided, given its corner values in
        // corner order.
        virtual bool isSubdivided(const CellInfo<Real>& cell, const std::array<Real, 8>& values) = 0;
        // The function's value at a world position.
        virtual Real cornerValue(const Vertex& position) = 0;

        // Builds an octree from this traverser, extracts the surface at iso
        // value 0 with face-centre resolution, triangulates its polygons and
        // writes triangles and world positions (vertex v maps to
        // (v - 0.5) * size + centre) into `mesh`. Throws what the callbacks
        // throw and "Quorvane error: ..." for bounds the octree cannot hold.
        void extractMesh(TriangleMesh<Real>& mesh);
    };

    // A root of the function on a node's edge, with its key.
    struct EdgeRoot {
        const Node* node = nullptr;
        int edge = 0;
        std::uint64_t key = 0;
        NodeAddress address;
    };

    // The root alone; call build before anything else. Children point at
    // their parents, so an octree stays where it was made.
    Octree() = default;
    Octree(const Octree&) = delete;
    Octree& operator=(const Octree&) = delete;

    // Takes the deepest depth from the traverser's bounds, clears the corner
    // value table and subdivides from the root. Throws "Quorvane error: ..."
    // for a depth outside 0 to kMaxOctreeDepth or a cube that is not finite
    // with a positive size.
    void build(Traverser& traverser);
    // Caches the node's corner values and subdivides recursively as the
    // traverser asks.
    void subdivide(Node& node, const NodeAddress& address, Traverser& traverser);
    // Sets every node's case index for `iso`; with `full` leaves also get
    // face-centre bits (a face centre's value is the mean of its corners).
    // An internal node's bit k is the bit of the leaf reached from it through
    // child k repeatedly.
    void classifyNodes(Real iso, bool full);
    // Classifies the nodes and builds polygons of vertex indices, vertices in
    // the unit cube; one vertex per edge key.
    void extractPolygons(Real iso, std::vector<Vertex>& vertices, std::vector<Polygon>& polygons, bool full);

    // The root on `edge` of `node` (at `address`), on the finest node that has
    // that edge; false when the edge is not crossed.
    bool findEdgeRoot(const Node* node, NodeAddress address, int edge, EdgeRoot& root) const;
    // The root on the other half of the nearest enclosing edge whose two ends
    // lie on the same side; false when there is none.
    bool findRootPair(const EdgeRoot& root, EdgeRoot& pair) const;
    // The root's position in the unit cube by linear interpolation.
    Vertex rootPosition(const EdgeRoot& root, Real iso) const;

    // Depth-first leaf traversal, children in index order; the address moves
    // with the node. leafAfter returns null after the last leaf.
    static const Node* firstLeafUnder(const Node* node, NodeAddress& address);
    static const Node* leafAfter(const Node* leaf, NodeAddress& address);
    // The same-depth node across face 2 dir + off, or null.
    static const Node* acrossFace(const Node* node, int dir, int off);
    // The same-depth node diagonally across the edge of direction o at sides
    // i0, i1 on the two other axes (increasing axis order), or null.
    static const Node* acrossEdge(const Node* node, int o, int i0, int i1);

    std::uint64_t cornerKey(const NodeAddress& address, int corner) const;
    std::uint64_t edgeKey(const NodeAddress& address, int edge) const;
    // The cached value of a corner key; a missing key prints a warning and
    // gives 1.
    Real cachedValue(std::uint64_t key) const;

    int maxDepth() const { return maxDepth_; }
    const Node& root() const { return root_; }
    // Distinct corners evaluated by the last build.
    size_t cornerCount() const { return cornerValues_.size(); }

private:
    using RootPair = std::pair<EdgeRoot, EdgeRoot>;
    using KeySegment = std::array<std::uint64_t, 2>;
    using VertexMap = absl::flat_hash_map<std::uint64_t, std::int32_t>;
    struct Balance {
        EdgeRoot root;
        std::int32_t balance = 0;
    };

    void resetCaseIndices(Node& node);
    // Leaves in traversal order.
    void classifyTree(Node& node, const NodeAddress& address, Real iso, bool full);
    void classifyLeaf(Node& leaf, const NodeAddress& address, Real iso, bool full);
    void collectFaceSegments(
        const Node* node, const NodeAddress& address, int face, std::vector<RootPair>& pairs, bool flip, bool full);
    void leafPolygons(const Node* leaf, const NodeAddress& address, std::vector<Polygon>& polygons, bool full);
    void maxDepthLeafPolygons(const Node* leaf, const NodeAddress& address, std::vector<Polygon>& polygons, bool full);
    void pairOpenRoots(std::vector<KeySegment>& segments, absl::flat_hash_map<std::uint64_t, Balance>& balances) const;
    void segmentsToPolygons(std::vector<KeySegment>& segments, std::vector<Polygon>& polygons) const;
    std::int32_t vertexIndex(std::uint64_t key) const;

    std::int32_t maxDepth_ = 0;
    Node root_;
    absl::flat_hash_map<std::uint64_t, Real> cornerValues_;
    // Work state of one extraction.
    VertexMap vertexMap_;
    std::vector<RootPair> rootPairs_;
    std::vector<KeySegment> keySegments_;
    absl::flat_hash_map<std::uint64_t, Balance> balances_;
};

}  // namespace isosurface

#endif
