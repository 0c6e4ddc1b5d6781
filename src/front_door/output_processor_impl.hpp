// The engine's output processor (interface in util/output_processor.hpp).
#ifndef QUORVANE_FRONT_DOOR_OUTPUT_PROCESSOR_IMPL_HPP
#define QUORVANE_FRONT_DOOR_OUTPUT_PROCESSOR_IMPL_HPP

#include <memory>

#include "util/output_processor.hpp"

namespace api {

// Delivery modes by (asynchronous, pollVioOutputs, separateThreads):
//   asynchronous off: no thread; callbacks run on the producing thread and
//     polled VIO outputs wait in their queue;
//   polling: thread "mapperOutput" for mapper outputs, VIO outputs queued
//     for hasOutput, getOutput and waitForOutput;
//   separate threads: "vioOutput" and "mapperOutput";
//   otherwise one thread "allOutput" for both kinds.
// A full queue drops its oldest output (`dropOldest`) or makes the producer
// wait; dropping warns "Discarding output! You are not reading outputs fast
// enough. (polling)" or "(callback)", rate-limited, when the capacity is 2 or
// more, and "Discarding mapper output! You are not reading outputs fast
// enough." for mapper outputs.
//
// Destruction delivers every output queued for a callback before it returns
// (a normal shutdown loses no output already produced); outputs queued for
// polling and not taken are released.
//
// An exception thrown by a callback (on a delivery thread or on the
// producing thread) never reaches the producer: the first one is kept and
// raised once by rethrowCallbackFailure, and delivery goes on.
//
// Throws std::invalid_argument naming `vioOutputQueueSize` or
// `mapperOutputQueueSize` for a capacity below 1 (every queue is used in
// some mode, and a capacity of 0 cannot hold anything).
//
// `beforeAllOutputSleeps` (tests only) is called on the "allOutput" thread,
// under its wake-up lock, each time the thread has found nothing to deliver
// and is about to sleep: the moment a wake-up would be lost to a producer
// that did not take that lock.
std::unique_ptr<OutputProcessor> buildOutputProcessor(int vioQueueSize, int mapperQueueSize, bool dropOldest,
    bool separateThreads, bool asynchronous, bool pollVioOutputs,
    std::function<void()> beforeAllOutputSleeps = nullptr);

}  // namespace api

#endif
