/*
 * Accumulates durations per label in TimingStats slots under one mutex; per-frame mode also keeps
 * every sample and a running sum per frame, with nextFrame opening a new frame entry in each slot.
 * Seven process-wide tables are created or dropped together under a global mutex, each change
 * bumping a version. Each thread caches the table array and renews it only when that version
 * moved. ScopedCpuTiming adds the thread's CPU time between its construction and destruction to
 * one table, and tables replaced while such scopes are open stay alive in the thread's retired
 * list.
 */
#include "util/timing_stats.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>

#include <sys/resource.h>

namespace util {

TimingStats::TimingStats(const std::string& name, bool perFrame) : name_(name), perFrame_(perFrame) {}

// Slots are heap-allocated, so the references handed out and the pointers cached in byAddress_
// stay valid as slots_ grows.
TimingStats::Slot& TimingStats::slot(const std::string& label) {
    for (const std::unique_ptr<Slot>& s : slots_) {
        if (s->label == label) return *s;
    }
    slots_.push_back(std::make_unique<Slot>());
    Slot& fresh = *slots_.back();
    fresh.label = label;
    return fresh;
}

// Pointer identity first, so a literal is compared as text only once; two pointers to equal text
// each get cached and reach the same slot.
TimingStats::Slot& TimingStats::slot(const char* label) {
    for (const auto& [address, s] : byAddress_) {
        if (address == label) return *s;
    }
    Slot& found = slot(std::string(label));
    byAddress_.emplace_back(label, &found);
    return found;
}

// Caller holds mutex_. frames.back() is the current frame's sum; a slot's frame entries start at
// its first use, so a slot created late has fewer entries than older ones.
void TimingStats::addTo(Slot& slot, double duration) {
    slot.last = duration;
    slot.sum += duration;
    slot.count += 1.0;
    if (!perFrame_) return;
    slot.samples.push_back(duration);
    if (slot.frames.empty()) slot.frames.push_back(0.0);
    slot.frames.back() += duration;
}

void TimingStats::add(const std::string& label, double duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    addTo(slot(label), duration);
}

void TimingStats::addLiteral(const char* label, double duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    addTo(slot(label), duration);
}

// frameCount_ counts frames even when per-frame data is off.
void TimingStats::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    frameCount_ += 1.0;
    if (!perFrame_) return;
    for (const std::unique_ptr<Slot>& s : slots_) s->frames.push_back(0.0);
}

bool TimingStats::hasSamples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !slots_.empty();
}

// Copied under the lock so every value belongs to one moment; the per-frame maps stay empty unless
// perFrame.
TimingStats::Snapshot TimingStats::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot data;
    data.frameCount = frameCount_;
    for (const std::unique_ptr<Slot>& s : slots_) {
        data.last[s->label] = s->last;
        data.totals[s->label] = {s->sum, s->count};
        if (!perFrame_) continue;
        data.samples[s->label] = s->samples;
        data.frames[s->label] = s->frames;
    }
    return data;
}

namespace {

constexpr std::size_t kGlobalTableCount = 7;

using TableArray = std::array<std::shared_ptr<TimingStats>, kGlobalTableCount>;

struct GlobalTables {
    std::mutex mutex;
    TableArray tables;
    // Changes (under the mutex) whenever the tables are created or dropped.
    std::atomic<std::uint64_t> version{1};
};

GlobalTables& globalTables() {
    static GlobalTables instance;
    return instance;
}

// A thread's reference to the process-wide tables as of `version`.
struct ThreadTables {
    std::uint64_t version = 0;
    TableArray tables;
    // Tables replaced while this thread's timing scopes were open, kept
    // until the last of them closes.
    std::vector<std::shared_ptr<TimingStats>> retired;
    // Scopes on this thread that hold a table pointer, counted so replaced tables outlive them.
    int openScopes = 0;
};

ThreadTables& threadTables() {
    thread_local ThreadTables instance;
    return instance;
}

// The calling thread's reference, renewed when the tables changed.
ThreadTables& currentThreadTables() {
    ThreadTables& local = threadTables();
    GlobalTables& global = globalTables();
    // No lock when nothing changed; the acquire load pairs with the release increment in
    // replaceTables.
    if (global.version.load(std::memory_order_acquire) == local.version) return local;
    std::lock_guard<std::mutex> lock(global.mutex);
    // Open scopes hold raw pointers into these tables: moving the old shared pointers to retired
    // keeps them alive until the last scope closes.
    if (local.openScopes > 0) {
        for (std::shared_ptr<TimingStats>& table : local.tables) {
            if (table) local.retired.push_back(std::move(table));
        }
    }
    local.tables = global.tables;
    local.version = global.version.load(std::memory_order_relaxed);
    return local;
}

// Call with the mutex held.
void replaceTables(GlobalTables& global, TableArray& tables) {
    // The old array goes back to the caller; in enable and disable its local was declared before
    // the guard, so those tables are destroyed after the lock is released.
    global.tables.swap(tables);
    global.version.fetch_add(1, std::memory_order_release);
}

TableArray freshTables(bool perFrame) {
    TableArray fresh;
    for (std::size_t i = 0; i < kGlobalTableCount; ++i) {
        fresh[i] = std::make_shared<TimingStats>(globalTimingName(static_cast<GlobalTiming>(i)), perFrame);
    }
    return fresh;
}

}  // namespace

// Indexed by the enum value; this order names each table.
const char* globalTimingName(GlobalTiming table) {
    static const char* const kNames[kGlobalTableCount] = {
        "VIO functions", "VIO total", "Extra (overlapping)", "SLAM", "Reconstruction", "Auto exposure", "VPS"};
    return kNames[static_cast<std::size_t>(table)];
}

void enableGlobalTimingStats(bool perFrame) {
    TableArray tables = freshTables(perFrame);
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    replaceTables(global, tables);
}

// Table 0 stands for all seven, since they are always created and dropped together; true only when
// this call created them.
bool ensureGlobalTimingStats(bool perFrame) {
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    if (global.tables[0]) return false;
    TableArray tables = freshTables(perFrame);
    replaceTables(global, tables);
    return true;
}

// Swapping in an empty array drops every table; later scopes find null and record nothing.
void disableGlobalTimingStats() {
    TableArray old;
    GlobalTables& global = globalTables();
    std::lock_guard<std::mutex> lock(global.mutex);
    replaceTables(global, old);
}

std::shared_ptr<TimingStats> globalTimingStats(GlobalTiming table) {
    return currentThreadTables().tables[static_cast<std::size_t>(table)];
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

long threadMinorPageFaults() {
    rusage usage{};
    // A failed query reads as zero faults.
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_minflt;
}

ScopedCpuTiming::ScopedCpuTiming(GlobalTiming table, const char* label) : table_(nullptr), label_(label) {
    ThreadTables& local = currentThreadTables();
    table_ = local.tables[static_cast<std::size_t>(table)].get();
    // Disabled timing: nothing recorded, and openScopes stays untouched so the destructor has
    // nothing to undo.
    if (!table_) return;
    ++local.openScopes;
    start_ = threadCpuSeconds();
}

ScopedCpuTiming::~ScopedCpuTiming() {
    if (!table_) return;
    table_->addLiteral(label_, threadCpuSeconds() - start_);
    // No renewal here; openScopes is per thread, so the scope must end on the thread that opened
    // it.
    ThreadTables& local = threadTables();
    if (--local.openScopes == 0 && !local.retired.empty()) local.retired.clear();
}

}  // namespace util
