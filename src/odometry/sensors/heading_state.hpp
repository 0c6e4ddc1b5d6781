// External heading input checked against the filter's orientation.
#ifndef QUORVANE_ODOMETRY_SENSORS_HEADING_STATE_HPP
#define QUORVANE_ODOMETRY_SENSORS_HEADING_STATE_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Turns each heading sample into a heading update (with its noise from an
// update-rate uncertainty of interval 1 s and value `headingVariance`) or,
// after 10 samples in a row that disagree with the orientation by more than
// 75°, into an orientation reset that turns the device's forward direction
// (`imuForward`) onto the heading about the vertical, keeping roll and pitch.
//
// One owner, the thread that processes synced samples; no locking.
class HeadingState {
public:
    struct Result {
        double time = 0;      // the sample's
        float heading = 0;    // degrees clockwise from north, the sample's
        double variance = 0;  // noise of the heading update
        bool resetOrientation = false;
        // World-to-IMU (w, x, y, z); meaningful with resetOrientation only.
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    };

    // The record must outlive the state.
    static std::unique_ptr<HeadingState> build(const Parameters& parameters);
    static std::unique_ptr<HeadingState> build(const Parameters&&) = delete;
    virtual ~HeadingState();

    // `orientation` is the filter's (world-to-IMU, w, x, y, z) at the sample's
    // time. Empty when the sample cannot be used now: the forward direction
    // is nearly vertical, the sample disagrees and fewer than 10 in a row
    // did, the heading is not finite, or no `imuForward` was calibrated (then
    // a warning is printed once). An empty result uses no update of the
    // uncertainty.
    virtual Optional<Result> process(const HeadingSample& sample, const Eigen::Vector4d& orientation) = 0;
};

}  // namespace odometry

#endif
