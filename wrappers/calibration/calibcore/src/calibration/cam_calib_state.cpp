/*
 * Takes a camera calibration from a dataset and a target through a fixed sequence, each step
 * filling state the next one reads. Corners are detected or loaded from a cache, intrinsics are
 * seeded from a base calibration or from those corners, per-frame, per-camera target poses are
 * computed or loaded from a second cache, extrinsics are chained from shared views, and then the
 * pose optimization is built and stepped. `attach_dataset`, then `load_or_detect_corners`,
 * `init_cam_intrinsics`, `load_or_compute_initial_poses`, `estimate_initial_extrinsics` and
 * `set_up_pose_optimization` must run in that order before `run_optimization_step`. After each
 * step the reprojection maps are rebuilt.
 */
#include "calibcore/calibration/cam_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include "calibcore/calibration/corner_detection.hpp"
#include "calibcore/calibration/initial_poses.hpp"
#include "calibcore/calibration/intrinsics_initialization.hpp"
#include "calibcore/optimization/reproject_corners.hpp"
#include "calibcore/records/cache_files.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// Both names are appended to `cache_dir` as they stand, so `cache_dir` must end with its
// separator; an empty `cache_dir` turns both caches off.
constexpr const char* kCornerCacheName = "detected_corners.cereal";
constexpr const char* kPoseCacheName = "init_poses.cereal";

// Sums the positions over every frame-camera entry; rejected corners are kept in a separate map
// and are not counted.
std::uint64_t corner_position_count(const DetectedCornersMap& corners) {
    std::uint64_t count = 0;
    for (const auto& entry : corners) count += entry.second.corner_positions.size();
    return count;
}

template <typename... Args>
std::string format_text(const char* fmt, Args... args) {
    // Zeroed, and `snprintf` truncates, so a message longer than 255 characters is cut short but
    // always ends in a terminator.
    char buffer[256] = {0};
    std::snprintf(buffer, sizeof(buffer), fmt, args...);
    return buffer;
}

// Reads a cache file through `read`; a short or damaged file fails the run
// with the archive's message and what to do about it.
void read_cache_file(const std::string& path, std::ifstream& file, const std::function<void(CacheInput&)>& read) {
    // Only cereal's exceptions are turned into a tool error here; any other exception passes
    // through unchanged.
    try {
        CacheInput input(file);
        read(input);
    } catch (const cereal::Exception& e) {
        util::throwToolError("Cannot read cache file %s: %s. Remove it to compute it again.", path.c_str(), e.what());
    }
}

// Creates or truncates the file and writes it through `write`; a file that
// cannot be written fails the run with the archive's message.
void write_cache_file(const std::string& path, const std::function<void(cereal::BinaryOutputArchive&)>& write) {
    try {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        {
            // The archive has its own scope so that it is destroyed before the stream is flushed
            // and its state is tested.
            cereal::BinaryOutputArchive archive(file);
            write(archive);
        }
        file.flush();
        // A stream failure is raised as a cereal exception so that the handler below reports it
        // the same way as an archive error.
        if (!file) throw cereal::Exception("the file could not be written");
    } catch (const cereal::Exception& e) {
        util::throwToolError("Cannot write cache file %s: %s", path.c_str(), e.what());
    }
}

// Never returns: the first mismatch found ends the caller's check loop and the run.
[[noreturn]] void refuse_cache_file(const std::string& path, const std::string& reason) {
    util::throwToolError("Cache file %s does not belong to this dataset and target: %s. Remove it to compute it again.",
        path.c_str(), reason.c_str());
}

// The reason a loaded key does not name an image of the dataset, or empty.
std::string key_mismatch(const FrameCameraKey& key, const VioDataset& dataset) {
    const std::vector<std::int64_t>& times = dataset.image_timestamps();
    // `binary_search` expects the dataset's timestamps in ascending order; a cached frame time
    // that is not exactly one of them is refused.
    if (!std::binary_search(times.begin(), times.end(), key.timestamp_ns)) {
        return format_text("frame %lld is not a frame of the dataset", static_cast<long long>(key.timestamp_ns));
    }
    // The negative test comes before the unsigned comparison, so a negative index cannot wrap into
    // range.
    if (key.cam_index < 0 || std::uint64_t(key.cam_index) >= dataset.camera_count()) {
        return format_text("camera %lld is not a camera of the dataset (%zu cameras)",
            static_cast<long long>(key.cam_index), dataset.camera_count());
    }
    return {};
}

