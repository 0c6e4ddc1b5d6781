// Read-ahead on a background worker: pooled objects filled by a producer
// callback and handed to the consumer in order.
#ifndef QUORVANE_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define QUORVANE_UTIL_BOUNDED_INPUT_QUEUE_HPP

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"

namespace util {

// Keeps `capacity` objects (at least 1) being filled ahead of the consumer
// on a worker thread named `name` (capacity 0: filled on the caller's thread,
// one ahead). The objects come from a pool of the same name, initially
// max(capacity, 1) objects from `factory`. The callbacks run on the worker,
// one at a time, in order.
//
// Used with T = util::Bitmap for video read-ahead: a producer decodes the
// next frame, and an `onFailure` that clears the bitmap makes an empty bitmap
// signal the end of the input.
template <typename T>
class BoundedInputQueue {
public:
    // Fills the object; false when it can give nothing.
    using Producer = std::function<bool(T&)>;
    // Called with the object when the producer returned false.
    using FailureCallback = std::function<void(T&)>;
    using Factory = std::function<std::unique_ptr<T>()>;

    BoundedInputQueue(
        std::size_t capacity, Producer producer, const std::string& name, Factory factory, FailureCallback onFailure)
        : producer_(std::move(producer)),
          onFailure_(std::move(onFailure)),
          pool_(std::move(factory), name, std::max<std::size_t>(capacity, 1)),
          queue_(std::make_unique<BoundedProcessingQueue>(capacity, name)) {}

    // Stops the worker before the callbacks, slots and pool go. Objects the
    // consumer still holds stay valid.
    ~BoundedInputQueue() { queue_.reset(); }

    BoundedInputQueue(const BoundedInputQueue&) = delete;
    BoundedInputQueue& operator=(const BoundedInputQueue&) = delete;

    // The next object in order, already processed by the producer (and by
    // onFailure when the producer failed). The first call starts the
    // read-ahead. When a callback threw while filling this object, its
    // exception is rethrown here and the object skipped; the read-ahead goes
    // on. Throws the pool's exhaustion error when the consumer keeps more
    // than 100 - max(capacity, 1) objects alive.
    std::shared_ptr<T> next() {
        if (slots_.empty()) {
            const std::size_t k = std::max<std::size_t>(queue_->capacity(), 1);
            for (std::size_t i = 0; i < k; ++i) {
                slots_.push_back(Slot{pool_.acquire(), nullptr});
                startJob(slots_.back());
            }
        }
        const Slot result = slots_[position_];
        slots_[position_].object = pool_.acquire();
        // Queuing the replacement first waits for the job that filled the
        // result: both use the same slot of the processing queue's ring.
        startJob(slots_[position_]);
        position_ = (position_ + 1) % slots_.size();
        if (*result.failure) std::rethrow_exception(*result.failure);
        return result.object;
    }

private:
    struct Slot {
        std::shared_ptr<T> object;
        // What a callback threw while filling the object, written by the job.
        std::shared_ptr<std::exception_ptr> failure;
    };

    void startJob(Slot& slot) {
        slot.failure = std::make_shared<std::exception_ptr>();
        queue_->enqueue(
            [this, object = slot.object, failure = slot.failure] {
                std::exception_ptr error;
                try {
                    if (!producer_(*object)) onFailure_(*object);
                } catch (...) {
                    error = std::current_exception();
                }
                // Stored once the handler has ended; the worker drops this
                // job's references before the consumer can see it done.
                *failure = std::move(error);
            },
            false);
    }

    Producer producer_;
    FailureCallback onFailure_;
    Allocator<T> pool_;
    std::vector<Slot> slots_;
    std::size_t position_ = 0;
    std::unique_ptr<BoundedProcessingQueue> queue_;
};

}  // namespace util

#endif
