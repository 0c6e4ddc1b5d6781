// Spike removal on one IMU stream (gyroscope or accelerometer) before pairing.
#ifndef QUORVANE_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_HPP
#define QUORVANE_ODOMETRY_SENSORS_IMU_ANOMALY_FILTER_HPP

#include <memory>

#include <Eigen/Core>

namespace odometry {

// A sample farther than the threshold from the last accepted one is an
// outlier. Up to `count` outliers in a row are held back: a normal sample
// after them drops them as a spike; one more outlier releases them all, in
// order, and becomes the new reference. While samples are held nothing is
// handed out, so the delay is at most `count` samples. A non-finite sample
// always counts as an outlier.
//
// One owner, one thread; no locking.
class ImuAnomalyFilter {
public:
    // `threshold` is a distance in the stream's units (rad/s or m/s²).
    // Throws std::invalid_argument for a negative count.
    static std::unique_ptr<ImuAnomalyFilter> build(double threshold, int count);
    virtual ~ImuAnomalyFilter();

    virtual void addSample(double time, const Eigen::Vector3d& value) = 0;
    // The oldest sample ready to be handed out; false while samples are held
    // or none is ready.
    virtual bool popSample(double& time, Eigen::Vector3d& value) = 0;
};

}  // namespace odometry

#endif