// The reason a loaded corner record cannot be used with the target, or empty.
std::string corners_mismatch(const FrameCameraKey& key, const DetectedCorners& corners, std::size_t corner_count) {
    // Checks run in order: the three parallel arrays must have equal lengths, every id must lie in
    // [0, corner_count), and every position must be finite. The first failing check gives the
    // reason.
    const auto t = static_cast<long long>(key.timestamp_ns);
    const auto c = static_cast<long long>(key.cam_index);
    const std::size_t n = corners.corner_positions.size();
    if (corners.corner_ids.size() != n || corners.radii.size() != n) {
        return format_text("frame %lld, camera %lld holds %zu positions, %zu ids and %zu radii", t, c, n,
            corners.corner_ids.size(), corners.radii.size());
    }
    for (const std::int32_t id : corners.corner_ids) {
        if (id < 0 || std::size_t(id) >= corner_count) {
            return format_text(
                "frame %lld, camera %lld holds corner id %d of a target with %zu corners", t, c, id, corner_count);
        }
    }
    for (const Eigen::Vector2d& p : corners.corner_positions) {
        if (!p.allFinite()) return format_text("frame %lld, camera %lld holds a corner that is not finite", t, c);
    }
    return {};
}

// The reason a loaded initial pose cannot be used with the target, or empty.
std::string pose_mismatch(const FrameCameraKey& key, const InitialCameraPose& pose, std::size_t corner_count) {
    const auto t = static_cast<long long>(key.timestamp_ns);
    const auto c = static_cast<long long>(key.cam_index);
    const double norm = pose.pose.rotation.norm();
    // Written as a negated comparison, so a NaN norm is refused as well.
    if (!pose.pose.translation.allFinite() || !(std::abs(norm - 1.0) < 1e-6)) {
        return format_text("frame %lld, camera %lld holds a pose that is not a rigid transform", t, c);
    }
    const std::size_t n = pose.reprojected_corners.size();
    // A pose may carry no reprojected corners, or exactly one per target corner; any other count
    // is refused.
    if (n != 0 && n != corner_count) {
        return format_text("frame %lld, camera %lld holds %zu reprojected corners of a target with %zu corners", t, c,
            n, corner_count);
    }
    return {};
}

// The camera of frame t with the most inliers (the lower index on a tie),
// or -1 when no camera has a pose for t.
std::int64_t best_camera_of_frame(const InitialPosesMap& poses, std::int64_t t) {
    // Relies on the map ordering keys by timestamp and then by camera, so `lower_bound({t, 0})` is
    // the first camera of frame t. For example, inliers 40, 55 and 55 on cameras 0, 1 and 2 give
    // camera 1, because only a strictly greater count replaces the best.
    std::int64_t best = -1;
    std::uint64_t best_inliers = 0;
    for (auto it = poses.lower_bound(FrameCameraKey{t, 0}); it != poses.end() && it->first.timestamp_ns == t; ++it) {
        if (best < 0 || it->second.num_inliers > best_inliers) {
            best = it->first.cam_index;
            best_inliers = it->second.num_inliers;
        }
    }
    return best;
}

}  // namespace

CamCalibState::CamCalibState(bool verbose_, std::int32_t min_inliers_, std::size_t min_corners_, std::string cache_dir_,
    std::shared_ptr<CalibrationPattern> pattern_, std::string cam_model_list_)
    : verbose(verbose_),
      min_inliers(min_inliers_),
      min_corners(min_corners_),
      cache_dir(std::move(cache_dir_)),
      pattern(std::move(pattern_)),
      cam_model_list(std::move(cam_model_list_)) {}

// Creates the optimization only when none exists yet, so an existing calibration survives. The
// reprojections belonged to the previous dataset and are dropped; detected corners and poses are
// left as they are.
void CamCalibState::attach_dataset(std::shared_ptr<VioDataset> dataset_) {
    dataset = std::move(dataset_);
    if (!pose_opt) pose_opt = std::make_shared<PosesOptimization>();
    reprojected_corners.clear();
    reprojected_pattern_points.clear();
}

