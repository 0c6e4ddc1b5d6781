// A bounded ring of outputs between the thread that produces them and the
// threads that deliver or poll them.
#ifndef QUORVANE_FRONT_DOOR_OUTPUT_QUEUE_HPP
#define QUORVANE_FRONT_DOOR_OUTPUT_QUEUE_HPP

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace api {

// Thread-safe. Full-queue policy: with `dropOldest` a push overwrites the
// oldest item, otherwise it waits for room. Once closed, pushes release
// their item and pops return an empty item; items still queued are never
// handed out. `Item` is a shared pointer (empty = none).
template <typename Item>
class OutputQueue {
public:
    // std::invalid_argument for a capacity below 1.
    OutputQueue(int capacity, bool dropOldest) : dropOldest_(dropOldest) {
        if (capacity < 1) throw std::invalid_argument("OutputQueue: capacity must be at least 1");
        slots_.resize(static_cast<std::size_t>(capacity));
    }

    // True when the oldest item was dropped to make room.
    bool push(Item item) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool dropped = false;
        if (!dropOldest_) {
            condition_.wait(lock, [this] { return closed_ || count_ < capacity(); });
        } else if (count_ == capacity()) {
            slots_[readIndex_] = Item();
            readIndex_ = next(readIndex_);
            --count_;
            dropped = true;
        }
        if (closed_) return false;
        slots_[writeIndex_] = std::move(item);
        writeIndex_ = next(writeIndex_);
        ++count_;
        condition_.notify_all();
        return dropped;
    }

    // The oldest item, waiting for one; empty once closed.
    Item popWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        condition_.wait(lock, [this] { return closed_ || count_ > 0; });
        Item item = closed_ ? Item() : take();
        --waiting_;
        condition_.notify_all();
        return item;
    }

    // The oldest item, or empty at once.
    Item tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || count_ == 0) return Item();
        Item item = take();
        condition_.notify_all();
        return item;
    }

    // Returns once every queued item has been taken (or the queue closed).
    void waitUntilEmpty() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return closed_ || count_ == 0; });
    }

    // Wakes every waiter; afterwards waits until no thread is inside popWait,
    // so the queue may be destroyed once close returns.
    void close() {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        condition_.notify_all();
        condition_.wait(lock, [this] { return waiting_ == 0; });
    }

    bool hasItemOrClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_ || count_ > 0;
    }

    int waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

    int capacity() const { return static_cast<int>(slots_.size()); }

private:
    std::size_t next(std::size_t index) const { return (index + 1) % slots_.size(); }

    Item take() {
        Item item = std::move(slots_[readIndex_]);
        slots_[readIndex_] = Item();
        readIndex_ = next(readIndex_);
        --count_;
        return item;
    }

    const bool dropOldest_;
    std::vector<Item> slots_;
    std::size_t writeIndex_ = 0;
    std::size_t readIndex_ = 0;
    int count_ = 0;
    int waiting_ = 0;
    bool closed_ = false;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace api

#endif
