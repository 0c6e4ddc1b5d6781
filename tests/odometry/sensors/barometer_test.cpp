// Barometer processing and its two Kalman filters.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "odometry/debug/debug_publisher.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/barometer_kf.hpp"

namespace {

using odometry::AltitudeSample;

// The international standard atmosphere below 11 km.
double isaPressure(double h) { return 1013.25 * std::pow(1.0 - h / 44330.77, 1.0 / 0.19026667); }
double isaTemperature(double h) { return 288.15 - 0.0065 * h; }

odometry::BarometerSample pressureAt(double t, double pressure, odometry::Optional<double> temperature = {}) {
    odometry::BarometerSample sample;
    sample.time = t;
    sample.pressureHectopascals = pressure;
    sample.temperatureKelvins = temperature;
    return sample;
}

AltitudeSample altitudeAt(double t, float altitude, double variance) {
    AltitudeSample sample;
    sample.time = t;
    sample.altitude = altitude;
    sample.variance = variance;
    return sample;
}

// Keeps what the components publish.
struct RecordingPublisher : odometry::DebugPublisher {
    std::vector<Output> outputs;
    void publish(const std::function<void(Output&)>& fill) override {
        outputs.emplace_back();
        fill(outputs.back());
    }
    void publishMagnetometer(double, const float[3], const float[3]) override {}
    void publishPointCloud(int, const util::PointCloud*, const util::PointColors*, int) override {}
};

// The whole chain against the ISA: the true altitude h(t) stays flat for
// 2 s, then climbs and falls; pressure and temperature follow it; reference
// altitudes at 1 Hz carry a constant offset and 0.2 mm of noise. After the
// first pairing the calibrated altitude is h(t) + offset within a millimetre.
// A reference 5 m off at 32.5 s (too soon for the converter to recalibrate)
// reaches only the bias filter: its gate rejects it; without the gate the
// calibrated altitude goes astray.
class BarometerChain : public ::testing::TestWithParam<bool> {};

TEST_P(BarometerChain, FollowsTheTrueAltitudePlusTheReferenceOffset) {
    const bool gate = GetParam();
    odometry::Parameters parameters;
    parameters.odometry.barometerOutlierVarianceScale = gate ? 1.0 : -1.0;
    auto barometer = odometry::Barometer::build(parameters, false);
    const double offset = 37.5;
    std::mt19937 generator(5);
    std::normal_distribution<double> noise(0.0, 0.0002);
    auto h = [](double t) { return 120.0 + (t < 2.0 ? 0.0 : 4.0 * std::sin(0.2 * (t - 2.0)) + 0.3 * (t - 2.0)); };

    double worstAfterPairing = 0;
    int calibrated = 0;
    for (int k = 0; k <= 600; ++k) {
        const double t = 0.1 * k;
        odometry::SyncedSample sample;
        sample.imu.time = t;
        sample.barometer = pressureAt(t, isaPressure(h(t)), isaTemperature(h(t)));
        barometer->process(sample);
        if (k <= 5) {
            EXPECT_FALSE(sample.calibratedAltitude) << t;  // no reference yet
        }
        if (k > 6) {
            ASSERT_TRUE(sample.calibratedAltitude) << t;
            ++calibrated;
            EXPECT_EQ(sample.calibratedAltitude->variance, -1.0);
            worstAfterPairing =
                std::max(worstAfterPairing, std::abs(sample.calibratedAltitude->altitude - (h(t) + offset)));
        }
        if (k % 10 == 5) {
            const double reference = h(t) + offset + (k == 325 ? 5.0 : noise(generator));
            barometer->addReferenceAltitude(reference, t, -1.0, 0);
        }
    }
    EXPECT_EQ(calibrated, 594);
    EXPECT_TRUE(barometer->hasReference());
    if (gate) {
        EXPECT_LT(worstAfterPairing, 1e-3);
    } else {
        EXPECT_GT(worstAfterPairing, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Barometer, BarometerChain, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "GateOn" : "GateOff"; });

TEST(BarometerState, CalibratesOnlyWithAPressureSampleWithinTheWindow) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    EXPECT_FALSE(state->addSample(pressureAt(0.0, 1000.0)));
    state->addReferenceAltitude(50.0, 1.3);  // 1.3 s after the only sample
    EXPECT_FALSE(state->isCalibrated());
    EXPECT_FALSE(state->addSample(pressureAt(2.6, 1000.0)));       // 1.3 s after the reference
    const auto first = state->addSample(pressureAt(2.4, 1000.0));  // 1.1 s after: calibrates
    ASSERT_TRUE(first);
    EXPECT_EQ(first->altitude, 50.0f);
    EXPECT_EQ(first->variance, 0.0);

    // Equal times calibrate at the reference altitude whatever the pressure.
    auto equal = odometry::BarometerState::build(parameters);
    equal->addReferenceAltitude(123.456, 7.0);
    const auto at = equal->addSample(pressureAt(7.0, 876.5));
    ASSERT_TRUE(at);
    EXPECT_EQ(at->altitude, static_cast<float>(123.456));
}

TEST(BarometerState, RecalibratesAtMostEveryFiveSecondsWithAFreshSample) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    state->addSample(pressureAt(10.0, 1000.0));
    state->addReferenceAltitude(0.0, 10.0);
    ASSERT_TRUE(state->isCalibrated());
    state->addReferenceAltitude(100.0, 12.0);  // ignored
    state->addReferenceAltitude(100.0, 15.0);  // ignored: 5.0 s is not more than 5 s
    EXPECT_NEAR(state->addSample(pressureAt(15.0, 1000.0))->altitude, 0.0f, 1e-4);
    // 15.1 is pending and the sample at 15.0 lies within 1.2 s: at once.
    state->addReferenceAltitude(200.0, 15.1);
    EXPECT_NEAR(state->addSample(pressureAt(15.2, 1000.0))->altitude, 200.0f, 1e-4);