// Returns the number of detected corner positions. A cache file that opens replaces detection
// entirely; otherwise corners are detected and written to the cache, but only when some were
// found.
std::uint64_t CamCalibState::load_or_detect_corners() {
    QUORVANE_TOOL_CHECK(dataset != nullptr && pattern != nullptr);
    const std::string path = cache_dir + kCornerCacheName;
    if (!cache_dir.empty()) {
        std::ifstream file(path, std::ios::binary);
        if (file.is_open()) {
            // Cleared so that the file's entries are the only ones held.
            detected_corners.clear();
            rejected_corners.clear();
            read_cache_file(path, file, [&](CacheInput& input) {
                load_detected_corners_map(input, detected_corners);
                load_detected_corners_map(input, rejected_corners);
            });
            // Validated only after the whole file has been read; a single entry that does not fit
            // the dataset or the target fails the run.
            check_loaded_corners(path);
            std::cout << "Loaded detected corners from: " << path << std::endl;
            return corner_position_count(detected_corners);
        }
    }

    detect_corners_parallel(*dataset, *pattern, detected_corners, rejected_corners);
    const std::uint64_t count = corner_position_count(detected_corners);
    if (count == 0) {
        std::cout << "Failed to detect any corners." << std::endl;
        // Nothing is cached in this case, so the next run detects again.
        return 0;
    }
    if (!cache_dir.empty()) {
        write_cache_file(path, [&](cereal::BinaryOutputArchive& archive) {
            save_detected_corners_map(archive, detected_corners);
            save_detected_corners_map(archive, rejected_corners);
        });
        std::cout << "Saved detected corners to: " << path << std::endl;
    }
    return count;
}

void CamCalibState::check_loaded_corners(const std::string& path) const {
    // Rejected corners are checked exactly like detected ones; a key is tested against the dataset
    // before its contents are tested against the target.
    for (const DetectedCornersMap* map : {&detected_corners, &rejected_corners}) {
        for (const auto& [key, corners] : *map) {
            std::string reason = key_mismatch(key, *dataset);
            if (reason.empty()) reason = corners_mismatch(key, corners, pattern->corner_count());
            if (!reason.empty()) refuse_cache_file(path, reason);
        }
    }
}

void CamCalibState::check_loaded_poses(const std::string& path) const {
    for (const auto& [key, pose] : initial_poses) {
        std::string reason = key_mismatch(key, *dataset);
        if (reason.empty()) reason = pose_mismatch(key, pose, pattern->corner_count());
        if (!reason.empty()) refuse_cache_file(path, reason);
    }
}

// Splits at each comma; a trailing comma produces an empty last name, which is checked like any
// other. With count 3, "kb4" becomes three copies of "kb4", "kb4,kb4,kb4" is kept as it is, and
// "kb4,ds" is refused. A count of 0 skips the count check.
std::vector<std::string> CamCalibState::parse_camera_model_list(const std::string& text, std::size_t count) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        camera_model_from_name(name);  // refuses a name it does not know
        names.push_back(std::move(name));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (count > 0) {
        if (names.size() == 1) names.assign(count, names.front());
        if (names.size() != count) {
            util::throwToolError(
                "Number of cameras %zu does not match number of camera types %zu.", count, names.size());
        }
    }
    if (names.empty()) util::throwToolError("No camera types provided.");
    return names;
}

