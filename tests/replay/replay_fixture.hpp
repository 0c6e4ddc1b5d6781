// Helpers of the replay tests: temporary recording folders, captured
// warnings and a scripted, rewindable source for filter chains.
#ifndef QUORVANE_TESTS_REPLAY_REPLAY_FIXTURE_HPP
#define QUORVANE_TESTS_REPLAY_REPLAY_FIXTURE_HPP

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/child_processes.hpp"
#include "common/temp_folder.hpp"
#include "replay/input_filter.hpp"

namespace test {

// Standard error written while `f` runs.
template <typename F>
std::string stderrOf(F&& f) {
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

// A source that delivers a fixed list of samples, from the start again after
// rewind; counts its rewinds.
class ScriptedSource : public odometry::InputFilter {
public:
    explicit ScriptedSource(std::vector<odometry::InputSample> samples) : samples_(std::move(samples)) {}

    bool next(odometry::InputSample& sample) override {
        if (position_ >= samples_.size()) return false;
        sample = samples_[position_++];
        return true;
    }
    void rewind() override {
        position_ = 0;
        ++rewinds;
    }

    int rewinds = 0;

private:
    std::vector<odometry::InputSample> samples_;
    std::size_t position_ = 0;
};

// Every sample a filter chain delivers until its end (at most `limit`).
inline std::vector<odometry::InputSample> drain(odometry::InputFilter& head, std::size_t limit = 100000) {
    std::vector<odometry::InputSample> out;
    odometry::InputSample sample;
    while (out.size() < limit && head.next(sample)) out.push_back(sample);
    return out;
}

}  // namespace test

#endif
