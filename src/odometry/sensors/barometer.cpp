/*
 * Turns synced samples into calibrated and filtered altitudes. BarometerStateImplementation
 * converts pressure to altitude once a primary reference altitude and a pressure sample close in
 * time have anchored it. BarometerImpl takes each sample's altitude from that converter or from
 * the sample's own altitude input, then passes it through the optional bias filter and the
 * optional two-state Kalman filter. Reference altitudes go to both filters and, for kind 0, to the
 * converter. reset starts the bias filter and the converter's calibration over.
 */
#include "odometry/sensors/barometer.hpp"

#include <cmath>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/filter/ekf_update_uncertainty.hpp"
#include "odometry/sensors/barometer_kf.hpp"

namespace odometry {

namespace {

// Standard atmosphere: p = p0 (1 − L h / T0)^(g M / (R L)), inverted with
// the exponent R L / (g M) and the lapse rate L.
constexpr double kExponent = 0.19026666907849246;
constexpr double kLapseRate = 0.0065;                   // K/m
constexpr double kStandardPressure = 101325.0;          // Pa
constexpr double kStandardTemperature = 288.15;         // K
constexpr double kStandardScale = 44330.76923076923;    // 288.15 / 0.0065, m
constexpr double kMinSecondsBetweenCalibrations = 5.0;  // s

// Altitude under standard sea-level pressure and temperature, used only for the debug raw
// altitude; the pressure is converted from hPa to Pa first.
double standardAltitude(double pressureHectopascals) {
    return (1.0 - std::pow(100.0 * pressureHectopascals / kStandardPressure, kExponent)) * kStandardScale;
}

class BarometerStateImplementation : public BarometerState {
public:
    explicit BarometerStateImplementation(const Parameters& parameters) : parameters_(parameters.copyMainGroup()) {}

    Optional<AltitudeSample> addSample(const BarometerSample& sample) final {
        // An unusable pressure returns before any state changes, so it can neither calibrate nor
        // replace the last good sample.
        if (!(std::isfinite(sample.pressureHectopascals) && sample.pressureHectopascals > 0)) return {};
        lastSample_ = sample;
        hasSample_ = true;
        // A missing or invalid temperature keeps the last valid one, which the next calibration
        // uses.
        if (sample.temperatureKelvins && std::isfinite(*sample.temperatureKelvins) && *sample.temperatureKelvins > 0) {
            temperature_ = *sample.temperatureKelvins;
            hasTemperature_ = true;
        }
        if (debugPublisher_) {
            const AltitudeSample raw{
                sample.time, static_cast<float>(standardAltitude(sample.pressureHectopascals)), 0.0};
            debugPublisher_->publish([&raw](DebugPublisher::Output& output) { output.rawAltitude = raw; });
        }
        tryCalibration();
        if (!calibrated_) return {};
        // At the calibration pressure the ratio is 1, so the altitude equals the reference
        // altitude; a lower pressure gives a higher altitude.
        const double h = (1.0 - std::pow(100.0 * sample.pressureHectopascals / referencePressure_, kExponent)) *
                (referenceTemperature_ / kLapseRate) +
            referenceAltitude_;
        return AltitudeSample{sample.time, static_cast<float>(h), 0.0};
    }

    void addReferenceAltitude(double altitude, double time) final {
        // A calibration on a non-finite reference would make every altitude
        // NaN until the next one.
        if (!std::isfinite(altitude) || !std::isfinite(time)) return;
        // At most one calibration per 5 s; an older reference is ignored too.
        if (calibrated_ && time - calibrationTime_ <= kMinSecondsBetweenCalibrations) return;
        // A newer pending reference replaces an older one that never found a matching sample.
        pendingReference_ = true;
        pendingReferenceTime_ = time;
        pendingReferenceAltitude_ = altitude;
        tryCalibration();
    }

