// The control tests' pieces: a back end that records what it is given and
// answers as the test says, and a Control over such back ends that keeps
// every output it delivers.
#ifndef QUORVANE_TESTS_ODOMETRY_CONTROL_FIXTURES_HPP
#define QUORVANE_TESTS_ODOMETRY_CONTROL_FIXTURES_HPP

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "odometry/control.hpp"
#include "odometry/input/sample_sync_fixtures.hpp"
#include "odometry/output/odometry_output.hpp"
#include "odometry/session/back_end.hpp"

namespace test {

// What the back ends of one Control saw; outlives them.
struct BackEndLog {
    struct Sample {
        int generation = 0;  // 0 for the first back end, +1 per re-creation
        double time = 0;
        double accelerometerTime = 0;
        Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
        bool hasFrame = false;
        int frameTag = -1;
        double frameTime = 0;
        odometry::Optional<odometry::AltitudeSample> altitude;
        bool calibratedMagnetometer = false;
        std::vector<slam::PoseSample> poses;
        bool hasGnss = false;
    };

    // Guards samples, triggerTimes, rebuilds, events and built, which the back ends and the
    // factory may update from whatever thread Control calls them on; onProcess, timeShift and
    // externalPose are read without it.
    std::mutex mutex;
    std::vector<Sample> samples;
    std::vector<double> triggerTimes;  // outputAtTime calls
    std::vector<bool> rebuilds;        // keepPose of each re-creation
    std::vector<std::string> events;   // "process <generation>", "destroy <generation>"
    // Counts build calls only; re-creations show up as entries in rebuilds instead.
    int built = 0;

    // Decides what process answers; the default fills no output. Called
    // without the log's lock.
    std::function<odometry::BackEnd::ProcessResult(const odometry::SyncedSample&, odometry::Output&)> onProcess;
    // Every FakeBackEnd returns this same value from timeShift, whatever its generation.
    double timeShift = 0;
    bool externalPose = false;

    // Returns a copy taken under the lock, so a test can inspect it while Control may still be
    // appending.
    std::vector<Sample> copySamples() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
};

// Except timeShift and hasExternalPose, which read the log, each query returns a fixed answer:
// initialized, not initializing, good tracking, zero position and orientation (1, 0, 0, 0).
class FakeBackEnd : public odometry::EkfBackEnd {
public:
    FakeBackEnd(BackEndLog& log, int generation) : log_(log), generation_(generation) {}
    // Because rebuild resets the old back end before making the new one, "destroy n" lands in
    // events before the first "process n+1".
    ~FakeBackEnd() override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.events.push_back("destroy " + std::to_string(generation_));
    }

    int generation() const { return generation_; }

    void connectDebugAPI(odometry::DebugAPI&) override {}
    std::string statusText() override { return "fake " + std::to_string(generation_); }

    // The record is made under the lock, and the lock is released before onProcess runs, so
    // onProcess may lock the log itself, for example through copySamples, without blocking on this
    // non-recursive mutex.
    ProcessResult process(const odometry::SyncedSample& sample, const PoseList& poses,
        const odometry::Optional<util::GnssConverter>& gnss, odometry::Output& out) override {
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            BackEndLog::Sample s;
            s.generation = generation_;
            s.time = sample.imu.time;
            s.accelerometerTime = sample.imu.accelerometerTime;
            s.accelerometer = sample.imu.accelerometer;
            // Without a frame set, frameTag stays -1 and frameTime stays 0.
            s.hasFrame = static_cast<bool>(sample.frameSet);
            if (sample.frameSet) {
                s.frameTag = sample.frameSet->tag;
                s.frameTime = sample.frameSet->time;
            }
            s.altitude = sample.altitude;
            // Only whether a calibrated magnetometer reading is present is kept, not its value.
            s.calibratedMagnetometer = sample.calibratedMagnetometer.has_value();
            // The poses are copied, so the record stays usable after process returns.
            s.poses.assign(poses.begin(), poses.end());
            s.hasGnss = gnss.has_value();
            log_.samples.push_back(s);
            log_.events.push_back("process " + std::to_string(generation_));
        }
        // Without onProcess, each sample answers NO_OUTPUT.
        return log_.onProcess ? log_.onProcess(sample, out) : NO_OUTPUT;
    }

    bool isInitializing() override { return false; }
    void setInitialPose(const InitialPose&) override {}
    // Only time and status are written, and status tells which mode was asked for: TRACKING when
    // interpolate is set, NONE otherwise.
    void outputAtTime(double t, odometry::Output& out, bool interpolate) override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        log_.triggerTimes.push_back(t);
        out.time = t;
        out.status = interpolate ? odometry::STATUS_TRACKING : odometry::STATUS_NONE;
    }
    void restartInitialization(const Eigen::Vector3d&, const Eigen::Vector4d&, bool) override {}

    double timeShift() override { return log_.timeShift; }
    odometry::TrackingLevel trackingLevel() override { return odometry::TRACKING_LEVEL_GOOD; }
    bool isInitialized() override { return true; }
    bool hasExternalPose() override { return log_.externalPose; }
    Eigen::Vector3d lastTrackedPosition() override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d orientation() override { return Eigen::Vector4d(1, 0, 0, 0); }