    // A reference with no pressure sample within 1.2 s waits for the next
    // one; the sample used by the previous calibration is never reused.
    state->addReferenceAltitude(300.0, 20.3);
    EXPECT_NEAR(state->addSample(pressureAt(21.0, 1000.0))->altitude, 300.0f, 1e-4);

    // reset: uncalibrated until the next reference meets a fresh sample.
    state->reset();
    EXPECT_FALSE(state->addSample(pressureAt(22.0, 1000.0)));
    state->addReferenceAltitude(400.0, 22.0);
    EXPECT_TRUE(state->isCalibrated());
}

TEST(BarometerState, ScaleHeightComesFromTheCalibrationTemperature) {
    odometry::Parameters parameters;
    for (const auto& [temperature, scale] :
        std::vector<std::pair<odometry::Optional<double>, double>>{{{}, 44330.76923076923}, {300.0, 300.0 / 0.0065}}) {
        auto state = odometry::BarometerState::build(parameters);
        state->addSample(pressureAt(0.0, 1000.0, temperature));
        state->addReferenceAltitude(0.0, 0.0);
        // A later temperature does not change the scale.
        const auto altitude = state->addSample(pressureAt(1.0, 990.0, 250.0));
        ASSERT_TRUE(altitude);
        EXPECT_NEAR(altitude->altitude, (1.0 - std::pow(0.99, 0.19026666907849246)) * scale, 1e-3);
    }
}

TEST(BarometerState, PublishesTheStandardAltitudeAndSkipsUnusablePressures) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    RecordingPublisher publisher;
    state->setDebugPublisher(&publisher);
    state->addSample(pressureAt(3.0, 1013.25));
    ASSERT_EQ(publisher.outputs.size(), 1u);
    ASSERT_TRUE(publisher.outputs[0].rawAltitude);
    EXPECT_EQ(publisher.outputs[0].rawAltitude->altitude, 0.0f);
    EXPECT_EQ(publisher.outputs[0].rawAltitude->time, 3.0);

    state->addReferenceAltitude(10.0, 3.0);
    EXPECT_FALSE(state->addSample(pressureAt(3.1, NAN)));
    EXPECT_FALSE(state->addSample(pressureAt(3.1, -5.0)));
    EXPECT_EQ(publisher.outputs.size(), 1u);
    EXPECT_NEAR(state->addSample(pressureAt(3.2, 1013.25))->altitude, 10.0f, 1e-4);
}

