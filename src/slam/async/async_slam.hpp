// The asynchronous SLAM behind slam::Slam::build: inputs go first in, first
// out to one worker thread that runs the slam::SyncSlam (built lazily from
// the first input), or run at once in the caller's thread when the SLAM
// thread is switched off. Results come back through each input's
// slam::Slam::AsyncResult.
//
// Unlike a bare worker, this one
//  - delivers every failure of the SLAM (building it included) through the
//    input's future as an exception, in both modes, and never lets one leave
//    the worker thread;
//  - bounds its queue: when the worker falls kAsyncSlamQueueCapacity inputs
//    behind, the oldest queued input is skipped, its future gets an empty
//    result, and a warning with the running count is printed (1st, 10th,
//    100th ... skip), so the odometry's thread never fails because the SLAM
//    is slow; a skipped input's restart mark (odometryRestarted) goes on to
//    the oldest input left, so that the SLAM learns of every restart;
//  - at destruction finishes the input in progress and breaks the promises
//    of the queued ones at once (their futures report a broken promise);
//  - checks the SLAM thread's CPU list on the constructing thread and, should
//    pinning still fail on the worker, warns and runs unpinned.
#ifndef QUORVANE_SLAM_ASYNC_ASYNC_SLAM_HPP
#define QUORVANE_SLAM_ASYNC_ASYNC_SLAM_HPP

#include <cstddef>
#include <functional>
#include <memory>

#include "parameters/parameters.hpp"
#include "slam/driver/classic_slam.hpp"
#include "slam/slam.hpp"

namespace slam {

// Most inputs waiting for the worker; well below the 100 results the pools
// hold, so a caller that keeps every pending future still never exhausts them.
constexpr std::size_t kAsyncSlamQueueCapacity = 20;

// How the SLAM behind the asynchronous face is made (SyncSlam::build in the
// engine; tests substitute their own).
using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
    const odometry::Parameters&, const Slam::Input&, api::OutputProcessor*, DebugPublisher*)>;

// Slam::build with the SLAM's factory given. Reads slam.slamThread and
// odometry.slamThreadCpuAffinity; a CPU list that cannot be applied throws
// here (std::invalid_argument, std::out_of_range or "Quorvane error: x:278").
// Keeps a reference to `parameters`.
std::unique_ptr<Slam> buildAsyncSlam(
    const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor, SyncSlamFactory factory);
std::unique_ptr<Slam> buildAsyncSlam(
    const odometry::Parameters&&, api::OutputProcessor* outputProcessor, SyncSlamFactory factory) = delete;

}  // namespace slam

#endif