private:
    BackEndLog& log_;
    const int generation_;
};

// Fake back ends for Control, recorded in `log`.
inline odometry::BackEndFactory fakeBackEnds(BackEndLog& log) {
    odometry::BackEndFactory factory;
    // The lambdas capture log by reference, so the log must outlive the factory and every back end
    // it makes. ControlRig ensures this by declaring log before control.
    factory.build = [&log](const odometry::Parameters&, api::OutputProcessor*,
                        odometry::Barometer*) -> std::unique_ptr<odometry::BackEnd> {
        std::lock_guard<std::mutex> lock(log.mutex);
        ++log.built;
        return std::make_unique<FakeBackEnd>(log, 0);
    };
    factory.rebuild = [&log](std::unique_ptr<odometry::BackEnd> old, odometry::Barometer*,
                          bool keepPose) -> std::unique_ptr<odometry::BackEnd> {
        // The reference dynamic_cast throws std::bad_cast for a back end that is not a
        // FakeBackEnd. A generation 1 back end is replaced by generation 2.
        const int generation = dynamic_cast<FakeBackEnd&>(*old).generation() + 1;
        // The old back end must be destroyed before the lock is taken, because its destructor
        // locks the same mutex.
        old.reset();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.rebuilds.push_back(keepPose);
        return std::make_unique<FakeBackEnd>(log, generation);
    };
    return factory;
}

// A Control over fake back ends (or the real ones), keeping every output the
// callback receives.
struct ControlRig {
    odometry::Parameters parameters;
    BackEndLog log;
    std::mutex outputMutex;
    // Filled by the output callback. outputThreads holds, at the same index, the id of the thread
    // that delivered each output.
    std::vector<odometry::Output> outputs;
    std::vector<std::thread::id> outputThreads;
    std::unique_ptr<odometry::Control> control;

    // With fake false, Control builds its default back ends and log stays untouched.
    explicit ControlRig(const odometry::Parameters& p = callerThreadParameters(), bool fake = true) : parameters(p) {
        auto callback = [this](const odometry::Output& output) {
            std::lock_guard<std::mutex> lock(outputMutex);
            outputs.push_back(output);
            outputThreads.push_back(std::this_thread::get_id());
        };
        // The callback captures this. control is the last member, so it is destroyed first, before
        // outputs and log go away.
        control = fake ? odometry::Control::build(parameters, callback, nullptr, fakeBackEnds(log))
                       : odometry::Control::build(parameters, callback, nullptr);
    }

    // Gyroscope and accelerometer samples at the same times, 100 Hz.
    void imu(double from, double to) {
        // Both bounds are rounded to hundredths, so both ends are included. For example, imu(0,
        // 0.05) sends six pairs, at 0.00 through 0.05.
        for (long k = std::lround(from * 100); k <= std::lround(to * 100); ++k) {
            // Each time is computed from k rather than by repeatedly adding 0.01, so rounding
            // error does not build up.
            const double t = k * 0.01;
            control->addGyro(t, Eigen::Vector3d(0.01, 0, 0));
            control->addAcc(t, Eigen::Vector3d(0, 0, 9.8));
        }
    }

    // Locked because the callback may be appending on another thread.
    std::size_t outputCount() {
        std::lock_guard<std::mutex> lock(outputMutex);
        return outputs.size();
    }
};

// The tag lets a test match this frame set with BackEndLog::Sample::frameTag and with Output::tag.
inline std::shared_ptr<tracker::FrameSet> frameSet(double time, int tag) {
    auto frames = frameAt(time);
    frames->tag = tag;
    return frames;
}

// Fills a tracking output for every sample with a frame set.
inline odometry::BackEnd::ProcessResult outputOnFrames(const odometry::SyncedSample& sample, odometry::Output& out) {
    // Frameless samples give no output. For samples with frames, the output tag repeats the frame
    // tag, so each output can be traced back to its frame.
    if (!sample.frameSet) return odometry::BackEnd::NO_OUTPUT;
    out.status = odometry::STATUS_TRACKING;
    out.tag = sample.frameSet->tag;
    out.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return odometry::BackEnd::OUTPUT;
}

}  // namespace test

#endif
