/*
 * Checks the visual-update track order that TrackSampler produces against an independent replay of
 * a weighted draw without replacement. Each case sets a sampling method and feedback options on a
 * fixed five-track scene and states the expected per-feature weights by hand. The sampler, seeded
 * with the same value, must then yield exactly the replayed order. Method 0 must match a plain
 * shuffle, and tracks holding point slots must lead the drawn order. initialize plus sampleNext
 * must draw with a generator seeded from randomSeed, and an unknown method must fail with a fixed
 * message.
 */
#include "odometry/visual_update/track_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "common/error_text.hpp"
#include "tracker/records/shuffle.hpp"

namespace {

using odometry::TrackObservation;
using tracker::Feature;

// Independent replay of the weighted draw without replacement: u from two
// 32-bit draws a, b as ((b << 21) | (a >> 11)) 2^-53, the first entry whose
// running weight exceeds u * total.
std::vector<std::uint64_t> referenceOrder(
    std::vector<double> weights, std::vector<std::uint64_t> list, std::mt19937& generator) {
    // total shrinks as entries are drawn; the draw stops once total is at most 1e-6 or no entries
    // remain.
    double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::size_t remaining = weights.size();
    std::vector<std::uint64_t> out;
    while (remaining > 0 && total > 1e-6) {
        // Two draws per pick, in this order, so the generator advances exactly as the sampler's
        // must for the orders to agree.
        const std::uint64_t a = generator(), b = generator();
        // a >> 11 gives 21 bits and b << 21 the upper 32, a 53-bit integer; times 2^-53 this is u
        // in [0, 1). E.g. total 3 and u 0.5 give a target of 1.5.
        const double target = std::ldexp(static_cast<double>((b << 21) | (a >> 11)), -53) * total;
        double sum = 0;
        std::size_t index = 0;
        // Scans only the undrawn entries; with weights {1, 0, 2} and target 1.5 the running sums
        // are 1, 1, 3, so index 2 is picked.
        for (std::size_t i = 0; i < remaining; ++i) {
            sum += weights[i];
            if (target < sum) {
                index = i;
                break;
            }
        }
        // Picking a zero weight ends the draw, so zero-weight entries never enter the order.
        if (weights[index] == 0) break;
        total -= weights[index];
        // The drawn entry is swapped to the end of the live range, which reorders the remaining
        // entries exactly as the sampler is expected to.
        std::swap(list[index], list[remaining - 1]);
        std::swap(weights[index], weights[remaining - 1]);
        --remaining;
        // Appended at draw time, so out is in draw order.
        out.push_back(list[remaining]);
    }
    return out;
}

// Three trail frames (store index 2 oldest) and five tracks:
//  1 stereo, frames 2, 1, 0, pixel steps (3, 4) and (2, 0): motion 9;
//  2 mono, frames 2, 1, 0, never moves: motion 0;
//  3 mono, frames 1, 0, step (1, 0): motion 1;
//  4 stereo, only in frame 0: motion 0, age 0;
//  5 stereo, frames 2, 1, 0, steps (10, 0) and (0, 10): motion 20, with a
//    stereo point of depth 2 in frame 0.
struct SamplerScene {
    odometry::Parameters parameters;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKF> ekf;
    std::vector<Feature> features;
    // Track id to map point; read by the flat method under feedback modes 3 and 4.
    std::unordered_map<int, int> trackToMapPoint;
    // Keyed by track id; these tracks must come first in the order.
    std::map<int, int> pointSlots;
    util::Optional<double> reference;

    void add(int index, int id, bool stereo, double x, double y) {
        TrackObservation o;
        o.cameraIndex[0] = 0;
        // -1 marks a mono observation.
        o.cameraIndex[1] = stereo ? 1 : -1;
        o.views[0].pixel = Eigen::Vector2d(x, y);
        store->observationsAt(index)[id] = o;
    }

