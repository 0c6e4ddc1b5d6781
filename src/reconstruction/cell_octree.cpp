/*
 * Builds an adaptive octree of cells over a SampleIndex's samples, fills them with truncated
 * signed-distance values and answers an isosurface extractor's subdivision and corner-value
 * queries. buildCells must run first. It keeps a pointer to the index, which must outlive the
 * octree's use, and refines from the root by the split rule. It records each grid corner's deepest
 * touching cell, then adds missing neighbours and children. splat and splatSamples fold values
 * into the deepest cell holding a point. valueAtCorner blends the cells around a corner from their
 * planes, a local plane fit or averaged values.
 */
#include "reconstruction/cell_octree.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"

namespace reconstruction {
namespace {

// The reconstruction parameters the cell octree reads.
struct CellSettings {
    bool planeValues;
    double resolution;
    int frontSamples;
    int backSamples;
    bool randomOffsets;
    std::uint64_t minPlaneSamples;
    std::uint64_t splitSamples;
    std::size_t planeNeighbours;
    float truncation;
    float frontMargin;

    // build() checks these fields before any octree is constructed, so the counts converted to
    // unsigned here are the checked ones.
    explicit CellSettings(const odometry::ParametersSlam& p)
        : planeValues(p.reconstructionPlaneValues),
          resolution(p.reconstructionResolution),
          frontSamples(p.reconstructionFrontSamples),
          backSamples(p.reconstructionBackSamples),
          randomOffsets(p.reconstructionRandomOffsets),
          minPlaneSamples(static_cast<std::uint64_t>(p.reconstructionMinPlaneSamples)),
          splitSamples(static_cast<std::uint64_t>(p.reconstructionSplitSamples)),
          planeNeighbours(static_cast<std::size_t>(p.reconstructionPlaneNeighbours)),
          truncation(p.reconstructionTruncation),
          frontMargin(p.reconstructionFrontMargin) {}
};

class CellOctreeImpl : public CellOctree {
public:
    // The engine is seeded with a fixed 0, so random offsets repeat from one octree to the next;
    // its state carries across splatSamples calls.
    explicit CellOctreeImpl(const odometry::ParametersSlam& parameters) : settings_(parameters), random_(0) {}

    const isosurface::Bounds<float>& bounds() override { return bounds_; }

    // The extractor gives the node's coordinates at its own depth, and keyAt turns them into the
    // full-grid key. A node with no cell counts as a leaf.
    bool isSubdivided(const isosurface::CellInfo<float>& node, const std::array<float, 8>&) override {
        const Cell* cell = findCell(keyAt({node.x, node.y, node.z}, node.depth));
        if (cell) return cell->subdivided;
        util::warn("should not happen");
        return false;
    }

    // The position snaps to the nearest full-resolution grid corner. Its value comes from the
    // cells of the deepest depth that registered that corner, and an unknown corner reads as 1.
    float cornerValue(const std::array<float, 3>& position) override {
        const CellKey corner = cornerKey(keyCube_, Eigen::Vector3f(position[0], position[1], position[2]), kGridDepth);
        const auto depth = cornerDepths_.find(corner.code);
        if (depth != cornerDepths_.end()) return valueAtCorner(corner.code, depth->second);
        util::warn("should not happen (vertex not found)");
        return 1.0f;
    }

    // Clearing first lets the octree be rebuilt on a new index. maxDepth starts at 1 even when
    // only the root exists. It is fixed before balance() and is where deepestCell starts its
    // search.
    void buildCells(SampleIndex& index) override {
        cells_.clear();
        cornerDepths_.clear();
        keys_.clear();
        index_ = &index;
        keyCube_ = index.cube();
        bounds_.centre = {keyCube_.centre.x(), keyCube_.centre.y(), keyCube_.centre.z()};
        bounds_.size = keyCube_.size;
        int maxDepth = 1;
        // Refining from the root creates, depth first, every cell the split rule asks for.
        insert(CellKey{}, true);
        for (const auto& entry : cells_) {
            maxDepth = std::max(maxDepth, static_cast<int>(entry.first.depth));
            keys_.push_back(entry.first);
        }
        bounds_.maxDepth = maxDepth;
        balance();
    }

