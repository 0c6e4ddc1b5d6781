// Named object pools.
//
// An Allocator keeps every object it has made and hands out shared pointers
// to objects that nobody else holds (use count 1 in the pool). It grows five
// objects at a time up to 100; running out means a consumer keeps too many
// objects alive, and the error names the pool.
//
// Objects come back as their last user left them: the pool never resets them.
// No lock: acquisitions of one pool happen on one thread at a time; releases
// may happen on any thread (the pool only reads the atomic use count).
#ifndef QUORVANE_UTIL_ALLOCATOR_HPP
#define QUORVANE_UTIL_ALLOCATOR_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace util {

template <typename T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    // Makes `initialSize` objects at once (the limit does not apply here).
    // Throws "Quorvane error: x:54" for an empty factory.
    Allocator(Factory factory, const std::string& name, std::size_t initialSize)
        : factory_(std::move(factory)), name_(name) {
        if (!factory_) throwCheckFailure(54);
        while (objects_.size() < initialSize) append();
    }

    // A pool of default-constructed objects, initially empty.
    explicit Allocator(const std::string& name) : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // A free object. Throws "Quorvane error: Allocator `<name>` reached max
    // capacity: 100." when every object is busy and the pool is full.
    std::shared_ptr<T> acquire() {
        std::shared_ptr<T> object = tryAcquire();
        if (!object) throwError("Allocator `%s` reached max capacity: %zu.", name_.c_str(), maxCapacity_);
        return object;
    }

    // As acquire, but an empty pointer where acquire would throw.
    std::shared_ptr<T> tryAcquire() {
        if (objects_.empty() && !grow()) return nullptr;
        while (true) {
            // Cyclic scan starting after the object examined last, so
            // successive acquisitions spread over the whole pool.
            const std::size_t n = objects_.size();
            for (std::size_t i = 0; i < n; ++i) {
                cursor_ = (cursor_ + 1) % n;
                if (objects_[cursor_].use_count() == 1) return objects_[cursor_];
            }
            if (!grow()) return nullptr;
        }
    }

    // Makes up to growStep new objects without passing maxCapacity; false
    // when the pool is already full.
    bool grow() {
        if (objects_.size() >= maxCapacity_) return false;
        const std::size_t target = std::min(maxCapacity_, objects_.size() + growStep_);
        while (objects_.size() < target) append();
        return true;
    }

    // Calls `f` on every object that only the pool holds (one acquire could
    // hand out), for example to free what an idle object still keeps. Call
    // it from the thread that acquires.
    template <typename F>
    void forEachFree(F f) {
        for (const std::shared_ptr<T>& object : objects_) {
            if (object.use_count() == 1) f(*object);
        }
    }

    // Number of objects the pool has made.
    std::size_t size() const { return objects_.size(); }
    const std::string& name() const { return name_; }

private:
    void append() { objects_.push_back(std::shared_ptr<T>(factory_())); }

    Factory factory_;
    std::vector<std::shared_ptr<T>> objects_;
    std::size_t cursor_ = 0;
    std::string name_;
    const std::size_t growStep_ = 5;
    const std::size_t maxCapacity_ = 100;
};

}  // namespace util

#endif