    void build() {
        store = odometry::TrackStore::build(parameters);
        // After two pushes the store holds three frames, with index 2 the oldest.
        store->pushFrame(1, 0.1, 0.1);
        store->pushFrame(2, 0.2, 0.2);
        const double pixels[5][3][2] = {{{10, 10}, {13, 14}, {15, 14}}, {{7, 7}, {7, 7}, {7, 7}},
            {{0, 0}, {5, 5}, {6, 5}}, {{0, 0}, {0, 0}, {1, 1}}, {{0, 0}, {10, 0}, {10, 10}}};
        const int firstFrame[5] = {2, 2, 1, 0, 2};
        const bool stereo[5] = {true, false, false, true, true};
        for (int t = 0; t < 5; ++t) {
            // Frame f takes pixel row 2 - f, so frame 2 reads row 0 and frame 0 reads row 2. Track
            // 1's steps are then (3, 4) and (2, 0), and its expected motion of 9 matches |3| + |4|
            // + |2|.
            for (int f = firstFrame[t]; f >= 0; --f) add(f, t + 1, stereo[t], pixels[t][2 - f][0], pixels[t][2 - f][1]);
            Feature feature;
            feature.id = t + 1;
            feature.cameraIndex[0] = 0;
            feature.status[0] = Feature::TRACKED;
            feature.cameraIndex[1] = 1;
            // Mono features still name camera 1, but with status LOST.
            feature.status[1] = stereo[t] ? Feature::TRACKED : Feature::LOST;
            features.push_back(feature);
        }
        // Inverse depth 0.5, i.e. depth 2, which the depth-weighted case reads.
        store->observationsAt(0)[5].stereoPoint = Eigen::Vector3d(0, 0, 0.5);
        // Trail pose 0 is 1 m from the current pose, trail pose 1 4 m: the
        // distance table is [0, 1, 2, 0, ...].
        ekf = odometry::EKF::build(parameters);
        Eigen::VectorXd x = ekf->state();
        // Trail poses 0 and 1 lie 1 m and 4 m from the current pose.
        x.segment<3>(ekf->stateIndex().positionIndex(0)) = Eigen::Vector3d(1, 0, 0);
        x.segment<3>(ekf->stateIndex().positionIndex(1)) = Eigen::Vector3d(0, 4, 0);
        ekf->setState(x);
    }

    std::vector<std::uint64_t> order(std::uint32_t seed) {
        // Indices into features; the call rewrites them into the draw order.
        std::vector<std::uint64_t> order = {0, 1, 2, 3, 4};
        std::mt19937 generator(seed);
        // A new sampler per call, so nothing carries over between seeds.
        const auto sampler = odometry::TrackSampler::build(parameters);
        sampler->computeVisualUpdateTrackOrder(
            *ekf, *store, features, trackToMapPoint, pointSlots, reference, generator, order);
        return order;
    }
};

std::vector<double> asDouble(const std::vector<float>& weights) { return {weights.begin(), weights.end()}; }

TEST(TrackSampler, ShuffleOnlyWithMethodZero) {
    SamplerScene s;
    s.parameters.odometry.trackSamplingMethod = 0;
    s.build();
    for (std::uint32_t seed : {0u, 5u, 77u}) {
        std::vector<std::uint64_t> expected = {0, 1, 2, 3, 4};
        std::mt19937 generator(seed);
        // Method 0 must use the generator exactly as shuffleFromBack does.
        tracker::shuffleFromBack(expected, generator);
        EXPECT_EQ(s.order(seed), expected) << "seed " << seed;
    }
}

struct WeightCase {
    const char* name;
    int method;
    int feedbackMode;
    bool limitStereoDistance;
    bool depthWeighted;
    util::Optional<double> reference;
    float minReference;
    std::vector<float> weights;  // expected weight of features 0..4
};

class TrackSamplerWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(TrackSamplerWeights, DrawOrderReplaysTheWeightedDraw) {
    const WeightCase& c = GetParam();
    SamplerScene s;
    s.parameters.odometry.trackSamplingMethod = c.method;
    s.parameters.slam.slamFeedbackMode = c.feedbackMode;
    s.parameters.odometry.limitStereoDistance = c.limitStereoDistance;
    s.parameters.tracker.depthWeightedTrackSampling = c.depthWeighted;
    s.parameters.odometry.trackSamplingMinReference = c.minReference;
    s.reference = c.reference;
    // Tracks 3 and 5, at feature indices 2 and 4, are the map-point tracks.
    s.trackToMapPoint = {{3, 0}, {5, 1}};
    s.build();
    for (std::uint32_t seed : {1u, 2u, 3u, 40u}) {
        std::mt19937 generator(seed);
        // Seeded like order(seed), so the sampler must reproduce this exact sequence.
        const std::vector<std::uint64_t> expected = referenceOrder(asDouble(c.weights), {0, 1, 2, 3, 4}, generator);
        EXPECT_EQ(s.order(seed), expected) << "seed " << seed;
        for (std::size_t k = 0; k < c.weights.size(); ++k) {
            const bool drawn = std::count(expected.begin(), expected.end(), k) > 0;
            EXPECT_EQ(drawn, c.weights[k] > 0) << "weight-0 tracks are dropped, the others drawn";
        }
    }
}

constexpr float kMono = 0.05f;

// In the baseline cases, tracks 1, 2 and 5 reach frame 2 (table value 2), track 3 only frame 1
// (value 1) and track 4 only frame 0 (value 0). In the gate case, 3.5 keeps base 2 (4 > 3.5) and
// drops base 1.
INSTANTIATE_TEST_SUITE_P(Methods, TrackSamplerWeights,
    ::testing::Values(
        // Image motion, mono tracks scaled by monoTrackSamplingWeight.
        WeightCase{"motion", 1, 2, false, false, {}, 50, {9, kMono * 0, kMono * 1, 0, 20}},
        // limitStereoDistance: no mono factor.
        WeightCase{"motionLimitStereo", 1, 2, true, false, {}, 50, {9, 0, 1, 0, 20}},
        // Baseline: sqrt of the distance to the oldest frame's pose.
        WeightCase{"baseline", 2, 2, false, false, {}, 50, {2, kMono * 2, kMono * 1, 0, 2}},
        // A reference below trackSamplingMinReference leaves the gate off.
        WeightCase{"baselineSmallReference", 2, 2, false, false, 30.0, 50, {2, kMono * 2, kMono * 1, 0, 2}},
        // ratio * reference = 3.5 > base^2 drops the tracks of base 1.
        WeightCase{"baselineGate", 2, 2, false, false, 35.0, 10, {2, kMono * 2, 0, 0, 2}},
        // 6 > 4: every track is dropped.
        WeightCase{"baselineGateAll", 2, 2, false, false, 60.0, 50, {0, 0, 0, 0, 0}},
        // Flat, map-point tracks (3 and 5) ten times heavier.
        WeightCase{"flatMapPoints", 3, 3, false, false, {}, 50, {1, kMono, kMono * 10, 1, 10}},
        WeightCase{"flatMapPointsMode4", 3, 4, false, false, {}, 50, {1, kMono, kMono * 10, 1, 10}},
        WeightCase{"flatOtherMode", 3, 2, false, false, {}, 50, {1, kMono, kMono, 1, 1}},
        // Depth weighting: track 5 has a depth (divisor 20), the rest 0.1.
        WeightCase{"flatDepth", 3, 2, false, true, {}, 50, {10, kMono / 0.1f, kMono / 0.1f, 10, 1 / 20.0f}}),
    [](const ::testing::TestParamInfo<WeightCase>& info) { return std::string(info.param.name); });

TEST(TrackSampler, PointSlotTracksComeFirstInDrawnOrder) {
    SamplerScene s;
    s.parameters.odometry.trackSamplingMethod = 3;
    s.build();
    // Keys are track ids 2 and 4, i.e. the features at indices 1 and 3.
    s.pointSlots = {{2, 0}, {4, 1}};  // features 1 and 3
    for (std::uint32_t seed : {1u, 9u, 12u}) {
        std::mt19937 generator(seed);
        // The flat-method weights without the map-point boost, as trackToMapPoint is empty here.
        const std::vector<std::uint64_t> drawn = referenceOrder({1, kMono, kMono, 1, 1}, {0, 1, 2, 3, 4}, generator);
        const std::vector<std::uint64_t> order = s.order(seed);
        ASSERT_EQ(order.size(), drawn.size());
        std::vector<std::uint64_t> slotted;
        for (std::uint64_t k : drawn) {
            if (k == 1 || k == 3) slotted.push_back(k);
        }
        // The two slotted features lead, in the order they were drawn; the rest follow as a
        // permutation of the draw.
        EXPECT_EQ(std::vector<std::uint64_t>(order.begin(), order.begin() + 2), slotted);
        EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), drawn.begin()));
    }
}

