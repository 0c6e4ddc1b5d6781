// Groups the messages of the device's camera queues into one set per
// exposure: images, depth, tracked features and the optional key-frame
// images of the Script nodes.
//
// Messages match by device time within a tolerance or, with a negative
// tolerance, by sequence number. Every queue is read only while the set
// being gathered lacks its stream, so a fast stream cannot flood a set. A
// frame or feature message too new for the set abandons it (its messages
// are released) and starts the next set; one too old is dropped. Key-frame
// images are optional: one too new for the set is held for the next set and
// never abandons one, one too old is dropped.
//
// Every call is a Python call on depthai queues and messages: one thread at
// a time, with the interpreter lock held (destruction included).
#ifndef QUORVANE_WRAPPERS_OAK_SRC_QUEUE_SYNC_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_QUEUE_SYNC_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace quorvane {
namespace daiPlugin {
namespace internal {

class QueueSync {
public:
    struct FrameEntry {
        bool present = false;
        pybind11::object message;
    };
    struct FeatureEntry {
        bool present = false;
        pybind11::object message;
        pybind11::object trackedFeatures;  // the message's list, read once
    };
    struct SyncedSet {
        std::int64_t sequenceNumber = 0;
        double time = -1;  // device seconds of the message that fixed it
        bool hasTime = false;
        std::map<std::string, FrameEntry> frames;  // by bare stream name
        std::map<std::string, FeatureEntry> features;
    };

    virtual ~QueueSync();
    // Opens the device queue "quorvane_" + name (non-blocking, at most
    // maxSize messages); `script` marks an optional stream. A name already
    // added keeps its first queue.
    virtual void addFrameQueue(const std::string& name, int maxSize, bool script) = 0;
    virtual void addFeatureQueue(const std::string& name, int maxSize) = 0;
    // Reads at most one message per queue; true when a frame or feature
    // message joined the set.
    virtual bool poll() = 0;
    // Every frame and feature stream has its message in the set.
    virtual bool ready() = 0;
    // The set gathered (the copy holds its own references); gathering goes
    // on with the next sequence number. With sequence numbers, a set whose
    // messages disagree draws "Frames are not synchronized!".
    virtual SyncedSet takeSynced() = 0;

    // `device` is the depthai.Device; tolerance in seconds, negative for
    // matching by sequence number.
    static std::unique_ptr<QueueSync> build(pybind11::object device, double tolerance);
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace quorvane

#endif