    void splat(const Eigen::Vector3f& p, float a, float w) override {
        int depth = 0;
        Cell* cell = deepestCell(p, depth);
        if (cell) fold(*cell, depth, a, w);
    }

    void splatSamples(const std::vector<SurfaceSample>& samples) override {
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (const SurfaceSample& sample : samples) {
            const auto v = static_cast<float>(1.0 / static_cast<double>(sample.distance));
            // v is 1 / distance: a zero distance gives infinity, while a negative or NaN distance
            // fails v > 0.
            if (!(v > 0 && std::isfinite(v))) continue;  // no distance to weigh by
            int depth = 0;
            Cell* own = deepestCell(sample.position, depth);
            if (!own) continue;
            // The sample's own cell gets value 0, the surface itself, with weight v. When only the
            // root holds the point, no front or back samples are spread.
            fold(*own, depth, 0.0f, v);
            if (depth == 0) continue;
            for (int i = 1; i <= settings_.frontSamples; ++i) {
                const float t = offset(uniform, i, settings_.frontSamples);
                // Front samples step against viewDirection and get positive values equal to their
                // step w, each with weight v / frontSamples. Example: distance 4, frontMargin 0.1,
                // two samples without random offsets: t = 0.5 gives w = 0.25 * 0.9 * 4 = 0.9, and
                // t = 1 gives 3.6.
                const float w = t * t * (1.0f - settings_.frontMargin) * sample.distance;
                splat(sample.position - w * sample.viewDirection, w, v / static_cast<float>(settings_.frontSamples));
            }
            const auto size = static_cast<float>(cellSize(keyCube_, depth));
            for (int i = 1; i <= settings_.backSamples; ++i) {
                const float t = offset(uniform, i, settings_.backSamples);
                // Back samples go along the normal and get negative values, reaching at most the
                // own cell's size times truncation. fold also clamps each value to the receiving
                // cell's size times truncation.
                const float w = t * t * size * settings_.truncation;
                splat(sample.position + w * sample.normal, -w, v / static_cast<float>(settings_.backSamples));
            }
        }
    }

    float valueAtCorner(std::uint64_t code, int depth) override {
        const CellKey corner{code, kGridDepth};
        const Eigen::Vector3f q = keyPosition(keyCube_, corner, 0.0f);
        std::array<CellKey, 8> around;
        // The corner's coordinates at the given depth select up to eight cells of that depth
        // around it; cells that do not exist are skipped.
        const int count = cellsAroundCorner(keyCoordinates(CellKey{code, depth}), depth, around);
        double sumValue = 0, sumWeight = 0, planeSum = 0, planeSamples = 0;
        int planes = 0;
        for (int i = 0; i < count; ++i) {
            const Cell* cell = findCell(around[i]);
            if (!cell) continue;
            // Values are summed unweighted and divided by the weight sum.
            sumValue += cell->value;
            sumWeight += cell->valueWeight;
            if (cell->planeless) continue;
            ++planes;
            if (settings_.planeValues) {
                const auto n = static_cast<double>(cell->sampleCount());
                // Each plane cell adds the signed distance of q from its plane, weighted by its
                // sample count.
                planeSum += -static_cast<double>((q - cell->centroid).dot(cell->normal)) * n;
                planeSamples += n;
            }
        }
        if (planes > 0) {
            // Order of choice: with planeValues and two or more plane cells, the sample-weighted
            // plane distance. Without planeValues and with any plane cell, a local plane fit given
            // the cell size and planeNeighbours. Otherwise, including one plane cell with
            // planeValues or a failed fit, the weighted average. If no cell has weight, 0.5.
            if (settings_.planeValues && planes >= 2) return static_cast<float>(planeSum / planeSamples);
            LocalPlane plane;
            if (!settings_.planeValues &&
                fitLocalPlane(
                    *index_, q, static_cast<float>(cellSize(keyCube_, depth)), settings_.planeNeighbours, plane)) {
                return -(q - plane.point).dot(plane.normal);
            }
        }
        if (sumWeight > 0) return static_cast<float>(sumValue / sumWeight);
        return 0.5f;
    }

