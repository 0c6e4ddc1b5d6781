// The two barometer Kalman filters: the bias of barometric altitudes against
// reference altitudes, and a two-state altitude-and-bias filter.
//
// Shared conventions: every variance entering a filter (initial covariance,
// process noise, measurement variance from AltitudeSample::variance) is
// multiplied by the variance scale 100; reported variances include it. The
// means never change between measurements; a prediction over dt > 0 grows the
// covariance by dt² times the process noise (given as a standard deviation per
// second). A prediction to an earlier time changes nothing, the clock
// included. Reference altitudes may be gated (`barometerOutlierVarianceScale`
// > 0): skipped when y² / (HPHᵀ + scale·R) exceeds the 0.95 chi-squared
// quantile of one degree of freedom, or is not a number. Altitudes or times
// that are not finite are ignored.
//
// Used on the thread that processes synced samples only; no locking.
#ifndef QUORVANE_ODOMETRY_SENSORS_BAROMETER_KF_HPP
#define QUORVANE_ODOMETRY_SENSORS_BAROMETER_KF_HPP

#include <memory>

#include "odometry/debug/barometer_debug.hpp"
#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// One number: barometric altitude minus reference altitude. Barometric
// altitudes are kept in a ring of (sampleSyncWindowSeconds / 0.05) + 2
// entries at least 0.05 s apart; every reference is paired with the stored
// altitude nearest in time (the older on a tie) within the window. The first
// pairing sets the bias; later references update it.
class BarometerBiasKf {
public:
    // The record must outlive the filter. Throws std::invalid_argument for a
    // negative or non-finite sampleSyncWindowSeconds.
    static std::unique_ptr<BarometerBiasKf> build(const Parameters& parameters);
    static std::unique_ptr<BarometerBiasKf> build(const Parameters&&) = delete;
    virtual ~BarometerBiasKf();

    virtual void predict(double time) = 0;
    virtual void addReferenceAltitude(const AltitudeSample& reference) = 0;
    // Stores the altitude; retries the last reference while the bias is not
    // initialised.
    virtual void addBarometerAltitude(const AltitudeSample& altitude) = 0;
    // value -= bias; false (value unchanged) until the bias is initialised.
    virtual bool removeBias(double& value) const = 0;
    virtual bool isInitialized() const = 0;
    virtual BarometerFilterDebug debugState() const = 0;
};

// Two states: x0 the altitude, x1 the bias (barometric minus true altitude).
// Needs one prediction before it takes measurements. The first measurement
// of either kind sets the altitude; the first reference sets it again; the
// first barometric altitude after a reference sets the bias. Reference
// altitudes are used only with `useBarometerBiasFilter`.
class BarometerKf {
public:
    // The record must outlive the filter.
    static std::unique_ptr<BarometerKf> build(const Parameters& parameters);
    static std::unique_ptr<BarometerKf> build(const Parameters&&) = delete;
    virtual ~BarometerKf();

    virtual void predict(double time) = 0;
    virtual void addReferenceAltitude(const AltitudeSample& reference) = 0;
    virtual void addBarometerAltitude(const AltitudeSample& altitude) = 0;
    // x0; false until the altitude is initialised.
    virtual bool altitude(double& out) const = 0;
    // value -= x1 once the altitude is initialised.
    virtual bool removeBias(double& value) const = 0;
    virtual double altitudeVariance() const = 0;  // P(0,0), scaled
    virtual void setAltitude(double altitude) = 0;
    virtual bool isInitialized() const = 0;  // a prediction has been made
    virtual BarometerFilterDebug debugState() const = 0;
};

}  // namespace odometry

#endif
