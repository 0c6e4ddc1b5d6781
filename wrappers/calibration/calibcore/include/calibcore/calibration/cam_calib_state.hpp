// One calibration run through its camera phase: the detected corners, the
// first intrinsics, the initial camera poses, the extrinsic chain, the
// camera-phase problem and its Levenberg-Marquardt steps, and the
// reprojections the report shows. The camera-IMU state derives from it.
//
// The driver constructs it, attaches the dataset, then calls in this order:
// load_or_detect_corners, init_cam_intrinsics, load_or_compute_initial_poses
// (with the problem's calibration), estimate_initial_extrinsics,
// set_up_pose_optimization, then run_optimization_step until it reports
// convergence or the step limit is reached. Everything runs on the caller's
// thread except corner detection, which returns after its workers ended.
//
// Failures that end the run print "Quorvane ERROR: <message>" on standard
// error and throw std::runtime_error "Quorvane <message>"
// (util/tool_error.hpp); progress goes to standard output.
#ifndef QUORVANE_CALIBCORE_CALIBRATION_CAM_CALIB_STATE_HPP
#define QUORVANE_CALIBCORE_CALIBRATION_CAM_CALIB_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration/calibration_pattern.hpp"
#include "calibcore/optimization/levenberg_marquardt.hpp"
#include "calibcore/optimization/poses_optimize.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "calibcore/records/vio_dataset.hpp"

namespace calibcore {

// Per frame and camera, per target corner: the polar angle of its ray off the
// optical axis and its azimuth about it (radians).
using CornerAnglesMap = std::map<FrameCameraKey, std::vector<Eigen::Vector2d>>;

class CamCalibState {
public:
    // The driver's values: min_inliers 5, min_corners 9, cam_model_list
    // "pinhole-radtan8"; an empty cache_dir writes and reads no cache files.
    CamCalibState(bool verbose, std::int32_t min_inliers, std::size_t min_corners, std::string cache_dir,
        std::shared_ptr<CalibrationPattern> pattern, std::string cam_model_list);
    virtual ~CamCalibState() = default;
    CamCalibState(const CamCalibState&) = delete;
    CamCalibState& operator=(const CamCalibState&) = delete;

    // Stores the dataset, creates the problem if there is none and clears
    // the reprojections.
    void attach_dataset(std::shared_ptr<VioDataset> dataset);

    // Loads the corner cache ("<cache_dir>detected_corners.cereal", no
    // separator added) when it opens, else detects the corners in every
    // image and writes the cache. Returns the number of detected corner
    // positions; 0 (after "Failed to detect any corners.") stops the run. A
    // cache that is damaged or does not fit the dataset and target fails
    // the run (module comment).
    std::uint64_t load_or_detect_corners();

    // Creates every camera's model and first intrinsics, from the dataset's
    // base calibration when it has one, else from the corners (per frame, or
    // a pinhole fit over frames as the fallback), and the resolutions.
    void init_cam_intrinsics();

    // The model names of a comma-separated list (each checked by
    // camera_model_from_name; a trailing ',' gives an empty, refused name);
    // with count > 0 one name serves every camera and the list must name
    // count cameras.
    static std::vector<std::string> parse_camera_model_list(const std::string& text, std::size_t count);

    // Loads the pose cache ("<cache_dir>init_poses.cereal") when it opens,
    // else estimates a pose per frame and camera with the camera models of
    // `calib` and writes the cache; unusable poses are dropped either way.
    void load_or_compute_initial_poses(const Calibration<double>& calib);

    // T_i_c of every camera relative to camera 0 (identity) from the frames
    // two cameras share with the most inliers, each camera chained to the one
    // attached before it; the base calibration's extrinsics when there is one.
    void estimate_initial_extrinsics();

    // Frame poses from the best initial pose of each frame, the corner
    // observations of the frames that have one, the state layout.
    void set_up_pose_optimization();

    // One Levenberg-Marquardt step with the options' intrinsics and pose
    // switches and thresholds; prints its result block (print) or one
    // overwriting line "\r<prefix>Mean reprojection error: %.8f" and keeps
    // that mean in mean_reprojection_error. Returns whether the optimisation
    // has converged (true without a problem).
    bool run_optimization_step(const CalibOptimizeOptions& options, bool print, const std::string& prefix);

    // Projects the target's corners and further points, and the corner
    // angles, for every dataset frame and camera; frames without a pose get
    // empty records.
    void update_reprojections();

    bool verbose = false;
    std::int32_t min_inliers = 5;
    std::size_t min_corners = 9;
    std::shared_ptr<VioDataset> dataset;
    std::string cache_dir;
    std::shared_ptr<CalibrationPattern> pattern;
    std::string cam_model_list;
    DetectedCornersMap detected_corners;
    DetectedCornersMap rejected_corners;
    ReprojectedPointsMap reprojected_corners;
    ReprojectedPointsMap reprojected_pattern_points;
    InitialPosesMap initial_poses;
    // Holds the run's calibration (its `calib`).
    std::shared_ptr<PosesOptimization> pose_opt;
    CornerAnglesMap corner_angles;
    // The mean reprojection error (pixels) after the last step of either
    // phase; NaN before the first step and when no corner counted.
    double mean_reprojection_error = std::numeric_limits<double>::quiet_NaN();

private:
    void init_intrinsics_from_base(const Calibration<double>& base, const std::vector<std::string>& names);
    void init_intrinsics_from_corners(const std::vector<std::string>& names, int width, int height);
    // Refuses loaded records that do not belong to this dataset and target.
    void check_loaded_corners(const std::string& path) const;
    void check_loaded_poses(const std::string& path) const;
};

// Removes the poses whose translation is not longer than 1 mm (the failed
// estimates' identity) and prints "Removed <removed>/<total> invalid poses."
// when it removed any.
void drop_invalid_initial_poses(InitialPosesMap& poses);

}  // namespace calibcore

#endif
