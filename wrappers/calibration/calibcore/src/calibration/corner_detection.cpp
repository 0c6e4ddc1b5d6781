/*
 * Runs a corner detector over every image of a dataset on a pool of threads and gathers the
 * results into a detected map and a rejected map keyed by timestamp and camera.
 * detect_corners_parallel walks timestamps and cameras, turns each present image into a job and
 * pushes it into CornerDetectionWorkers, whose push blocks while the queue already holds one job
 * per detector. Each worker owns its own detector, takes a job under the shared mutex, detects
 * without the lock, checks the lists and stores them under the lock again. The first exception any
 * worker throws is kept, makes later pushes return false, and is rethrown by finish once every
 * thread has been joined.
 */
#include "calibcore/calibration/corner_detection.hpp"

#include <cstdio>
#include <utility>

#include "util/tool_error.hpp"

namespace calibcore {

namespace {

// Refuses a detection whose lists differ in length or whose ids are not
// corners of the target: later stages index the target by these ids.
void check_detection(const DetectedCorners& corners, std::size_t corner_count, const FrameCameraKey& key) {
    // All three per-corner lists must have the same length.
    if (corners.corner_ids.size() != corners.corner_positions.size() ||
        corners.radii.size() != corners.corner_positions.size()) {
        util::throwToolError("Corner detection at %lld, camera %lld gave %zu positions, %zu ids and %zu radii",
            static_cast<long long>(key.timestamp_ns), static_cast<long long>(key.cam_index),
            corners.corner_positions.size(), corners.corner_ids.size(), corners.radii.size());
    }
    // Each id must lie in [0, corner_count); a target of 36 corners accepts 0 to 35.
    for (std::int32_t id : corners.corner_ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= corner_count) {
            util::throwToolError("Corner detection at %lld, camera %lld gave corner id %d of a target with %zu corners",
                static_cast<long long>(key.timestamp_ns), static_cast<long long>(key.cam_index), id, corner_count);
        }
    }
}

}  // namespace

// Caches the target's corner count for check_detection and makes one detector per thread, so no
// detector is shared between threads.
CornerDetectionWorkers::CornerDetectionWorkers(
    CornerDetectionOutput& output, const CalibrationPattern& pattern, std::size_t thread_count)
    : output_(&output), corner_count_(pattern.corner_count()) {
    // Without a worker nothing would ever take a job off the queue.
    if (thread_count == 0) util::throwToolArgumentError("Corner detection needs at least one thread, not 0.");
    // The detectors are all made before any thread starts, and detectors_.size() later bounds the
    // queue length in push.
    for (std::size_t k = 0; k < thread_count; ++k) detectors_.push_back(pattern.create_pattern());
    // If starting a thread throws, the threads already running are stopped and joined first,
    // because the destructor does not run and a joinable std::thread destroyed would end the
    // program.
    try {
        for (const auto& detector : detectors_) {
            threads_.emplace_back([this, d = detector.get()] { worker_loop(*d); });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

// Joins the workers even when finish was never called; queued jobs that have not started are
// dropped.
CornerDetectionWorkers::~CornerDetectionWorkers() { stop_and_join(); }

// Blocks while the queue holds as many jobs as there are workers, so with 4 threads at most 4
// images wait in memory. Returns false once any worker has failed, telling the producer to stop.
bool CornerDetectionWorkers::push(CornerDetectionJob job) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [&] { return failure_ || jobs_.size() < detectors_.size(); });
        if (failure_) return false;
        jobs_.push_back(std::move(job));
    }
    condition_.notify_one();
    return true;
}

// Waits only until every job has been taken; jobs still running complete, because workers check
// stop_ only between jobs. failure_ is read after the join, when no worker can still write it.
void CornerDetectionWorkers::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The queue is empty after a failure too, since the failing worker clears it.
        condition_.wait(lock, [&] { return jobs_.empty(); });
    }
    stop_and_join();
    if (failure_) std::rethrow_exception(failure_);
}

// Can be called twice (finish, then the destructor): the joinable check skips threads already
// joined.
void CornerDetectionWorkers::stop_and_join() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.clear();  // nothing is queued after a failure or an early end
        stop_ = true;
    }
    condition_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// The lock is held except while a detection runs, so the queue, stop_, failure_ and the output are
