// Delivery of the engine's outputs to the user: VIO outputs from the front
// door's output handler and mapper outputs from the SLAM mapper (which
// odometry::Control hands the processor on to), by callback on the producing
// thread, by callback on delivery threads, or by polling.
//
// The interface lives with the utilities, below the mapper and the odometry,
// so that they can hand outputs over; the front door builds the one
// implementation (front_door/output_processor_impl.hpp).
#ifndef QUORVANE_UTIL_OUTPUT_PROCESSOR_HPP
#define QUORVANE_UTIL_OUTPUT_PROCESSOR_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/mapping.hpp>
#include <quorvane/output.hpp>

namespace api {

// The front door raises the failures of addOutputFailure as
// "Quorvane error: " + this + ": " + what failed.
constexpr const char* kOutputFileNotWritten = "output file not written";

// A mapper output on its way to the user. The mapper makes one per output;
// the processor delivers `output` and reads nothing else of it.
// `release` (may be empty) runs when the task is destroyed: after the
// callback returned, or when the processor discards the output. An exception
// from it is swallowed, since it runs in a destructor.
struct MapperOutputTask {
    std::shared_ptr<const quorvane::mapping::MapperOutput> output;
    std::function<void()> release;

    MapperOutputTask() = default;
    MapperOutputTask(const MapperOutputTask&) = delete;
    MapperOutputTask& operator=(const MapperOutputTask&) = delete;
    ~MapperOutputTask() {
        if (!release) return;
        try {
            release();
        } catch (...) {
        }
    }
};

class OutputProcessor {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const quorvane::VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const quorvane::mapping::MapperOutput>)>;

    // Delivers the outputs still queued for a callback, then closes the
    // queues (outputs queued for polling are released), wakes every thread
    // waiting in waitForOutput and joins the delivery threads.
    virtual ~OutputProcessor() = default;

    // From the mapping side's thread.
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    // From the thread that delivers odometry outputs.
    virtual void addVioOutput(std::shared_ptr<const quorvane::VioOutput> output) = 0;
    // Only before the first output of either kind. Throws "Output callback
    // must be set before any processing." after it and "Output callback not
    // supported with '-pollVioOutputs'" in polling mode.
    virtual void setOutputCallback(const OutputCallback& callback) = 0;
    // Only before the first output; an empty function means none. Throws
    // "Mapper callback must be set before any processing." after it.
    virtual void setMapperCallback(const MapperCallback& callback) = 0;
    virtual bool hasMapperCallback() const = 0;

    // Raises, once, the first exception a callback threw since the last
    // call (the producing thread never sees it); the processor goes on
    // delivering. For the front door's input calls.
    virtual void rethrowCallbackFailure() = 0;

    // A file the engine was asked to write (a map, its point cloud, a pose
    // trail, a mesh) that could not be written: what failed, from any
    // thread, kept until the front door takes it to raise it.
    virtual void addOutputFailure(const std::string& message) = 0;
    // The failures added since the last call, oldest first.
    virtual std::vector<std::string> takeOutputFailures() = 0;

    // Polling (`pollVioOutputs`), from any thread. hasOutput: an output is
    // queued, or the queue is closed. getOutput: the oldest queued output,
    // or empty at once. waitForOutput: the oldest queued output, waiting for
    // one; empty once the processor shuts down.
    virtual bool hasOutput() = 0;
    virtual std::shared_ptr<const quorvane::VioOutput> getOutput() = 0;
    virtual std::shared_ptr<const quorvane::VioOutput> waitForOutput() = 0;

    // Threads currently inside waitForOutput (diagnostics and tests).
    virtual int waitingPollers() = 0;
};

}  // namespace api

#endif
