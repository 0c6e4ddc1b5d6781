// The state of a barometer filter as the debug publisher reports it.
#ifndef QUORVANE_ODOMETRY_DEBUG_BAROMETER_DEBUG_HPP
#define QUORVANE_ODOMETRY_DEBUG_BAROMETER_DEBUG_HPP

namespace odometry {

// A filter's state for debug output.
struct BarometerFilterDebug {
    double time = 0;              // of the last prediction
    float referenceAltitude = 0;  // the last reference, 0 when none
    float barometerAltitude = 0;  // the newest barometric altitude, 0 when none
    float correctedAltitude = 0;  // barometerAltitude minus the bias estimate
};

}  // namespace odometry

#endif