// touched only under the mutex.
void CornerDetectionWorkers::worker_loop(AbstractCalibrationPattern& detector) {
    DetectedCorners detected, rejected;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        condition_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // stop_ wins over pending jobs, so after stop_and_join no new job starts.
        if (stop_) return;
        // The job, and with it the image, ends before the next wait.
        CornerDetectionJob job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        // Wakes a producer blocked in push, now that there is room, and a finish waiting for the
        // queue to empty.
        condition_.notify_all();
        try {
            // The two outputs are reused across jobs and filled by reference, so they are reset
            // first.
            detected = {};
            rejected = {};
            detector.detect_corners(
                job.image, detected, rejected, job.source_timestamp_ns, static_cast<std::int32_t>(job.cam_index));
            check_detection(detected, corner_count_, job.key);
            check_detection(rejected, corner_count_, job.key);
            // The output maps and counters are shared by all workers, so store runs under the
            // lock.
            lock.lock();
            store(job, detected, rejected);
        } catch (...) {
            // The exception can come from detection or checking (lock released) or from store
            // (lock held).
            if (!lock.owns_lock()) lock.lock();
            // Only the first failure is kept and later rethrown.
            if (!failure_) failure_ = std::current_exception();
            // Clearing the queue releases finish, and the notify makes a blocked push return
            // false.
            jobs_.clear();
            condition_.notify_all();
        }
    }
}

// Under the lock.
void CornerDetectionWorkers::store(
    const CornerDetectionJob& job, const DetectedCorners& detected, const DetectedCorners& rejected) {
    // emplace keeps an existing entry for the key rather than overwriting it.
    output_->detected->emplace(job.key, detected);
    output_->rejected->emplace(job.key, rejected);
    // A frame with no detected corners counts as a failed detection.
    if (detected.corner_positions.empty()) ++output_->failed_count;
    // Unmarked jobs carry progress −1 and never print; because workers finish out of order, only a
    // value above the last printed one is shown, so the percentage never goes backwards.
    if (job.progress > output_->printed_progress) {
        output_->printed_progress = job.progress;
        std::printf("\rCorner detection progress %.0f%%", double(job.progress) * 100.0);
        std::fflush(stdout);
    }
}

// Clears both maps, detects every image of the dataset, and prints progress and the number of
// failed detections.
void detect_corners_parallel(VioDataset& dataset, const CalibrationPattern& pattern, DetectedCornersMap& detected,
    DetectedCornersMap& rejected, std::size_t thread_count) {
    detected.clear();
    rejected.clear();
    // failed_count and printed_progress start at zero.
    CornerDetectionOutput output{&detected, &rejected, 0, 0.0f};
    const std::vector<std::int64_t>& times = dataset.image_timestamps();
    const std::vector<std::int64_t>& source_times = dataset.recorded_timestamps();
    // The recorded timestamps must pair one to one with the image timestamps.
    QUORVANE_TOOL_CHECK(source_times.size() == times.size());
    const std::size_t n = times.size();
    {
        // Scoped so the workers are joined before the summary is printed.
        CornerDetectionWorkers workers(output, pattern, thread_count);
        bool accepting = true;
        for (std::size_t i = 0; i < n && accepting; ++i) {
            std::vector<DatasetImage> images = dataset.images_at(times[i]);
            for (std::size_t j = 0; j < images.size() && accepting; ++j) {
                // A camera with no image at this time gets no job and no entry in either map.
                if (!images[j].image) continue;
                CornerDetectionJob job;
                // Only camera 0 of frames 1, 101, 201 and so on carries a progress value; with n =
                // 1000, frame 101 gives 0.101, printed as 10%.
                job.progress = (j == 0 && i % 100 == 1) ? float(i) / float(n) : -1.0f;
                job.cam_index = j;
                job.source_timestamp_ns = source_times[i];
                job.key = FrameCameraKey{times[i], static_cast<std::int64_t>(j)};
                job.image = images[j];
                // A false return means a worker failed; the loops stop and finish rethrows its
                // exception.
                accepting = workers.push(std::move(job));
            }
        }
        workers.finish();
    }
    std::printf("\n");
    if (output.failed_count > 0) {
        // The total counts every camera at every timestamp, including images that were missing.
        std::printf("Failed detections %zu/%zu.\n", output.failed_count, dataset.camera_count() * n);
    }
    std::fflush(stdout);
}

}  // namespace calibcore
