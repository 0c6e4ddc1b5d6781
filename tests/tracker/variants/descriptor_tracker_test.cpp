// The descriptor tracker on synthetic feature lists (ids, ages, culling,
// rejections, stereo, the input guard) and on real images with OpenCV's ORB
// features (temporal matches against Lucas-Kanade flow, stereo matches
// against the ground-truth disparity of the aloe pair).
#include "tracker/variants/descriptor_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "common/test_images.hpp"

namespace {

using tracker::DescriptorTracker;
using tracker::Feature;
using tracker::OrbDescriptorFeature;
using FeatureLists = std::vector<std::vector<OrbDescriptorFeature>>;

// Configured frame sets of `cameras` pinhole cameras side by side (camera i
// at x = i * baseline, axes aligned: a rectified rig).
class Rig {
public:
    // Builds one calibration entry per camera and one pinhole model that every frame of every
    // camera shares, so all cameras here have the same focal length and image size.
    Rig(std::size_t cameras, int width, int height, double focal = 500, double baseline = 0.1)
        : width_(width), height_(height), calibration_(cameras), camera_(test::pinhole(width, height, focal)) {
        for (std::size_t i = 0; i < cameras; ++i) {
            // Only the x translation of each IMU-to-camera transform is set: with baseline 0.1,
            // camera 1 gets -0.1 and camera 2 gets -0.2, while camera 0 stays at the origin.
            calibration_.imuToCamera[i](0, 3) = -baseline * static_cast<double>(i);
        }
    }

    // ORB or FREAK feature lists, one per camera.
    template <typename InputFeature = OrbDescriptorFeature>
    const std::vector<const tracker::Frame*>& frames(const std::vector<std::vector<InputFeature>>& features) {
        // A new frame set is made on every call and frames_ is cleared below, so the list returned
        // by an earlier call is rebuilt by the next one.
        set_ = std::make_unique<tracker::FrameSet>();
        // One gray image spec per feature list, so the number of frames always equals the number
        // of lists passed in.
        std::vector<test::FrameSpec> specs(features.size(), test::gray(width_, height_));
        // The set is filled from the input before the calibration configures it, and the
        // configuration reads `parameters` at that moment, so tests must change `parameters`
        // before calling frames().
        set_->setFromInputFrameSet(input_.build(specs), config_);
        calibration_.configure(*config_, *set_, parameters);
        frames_.clear();
        for (std::size_t i = 0; i < features.size(); ++i) {
            set_->frames[i]->camera = camera_;
            // Chosen at compile time: ORB lists go to orbFeatures, and any other feature type is
            // stored as FREAK features.
            if constexpr (std::is_same_v<InputFeature, OrbDescriptorFeature>) {
                set_->frames[i]->orbFeatures = features[i];
            } else {
                set_->frames[i]->freakFeatures = features[i];
            }
            frames_.push_back(set_->frames[i].get());
        }
        return frames_;
    }

