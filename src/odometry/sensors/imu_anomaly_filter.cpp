/*
 * Delays one IMU stream so that short runs of samples far from the last accepted value can be
 * dropped as spikes. addSample sorts each sample into held_, the current run of outliers, or
 * accepted_, the queue popSample drains; lastAccepted_ is the reference and moves only when
 * nothing is held.
 */
#include "odometry/sensors/imu_anomaly_filter.hpp"

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace odometry {

namespace {

struct Sample {
    double time;
    Eigen::Vector3d value;
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, int count)
        : thresholdSquared_(threshold * threshold), count_(static_cast<std::uint64_t>(count)) {}

    void addSample(double time, const Eigen::Vector3d& value) final {
        // Written so that a NaN distance counts as an outlier.
        const bool outlier = hasLastAccepted_ && !((value - lastAccepted_).squaredNorm() <= thresholdSquared_);
        if (outlier) {
            if (held_.size() < count_) {
                held_.push_back(Sample{time, value});
            } else {
                // Too many in a row for a spike: the data really moved.
                accepted_.insert(accepted_.end(), held_.begin(), held_.end());
                held_.clear();
                accepted_.push_back(Sample{time, value});
            }
        } else {
            held_.clear();
            accepted_.push_back(Sample{time, value});
        }
        if (held_.empty()) {
            lastAccepted_ = value;
            hasLastAccepted_ = true;
        }
    }

    bool popSample(double& time, Eigen::Vector3d& value) final {
        // Held samples block the queue even though the accepted ones are older.
        if (!held_.empty() || accepted_.empty()) return false;
        time = accepted_.front().time;
        value = accepted_.front().value;
        accepted_.pop_front();
        return true;
    }

private:
    double thresholdSquared_;
    std::uint64_t count_;
    bool hasLastAccepted_ = false;
    Eigen::Vector3d lastAccepted_ = Eigen::Vector3d::Zero();
    std::deque<Sample> accepted_;
    std::deque<Sample> held_;
};

}  // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::build(double threshold, int count) {
    if (count < 0) {
        throw std::invalid_argument("ImuAnomalyFilter: count = " + std::to_string(count) + ", must be at least 0");
    }
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, count);
}

}  // namespace odometry