    const Cell* findCell(const CellKey& key) const override {
        const auto found = cells_.find(key);
        return found == cells_.end() ? nullptr : &found->second;
    }
    std::size_t cellCount() const override { return cells_.size(); }
    const std::vector<CellKey>& cellKeys() const override { return keys_; }
    int cornerDepth(std::uint64_t code) const override {
        const auto found = cornerDepths_.find(code);
        return found == cornerDepths_.end() ? -1 : found->second;
    }
    const Cube& keyCube() const override { return keyCube_; }

private:
    // Without random offsets the samples sit at t = 1/count, 2/count, ..., 1; with them t is
    // uniform in [0, 1) and i is unused.
    float offset(std::uniform_real_distribution<double>& uniform, int i, int count) {
        if (settings_.randomOffsets) return static_cast<float>(uniform(random_));
        return static_cast<float>(i) / static_cast<float>(count);
    }

    // value <- (min(c, |a|) sign(a) w + W v) / (W + w), c the clamp of the
    // cell's depth.
    void fold(Cell& cell, int depth, float a, float w) const {
        // Example: cell size 1, truncation 0.3, cell value 0.2 with weight 1, a = -0.5, w = 1. The
        // value clamps to -0.3, then (-0.3 + 0.2) / 2 = -0.05 and the weight becomes 2. A zero a
        // counts as positive.
        const auto clamp = static_cast<float>(cellSize(keyCube_, depth)) * settings_.truncation;
        const float signedValue = std::min(clamp, std::abs(a)) * (a < 0 ? -1.0f : 1.0f);
        const float total = cell.valueWeight + w;
        cell.value = (signedValue * w + cell.valueWeight * cell.value) / total;
        cell.valueWeight = total;
    }

    // The deepest existing cell holding p, and its depth; null when none.
    Cell* deepestCell(const Eigen::Vector3f& p, int& depth) {
        // cellKey clamps points into the cube, so once buildCells has made the root every point
        // finds a cell, at worst the root at depth 0.
        for (int d = bounds_.maxDepth; d >= 0; --d) {
            const auto found = cells_.find(cellKey(keyCube_, p, d));
            if (found == cells_.end()) continue;
            depth = d;
            return &found->second;
        }
        return nullptr;
    }

    bool splits(const CellKey& key, std::uint64_t samples) const {
        // The children must be no smaller than resolution, the depth below kMaxCellDepth, and the
        // sample count above minPlaneSamples and at least splitSamples. Example: cube size 8,
        // resolution 1: a depth-2 cell (size 2) may split, a depth-3 cell (size 1, half 0.5) may
        // not.
        return cellSize(keyCube_, key.depth) * 0.5 >= settings_.resolution && key.depth < kMaxCellDepth &&
            samples > settings_.minPlaneSamples && samples >= settings_.splitSamples;
    }

    // Creates the cell when absent, (re)computes its data and, with `refine`,
    // splits it recursively as the split rule says.
    void insert(const CellKey& key, bool refine) {
        // cells_[key] default-constructs an absent cell; computeCellData then overwrites the whole
        // cell, so an existing cell loses its subdivided flag and accumulated value.
        Cell& cell = cells_[key];
        computeCellData(key, cell);
        if (!refine || !splits(key, cell.sampleCount())) return;
        cell.subdivided = true;  // before the children: inserting them moves the cell
        for (int child = 0; child < 8; ++child) insert(childKey(key, child), true);
    }

