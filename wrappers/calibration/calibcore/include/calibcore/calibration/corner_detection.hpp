// Corner detection over a whole dataset: the target's detector runs on every
// image, one job per frame and camera, on a fixed pool of worker threads
// behind a queue bounded by the number of workers.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_CORNER_DETECTION_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_CORNER_DETECTION_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "calibcore/records/vio_dataset.hpp"

namespace calibcore {

// One image waiting for detection.
struct CornerDetectionJob {
    // Fraction of frames queued so far, printed by the worker; −1: none.
    float progress = -1.0f;
    std::size_t cam_index = 0;
    // The frame's time as the recording gave it, handed to the detector.
    std::int64_t source_timestamp_ns = 0;
    // Frame time and camera: where the results are stored.
    FrameCameraKey key;
    DatasetImage image;
};

// What the workers write; the maps belong to the caller.
struct CornerDetectionOutput {
    DetectedCornersMap* detected = nullptr;
    DetectedCornersMap* rejected = nullptr;
    std::size_t failed_count = 0;
    // Highest progress printed so far: workers finish out of queue order, and
    // a progress line never goes back.
    float printed_progress = 0.0f;
};

// The pool: one detector and one thread per worker (a thread count of 0 is
// refused with std::invalid_argument, after the tool's error line). Threads
// start in the constructor and are stopped and joined by finish or, at the latest, by the
// destructor. A worker's exception (a detector that throws, a result whose
// ids are not corners of the target) is caught on its thread: the queue is
// dropped, no further job is accepted, and finish rethrows it.
class CornerDetectionWorkers {
public:
    CornerDetectionWorkers(CornerDetectionOutput& output, const CalibrationPattern& pattern, std::size_t thread_count);
    ~CornerDetectionWorkers();
    CornerDetectionWorkers(const CornerDetectionWorkers&) = delete;
    CornerDetectionWorkers& operator=(const CornerDetectionWorkers&) = delete;

    // Waits while the queue holds as many jobs as there are workers, then
    // appends the job. Returns false (the job dropped) once a worker failed.
    bool push(CornerDetectionJob job);
    // Waits until the queue is empty, stops and joins the workers, then
    // rethrows the first worker exception, if any.
    void finish();

private:
    void worker_loop(AbstractCalibrationPattern& detector);
    void store(const CornerDetectionJob& job, const DetectedCorners& detected, const DetectedCorners& rejected);
    void stop_and_join();

    CornerDetectionOutput* output_;
    std::size_t corner_count_;
    std::vector<std::shared_ptr<AbstractCalibrationPattern>> detectors_;
    std::vector<std::thread> threads_;
    std::deque<CornerDetectionJob> jobs_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stop_ = false;
    std::exception_ptr failure_;
};

// Clears both maps, then detects the target's corners in every image of the
// dataset on ten workers: every image gets exactly one entry in each map
// (empty lists when nothing was found), frames without an image none.
// Prints "\rCorner detection progress %.0f%%" for camera 0 of frames 1, 101,
// 201, ..., then "\n", and "Failed detections %zu/%zu.\n" (failures, cameras
// × frames) when an image gave no corners. A failing detector or dataset
// read stops the pool and is rethrown here after every thread has ended. A
// thread count of 0 is refused as by CornerDetectionWorkers.
void detect_corners_parallel(VioDataset& dataset, const CalibrationPattern& pattern, DetectedCornersMap& detected,
    DetectedCornersMap& rejected, std::size_t thread_count = 10);

}  // namespace calibcore

#endif