    // Public so that each test can adjust tracker settings before it builds a DescriptorTracker
    // from them.
    odometry::Parameters parameters;

private:
    int width_;
    int height_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
    test::Calibration calibration_;
    std::shared_ptr<const tracker::Camera> camera_;
    std::unique_ptr<tracker::FrameSet> set_;
    std::vector<const tracker::Frame*> frames_;
};

// The predictor of a still camera: every point stays where it is; `shift`
// is added to points predicted into another camera.
tracker::FlowPredictor still(Feature::Point shift = {0, 0}) {
    // The two integer arguments decide whether the shift applies: only when both are 0 are points
    // moved, and every other pair copies the input unchanged.
    return [shift](const std::vector<Feature::Point>& points, const std::vector<std::int32_t>&, const tracker::Frame*,
               const tracker::Frame*, int a, int b, std::vector<Feature::Point>& out) {
        // Assigning the whole input first keeps the output the same size as the input, one
        // predicted point per point, which the tracker requires.
        out = points;
        if (a == 0 && b == 0) {
            for (Feature::Point& p : out) p = {p.x + shift.x, p.y + shift.y};
        }
    };
}

// Each call draws 32 or more values from `rng`, so reordering calls changes every later
// descriptor; each test seeds its own generator to stay reproducible.
OrbDescriptorFeature feature(float x, float y, std::mt19937& rng) {
    OrbDescriptorFeature f;
    f.x = x;
    f.y = y;
    // Only the low byte of each 32-bit draw is kept by the cast.
    for (std::uint8_t& b : f.descriptor) b = static_cast<std::uint8_t>(rng());
    return f;
}

// n features with random descriptors on a regular lattice inside the image.
std::vector<OrbDescriptorFeature> lattice(int n, int width, int height, std::mt19937& rng) {
    std::vector<OrbDescriptorFeature> out;
    // Columns are chosen so that cells come out about square: for 60 points on 640 by 480,
    // sqrt(80) is about 8.94, which rounds up to 9 columns, and (60 + 8) / 9 gives 7 rows.
    const int columns = static_cast<int>(std::ceil(std::sqrt(n * static_cast<double>(width) / height)));
    const int rows = (n + columns - 1) / columns;
    for (int i = 0; i < n; ++i) {
        // Points sit at cell centres and never on the border: in the 9 by 7 case, column 0 lies at
        // 0.5 * 640 / 9, about 35.6, and column 4, row 3 lies at (320, 240).
        out.push_back(feature((i % columns + 0.5f) * width / columns, (i / columns + 0.5f) * height / rows, rng));
    }
    return out;
}

// Takes the list by value and returns the shifted copy, so the caller's list is untouched.
std::vector<OrbDescriptorFeature> moved(std::vector<OrbDescriptorFeature> features, float dx, float dy) {
    for (OrbDescriptorFeature& f : features) {
        f.x += dx;
        f.y += dy;
    }
    return features;
}

// Linear search that returns the first feature with that id, or nullptr when the id is absent.
const Feature* byId(const DescriptorTracker::Output& output, std::int32_t id) {
    for (const Feature& f : output.features) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

TEST(DescriptorTracker, UnknownKindIsRefused) {
    odometry::Parameters parameters;
    // The builder throws on DESCRIPTOR_NONE, and the exact message text is compared.
    EXPECT_EQ(test::errorText([&] { DescriptorTracker::build(tracker::DESCRIPTOR_NONE, true, {}, parameters); }),
        "Quorvane error: Unknown FrameDescriptorKind.");
}

TEST(DescriptorTracker, StartsTracksAndContinuesThemFrameToFrame) {
    Rig rig(1, 640, 480);
    std::mt19937 rng(1);
    const std::vector<OrbDescriptorFeature> first = lattice(60, 640, 480, rng);
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
    DescriptorTracker::Output out;

    // The first call has nothing to match: every point is a new track.
    tracker->track(rig.frames({first}), still(), 10, out, nullptr);
    ASSERT_EQ(out.features.size(), 60u);
    // One descriptor entry per output feature, in the same order, so index k of either refers to
    // the same track.
    ASSERT_EQ(out.descriptors.size(), 60u);
    for (std::size_t k = 0; k < 60; ++k) {
        const Feature& f = out.features[k];
        // Ids start at 1 and follow the order of the input list.
        EXPECT_EQ(f.id, static_cast<int>(k) + 1);
        EXPECT_EQ(f.age, 1);
        EXPECT_EQ(f.frameNumber, 10);
        EXPECT_EQ(f.cameraIndex[0], 0);
        // A second camera index of -1 marks a track seen by its home camera only.
        EXPECT_EQ(f.cameraIndex[1], -1);
        EXPECT_EQ(f.status[0], Feature::TRACKED);
        // pointIndex holds the position of the feature in its camera's input list.
        EXPECT_EQ(f.pointIndex[0], static_cast<int>(k));
        const auto [home, second] = DescriptorTracker::observationPairAt(out.descriptors, k);
        ASSERT_TRUE(home);
        // For a mono track the second pointer of the pair is null.
        EXPECT_FALSE(second);
        EXPECT_EQ(std::memcmp(home->descriptor(), first[k].descriptor, 32), 0);
        EXPECT_EQ(home->observation().scale, 1.0f);  // ORB has no scale
        EXPECT_EQ(home->observation().logDistance, -1.0f);
    }
    // Asking for the entry one past the last throws instead of returning a pair of nulls.
    EXPECT_THROW(DescriptorTracker::observationPairAt(out.descriptors, 60), std::out_of_range);

    // The same features moved by a few pixels keep their tracks; new ones
    // get the next ids.
    std::vector<OrbDescriptorFeature> second = moved(first, 3.0f, -2.0f);
    // The moved lattice point of column 4, row 3 lies at (323, 238), about 4.3 px from this one,
    // so only its random descriptor keeps it from taking that track; it gets id 61.
    second.push_back(feature(320.5f, 241.5f, rng));
    tracker->track(rig.frames({second}), still(), 11, out, nullptr);
    ASSERT_EQ(out.features.size(), 61u);
    for (std::size_t k = 0; k < 60; ++k) {
        const Feature& f = out.features[k];
        EXPECT_EQ(f.id, static_cast<int>(k) + 1);
        EXPECT_EQ(f.age, 2);
        EXPECT_EQ(f.frameNumber, 11);
        // The output pixel is the newly observed position, not the predicted one.
        EXPECT_EQ(f.pixel[0].x, second[k].x);
        EXPECT_EQ(f.pixel[0].y, second[k].y);
    }
    EXPECT_EQ(out.features[60].id, 61);
    EXPECT_EQ(out.features[60].age, 1);

    // A track without a match in one frame is never continued again.
    tracker->track(rig.frames({{}}), still(), 12, out, nullptr);
    EXPECT_TRUE(out.features.empty());
    // Ids are never reused: after the 61 tracks end on the empty frame, the first new track is 62.
    tracker->track(rig.frames({second}), still(), 13, out, nullptr);
    ASSERT_EQ(out.features.size(), 61u);
    EXPECT_EQ(out.features[0].id, 62);
}

TEST(DescriptorTracker, DropsFeaturesOutsideTheImageAtIntake) {
    Rig rig(1, 640, 480);
    std::mt19937 rng(2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only coordinates in [0, width) by [0, height) are accepted: -0.5, 640 (equal to the width),
    // 480 (equal to the height), -3e9 and either NaN are dropped, which leaves (639.9, 479.9) and
    // (0, 0) in input order.
    std::vector<OrbDescriptorFeature> features = {feature(-0.5f, 10, rng), feature(640, 10, rng), feature(10, 480, rng),
        feature(10, -3e9f, rng), feature(nan, 10, rng), feature(10, nan, rng), feature(639.9f, 479.9f, rng),
        feature(0, 0, rng)};
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
    DescriptorTracker::Output out;
    ASSERT_NO_THROW(tracker->track(rig.frames({features}), still(), 0, out, nullptr));
    ASSERT_EQ(out.features.size(), 2u);
    EXPECT_EQ(out.features[0].pixel[0].x, 639.9f);
    EXPECT_EQ(out.features[1].pixel[0].x, 0.0f);
    // The same list again continues both kept points, which shows the dropped ones did not break
    // matching.
    ASSERT_NO_THROW(tracker->track(rig.frames({features}), still(), 1, out, nullptr));
    EXPECT_EQ(out.features.size(), 2u);
    EXPECT_EQ(out.features[0].age, 2);
}

TEST(DescriptorTracker, MatchesOnlyPointsPredictedInsideTheImage) {
    Rig rig(1, 640, 480);
    std::mt19937 rng(3);
    const std::vector<OrbDescriptorFeature> features = lattice(20, 640, 480, rng);
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
    DescriptorTracker::Output out;
    tracker->track(rig.frames({features}), still(), 0, out, nullptr);
    // Points of the left half are predicted left of the image.
    const tracker::FlowPredictor outside = [](const std::vector<Feature::Point>& points,
                                               const std::vector<std::int32_t>&, const tracker::Frame*,
                                               const tracker::Frame*, int, int, std::vector<Feature::Point>& p) {
        p = points;
        // Points with x below 320 are predicted at x = -1, so they get no match; their features
        // still appear in the output as new tracks with age 1.
        for (Feature::Point& q : p) q.x = q.x < 320 ? -1.0f : q.x;
    };
    tracker->track(rig.frames({features}), outside, 1, out, nullptr);
    ASSERT_EQ(out.features.size(), features.size());
    for (const Feature& f : out.features) EXPECT_EQ(f.age, f.pixel[0].x < 320 ? 1 : 2) << f.id;

    // The predictor is always called, and must give one point per point.
    EXPECT_THROW(
        tracker->track(rig.frames({features}), tracker::FlowPredictor(), 2, out, nullptr), std::bad_function_call);
    const tracker::FlowPredictor short_ = [](const std::vector<Feature::Point>&, const std::vector<std::int32_t>&,
                                              const tracker::Frame*, const tracker::Frame*, int, int,
                                              std::vector<Feature::Point>& p) { p.clear(); };
    // A predictor that returns fewer points than it was given makes track() throw runtime_error.
    EXPECT_THROW(tracker->track(rig.frames({features}), short_, 3, out, nullptr), std::runtime_error);
}

// Counts of surviving tracks under each culling rule.
TEST(DescriptorTracker, CullsToTheMonoShareOfTheBudget) {
    struct Case {
        const char* name;
        bool bucketed;
        int maxTracks;
        int overlapMode;
        std::size_t expected;
    };
    for (const Case& c :
        {Case{"bucketed, share 0.25 of 400", true, 400, 0, 100},
            Case{"bucketed, overlap mode 1: share 1", true, 400, 1, 150}, Case{"bucketed, budget 0", true, 0, 0, 0},
            Case{"bucketed, negative budget: off", true, -1, 0, 150}, Case{"plain, share 0.25 of 40", false, 40, 0, 10},
            Case{"plain, negative budget: off", false, -1, 0, 150}}) {
        Rig rig(1, 640, 480);
        // Both budgets get the same value because bucketed culling reads descriptorMaxTracks and
        // plain culling reads slamDescriptorMaxTracks, which the next test sets one at a time.
        rig.parameters.tracker.descriptorMaxTracks = c.maxTracks;
        rig.parameters.tracker.slamDescriptorMaxTracks = c.maxTracks;
        rig.parameters.tracker.frameOverlapMode = c.overlapMode;
        std::mt19937 rng(4);
        // The generator is reseeded per case, so every case culls the same 150-point lattice: with
        // a share of 0.25, a budget of 400 keeps 100 and a budget of 40 keeps 10.
        auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, c.bucketed, {}, rig.parameters);
        DescriptorTracker::Output out;
        tracker->track(rig.frames({lattice(150, 640, 480, rng)}), still(), 0, out, nullptr);
        EXPECT_EQ(out.features.size(), c.expected) << c.name;
    }
}

TEST(DescriptorTracker, BucketedCullingThinsTheFullestCellsFirst) {
    Rig rig(1, 640, 480);
    // A budget of 200 times the mono share 0.25 gives the cap of 50.
    rig.parameters.tracker.descriptorMaxTracks = 200;  // mono cap 50
    std::mt19937 rng(5);
    // 40 spread features (one per culling cell at most) and 30 in one cell.
    std::vector<OrbDescriptorFeature> features = lattice(40, 640, 480, rng);
    // A 6 by 5 cluster with 4 px spacing, x from 300 to 320 and y from 200 to 216; with the 40
    // lattice points that makes 70, so culling must remove 20.
    for (int i = 0; i < 30; ++i) features.push_back(feature(300.0f + i % 6 * 4, 200.0f + i / 6 * 4, rng));
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
    DescriptorTracker::Output out;
    tracker->track(rig.frames({features}), still(), 0, out, nullptr);
    ASSERT_EQ(out.features.size(), 50u);
    // Every spread feature survives; the dense cell loses the 20.
    for (int id = 1; id <= 40; ++id) EXPECT_NE(byId(out, id), nullptr) << id;

    // Plain culling removes the youngest tracks: a second frame with 40 old
    // and 20 new features and a cap of 40 keeps exactly the old ones.
    Rig plain(1, 640, 480);
    // A budget of 160 times the share 0.25 gives the plain cap of 40.
    plain.parameters.tracker.slamDescriptorMaxTracks = 160;
    auto slamTracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, false, {}, plain.parameters);
    const std::vector<OrbDescriptorFeature> old = lattice(40, 640, 480, rng);
    slamTracker->track(plain.frames({old}), still(), 0, out, nullptr);
    std::vector<OrbDescriptorFeature> next = old;
    // The 20 new points use a smaller image size, so they land between the old lattice points and
    // carry fresh descriptors; the 60 total must drop to 40.
    for (const OrbDescriptorFeature& f : lattice(20, 600, 440, rng)) next.push_back(f);
    slamTracker->track(plain.frames({next}), still(), 1, out, nullptr);
    ASSERT_EQ(out.features.size(), 40u);
    for (const Feature& f : out.features) EXPECT_EQ(f.age, 2);
}

TEST(DescriptorTracker, WarnsWhenCullingCannotRemoveTheAskedNumber) {
    Rig rig(1, 640, 480);
    // The default budget times this negative share gives a negative cap, so culling is asked to
    // remove more tracks than exist.
    rig.parameters.tracker.maxMonoTrackFraction = -0.25f;  // cap -100: more to remove than there are
    std::mt19937 rng(6);
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
    DescriptorTracker::Output out;
    testing::internal::CaptureStderr();
    // All 30 tracks are removed, and each of the two warnings is printed once.
    tracker->track(rig.frames({lattice(30, 640, 480, rng)}), still(), 0, out, nullptr);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.features.empty());
    EXPECT_EQ(printed,
        "Quorvane WARN: Track culling removed too much.\n"
        "Quorvane WARN: Track culling did not remove correct number of tracks.\n");
}