// Requires corners already detected when the dataset has no base calibration. Fills
// `pose_opt->calib` with one intrinsics model per camera and the dataset's image size for every
// camera.
void CamCalibState::init_cam_intrinsics() {
    QUORVANE_TOOL_CHECK(dataset != nullptr && pattern != nullptr);
    if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
    if (!pose_opt) pose_opt = std::make_shared<PosesOptimization>();
    int width = 0, height = 0;
    dataset->image_size(width, height);
    QUORVANE_TOOL_CHECK(width > 0 && height > 0);
    const std::vector<std::string> names = parse_camera_model_list(cam_model_list, dataset->camera_count());

    if (const Calibration<double>* base = dataset->base_calibration()) {
        init_intrinsics_from_base(*base, names);
    } else {
        init_intrinsics_from_corners(names, width, height);
    }

    Calibration<double>& calib = *pose_opt->calib;
    // A reduced model estimates only its leading parameters: the others
    // take the model's defaults.
    for (CameraModelVariant& camera : calib.intrinsics) {
        // Only a model whose active count k is in [0, parameter count) is reseeded from its own
        // first four parameters; a negative k or a full count leaves the model untouched.
        const std::int32_t k = camera.active_parameter_count;
        if (k >= 0 && k < camera.parameter_count()) {
            camera.init_from_pinhole(Eigen::Vector4d(camera.parameter_vector().head<4>()));
        }
    }
    if (verbose) {
        std::cout << "Done camera intrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calib.intrinsics.size(); ++i) {
            std::cout << "Cam " << i << ": " << calib.intrinsics[i].parameter_vector().transpose() << std::endl;
        }
    }
    calib.resolution.assign(calib.intrinsics.size(), Eigen::Vector2i(width, height));
}

// Copies the whole base calibration, extrinsics included. A camera is kept when the base model's
// name matches the requested one and, if the request gives a positive active count, the base model
// has that many parameters. Otherwise the requested model replaces it, seeded from the base
// camera's first four parameters.
void CamCalibState::init_intrinsics_from_base(const Calibration<double>& base, const std::vector<std::string>& names) {
    pose_opt->calib = std::make_shared<Calibration<double>>(base);
    Calibration<double>& calib = *pose_opt->calib;
    // The camera count is taken from the extrinsics; the intrinsics must have the same length.
    const std::size_t n = calib.T_i_c.size();
    if (names.size() != n) {
        util::throwToolError(
            "Base calibration camera count %zu does not match data camera count %zu.", n, names.size());
    }
    QUORVANE_TOOL_CHECK(calib.intrinsics.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
        const CameraModelVariant requested = camera_model_from_name(names[i]);
        const std::int32_t k = requested.active_parameter_count;
        CameraModelVariant& camera = calib.intrinsics[i];
        const bool matches = camera.model_name() == requested.model_name() && (k <= 0 || camera.parameter_count() == k);
        if (matches) {
            std::printf("Camera #%zu: Copied base camera calibration.\n", i);
            continue;
        }
        std::printf(
            "Camera #%zu: Base camera calibration model `%s` does not match `--cam_model %s`, replacing "
            "intrinsics.\n",
            i, camera.model_name().c_str(), names[i].c_str());
        // Read before the assignment below overwrites the camera.
        const Eigen::Vector4d pinhole = camera.parameter_vector().head<4>();
        camera = requested;
        camera.init_from_pinhole(pinhole);
    }
    std::fflush(stdout);
}

// A first pass takes, for each camera, the earliest sampled frame from which a single-frame
// estimate succeeds. A camera that has none gets a joint pinhole fit over all of its sampled
// frames with enough corners, and the run fails if there are no such frames or the fit fails.
void CamCalibState::init_intrinsics_from_corners(const std::vector<std::string>& names, int width, int height) {
    const std::size_t camera_count = dataset->camera_count();
    pose_opt->reset_calib(camera_count, names);
    Calibration<double>& calib = *pose_opt->calib;
    const std::vector<std::int64_t>& frames = dataset->image_timestamps();
    // Long recordings: every third frame is enough to find a good one.
    const std::size_t step = frames.size() <= 100 ? 1 : 3;

    std::vector<bool> done(camera_count, false);
    for (std::size_t c = 0; c < camera_count; ++c) {
        for (std::size_t j = 0; j < frames.size() && !done[c]; j += step) {
            const auto found = detected_corners.find(FrameCameraKey{frames[j], std::int64_t(c)});
            if (found == detected_corners.end()) continue;
            Eigen::Vector4d q;
            if (estimate_intrinsics_from_frame(found->second.corner_positions, found->second.corner_ids, *pattern,
                    width, height, q, min_corners)) {
                done[c] = true;
                calib.intrinsics[c].init_from_pinhole(q);
            }
        }
    }
    for (std::size_t c = 0; c < camera_count; ++c) {
        if (done[c]) continue;
        std::vector<const DetectedCorners*> usable;
        for (std::size_t j = 0; j < frames.size(); j += step) {
            const auto found = detected_corners.find(FrameCameraKey{frames[j], std::int64_t(c)});
            // More than 8 positions, so at least 9 corners.
            if (found != detected_corners.end() && found->second.corner_positions.size() > 8) {
                usable.push_back(&found->second);
            }
        }
        if (usable.empty()) util::throwToolError("No corners detected in camera #%zu, cannot initialize.", c);
        Eigen::Vector4d q;
        if (!fit_pinhole_from_frames(usable, *pattern, width, height, q)) {
            util::throwToolError("Failed to initialize pinhole model");
        }
        done[c] = true;
        std::cout << "Initialized camera " << c << " with pinhole model. You should set pinhole model for this camera!"
                  << std::endl;
        calib.intrinsics[c].init_from_pinhole(q);
    }
}

