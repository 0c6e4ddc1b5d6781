// slam::SlamAft: the optimisation-based visual-inertial odometry. It keeps a
// short window of key frames (one per camera frame) in its own slam::Map,
// links consecutive key frames with IMU factors, optimises the window by a
// bundle adjustment with IMU factors, keeps the window at its configured
// length by culling and turns the newest key frame into the odometry output.
//
// Calling order per synchronised IMU sample: addSample; then, when it returned
// true (only samples that carry a frame are accepted), processFrame with that
// frame's input. Everything runs on the caller's thread.
#ifndef QUORVANE_ODOMETRY_AFT_SESSION_SLAM_AFT_HPP
#define QUORVANE_ODOMETRY_AFT_SESSION_SLAM_AFT_HPP

#include <functional>
#include <memory>

#include <Eigen/Core>

#include "odometry/output/odometry_output.hpp"
#include "parameters/parameters.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"
#include "slam/window/key_frames/window_input.hpp"

namespace aft {
class SlamBackEnd;
class SyncSlam;
}  // namespace aft

namespace slam {

class SlamAft {
public:
    using Sample = WindowSample;
    using AbsolutePose = WindowAbsolutePose;
    using FrameInput = WindowFrameInput;

    // The debug publishers of the window (its map after every frame) and of
    // the SLAM behind it (its map after every SLAM step); null: none. Not owned.
    struct DebugPublishers {
        DebugPublisher* window = nullptr;
        DebugPublisher* slam = nullptr;
    };

    // The sliding-window VIO. The parameters are copied. The debug publisher
    // (may be null) is the window's. Throws std::invalid_argument naming the
    // key for a configuration that would fail later, and "Quorvane error:
    // x:83", "x:84", "x:85" for useLandmarks, mapLoadPath and icpEnabled (not
    // supported by the window). With useSlam it builds the SLAM behind the
    // window, whose shutdown (with the window's destruction) saves the map;
    // the SLAM publishes no mapper outputs.
    static std::unique_ptr<SlamAft> build(const odometry::Parameters& parameters, DebugPublisher* debugPublisher);
    // Builds the SLAM behind the window (useSlam) from the caller's parameters.
    using SlamFactory = std::function<std::unique_ptr<aft::SyncSlam>(const odometry::Parameters&)>;
    // The same with the SLAM that `slamFactory` builds (tests, other SLAM
    // steps); an empty factory builds the engine's own.
    static std::unique_ptr<SlamAft> build(
        const odometry::Parameters& parameters, const DebugPublishers& debugPublishers, const SlamFactory& slamFactory);
    // The ids the window's next key frame and next map point take.
    struct Ids {
        int keyFrame = 1;
        int mapPoint = 1;
    };
    // A window over a link to the SLAM behind it that the caller keeps
    // (null: no SLAM), so that the SLAM and its map outlive the window: after
    // an odometry reset the next window goes on over the same link (its
    // odometryRestarted called in between), its ids starting at the old
    // window's nextIds, which the SLAM has not seen.
    static std::unique_ptr<SlamAft> build(const odometry::Parameters& parameters,
        const DebugPublishers& debugPublishers, aft::SlamBackEnd* slamLink, const Ids& first);
    // Throws what build throws, without leaving anything behind: the window
    // and its SLAM are built and dropped with nothing written at their
    // shutdown (no map, pose trail or calibration).
    static void check(const odometry::Parameters& parameters);

    // Without the SLAM behind it, the window's destruction validates and
    // writes the calibration its adjustments optimised (calibrationResultPath
    // with optimizeCameraPositions or optimizeCameraOrientations).
    virtual ~SlamAft() = default;
    // Fills `output` from the window after the frame of the last accepted
    // sample; false (the output only cleared) when the last sample was not
    // accepted.
    virtual bool processFrame(const FrameInput& input, odometry::Output& output) = 0;
    // One IMU sample (gyroscope and accelerometer offsets removed here). True
    // when it began a key frame: `position` and `orientation` (w, x, y, z,
    // world-to-IMU) are then the predicted pose of that frame.
    virtual bool addSample(const Sample& sample, Eigen::Vector3d& position, Eigen::Vector4d& orientation) = 0;
    virtual Ids nextIds() const = 0;
    // After processFrame: the squared whitened residual the frame's
    // optimisation left on the IMU factor into the newest key frame
    // (aft::newestImuResidual), large when the images and the IMU disagree
    // about the motion; negative when the frame was not optimised or has no
    // such factor.
    virtual double newestImuResidual() const = 0;
};

}  // namespace slam

#endif
