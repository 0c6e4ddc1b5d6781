// The classic SLAM as the EKF odometry sees it: the records one SLAM step
// exchanges with the odometry (the input of one key-frame candidate, the
// result the SLAM handler passes on to the visual update and keeps as the
// odometry's map-point list) and the asynchronous face that runs the SLAM on
// a worker thread of its own or in the caller's thread.
#ifndef QUORVANE_SLAM_SLAM_HPP
#define QUORVANE_SLAM_SLAM_HPP

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace reconstruction {
class StoredMesh;
}
namespace util {
struct PointCloud;
}

namespace slam {

// Defined in slam/mapping/slam_input.hpp.
struct SlamInput;
class DebugPublisher;

class Slam {
public:
    // What the odometry hands the SLAM for one key-frame candidate.
    using Input = SlamInput;

    // The result of one SLAM pass. Positions and poses are in the SLAM's world
    // frame.
    struct Result {
        // One map point.
        struct MapPoint {
            // One observation: index into keyFrames and index into that key
            // frame's observations.
            struct Observation {
                std::uint64_t keyFrameIndex = 0;
                std::uint64_t observationIndex = 0;
            };

            std::int32_t id = -1;
            std::int32_t trackId = -1;  // the odometry track it came from, -1 when none
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            std::vector<Observation> observations;
        };

        // One key frame.
        struct KeyFrame {
            // One observation: index into mapPoints and the normalised image
            // coordinates (x/z, y/z) in the key frame's camera.
            struct Observation {
                std::uint64_t mapPointIndex = 0;
                float x = 0;
                float y = 0;
            };

            double time = 0;
            std::uint32_t frameNumber = 0;
            Eigen::Matrix4d camera_T_world = Eigen::Matrix4d::Identity();
            std::vector<Observation> observations;
        };

        // The SLAM is localised in its map; a result that is not carries
        // nothing the odometry should use.
        bool localized = false;
        // The SLAM tracks in its map after this pass: false while it
        // relocalises (in a loaded map until it recognises a place, after it
        // lost the map, after the odometry restarted).
        bool tracking = false;
        // The bundle adjustment of this pass failed.
        bool numericalError = false;
        // The world the poses are in (slam::MapWorlds): 0 is the map's first;
        // a new number after the SLAM gave up relocalising a restarted
        // odometry and went on in its new world, until a recognition brings
        // the key frames back into an earlier world.
        std::int32_t world = 0;
        std::vector<MapPoint> mapPoints;
        // The current frame first, then up to four older key frames.
        std::vector<KeyFrame> keyFrames;
        // The newest mesh of the dense reconstruction; null when there is none.
        std::shared_ptr<reconstruction::StoredMesh> mesh;
        // The point cloud of the current frame's key frame (its depth or
        // lidar points, in its first camera's coordinates); null when it has
        // none.
        std::shared_ptr<const util::PointCloud> pointCloud;
        // The newest key frame's pose relative to the previous one was refined
        // by point-cloud registration.
        bool icpRefined = false;
    };

    // How a result reaches the caller: the SLAM side sets the promise, the
    // caller waits on (or polls) the future taken from it. Pooled.
    struct AsyncResult {
        std::promise<std::shared_ptr<Result>> promise;
        std::future<std::shared_ptr<Result>> future;
    };

    // Stops the worker (the input in progress finishes, queued ones are
    // dropped), then destroys the SLAM, which writes its final files.
    virtual ~Slam() = default;

    // Queues `input` for the worker, or processes it at once in synchronous
    // mode; the result arrives through the returned record's future.
    virtual std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) = 0;

    // Takes effect only before the first input is processed.
    virtual void setDebugPublisher(DebugPublisher* publisher) = 0;

    // `outputProcessor` (may be null, not owned) receives the mapper's
    // outputs. Keeps a reference to `parameters`.
    static std::unique_ptr<Slam> build(const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor);
    static std::unique_ptr<Slam> build(const odometry::Parameters&&, api::OutputProcessor* outputProcessor) = delete;
};

}  // namespace slam

#endif