// Needs the detected corners and the `calib` given. Invalid poses are dropped before the cache is
// written, so the cache holds only kept poses; loaded poses are validated against the dataset and
// target first, then filtered the same way.
void CamCalibState::load_or_compute_initial_poses(const Calibration<double>& calib) {
    QUORVANE_TOOL_CHECK(dataset != nullptr && pattern != nullptr);
    const std::string path = cache_dir + kPoseCacheName;
    if (!cache_dir.empty()) {
        std::ifstream file(path, std::ios::binary);
        if (file.is_open()) {
            initial_poses.clear();
            read_cache_file(path, file, [&](CacheInput& input) { load_initial_poses_map(input, initial_poses); });
            check_loaded_poses(path);
            drop_invalid_initial_poses(initial_poses);
            std::cout << "Loaded initial poses from:    " << path << std::endl;
            return;
        }
    }
    if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
    estimate_initial_poses(calib, *pattern, detected_corners, initial_poses, min_corners);
    drop_invalid_initial_poses(initial_poses);
    if (!cache_dir.empty()) {
        write_cache_file(
            path, [&](cereal::BinaryOutputArchive& archive) { save_initial_poses_map(archive, initial_poses); });
        std::cout << "Saved initial camera poses to: " << path << std::endl;
    }
}

// A pose whose translation is at most 0.001 from the origin is treated as a failed estimate and
// erased; for example, (0.0005, 0, 0) is removed.
void drop_invalid_initial_poses(InitialPosesMap& poses) {
    const std::size_t total = poses.size();
    std::size_t removed = 0;
    for (auto it = poses.begin(); it != poses.end();) {
        if (it->second.pose.translation.norm() > 0.001) {
            ++it;
        } else {
            it = poses.erase(it);
            ++removed;
        }
    }
    if (removed > 0) std::cout << "Removed " << removed << "/" << total << " invalid poses." << std::endl;
}

