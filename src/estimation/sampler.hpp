// Minimal-subset samplers of the sample-consensus loop.
//
// RandomSampler draws uniformly without repetition, ProsacSampler draws
// progressively from the best-ranked data first (PROSAC, Chum and Matas; data
// ordered from most to least promising), ExhaustiveSampler enumerates every
// pair (i < j) in lexicographic order and starts over after the last one.
#ifndef QUORVANE_ESTIMATION_SAMPLER_HPP
#define QUORVANE_ESTIMATION_SAMPLER_HPP

#include "estimation/random_number_generator.hpp"

#include <memory>
#include <vector>

namespace estimation {

class Sampler {
public:
    // An empty generator makes the sampler create (and keep) its own, which
    // reseeds the thread's engine from the clock.
    Sampler(std::shared_ptr<RandomNumberGenerator> generator, int sampleSize);
    virtual ~Sampler() = default;

    // Prepares a run over numData data; false when the sampler cannot draw from
    // that many data.
    virtual bool initialize(int numData) = 0;
    // Appends the indices of one subset (the caller clears the list).
    virtual bool sample(std::vector<int>* indices) = 0;

protected:
    std::shared_ptr<RandomNumberGenerator> generator_;
    int sampleSize_;
};

class RandomSampler : public Sampler {
public:
    using Sampler::Sampler;
    // Resets the permutation to the identity; false when numData < sample size.
    bool initialize(int numData) override;
    // Partial Fisher-Yates shuffle of the kept permutation; the arrangement
    // carries over to the next sample.
    bool sample(std::vector<int>* indices) override;

private:
    std::vector<int> permutation_;
};

class ProsacSampler : public Sampler {
public:
    using Sampler::Sampler;
    // Stores N, T_N = 20000 and k = 1; false when numData < sample size.
    bool initialize(int numData) override;
    // False when it did not produce exactly m indices; otherwise k grows by one.
    bool sample(std::vector<int>* indices) override;

private:
    // Draws `count` distinct values of randInt(0, upper) into `indices`.
    void drawDistinct(int count, int upper, std::vector<int>* indices);

    int numData_ = 0;
    int convergenceCount_ = 20000;
    int sampleNumber_ = 1;
};

class ExhaustiveSampler : public Sampler {
public:
    using Sampler::Sampler;
    // Keeps the current pair (it carries over between runs); false for fewer
    // than two data. A pair that no longer fits numData restarts at (0, 1).
    bool initialize(int numData) override;
    // Appends i and j whatever the sample size, then steps to the next pair.
    bool sample(std::vector<int>* indices) override;

private:
    int numData_ = 0;
    int first_ = 0;
    int second_ = 1;
};

}  // namespace estimation

#endif
