/*
 * Holds two Kalman filters on barometer altitudes, each updated by one scalar measurement at a
 * time. BarometerBiasKfImpl estimates one offset between stored barometer altitudes and reference
 * altitudes, matching each reference to the nearest stored altitude in time. BarometerKfImpl keeps
 * an altitude state and a bias state: references measure the altitude, and barometer altitudes
 * measure their sum. Both advance a FilterClock in predict, scale every variance by kVarianceScale
 * and can skip reference updates through the shared chi-squared gate. The BarometerKf ignores all
 * measurements until predict has started its clock.
 */
#include "odometry/sensors/barometer_kf.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameter_checks.hpp"
#include "util/chi_squared.hpp"

namespace odometry {

namespace {

// Applied to P, Q and R alike, so it cancels in every gain.
constexpr double kVarianceScale = 100.0;
// Barometric altitudes closer than this to the newest stored one are not
// stored by the bias filter (s).
constexpr double kMinStoreInterval = 0.05;
// |S| at or below the smallest normal double gives a zero gain.
constexpr double kMinInnovationVariance = std::numeric_limits<double>::min();

double square(double x) { return x * x; }

// A filter's clock: starts at the first finite time and never moves back.
struct FilterClock {
    bool initialized = false;
    double last = 0;

    // The step to `time`, or 0 when the time is not finite or not newer.
    double advance(double time) {
        // E.g. times 10, 10.5 and 10.2 give steps 0, 0.5 and 0, and last stays 10.5 after the
        // third; the first finite time only starts the clock.
        if (!std::isfinite(time)) return 0;
        if (!initialized) last = time;
        initialized = true;
        const double dt = time - last;
        if (dt <= 0) return 0;
        last = time;
        return dt;
    }
};

bool finiteSample(const AltitudeSample& sample) {
    return std::isfinite(sample.time) && std::isfinite(sample.altitude) && std::isfinite(sample.variance);
}

// The optional outlier gate of reference altitudes: true when the update
// with innovation y, predicted variance HPHᵀ and scaled measurement variance
// R must be skipped.
bool gateRejects(const Parameters& parameters, double y, double HPHt, double R) {
    const double scale = parameters.odometry.barometerOutlierVarianceScale;
    // A non-positive or NaN scale turns the gate off; a NaN statistic fails the negated test and
    // rejects the update.
    if (!(scale > 0)) return false;
    return !(y * y / (HPHt + scale * R) <= util::chiSquared95[1]);
}

class BarometerBiasKfImpl : public BarometerBiasKf {
public:
    explicit BarometerBiasKfImpl(const Parameters& parameters)
        : parameters_(parameters),
          altitudes_(static_cast<std::size_t>(parameters.odometry.sampleSyncWindowSeconds / kMinStoreInterval) + 2),
          variance_(square(parameters.odometry.barometerInitialBiasStd) * kVarianceScale),
          processNoise_(square(parameters.odometry.barometerBiasProcessStd) * kVarianceScale) {}

    void predict(double time) final {
        const double dt = clock_.advance(time);
        if (dt > 0) variance_ += processNoise_ * dt * dt;
    }

    void addReferenceAltitude(const AltitudeSample& reference) final {
        if (!finiteSample(reference)) return;
        update(reference);
        hasReference_ = true;
        lastReference_ = reference;
    }

    void addBarometerAltitude(const AltitudeSample& altitude) final {
        if (!finiteSample(altitude)) return;
        // Also drops an altitude older than the newest stored one, since the difference is then
        // negative.
        if (count_ > 0 && altitude.time - newest().time < kMinStoreInterval) return;
        altitudes_[writeIndex_] = altitude;
        writeIndex_ = (writeIndex_ + 1) % altitudes_.size();
        if (count_ < altitudes_.size()) ++count_;
        // Until the first successful update, each stored altitude retries the last reference,
        // which may have arrived before any altitude near its time.
        if (!initialized_ && hasReference_) update(lastReference_);
    }

    bool removeBias(double& value) const final {
        if (!initialized_) return false;
        value -= bias_;
        return true;
    }

    bool isInitialized() const final { return initialized_; }

