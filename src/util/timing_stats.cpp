#include "util/timing_stats.hpp"

#include <array>
#include <ctime>

#include <sys/resource.h>

namespace util {

TimingStats::TimingStats(const std::string& name, bool perFrame) : name_(name), perFrame_(perFrame) {}

void TimingStats::add(const std::string& label, double duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.last[label] = duration;
    std::pair<double, double>& total = data_.totals[label];
    total.first += duration;
    total.second += 1.0;
    if (!perFrame_) return;
    data_.samples[label].push_back(duration);
    std::vector<double>& frames = data_.frames[label];
    if (frames.empty()) frames.push_back(0.0);
    frames.back() += duration;
}

void TimingStats::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.frameCount += 1.0;
    if (!perFrame_) return;
    for (auto& entry : data_.frames) entry.second.push_back(0.0);
}

bool TimingStats::hasSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !data_.totals.empty();
}

TimingStats::Snapshot TimingStats::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

namespace {

constexpr std::size_t kGlobalTableCount = 7;

struct GlobalTables {
    std::mutex mutex;
    std::array<std::shared_ptr<TimingStats>, kGlobalTableCount> tables;
};

GlobalTables& globalTables() {
    static GlobalTables instance;
    return instance;
}

}  // namespace

const char* globalTimingName(GlobalTiming table) {
    static const char* const kNames[kGlobalTableCount] = {
        "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction", "Auto exposure", "VPS"};
    return kNames[static_cast<std::size_t>(table)];
}

void enableGlobalTimingStats(bool perFrame) {
    std::array<std::shared_ptr<TimingStats>, kGlobalTableCount> fresh;
    for (std::size_t i = 0; i < kGlobalTableCount; ++i) {
        fresh[i] = std::make_shared<TimingStats>(globalTimingName(static_cast<GlobalTiming>(i)), perFrame);
    }
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    global.tables.swap(fresh);
}

bool ensureGlobalTimingStats(bool perFrame) {
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    if (global.tables[0]) return false;
    for (std::size_t i = 0; i < kGlobalTableCount; ++i) {
        global.tables[i] = std::make_shared<TimingStats>(globalTimingName(static_cast<GlobalTiming>(i)), perFrame);
    }
    return true;
}

void disableGlobalTimingStats() {
    std::array<std::shared_ptr<TimingStats>, kGlobalTableCount> old;
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    global.tables.swap(old);
}

std::shared_ptr<TimingStats> globalTimingStats(GlobalTiming table) {
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    return global.tables[static_cast<std::size_t>(table)];
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

long threadMinorPageFaults() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_minflt;
}

ScopedCpuTiming::ScopedCpuTiming(GlobalTiming table, const char* label)
    : table_(globalTimingStats(table)), label_(label) {
    if (table_) start_ = threadCpuSeconds();
}

ScopedCpuTiming::~ScopedCpuTiming() {
    if (table_) table_->add(label_, threadCpuSeconds() - start_);
}

}  // namespace util
