// The dense reconstruction's meshing stages on one million surface samples
// from depth images of the synthetic room: the sample index, the cell octree,
// the splatting of signed values, the iso-surface extraction and the whole
// path from samples to triangles, each with its heap use per million samples
// (the peak above what was held before the stage, and what the stage's
// structures hold after it). The sample index's k-nearest query runs beside
// nanoflann's k-d tree on the same samples, after a check that both find the
// same neighbours.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include <nanoflann.hpp>

#include "common/mapping_key_frames.hpp"
#include "common/surface_mesh.hpp"
#include "isosurface/octree.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/cell_octree.hpp"
#include "reconstruction/sample_index.hpp"
#include "reconstruction/surface_samples.hpp"
#include "simulation/renderer.hpp"
#include "simulation/room.hpp"
#include "tracker/cameras/camera.hpp"

// Heap bytes in use and their peak, counted at operator new and delete.
namespace {
std::atomic<long long> heapInUse{0};
std::atomic<long long> heapPeak{0};

void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    const long long now = heapInUse.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
        static_cast<long long>(malloc_usable_size(p));
    long long peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void released(void* p) {
    if (!p) return;
    heapInUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(a),
        (n + static_cast<std::size_t>(a) - 1) / static_cast<std::size_t>(a) * static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { released(p); }

namespace {

constexpr std::size_t kSamples = 1000000;
constexpr double kMegabyte = 1024.0 * 1024.0;
const double kPerMillion = 1e6 / static_cast<double>(kSamples);

// One million samples of the room's walls, floor and ceiling seen from a ring
// of 320 x 240 depth cameras, 2 mm depth noise, normals from the depth image.
const std::vector<reconstruction::SurfaceSample>& roomSamples() {
    static const std::vector<reconstruction::SurfaceSample> samples = [] {
        const simulation::RoomParameters room;
        std::array<cv::Mat, simulation::kFaceCount> textures;
        for (cv::Mat& texture : textures) texture = cv::Mat(8, 8, CV_8UC1, cv::Scalar(128));
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 260;
        p.principalPointX = 159.5;
        p.principalPointY = 119.5;
        const auto camera = tracker::Camera::build(p, 320, 240);
        const auto renderer = simulation::Renderer::build(
            std::make_shared<const simulation::Room>(room.min, room.max, textures), *camera);
        const odometry::ParametersSlam parameters;
        std::mt19937 random(5);
        std::vector<reconstruction::SurfaceSample> all;
        for (int view = 0; all.size() < kSamples; ++view) {
            const double a = 2.399963 * view;  // golden-angle turns
            const Eigen::Vector3d centre(1.5 * std::cos(a), 1.2 * std::sin(a), 1.2 + 0.3 * std::sin(3 * a));
            const Eigen::Vector3d forward(std::cos(a), std::sin(a), -0.25 + 0.1 * std::cos(2 * a));
            const util::SE3 pose = test::lookingAlong(centre, forward);
            cv::Mat depth;
            renderer->renderDepth(pose, depth);
            const auto cloud = test::cloudFromDepth(depth, *camera, 1, 0.002, random);
            reconstruction::appendKeyFrameSamples(test::keyFrameAt(view + 1, pose, cloud), parameters, {}, all);
        }
        all.resize(kSamples);
        return all;
    }();
    return samples;
}

void reportMemory(benchmark::State& state, long long before, long long held) {
    state.counters["peak_MB_per_M"] = static_cast<double>(heapPeak.load() - before) / kMegabyte * kPerMillion;
    state.counters["held_MB_per_M"] = static_cast<double>(held) / kMegabyte * kPerMillion;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

void startPeak(long long& before) {
    before = heapInUse.load();
    heapPeak.store(before);
}

void BM_SampleIndexBuild(benchmark::State& state) {
    const auto& samples = roomSamples();
    long long before = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reconstruction::SampleIndex index;
        startPeak(before);
        state.ResumeTiming();
        index.build(samples, true);
        benchmark::DoNotOptimize(index.codes().data());
        held = heapInUse.load() - before;
    }
    reportMemory(state, before, held);
}
BENCHMARK(BM_SampleIndexBuild)->Unit(benchmark::kMillisecond);

void BM_CellOctreeBuild(benchmark::State& state) {
    const auto& samples = roomSamples();
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const odometry::ParametersSlam parameters;
    long long before = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto octree = reconstruction::CellOctree::build(parameters);
        startPeak(before);
        state.ResumeTiming();
        octree->buildCells(index);
        held = heapInUse.load() - before;
        state.counters["cells"] = static_cast<double>(octree->cellCount());
        state.counters["depth"] = octree->bounds().maxDepth;
    }
    reportMemory(state, before, held);
}
BENCHMARK(BM_CellOctreeBuild)->Unit(benchmark::kMillisecond);

void BM_Splatting(benchmark::State& state) {
    const auto& samples = roomSamples();
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const auto octree = reconstruction::CellOctree::build(odometry::ParametersSlam());
    for (auto _ : state) {
        state.PauseTiming();
        octree->buildCells(index);
        state.ResumeTiming();
        octree->splatSamples(samples);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}
BENCHMARK(BM_Splatting)->Unit(benchmark::kMillisecond);

void BM_IsoSurfaceExtraction(benchmark::State& state) {
    const auto& samples = roomSamples();
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const auto octree = reconstruction::CellOctree::build(odometry::ParametersSlam());
    octree->buildCells(index);
    octree->splatSamples(samples);
    long long before = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        isosurface::TriangleMesh<float> mesh;
        startPeak(before);
        state.ResumeTiming();
        octree->extractMesh(mesh);
        held = heapInUse.load() - before;
        state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
        state.counters["vertices"] = static_cast<double>(mesh.positions.size());
    }
    reportMemory(state, before, held);
}
BENCHMARK(BM_IsoSurfaceExtraction)->Unit(benchmark::kMillisecond);

// Samples to triangles: index, cells, splats and extraction; what stays held
// is the mesh.
void BM_SamplesToMesh(benchmark::State& state) {
    const auto& samples = roomSamples();
    const odometry::ParametersSlam parameters;
    long long before = 0, held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        startPeak(before);
        state.ResumeTiming();
        const isosurface::TriangleMesh<float> mesh = test::meshOfSamples(samples, parameters);
        held = heapInUse.load() - before;  // the mesh
        benchmark::DoNotOptimize(mesh.triangles.data());
    }
    reportMemory(state, before, held);
    state.counters["samples_MB_per_M"] =
        static_cast<double>(kSamples * sizeof(reconstruction::SurfaceSample)) / kMegabyte * kPerMillion;
}
BENCHMARK(BM_SamplesToMesh)->Unit(benchmark::kMillisecond);

// nanoflann's view of the samples.
struct SampleCloud {
    const std::vector<reconstruction::SurfaceSample>* samples;
    std::size_t kdtree_get_point_count() const { return samples->size(); }
    float kdtree_get_pt(std::size_t i, std::size_t axis) const {
        return (*samples)[i].position[static_cast<int>(axis)];
    }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
        return false;
    }
};
using KdTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, SampleCloud>, SampleCloud, 3, std::size_t>;

