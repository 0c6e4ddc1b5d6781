/*
 * Builds and tears down the synchronous SLAM implementation. The constructor creates each module,
 * preferring a factory passed in Modules over the default builder. It also loads a saved map when
 * a path is given and decides whether tracking starts. Mapper output reaches the reconstruction
 * through a hook, which meshes at growing key-frame counts when meshing runs inline and otherwise
 * whenever the reconstruction is idle. The destructor runs the final adjustments, drops the newest
 * key frames, then writes the map, the final mapper output, the pose trail and the mesh, each as a
 * named shutdown stage.
 */
#include "slam/driver/classic_slam.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "reconstruction/mesh.hpp"
#include "slam/driver/classic_slam_impl.hpp"
#include "slam/map/binary_map_file.hpp"
#include "slam/map/map_export.hpp"
#include "slam/map/map_paths.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/slam_base/shutdown_stage.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// A non-empty factory is called, otherwise the fallback builder, with the same forwarded arguments
// in both cases.
template <typename T, typename Factory, typename Default, typename... Args>
std::unique_ptr<T> make(const Factory& factory, Default&& fallback, Args&&... args) {
    if (factory) return factory(std::forward<Args>(args)...);
    return fallback(std::forward<Args>(args)...);
}

}  // namespace

SyncSlamImpl::SyncSlamImpl(const odometry::Parameters& parameters, const Slam::Input& firstInput,
    api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher, const SyncSlam::Modules& modules)
    : SyncSlamBase("SLAM", parameters, debugPublisher, nullptr, modules.bundleAdjuster),
      callerParameters(parameters),
      outputProcessor(outputProcessor) {
    const tracker::FrameSet& firstFrameSet = *firstInput.frameSet;
    // The creator keeps a pointer to nextMapPointId, which loadMapFile may later raise past the
    // loaded ids.
    keyFrameCreator = KeyFrameCreator::build(&nextMapPointId, firstFrameSet, callerParameters);
    poseOptimizer = make<PoseOptimizer>(
        modules.poseOptimizer, [](const odometry::Parameters& p) { return PoseOptimizer::build(p); }, callerParameters);
    // The deduplicator must exist before the loop closure optimizer, which receives its raw
    // pointer.
    deduplicator = Deduplicator::build(slamParameters);
    loopClosureOptimizer = make<LoopClosureOptimizer>(
        modules.loopClosureOptimizer,
        [](Deduplicator* d, const odometry::Parameters& p, DebugPublisher* publisher) {
            return LoopClosureOptimizer::build(d, p, publisher);
        },
        deduplicator.get(), callerParameters, debugPublisher);
    reRecognition = make<ReRecognition>(
        modules.reRecognition,
        [](const odometry::Parameters& p, DebugPublisher* publisher) { return ReRecognition::build(p, publisher); },
        callerParameters, debugPublisher);
    mapCulling = MapCulling::build(slamParameters);
    mapSearch = MapSearch::build();
    buildReconstructionAndMapper(outputProcessor, firstFrameSet, modules);
    // This must be set before the localizer lambda below, which captures its value.
    rollingShutterDepth = automaticAdapterIsCeres(callerParameters);
    singleShotLocalizer = make<Localizer>(
        modules.singleShotLocalizer, [rs = rollingShutterDepth](ReRecognition* r) { return Localizer::build(r, rs); },
        reRecognition.get());
    landmarkLocalizer = make<LandmarkLocalizer>(
        modules.landmarkLocalizer,
        [](const odometry::ParametersSlam& p, LoopClosureOptimizer* o) { return LandmarkLocalizer::build(p, o); },
        slamParameters, loopClosureOptimizer.get());
    aprilTag = AprilTag::build(callerParameters, debugPublisher);
    useInputPointCloud = this->parameters.odometry.pointCloudFromSlamInput;
    imuToOutput = this->parameters.imuToOutput;
    loopClosureStats = LoopClosureStats();
    debugLoop.reset();
    // The map is loaded only once keyFrameCreator and reRecognition exist, because loadMapFile
    // configures both.
    loadMapFile();
    tracker::FrameSet::FrameList vioFrames;
    firstFrameSet.getVioFrames(vioFrames);
    // at(0) throws when the first frame set holds no VIO frames.
    vioCameraTransform = vioFrames.at(0)->getImuToCamera();
    if (!icp && slamParameters.icpEnabled) {
        throw std::runtime_error("Quorvane error: icpEnabled=true but SDK built without ICP support!");
    }
    // A loaded map with key frames starts the system without tracking.
    mapLoaded = map->keyFrameCount() > 0;
    tracking = !mapLoaded;
}