    void computeCellData(const CellKey& key, Cell& cell) {
        // The index gives a half-open range of positions in its order() for the key; the samples
        // are reached through that order.
        const auto [begin, end] = index_->cellRange(key);
        cell = Cell{};
        cell.sampleBegin = begin;
        cell.sampleEnd = end;
        cell.centroid = keyPosition(keyCube_, key, 0.5f);
        registerCorners(key);
        // An empty cell gets half its edge length as its value and keeps the geometric centre.
        if (begin == end) {
            cell.value = static_cast<float>(cellSize(keyCube_, key.depth) * 0.5);
            return;
        }
        const std::vector<SurfaceSample>& samples = index_->samples();
        Eigen::Vector3d positionSum = Eigen::Vector3d::Zero(), normalSum = Eigen::Vector3d::Zero();
        Eigen::Vector3d colorSum = Eigen::Vector3d::Zero();
        std::uint64_t colored = 0;
        for (std::uint64_t position = begin; position < end; ++position) {
            const SurfaceSample& s = samples[index_->order()[position]];
            positionSum += s.position.cast<double>();
            normalSum += s.normal.cast<double>();
            if (s.color.squaredNorm() > 0) {
                colorSum += s.color.cast<double>();
                ++colored;
            }
        }
        const auto n = static_cast<double>(end - begin);
        // The normal is the normalised sum of sample normals; a zero sum stays zero.
        if (normalSum.squaredNorm() > 0) normalSum /= normalSum.norm();
        // Only a cell with more than minPlaneSamples samples takes the sample centroid and normal
        // and becomes a plane cell; a smaller one keeps the geometric centre.
        if (end - begin > settings_.minPlaneSamples) {
            cell.centroid = (positionSum / n).cast<float>();
            cell.normal = normalSum.cast<float>();
            cell.planeless = false;
        }
        // Only samples with a non-zero colour are averaged, and with none the mean is 0. Each
        // channel mean is multiplied by 255, truncated and clamped to 0..255: 0.5 gives 127.
        const Eigen::Vector3d mean = colorSum / static_cast<double>(std::max<std::uint64_t>(colored, 1));
        for (int channel = 0; channel < 3; ++channel) {
            const double byte = std::trunc(mean[channel] * 255.0);
            cell.color[channel] = static_cast<std::uint8_t>(std::clamp(byte, 0.0, 255.0));
        }
    }

    void registerCorners(const CellKey& key) {
        const std::array<std::uint32_t, 3> c = mortonDecode(key.code);
        // step is the cell's edge in full-grid units, 2^(20 - d); bits 0, 1 and 2 of k add it on
        // x, y and z. Example: a depth-19 cell at the origin registers corners 0 and 2 on each
        // axis.
        const std::uint32_t step = std::uint32_t{1} << (kGridDepth - key.depth);
        for (int k = 0; k < 8; ++k) {
            const std::uint64_t corner =
                mortonEncode(c[0] + (k & 1) * step, c[1] + ((k >> 1) & 1) * step, c[2] + (k >> 2) * step);
            // A corner shared by cells of several depths keeps the deepest, which cornerValue
            // later passes to valueAtCorner.
            auto [entry, created] = cornerDepths_.try_emplace(corner, key.depth);
            if (!created) entry->second = std::max(entry->second, key.depth);
        }
    }

    // Makes every cell's same-depth neighbours exist (with their ancestors),
    // twice over the key list, then gives every subdivided cell all eight
    // children.
    void balance() {
        // The first pass works on the keys buildCells collected. keys_ is rebuilt from cells_
        // after each pass, so the second pass also covers cells the first one added. Cells added
        // by the second pass get no neighbours of their own.
        for (int pass = 0; pass < 2; ++pass) {
            for (const CellKey& key : keys_) addNeighbours(key);
            keys_.clear();
            for (const auto& entry : cells_) keys_.push_back(entry.first);
        }
        // This loop walks keys_ as the second pass left it. The children it inserts are not added
        // to keys_, so cellKeys() does not list them.
        for (const CellKey& key : keys_) {
            if (!cells_.at(key).subdivided) continue;
            for (int child = 0; child < 8; ++child) {
                const CellKey k = childKey(key, child);
                if (!cells_.contains(k)) insert(k, false);
            }
        }
    }