void CamCalibState::estimate_initial_extrinsics() {
    QUORVANE_TOOL_CHECK(dataset != nullptr && pose_opt != nullptr && pose_opt->calib != nullptr);
    std::cout << std::endl;
    // With a base calibration, the extrinsics copied from it are used as they are.
    if (dataset->base_calibration() != nullptr) {
        std::cout << "Using initial extrinsics from base calibration." << std::endl;
        return;
    }
    std::cout << "Estimating initial extrinsics." << std::endl;
    Calibration<double>& calib = *pose_opt->calib;
    const std::size_t camera_count = calib.T_i_c.size();

    // Per camera pair a < b: the frame both see with the most inliers (the
    // smaller of the two counts) and that count.
    std::map<std::pair<std::size_t, std::size_t>, std::pair<std::int32_t, std::int64_t>> pairs;
    // A pose counts only when it exists and has at least `min_inliers` inliers.
    auto usable = [&](std::int64_t t, std::size_t c) -> const InitialCameraPose* {
        const auto found = initial_poses.find(FrameCameraKey{t, std::int64_t(c)});
        if (found == initial_poses.end()) return nullptr;
        return std::int64_t(found->second.num_inliers) >= min_inliers ? &found->second : nullptr;
    };
    for (const std::int64_t t : dataset->image_timestamps()) {
        for (std::size_t a = 0; a < camera_count; ++a) {
            for (std::size_t b = a + 1; b < camera_count; ++b) {
                const InitialCameraPose* pa = usable(t, a);
                const InitialCameraPose* pb = usable(t, b);
                if (pa == nullptr || pb == nullptr) continue;
                // A shared frame scores only as high as the weaker of the two views; for example,
                // 120 and 80 inliers score 80.
                const auto score = std::int32_t(std::min(pa->num_inliers, pb->num_inliers));
                // `try_emplace` keeps an existing entry; because the replacement test below is
                // strict, the earliest frame wins a tie.
                auto& entry = pairs.try_emplace({a, b}, 0, t).first->second;
                if (entry.first < score) entry = {score, t};
            }
        }
    }

    // Each camera joins the chain through the camera attached before it.
    std::vector<bool> done(camera_count, false);
    // Camera 0 defines the frame of reference and gets the identity.
    if (camera_count > 0) {
        done[0] = true;
        calib.T_i_c[0] = util::SE3();
    }
    std::size_t anchor = 0;
    // Each pass attaches one camera to the most recently attached one, choosing the best pair
    // score with it. For example, with (0,1)=40, (0,2)=60 and (1,2)=50, camera 2 joins through
    // camera 0 and then camera 1 joins through camera 2.
    for (std::size_t pass = 0; pass + 1 < camera_count; ++pass) {
        std::int32_t best = -1;
        std::int64_t chosen = -1, t_best = 0;
        for (std::size_t j = 0; j < camera_count; ++j) {
            if (done[j]) continue;
            const auto found = pairs.find({std::min(j, anchor), std::max(j, anchor)});
            if (found != pairs.end() && found->second.first > best) {
                best = found->second.first;
                chosen = std::int64_t(j);
                t_best = found->second.second;
            }
        }
        // When no unattached camera shares a scored frame with the anchor, neither `done` nor the
        // anchor changes, so every later pass also finds nothing; the remaining cameras keep the
        // extrinsics they had.
        if (chosen < 0) continue;
        const util::SE3& T_t_anchor = initial_poses.at(FrameCameraKey{t_best, std::int64_t(anchor)}).pose;
        const util::SE3& T_t_chosen = initial_poses.at(FrameCameraKey{t_best, chosen}).pose;
        // The relative pose from the shared frame is T_t_anchor⁻¹·T_t_chosen, chained onto the
        // anchor's extrinsics. It is normalized so that the rotation stays a proper rotation after
        // the products.
        calib.T_i_c[std::size_t(chosen)] = (calib.T_i_c[anchor] * T_t_anchor.inverse() * T_t_chosen).normalized();
        done[std::size_t(chosen)] = true;
        anchor = std::size_t(chosen);
    }
    if (verbose) {
        std::cout << "Done camera extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < camera_count; ++i) {
            std::cout << "T_c0_c" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
        }
    }
}

// Needs initial poses and extrinsics. Sets the target corners, one body pose per usable frame, and
// one observation per detected frame-camera entry of a posed frame, then lays out the state and
// computes the first reprojections.
void CamCalibState::set_up_pose_optimization() {
    QUORVANE_TOOL_CHECK(dataset != nullptr && pattern != nullptr && pose_opt != nullptr && pose_opt->calib != nullptr);
    PosesOptimization& problem = *pose_opt;
    const Calibration<double>& calib = *problem.calib;
    problem.calib_corner_pos_3d = pattern->corner_pos_3d();

    // A frame's body pose comes from its camera with the most inliers; a
    // frame without a usable pose in any camera contributes nothing.
    for (const std::int64_t t : dataset->image_timestamps()) {
        const std::int64_t c = best_camera_of_frame(initial_poses, t);
        if (c < 0 || std::size_t(c) >= calib.T_i_c.size()) continue;
        const InitialCameraPose& best = initial_poses.at(FrameCameraKey{t, c});
        // Only the best camera is tested: if it falls below `min_inliers`, every other camera of
        // the frame has no more inliers.
        if (std::int64_t(best.num_inliers) < min_inliers) continue;
        // Camera pose times the inverse of its extrinsics gives the frame's body pose.
        problem.frame_poses[t] = best.pose * calib.T_i_c[std::size_t(c)].inverse();
    }

    std::vector<FrameCameraKey> keys;
    for (const auto& entry : detected_corners) {
        if (problem.frame_poses.count(entry.first.timestamp_ns) != 0) keys.push_back(entry.first);
    }
    if (problem.frame_poses.empty() || keys.empty()) {
        util::throwToolError("Initializing optimization failed: Only invalid frames.");
    }
    // Sorted by key, so the observations are in frame order and then camera order.
    std::sort(keys.begin(), keys.end());
    for (const FrameCameraKey& key : keys) {
        const DetectedCorners& corners = detected_corners.at(key);
        CornerObservation observation;
        observation.timestamp_ns = key.timestamp_ns;
        observation.cam_index = static_cast<std::int32_t>(key.cam_index);
        observation.corner_positions = corners.corner_positions;
        observation.corner_ids = corners.corner_ids;
        problem.observations.push_back(std::move(observation));
    }

    problem.lm.last_mean_reprojection_error = 0;
    problem.lm.consecutive_rejections = 0;
    // Called after the observations are filled, since the state layout is derived from them.
    problem.compute_state_layout();
    update_reprojections();
    std::cout << "\nInitialized optimization." << std::endl;
}