TEST(BarometerBiasKf, RingHoldsTwentyFiveAltitudesAtLeastFiftyMillisecondsApart) {
    odometry::Parameters parameters;
    auto filter = odometry::BarometerBiasKf::build(parameters);
    // 30 altitudes every 0.1 s: the ring keeps the newest 25 (0.5 s on).
    for (int i = 0; i < 30; ++i) filter->addBarometerAltitude(altitudeAt(0.1 * i, float(10 * i), 1e-4));
    filter->addReferenceAltitude(altitudeAt(0.0, 0.0f, 1e-3));
    double value = 0;
    ASSERT_TRUE(filter->removeBias(value));
    EXPECT_NEAR(value, -50.0, 1e-4);  // paired with the altitude at 0.5 s

    // Every 0.02 s only every third is stored (0.06 s apart).
    auto dense = odometry::BarometerBiasKf::build(parameters);
    for (int i = 0; i < 10; ++i) dense->addBarometerAltitude(altitudeAt(0.02 * i, float(i), 1e-4));
    EXPECT_EQ(dense->debugState().barometerAltitude, 9.0f);
    dense->addReferenceAltitude(altitudeAt(0.14, 0.0f, 1e-3));  // stored: 0, 0.06, 0.12, 0.18
    value = 0;
    ASSERT_TRUE(dense->removeBias(value));
    EXPECT_NEAR(value, -6.0, 1e-4);  // paired with 0.12
}

TEST(BarometerBiasKf, PairsWithTheNearestStoredAltitudeTheOlderOnATie) {
    odometry::Parameters parameters;
    auto filter = odometry::BarometerBiasKf::build(parameters);
    double value = 0;
    EXPECT_FALSE(filter->removeBias(value));
    EXPECT_EQ(value, 0.0);
    // A reference with nothing within the window is kept and retried.
    filter->addBarometerAltitude(altitudeAt(0.0, 100.0f, 1e-4));
    filter->addReferenceAltitude(altitudeAt(5.0, 40.0f, 1e-3));
    EXPECT_FALSE(filter->isInitialized());
    filter->addBarometerAltitude(altitudeAt(3.7, 101.0f, 1e-4));  // 1.3 s away
    EXPECT_FALSE(filter->isInitialized());
    filter->addBarometerAltitude(altitudeAt(4.0, 102.0f, 1e-4));  // within 1.2 s: innovation 0
    ASSERT_TRUE(filter->isInitialized());
    value = 0;
    filter->removeBias(value);
    EXPECT_EQ(value, -62.0);

    auto tie = odometry::BarometerBiasKf::build(parameters);
    tie->addBarometerAltitude(altitudeAt(1.0, 10.0f, 1e-4));
    tie->addBarometerAltitude(altitudeAt(2.0, 20.0f, 1e-4));
    tie->addReferenceAltitude(altitudeAt(1.5, 0.0f, 1e-3));
    value = 0;
    tie->removeBias(value);
    EXPECT_EQ(value, -10.0);
}

TEST(BarometerBiasKf, GateRejectsLargeInnovationsOnly) {
    odometry::Parameters parameters;
    parameters.odometry.barometerOutlierVarianceScale = 1.0;
    auto filter = odometry::BarometerBiasKf::build(parameters);
    // Scaled R = (0.0005 + 0.0005) · 100 = 0.1. Initialisation leaves
    // P = 1 − 1/1.1 = 1/11; a prediction over √(10/11) s brings it to 1.
    filter->predict(0.0);
    filter->addBarometerAltitude(altitudeAt(0.0, 10.0f, 0.0005));
    filter->addReferenceAltitude(altitudeAt(0.0, 0.0f, 0.0005));
    filter->predict(std::sqrt(10.0 / 11.0));
    double bias = 0;
    filter->removeBias(bias);
    ASSERT_EQ(bias, -10.0);

    filter->addReferenceAltitude(altitudeAt(0.0, -2.2f, 0.0005));  // y² / 1.1 = 4.4 > 3.84: rejected
    bias = 0;
    filter->removeBias(bias);
    EXPECT_EQ(bias, -10.0);
    filter->addReferenceAltitude(altitudeAt(0.0, -2.0f, 0.0005));  // 3.64: accepted
    bias = 0;
    filter->removeBias(bias);
    EXPECT_NEAR(bias, -(10.0 + 2.0 / 1.1), 1e-5);
}