// Query points near the surface: samples moved off it by up to 2 cm.
std::vector<Eigen::Vector3f> queries() {
    const auto& samples = roomSamples();
    std::mt19937 random(9);
    std::uniform_int_distribution<std::size_t> pick(0, samples.size() - 1);
    std::uniform_real_distribution<float> offset(-0.02f, 0.02f);
    std::vector<Eigen::Vector3f> points;
    for (int i = 0; i < 10000; ++i) {
        points.push_back(
            samples[pick(random)].position + Eigen::Vector3f(offset(random), offset(random), offset(random)));
    }
    return points;
}

// The 50 nearest samples as the plane fit of a 5 cm cell asks for them.
void BM_NearestSamples(benchmark::State& state) {
    const auto& samples = roomSamples();
    reconstruction::SampleIndex index;
    index.build(samples, true);
    const std::vector<Eigen::Vector3f> points = queries();
    const SampleCloud cloud{&samples};
    KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    // The index searches the cells around the query, which hold every sample
    // within half the start radius: those of nanoflann's neighbours must be
    // among its own, so that where all 50 lie that close both agree exactly.
    // Checked at the timed start radius and at a wide one.
    const float radius = 0.0125f, rmax = 0.1f;
    std::vector<std::size_t> found(50);
    std::vector<float> distances(50);
    int exact = 0;
    for (const float start : {radius, 0.25f}) {
        for (std::size_t q = 0; q < 1000; ++q) {
            std::vector<std::uint64_t> ours;
            for (const auto& entry : index.nearest(points[q], 50, start, 1.0f)) ours.push_back(entry.first);
            std::sort(ours.begin(), ours.end());
            const std::size_t n = tree.knnSearch(points[q].data(), 50, found.data(), distances.data());
            bool all = n == 50;
            for (std::size_t i = 0; i < n; ++i) {
                const bool close = distances[i] <= start * start / 4;
                all = all && close;
                if (close && !std::binary_search(ours.begin(), ours.end(), found[i])) {
                    state.SkipWithError("the index missed a sample within half the start radius");
                    return;
                }
            }
            exact += all && start > radius;
        }
    }
    state.counters["exact_of_1000"] = exact;
    const bool reference = state.range(0) == 1;
    std::size_t q = 0;
    for (auto _ : state) {
        const Eigen::Vector3f& point = points[q++ % points.size()];
        if (reference) {
            benchmark::DoNotOptimize(tree.knnSearch(point.data(), 50, found.data(), distances.data()));
        } else {
            benchmark::DoNotOptimize(index.nearest(point, 50, radius, rmax).size());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestSamples)->Arg(0)->Arg(1)->ArgName("nanoflann")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
