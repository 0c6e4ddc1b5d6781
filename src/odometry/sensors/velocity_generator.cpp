/*
 * Makes a pseudo velocity from recent pose positions when the input carries no velocity: positions
 * are kept in time order for a window, and generate differences the newest against an older one. A
 * real velocity switches generation off until setEnabled(true).
 */
#include "odometry/sensors/velocity_generator.hpp"

#include <cmath>
#include <deque>

namespace odometry {

namespace {

class VelocityGeneratorImpl : public VelocityGenerator {
public:
    explicit VelocityGeneratorImpl(const Parameters& parameters)
        : parameters_(parameters),
          window_(3.0 * parameters.odometry.velocityFromPosesSpan + parameters.odometry.sampleSyncWindowSeconds) {}

    void addPose(const slam::PoseSample& sample) final {
        if (!std::isfinite(sample.time) || !sample.position.allFinite()) return;
        // Times must strictly increase; repeated or older samples are dropped.
        if (!positions_.empty() && sample.time <= positions_.back().time) return;
        positions_.push_back(Entry{sample.time, sample.position});
        trim(sample.time);
    }

    void generate(double time, Optional<VelocitySample>& velocity) final {
        if (velocity) enabled_ = false;
        if (!enabled_) return;
        trim(time);
        if (positions_.size() < 2) return;
        const Entry& newest = positions_.back();
        const double span = parameters_.odometry.velocityFromPosesSpan;
        // Walks back from the second newest: with span 1 and newest at 10 s, an entry at 9.5 is
        // skipped and one at 8.8 gives Δp / 1.2; reaching one older than 3 spans ends the search
        // empty.
        for (auto it = positions_.rbegin() + 1; it != positions_.rend(); ++it) {
            const double d = newest.time - it->time;
            if (d > 3.0 * span) return;
            if (d < span) continue;
            VelocitySample generated;
            generated.time = newest.time;
            generated.velocity = (newest.position - it->position) / d;
            generated.velocityCovariance = Eigen::Matrix3d::Identity();
            generated.pseudoMeasurement = true;
            velocity = generated;
            return;
        }
    }

    void setEnabled(bool enabled) final { enabled_ = enabled; }

private:
    struct Entry {
        double time;
        Eigen::Vector3d position;
    };

    void trim(double time) {
        while (!positions_.empty() && time - positions_.front().time > window_) positions_.pop_front();
    }

    const Parameters& parameters_;
    double window_;
    bool enabled_ = true;
    std::deque<Entry> positions_;
};

}  // namespace

VelocityGenerator::~VelocityGenerator() = default;

std::unique_ptr<VelocityGenerator> VelocityGenerator::build(const Parameters& parameters) {
    return std::make_unique<VelocityGeneratorImpl>(parameters);
}

}  // namespace odometry