    bool isCalibrated() const final { return calibrated_; }
    void reset() final { calibrated_ = false; }
    void setDebugPublisher(DebugPublisher* publisher) final { debugPublisher_ = publisher; }

private:
    void tryCalibration() {
        if (!pendingReference_ || !hasSample_) return;
        // Written negated so a NaN time gap never calibrates; without a matching sample the
        // reference stays pending for later samples.
        if (!(std::abs(pendingReferenceTime_ - lastSample_.time) <= parameters_->sampleSyncWindowSeconds)) return;
        referencePressure_ = 100.0 * lastSample_.pressureHectopascals;
        referenceTemperature_ = hasTemperature_ ? temperature_ : kStandardTemperature;
        referenceAltitude_ = pendingReferenceAltitude_;
        calibrationTime_ = pendingReferenceTime_;
        calibrated_ = true;
        pendingReference_ = false;
        // A later reference needs a later pressure sample.
        hasSample_ = false;
    }

    std::unique_ptr<ParametersOdometry> parameters_;
    bool pendingReference_ = false;
    double pendingReferenceTime_ = 0;
    double pendingReferenceAltitude_ = 0;
    bool calibrated_ = false;
    double referencePressure_ = 0;     // Pa
    double referenceTemperature_ = 0;  // K
    double referenceAltitude_ = 0;     // m
    double calibrationTime_ = 0;
    bool hasTemperature_ = false;
    double temperature_ = 0;
    bool hasSample_ = false;
    BarometerSample lastSample_;
    DebugPublisher* debugPublisher_ = nullptr;
};

class BarometerImpl : public Barometer {
public:
    BarometerImpl(const Parameters& parameters, bool useKalmanFilter) : parameters_(parameters) {
        const ParametersOdometry& p = parameters.odometry;
        // Each component exists only when enabled; process and addReferenceAltitude skip the
        // missing ones.
        if (useKalmanFilter) kalmanFilter_ = BarometerKf::build(parameters);
        if (p.useBarometerBiasFilter) biasFilter_ = BarometerBiasKf::build(parameters);
        if (p.useBarometer && p.useAltitude) state_ = BarometerState::build(parameters);
        referenceUncertainty_ = EkfUpdateUncertainty::build(1.0, p.barometerReferenceVariance);
        secondaryReferenceUncertainty_ = EkfUpdateUncertainty::build(2.0, p.barometerSecondaryReferenceVariance);
        altitudeUncertainty_ = EkfUpdateUncertainty::build(1.0, p.altitudeSampleStd * p.altitudeSampleStd);
    }

    void reset() final {
        if (biasFilter_) biasFilter_ = BarometerBiasKf::build(parameters_);
        if (state_) state_->reset();
        // The next reference must be able to calibrate again; a back end that
        // waits for hasReference() to turn true would otherwise never give it.
        hasReference_ = false;
    }

    void addReferenceAltitude(double altitude, double time, double varianceScale, int kind) final {
        // Any kind other than 1 uses the primary model.
        EkfUpdateUncertainty& model = kind == 1 ? *secondaryReferenceUncertainty_ : *referenceUncertainty_;
        double variance = model.uncertainty(time);
        if (varianceScale > 0) variance *= varianceScale;
        const AltitudeSample reference{time, static_cast<float>(altitude), variance};
        if (biasFilter_) biasFilter_->addReferenceAltitude(reference);
        if (kalmanFilter_) kalmanFilter_->addReferenceAltitude(reference);
        // hasReference_ turns true even when the filters gated the reference out or the converter
        // ignored it.
        if (state_ && kind == 0) state_->addReferenceAltitude(altitude, time);
        hasReference_ = true;
    }

    bool hasReference() const final { return hasReference_; }

