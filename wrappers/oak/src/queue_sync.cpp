/*
 * Implements QueueSync as QueueSyncImpl, which gathers one set at a time in current_. The caller
 * adds its queues, then calls poll until ready holds and takes the set with takeSynced, which
 * opens the next one. Each poll reads frame queues first, then Script queues, then feature queues.
 * A frame or feature message goes through admitRequired, which can replace current_ with a newer
 * set. A Script image goes through admitOptional, which only joins, drops or holds it. The sign of
 * tolerance_ chooses between time and sequence-number matching for the whole object.
 */
#include "queue_sync.hpp"

#include <cmath>
#include <utility>

#include "depthai_module.hpp"
#include "plugin.hpp"
#include "util/error.hpp"

namespace quorvane {
namespace daiPlugin {
namespace internal {

namespace {

namespace py = pybind11;

// Tag passed to QUORVANE_PLUGIN_CHECK to name where a check failed.
constexpr const char* SOURCE = "wrappers/oak/src/queue_sync";

struct QueueHandle {
    bool opened = false;
    py::object queue;
    py::object held;  // an optional stream's message kept for a later set
};

using Queues = std::map<std::string, QueueHandle>;

// Outcome for an optional Script image: JOIN adds it to the set, DROP discards it, HOLD keeps it
// in the handle to retry on the next poll.
enum class Match { JOIN, DROP, HOLD };

// A time of -1 marks a set with no time yet, so the next admitted message fixes its time.
QueueSync::SyncedSet newSet(std::int64_t sequenceNumber, double time) {
    QueueSync::SyncedSet set;
    set.sequenceNumber = sequenceNumber;
    set.time = time;
    set.hasTime = time != -1;
    return set;
}

// The device timestamp is a Python timedelta, read as seconds through total_seconds.
double deviceTime(const py::object& message) {
    return message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
}

std::int64_t sequenceNumberOf(const py::object& message) {
    return message.attr("getSequenceNum")().cast<std::int64_t>();
}

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(py::object device, double tolerance) : device_(std::move(device)), tolerance_(tolerance) {}

    void addFrameQueue(const std::string& name, int maxSize, bool script) override {
        open(script ? scriptQueues_ : frameQueues_, name, maxSize);
    }

    void addFeatureQueue(const std::string& name, int maxSize) override { open(featureQueues_, name, maxSize); }

    // The poll call is placed before `|| joined` so that every queue is polled even after one has
    // joined. Frames go first so that a newer frame can start a new set before Script images are
    // compared with it.
    bool poll() override {
        bool joined = false;
        for (auto& [name, handle] : frameQueues_) joined = pollFrame(name, handle) || joined;
        for (auto& [name, handle] : scriptQueues_) pollScript(name, handle);
        for (auto& [name, handle] : featureQueues_) joined = pollFeature(name, handle) || joined;
        return joined;
    }

    // Script queues are not checked because their images are optional.
    bool ready() override {
        for (const auto& entry : frameQueues_) {
            if (current_.frames.count(entry.first) == 0) return false;
        }
        for (const auto& entry : featureQueues_) {
            if (current_.features.count(entry.first) == 0) return false;
        }
        return true;
    }

    // The next set keeps no time, so in time mode its first admitted message fixes it.
    SyncedSet takeSynced() override {
        SyncedSet taken = current_;
        current_ = newSet(current_.sequenceNumber + 1, -1);
        if (tolerance_ < 0 && !numbersAgree(taken)) util::warn("Frames are not synchronized!");
        return taken;
    }

private:
    // A repeated name is ignored, so the first maxSize stays in force.
    void open(Queues& queues, const std::string& name, int maxSize) {
        if (queues.count(name) != 0) return;
        QueueHandle handle;
        handle.queue = device_.attr("getOutputQueue")(streamName(name.c_str()), maxSize, false);
        handle.opened = true;
        queues.emplace(name, std::move(handle));
    }

    // The next message of a queue whose stream the set still lacks; none
    // when it is empty.
    py::object next(QueueHandle& handle) const {
        // get is called only after has reports a waiting message, so a poll does not wait on an
        // empty queue.
        if (!handle.queue.attr("has")().cast<bool>()) return py::object();
        py::object message = handle.queue.attr("get")();
        QUORVANE_PLUGIN_CHECK(!message.is_none(), SOURCE);
        return message;
    }