TEST(DescriptorTracker, RejectedTracksAreNotOutputAndNotContinued) {
    Rig rig(1, 640, 480);
    // Going by the existing comment, these fractions mask the left 160 px of the 640 px image.
    rig.parameters.tracker.trackerMaskFractions = {0.0, 0.0, 0.25, 1.0};  // left quarter masked
    std::mt19937 rng(7);
    const std::vector<OrbDescriptorFeature> features = lattice(40, 640, 480, rng);
    int factoryCalls = 0;
    // Outlier check: every track with an even id is an outlier.
    const DescriptorTracker::OutlierRejectionFactory factory = [&](const odometry::Parameters&) {
        ++factoryCalls;
        return [](const std::vector<Feature>& previous, std::vector<Feature>& current,
                   const std::vector<std::uint64_t>& previousToCurrent, const std::vector<const tracker::Frame*>&,
                   const std::vector<const tracker::Frame*>&, const std::vector<tracker::OverlapRect>&) {
            ASSERT_EQ(previous.size(), current.size());
            for (std::size_t i = 0; i < previous.size(); ++i) {
                // With the still predictor and identical lists, every previous track continues at
                // its own index, so previousToCurrent is the identity.
                ASSERT_EQ(previousToCurrent[i], i);
                ASSERT_EQ(previous[i].id, current[i].id);
                if (current[i].id % 2 == 0) current[i].status[0] = Feature::OUTLIER;
            }
        };
    };
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters, factory);
    DescriptorTracker::Output out;
    tracker->track(rig.frames({features}), still(), 0, out, nullptr);
    EXPECT_EQ(out.features.size(), 40u);  // nothing continued yet: no check
    EXPECT_EQ(factoryCalls, 0);
    tracker->track(rig.frames({features}), still(), 1, out, nullptr);
    EXPECT_EQ(factoryCalls, 1);
    for (const Feature& f : out.features) {
        EXPECT_EQ(f.id % 2, 1) << f.id;
        // In the 8-column lattice of 40, the columns at x = 40 and 120 fall inside the mask; of
        // the 30 remaining points, the odd ids (even positions i, with i % 8 at 2, 4 or 6) make 3
        // per row over 5 rows, so 15 are kept.
        EXPECT_GE(f.pixel[0].x, 160.0f) << f.id;
    }
    const std::size_t kept = out.features.size();
    EXPECT_GT(kept, 10u);
    // The rejected points are gone: their features start new tracks.
    tracker->track(rig.frames({features}), still(), 2, out, nullptr);
    EXPECT_EQ(factoryCalls, 1);
    std::size_t continued = 0;
    for (const Feature& f : out.features) continued += f.age == 3 ? 1 : 0;
    // Only the 15 surviving tracks reach age 3, and the other 25 points start new tracks with ids
    // above 40, which makes 40 features again.
    EXPECT_EQ(continued, kept);
    EXPECT_EQ(out.features.size(), 40u);
    for (const Feature& f : out.features) {
        if (f.age == 1) {
            EXPECT_GT(f.id, 40);
        }
    }
}

