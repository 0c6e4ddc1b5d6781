// Saving and loading a binary SLAM map of 1,000 key frames and 100,000 map
// points (one 32-byte descriptor each, three observations per point; no
// clouds): in memory (the encoding alone) and through a file. Throughput is
// the file's size per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "slam/map/binary_map_file.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_fixtures.hpp"

namespace {

// Built once on first call and shared by every benchmark here.
const slam::Map& benchmarkMap() {
    static const auto map = maptest::largeMap(1000, 100000);
    return *map;
}

// Encoded once and used two ways: as the input for reads from memory, and as the size behind every
// throughput figure.
const std::string& benchmarkBytes() {
    static const std::string bytes = [] {
        std::ostringstream out;
        slam::writeMapBinary(benchmarkMap(), out, true);
        return out.str();
    }();
    return bytes;
}

// A fixed temporary path shared by the save and load benchmarks, each of which deletes it when
// done.
std::string benchmarkFile() { return (std::filesystem::temp_directory_path() / "quorvane_map_benchmark.bin").string(); }

// Throughput is counted in the in-memory encoding's bytes, also for the file benchmarks. MB is
// that size in megabytes.
void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchmarkBytes().size()));
    state.counters["MB"] = static_cast<double>(benchmarkBytes().size()) / 1e6;
}

void BM_WriteMapToMemory(benchmark::State& state) {
    const slam::Map& map = benchmarkMap();
    for (auto _ : state) {
        std::ostringstream out;
        if (!slam::writeMapBinary(map, out, true)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out.str().size());
    }
    setThroughput(state);
}

// Into a new map each time; its destruction is not timed.
void BM_ReadMapFromMemory(benchmark::State& state) {
    const std::string& bytes = benchmarkBytes();
    for (auto _ : state) {
        auto map = slam::Map::build();
        std::istringstream in(bytes);
        if (!slam::readMapBinary(*map, in, false)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(map->keyFrameCount());
        // Timing pauses around the reset, so the map's destruction stays outside the measurement.
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    setThroughput(state);
}

void BM_SaveMapFile(benchmark::State& state) {
    const slam::Map& map = benchmarkMap();
    const std::string path = benchmarkFile();
    // Each iteration overwrites the same file.
    for (auto _ : state) slam::saveMap(map, path);
    setThroughput(state);
    std::remove(path.c_str());
}

void BM_LoadMapFile(benchmark::State& state) {
    const std::string path = benchmarkFile();
    // The file is written once, untimed, and every iteration loads that same file.
    slam::saveMap(benchmarkMap(), path);
    for (auto _ : state) {
        auto map = slam::Map::build();
        slam::loadMap(*map, path, false);
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    setThroughput(state);
    std::remove(path.c_str());
}

BENCHMARK(BM_WriteMapToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMapFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMapFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMapFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
