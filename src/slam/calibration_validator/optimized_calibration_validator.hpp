// slam::OptimizedCalibrationValidator: judges and writes the camera
// calibration that the SLAM back end optimised online (the cameras' poses
// relative to the IMU being variables of its map optimisation).
//
// During the run, collect keeps copies of the map taken at moments with good
// stereo coverage and enough motion (a ring of snapshots). At the end,
// validateAndSave ranks the snapshots by how much each camera's rotation
// still changed in later snapshots, keeps the steadiest ones, combines them
// into one calibration and writes a copy of the input calibration.json with
// the new IMU-to-camera matrices and a result block, or a failure record:
//   {"calibrationResult":{"error":"...","status":"FAILED"}}
// Both are written compactly with members in ascending key order.
//
// Built by the SLAM back ends' common base when the SLAM group's
// calibrationResultPath is set. Used from one thread.
#ifndef QUORVANE_SLAM_CALIBRATION_VALIDATOR_OPTIMIZED_CALIBRATION_VALIDATOR_HPP
#define QUORVANE_SLAM_CALIBRATION_VALIDATOR_OPTIMIZED_CALIBRATION_VALIDATOR_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include "slam/map/map.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class OptimizedCalibrationValidator {
public:
    // One kept state of the map.
    struct Snapshot {
        // camera_T_keyFrame (util::SE3::matrix) of cameras 0 .. n-1.
        std::vector<Eigen::Matrix4d> cameraPoses;
        // Per camera id: pixel observations of that camera in observations
        // with two or more pixels, over all key frames.
        absl::flat_hash_map<int, std::uint64_t> stereoCounts;
        std::shared_ptr<Map> map;  // a copy of the map when taken
    };

    // The parameters are copied.
    static std::unique_ptr<OptimizedCalibrationValidator> build(const odometry::Parameters& parameters);

    virtual ~OptimizedCalibrationValidator() = default;

    // Called with the back end's map after every successful map
    // optimisation; takes a snapshot when the newest key frame is at least
    // the snapshot interval after the last snapshot, every camera has
    // enough stereo observations per key frame and the key frames moved fast
    // enough on average.
    virtual void collect(const Map& map) = 0;

    // Ranks, combines and writes the result (see above); true when a success
    // record was written. Never throws: an error on the way (unreadable
    // stored calibration, a snapshot lacking a camera, a failed combination)
    // ends in a failure record.
    virtual bool validateAndSave() = 0;

    // Appends the pose matrices of cameras 0 .. n-1 of `map` (n its camera
    // count) to the snapshot and recounts its stereo counts.
    static void fillSnapshot(const Map& map, Snapshot& snapshot);
};

}  // namespace slam

#endif