TEST(DescriptorTracker, MatchesStereoPairsAlongTheEpipolarLine) {
    // Disparity equals focal times baseline over depth: 500 * 0.1 / 2 = 25 px.
    const float disparity = 25.0f;  // f * b / z = 500 * 0.1 / 2 m
    Rig rig(2, 640, 480);
    std::mt19937 rng(8);
    // A 560 px lattice width keeps the shifted right points inside the image: with 6 columns the
    // first centre is at about 46.7 px, and 25 px to the left of it is still positive.
    const std::vector<OrbDescriptorFeature> left = lattice(30, 560, 480, rng);
    std::vector<OrbDescriptorFeature> right = moved(left, -disparity, 0);
    // Flipping one bit makes the left and right descriptors 1 apart, so the descriptor stored in
    // each entry shows which camera it came from.
    for (OrbDescriptorFeature& f : right) f.descriptor[0] ^= 1;  // one bit apart
    right[3].y += 30;                                            // off the epipolar line: no stereo match
    // Each camera overlaps the other over the whole image.
    const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};
    rig.parameters.tracker.trackerDebugMode = 2;  // record the stereo predictions
    rig.parameters.tracker.visualizeTrackerFeatures = true;
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, overlaps, rig.parameters);
    // Records only how many features the last descriptor-track visualization received.
    struct Sink : tracker::TrackerVisualizer {
        std::size_t count = 0;
        void trackedFeatures(const tracker::FrameSet&, const std::vector<Feature>&) override {}
        void newFeatures(const tracker::FrameSet&, const std::vector<Feature>&) override {}
        void descriptorTrackFeatures(const std::vector<Feature>& features) override { count = features.size(); }
    } sink;
    tracker->setVisualizer(&sink);
    DescriptorTracker::Output out;
    tracker::TrackerDebug debug;
    tracker->track(rig.frames({left, right}), still({-disparity, 0}), 0, out, &debug);
    // 60 = 30 tracks of camera 0 plus 30 tracks of camera 1.
    EXPECT_EQ(sink.count, 60u);
    ASSERT_EQ(debug.predictedPoints.size(), 2u);
    // Recorded predictions are grouped by camera: nothing is stored for camera 0, and camera 1
    // holds its 30 stereo predictions.
    EXPECT_TRUE(debug.predictedPoints[0].empty());
    ASSERT_EQ(debug.predictedPoints[1].size(), 30u);
    EXPECT_EQ(debug.predictedPoints[1].at(1).x, left[0].x - disparity);

    std::size_t stereo = 0;
    for (std::size_t k = 0; k < out.features.size(); ++k) {
        const Feature& f = out.features[k];
        if (f.cameraIndex[0] != 0) {
            // Unmatched right points are tracks of their own camera.
            EXPECT_EQ(f.cameraIndex[0], 1);
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(f.pointIndex[0]);
        if (i == 3) {
            EXPECT_EQ(f.status[1], Feature::NONE);
            EXPECT_EQ(f.cameraIndex[1], -1);
            continue;
        }
        ++stereo;
        EXPECT_EQ(f.status[1], Feature::TRACKED) << i;
        EXPECT_EQ(f.cameraIndex[1], 1);
        // The right list keeps the order of the left list, so a correct match has the same index
        // in both cameras.
        EXPECT_EQ(f.pointIndex[1], f.pointIndex[0]);
        EXPECT_EQ(f.pixel[1].x, right[i].x);
        // Both sides of the entry carry the second camera's descriptor.
        const auto [home, second] = DescriptorTracker::observationPairAt(out.descriptors, k);
        ASSERT_TRUE(home && second);
        EXPECT_EQ(std::memcmp(home->descriptor(), right[i].descriptor, 32), 0);
        EXPECT_EQ(std::memcmp(second->descriptor(), right[i].descriptor, 32), 0);
    }
    // All 30 left points except index 3, which was moved off its row.
    EXPECT_EQ(stereo, 29u);
    // Every right point also has a track of its own: tracks are never merged.
    EXPECT_EQ(out.features.size(), 60u);
}

