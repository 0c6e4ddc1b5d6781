#include "odometry/input/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/queue_bound.hpp"

namespace odometry {

namespace {

struct Entry {
    double time;
    Eigen::Vector3d value;
};

// Min-heap of entries by time over a growable array.
class EntryHeap {
public:
    explicit EntryHeap(util::QueueBound bound) : bound_(bound) {}

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const Entry& earliest() const { return entries_.front(); }

    // Pushes; when that passes the bound, drops the earliest entry and
    // returns true when the warning is due.
    bool push(double time, const Eigen::Vector3d& value, std::size_t& sizeAfterPush) {
        entries_.push_back(Entry{time, value});
        std::push_heap(entries_.begin(), entries_.end(), Later());
        sizeAfterPush = entries_.size();
        if (!bound_.exceeded(entries_.size())) return false;
        const bool warn = bound_.countDrop();
        pop();
        return warn;
    }

    Entry pop() {
        std::pop_heap(entries_.begin(), entries_.end(), Later());
        Entry entry = entries_.back();
        entries_.pop_back();
        return entry;
    }

    void push(const Entry& entry) {
        entries_.push_back(entry);
        std::push_heap(entries_.begin(), entries_.end(), Later());
    }

private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.time > b.time; }
    };
    std::vector<Entry> entries_;
    util::QueueBound bound_;
};

}  // namespace

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters& parameters)
        : parameters_(parameters),
          leaderSamples_(util::QueueBound::growing(queueLimit(parameters))),
          followerSamples_(util::QueueBound::growing(queueLimit(parameters))) {}

    void addFollower(double time, const Eigen::Vector3d& sample) final {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!finiteTime(time)) return;
        newestFollowerTime_ = followerSamples_.empty() ? time : std::max(newestFollowerTime_, time);
        std::size_t size = 0;
        if (followerSamples_.push(time, sample, size)) util::warnf("Long sample sync follower queue %zu", size);
    }

    void addLeader(double time, const Eigen::Vector3d& sample) final {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!finiteTime(time)) return;
        std::size_t size = 0;
        if (leaderSamples_.push(time, sample, size)) util::warnf("Long sample sync leader queue %zu", size);
    }

    bool pop(ImuSample& out) final {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto bufferSize = static_cast<std::size_t>(parameters_.odometry.imuSyncBufferSize);
        // With imuSyncBufferSize 0 the count test alone would let an empty
        // gyroscope queue through.
        if (leaderSamples_.empty() || leaderSamples_.size() < bufferSize || followerSamples_.size() < 2) return false;
        const double g = leaderSamples_.earliest().time;
        if (!(g <= newestFollowerTime_)) return false;

        const Entry gyroscope = leaderSamples_.pop();
        // Drop the accelerometer samples before the last one older than g;
        // that one (`before`) stays queued, as it may also serve the next
        // gyroscope sample. newestFollowerTime >= g keeps an entry at or
        // after g in the heap.
        Entry best = followerSamples_.earliest();
        while (followerSamples_.earliest().time < g) {
            best = followerSamples_.pop();
            const Entry next = followerSamples_.earliest();
            if (next.time >= g) {
                followerSamples_.push(best);
                if (std::abs(best.time - g) > std::abs(next.time - g)) best = next;
                break;
            }
        }

        out.time = g;
        out.gyroscope = gyroscope.value;
        out.accelerometerTime = best.time;
        out.accelerometer = best.value;
        return true;
    }

private:
    // A NaN or infinite time would break the heaps' order: such a sample is
    // discarded, with a warning on the 1st, 10th, 100th ... one.
    bool finiteTime(double time) {
        if (std::isfinite(time)) return true;
        if (nonFiniteTimes_.shouldPrint()) {
            util::warnf("Discarded IMU sample with a non-finite time, count %lld", nonFiniteTimes_.count());
        }
        return false;
    }

    static std::size_t queueLimit(const Parameters& parameters) {
        checkSampleInputParameters(parameters);
        // 32-bit unsigned arithmetic, as the long-queue warning threshold.
        return static_cast<std::uint32_t>(
            2u * static_cast<std::uint32_t>(parameters.odometry.imuSyncBufferSize) + 500u);
    }

    const Parameters& parameters_;
    double newestFollowerTime_ = 0;
    EntryHeap leaderSamples_;
    EntryHeap followerSamples_;
    util::WarningThrottle nonFiniteTimes_;
    std::mutex mutex_;
};

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::build(const Parameters& parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

}  // namespace odometry
