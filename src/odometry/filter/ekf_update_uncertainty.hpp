// Noise of a measurement update as a function of how often updates of that
// kind arrive.
#ifndef QUORVANE_ODOMETRY_FILTER_EKF_UPDATE_UNCERTAINTY_HPP
#define QUORVANE_ODOMETRY_FILTER_EKF_UPDATE_UNCERTAINTY_HPP

#include <memory>

namespace odometry {

// Updates closer together than the reference interval get a value that grows
// in inverse proportion to their spacing, so a stream of correlated updates
// carries about as much weight per second as one update per interval. The
// value is whatever noise figure the caller works with (variance, standard
// deviation or covariance factor); it is only scaled.
//
// One owner, one thread; no locking.
class EkfUpdateUncertainty {
public:
    static std::unique_ptr<EkfUpdateUncertainty> build(double referenceInterval, double value);
    virtual ~EkfUpdateUncertainty();

    // With dt the time since the newest update so far: `value` when
    // dt >= referenceInterval (so on the first call), else
    // value * referenceInterval / max(1e-5, dt). Every call counts as an
    // update. A time before the newest one gets the largest value and does not
    // move the newest time back.
    virtual double uncertainty(double time) = 0;
};

}  // namespace odometry

#endif