// Stereo tracks are culled after the mono ones, to what the budget leaves
// once the mono share is kept. The stereo scene of the test above: 29 stereo
// tracks of camera 0, one mono track of camera 0 and 30 of camera 1.
TEST(DescriptorTracker, CullsStereoTracksToWhatTheMonoShareLeaves) {
    struct Case {
        const char* name;
        bool bucketed;
        int maxTracks;
        int overlapMode;
        std::size_t mono;
        std::size_t stereo;
    };
    // With a share of 0.25: a budget of 40 caps the 31 mono tracks at 10 and leaves 30 for the 29
    // stereo ones; a budget of 32 gives 8 and 24; a budget of 20 gives 5 and 15; with overlap mode
    // 1, all 31 mono tracks stay and 40 - 31 = 9 stereo tracks remain.
    for (const Case& c : {Case{"bucketed, room for every stereo track", true, 40, 0, 10, 29},
             Case{"bucketed, 5 stereo tracks over", true, 32, 0, 8, 24},
             Case{"bucketed, 14 stereo tracks over", true, 20, 0, 5, 15},
             Case{"bucketed, overlap mode 1: mono share 1", true, 40, 1, 31, 9},
             Case{"plain, 5 stereo tracks over", false, 32, 0, 8, 24},
             Case{"plain, overlap mode 1: mono share 1", false, 40, 1, 31, 9}}) {
        SCOPED_TRACE(c.name);
        const float disparity = 25.0f;
        Rig rig(2, 640, 480);
        rig.parameters.tracker.descriptorMaxTracks = c.maxTracks;
        rig.parameters.tracker.slamDescriptorMaxTracks = c.maxTracks;
        rig.parameters.tracker.frameOverlapMode = c.overlapMode;
        // Seed 8 again, so every case rebuilds the exact scene of the stereo test.
        std::mt19937 rng(8);
        const std::vector<OrbDescriptorFeature> left = lattice(30, 560, 480, rng);
        std::vector<OrbDescriptorFeature> right = moved(left, -disparity, 0);
        for (OrbDescriptorFeature& f : right) f.descriptor[0] ^= 1;
        right[3].y += 30;
        const std::vector<tracker::OverlapRect> overlaps = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};
        auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, c.bucketed, overlaps, rig.parameters);
        DescriptorTracker::Output out;
        tracker->track(rig.frames({left, right}), still({-disparity, 0}), 0, out, nullptr);
        std::size_t stereo = 0;
        // A track counts as stereo when its second status is valid.
        for (const Feature& f : out.features) stereo += Feature::isValid(f.status[1]) ? 1 : 0;
        EXPECT_EQ(stereo, c.stereo);
        EXPECT_EQ(out.features.size() - stereo, c.mono);
    }
}