    BarometerFilterDebug debugState() const final {
        BarometerFilterDebug debug;
        debug.time = clock_.last;
        debug.referenceAltitude = hasReference_ ? lastReference_.altitude : 0.0f;
        debug.barometerAltitude = count_ > 0 ? newest().altitude : 0.0f;
        debug.correctedAltitude = static_cast<float>(double(debug.barometerAltitude) - bias_);
        return debug;
    }

private:
    const AltitudeSample& newest() const {
        return altitudes_[writeIndex_ == 0 ? altitudes_.size() - 1 : writeIndex_ - 1];
    }

    void update(const AltitudeSample& reference) {
        if (count_ == 0) return;
        // Oldest stored entry first, so the older of two equally near wins.
        const std::size_t capacity = altitudes_.size();
        // While the ring is not yet full, entries sit from index 0 in arrival order; once it is
        // full, writeIndex_ points at the oldest.
        const std::size_t oldest = count_ < capacity ? 0 : writeIndex_;
        const AltitudeSample* best = nullptr;
        double bestDistance = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const AltitudeSample& entry = altitudes_[(oldest + k) % capacity];
            const double distance = std::abs(entry.time - reference.time);
            if (!best || distance < bestDistance) {
                best = &entry;
                bestDistance = distance;
            }
        }
        // A reference with no stored altitude within the sync window changes nothing and leaves
        // the filter uninitialized.
        if (!best || bestDistance > parameters_.odometry.sampleSyncWindowSeconds) return;

        // Differences in single precision, as the altitudes are stored.
        const double difference = static_cast<double>(best->altitude - reference.altitude);
        if (!initialized_) {
            // The first match sets the bias, so its own innovation is 0 and it only shrinks the
            // variance.
            bias_ = difference;
            initialized_ = true;
        }
        const double R = (best->variance + reference.variance) * kVarianceScale;
        const double y = difference - bias_;
        if (gateRejects(parameters_, y, variance_, R)) return;
        const double S = variance_ + R;
        // E.g. variance 4 and R 1 give K = 0.8, so 80% of the innovation moves the bias and the
        // variance drops to 0.8.
        const double K = std::abs(S) > kMinInnovationVariance ? variance_ / S : 0.0;
        bias_ += K * y;
        variance_ -= K * variance_;
    }

    const Parameters& parameters_;
    bool initialized_ = false;
    FilterClock clock_;
    bool hasReference_ = false;
    AltitudeSample lastReference_;
    std::vector<AltitudeSample> altitudes_;
    std::size_t writeIndex_ = 0;
    std::size_t count_ = 0;
    double bias_ = 0;
    double variance_;
    double processNoise_;
};

class BarometerKfImpl : public BarometerKf {
public:
    explicit BarometerKfImpl(const Parameters& parameters) : parameters_(parameters) {
        const ParametersOdometry& p = parameters.odometry;
        P_ = Eigen::Vector2d(square(p.barometerInitialAltitudeStd), square(p.barometerInitialBiasStd)).asDiagonal();
        P_ *= kVarianceScale;
        Q_ = Eigen::Vector2d(square(p.barometerAltitudeProcessStd), square(p.barometerBiasProcessStd)) * kVarianceScale;
    }

    void predict(double time) final {
        const double dt = clock_.advance(time);
        // P += D Q Dᵀ with D = dt·I and Q diagonal.
        if (dt > 0) P_.diagonal() += Q_ * dt * dt;
    }

    void addReferenceAltitude(const AltitudeSample& reference) final {
        // References are ignored unless the bias filter is enabled in the parameters and predict
        // has run once.
        if (!parameters_.odometry.useBarometerBiasFilter || !clock_.initialized || !finiteSample(reference)) return;
        if (!referenceInitialized_) {
            // The first reference sets the altitude state directly, overriding an altitude already
            // taken from the barometer.
            x_(0) = reference.altitude;
            altitudeInitialized_ = true;
            referenceInitialized_ = true;
        }
        hasReference_ = true;
        lastReferenceAltitude_ = reference.altitude;
        const Eigen::RowVector2d H(1, 0);
        const double R = reference.variance * kVarianceScale;
        const double y = reference.altitude - x_(0);
        if (gateRejects(parameters_, y, H * P_ * H.transpose(), R)) return;
        update(H, R, y);
    }

