// Shared pieces of the synchroniser tests: samples at given times and a
// callback that records what it receives.
#ifndef QUORVANE_TESTS_ODOMETRY_INPUT_SAMPLE_SYNC_FIXTURES_HPP
#define QUORVANE_TESTS_ODOMETRY_INPUT_SAMPLE_SYNC_FIXTURES_HPP

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odometry/input/sample_sync.hpp"

namespace test {

inline odometry::ImuSample imuAt(double time) {
    odometry::ImuSample sample;
    sample.time = time;
    sample.accelerometerTime = time;
    sample.gyroscope = Eigen::Vector3d(time, 0, 0);
    return sample;
}

inline std::shared_ptr<tracker::FrameSet> frameAt(double time) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    frameSet->receivedTime = time;
    return frameSet;
}

inline slam::PoseSampleMaybeWgs poseAt(double time) {
    slam::PoseSampleMaybeWgs pose;
    pose.time = time;
    return pose;
}

// Number of non-overlapping occurrences of `part` in `text` (warnings in
// captured output).
inline int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Parameters for deterministic tests: processing on the caller's thread.
inline odometry::Parameters callerThreadParameters() {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    return parameters;
}

// Keeps a copy of every synced sample with its released poses and triggers;
// returns `result` from the callback.
struct SampleLog {
    struct Entry {
        odometry::SyncedSample sample;
        std::vector<double> poseTimes;
        std::vector<odometry::SampleSync::Trigger> triggers;
    };

    std::mutex mutex;
    std::vector<Entry> entries;
    bool result = false;

    odometry::SampleSync::Callback callback() {
        return [this](odometry::SyncedSample& sample, const odometry::SampleSync::PoseList& poses,
                   const std::vector<odometry::SampleSync::Trigger>& triggers) {
            std::lock_guard<std::mutex> lock(mutex);
            Entry entry{sample, {}, triggers};
            for (const auto& pose : poses) entry.poseTimes.push_back(pose.time);
            entries.push_back(entry);
            return result;
        };
    }

    std::vector<double> imuTimes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> times;
        for (const Entry& entry : entries) times.push_back(entry.sample.imu.time);
        return times;
    }
};

}  // namespace test

#endif
