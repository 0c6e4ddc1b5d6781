// Named, thread-safe tables of durations for profiling, and the process-wide
// tables that the timed components feed when timing statistics are enabled.
#ifndef QUORVANE_UTIL_TIMING_STATS_HPP
#define QUORVANE_UTIL_TIMING_STATS_HPP

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace util {

// Durations by label, in whatever unit the caller uses. With `perFrame`, every
// sample is kept and durations are also summed per frame (a frame begins at
// each nextFrame call). add and nextFrame may be called from any thread.
// Labels live in slots made when a label first appears; adding under a
// label already seen allocates nothing (on per-frame tables only the sample
// lists grow).
class TimingStats {
public:
    // A copy of the tables.
    struct Snapshot {
        double frameCount = 0.0;
        // Most recent duration per label.
        std::map<std::string, double> last;
        // Sum and count per label.
        std::map<std::string, std::pair<double, double>> totals;
        // Every duration in the order added (per-frame tables only).
        std::map<std::string, std::vector<double>> samples;
        // One running sum per frame since the label first appeared, the last
        // element being the current frame (per-frame tables only).
        std::map<std::string, std::vector<double>> frames;
    };

    TimingStats(const std::string& name, bool perFrame);

    void add(const std::string& label, double duration);
    // The same for a label text that outlives the table (a literal): its
    // slot is found by the text's address, with no string built or
    // compared. A text of a shorter life must go through add: another text
    // at its address later would count under its label.
    void addLiteral(const char* label, double duration);
    // Opens a new frame: counts it, and on per-frame tables starts a zero
    // column for every label seen so far.
    void nextFrame();
    // True once any label has been added.
    bool hasSamples() const;

    const std::string& name() const { return name_; }
    bool perFrame() const { return perFrame_; }
    Snapshot snapshot() const;

private:
    struct Slot {
        std::string label;
        double last = 0;
        double sum = 0;
        double count = 0;
        std::vector<double> samples;
        std::vector<double> frames;
    };

    // Call with mutex_ held.
    Slot& slot(const std::string& label);
    Slot& slot(const char* label);
    void addTo(Slot& slot, double duration);

    const std::string name_;
    const bool perFrame_;
    mutable std::mutex mutex_;
    double frameCount_ = 0;
    // Few labels per table: linear searches beat a map here.
    std::vector<std::unique_ptr<Slot>> slots_;
    // Label addresses already resolved, with their slots.
    std::vector<std::pair<const char*, Slot*>> byAddress_;
};

// The process-wide tables. They exist only between enableGlobalTimingStats
// and disableGlobalTimingStats; components that time themselves look theirs
// up each time and skip timing when it is absent. Looking a table up costs
// one atomic load while the tables stay as they are: each thread keeps its
// own reference to the current tables and renews it, under the lock, only
// after they were created or dropped. A thread's reference to dropped tables
// is thus let go at its next look-up (or when the thread ends).
enum class GlobalTiming {
    VIO_FUNCTIONS,      // "VIO functions"
    VIO_TOTAL,          // "VIO total"
    EXTRA_OVERLAPPING,  // "Extra (overlapping)"
    SLAM,               // "SLAM"
    RECONSTRUCTION,     // "Reconstruction"
    AUTO_EXPOSURE,      // "Auto exposure"
    VPS,                // "VPS"
};

const char* globalTimingName(GlobalTiming table);

// Creates every process-wide table anew (replacing previous ones), in the
// order of GlobalTiming, all with the given per-frame setting.
void enableGlobalTimingStats(bool perFrame);
// Creates the process-wide tables unless they exist; existing tables, which
// running components may be writing to, are kept and shared. True when the
// tables were created by this call.
bool ensureGlobalTimingStats(bool perFrame);
// Drops the process-wide tables; holders of a table keep it until they let go.
void disableGlobalTimingStats();
// The table, or null when timing statistics are not enabled.
std::shared_ptr<TimingStats> globalTimingStats(GlobalTiming table);

// CPU time consumed by the calling thread (s).
double threadCpuSeconds();

// Minor page faults of the calling thread so far: fresh memory touched for
// the first time (a growing or newly allocated buffer) shows here.
long threadMinorPageFaults();

// Adds the calling thread's CPU seconds from construction to destruction
// under `label` to a process-wide table; does nothing (reads no clock) when
// the table does not exist at construction. `label` must outlive the table
// (a literal); the object must be destroyed on the thread that made it.
// The table it found stays alive until it is destroyed, even when the
// tables are dropped or replaced meanwhile.
class ScopedCpuTiming {
public:
    ScopedCpuTiming(GlobalTiming table, const char* label);
    ~ScopedCpuTiming();
    ScopedCpuTiming(const ScopedCpuTiming&) = delete;
    ScopedCpuTiming& operator=(const ScopedCpuTiming&) = delete;

private:
    TimingStats* table_;
    const char* label_;
    double start_ = 0;
};

}  // namespace util

#endif
