/*
 * Keeps one mt19937 per thread and builds every draw from its raw 32-bit outputs with fixed
 * arithmetic. The constructors and seed reseed the calling thread's engine, so a new generator
 * restarts the stream that all generator objects on that thread share. ThreadEngineSwap exchanges
 * that engine with a caller-owned one for a scope.
 */
#include "estimation/random_number_generator.hpp"

#include <chrono>
#include <random>
#include <utility>

namespace estimation {
namespace {

// One engine per thread, default-seeded (5489) on first use.
std::mt19937& threadEngine() {
    thread_local std::mt19937 engine;
    return engine;
}

std::uint32_t clockSeed() {
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The cast keeps the tick count modulo 2^32.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<Ticks>(now).count());
}

}  // namespace

RandomNumberGenerator::RandomNumberGenerator() { seed(clockSeed()); }

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t value) { seed(value); }

void RandomNumberGenerator::seed(std::uint32_t value) { threadEngine().seed(value); }

int RandomNumberGenerator::randInt(int lower, int upper) {
    const std::uint32_t x = static_cast<std::uint32_t>(threadEngine()());
    // Unsigned arithmetic keeps negative bounds working: lower = -5, upper = 5 gives range 11, and
    // offset 3 gives 4294967291 + 3, which wraps back to -2.
    const std::uint32_t range = static_cast<std::uint32_t>(upper) - static_cast<std::uint32_t>(lower) + 1u;
    // A range of 2^32 wraps to 0: every output is already in range.
    const std::uint32_t offset = range == 0 ? x : x % range;
    return static_cast<int>(static_cast<std::uint32_t>(lower) + offset);
}

ThreadEngineSwap::ThreadEngineSwap(std::mt19937& own) : own_(own) { std::swap(threadEngine(), own_); }

ThreadEngineSwap::~ThreadEngineSwap() { std::swap(threadEngine(), own_); }

double RandomNumberGenerator::randUniform53() {
    std::mt19937& engine = threadEngine();
    const std::uint64_t a = engine();
    const std::uint64_t b = engine();
    // b << 21 fills bits 21 to 52 and a >> 11 fills bits 0 to 20, so the sum stays below 2^53 and
    // the result below 1.
    return static_cast<double>((b << 21) + (a >> 11)) * 0x1.0p-53;
}

Eigen::Vector4d RandomNumberGenerator::randVector4d() {
    Eigen::Vector4d r;
    for (int component = 3; component >= 0; --component) r[component] = 2.0 * randUniform53() - 1.0;
    return r;
}

}  // namespace estimation
