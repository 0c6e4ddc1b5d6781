// Cost of the per-frame hand-offs: pooled acquisition and queued tasks.
#include <benchmark/benchmark.h>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"
#include "util/engine_bitmap.hpp"
#include "util/thread_pool.hpp"

namespace {

// Acquire and release one bitmap from a pool with `range(0)` busy objects.
void BM_AllocatorAcquire(benchmark::State& state) {
    util::Allocator<util::Bitmap> pool([] { return util::Bitmap::createEmpty(); }, "benchmark", 0);
    std::vector<std::shared_ptr<util::Bitmap>> busy;
    for (int i = 0; i < state.range(0); ++i) busy.push_back(pool.acquire());
    for (auto _ : state) benchmark::DoNotOptimize(pool.acquire());
}
BENCHMARK(BM_AllocatorAcquire)->Arg(0)->Arg(50)->Arg(95);

// Enqueue one empty task on a one-worker pool and wait for it.
void BM_ThreadPoolRoundTrip(benchmark::State& state) {
    auto pool = util::createThreadPool(1);
    for (auto _ : state) pool->enqueue([] {}).wait();
}
BENCHMARK(BM_ThreadPoolRoundTrip);

// Stream tasks through a bounded queue of capacity `range(0)`.
void BM_BoundedQueueThroughput(benchmark::State& state) {
    util::BoundedProcessingQueue queue(static_cast<std::size_t>(state.range(0)), "benchmark");
    for (auto _ : state) queue.enqueue([] {}, false);
    queue.enqueue({}, true);
}
BENCHMARK(BM_BoundedQueueThroughput)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
