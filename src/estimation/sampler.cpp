/*
 * Index samplers for sample consensus. RandomSampler draws from a persistent permutation.
 * ProsacSampler draws from a growing prefix of the data, so lower indices are tried first.
 * ExhaustiveSampler walks every pair (first, second) in order. Each sample call appends its
 * indices to the vector it is given.
 */
#include "estimation/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace estimation {

Sampler::Sampler(std::shared_ptr<RandomNumberGenerator> generator, int sampleSize)
    : generator_(generator ? std::move(generator) : std::make_shared<RandomNumberGenerator>()),
      sampleSize_(sampleSize) {}

bool RandomSampler::initialize(int numData) {
    if (numData < sampleSize_ || numData < 1) return false;
    permutation_.resize(static_cast<size_t>(numData));
    for (int i = 0; i < numData; ++i) permutation_[static_cast<size_t>(i)] = i;
    return true;
}

bool RandomSampler::sample(std::vector<int>* indices) {
    indices->reserve(static_cast<size_t>(sampleSize_));
    const int n = static_cast<int>(permutation_.size());
    for (int i = 0; i < sampleSize_; ++i) {
        // This is a partial Fisher–Yates shuffle: slot i takes an entry swapped in from the
        // undrawn tail. The permutation is never reset, so each sample starts from the order left
        // by the previous one.
        const int j = generator_->randInt(i, n - 1);
        std::swap(permutation_[static_cast<size_t>(i)], permutation_[static_cast<size_t>(j)]);
        indices->push_back(permutation_[static_cast<size_t>(i)]);
    }
    return true;
}

bool ProsacSampler::initialize(int numData) {
    if (numData < sampleSize_ || sampleSize_ < 1) return false;
    numData_ = numData;
    convergenceCount_ = 20000;
    sampleNumber_ = 1;
    return true;
}

void ProsacSampler::drawDistinct(int count, int upper, std::vector<int>* indices) {
    const size_t start = indices->size();
    while (static_cast<int>(indices->size() - start) < count) {
        const int value = generator_->randInt(0, upper);
        if (std::find(indices->begin() + static_cast<long>(start), indices->end(), value) == indices->end())
            indices->push_back(value);
    }
}

bool ProsacSampler::sample(std::vector<int>* indices) {
    const int m = sampleSize_;
    const int N = numData_;
    // Expected number of samples drawn only from the top m data.
    double tn = convergenceCount_;
    // Example: m = 2 and N = 4 give 20000 * 2/4 * 1/3 ≈ 3333.3.
    for (int i = 0; i < m; ++i) tn = tn * (m - i) / (N - i);
    // Growth schedule of the progressive set, replayed from t = 1.
    int n = m;
    double tnPrime = 1.0;
    // The schedule is replayed from the start on every call, so one sample costs time linear in
    // the number of samples already drawn.
    for (int t = 1; t <= sampleNumber_; ++t) {
        if (t > tnPrime && n < N) {
            const double tNext = (n + 1) * tn / (n + 1 - m);
            tnPrime += std::ceil(tNext - tn);
            tn = tNext;
            ++n;
        }
    }
    const size_t start = indices->size();
    indices->reserve(start + static_cast<size_t>(m));
    if (sampleNumber_ > tnPrime) {
        drawDistinct(m, n - 1, indices);
    } else {
        // m - 1 from the first n - 1 data, plus the n-th best datum.
        drawDistinct(m - 1, n - 2, indices);
        indices->push_back(n - 1);
    }
    if (static_cast<int>(indices->size() - start) != m) return false;
    ++sampleNumber_;
    return true;
}

bool ExhaustiveSampler::initialize(int numData) {
    if (numData < 2) return false;
    numData_ = numData;
    // The pair position persists between estimations. It restarts at (0, 1) only when it no longer
    // fits the new data count.
    if (second_ >= numData_) {
        first_ = 0;
        second_ = 1;
    }
    return true;
}

bool ExhaustiveSampler::sample(std::vector<int>* indices) {
    indices->push_back(first_);
    indices->push_back(second_);
    ++second_;
    if (second_ >= numData_) {
        ++first_;
        // With 3 data the order is (0,1), (0,2), (1,2), then back to (0,1).
        if (first_ >= numData_ - 1) first_ = 0;
        second_ = first_ + 1;
    }
    return true;
}

}  // namespace estimation
