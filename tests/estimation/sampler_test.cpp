/*
 * Tests the estimation random-number generator and three index samplers. RandomNumberGenerator is
 * checked draw by draw against a `std::mt19937` with the same seed. Its seeding and
 * ThreadEngineSwap act on one engine per thread, shared by every generator object on that thread.
 * RandomSampler, ProsacSampler and ExhaustiveSampler each take a shared generator and a sample
 * size. For each of them, `initialize(count)` must come before `sample`, and it returns false when
 * `count` is too small.
 */
#include "estimation/sampler.hpp"
#include "estimation/random_number_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

namespace {

using estimation::ExhaustiveSampler;
using estimation::ProsacSampler;
using estimation::RandomNumberGenerator;
using estimation::RandomSampler;

// Each call advances the thread's engine, so back-to-back calls continue one sequence.
std::vector<int> drawInts(RandomNumberGenerator& generator, int count, int lower, int upper) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) values.push_back(generator.randInt(lower, upper));
    return values;
}

// Every `randInt` consumes exactly one raw engine output and reduces it modulo the range width.
TEST(RandomNumberGenerator, DrawsFollowTheRawEngineOutputs) {
    RandomNumberGenerator generator(4649);
    std::mt19937 reference(4649);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t x = reference();
        // The range -3..9 holds 13 values, so a raw output with `x % 13` equal to 0 gives -3 and
        // one equal to 12 gives 9.
        ASSERT_EQ(generator.randInt(-3, 9), -3 + static_cast<int>(x % 13u));
    }
    // The 53-bit uniform: (b * 2^21 + a / 2^11) * 2^-53, first draw in component 3.
    const Eigen::Vector4d r = generator.randVector4d();
    // Components are filled from 3 down to 0, and each takes two raw outputs, first `a` then `b`,
    // so the reference must draw them in that order.
    for (int component = 3; component >= 0; --component) {
        const std::uint64_t a = reference(), b = reference();
        const double u = static_cast<double>((b << 21) | (a >> 11)) / 9007199254740992.0;
        EXPECT_EQ(r[component], 2 * u - 1);
    }
    EXPECT_TRUE((r.array() >= -1).all() && (r.array() < 1).all());
}

TEST(RandomNumberGenerator, FullIntRangeAndSingleValue) {
    RandomNumberGenerator generator(1);
    for (int v : drawInts(generator, 50, 5, 5)) EXPECT_EQ(v, 5);
    std::mt19937 reference(1);
    // A one-value range still consumes one engine output per draw, so the reference skips all 50.
    reference.discard(50);
    const int full = generator.randInt(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // The lowest int maps to raw output 0, so `full` is INT_MIN plus the raw value, and
    // subtracting 0x80000000 recovers it.
    EXPECT_EQ(static_cast<std::uint32_t>(full) - 0x80000000u, static_cast<std::uint32_t>(reference()));
}

TEST(RandomNumberGenerator, SeedingRestartsTheThreadSequenceForEveryGenerator) {
    RandomNumberGenerator first(7);
    const std::vector<int> expected = drawInts(first, 20, 0, 1000);
    RandomNumberGenerator second(99);
    first.seed(7);  // any generator object reseeds the one engine of the thread
    // `second` was constructed with 99 before `first.seed(7)`, so it only yields `expected`
    // because the reseed came later and reset the shared engine.
    EXPECT_EQ(drawInts(second, 20, 0, 1000), expected);

    // Two threads seeded alike see the same sequence, independent of this one.
    std::vector<int> other[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&other, t] {
            RandomNumberGenerator generator(7);
            other[t] = drawInts(generator, 20, 0, 1000);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(other[0], expected);
    EXPECT_EQ(other[1], expected);
}

// A swap scope hands the thread a stream of its own and gives the thread's
// back untouched; the own stream goes on where the scope left it.
TEST(RandomNumberGenerator, AnEngineSwapKeepsTheThreadsSequence) {
    RandomNumberGenerator generator(7);
    const std::vector<int> expected = drawInts(generator, 20, 0, 1000);
    // `own` and `ownReference` are both default-seeded, so they start in the same state.
    std::mt19937 own;
    std::mt19937 ownReference;
    // Reseeding to 7 makes `drawn` begin as the first 10 values of `expected`.
    generator.seed(7);
    std::vector<int> drawn = drawInts(generator, 10, 0, 1000);
    {
        estimation::ThreadEngineSwap swap(own);
        EXPECT_EQ(generator.randInt(0, 1000), static_cast<int>(ownReference() % 1001u));
        // Seeding inside the scope reseeds the swapped-in engine `own`, not the thread's, so the
        // reference is reseeded to match.
        RandomNumberGenerator reseeding(99);
        ownReference.seed(99);
        EXPECT_EQ(generator.randInt(0, 1000), static_cast<int>(ownReference() % 1001u));
    }
    // The thread's engine resumes at its 11th draw, so the 20 values equal `expected`.
    for (int v : drawInts(generator, 10, 0, 1000)) drawn.push_back(v);
    EXPECT_EQ(drawn, expected);
    // `own` kept its state from the scope, so it continues right after its one draw since the
    // reseed to 99.
    estimation::ThreadEngineSwap again(own);
    EXPECT_EQ(generator.randInt(0, 1000), static_cast<int>(ownReference() % 1001u));
}

TEST(RandomSampler, SamplesHoldDistinctIndices) {
    auto generator = std::make_shared<RandomNumberGenerator>(3);
    RandomSampler sampler(generator, 5);
    // With the sample size equal to the data count, every sample must be a permutation of all
    // indices.
    ASSERT_TRUE(sampler.initialize(5));
    for (int k = 0; k < 20; ++k) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.sample(&indices));
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    ASSERT_TRUE(sampler.initialize(40));
    std::set<int> seen;
    for (int k = 0; k < 200; ++k) {
        std::vector<int> indices;
        sampler.sample(&indices);
        EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), 5u);
        seen.insert(indices.begin(), indices.end());
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(*seen.rbegin(), 39);
    // With 4 data and a sample size of 5, one sample cannot be filled.
    EXPECT_FALSE(sampler.initialize(4));  // fewer data than one sample
}

// The progressive set holds n data after k samples; a sample not yet past the
// schedule takes the n-th best datum plus m - 1 distinct ones before it.
void expectProgressiveSample(const std::vector<int>& indices, int n) {
    // The n-th best datum (index n - 1) is always the last entry.
    ASSERT_EQ(indices.back(), n - 1);
    std::set<int> rest(indices.begin(), indices.end() - 1);
    EXPECT_EQ(rest.size(), indices.size() - 1);
    EXPECT_LT(*rest.rbegin(), n - 1);
}

// With m = 3, sample 1 uses n = 3, sample 2 uses n = 4, sample 10 uses n = 8 and sample 100 uses n
// = 18.
TEST(ProsacSampler, GrowsTheProgressiveSetOnSchedule) {
    ProsacSampler sampler(std::make_shared<RandomNumberGenerator>(11), 3);
    ASSERT_TRUE(sampler.initialize(100));
    std::vector<std::vector<int>> samples;
    for (int k = 1; k <= 100; ++k) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.sample(&indices));
        samples.push_back(indices);
    }
    // The first sample is exactly the top three indices, with 2 last.
    EXPECT_EQ(samples[0][2], 2);
    expectProgressiveSample(samples[0], 3);
    expectProgressiveSample(samples[1], 4);
    expectProgressiveSample(samples[9], 8);
    expectProgressiveSample(samples[99], 18);

    // A new run starts over from the top m data.
    ASSERT_TRUE(sampler.initialize(100));
    std::vector<int> first;
    sampler.sample(&first);
    expectProgressiveSample(first, 3);
}

TEST(ProsacSampler, FourDataKeepTheFourthInEverySample) {
    // From the second sample on, n reaches the data count of 4 and stays there.
    ProsacSampler sampler(std::make_shared<RandomNumberGenerator>(5), 3);
    ASSERT_TRUE(sampler.initialize(4));
    for (int k = 1; k <= 30; ++k) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.sample(&indices));
        expectProgressiveSample(indices, k == 1 ? 3 : 4);
    }
    // Two data are fewer than the sample size of 3.
    EXPECT_FALSE(sampler.initialize(2));
}

TEST(ExhaustiveSampler, EnumeratesPairsAndStartsOver) {
    ExhaustiveSampler sampler(std::make_shared<RandomNumberGenerator>(1), 3);
    ASSERT_TRUE(sampler.initialize(3));
    // Pairs come in lexicographic order and wrap to {0, 1} after {1, 2}.
    const std::vector<std::vector<int>> expected = {{0, 1}, {0, 2}, {1, 2}, {0, 1}, {0, 2}};
    for (const auto& pair : expected) {
        std::vector<int> indices;
        ASSERT_TRUE(sampler.sample(&indices));
        EXPECT_EQ(indices, pair);
    }
    // A new run continues from the stored pair; one that no longer fits restarts.
    ASSERT_TRUE(sampler.initialize(3));
    std::vector<int> next;
    sampler.sample(&next);
    // The stored pair was {0, 2}, so the run goes on with {1, 2}.
    EXPECT_EQ(next, (std::vector<int>{1, 2}));
    // A single datum cannot form a pair.
    EXPECT_FALSE(sampler.initialize(1));
}

}  // namespace