TEST(DescriptorTracker, FreakTrackerPrefersCandidatesOfSimilarScale) {
    Rig rig(1, 640, 480);
    std::mt19937 rng(9);
    odometry::FreakDescriptorFeature original;
    for (std::uint8_t& b : original.descriptor) b = static_cast<std::uint8_t>(rng());
    original.x = 100;
    original.y = 100;
    // a4 carries the scale of a FREAK feature here; `larger` differs from `original` only in this
    // value.
    original.a4 = 2.0f;  // the scale
    odometry::FreakDescriptorFeature larger = original;
    larger.a4 = 8.0f;
    // One track is too few for the geometric check: leave it out.
    const DescriptorTracker::OutlierRejectionFactory none = [](const odometry::Parameters&) {
        return [](const std::vector<Feature>&, std::vector<Feature>&, const std::vector<std::uint64_t>&,
                   const std::vector<const tracker::Frame*>&, const std::vector<const tracker::Frame*>&,
                   const std::vector<tracker::OverlapRect>&) {};
    };
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_FREAK, true, {}, rig.parameters, none);
    DescriptorTracker::Output out;
    using FreakLists = std::vector<std::vector<odometry::FreakDescriptorFeature>>;
    // The explicit list type makes frames() deduce the FREAK feature type and fill freakFeatures.
    tracker->track(rig.frames(FreakLists{{original}}), still(), 0, out, nullptr);
    // Equal descriptors at equal positions: the scale penalty decides, not
    // the insertion order.
    tracker->track(rig.frames(FreakLists{{larger, original}}), still(), 1, out, nullptr);
    ASSERT_EQ(out.features.size(), 2u);
    EXPECT_EQ(out.features[0].id, 1);
    EXPECT_EQ(out.features[0].age, 2);
    // The match went to the second input point, the one with the same scale, even though the
    // larger one comes first.
    EXPECT_EQ(out.features[0].pointIndex[0], 1);
    // FREAK descriptors are 64 bytes, twice the 32 bytes of ORB.
    EXPECT_EQ(out.descriptors.descriptorBytes(), 64u);
    const auto home = DescriptorTracker::observationPairAt(out.descriptors, 0).first;
    ASSERT_TRUE(home);
    EXPECT_EQ(home->observation().scale, 2.0f);
    // The unmatched larger feature starts a track of its own and keeps its scale of 8.
    EXPECT_EQ(DescriptorTracker::observationPairAt(out.descriptors, 1).first->observation().scale, 8.0f);
}

