/*
 * Keeps a list of key-frame candidates for each triangle and turns their weights into a blend plan
 * using only the mesh topology. addCandidate fills the lists. computeWeights builds vertex
 * adjacency, groups triangles by key frame, and scales each key frame's candidates twice: first by
 * a fade from its region's border, then by a band around the triangles it wins. It re-sorts every
 * list heaviest first after each pass and drops the tails left without weight. reduceKeyFrames
 * counts wins on those sorted lists and strips whole key frames out. The ring passes share scratch
 * sets and a weight map that every call overwrites.
 */
#include "reconstruction/uv_mapper.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace reconstruction {
namespace {

using VertexSet = absl::flat_hash_set<std::uint32_t>;

// Strictly greater, so stable_sort keeps candidates of equal weight in the order they were added.
bool heavier(const TextureCandidate& a, const TextureCandidate& b) { return a.blendWeight > b.blendWeight; }

class UVMapperImpl : public UVMapper {
public:
    void reset() override {
        candidates_.clear();
        keyFrames_.clear();
    }

    void addCandidate(std::uint32_t triangle, const TextureCandidate& candidate) override {
        candidates_[triangle].push_back(candidate);
    }

    void candidates(std::uint32_t triangle, std::vector<TextureCandidate>& out) const override {
        const auto found = candidates_.find(triangle);
        if (found == candidates_.end()) {
            out.clear();
            return;
        }
        // The stored list is copied out, so changing the caller's vector leaves the mapper's
        // weights untouched.
        out = found->second;
    }

    void computeWeights(const isosurface::TriangleMesh<float>& mesh) override {
        keyFrames_.clear();
        neighbours_.clear();
        for (const isosurface::Triangle& triangle : mesh.triangles) {
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Every corner of a triangle becomes a neighbour of each corner, itself
                    // included. The self-entry is harmless because assignRings skips vertices that
                    // already have a weight or sit in the frontier.
                    neighbours_[static_cast<std::uint32_t>(triangle[i])].insert(
                        static_cast<std::uint32_t>(triangle[j]));
                }
            }
        }
        // Key frame 0 (the vertex-coloured candidates) is grouped like any other id, so it is
        // faded and banded too.
        for (const auto& [triangle, list] : candidates_) {
            for (const TextureCandidate& candidate : list) keyFrames_[candidate.keyFrameId].insert(triangle);
        }
        // Fading must come before the sort so that wins() in the band pass sees the faded winner
        // at the front. Scaling never reorders a list, so one key frame's band pass cannot change
        // another's winner within the same loop.
        for (const auto& [keyFrame, triangles] : keyFrames_) fadeEdges(mesh, keyFrame, triangles);
        sortLists();
        for (const auto& [keyFrame, triangles] : keyFrames_) keepWinnerBand(mesh, keyFrame, triangles);
        sortLists();
        for (auto& [triangle, list] : candidates_) {
            while (!list.empty() && !(list.back().blendWeight > 0.0f)) list.pop_back();
        }
    }

    void reduceKeyFrames(std::size_t maxCount, std::vector<std::int32_t>& removed) override {
        removed.clear();
        while (keyFrames_.size() > maxCount) {
            const std::int32_t selected = fewestWins();
            // When the pick is id 0, the smallest id or the largest id, the loop stops instead of
            // trying another key frame. More than maxCount key frames may then remain.
            if (selected == 0 || selected == keyFrames_.begin()->first || selected == keyFrames_.rbegin()->first) {
                return;
            }
            // Erasing keeps each list's order, so the next win count sees the following candidate
            // at the front of every triangle the removed key frame had won.
            for (const std::uint32_t triangle : keyFrames_[selected]) {
                auto& list = candidates_[triangle];
                list.erase(std::remove_if(list.begin(), list.end(),
                               [&](const TextureCandidate& c) { return c.keyFrameId == selected; }),
                    list.end());
            }
            keyFrames_.erase(selected);
            removed.push_back(selected);
        }
    }