// Between the reconstruction and the mapper come the registrations, as in
// the order of the members.
void SyncSlamImpl::buildReconstructionAndMapper(
    api::OutputProcessor* outputProcessor, const tracker::FrameSet& firstFrameSet, const SyncSlam::Modules& modules) {
    if (slamParameters.reconstructionEnabled) {
        // The engine's own mesh record unless the caller brings another.
        reconstruction::MeshFactory meshes = modules.meshFactory;
        if (!meshes) meshes = [] { return std::make_unique<reconstruction::Mesh>(); };
        reconstruction = make<reconstruction::Reconstruction>(
            modules.reconstruction,
            [](const odometry::ParametersSlam& p, reconstruction::MeshFactory f) {
                return reconstruction::Reconstruction::build(p, std::move(f));
            },
            slamParameters, std::move(meshes));
    }
    // ICP receives mapSearch, which the constructor builds before calling this method.
    icp = ICP::build(callerParameters, mapSearch.get());
    multiwayRegistration = MultiwayRegistration::build(callerParameters);
    Mapper::Hook hook;
    if (slamParameters.reconstructionEnabled) {
        // The hook captures this, so it is registered only when a reconstruction exists to take
        // the output.
        hook = [this](std::shared_ptr<quorvane::mapping::MapperOutput> output) { mapperOutputHook(std::move(output)); };
    }
    // Without a hook or a mapper callback, mapper stays null, and every later use checks for that.
    if (hook || (outputProcessor && outputProcessor->hasMapperCallback())) {
        mapper = make<Mapper>(
            modules.mapper,
            [](api::OutputProcessor* o, Mapper::Hook h, const tracker::FrameSet& f) {
                return Mapper::build(o, std::move(h), f);
            },
            outputProcessor, hook, firstFrameSet);
    }
}

void SyncSlamImpl::mapperOutputHook(std::shared_ptr<quorvane::mapping::MapperOutput> output) {
    if (!reconstruction || !output || !output->map) return;
    if (slamParameters.reconstructionKeyFrameImages && !output->map->keyFrames.empty()) {
        // keyFrames.rbegin() is the entry with the largest key in the output map.
        reconstruction->addKeyFrameImage(*output->map->keyFrames.rbegin()->second);
    }
    const bool finalWait = output->finalMap && slamParameters.waitForFinalReconstruction;
    if (!meshesOutput(*output, finalWait)) return;
    // The previous batch must finish before the next one is added.
    reconstruction->waitUntilIdle();
    reconstruction->addKeyFrames(output);
    // The recorded count sets the threshold for the next inline meshing.
    meshedKeyFrames = output->map->keyFrames.size();
    // Only a final map goes further, and then only with finalWait or inline meshing.
    if (!output->finalMap || !(finalWait || meshingKeepsPace())) return;
    // The final map's mesh is finished before the shutdown goes on (the
    // service drops queued key frames when it stops); with
    // waitForFinalReconstruction it rides on the final output, which the
    // mapper hands over after this hook.
    reconstruction->waitUntilIdle();
    if (finalWait && mapper) mapper->setMesh(reconstruction->getMesh());
}

bool SyncSlamImpl::meshingKeepsPace() const { return !slamParameters.slamThread; }

bool SyncSlamImpl::meshesOutput(const quorvane::mapping::MapperOutput& output, bool finalWait) {
    // Inline meshing runs on the final map or once the key-frame count reaches the threshold. With
    // a SLAM thread, it runs on a final wait or whenever the reconstruction is idle.
    if (meshingKeepsPace()) return output.finalMap || output.map->keyFrames.size() >= nextMeshedKeyFrames();
    return finalWait || !reconstruction->isBusy();
}

// Every batch rebuilds the whole mesh: meshing at a fixed share of growth
// keeps the meshing's work proportional to the map's size, where meshing
// every output would make it grow with the square of it.
std::size_t SyncSlamImpl::nextMeshedKeyFrames() const {
    // The threshold grows about 25% at a time: 0 gives 1, 4 gives 5, 20 gives max(21, 25) = 25,
    // and 100 gives 125.
    return std::max(meshedKeyFrames + 1, (meshedKeyFrames * 5 + 3) / 4);
}

std::shared_ptr<reconstruction::StoredMesh> SyncSlamImpl::latestMesh() {
    if (!reconstruction) return nullptr;
    // Inline, the caller waits for pending batches, so the mesh covers everything added.
    if (meshingKeepsPace()) reconstruction->waitUntilIdle();
    return reconstruction->getMesh();
}

void SyncSlamImpl::clearMap() {
    map->clear();
    // Resetting the count lets the meshing thresholds start again from an empty map.
    meshedKeyFrames = 0;
    if (reconstruction) reconstruction->clear();
}