// Real images: OpenCV's ORB features of consecutive frames and of a
// rectified stereo pair.
std::vector<OrbDescriptorFeature> orbFeatures(const cv::Mat& image, int count) {
    // `count` is the largest number of keypoints ORB keeps.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(count);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    orb->detectAndCompute(image, cv::noArray(), keyPoints, descriptors);
    std::vector<OrbDescriptorFeature> out;
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        OrbDescriptorFeature f;
        f.x = keyPoints[i].pt.x;
        f.y = keyPoints[i].pt.y;
        f.octave = keyPoints[i].octave;
        f.angle = keyPoints[i].angle;
        // Row i of the descriptor matrix holds the 32 bytes of keypoint i.
        std::memcpy(f.descriptor, descriptors.ptr(static_cast<int>(i)), 32);
        out.push_back(f);
    }
    return out;
}

TEST(DescriptorTracker, FollowsRealImageMotionAsLucasKanadeDoes) {
    for (const char* sequence : {"rubberwhale", "basketball"}) {
        const cv::Mat first = test::greySample(std::string(sequence) + "1.png");
        const cv::Mat second = test::greySample(std::string(sequence) + "2.png");
        // Skips the test when the sample images are not available.
        QUORVANE_REQUIRE_TEST_DATA(!(first.empty() || second.empty()), "OpenCV sample images");
        Rig rig(1, first.cols, first.rows);
        auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, {}, rig.parameters);
        DescriptorTracker::Output before, after;
        tracker->track(rig.frames({orbFeatures(first, 500)}), still(), 0, before, nullptr);
        tracker->track(rig.frames({orbFeatures(second, 500)}), still(), 1, after, nullptr);

        std::vector<cv::Point2f> from, to;
        for (const Feature& f : after.features) {
            const Feature* earlier = byId(before, f.id);
            // Only tracks continued from the first frame, which must be present in `before`, are
            // compared.
            if (f.age != 2 || earlier == nullptr) continue;
            from.emplace_back(earlier->pixel[0].x, earlier->pixel[0].y);
            to.emplace_back(f.pixel[0].x, f.pixel[0].y);
        }
        ASSERT_GT(from.size(), 40u) << sequence;
        std::vector<cv::Point2f> flowed;
        std::vector<uchar> found;
        std::vector<float> errors;
        // Pyramidal Lucas-Kanade with a 21 by 21 window and 3 pyramid levels gives an independent
        // estimate of where each first-frame point went.
        cv::calcOpticalFlowPyrLK(first, second, from, flowed, found, errors, cv::Size(21, 21), 3);
        std::vector<float> distance;
        for (std::size_t i = 0; i < from.size(); ++i) {
            // Points the flow lost are left out of the comparison.
            if (found[i]) distance.push_back(static_cast<float>(cv::norm(flowed[i] - to[i])));
        }
        ASSERT_FALSE(distance.empty()) << sequence;
        std::sort(distance.begin(), distance.end());
        // ORB keypoints sit on FAST pixels of each octave: agreement within
        // the octave's pixel size.
        EXPECT_LT(distance[distance.size() / 2], 1.5f) << sequence;
        EXPECT_LT(distance[distance.size() * 9 / 10], 4.0f) << sequence;
    }
}

