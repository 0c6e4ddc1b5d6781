// The sample synchroniser at 1 kHz IMU plus a four-camera rig at 30 Hz (one
// frame set per trigger): throughput with processing on the caller's thread,
// latency from addImu to the callback with the worker, and the worker's CPU
// use while idle.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "odometry/input/sample_sync.hpp"

namespace {

constexpr int kImuRate = 1000;
constexpr int kFrameRate = 30;

odometry::ImuSample imuAt(double t) {
    odometry::ImuSample sample;
    sample.time = t;
    sample.accelerometerTime = t;
    return sample;
}

// A ring of reusable frame sets, as the engine's pool provides them.
class FrameRing {
public:
    FrameRing() {
        for (auto& frameSet : sets_) frameSet = std::make_shared<tracker::FrameSet>();
    }
    std::shared_ptr<tracker::FrameSet> at(double t) {
        std::shared_ptr<tracker::FrameSet> frameSet = sets_[next_++ % sets_.size()];
        frameSet->time = t;
        frameSet->receivedTime = t;
        return frameSet;
    }

private:
    std::vector<std::shared_ptr<tracker::FrameSet>> sets_ = std::vector<std::shared_ptr<tracker::FrameSet>>(64);
    std::size_t next_ = 0;
};

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// One second of data per iteration, processed on the caller's thread.
void BM_SampleSyncThroughputCallerThread(benchmark::State& state) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    std::int64_t processed = 0;
    auto sync = odometry::SampleSync::build(parameters,
        [&](odometry::SyncedSample&, const odometry::SampleSync::PoseList&,
            const std::vector<odometry::SampleSync::Trigger>&) {
            ++processed;
            return true;
        });
    FrameRing frames;
    double second = 0;
    for (auto _ : state) {
        for (int i = 0; i < kImuRate; ++i) {
            const double t = second + double(i) / kImuRate;
            // Each frame set is given as the IMU data reaches its time.
            if (i % (kImuRate / kFrameRate) == 0 && i / (kImuRate / kFrameRate) < kFrameRate) {
                sync->addFrame(frames.at(t + 0.0004));
            }
            sync->addImu(imuAt(t));
        }
        second += 1.0;
    }
    state.SetItemsProcessed(processed);
    state.counters["samples_per_s"] = benchmark::Counter(double(processed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SampleSyncThroughputCallerThread)->Unit(benchmark::kMicrosecond);

// Two seconds of input in real time, worker on. Arg 0: no frames
// (`useFrames` off), latency from the addImu call that makes a sample ready
// (the next sample's) to its callback: the worker's hand-off alone. Arg 1:
// frame sets at 30 Hz arriving 2 ms after the IMU data of their time, latency
// from the sample's own addImu to its callback: the readiness rule holds
// every sample back until IMU data reaches the next frame.
void BM_SampleSyncLatencyWorker(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const bool withFrames = state.range(0) != 0;
    const int count = 2 * kImuRate;
    std::vector<Clock::time_point> added(count + 1);
    std::vector<double> latencies;
    latencies.reserve(count);
    std::atomic<int> lastIndex{-1};
    for (auto _ : state) {
        odometry::Parameters parameters;
        parameters.odometry.useFrames = withFrames;
        latencies.clear();
        auto sync = odometry::SampleSync::build(parameters,
            [&](odometry::SyncedSample& sample, const odometry::SampleSync::PoseList&,
                const std::vector<odometry::SampleSync::Trigger>&) {
                const auto now = Clock::now();
                const int k = static_cast<int>(std::lround(sample.imu.time * kImuRate));
                const Clock::time_point from = withFrames ? added[k] : added[k + 1];
                latencies.push_back(std::chrono::duration<double, std::micro>(now - from).count());
                lastIndex.store(k);
                return true;
            });
        FrameRing frames;
        const int lastFrameIndex = (count - 2) / (kImuRate / kFrameRate) * (kImuRate / kFrameRate);
        const auto start = Clock::now();
        for (int i = 0; i <= count; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
            const double t = double(i) / kImuRate;
            added[i] = Clock::now();
            sync->addImu(imuAt(t));
            const int frameIndex = i - 2;
            if (withFrames && frameIndex >= 0 && frameIndex % (kImuRate / kFrameRate) == 0) {
                sync->addFrame(frames.at(double(frameIndex) / kImuRate + 0.0004));
            }
        }
        // Without frames every sample but the last is handed out; with them,
        // those up to the last frame.
        const int expectedLast = withFrames ? lastFrameIndex : count - 1;
        while (lastIndex.load() < expectedLast) std::this_thread::yield();
        sync.reset();
    }
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    state.counters["p50_us"] = sorted[sorted.size() / 2];
    state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
    state.counters["max_us"] = sorted.back();
}
BENCHMARK(BM_SampleSyncLatencyWorker)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of the whole process while the worker waits for input for 1 s
// (the benchmark's own thread sleeps).
void BM_SampleSyncIdleWorkerCpu(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        odometry::Parameters parameters;
        auto sync = odometry::SampleSync::build(parameters,
            [](odometry::SyncedSample&, const odometry::SampleSync::PoseList&,
                const std::vector<odometry::SampleSync::Trigger>&) { return true; });
        sync->addImu(imuAt(0.0));  // one sample: never ready
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu = cpuSeconds() - before;
    }
    state.counters["idle_cpu_percent"] = 100.0 * cpu;
}
BENCHMARK(BM_SampleSyncIdleWorkerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