    bool pollFrame(const std::string& name, QueueHandle& handle) {
        // A stream already in the set is not read, so its messages wait in the queue instead of
        // replacing the one held.
        if (current_.frames.count(name) != 0) return false;
        py::object message = next(handle);
        if (!message || !admitRequired(message)) return false;
        current_.frames[name] = FrameEntry{true, std::move(message)};
        return true;
    }

    bool pollFeature(const std::string& name, QueueHandle& handle) {
        if (current_.features.count(name) != 0) return false;
        py::object message = next(handle);
        if (!message) return false;
        py::object features = message.attr("trackedFeatures");
        if (!admitRequired(message)) return false;
        current_.features[name] = FeatureEntry{true, std::move(message), std::move(features)};
        return true;
    }

    void pollScript(const std::string& name, QueueHandle& handle) {
        if (current_.frames.count(name) != 0) return;
        // A held image is retried before a new one is read. The slot is cleared so that only a
        // fresh HOLD keeps a message.
        py::object message = handle.held ? std::move(handle.held) : next(handle);
        handle.held = py::object();
        if (!message) return;
        switch (admitOptional(message)) {
            case Match::JOIN: current_.frames[name] = FrameEntry{true, std::move(message)}; break;
            case Match::HOLD: handle.held = std::move(message); break;
            case Match::DROP: break;
        }
    }

    // A frame or feature message joins the set or is dropped; one newer
    // than the set abandons it and starts the next set.
    bool admitRequired(const py::object& message) {
        const double t = deviceTime(message);
        const std::int64_t s = sequenceNumberOf(message);
        if (tolerance_ < 0) {
            // Example: the set is numbered 5. Message 4 is dropped, 5 joins, and 7 replaces the
            // set with a new one numbered 7.
            if (s < current_.sequenceNumber) return false;
            if (s > current_.sequenceNumber) current_ = newSet(s, t);
            return true;
        }
        if (!std::isfinite(t)) return false;
        // The first message fixes the set's time, but the set keeps its sequence number.
        if (!current_.hasTime) {
            current_.time = t;
            current_.hasTime = true;
            return true;
        }
        const double d = t - current_.time;
        // Example: tolerance 0.005 with set time 10.000. A message at 10.003 joins, one at 9.990
        // is dropped, and one at 10.020 starts a new set at 10.020, releasing what was gathered.
        if (d < -tolerance_) return false;
        if (d > tolerance_) current_ = newSet(s, t);
        return true;
    }

    // A key-frame image never fixes nor abandons a set: it waits while the
    // set has no time or is older than the image.
    Match admitOptional(const py::object& message) const {
        if (tolerance_ < 0) {
            const std::int64_t s = sequenceNumberOf(message);
            if (s < current_.sequenceNumber) return Match::DROP;
            return s == current_.sequenceNumber ? Match::JOIN : Match::HOLD;
        }
        const double t = deviceTime(message);
        if (!std::isfinite(t)) return Match::DROP;
        // An image never fixes a set's time; it waits until a required message has done so.
        if (!current_.hasTime) return Match::HOLD;
        const double d = t - current_.time;
        if (d < -tolerance_) return Match::DROP;
        return d > tolerance_ ? Match::HOLD : Match::JOIN;
    }

    // Script images sit in frames, so they are checked too.
    static bool numbersAgree(const SyncedSet& set) {
        for (const auto& entry : set.frames) {
            if (sequenceNumberOf(entry.second.message) != set.sequenceNumber) return false;
        }
        for (const auto& entry : set.features) {
            if (sequenceNumberOf(entry.second.message) != set.sequenceNumber) return false;
        }
        return true;
    }

    py::object device_;  // the caller's device; used while queues are added
    const double tolerance_;
    Queues frameQueues_, scriptQueues_, featureQueues_;
    // The first set is numbered 0 and has no time.
    SyncedSet current_ = newSet(0, -1);
};

}  // namespace

QueueSync::~QueueSync() = default;

std::unique_ptr<QueueSync> QueueSync::build(pybind11::object device, double tolerance) {
    return std::make_unique<QueueSyncImpl>(std::move(device), tolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorvane
