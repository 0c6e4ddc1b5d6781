// aft::SyncSlamBase: the common base of the optimisation-based drivers (the
// sliding-window VIO and the SLAM behind it): the slam::SyncSlamBase part
// (parameter copy, bundle adjuster, map, validator) plus the key-frame
// creator, the optional absolute-pose aligner and the map-point id counter.
// The VIO switch tells the two sides apart; their map-point ids start at 1
// (VIO) and 1000000000 (SLAM) so they never collide.
#ifndef QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_DRIVER_BASE_HPP
#define QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_DRIVER_BASE_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/slam_base/sync_slam_base.hpp"
#include "slam/window/key_frames/absolute_pose_aligner.hpp"
#include "slam/window/key_frames/window_key_frame_creator.hpp"

namespace aft {

class SyncSlamBase : public slam::SyncSlamBase {
protected:
    // Throws "Quorvane error: x:83", "x:84" and "x:85" for useLandmarks, a
    // non-empty mapLoadPath and icpEnabled, in this order.
    SyncSlamBase(const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher);
    ~SyncSlamBase();

    // True when the driver's shutdown validates and writes the calibration
    // its adjustments optimised: calibrationResultPath is set, the engine's
    // calibration is known and optimizeCameraPositions or
    // optimizeCameraOrientations is on.
    bool validatesCalibration() const;
    // Warns once when calibrationResultPath is set but nothing will be
    // written there (neither camera-pose switch on, or no calibration known).
    void warnIfCalibrationIsNotValidated() const;
    // At shutdown, when validatesCalibration: judges and writes the result
    // (a failure record when there is nothing to judge).
    void validateCalibration();

    int nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<AbsolutePoseAligner> aligner;  // only with useAbsolutePosePrior
};

}  // namespace aft

#endif
