// Per-frame cost of resampling through a stored map: one table look-up per
// target pixel, nearest and bilinear, grey and colour.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "util/image_remap.hpp"

namespace {

void remapFrame(benchmark::State& state) {
    const bool bilinear = state.range(0) != 0;
    const int channels = static_cast<int>(state.range(1));
    const int w = 1280, h = 720;
    // A mild radial warp, as an undistortion map would be.
    auto mapping = [&](int x, int y) {
        const float dx = (x - w / 2.0f) / w, dy = (y - h / 2.0f) / w;
        const float s = 1.0f + 0.1f * (dx * dx + dy * dy);
        return util::ImageRemap::Point{w / 2.0f + s * dx * w, h / 2.0f + s * dy * w};
    };
    auto remap = util::ImageRemap::create(w, h, w, h, mapping, bilinear, false);
    std::vector<std::uint8_t> source(static_cast<std::size_t>(w * h * channels), 100);
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        remap->apply(source.data(), channels, 1, target.data());
        benchmark::DoNotOptimize(target.data());
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}

BENCHMARK(remapFrame)->ArgsProduct({{0, 1}, {1, 3}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