TEST(BarometerBiasKf, AnEarlierPredictionNeitherMovesTheClockNorAddsNoise) {
    odometry::Parameters parameters;
    auto once = odometry::BarometerBiasKf::build(parameters);
    auto backAndForth = odometry::BarometerBiasKf::build(parameters);
    for (auto* filter : {once.get(), backAndForth.get()}) {
        filter->predict(0.0);
        filter->addBarometerAltitude(altitudeAt(0.0, 10.0f, 0.0005));
        filter->addReferenceAltitude(altitudeAt(0.0, 0.0f, 0.0005));
    }
    once->predict(2.0);
    backAndForth->predict(2.0);
    backAndForth->predict(1.0);
    backAndForth->predict(2.0);
    EXPECT_EQ(backAndForth->debugState().time, 2.0);
    // Equal variances show as equal responses to the same reference.
    for (auto* filter : {once.get(), backAndForth.get()}) filter->addReferenceAltitude(altitudeAt(2.0, 1.0f, 0.0005));
    double a = 0, b = 0;
    once->removeBias(a);
    backAndForth->removeBias(b);
    EXPECT_EQ(a, b);
}

TEST(BarometerBiasKf, RefusesANegativeWindow) {
    odometry::Parameters parameters;
    parameters.odometry.sampleSyncWindowSeconds = -0.1;
    EXPECT_THROW(odometry::BarometerBiasKf::build(parameters), std::invalid_argument);
    parameters.odometry.sampleSyncWindowSeconds = 0.0;
    EXPECT_NO_THROW(odometry::BarometerBiasKf::build(parameters));
}

TEST(BarometerKf, FirstReferenceResetsTheAltitudeAndTheNextBarometerSetsTheBias) {
    odometry::Parameters parameters;
    auto filter = odometry::BarometerKf::build(parameters);
    filter->addBarometerAltitude(altitudeAt(0.0, 100.0f, 1e-4));  // before any prediction: ignored
    double altitude = 0;
    EXPECT_FALSE(filter->altitude(altitude));
    EXPECT_FALSE(filter->isInitialized());

    filter->predict(0.0);
    filter->addBarometerAltitude(altitudeAt(0.0, 100.0f, 1e-4));
    ASSERT_TRUE(filter->altitude(altitude));
    EXPECT_NEAR(altitude, 100.0, 1e-6);
    filter->addReferenceAltitude(altitudeAt(0.0, 50.0f, 1e-3));
    filter->altitude(altitude);
    EXPECT_EQ(altitude, 50.0);  // innovation 0
    filter->addBarometerAltitude(altitudeAt(0.1, 101.0f, 1e-4));
    double value = 101.0;
    ASSERT_TRUE(filter->removeBias(value));
    EXPECT_NEAR(value, 50.0, 1e-9);  // x1 = 51 and the innovation is 0
    EXPECT_EQ(filter->debugState().referenceAltitude, 50.0f);
    EXPECT_EQ(filter->debugState().barometerAltitude, 101.0f);

    // Variances carry the factor 100 and grow by dt² per second².
    auto fresh = odometry::BarometerKf::build(parameters);
    EXPECT_EQ(fresh->altitudeVariance(), 1e10);
    fresh->predict(1.0);
    fresh->predict(3.0);
    EXPECT_EQ(fresh->altitudeVariance(), 1e10 + 400.0);
}

TEST(Barometer, ResetStartsTheCalibrationOverAndClearsTheReference) {
    odometry::Parameters parameters;
    auto barometer = odometry::Barometer::build(parameters, false);
    EXPECT_FALSE(barometer->hasReference());
    for (int k = 0; k < 5; ++k) {
        odometry::SyncedSample sample;
        sample.imu.time = 0.1 * k;
        sample.barometer = pressureAt(0.1 * k, 1000.0);
        barometer->process(sample);
        barometer->addReferenceAltitude(10.0, 0.1 * k, -1.0, 0);
    }
    EXPECT_TRUE(barometer->hasReference());
    ASSERT_TRUE(barometer->lastAltitude());

    barometer->reset();
    EXPECT_FALSE(barometer->hasReference());
    odometry::SyncedSample after;
    after.imu.time = 1.0;
    after.barometer = pressureAt(1.0, 1000.0);
    barometer->process(after);
    EXPECT_FALSE(after.calibratedAltitude);  // the converter waits for a new reference
    barometer->addReferenceAltitude(20.0, 1.0, -1.0, 0);
    EXPECT_TRUE(barometer->hasReference());
    odometry::SyncedSample next;
    next.imu.time = 1.1;
    next.barometer = pressureAt(1.1, 1000.0);
    barometer->process(next);
    ASSERT_TRUE(next.calibratedAltitude);
    EXPECT_NEAR(next.calibratedAltitude->altitude, 20.0f, 1e-4);
}

