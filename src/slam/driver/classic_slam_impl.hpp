// The classic SLAM driver's implementation, shared by its source files:
// construction and shutdown (classic_slam.cpp), the per-frame step
// (classic_slam_step.cpp), relocalisation and loop detection
// (classic_slam_loop.cpp).
#ifndef QUORVANE_SLAM_DRIVER_CLASSIC_SLAM_IMPL_HPP
#define QUORVANE_SLAM_DRIVER_CLASSIC_SLAM_IMPL_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "reconstruction/reconstruction.hpp"
#include "slam/bundle_adjustment/pose_optimizer.hpp"
#include "slam/driver/classic_slam.hpp"
#include "slam/driver/mapper.hpp"
#include "slam/loop_closure/landmark_localizer.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/loop_closure_stats.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map_worlds.hpp"
#include "slam/mapping/deduplicator.hpp"
#include "slam/mapping/key_frame_creator.hpp"
#include "slam/mapping/map_culling.hpp"
#include "slam/markers/april_tag.hpp"
#include "slam/registration/icp.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "slam/search/map_search.hpp"
#include "slam/slam_base/debug_publishing.hpp"
#include "slam/slam_base/sync_slam_base.hpp"

namespace slam {

// What loop detection and relocalisation found in one step.
struct LoopClosureResult {
    bool found = false;  // the loop-closure optimiser accepted a loop to keyFrame
    const KeyFrame* keyFrame = nullptr;
    bool icpUsed = false;  // the loop pose came from point-cloud registration
    ICP::Result icpResult;
    bool proximityTried = false;
    bool proximityFound = false;
    const KeyFrame* proximityKeyFrame = nullptr;
    ICP::Result proximityResult;
};

class SyncSlamImpl : public SyncSlam, private SyncSlamBase {
public:
    // Keeps a reference to `parameters`, which must outlive the SLAM.
    SyncSlamImpl(const odometry::Parameters& parameters, const Slam::Input& firstInput,
        api::OutputProcessor* outputProcessor, DebugPublisher* debugPublisher, const SyncSlam::Modules& modules);
    SyncSlamImpl(const odometry::Parameters&&, const Slam::Input& firstInput, api::OutputProcessor* outputProcessor,
        DebugPublisher* debugPublisher, const SyncSlam::Modules& modules) = delete;
    ~SyncSlamImpl() override;

    bool process(const Slam::Input& input, Slam::Result& result) override;

private:
    // What one step carries between its stages.
    struct Step {
        const Slam::Input* input = nullptr;
        KeyFrame* keyFrame = nullptr;  // pending, then committed
        const KeyFrame* previous = nullptr;
        const Camera* firstCamera = nullptr;
        const cv::Mat* image = nullptr;
        bool icpAvailable = false;
        bool icpRan = false;
        ICP::Result icpOdometry;
        bool tracked = false;
        bool committed = false;
        bool mapChanged = false;
        bool numericalError = false;
        bool mayRestart = true;
        bool restart = false;     // the landmark localiser asked for a new map
        bool worldMoved = false;  // a place of another world recognised: the current one moved into it
        LoopClosureResult loop;
    };

    // Construction.
    void buildReconstructionAndMapper(api::OutputProcessor* outputProcessor, const tracker::FrameSet& firstFrameSet,
        const SyncSlam::Modules& modules);
    void loadMapFile();
    void mapperOutputHook(std::shared_ptr<quorvane::mapping::MapperOutput> output);
    // The map's growth paces the meshing, the step waiting for the
    // reconstruction (the SLAM runs in the caller's thread); otherwise busy
    // meshing skips outputs.
    bool meshingKeepsPace() const;
    // When the meshing keeps pace: the key frames an output needs to be
    // meshed (a quarter more than the last meshed output held, at least one
    // more).
    std::size_t nextMeshedKeyFrames() const;
    // The output's key frames go to the reconstruction: when the meshing
    // keeps pace, the final map's and those of a map grown enough; otherwise
    // when the reconstruction is idle, and the final map's with `finalWait`
    // (waitForFinalReconstruction), which waits for it.
    bool meshesOutput(const quorvane::mapping::MapperOutput& output, bool finalWait);
    // The mesh an output carries: the latest finished one (when the meshing
    // keeps pace, that of the meshing under way, waited for); null without
    // the reconstruction.
    std::shared_ptr<reconstruction::StoredMesh> latestMesh();
    // A new map from nothing (the landmark localiser asked for it): the
    // meshing forgets the old one and its pace starts over.
    void clearMap();

    // Shutdown: each stage reports its own failure.
    void runFinalPasses();
    void dropNewestKeyFrames();
    void writeFinalFiles();