void SyncSlamImpl::loadMapFile() {
    if (slamParameters.mapLoadPath.empty()) return;
    checkLoadedMapIsFixed(slamParameters);
    loadMap(*map, slamParameters.mapLoadPath, slamParameters.skipMapVersionCheck);
    const bool noKeyFrames = map->keyFrameCount() == 0;
    const bool noMapPoints = map->mapPointCount() == 0;
    // A map with key frames but no map points, or the reverse, is refused.
    if (noKeyFrames != noMapPoints) {
        util::throwError(
            "mapLoadPath %s: the map holds %zu key frames and %zu map points, and the SLAM can use a map "
            "only with both: give `mapLoadPath` a map the SLAM saved (`mapSavePath`)",
            slamParameters.mapLoadPath.c_str(), map->keyFrameCount(), map->mapPointCount());
    }
    if (!noMapPoints) {
        int largest = 0;
        for (const MapPoint& p : map->mapPoints()) largest = std::max(largest, p.id);
        // New map points get ids above every loaded one. For example, loaded ids up to 41 make the
        // next id 42.
        nextMapPointId = largest + 1;
    }
    if (noKeyFrames) return;
    // The first entry of keyFramesReversed is taken as the newest loaded key frame.
    const int lastLoaded = map->keyFramesReversed().begin()->id;
    lastLoadedKeyFrameId = lastLoaded;
    // New key frame ids continue after the loaded ones.
    keyFrameCreator->setNextKeyFrameId(lastLoaded + 1);
    reRecognition->setUnlinkedKeyFrames(lastLoaded);
}

SyncSlamImpl::~SyncSlamImpl() {
    // The adjustments run before the drop, and the files are written from the map the drop leaves.
    runFinalPasses();
    runShutdownStage("dropping the newest key frames", [this]() { dropNewestKeyFrames(); });
    writeFinalFiles();
}

// A map held fixed is never adjusted, at shutdown neither. The passes stop
// at the first failed global adjustment, whose failure names the files then
// written from the map without it: the map, the pose trail and the mesh,
// which is made from the key frames at the poses the passes leave (the
// final map's, or an earlier map's behind a SLAM thread).
void SyncSlamImpl::runFinalPasses() {
    // Nothing runs for a fixed map.
    if (slamParameters.fixedMap) return;
    // The passes run only when their result is kept, through a save path or a mapper.
    const bool output = !slamParameters.mapSavePath.empty() || mapper != nullptr;
    const bool finalGlobal = slamParameters.finalGlobalBundleAdjustment && output;
    const bool finalMultiway = multiwayRegistration && slamParameters.finalMultiwayRegistration && output;
    if (!finalGlobal && !finalMultiway) return;
    runFinalAdjustments(
        slamParameters.finalPasses,
        [&] {
            if (finalMultiway) multiwayRegistration->registerSegments(*map);
            // A failed global adjustment makes the pass report false. Without global adjustment,
            // each pass reports success.
            return !finalGlobal || bundleAdjuster->globalBundleAdjustment(*map) != BundleAdjuster::FAILED;
        },
        {slamParameters.mapSavePath, slamParameters.poseTrailPath,
            reconstruction ? slamParameters.meshOutputPath : std::string()},
        outputProcessor);
}

// Only this run's key frames go: a loaded map keeps every key frame of its
// own, whatever the count.
void SyncSlamImpl::dropNewestKeyFrames() {
    for (int i = 0; i < slamParameters.droppedNewestKeyFrames && map->keyFrameCount() > 0; ++i) {
        const int newest = map->keyFramesReversed().begin()->id;
        // The loop stops at the loaded key frames. For example, with ids up to 10 loaded and this
        // run adding 11 and 12, asking to drop 3 removes 12 and 11 only.
        if (newest <= lastLoadedKeyFrameId) return;
        map->removeKeyFrame(newest, false);
    }
}

void SyncSlamImpl::writeFinalFiles() {
    if (!slamParameters.mapSavePath.empty()) {
        runShutdownStage(
            "saving the map", [this]() { saveMap(*map, slamParameters.mapSavePath); }, outputProcessor);
    }
    if (mapper) {
        runShutdownStage("the final mapper output", [this]() {
            mapper->updateKeyFrames(*map);
            // A SLAM thread delivers its mesh through the hook, so the mesh is set here only for
            // inline meshing.
            if (meshingKeepsPace()) mapper->setMesh(latestMesh());
            mapper->triggerCallback(true);
            mapper->waitForFinalOutput();
        });
    }
    if (!slamParameters.poseTrailPath.empty()) {
        runShutdownStage(
            "writing the pose trail",
            [this]() { writeMapPoseTrail(*map, imuToOutput, vioCameraTransform, slamParameters.poseTrailPath); },
            outputProcessor);
    }
    // The reconstruction is closed last, after the mapper's final output has been waited for.
    if (reconstruction)
        runShutdownStage(
            "writing the mesh", [this]() { reconstruction->close(); }, outputProcessor);
}

std::unique_ptr<SyncSlam> SyncSlam::build(const odometry::Parameters& parameters, const Slam::Input& firstInput,
    api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher) {
    // A default Modules holds no factories, so every module comes from its own builder.
    return build(parameters, firstInput, outputProcessor, debugPublisher, Modules());
}

std::unique_ptr<SyncSlam> SyncSlam::build(const odometry::Parameters& parameters, const Slam::Input& firstInput,
    api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher, const Modules& modules) {
    checkLoadedMapIsFixed(parameters.slam);  // refused before anything is built
    // The constructor dereferences the frame set, so a missing one is refused here.
    if (!firstInput.frameSet) throw std::invalid_argument("the SLAM's first input has no frame set");
    return std::make_unique<SyncSlamImpl>(parameters, firstInput, outputProcessor, debugPublisher, modules);
}

}  // namespace slam
