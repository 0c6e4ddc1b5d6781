// Barometer processing: pressure to altitude, calibrated against reference
// altitudes, for the EKF back end's altitude updates.
//
// Per synced sample: a barometer sample is converted to an altitude by the
// standard-atmosphere formula anchored at the pressure, temperature and
// altitude of the last calibration (or, without a barometer sample, the
// sample's altitude input is taken); the bias filter removes its estimate of
// the offset against the reference altitudes, giving the sample's
// `calibratedAltitude`. Reference altitudes come from pose samples and from
// the back end's own position. Altitudes live in the frame of the references.
//
// Used on the thread that processes synced samples only; no locking.
#ifndef QUORVANE_ODOMETRY_SENSORS_BAROMETER_HPP
#define QUORVANE_ODOMETRY_SENSORS_BAROMETER_HPP

#include <memory>

#include "odometry/input/synced_sample.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

class DebugPublisher;

// What the EKF back end sees of the barometer.
class BarometerCalibration {
public:
    // Starts the calibration over: a new bias filter, the converter
    // uncalibrated, and no reference (the next one calibrates again).
    virtual void reset() = 0;
    // `varianceScale` multiplies the reference variance when positive; kind 0
    // (primary, also calibrates the converter) or 1 (secondary).
    virtual void addReferenceAltitude(double altitude, double time, double varianceScale, int kind) = 0;
    // A reference arrived since construction or the last reset.
    virtual bool hasReference() const = 0;
    virtual ~BarometerCalibration();
};

class Barometer : public BarometerCalibration {
public:
    // The record must outlive the object. `useKalmanFilter` adds the
    // two-state filter, which fills `filteredAltitude`.
    static std::unique_ptr<Barometer> build(const Parameters& parameters, bool useKalmanFilter);
    static std::unique_ptr<Barometer> build(const Parameters&&, bool useKalmanFilter) = delete;

    // Fills `calibratedAltitude` (and `filteredAltitude`) of the sample when
    // they can be produced.
    virtual void process(SyncedSample& sample) = 0;
    // The last bias-corrected altitude; empty until the bias filter made one.
    virtual Optional<AltitudeSample> lastAltitude() const = 0;
    // Not owned; null for none.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;
};

// Pressure to altitude: h = (1 − (p / p_ref)^0.190266669) · T_ref / 0.0065 + h_ref,
// calibrated when a reference altitude and a pressure sample lie within
// sampleSyncWindowSeconds of each other; at most one calibration per 5 s,
// and each calibration needs a pressure sample newer than the last one used.
class BarometerState {
public:
    // Keeps its own copy of the main parameter group.
    static std::unique_ptr<BarometerState> build(const Parameters& parameters);
    virtual ~BarometerState();

    // The calibrated altitude of the sample (variance 0), empty before the
    // first calibration. A sample whose pressure is not a positive finite
    // number is not used.
    virtual Optional<AltitudeSample> addSample(const BarometerSample& sample) = 0;
    virtual void addReferenceAltitude(double altitude, double time) = 0;
    virtual bool isCalibrated() const = 0;
    // Uncalibrated again; a pending reference, the last sample and the
    // temperature stay.
    virtual void reset() = 0;
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;
};

}  // namespace odometry

#endif