    // The step.
    bool runStep(const Slam::Input& input, Slam::Result& result, bool mayRestart);
    void beginStep(const Slam::Input& input, Slam::Result& result, Step& step);
    void attachPointCloud(const Slam::Input& input, KeyFrame& keyFrame);
    void refineByRegistration(Step& step, Slam::Result& result);
    void track(Step& step);
    void trackWhileTracking(Step& step);
    void commit(Step& step);
    void optimize(Step& step);
    void afterCommit(Step& step);
    void publishDebug(const Step& step);
    void publishImageInfo(const Step& step);
    // The debug map's map-point queries of this step.
    void fillDebugQueries(const KeyFrame& current);
    void finishStep(Step& step, Slam::Result& result);

    bool localMapTracking(KeyFrame& keyFrame, bool afterRelocalization);
    bool keyFrameDecision(const KeyFrame& k) const;
    // Drops the step's and the re-recognition's pointers to a key frame about
    // to be removed.
    void forget(Step& step, const KeyFrame* removed);
    void removeKeyFrame(int newestId, const KeyFrame& b);
    void fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool tracked, bool numericalError);
    bool absoluteAlignmentReached(const KeyFrame& keyFrame);
    void fillKeyFrameOutputs(const KeyFrame& keyFrame, Slam::Result& result);

    // Relocalisation and loop detection.
    bool relocalize(Step& step);
    // Counts a failed relocalisation after an odometry restart; true when a
    // map that is not held fixed stops trying (relocalizationAttemptsAfterRestart).
    bool giveUpRelocalizationAfterRestart();
    void followNewestWithoutLink(KeyFrame& keyFrame);
    // In a world begun after giving up relocalising: true when the key frame
    // recognised a place of the earlier worlds, which the new world's part
    // of the map then moved into.
    bool returnToEarlierWorld(Step& step);
    // The step's key frame recognised a place of another world (the
    // recognised key frame's), which places it at `recognisedPose`: the
    // current world moves into that one.
    void moveIntoWorldOf(Step& step, int recognisedKeyFrameId, const util::SE3& recognisedPose);
    // The debug loop state's best candidate from the latest recognition.
    void noteCandidate();
    bool confirmPose(Step& step, util::SE3& registeredPose, bool& registered);
    bool icpLoop(KeyFrame& keyFrame, LoopClosureResult& loop, util::SE3& poseOut);
    void detectLoop(Step& step);
    void detectProximityLoop(Step& step);
    void addLoopEdge(const KeyFrame& keyFrame, const KeyFrame& loopKeyFrame, const util::SE3& loop_T_keyFrame);

    const odometry::Parameters& callerParameters;
    api::OutputProcessor* outputProcessor;  // may be null
    std::int32_t nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<reconstruction::Reconstruction> reconstruction;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<MultiwayRegistration> multiwayRegistration;
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<Localizer> singleShotLocalizer;
    std::unique_ptr<LandmarkLocalizer> landmarkLocalizer;
    std::unique_ptr<AprilTag> aprilTag;
    std::unique_ptr<MapWorlds> worlds = MapWorlds::build();

    bool mapLoaded = false;
    int lastLoadedKeyFrameId = 0;  // 0 without a loaded map (key frame ids start at 1)
    bool tracking = true;
    bool hasTrackedOnce = false;
    std::uint32_t lostFrames = 0;
    std::uint32_t relocalizationFailures = 0;
    // Failed relocalisations since the odometry restarted (counted in a map
    // that is not held fixed); -1 when the SLAM is not relocalising after a
    // restart.
    std::int32_t restartRelocalizationFailures = -1;
    // The first key frame of the world begun after giving up relocalising,
    // until the key frames return into an earlier one; -1 otherwise.
    int newWorldStart = -1;
    Eigen::Vector3d firstAbsolutePosition = Eigen::Vector3d::Zero();
    // How far the absolute pose samples have moved the map's alignment on.
    enum AbsoluteAlignment : std::int32_t { NO_SAMPLE_SEEN = 0, FIRST_SAMPLE_STORED = 1, MOVED_FAR_ENOUGH = 2 };
    AbsoluteAlignment absoluteAlignmentState = NO_SAMPLE_SEEN;
    std::uint64_t gravityAlignmentCount = 0;
    std::uint32_t keyFramesSinceGlobalAdjustment = 0;
    std::size_t meshedKeyFrames = 0;  // of the last output handed to the reconstruction
    bool useInputPointCloud = false;
    // The optimisers' depth residuals model the rolling shutter: map points
    // placed from depth are placed at their rows' times too.
    bool rollingShutterDepth = false;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d vioCameraTransform = Eigen::Matrix4d::Identity();
    ReRecognition::Result reRecognitionResult;
    LoopClosureStats loopClosureStats;
    DebugLoopState debugLoop;
    ClassicDebugMap debugMap;
    // The current key frame's map points that the key-frame creator made or
    // found from its own key points (not from an odometry track).
    MapPointIdSet keyFrameCreatorPoints;
    // The map points of the step's recognition: both sides of its matches.
    MapPointIdSet reRecognitionPoints;
    tracker::FrameSet::FrameList scratchFrames;
};

}  // namespace slam

#endif