    void addBarometerAltitude(const AltitudeSample& altitude) final {
        if (!clock_.initialized || !finiteSample(altitude)) return;
        if (!altitudeInitialized_) {
            x_(0) = altitude.altitude;
            altitudeInitialized_ = true;
        }
        hasBarometer_ = true;
        lastBarometerAltitude_ = altitude.altitude;
        if (!biasInitialized_ && hasReference_) {
            // The bias starts as the barometer altitude minus the last reference altitude, e.g.
            // 105 m against 100 m gives 5 m; before any reference it stays 0.
            x_(1) = altitude.altitude - lastReferenceAltitude_;
            biasInitialized_ = true;
        }
        const Eigen::RowVector2d H(1, 1);
        // H = [1 1]: a barometer altitude measures altitude plus bias.
        update(H, altitude.variance * kVarianceScale, altitude.altitude - (x_(1) + x_(0)));
    }

    bool altitude(double& out) const final {
        if (!altitudeInitialized_) return false;
        out = x_(0);
        return true;
    }

    // Usable as soon as an altitude exists, even while the bias is still its initial 0.
    bool removeBias(double& value) const final {
        if (!altitudeInitialized_) return false;
        value -= x_(1);
        return true;
    }

    // Includes the kVarianceScale factor carried in P.
    double altitudeVariance() const final { return P_(0, 0); }

    void setAltitude(double altitude) final {
        // Sets the altitude state only; P is left as it is.
        x_(0) = altitude;
        altitudeInitialized_ = true;
    }

    bool isInitialized() const final { return clock_.initialized; }

    BarometerFilterDebug debugState() const final {
        BarometerFilterDebug debug;
        debug.time = clock_.last;
        debug.referenceAltitude = hasReference_ ? static_cast<float>(lastReferenceAltitude_) : 0.0f;
        const double barometer = hasBarometer_ ? lastBarometerAltitude_ : 0.0;
        debug.barometerAltitude = static_cast<float>(barometer);
        debug.correctedAltitude = static_cast<float>(barometer - x_(1));
        return debug;
    }

private:
    void update(const Eigen::RowVector2d& H, double R, double y) {
        const Eigen::Vector2d PHt = P_ * H.transpose();
        const double S = H * PHt + R;
        // PHt / S gives the gain of both states from one scalar innovation; a zero gain leaves x
        // and P unchanged.
        const Eigen::Vector2d K =
            std::abs(S) > kMinInnovationVariance ? Eigen::Vector2d(PHt / S) : Eigen::Vector2d::Zero();
        x_ += K * y;
        // P − K·PHtᵀ equals (I − K H) P.
        P_ -= K * PHt.transpose();
    }

    const Parameters& parameters_;
    bool altitudeInitialized_ = false;
    bool referenceInitialized_ = false;
    bool biasInitialized_ = false;
    FilterClock clock_;
    bool hasReference_ = false;
    double lastReferenceAltitude_ = 0;
    bool hasBarometer_ = false;
    double lastBarometerAltitude_ = 0;
    Eigen::Vector2d x_ = Eigen::Vector2d::Zero();
    Eigen::Matrix2d P_;
    Eigen::Vector2d Q_;
};

}  // namespace

BarometerBiasKf::~BarometerBiasKf() = default;
BarometerKf::~BarometerKf() = default;

std::unique_ptr<BarometerBiasKf> BarometerBiasKf::build(const Parameters& parameters) {
    // The bias filter's ring size is derived from this window, so the window is checked before
    // construction.
    checkFiniteNonNegative("sampleSyncWindowSeconds", parameters.odometry.sampleSyncWindowSeconds);
    return std::make_unique<BarometerBiasKfImpl>(parameters);
}

std::unique_ptr<BarometerKf> BarometerKf::build(const Parameters& parameters) {
    return std::make_unique<BarometerKfImpl>(parameters);
}

}  // namespace odometry