TEST(Barometer, AltitudeInputPassesWhereNoBarometerSampleIsConverted) {
    odometry::Parameters parameters;
    parameters.odometry.useBarometerBiasFilter = false;
    parameters.odometry.useBarometer = false;
    auto plain = odometry::Barometer::build(parameters, false);
    odometry::SyncedSample sample;
    sample.imu.time = 1.0;
    sample.altitude = altitudeAt(0.9, 42.0f, 0.0);
    sample.barometer = pressureAt(1.0, 1000.0);  // no converter: ignored
    plain->process(sample);
    ASSERT_TRUE(sample.calibratedAltitude);
    EXPECT_EQ(sample.calibratedAltitude->altitude, 42.0f);
    EXPECT_EQ(sample.calibratedAltitude->variance, 0.0);
    EXPECT_FALSE(plain->lastAltitude());

    // With the converter present but uncalibrated, a step with both inputs
    // produces nothing.
    odometry::Parameters defaults;
    auto barometer = odometry::Barometer::build(defaults, false);
    odometry::SyncedSample both;
    both.imu.time = 1.0;
    both.altitude = altitudeAt(0.9, 42.0f, 0.0);
    both.barometer = pressureAt(1.0, 1000.0);
    barometer->process(both);
    EXPECT_FALSE(both.calibratedAltitude);
}

// A non-finite altitude input never becomes a calibrated altitude (the back
// end applies it to the filter ungated), with or without the bias filter;
// a non-finite reference altitude does not calibrate the converter.
TEST(Barometer, NonFiniteAltitudesAndReferencesAreIgnored) {
    for (const bool biasFilter : {false, true}) {
        SCOPED_TRACE(biasFilter);
        odometry::Parameters parameters;
        parameters.odometry.useBarometer = false;
        parameters.odometry.useBarometerBiasFilter = biasFilter;
        auto barometer = odometry::Barometer::build(parameters, false);
        odometry::SyncedSample first;
        first.imu.time = 1.0;
        first.altitude = altitudeAt(1.0, 50.0f, 0.0);
        barometer->process(first);
        barometer->addReferenceAltitude(40.0, 1.0, -1.0, 0);

        odometry::SyncedSample bad;
        bad.imu.time = 1.1;
        bad.altitude = altitudeAt(1.1, NAN, 0.0);
        barometer->process(bad);
        EXPECT_FALSE(bad.calibratedAltitude);

        odometry::SyncedSample good;
        good.imu.time = 1.2;
        good.altitude = altitudeAt(1.2, 51.0f, 0.0);
        barometer->process(good);
        ASSERT_TRUE(good.calibratedAltitude);
        EXPECT_NEAR(good.calibratedAltitude->altitude, biasFilter ? 41.0f : 51.0f, 1e-4);
    }

    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    state->addReferenceAltitude(NAN, 0.0);
    EXPECT_FALSE(state->addSample(pressureAt(0.0, 1000.0)));
    EXPECT_FALSE(state->isCalibrated());
    state->addReferenceAltitude(10.0, 1.0);
    const odometry::Optional<AltitudeSample> altitude = state->addSample(pressureAt(1.0, 1000.0));
    ASSERT_TRUE(altitude);
    EXPECT_EQ(altitude->altitude, 10.0f);
}

TEST(Barometer, KalmanFilterFillsTheFilteredAltitude) {
    odometry::Parameters parameters;
    parameters.odometry.useBarometer = false;
    auto barometer = odometry::Barometer::build(parameters, true);
    RecordingPublisher publisher;
    barometer->setDebugPublisher(&publisher);
    odometry::SyncedSample sample;
    sample.imu.time = 1.0;
    sample.altitude = altitudeAt(1.0, 80.0f, 0.0);
    barometer->process(sample);
    ASSERT_TRUE(sample.filteredAltitude);
    EXPECT_NEAR(sample.filteredAltitude->altitude, 80.0f, 1e-4);
    EXPECT_GT(sample.filteredAltitude->variance, 0.0);
    // The step altitude and the filter state were published.
    ASSERT_EQ(publisher.outputs.size(), 2u);
    EXPECT_TRUE(publisher.outputs[0].barometerAltitude);
    EXPECT_TRUE(publisher.outputs[1].rawAltitude);
}

}  // namespace