TEST(TrackSampler, InitializeAndSampleNextDrawWithTheSamplersOwnGenerator) {
    odometry::Parameters parameters;
    parameters.odometry.randomSeed = 321;
    const auto ekf = odometry::EKF::build(parameters);
    std::vector<Feature> features(6);
    const std::vector<float> weights = {0.5f, 3, 0, 1, 2, 0.25f};
    for (int i = 0; i < 6; ++i) features[static_cast<std::size_t>(i)].id = i;
    const auto sampler = odometry::TrackSampler::build(parameters);
    std::vector<double> seenDistances;
    sampler->initialize(
        [&](const Feature& f, const std::vector<double>& distances) {
            seenDistances = distances;
            return weights[static_cast<std::size_t>(f.id)];
        },
        *ekf, features, {5, 4, 3, 2, 1, 0});
    EXPECT_EQ(seenDistances.size(), static_cast<std::size_t>(ekf->camPoseCount() + 1)) << "distances always built";

    // Seeded with randomSeed's value: the sampler's own generator must match a new one seeded 321.
    std::mt19937 generator(321);
    const std::vector<std::uint64_t> expected = referenceOrder({0.25, 2, 1, 0, 3, 0.5}, {5, 4, 3, 2, 1, 0}, generator);
    std::vector<std::uint64_t> drawn;
    std::uint64_t value = 0;
    while (sampler->sampleNext(value)) drawn.push_back(value);
    EXPECT_EQ(drawn, expected);
    // Six candidates, one of weight 0, give five draws.
    EXPECT_EQ(drawn.size(), 5u) << "the weight-0 candidate is never drawn";
    EXPECT_FALSE(sampler->sampleNext(value));
}

TEST(TrackSampler, InvalidScoringMethod) {
    SamplerScene s;
    s.parameters.odometry.trackSamplingMethod = 5;
    s.build();
    // Method 5 is not a known scoring method and must raise exactly this error text.
    EXPECT_EQ(test::errorText([&] { s.order(0); }), "Quorvane error: invalid scoring method");
}

}  // namespace
