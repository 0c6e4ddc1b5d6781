// Helpers of the replay tests: temporary recording folders, captured
// warnings and a scripted, rewindable source for filter chains.
#ifndef QUORVANE_TESTS_REPLAY_REPLAY_FIXTURE_HPP
#define QUORVANE_TESTS_REPLAY_REPLAY_FIXTURE_HPP

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "replay/input_filter.hpp"

namespace test {

// A fresh folder under the test temp folder, removed with its content.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = testing::TempDir() + "quorvane_replay_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// True when this process has no child left, neither running nor a zombie.
inline bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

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
