// The track update's rules on the synthetic scene: parameter checks, skip,
// stop, batch and rejection-growth rules, point slots, the noise convention
// and tracks taller than the filter's chi-squared table.
#include "odometry/visual_update/visual_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/error_text.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "odometry/visual_update/visual_scene.hpp"
#include "tracker/detection/dynamic_threshold.hpp"

namespace {

using odometry::VisualUpdatePoint;

// A key that must appear in the exception text, and a setter that puts one parameter out of its
// accepted range.
struct RefusedCase {
    const char* key;
    void (*set)(odometry::Parameters&);
};

TEST(VisualUpdateBuild, RefusesValuesThatWouldFailDuringAnUpdate) {
    const RefusedCase cases[] = {
        {"maxSlamPointUpdates", [](odometry::Parameters& p) { p.slam.maxSlamPointUpdates = 0; }},
        {"trackSamplingMethod", [](odometry::Parameters& p) { p.odometry.trackSamplingMethod = 4; }},
        {"trackSamplingMethod", [](odometry::Parameters& p) { p.odometry.trackSamplingMethod = -1; }},
        {"visualObservationSelection", [](odometry::Parameters& p) { p.odometry.visualObservationSelection = 3; }},
        {"vpsNominalPointCount", [](odometry::Parameters& p) { p.odometry.vpsNominalPointCount = 0; }},
        {"visualUpdateBatchRatio", [](odometry::Parameters& p) { p.odometry.visualUpdateBatchRatio = -0.5; }},
        {"visualUpdateBatchRatio",
            [](odometry::Parameters& p) {
                // A NaN compares false against any bound, so it is listed as its own case next to
                // the negative ratio.
                p.odometry.visualUpdateBatchRatio = std::numeric_limits<double>::quiet_NaN();
            }},
    };
    for (const RefusedCase& c : cases) {
        odometry::Parameters parameters;
        c.set(parameters);
        try {
            odometry::VisualUpdate::build(parameters);
            ADD_FAILURE() << c.key << " accepted";
        } catch (const std::invalid_argument& e) {
            // Only a substring match, so the message may carry other text around the key.
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    odometry::Parameters parameters;
    // Zero is the lowest ratio build accepts.
    parameters.odometry.visualUpdateBatchRatio = 0;  // every accepted track applied on its own
    EXPECT_NO_THROW(odometry::VisualUpdate::build(parameters));
}

TEST(VisualUpdate, NoFramesToScaleWith) {
    test::VisualLoop loop;
    loop.build();
    loop.observe();
    // An empty frame list and a list holding only nulls must both fail with the same message.
    const std::vector<const tracker::Frame*> none, nulls = {nullptr, nullptr};
    for (const auto* frames : {&none, &nulls}) {
        EXPECT_EQ(test::errorText([&] {
            // Fields in order: frames, features, candidates, map points, and the track-id to
            // map-point index map.
            const odometry::TrackUpdateRequest request{
                *frames, loop.features, loop.candidates, loop.mapPoints, loop.trackToMapPoint};
            loop.visualUpdate->trackUpdate(*loop.ekf, *loop.store, request, loop.summary);
        }),
            "Quorvane error: No frames to compute visual scaling factor.");
    }
}

// Runs `frames` frames of the loop without updates (the filter follows the
// truth exactly), so that the tracks of the next frame are long.
void advance(test::VisualLoop& loop, int frames) {
    // Frame 0 has no predecessor to predict from. Zero random walk keeps the filter on the truth,
    // and push() appends each observed frame to the trail.
    for (int k = 0; k < frames; ++k) {
        if (loop.frame > 0) loop.predict(0, 0);
        loop.observe();
        loop.push();
    }
    // Ends on a prediction, so the caller only has to observe and update. After advance(loop, 2)
    // the next observation gives tracks spanning three frames.
    loop.predict(0, 0);
}

// A loop whose tracks all have map points, observed without noise.
test::VisualLoop mapPointLoop() {
    // Returned before build(), so callers can still change parameters or landmarks, re-running
    // useLandmarksAsMapPoints() after editing the landmark field.
    test::VisualLoop loop;
    loop.parameters.slam.useSlamInOdometry = true;
    loop.parameters.slam.slamFeedbackMode = 3;
    loop.parameters.odometry.trackSamplingMethod = 0;
    loop.stereo = false;
    loop.pixelNoise = 0;
    loop.useLandmarksAsMapPoints();
    return loop;
}

TEST(VisualUpdate, ShortTracksAreSkippedUnlessTheBaselineMethodSamples) {
    // Method 1 counts every three-frame track as too short and attempts none. Method 2 samples by
    // baseline, so none is too short and some are attempted.
    for (int method : {1, 2}) {
        test::VisualLoop loop;
        loop.parameters.odometry.visualUpdateStatistics = true;
        loop.parameters.odometry.trackSamplingMethod = method;
        loop.build();
        advance(loop, 2);
        loop.observe();  // tracks of three frames
        loop.update();
        const auto& totals = loop.visualUpdate->statistics().totals();
        if (method == 1) {
            EXPECT_EQ(loop.summary.attempted, 0);
            EXPECT_GT(totals.at(odometry::TRACK_TOO_SHORT), 20);
            // Every visited track is too short: no other category gets any of them.
            EXPECT_EQ(totals.at(odometry::TRACK_TOO_SHORT), loop.visualUpdate->statistics().visitedTotal());
        } else {
            EXPECT_EQ(totals.at(odometry::TRACK_TOO_SHORT), 0);
            EXPECT_GT(loop.summary.attempted, 0);
        }
    }
}

TEST(VisualUpdate, NonKeyFramesMeasureOnlyKnownPoints) {
    test::VisualLoop loop;
    loop.parameters.odometry.visualUpdateStatistics = true;
    loop.build();
    advance(loop, 6);
    loop.observe();
    // update(false) runs the frame as a non key frame. Without map points nothing is attempted and
    // the filter records no update.
    loop.update(false);
    EXPECT_EQ(loop.summary.attempted, 0);
    EXPECT_TRUE(loop.ekf->updates.empty());
    // Every visited track ends the frame in category 8.
    const odometry::VisualUpdateStatistics& statistics = loop.visualUpdate->statistics();
    // Tracks too short for the length rule count as such; every other
    // visited track ends the frame in category 8.
    EXPECT_GT(statistics.totals().at(odometry::TRACK_OTHER), 20);
    // The two categories together account for every visited track.
    EXPECT_EQ(statistics.totals().at(odometry::TRACK_OTHER) + statistics.totals().at(odometry::TRACK_TOO_SHORT),
        statistics.visitedTotal());

    // With map points the same frame measures them, in batches.
    test::VisualLoop known = mapPointLoop();
    known.build();
    advance(known, 6);
    known.observe();
    known.update(false);
    EXPECT_GT(known.summary.attempted, 0);
    EXPECT_EQ(known.summary.attempted, known.summary.updated);
    for (const VisualUpdatePoint& p : known.summary.points) EXPECT_EQ(p.kind, VisualUpdatePoint::MAP_POINT);
    ASSERT_FALSE(known.ekf->updates.empty());
    // The recorded update's H has one column per state entry.
    EXPECT_EQ(known.ekf->updates[0].cols, known.ekf->stateSize()) << "batch rows span the state";
}

TEST(VisualUpdate, OutOfRangePointsAreRejectedAndNeverRetried) {
    test::VisualLoop loop;
    loop.parameters.odometry.visualUpdateStatistics = true;
    loop.parameters.odometry.minVisualPointDistance = 4.0;  // nearer landmarks fail
    // A zero limit means none, so every candidate is tried.
    loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
    loop.parameters.odometry.maxTriangulatedVisualTracks = 0;
    loop.build();
    advance(loop, 5);
    loop.observe();
    odometry::FrameVisualization visualization;
    loop.update(true, &visualization);
    const auto& totals = loop.visualUpdate->statistics().totals();
    const int geometryFailed = totals.at(odometry::TRACK_GEOMETRY_FAILED);
    EXPECT_GT(geometryFailed, 5);
    EXPECT_GT(loop.summary.updated, 5);
    // Each geometry failure puts its track id in the rejected list.
    EXPECT_EQ(static_cast<int>(loop.summary.rejectedTrackIds.size()), geometryFailed);
    int outOfRange = 0;
    for (const auto& record : visualization.tracks) {
        if (record.geometryStatus != odometry::GEOMETRY_OUT_OF_RANGE) continue;
        ++outOfRange;
        EXPECT_TRUE(record.rejected);
        EXPECT_FALSE(record.testPassed);
        EXPECT_EQ(record.rowResult, 0);
    }
    EXPECT_EQ(outOfRange, geometryFailed);
    // Out-of-range tracks still count as attempted: there is one visualization record per
    // attempted track.
    EXPECT_EQ(static_cast<int>(visualization.tracks.size()), loop.summary.attempted);
    // Only tracks whose geometry succeeded are reported.
    EXPECT_EQ(static_cast<int>(loop.summary.points.size()), loop.summary.attempted - geometryFailed);
    for (const VisualUpdatePoint& p : loop.summary.points) {
        EXPECT_EQ(p.kind, VisualUpdatePoint::TRIANGULATED);
        // 3.9 m leaves a small margin under the 4 m distance limit, measured from
        // trailPosition(-1).
        EXPECT_GE((p.position - loop.ekf->trailPosition(-1)).norm(), 3.9);
    }

    // The next frame skips them (category 2).
    loop.push();
    loop.predict(0, 0);
    loop.observe();
    loop.update();
    // Each rejected track is skipped exactly once in the next frame.
    EXPECT_EQ(loop.visualUpdate->statistics().totals().at(odometry::TRACK_SKIPPED_REJECTED), geometryFailed);
}

TEST(VisualUpdate, StopsAfterTheSuccessfulOrTriangulatedLimit) {
    {
        test::VisualLoop loop;
        loop.build();
        advance(loop, 6);
        loop.observe();
        loop.update();
        // With default parameters the update stops after five successful tracks.
        EXPECT_EQ(loop.summary.updated, 5);
        EXPECT_EQ(loop.summary.points.size(), 4u) << "the fifth track's report is not appended";
        EXPECT_EQ(loop.summary.newTrackFeatures.size(), 5u);
    }
    {
        test::VisualLoop loop;
        loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
        loop.parameters.odometry.maxTriangulatedVisualTracks = 3;
        loop.build();
        advance(loop, 6);
        loop.observe();
        loop.update();
        EXPECT_EQ(loop.summary.attempted, 3);
        // Triangulation limit 3 with the success limit off: three tracks attempted, and again one
        // report fewer than the tracks.
        EXPECT_EQ(loop.summary.points.size(), 2u);
    }
}

// Expected rejections of -1 means every track is rejected.
struct GrowthCase {
    double offset;  // pixel offset of every observation, in units of the RMS gate
    double growth;
    int rejections;
};

class VisualUpdateRejectionGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Eight known-point tracks whose residual RMS is the same multiple of the
// gate: each rejection widens the gate by the growth factor, so the number of
// rejections does not depend on the order.
TEST_P(VisualUpdateRejectionGrowth, GateGrowsAfterEachRejection) {
    // Example (offset 1.15, growth 1.1): RMS 1.15 > gate 1 rejects and the gate becomes 1.1; 1.15
    // > 1.1 rejects and it becomes 1.21; every later track passes, giving 2 rejections. With
    // growth 1.0 the gate never widens, so every track is rejected.
    const GrowthCase& c = GetParam();
    test::VisualLoop loop = mapPointLoop();
    loop.world.landmarks.resize(12);
    // Rebuilds the map points so they match the twelve remaining landmarks.
    loop.useLandmarksAsMapPoints();
    loop.parameters.odometry.visualUpdateRmsThreshold = 1.0;
    loop.parameters.odometry.visualUpdateNoiseStd = -1;  // chi-squared test off
    loop.parameters.odometry.visualUpdateStd = 1e4;      // the updates barely move the filter
    loop.parameters.odometry.visualUpdateRejectionGrowth = c.growth;
    // No success limit, so every track reaches the gate.
    loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
    loop.editFeatures = [&c](std::vector<tracker::Feature>& features) {
        for (tracker::Feature& f : features) {
            // Only the first view's pixel is shifted, by the same amount in x and y, so the
            // residual RMS in pixels equals the offset.
            f.pixel[0].x += static_cast<float>(c.offset);
            f.pixel[0].y += static_cast<float>(c.offset);
        }
    };
    loop.build();
    loop.observe();
    const std::size_t tracks = loop.candidates.size();
    ASSERT_GE(tracks, 8u);
    loop.update();
    EXPECT_EQ(
        loop.summary.rejectedTrackIds.size(), static_cast<std::size_t>(c.rejections == -1 ? tracks : c.rejections));
    // The gate each track met: 1 px (over the focal length) times the growth
    // for every rejection before it.
    const double gate = 1.0 / test::kSceneFocal;
    int rejected = 0;
    ASSERT_EQ(loop.ekf->gates.size(), tracks);
    // Gates are recorded in the order the tracks were tested, so each gate's width reflects only
    // the rejections before it.
    for (const auto& g : loop.ekf->gates) {
        EXPECT_NEAR(g.maxRms, gate * std::pow(c.growth, rejected), 1e-15);
        if (g.result == 2) ++rejected;
    }
    int reportedRejected = 0;
    for (const VisualUpdatePoint& p : loop.summary.points) reportedRejected += p.kind == VisualUpdatePoint::REJECTED;
    // Each rejected track is also reported, with kind REJECTED.
    EXPECT_EQ(reportedRejected, rejected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VisualUpdateRejectionGrowth,
    ::testing::Values(GrowthCase{0.95, 1.1, 0}, GrowthCase{1.05, 1.1, 1}, GrowthCase{1.15, 1.1, 2},
        GrowthCase{1.25, 1.1, 3}, GrowthCase{1.05, 1.0, -1}));

// Simulates the batching rule on the accepted tracks' rows: the batch is
// applied before a track that would overflow it, a track taller than the
// batch is applied on its own, the rest after the loop.
std::vector<int> expectedBatches(const std::vector<test::RecordingEkf::Gate>& gates, int height) {
    // Gates with a nonzero result are not applied and are skipped. Example with height 10 and
    // accepted row counts 4, 4, 4, 12, 2: 8 is flushed before the third 4; that 4 is flushed
    // before the 12; 12 goes alone; 2 is flushed at the end, giving [8, 4, 12, 2].
    std::vector<int> batches;
    int rows = 0;
    for (const auto& g : gates) {
        if (g.result != 0) continue;
        // The rows > 0 condition keeps an empty batch from being applied.
        if (rows + g.rows > height && rows > 0) {
            batches.push_back(rows);
            rows = 0;
        }
        // With height 0 every track is taller than the batch, so each is applied on its own.
        if (g.rows > height) {
            batches.push_back(g.rows);
        } else {
            rows += g.rows;
        }
    }
    if (rows > 0) batches.push_back(rows);
    return batches;
}

TEST(VisualUpdate, BatchesFollowTheBatchHeight) {
    for (double ratio : {1.0, 0.2, 0.05, 0.0}) {
        test::VisualLoop loop = mapPointLoop();
        loop.parameters.odometry.visualUpdateBatchRatio = ratio;
        loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
        loop.build();
        advance(loop, 5);
        loop.observe();
        loop.update(false);
        // The batch height is the state size times the ratio, rounded to the nearest row.
        const int height = static_cast<int>(loop.ekf->stateSize() * ratio + 0.5);
        std::vector<int> applied;
        for (const auto& u : loop.ekf->updates) applied.push_back(u.rows);
        EXPECT_EQ(applied, expectedBatches(loop.ekf->gates, height)) << "ratio " << ratio;
        EXPECT_GT(applied.size(), 1u);
        // Every gated track ends up updated.
        EXPECT_EQ(loop.summary.updated, static_cast<int>(loop.ekf->gates.size()));
    }
}

TEST(VisualUpdate, TrackUpdatesUseThePhysicalDeviationsAndTheFilterScalesThem) {
    test::VisualLoop loop = mapPointLoop();
    loop.pixelNoise = 0.7;
    loop.world.landmarks = {Eigen::Vector3d(0.3, -0.2, 4)};
    loop.useLandmarksAsMapPoints();
    loop.build(0.05, 0.01);
    // One landmark gives exactly one track, gate and update.
    loop.observe();
    // The prior is copied before the update, so the same measurement can be replayed by hand.
    const std::unique_ptr<odometry::EKF> prior = odometry::EKF::build(loop.parameters);
    prior->setState(loop.ekf->state());
    prior->setCovariance(loop.ekf->covariance());
    loop.update();
    ASSERT_EQ(loop.ekf->updates.size(), 1u);
    ASSERT_EQ(loop.summary.points.size(), 1u);
    const double f = test::kSceneFocal;
    // Both deviations are set in pixels and divided by the focal length to get normalized
    // coordinates.
    EXPECT_DOUBLE_EQ(loop.ekf->gates[0].sigma, loop.parameters.odometry.visualUpdateNoiseStd / f);
    EXPECT_DOUBLE_EQ(loop.ekf->updates[0].sigma, loop.parameters.odometry.visualUpdateStd / f);

    // The same measurement through the filter's general update, which takes R
    // already multiplied by noiseScale^2.
    const VisualUpdatePoint& used = loop.summary.points.at(0);
    const odometry::ObservationList observations = {{0, 0}};
    std::vector<odometry::ObservationCameraPose> poses;
    ASSERT_TRUE(odometry::computeObservationCameraPoses(*prior, loop.rig.list, observations, poses));
    odometry::TrackGeometryResult point;
    point.point = used.position;
    const std::vector<Eigen::Vector2d> velocities = {loop.store->observationsAt(0).at(used.trackId).views[0].velocity};
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    const odometry::ProjectionRowsRequest request{
        point, velocities, poses, observations, prior->stateSize(), true, -1, true};
    ASSERT_EQ(odometry::buildProjectionRows(request, H, predicted, prior->stateIndex()), odometry::ROWS_BUILT);
    const Eigen::Vector2d measured = loop.store->observationsAt(0).at(used.trackId).views[0].point;
    const double noiseScale = loop.parameters.odometry.noiseScale;
    const double sigma = loop.parameters.odometry.visualUpdateStd / f;
    // Multiplying by noiseScale here must give the same result as trackUpdate's physical sigma,
    // showing that the filter applies the scale itself.
    const Eigen::Matrix2d R = std::pow(noiseScale * sigma, 2) * Eigen::Matrix2d::Identity();
    prior->updateWithResidual(measured - predicted, H, R);
    prior->normalizeOrientation(false);
    prior->symmetrizeCovariance();
    // The replayed update must match the state to 1e-12 and the covariance to 1e-9 relative to its
    // largest entry.
    EXPECT_LT((prior->state() - loop.ekf->state()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((prior->covariance() - loop.ekf->covariance()).cwiseAbs().maxCoeff(),
        1e-9 * loop.ekf->covariance().cwiseAbs().maxCoeff());
}

TEST(VisualUpdate, CameraOneFeaturesAreMeasuredButNotReported) {
    test::VisualLoop loop = mapPointLoop();
    loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
    loop.build();
    // Every feature as seen by camera 1 only.
    loop.editFeatures = [&loop](std::vector<tracker::Feature>& features) {
        for (tracker::Feature& f : features) {
            Eigen::Vector2d pixel;
            if (!test::VisualWorld::project(
                    loop.rig, loop.frame, 1, loop.world.landmarks[static_cast<std::size_t>(f.id - 1)], pixel)) {
                f.id = -f.id;  // not seen: dropped below
                continue;
            }
            f.cameraIndex[0] = 1;
            f.pixel[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        // Removed after the loop, so the edit does not disturb the iteration.
        features.erase(
            std::remove_if(features.begin(), features.end(), [](const tracker::Feature& f) { return f.id < 0; }),
            features.end());
    };
    loop.observe();
    loop.update();
    EXPECT_GT(loop.summary.updated, 10);
    EXPECT_EQ(loop.summary.updated, loop.summary.attempted);
    // All camera-1 tracks are measured successfully, yet none is reported as a point.
    EXPECT_TRUE(loop.summary.points.empty());
}

// Camera 1 missing for one frame (allowMissingFrames): with per-camera
// stereo selection every stereo track lists a camera-1 view the frame set
// cannot place. Its geometry fails for that frame only: no point is
// reported, nothing counts as attempted or triangulated, and the track is no
// outlier, so the next frame, with both cameras, measures it again.
TEST(VisualUpdate, TracksWithAMissingFrameFailForThatFrameOnly) {
    test::VisualLoop loop;
    loop.parameters.tracker.allowMissingFrames = true;
    loop.parameters.tracker.stereoPairTracks = true;
    loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
    loop.parameters.odometry.visualUpdateStatistics = true;
    loop.build();
    advance(loop, 6);
    const tracker::Frame* second = loop.rig.list[1];
    // The null entry keeps the earlier frames' camera-1 views from being placed.
    loop.rig.list[1] = nullptr;
    loop.stereo = false;
    loop.observe();
    ASSERT_GT(loop.candidates.size(), 100u);
    loop.update();
    EXPECT_EQ(loop.summary.attempted, 0);
    EXPECT_EQ(loop.summary.updated, 0);
    EXPECT_TRUE(loop.summary.points.empty());
    EXPECT_TRUE(loop.summary.rejectedTrackIds.empty());
    EXPECT_TRUE(loop.ekf->updates.empty());
    // Not counted towards the triangulation limit (10): every track long
    // enough was tried.
    const odometry::VisualUpdateStatistics& statistics = loop.visualUpdate->statistics();
    EXPECT_GT(statistics.totals().at(odometry::TRACK_GEOMETRY_FAILED), 100);
    // Every visited track is either too short or failed its geometry.
    EXPECT_EQ(
        statistics.totals().at(odometry::TRACK_GEOMETRY_FAILED) + statistics.totals().at(odometry::TRACK_TOO_SHORT),
        statistics.visitedTotal());

    loop.rig.list[1] = second;
    loop.stereo = true;
    loop.push();
    loop.predict(0, 0);
    loop.observe();
    loop.update();
    EXPECT_EQ(loop.visualUpdate->statistics().totals().at(odometry::TRACK_SKIPPED_REJECTED), 0);
    // Nothing was put in the rejected set, so with both cameras back the default triangulation
    // limit of 10 applies again.
    EXPECT_EQ(loop.summary.attempted, 10);  // now the triangulation limit applies
    EXPECT_GT(loop.summary.updated, 5);
}

TEST(VisualUpdate, RejectedSetIsClearedOnceItHoldsMoreThanAThousandTracks) {
    for (int count : {1000, 1001}) {
        test::VisualLoop loop = mapPointLoop();
        loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
        loop.parameters.odometry.visualUpdateStatistics = true;
        loop.world.landmarks.clear();
        loop.mapPoints.clear();
        loop.trackToMapPoint.clear();
        loop.build();
        // `count` tracks whose map points lie behind the camera.
        loop.features.clear();
        for (int i = 0; i < count; ++i) {
            tracker::Feature f;
            f.id = i + 1;
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::Feature::TRACKED;
            // Pixels are laid out in rows of 500, starting at (100, 100).
            f.pixel[0] = {static_cast<float>(100 + i % 500), static_cast<float>(100 + i / 500)};
            loop.features.push_back(f);
            odometry::SlamMapPoint point;
            point.trackId = f.id;
            point.position = Eigen::Vector3d(0, 0, -5);
            // Track ids are mapped to their index in mapPoints.
            loop.trackToMapPoint[f.id] = i;
            loop.mapPoints.push_back(point);
        }
        // The track store is filled directly from the hand-made features instead of through
        // observe().
        odometry::addTrackerOutputToTrackStore(
            *loop.store, loop.features, loop.focalLength, loop.candidates, loop.rig.list, loop.parameters, nullptr);
        loop.update();
        EXPECT_EQ(loop.summary.rejectedTrackIds.size(), static_cast<std::size_t>(count));
        // The second update runs on the same frame with no push.
        loop.update();
        const auto& totals = loop.visualUpdate->statistics().totals();
        if (count == 1000) {
            EXPECT_EQ(loop.summary.attempted, 0) << "all in the rejected set";
            EXPECT_EQ(totals.at(odometry::TRACK_SKIPPED_REJECTED), 1000);
        } else {
            EXPECT_EQ(loop.summary.attempted, count) << "the set was cleared";
            EXPECT_EQ(totals.at(odometry::TRACK_SKIPPED_REJECTED), 0);
            // Both updates fail at the row stage for every track, hence twice the count.
            EXPECT_EQ(totals.at(odometry::TRACK_ROWS_FAILED), 2 * count);
        }
    }
}

TEST(VisualUpdate, TracksMoveIntoFreePointSlotsAndAreMeasuredAsFilterPoints) {
    test::VisualLoop loop;
    // Three filter point slots.
    loop.parameters.odometry.ekfMapPointCount = 3;
    loop.parameters.odometry.visualUpdateStd = loop.pixelNoise;
    loop.build();
    advance(loop, 6);
    loop.observe();
    loop.update();
    EXPECT_EQ(loop.ekf->resets, 3);
    EXPECT_EQ(loop.summary.updated, 5);
    // The filter records three resets, one per slotted track; those tracks count among the five
    // successes but add no batch.
    EXPECT_EQ(loop.ekf->updates.size(), 2u) << "three tracks became points, two were applied";
    std::vector<std::int32_t> slotted = loop.store->pointSlots();
    // Slots hold positive track ids once filled.
    for (std::int32_t id : slotted) EXPECT_GT(id, 0);

    // The following frames measure them against the filter's points first,
    // and the points converge on the landmarks.
    for (int k = 0; k < 8; ++k) {
        loop.push();
        loop.predict(0.005, 0.001);
        loop.observe();
        loop.update();
        ASSERT_GE(loop.summary.points.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(loop.summary.points[static_cast<std::size_t>(i)].kind, VisualUpdatePoint::FILTER_POINT);
        }
    }
    for (int slot = 0; slot < 3; ++slot) {
        const std::int32_t id = loop.store->pointSlots()[static_cast<std::size_t>(slot)];
        ASSERT_EQ(id, slotted[static_cast<std::size_t>(slot)]) << "the tracks stay in view";
        const Eigen::Vector3d truth = loop.world.landmarks[static_cast<std::size_t>(id - 1)];
        const Eigen::Vector3d point = loop.ekf->point(slot);
        const Eigen::Vector3d fromCamera = truth - loop.ekf->trailPosition(-1);
        // The tolerance grows with the squared distance: a landmark 5 m away may be off by 0.5 m.
        EXPECT_LT((point - truth).norm(), 0.02 * fromCamera.squaredNorm()) << "slot " << slot;
    }
}

TEST(VisualUpdate, MonoTracksLeaveTheirInverseDepthInTheNewestFrame) {
    test::VisualLoop loop;
    loop.stereo = false;
    loop.pixelNoise = 0.2;
    loop.build();
    advance(loop, 6);
    loop.observe();
    loop.update();
    ASSERT_EQ(loop.summary.newTrackFeatures.size(), 5u);
    // newTrackFeatures holds indices into features, not track ids.
    for (std::uint64_t k : loop.summary.newTrackFeatures) {
        const std::int32_t id = loop.features[k].id;
        const Eigen::Vector3d truth = (test::VisualWorld::cameraFromWorld(loop.rig, loop.frame, 0) *
            loop.world.landmarks[static_cast<std::size_t>(id - 1)].homogeneous())
                                          .head<3>();
        const Eigen::Vector3d stored = loop.store->observationsAt(0).at(id).stereoPoint;
        // stereoPoint holds x/z, y/z and 1/z in the camera frame; inverse depth must be within 10
        // %.
        EXPECT_NEAR(stored[2], 1 / truth.z(), 0.1 / truth.z()) << "track " << id;
        EXPECT_NEAR(stored[0], truth.x() / truth.z(), 2e-3);
    }
}

TEST(VisualUpdate, DynamicThresholdSetsTheTestDeviation) {
    test::VisualLoop loop;
    loop.parameters.odometry.dynamicVisualUpdateThreshold = true;
    loop.build();
    const auto reference = tracker::DynamicThreshold::buildForVisualUpdate(loop.parameters.odometry);
    advance(loop, 6);
    for (int k = 0; k < 3; ++k) {
        // Cleared each frame, so gates[0] is this frame's first test.
        loop.ekf->gates.clear();
        loop.observe();
        loop.update();
        ASSERT_FALSE(loop.ekf->gates.empty());
        // Checked before the reference is fed this frame's failures, so both use the same earlier
        // history.
        EXPECT_DOUBLE_EQ(loop.ekf->gates[0].sigma, reference->value() / test::kSceneFocal);
        // attempted - updated is the number of tracks that failed this frame.
        reference->update(static_cast<float>(loop.summary.attempted - loop.summary.updated));
        loop.push();
        loop.predict(0, 0);
    }
}

// Tracks seen in all 61 frames of a 60-pose trail have 244 rows: more than
// the filter's chi-squared table holds.
TEST(VisualUpdate, TracksTallerThanTheChiSquaredTable) {
    test::VisualLoop loop;
    // A 60-pose trail plus the current frame gives 61 frames; two cameras times two coordinates
    // gives 61 × 4 = 244 rows.
    loop.parameters.odometry.cameraTrailLength = 60;
    loop.parameters.odometry.maxSuccessfulVisualUpdates = 0;
    loop.parameters.odometry.maxTriangulatedVisualTracks = 0;
    loop.parameters.odometry.visualUpdateStd = loop.pixelNoise;
    loop.world.landmarks.resize(40);
    loop.build();
    advance(loop, 60);
    loop.observe();
    // One long track gets an outlier of 70 pixels.
    std::int32_t corrupted = -1;
    for (std::uint64_t k : loop.candidates) {
        const std::int32_t id = loop.features[k].id;
        if (loop.store->trackAge(id) == 60) {
            corrupted = id;
            loop.store->observationsAt(55).at(id).views[0].point += Eigen::Vector2d(0.11, -0.11);
            break;
        }
    }
    ASSERT_NE(corrupted, -1);
    loop.update();
    int tall = 0;
    // No single test covers more than 200 rows, yet the updates themselves are applied in full.
    for (const auto& g : loop.ekf->gates) EXPECT_LE(g.rows, 200);
    for (const auto& u : loop.ekf->updates) tall += u.rows > 200;
    EXPECT_GT(tall, 3);
    // Only the corrupted track is rejected.
    EXPECT_EQ(loop.summary.rejectedTrackIds, std::vector<std::int32_t>({corrupted}));

    // The filter itself refuses such a test.
    const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(244, 10);
    const Eigen::VectorXd z = Eigen::VectorXd::Zero(244);
    EXPECT_THROW(loop.ekf->inner().isotropicChiSquaredTest(H, z, z, 0.01, -1), std::out_of_range);
}

TEST(IsotropicGate, SplitsTallRowsIntoTestedBlocks) {
    odometry::Parameters parameters;
    const std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(parameters);
    Eigen::MatrixXd P = ekf->covarianceCopy();
    // Inflates the covariance block that H's ten columns span.
    P.topLeftCorner(10, 10) += 1e-4 * Eigen::MatrixXd::Identity(10, 10);
    ekf->setCovariance(P);
    // A fixed seed keeps the draws, and so the verdicts, reproducible.
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0, 1);
    const int m = 300;
    Eigen::MatrixXd H(m, 10);
    for (Eigen::Index i = 0; i < H.size(); ++i) H.data()[i] = 0.01 * n(rng);
    const double sigma = 1e-3;
    Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m), measured(m);
    // Residuals of half a deviation, so every block should pass.
    for (int i = 0; i < m; ++i) measured[i] = 0.5 * sigma * n(rng);
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, measured, sigma, -1), odometry::GATE_ACCEPTED);
    // Up to 200 rows: the filter's own test.
    EXPECT_EQ(odometry::isotropicGate(*ekf, H.topRows(40), predicted.head(40), measured.head(40), sigma, -1),
        ekf->isotropicChiSquaredTest(H.topRows(40), predicted.head(40), measured.head(40), sigma, -1));
    // An outlier in the second block.
    Eigen::VectorXd outlier = measured;
    outlier[250] += 100 * sigma;
    // Splitting into blocks still catches an outlier at row 250.
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, outlier, sigma, -1), odometry::GATE_CHI2_REJECTED);
    // The RMS gate over all rows; a NaN fails it.
    const double rms = std::sqrt(measured.squaredNorm() / m);
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, measured, sigma, 0.99 * rms), odometry::GATE_RMS_REJECTED);
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, measured, sigma, 1.01 * rms), odometry::GATE_ACCEPTED);
    Eigen::VectorXd nan = measured;
    nan[3] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, nan, sigma, 1.0), odometry::GATE_RMS_REJECTED);
    // With the RMS gate off (-1), the NaN is caught by the chi-squared test instead.
    EXPECT_EQ(odometry::isotropicGate(*ekf, H, predicted, nan, sigma, -1), odometry::GATE_CHI2_REJECTED);
}

}  // namespace