    void process(SyncedSample& sample) final {
        Optional<AltitudeSample> stepAltitude;
        // With a converter, a barometer sample is used even before calibration, so the sample's
        // altitude input is not taken then and stepAltitude stays empty.
        if (state_ && sample.barometer) {
            stepAltitude = state_->addSample(*sample.barometer);
        } else if (sample.altitude) {
            stepAltitude = sample.altitude;
        }
        // The back end applies the calibrated altitude to the filter ungated.
        if (stepAltitude && !(std::isfinite(stepAltitude->time) && std::isfinite(stepAltitude->altitude))) {
            stepAltitude.reset();
        }
        if (debugPublisher_ && stepAltitude) {
            debugPublisher_->publish(
                [&stepAltitude](DebugPublisher::Output& output) { output.barometerAltitude = stepAltitude; });
        }

        const double t = sample.imu.time;
        // The bias filter stores barometer altitudes with this fixed altitudeSampleStd² variance,
        // while the Kalman filter takes the time-dependent variance of altitudeUncertainty_.
        const double altitudeVariance = parameters_.odometry.altitudeSampleStd * parameters_.odometry.altitudeSampleStd;
        if (biasFilter_) {
            // Both filters are predicted to the IMU time of every sample, whether or not it has an
            // altitude.
            biasFilter_->predict(t);
            if (stepAltitude) {
                biasFilter_->addBarometerAltitude(
                    AltitudeSample{stepAltitude->time, stepAltitude->altitude, altitudeVariance});
                double a = stepAltitude->altitude;
                if (biasFilter_->removeBias(a)) {
                    // Variance -1 marks the bias-corrected altitude; lastAltitude_ is set only on
                    // this path, so it stays empty without a bias filter.
                    const AltitudeSample calibrated{stepAltitude->time, static_cast<float>(a), -1.0};
                    sample.calibratedAltitude = calibrated;
                    lastAltitude_ = calibrated;
                }
            }
        } else if (stepAltitude) {
            // Without a bias filter the step altitude passes through unchanged, with its own
            // variance (0 from the converter).
            sample.calibratedAltitude = stepAltitude;
        }

        if (kalmanFilter_) {
            kalmanFilter_->predict(t);
            if (stepAltitude) {
                kalmanFilter_->addBarometerAltitude(AltitudeSample{
                    stepAltitude->time, stepAltitude->altitude, altitudeUncertainty_->uncertainty(stepAltitude->time)});
                double a = 0;
                // The filtered altitude is the filter's altitude state and its variance, stamped
                // with the barometer sample's time rather than the IMU time.
                if (kalmanFilter_->altitude(a)) {
                    sample.filteredAltitude =
                        AltitudeSample{stepAltitude->time, static_cast<float>(a), kalmanFilter_->altitudeVariance()};
                }
            }
        }

        if (debugPublisher_) {
            debugPublisher_->publish([this, &sample](DebugPublisher::Output& output) {
                if (sample.altitude) output.rawAltitude = sample.altitude;
                // The bias is published only once the bias filter is initialized and the sample
                // has an altitude input or a frame set.
                if (biasFilter_ && biasFilter_->isInitialized() && (sample.altitude || sample.frameSet)) {
                    output.barometerBias = biasFilter_->debugState();
                }
            });
        }
    }

    Optional<AltitudeSample> lastAltitude() const final { return lastAltitude_; }

    void setDebugPublisher(DebugPublisher* publisher) final {
        debugPublisher_ = publisher;
        // The converter shares the publisher so it can publish raw standard-atmosphere altitudes.
        if (state_) state_->setDebugPublisher(publisher);
    }

private:
    const Parameters& parameters_;
    DebugPublisher* debugPublisher_ = nullptr;
    std::unique_ptr<BarometerKf> kalmanFilter_;
    std::unique_ptr<BarometerBiasKf> biasFilter_;
    std::unique_ptr<BarometerState> state_;
    std::unique_ptr<EkfUpdateUncertainty> referenceUncertainty_;
    std::unique_ptr<EkfUpdateUncertainty> secondaryReferenceUncertainty_;
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty_;
    Optional<AltitudeSample> lastAltitude_;
    bool hasReference_ = false;
};

}  // namespace

BarometerCalibration::~BarometerCalibration() = default;
BarometerState::~BarometerState() = default;

std::unique_ptr<Barometer> Barometer::build(const Parameters& parameters, bool useKalmanFilter) {
    return std::make_unique<BarometerImpl>(parameters, useKalmanFilter);
}

std::unique_ptr<BarometerState> BarometerState::build(const Parameters& parameters) {
    return std::make_unique<BarometerStateImplementation>(parameters);
}

}  // namespace odometry
