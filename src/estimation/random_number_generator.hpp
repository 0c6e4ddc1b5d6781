// Platform-independent random numbers for the robust estimators.
//
// Every generator object works on one std::mt19937 engine per thread, shared
// by all generator objects used on that thread. Draws are built from the raw
// 32-bit engine outputs by fixed formulas (no std distributions), so a seed
// gives the same numbers on every platform and standard library.
#ifndef QUORVANE_ESTIMATION_RANDOM_NUMBER_GENERATOR_HPP
#define QUORVANE_ESTIMATION_RANDOM_NUMBER_GENERATOR_HPP

#include <Eigen/Core>
#include <cstdint>
#include <random>

namespace estimation {

class RandomNumberGenerator {
public:
    // Seeds the calling thread's engine from the clock (100 ns ticks, low 32 bits).
    RandomNumberGenerator();
    // Seeds the calling thread's engine with `seed`.
    explicit RandomNumberGenerator(std::uint32_t seed);

    // Restarts the calling thread's engine with the standard mt19937 seeding.
    void seed(std::uint32_t value);

    // lower + (x mod (upper - lower + 1)) on unsigned 32-bit values, x the next
    // engine output. No rejection step: small ranges keep the modulo bias.
    // Requires upper >= lower.
    int randInt(int lower, int upper);

    // Four values 2u - 1 in [-1, 1), u a 53-bit uniform from two engine outputs.
    // The first value drawn goes to component 3, the last to component 0.
    Eigen::Vector4d randVector4d();

    // A uniform double in [0, 1) from two consecutive engine outputs a, b:
    // (b * 2^21 + floor(a / 2^11)) * 2^-53.
    double randUniform53();
};

// Gives the calling thread's engine to `own` and `own`'s to the thread for
// the scope's life, and back at its end: a component that runs on another
// one's thread (the SLAM on the odometry's) draws from its own stream and
// leaves the other's as it was, as if it ran on a thread of its own.
class ThreadEngineSwap {
public:
    explicit ThreadEngineSwap(std::mt19937& own);
    ~ThreadEngineSwap();
    ThreadEngineSwap(const ThreadEngineSwap&) = delete;
    ThreadEngineSwap& operator=(const ThreadEngineSwap&) = delete;

private:
    std::mt19937& own_;
};

}  // namespace estimation

#endif
