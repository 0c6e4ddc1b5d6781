// One loop-closure attempt and one relocalisation attempt on the round room
// of the loop-closure tests (1400 wall points, about 150 seen per key frame).
// Loop closure: the drifting lap up to key frame 33, where re-recognition
// (candidates outside the local map, descriptor matching, two RANSAC
// estimates, reprojection search, vote) recognises key frame 0 and the
// optimiser closes the 34-key-frame chain and merges the points. The map is
// rebuilt (and the last one
// destroyed) outside the timing. Relocalisation: the single-shot localiser
// against every map point of the 36-key-frame lap from a pending key frame at
// an unvisited pose; the same map is reused (a success changes only the
// pending key frame). Recognition alone is timed beside each.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/loop_scene.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/mapping/deduplicator.hpp"

namespace {

constexpr int kLoopKeyFrame = 33;

std::unique_ptr<looptest::LoopScene> driftingLap() {
    looptest::SceneOptions options;
    options.yawDriftDegrees = 0.15;
    options.shiftDrift = Eigen::Vector3d(0.012, -0.008, 0);
    auto scene = std::make_unique<looptest::LoopScene>(options);
    for (int i = 0; i <= kLoopKeyFrame; ++i) scene->addKeyFrame(i);
    return scene;
}

odometry::Parameters loopParameters() {
    odometry::Parameters parameters;
    parameters.slam.loopChainLimit = 0;
    return parameters;
}

void loopClosureAttempt(benchmark::State& state, bool close) {
    const odometry::Parameters parameters = loopParameters();
    const auto deduplicator = slam::Deduplicator::build(parameters.slam);
    const auto optimizer = slam::LoopClosureOptimizer::build(deduplicator.get(), parameters, nullptr);
    slam::ReRecognition::Result result;
    std::unique_ptr<looptest::LoopScene> scene;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    slam::LoopClosureRequest request;
    request.matches = &result.matches;
    request.maxIdGap = parameters.slam.loopChainLimit;
    for (auto _ : state) {
        state.PauseTiming();
        scene = driftingLap();  // the last map goes here, untimed
        reRecognition = slam::ReRecognition::build(parameters, nullptr);
        slam::Map& map = scene->map();
        slam::KeyFrame& current = map.keyFrame(kLoopKeyFrame, false);
        state.ResumeTiming();
        reRecognition->matchMapPointsOutsideLocalMap(map, current, scene->camera(), false, true, result);
        if (result.keyFrame == nullptr) {
            state.SkipWithError("no loop recognised");
            break;
        }
        if (close && !optimizer->closeLoop(map, current, *result.keyFrame, request, result.statistics)) {
            state.SkipWithError("the loop was not closed");
            break;
        }
    }
    state.counters["matches"] = static_cast<double>(result.matches.size());
}

void relocalisationAttempt(benchmark::State& state, bool localize) {
    const odometry::Parameters parameters;
    looptest::LoopScene scene{looptest::SceneOptions()};
    for (int i = 0; i < 36; ++i) scene.addKeyFrame(i);
    scene.addPendingKeyFrame(500, looptest::cameraOnCircle(125, 1.3, 1.2), util::SE3(), 100.0);
    slam::Map& map = scene.map();
    const auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
    const auto localizer = slam::Localizer::build(reRecognition.get());
    slam::ReRecognition::Result result;
    for (auto _ : state) {
        map.pendingKeyFrame()->mapPose = util::SE3();
        const bool found = localize
            ? localizer->localize(map, scene.camera(), result)
            : (reRecognition->matchWholeMap(map, *map.pendingKeyFrame(), scene.camera(), result),
                  result.keyFrame != nullptr);
        if (!found) {
            state.SkipWithError("not relocalised");
            break;
        }
    }
    state.counters["mapPoints"] = static_cast<double>(map.mapPointCount());
    state.counters["matches"] = static_cast<double>(result.matches.size());
}

void BM_LoopClosureAttempt(benchmark::State& state) { loopClosureAttempt(state, true); }
void BM_LoopRecognitionOnly(benchmark::State& state) { loopClosureAttempt(state, false); }
void BM_RelocalisationAttempt(benchmark::State& state) { relocalisationAttempt(state, true); }
void BM_WholeMapRecognitionOnly(benchmark::State& state) { relocalisationAttempt(state, false); }

BENCHMARK(BM_LoopClosureAttempt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopRecognitionOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelocalisationAttempt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeMapRecognitionOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