TEST(DescriptorTracker, MatchesARealStereoPairAsTheGroundTruthDisparitySays) {
    cv::Mat left = test::greySample("aloeL.jpg");
    cv::Mat right = test::greySample("aloeR.jpg");
    // Read unchanged so the 8-bit disparity values keep their raw size in full-resolution pixels.
    cv::Mat truth = cv::imread(test::openCvSample("aloeGT.png"), cv::IMREAD_UNCHANGED);
    QUORVANE_REQUIRE_TEST_DATA(!(left.empty() || right.empty() || truth.empty()), "OpenCV sample images");
    // Half size; the ground truth holds full-size disparities in pixels.
    cv::resize(left, left, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(right, right, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    Rig rig(2, left.cols, left.rows, 700, 0.1);
    const std::vector<tracker::OverlapRect> overlaps = {
        {0, 1, 0, 0, float(left.cols), float(left.rows)}, {1, 0, 0, 0, float(left.cols), float(left.rows)}};
    auto tracker = DescriptorTracker::build(tracker::DESCRIPTOR_ORB, true, overlaps, rig.parameters);
    DescriptorTracker::Output out;
    // Camera 1 predictions are shifted 35 px to the left, about the disparity at half size.
    tracker->track(rig.frames({orbFeatures(left, 800), orbFeatures(right, 800)}), still({-35, 0}), 0, out, nullptr);
    int stereo = 0, agreeing = 0;
    std::vector<float> errors;
    for (const Feature& f : out.features) {
        if (f.status[1] != Feature::TRACKED) continue;
        ++stereo;
        const float expected =
            truth.at<std::uint8_t>(int(2 * f.pixel[0].y + 0.5f), int(2 * f.pixel[0].x + 0.5f)) / 2.0f;
        const float error = std::abs(f.pixel[0].x - f.pixel[1].x - expected);
        errors.push_back(error);
        // Errors below 2 px count as agreeing; the median and the 80 percent share are checked
        // below.
        if (error < 2.0f) ++agreeing;
        // Rectified: the match lies on the same row, within the epipolar band.
        EXPECT_LT(std::abs(f.pixel[0].y - f.pixel[1].y), 5.0f * left.rows / 720.0f);
    }
    // Descriptor matching alone (no geometric check here) mismatches some
    // points of the repetitive leaves; the rest sit on the true disparity.
    ASSERT_GT(stereo, 100);
    std::sort(errors.begin(), errors.end());
    // The median error must stay under 1 px, while the mismatched leaves are allowed for by the 80
    // percent bound.
    EXPECT_LT(errors[errors.size() / 2], 1.0f);
    EXPECT_GE(agreeing, stereo * 8 / 10);
}

}  // namespace