private:
    using Triangles = absl::flat_hash_set<std::uint32_t>;

    // The vertices of the triangles.
    static VertexSet verticesOf(const isosurface::TriangleMesh<float>& mesh, const Triangles& triangles) {
        VertexSet vertices;
        for (const std::uint32_t t : triangles) {
            for (const std::uint64_t v : mesh.triangles.at(t)) vertices.insert(static_cast<std::uint32_t>(v));
        }
        return vertices;
    }

    // Ring weights from `start` through the neighbours inside `region`:
    // ring i (0 for `start`) gets weight(i), for `rings` rings.
    template <typename Weight>
    void assignRings(const VertexSet& start, const VertexSet& region, int rings, Weight weight) {
        ringWeights_.clear();
        frontier_ = start;
        // Stops after `rings` rings or when the region is exhausted. With an empty start (a region
        // without border vertices, or a key frame that wins nothing) no vertex gets a ring weight,
        // and every corner falls back to `rest`.
        for (int i = 0; !frontier_.empty() && i < rings; ++i) {
            next_.clear();
            for (const std::uint32_t v : frontier_) {
                ringWeights_[v] = weight(i);
                for (const std::uint32_t n : neighbours_[v]) {
                    // A vertex enters a ring only once and only inside the region, so the search
                    // never spreads into vertices outside the key frame's triangles.
                    if (!ringWeights_.contains(n) && !frontier_.contains(n) && region.contains(n)) next_.insert(n);
                }
            }
            std::swap(frontier_, next_);
        }
    }

    // Multiplies the weight of the key frame's candidates by the mean ring
    // weight of their triangle's corners; region vertices without a ring
    // weight count `rest`.
    void scaleCandidates(
        const isosurface::TriangleMesh<float>& mesh, std::int32_t keyFrame, const Triangles& triangles, float rest) {
        for (const std::uint32_t t : triangles) {
            float mean = 0.0f;
            for (const std::uint64_t v : mesh.triangles.at(t)) {
                const auto found = ringWeights_.find(static_cast<std::uint32_t>(v));
                // Example in the fade pass: corners in rings 0, 1 and 1 give a mean of (0 + 0.2 +
                // 0.2) / 3 ≈ 0.133, and the candidate's weight is multiplied by that.
                mean += (found == ringWeights_.end() ? rest : found->second) / 3.0f;
            }
            for (TextureCandidate& candidate : candidates_[t]) {
                if (candidate.keyFrameId == keyFrame) candidate.blendWeight *= mean;
            }
        }
    }

    void fadeEdges(const isosurface::TriangleMesh<float>& mesh, std::int32_t keyFrame, const Triangles& triangles) {
        region_ = verticesOf(mesh, triangles);
        VertexSet border;
        for (const std::uint32_t v : region_) {
            for (const std::uint32_t n : neighbours_[v]) {
                // A region vertex with any neighbour outside the region becomes ring 0, where the
                // fade weight is 0.
                if (!region_.contains(n)) {
                    border.insert(v);
                    break;
                }
            }
        }
        assignRings(border, region_, kFadeRings, [](int i) { return static_cast<float>(i) / kFadeRings; });
        scaleCandidates(mesh, keyFrame, triangles, 1.0f);
    }

    void keepWinnerBand(
        const isosurface::TriangleMesh<float>& mesh, std::int32_t keyFrame, const Triangles& triangles) {
        region_ = verticesOf(mesh, triangles);
        VertexSet won;
        for (const std::uint32_t t : triangles) {
            // wins() reads the front of the list, which is the heaviest candidate here because
            // computeWeights sorted the lists after fading.
            if (!wins(keyFrame, t)) continue;
            for (const std::uint64_t v : mesh.triangles.at(t)) won.insert(static_cast<std::uint32_t>(v));
        }
        assignRings(won, region_, kBandRings, [](int i) { return 1.0f - 0.5f * static_cast<float>(i); });
        // With rest 0, a won triangle has all corners at 1 and keeps its weight. A triangle with
        // corners at 1, 0.5 and 0 keeps half, and one with no corner within a ring of a won vertex
        // drops to 0.
        scaleCandidates(mesh, keyFrame, triangles, 0.0f);
    }

    bool wins(std::int32_t keyFrame, std::uint32_t triangle) const {
        const auto found = candidates_.find(triangle);
        return found != candidates_.end() && !found->second.empty() && found->second.front().keyFrameId == keyFrame;
    }

    // The first key frame (ascending id) winning the fewest triangles; 0
    // when none (an id 0 never stays selected).
    std::int32_t fewestWins() const {
        std::int32_t selected = 0;
        std::size_t fewest = std::numeric_limits<std::size_t>::max();
        for (const auto& [keyFrame, triangles] : keyFrames_) {
            std::size_t count = 0;
            for (const std::uint32_t t : triangles) count += wins(keyFrame, t) ? 1 : 0;
            // `selected == 0` makes the next key frame replace a pick of id 0, whatever its count.
            if (count < fewest || selected == 0) {
                fewest = count;
                selected = keyFrame;
            }
        }
        return selected;
    }

    void sortLists() {
        for (auto& [triangle, list] : candidates_) std::stable_sort(list.begin(), list.end(), heavier);
    }

    static constexpr int kFadeRings = 5;
    static constexpr int kBandRings = 2;

    absl::flat_hash_map<std::uint32_t, std::vector<TextureCandidate>> candidates_;
    // Ordered by id, so begin() and rbegin() give the smallest and largest ids, which
    // reduceKeyFrames protects.
    std::map<std::int32_t, Triangles> keyFrames_;
    absl::flat_hash_map<std::uint32_t, VertexSet> neighbours_;
    // Scratch state of the ring passes, overwritten by every verticesOf and assignRings call.
    VertexSet region_, frontier_, next_;
    absl::flat_hash_map<std::uint32_t, float> ringWeights_;
};

}  // namespace

UVMapper::~UVMapper() = default;

std::unique_ptr<UVMapper> UVMapper::build() { return std::make_unique<UVMapperImpl>(); }

}  // namespace reconstruction
