// The visual update per stereo frame: the track update of one key frame with
// a full camera trail (default length 20) and 20, 50 or 100 candidate
// tracks, on the synthetic stereo scene of the tests. The filter, the track
// store and the visual update are restored before every iteration (outside
// the timing), so each iteration sees the same frame.
//
// Cold: no track has been used before, so every track brings its whole
// history (up to 21 frames, 84 rows for a stereo track). Steady: the frames
// before ran the visual update too, as in a running odometry.
#include <benchmark/benchmark.h>

#include <vector>

#include "odometry/visual_update/visual_scene.hpp"

namespace {

struct Snapshot {
    test::VisualLoop loop;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    std::vector<odometry::TrackStore::ObservationMap> frames;
    std::vector<std::int32_t> frameIds;
    std::vector<double> times;
    std::vector<std::uint64_t> candidates;

    Snapshot(std::size_t candidateCount, bool batch, bool steady, bool rejectAll = false) {
        loop.world = test::VisualWorld(400);
        loop.parameters.odometry.batchKeyFrameVisualUpdates = batch;
        loop.build();
        const int trail = loop.parameters.odometry.cameraTrailLength;
        for (int k = 0; k <= trail; ++k) {
            if (k > 0) loop.predict(0.005, 0.001);
            loop.observe();
            if (steady) loop.update();
            loop.push();
        }
        loop.predict(0.005, 0.001);
        loop.observe();
        // An RMS gate of 0 rejects every track before the filter factorises
        // anything: what is left is the visual update's own work.
        if (rejectAll) loop.parameters.odometry.visualUpdateRmsThreshold = 0;
        candidates.assign(loop.candidates.begin(),
            loop.candidates.begin() + static_cast<long>(std::min(candidateCount, loop.candidates.size())));
        state = loop.ekf->state();
        covariance = loop.ekf->covariance();
        for (int i = 0; i < loop.store->frameCount(); ++i) {
            frames.push_back(loop.store->observationsAt(i));
            frameIds.push_back(loop.store->frameIdAt(i));
            times.push_back(loop.store->frameTimeAt(i));
        }
    }

    void restore() {
        loop.ekf->inner().setState(state);
        loop.ekf->inner().setCovariance(covariance);
        loop.store = odometry::TrackStore::build(loop.parameters);
        const int n = static_cast<int>(frames.size());
        loop.store->setNewestFrame(frameIds[static_cast<std::size_t>(n - 1)], times.back(), times.back());
        for (int i = n - 2; i >= 0; --i) {
            const std::size_t k = static_cast<std::size_t>(i);
            loop.store->pushFrame(frameIds[k], times[k], times[k]);
        }
        for (int i = 0; i < n; ++i) loop.store->observationsAt(i) = frames[static_cast<std::size_t>(i)];
        loop.visualUpdate = odometry::VisualUpdate::build(loop.parameters);
    }
};

void trackUpdate(benchmark::State& state, bool batch, bool steady, bool rejectAll = false) {
    Snapshot s(static_cast<std::size_t>(state.range(0)), batch, steady, rejectAll);
    odometry::EKF& ekf = s.loop.ekf->inner();
    const odometry::TrackUpdateRequest request{
        s.loop.rig.list, s.loop.features, s.candidates, s.loop.mapPoints, s.loop.trackToMapPoint};
    odometry::VisualUpdateSummary summary;
    for (auto _ : state) {
        state.PauseTiming();
        s.restore();
        state.ResumeTiming();
        s.loop.visualUpdate->trackUpdate(ekf, *s.loop.store, request, summary);
        benchmark::DoNotOptimize(summary.updated);
    }
    state.counters["candidates"] = static_cast<double>(s.candidates.size());
    state.counters["stateSize"] = ekf.stateSize();
    state.counters["attempted"] = summary.attempted;
    state.counters["updated"] = summary.updated;
    // Once more through the recording filter, for the rows applied.
    s.restore();
    s.loop.ekf->updates.clear();
    s.loop.visualUpdate->trackUpdate(*s.loop.ekf, *s.loop.store, request, summary);
    int rows = 0;
    for (const auto& u : s.loop.ekf->updates) rows += u.rows;
    state.counters["rowsApplied"] = rows;
}

void BM_TrackUpdateCold(benchmark::State& state) { trackUpdate(state, false, false); }
void BM_TrackUpdateColdBatched(benchmark::State& state) { trackUpdate(state, true, false); }
void BM_TrackUpdateSteady(benchmark::State& state) { trackUpdate(state, false, true); }
void BM_TrackUpdateSteadyBatched(benchmark::State& state) { trackUpdate(state, true, true); }
void BM_TrackUpdateOwnWork(benchmark::State& state) { trackUpdate(state, false, true, true); }

BENCHMARK(BM_TrackUpdateCold)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackUpdateColdBatched)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackUpdateSteady)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackUpdateSteadyBatched)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackUpdateOwnWork)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