bool CamCalibState::run_optimization_step(const CalibOptimizeOptions& options, bool print, const std::string& prefix) {
    // Without an optimization there is nothing to do, and this reports convergence.
    if (!pose_opt) return true;
    const auto start = std::chrono::steady_clock::now();
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    const bool converged = pose_opt->levenberg_marquardt_step(options.opt_intrinsics, options.opt_poses,
        options.huber_threshold, options.stop_threshold, error, num_points, reprojection_error, print);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    mean_reprojection_error = reprojection_error / num_points;

    if (print) {
        const Calibration<double>& calib = *pose_opt->calib;
        const std::string rule(34, '=');
        std::cout << rule << std::endl;
        for (std::size_t i = 0; i < calib.intrinsics.size(); ++i) {
            std::cout << "Intrinsics camera" << i << ": " << calib.intrinsics[i].parameter_vector().transpose()
                      << std::endl;
            std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
        }
        std::cout << "Current error: " << error << " num points " << num_points << " mean error " << error / num_points
                  << " reprojection error " << reprojection_error << " mean reprojection "
                  << reprojection_error / num_points << " opt time "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << "ms." << std::endl;
        if (converged) std::cout << "\n" << rule << "\nOptimization Converged !!" << std::endl;
        std::cout << rule << "\n" << std::endl;
    } else {
        // The carriage return rewrites the same console line with each step, behind `prefix`.
        std::printf("\r%sMean reprojection error: %.8f", prefix.c_str(), mean_reprojection_error);
        std::fflush(stdout);
    }
    // Rebuilt after every step so that the reprojections follow the updated parameters.
    update_reprojections();
    return converged;
}

// Every frame-camera pair of the dataset gets an entry in both maps, left empty when the frame has
// no body pose, so a lookup by key always finds one. Angles are filled only for posed frames. If
// the dataset, target, optimization or calibration is missing, the maps stay empty.
void CamCalibState::update_reprojections() {
    reprojected_corners.clear();
    reprojected_pattern_points.clear();
    corner_angles.clear();
    if (!pose_opt || !dataset || !pose_opt->calib || !pattern) return;
    const PosesOptimization& problem = *pose_opt;
    const Calibration<double>& calib = *problem.calib;
    for (const std::int64_t t : dataset->image_timestamps()) {
        const auto frame_pose = problem.frame_poses.find(t);
        for (std::size_t k = 0; k < calib.intrinsics.size(); ++k) {
            const FrameCameraKey key{t, std::int64_t(k)};
            ReprojectedPoints corners, points;
            if (frame_pose != problem.frame_poses.end()) {
                // Inverse of body pose times extrinsics, which maps target coordinates into the
                // camera.
                const Eigen::Matrix4d T_c_w = (frame_pose->second * calib.T_i_c.at(k)).inverse().matrix();
                std::vector<Eigen::Vector2d>& angles = corner_angles[key];
                reproject_corners(
                    calib.intrinsics[k], pattern->corner_pos_3d(), T_c_w, corners.points, corners.valid, angles);
                calib.intrinsics[k].project_points(pattern->pattern_points(), T_c_w, points.points, points.valid);
            }
            reprojected_corners.emplace(key, std::move(corners));
            reprojected_pattern_points.emplace(key, std::move(points));
        }
    }
}

}  // namespace calibcore