    void addNeighbours(const CellKey& key) {
        const std::array<std::int64_t, 3> c = keyCoordinates(key);
        const std::int64_t cells = std::int64_t{1} << key.depth;
        // The 27 offsets are i % 3, (i / 3) % 3 and i / 9, each minus 1: i = 0 is (-1, -1, -1) and
        // i = 13 is (0, 0, 0). Offsets leaving the 2^d grid are skipped.
        for (int i = 0; i < 27; ++i) {
            if (i == 13) continue;  // the cell itself
            const std::array<std::int64_t, 3> n = {c[0] + i % 3 - 1, c[1] + (i / 3) % 3 - 1, c[2] + i / 9 - 1};
            if (std::any_of(n.begin(), n.end(), [&](std::int64_t v) { return v < 0 || v >= cells; })) continue;
            const CellKey neighbour = keyAt(n, key.depth);
            if (cells_.contains(neighbour)) continue;
            insert(neighbour, false);
            // Link the new cell to the tree: its ancestors up to one that exists
            // are created, and all of them are subdivided.
            for (CellKey child = neighbour; child.depth > 0;) {
                const CellKey parent = parentKey(child);
                const auto found = cells_.find(parent);
                if (found != cells_.end()) {
                    found->second.subdivided = true;
                    break;
                }
                // A missing ancestor is created without refinement and marked subdivided after
                // insert has filled its data. The walk continues upward until it meets an existing
                // ancestor.
                insert(parent, false);
                cells_[parent].subdivided = true;
                child = parent;
            }
        }
    }

    CellSettings settings_;
    std::mt19937 random_;
    isosurface::Bounds<float> bounds_;
    Cube keyCube_;
    SampleIndex* index_ = nullptr;
    absl::flat_hash_map<CellKey, Cell> cells_;
    absl::flat_hash_map<std::uint64_t, std::int32_t> cornerDepths_;
    std::vector<CellKey> keys_;
};

}  // namespace

std::unique_ptr<CellOctree> CellOctree::build(const odometry::ParametersSlam& parameters) {
    // The checks run before any octree exists, so a failing parameter stops construction.
    checkReconstructionParameters(parameters);
    return std::make_unique<CellOctreeImpl>(parameters);
}

void checkReconstructionParameters(const odometry::ParametersSlam& p) {
    odometry::checkFinitePositive("reconstructionResolution", p.reconstructionResolution);
    odometry::checkFiniteNonNegative("reconstructionMinDistance", p.reconstructionMinDistance);
    odometry::checkFiniteNonNegative("reconstructionMaxDistance", p.reconstructionMaxDistance);
    odometry::checkAtLeast("reconstructionFrontSamples", p.reconstructionFrontSamples, 0);
    odometry::checkAtLeast("reconstructionBackSamples", p.reconstructionBackSamples, 0);
    odometry::checkAtLeast("reconstructionMinPlaneSamples", p.reconstructionMinPlaneSamples, 0);
    odometry::checkAtLeast("reconstructionSplitSamples", p.reconstructionSplitSamples, 0);
    odometry::checkAtLeast("reconstructionPlaneNeighbours", p.reconstructionPlaneNeighbours, 1);
    odometry::checkFiniteNonNegative("reconstructionTruncation", p.reconstructionTruncation);
    // The front margin is only required to be finite; any sign is accepted.
    if (!std::isfinite(p.reconstructionFrontMargin)) {
        odometry::refuseParameter(
            "reconstructionFrontMargin", odometry::parameterText(p.reconstructionFrontMargin), "must be finite");
    }
}

}  // namespace reconstruction
