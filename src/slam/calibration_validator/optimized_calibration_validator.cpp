/*
 * Keeps a ring of snapshots of the running map, each a copy of cameras, key frames and map points
 * with its camera poses and per-camera stereo pixel counts, taken at set time intervals once
 * motion and stereo coverage pass. validateAndSave ranks the held snapshots by how little their
 * camera rotations change in later snapshots, keeps the best fraction, combines their camera poses
 * in one of several modes and writes the stored calibration JSON with new imuToCamera matrices and
 * error figures, or a failure record. collect must run first and repeatedly. cameraCount_ is set
 * by the first collect that passes its interval check.
 */
#include "slam/calibration_validator/optimized_calibration_validator.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "util/error.hpp"
#include "util/json_matrix.hpp"

namespace slam {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kReoptimizationIterations = 50;
// Combination modes: 0 keeps the best-ranked snapshot, 1 takes a weighted mean, 3 reoptimises a
// merged map, and any other value reoptimises from stereo observations alone.
constexpr int kBestMode = 0;
constexpr int kWeightedMeanMode = 1;
constexpr int kMergedMode = 3;
// Id of the key frame in the reoptimised map that is held fixed and gathers observations.
constexpr int kAnchorKeyFrame = 1;

using Counts = absl::flat_hash_map<int, std::uint64_t>;

// Per camera id, the pixel observations of that camera in observations with
// two or more pixels, over the map's stored key frames.
void countStereoObservations(const Map& map, Counts& counts) {
    // Cleared first, so a camera without any stereo pixel has no entry at all; callers count the
    // entries to test coverage.
    counts.clear();
    for (const KeyFrame& keyFrame : map.keyFrames()) {
        for (const MapPointObservation& o : map.observationsOfKeyFrame(keyFrame.id)) {
            // Observations with a single pixel are skipped; an observation with pixels from two
            // cameras adds one to each of those cameras.
            if (o.pixels.size() < 2) continue;
            for (const PixelObservation& p : o.pixels) ++counts[p.cameraId];
        }
    }
}

std::uint64_t totalCount(const Counts& counts) {
    std::uint64_t total = 0;
    for (const auto& entry : counts) total += entry.second;
    return total;
}

// Angle between two rotation blocks, degrees.
double rotationChangeDegrees(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    // Relative rotation Ra^T Rb; AngleAxisd yields its angle in [0, π] radians.
    const Eigen::Matrix3d relative = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
    return Eigen::AngleAxisd(relative).angle() * kDegreesPerRadian;
}

// Compact text with members in ascending key order (nlohmann's default
// object keeps its keys sorted) and no line end.
bool writeText(const std::string& path, const nlohmann::json& json) {
    std::ofstream file(path);
    if (!file.is_open()) return false;
    file << json.dump();
    file.flush();
    // False when opening, writing or flushing failed.
    return static_cast<bool>(file);
}

struct Ranked {
    std::size_t index;  // 0 the oldest snapshot
    double score;       // mean rotation change in later snapshots, degrees
};

class OptimizedCalibrationValidatorImpl final : public OptimizedCalibrationValidator {
public:
    explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters& parameters)
        : parameters_(parameters), settings_(parameters_.slam) {
        if (settings_.validatorSnapshotCapacity < 1) {
            throw std::invalid_argument("validatorSnapshotCapacity = " +
                std::to_string(settings_.validatorSnapshotCapacity) + ", must be at least 1");
        }
        if (!(settings_.validatorKeptFraction > 0 && settings_.validatorKeptFraction <= 1)) {
            throw std::invalid_argument(
                "validatorKeptFraction = " + std::to_string(settings_.validatorKeptFraction) + ", must lie in (0, 1]");
        }
        if (!(settings_.validatorSnapshotInterval >= 0) || !(settings_.validatorMinSpeed >= 0)) {
            throw std::invalid_argument("validatorSnapshotInterval and validatorMinSpeed must not be negative");
        }
        // The ring holds exactly validatorSnapshotCapacity slots for the validator's lifetime.
        ring_.resize(static_cast<std::size_t>(settings_.validatorSnapshotCapacity));
    }

    void collect(const Map& map) override;
    bool validateAndSave() override;

private:
    bool passesMotionAndCoverage(const Map& map, double newestTime);
    Snapshot& nextSlot();
    void takeSnapshot(const Map& map, Snapshot& slot);
    // Logical index i, 0 being the oldest held snapshot, mapped onto the ring through start_.
    const Snapshot& held(std::size_t i) const { return ring_[(start_ + i) % ring_.size()]; }
    std::vector<Ranked> rank() const;
    bool combine(const std::vector<const Snapshot*>& kept, Snapshot& result);
    void averageCameras(const std::vector<const Snapshot*>& kept, Snapshot& result) const;
    bool reoptimize(const std::vector<const Snapshot*>& kept, Snapshot& result);
    bool validate();
    bool writeSuccess(const Snapshot& snapshot, std::uint64_t stereoMatches, double rmse, double mae) const;
    bool writeFailure(const std::string& message) const;

    odometry::Parameters parameters_;
    const odometry::ParametersSlam& settings_;
    std::vector<Snapshot> ring_;
    // start_ is the slot of the oldest snapshot, count_ the number of filled slots and next_ the
    // slot written next.
    std::size_t start_ = 0;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    // A negative key-frame time only resets this value and takes no snapshot.
    double lastSnapshotTime_ = -1.0;
    int cameraCount_ = -1;
    Counts working_;
    MapSlice slice_;
};

void OptimizedCalibrationValidatorImpl::collect(const Map& map) {
    if (map.keyFrameCount() == 0) return;
    // Time of the newest key frame.
    const double t = map.keyFramesReversed().begin()->time;
    if (std::isnan(t)) return;
    if (t < 0) {
        lastSnapshotTime_ = t;
        return;
    }
    // The time advances even when the motion check below fails. Example: interval 2 and last time
    // 10 means t = 11 is ignored, while t = 12 is tried and becomes the last time.
    if (!(t - lastSnapshotTime_ >= settings_.validatorSnapshotInterval)) return;
    lastSnapshotTime_ = t;
    // Fixed once; later maps are judged against this camera count.
    if (cameraCount_ < 0) cameraCount_ = static_cast<int>(map.cameraCount());
    if (!passesMotionAndCoverage(map, t)) return;
    // The slot is claimed before it is filled; when the ring is full this overwrites the oldest
    // snapshot.
    takeSnapshot(map, nextSlot());
}

// Stereo coverage of every camera and the mean speed along the key-frame
// path. A single key frame, or key frames without a positive time span, have
// not shown any motion and do not pass.
bool OptimizedCalibrationValidatorImpl::passesMotionAndCoverage(const Map& map, double newestTime) {
    countStereoObservations(map, working_);
    double pathLength = 0;
    const KeyFrame* previous = nullptr;
    for (const KeyFrame& k : map.keyFrames()) {
        if (previous != nullptr) pathLength += (k.mapPose.translation - previous->mapPose.translation).norm();
        previous = &k;
    }
    // Fewer cameras with stereo pixels than cameraCount_ fails.
    if (working_.size() < static_cast<std::size_t>(cameraCount_)) return false;
    // Time span from the oldest to the newest key frame.
    const double span = newestTime - map.keyFrames().begin()->time;
    if (map.keyFrameCount() < 2 || !(span > 0)) return false;
    // Example: a 3 m path over 10 s is 0.3 m/s, which must reach validatorMinSpeed.
    if (!(pathLength / span >= settings_.validatorMinSpeed)) return false;
    const std::uint64_t keyFrames = map.keyFrameCount();
    for (auto& entry : working_) {
        // Integer division turns totals into per-key-frame counts, in place. Example: 250 pixels
        // over 100 key frames gives 2.
        entry.second /= keyFrames;
        // A negative minimum counts as 0.
        if (entry.second < static_cast<std::uint64_t>(std::max(0, settings_.validatorMinStereoObservations))) {
            return false;
        }
    }
    return true;
}

OptimizedCalibrationValidator::Snapshot& OptimizedCalibrationValidatorImpl::nextSlot() {
    Snapshot& slot = ring_[next_];
    if (count_ == ring_.size()) {
        // Full ring: the slot being reused held the oldest snapshot, so the oldest moves one slot
        // on. Example: capacity 3 and a fourth snapshot reuse slot 0 and set start_ to 1.
        start_ = (start_ + 1) % ring_.size();
    } else {
        ++count_;
    }
    next_ = (next_ + 1) % ring_.size();
    return slot;
}

// Every camera (the fixed cameras marked fixed), every key frame with the
// pending one, every map point, copied into the slot's own map.
void OptimizedCalibrationValidatorImpl::takeSnapshot(const Map& map, Snapshot& slot) {
    // Each slot allocates its map once and then clears and reuses it.
    if (!slot.map) slot.map = Map::build();
    slot.map->clear();
    slot.cameraPoses.clear();
    slot.stereoCounts.clear();
    slice_.assignWholeMap(map, nullptr);
    // The pending key frame is added as a variable so it is copied along.
    if (const KeyFrame* pending = map.pendingKeyFrame())
        slice_.variables.push_back({VariableId::KEY_FRAME, pending->id});
    for (const int id : settings_.fixedCameraIds) slice_.fixed.insert({VariableId::CAMERA, id});
    slice_.secondFlag = false;
    MapSlice::extractSubmap(slice_, map, *slot.map);
    // fillSnapshot appends, so the vectors cleared above start empty.
    fillSnapshot(*slot.map, slot);
}

// Snapshot j (0 the oldest) scores the mean rotation change of its cameras in
// every later snapshot. The newest has no later snapshot and no score, so it
// is not ranked.
std::vector<Ranked> OptimizedCalibrationValidatorImpl::rank() const {
    std::vector<Ranked> ranked;
    // j + 1 < count_ leaves out the newest snapshot. Example: with 3 snapshots of 2 cameras, j = 0
    // averages 4 angles and j = 1 averages 2.
    for (std::size_t j = 0; j + 1 < count_; ++j) {
        const Snapshot& a = held(j);
        double sum = 0;
        std::size_t terms = 0;
        for (std::size_t i = j + 1; i < count_; ++i) {
            const Snapshot& b = held(i);
            for (std::size_t k = 0; k < a.cameraPoses.size(); ++k) {
                // at() throws when a later snapshot has fewer cameras; validateAndSave turns that
                // into a failure record.
                sum += rotationChangeDegrees(a.cameraPoses[k], b.cameraPoses.at(k));
                ++terms;
            }
        }
        ranked.push_back({j, terms > 0 ? sum / static_cast<double>(terms) : 0.0});
    }
    // Ascending score; a NaN score ranks after every number.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (std::isnan(a.score)) return false;
        // Lower score ranks first; stable_sort keeps older snapshots ahead on ties.
        return std::isnan(b.score) || a.score < b.score;
    });
    return ranked;
}

bool OptimizedCalibrationValidatorImpl::validateAndSave() {
    try {
        // Any std::exception from validation, the JSON parse included, becomes a failure record
        // and false.
        return validate();
    } catch (const std::exception& e) {
        // Runs from back-end destructors: nothing may escape.
        writeFailure(e.what());
        return false;
    }
}

bool OptimizedCalibrationValidatorImpl::validate() {
    const std::size_t n = count_;
    // No snapshot held, or no collect ever passed its interval check.
    if (n == 0 || cameraCount_ < 0) {
        writeFailure("No data for calibration");
        return false;
    }
    if (n < static_cast<std::size_t>(std::max(0, settings_.validatorMinSnapshots))) {
        writeFailure("Not enough good data for calibration");
        return false;
    }
    // A single snapshot is written as it is with zero errors; stereoMatches is half its total
    // stereo pixel count.
    if (n == 1) return writeSuccess(held(0), totalCount(held(0).stereoCounts) / 2, 0.0, 0.0);

    const std::vector<Ranked> ranked = rank();
    // Example: 5 snapshots with fraction 0.5 gives floor(2.5) = 2. Capping at ranked.size(), which
    // is n − 1, keeps the unranked newest out. With 2 snapshots and fraction 0.4 nothing is kept.
    const auto wanted = static_cast<std::size_t>(std::floor(static_cast<double>(n) * settings_.validatorKeptFraction));
    const std::size_t keep = std::min(wanted, ranked.size());
    if (keep == 0) {
        writeFailure("Not enough good data for calibration");
        return false;
    }

    std::vector<const Snapshot*> kept;
    std::uint64_t stereo = 0;
    double sum = 0;
    double squares = 0;
    for (std::size_t r = 0; r < keep; ++r) {
        kept.push_back(&held(ranked[r].index));
        stereo += totalCount(kept.back()->stereoCounts);
        // mae and rmse are the mean and root mean square of the kept scores, in degrees.
        sum += ranked[r].score;
        squares += ranked[r].score * ranked[r].score;
    }
    const double mae = sum / static_cast<double>(keep);
    const double rmse = std::sqrt(squares / static_cast<double>(keep));
    Snapshot combined;
    // When reoptimisation fails, false is returned with no record written.
    if (!combine(kept, combined)) return false;
    return writeSuccess(combined, stereo / 2, rmse, mae);
}

bool OptimizedCalibrationValidatorImpl::combine(const std::vector<const Snapshot*>& kept, Snapshot& result) {
    switch (settings_.validatorCombinationMode) {
        case kBestMode:
            // The front snapshot has the lowest score.
            result.cameraPoses = kept.front()->cameraPoses;
            result.stereoCounts = kept.front()->stereoCounts;
            return true;
        case kWeightedMeanMode: averageCameras(kept, result); return true;
        default: return reoptimize(kept, result);
    }
}

// Per camera: the translation averaged with weights w (the snapshot's stereo
// count of the camera), the rotation as the normalised sum of w² q over
// quaternions taken with a non-negative w component.
void OptimizedCalibrationValidatorImpl::averageCameras(
    const std::vector<const Snapshot*>& kept, Snapshot& result) const {
    const Snapshot& best = *kept.front();
    result.cameraPoses.clear();
    for (std::size_t c = 0; c < best.cameraPoses.size(); ++c) {
        Eigen::Vector3d translation = Eigen::Vector3d::Zero();
        Eigen::Vector4d rotation = Eigen::Vector4d::Zero();
        double weights = 0;
        for (const Snapshot* s : kept) {
            // Camera c's stereo count is looked up with the index c as the camera id; a missing
            // entry throws std::out_of_range.
            const double w = static_cast<double>(s->stereoCounts.at(static_cast<int>(c)));
            const Eigen::Matrix4d& pose = s->cameraPoses.at(c);
            Eigen::Quaterniond q(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()));
            // q and −q are the same rotation; flipping into one hemisphere keeps the sum from
            // cancelling.
            if (q.w() < 0) q.coeffs() = -q.coeffs();
            translation += w * pose.topRightCorner<3, 1>();
            rotation += w * w * q.coeffs();
            weights += w;
        }
        // Every kept snapshot having a zero count for this camera makes the weighted mean
        // undefined, so it throws.
        if (!(weights > 0)) throw std::out_of_range("no stereo observations of camera " + std::to_string(c));
        if (rotation.norm() > 0) rotation.normalize();
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() = Eigen::Quaterniond(rotation).toRotationMatrix();
        pose.topRightCorner<3, 1>() = translation / weights;
        result.cameraPoses.push_back(pose);
    }
}

// One map of the best-ranked snapshot's cameras and an anchor key frame at
// the identity that the kept snapshots' observations are gathered into, then
// optimised with the cameras as variables (the fixed cameras held).
//  - Merged mode: each snapshot's map points and key frames, expressed in the
//    frame of its first key frame, which becomes the anchor.
//  - Stereo mode: each stereo observation of each key frame as a new map
//    point in that key frame's coordinates, observed by the anchor.
bool OptimizedCalibrationValidatorImpl::reoptimize(const std::vector<const Snapshot*>& kept, Snapshot& result) {
    const Snapshot& best = *kept.front();
    std::unique_ptr<Map> map = Map::build();
    slice_.clear();
    for (const Camera& camera : best.map->cameras()) slice_.variables.push_back({VariableId::CAMERA, camera.id});
    for (const int id : settings_.fixedCameraIds) slice_.fixed.insert({VariableId::CAMERA, id});
    // The new map starts with only the cameras of the best-ranked snapshot.
    MapSlice::extractSubmap(slice_, *best.map, *map);
    map->createKeyFrame(kAnchorKeyFrame);
    int nextPoint = 1;
    int nextKeyFrame = kAnchorKeyFrame + 1;
    const bool merged = settings_.validatorCombinationMode == kMergedMode;
    for (const Snapshot* snapshot : kept) {
        const Map& source = *snapshot->map;
        // A snapshot without key frames adds nothing.
        if (source.keyFrameCount() == 0) continue;
        if (merged) {
            // first_T_map: the snapshot's first key frame becomes the anchor.
            const util::SE3 first_T_map = source.keyFrames().begin()->mapPose.inverse();
            absl::flat_hash_map<int, int> newIds;
            for (const MapPoint& p : source.mapPoints()) {
                map->createMapPoint(nextPoint).position = first_T_map.transformPoint(p.position);
                // Point ids are renumbered across snapshots; newIds maps old to new ids for this
                // snapshot's observations.
                newIds[p.id] = nextPoint++;
            }
            bool first = true;
            for (const KeyFrame& k : source.keyFrames()) {
                int id = kAnchorKeyFrame;
                if (!first) {
                    id = nextKeyFrame++;
                    map->createKeyFrame(id).mapPose = first_T_map * k.mapPose;
                }
                first = false;
                for (const MapPointObservation& o : source.observationsOfKeyFrame(k.id)) {
                    // at() throws if an observation names a map point missing from the snapshot.
                    map->addObservation(id, newIds.at(o.mapPointId)).pixels = o.pixels;
                }
            }
        } else {
            for (const KeyFrame& k : source.keyFrames()) {
                const util::SE3 keyFrame_T_map = k.mapPose.inverse();
                for (const MapPointObservation& o : source.observationsOfKeyFrame(k.id)) {
                    // Stereo mode uses only observations with at least two pixels; each becomes
                    // its own map point in its key frame's coordinates, seen only by the anchor.
                    if (o.pixels.size() < 2) continue;
                    const int id = nextPoint++;
                    map->createMapPoint(id).position =
                        keyFrame_T_map.transformPoint(source.mapPoint(o.mapPointId).position);
                    map->addObservation(kAnchorKeyFrame, id).pixels = o.pixels;
                }
            }
        }
    }
    // A local copy of the parameters makes the solve visual-only with 50 iterations, no VIO window
    // mode and the Ceres back end.
    odometry::Parameters parameters = parameters_;
    parameters.slam.visualOnly = true;
    parameters.slam.solverMaxIterations = kReoptimizationIterations;
    parameters.slam.vioWindowMode = false;
    std::unique_ptr<MapOptimizer> optimizer = MapOptimizer::build(parameters, MapOptimizer::CERES);
    slice_.clear();
    slice_.assignWholeMap(*map, nullptr);
    for (const int id : settings_.fixedCameraIds) slice_.fixed.insert({VariableId::CAMERA, id});
    // With the fixed cameras and the anchor held, the solve moves the other cameras, plus the
    // non-anchor key frames and map points in merged mode.
    slice_.fixed.insert({VariableId::KEY_FRAME, kAnchorKeyFrame});
    // Any status other than OPTIMIZED counts as failure.
    if (optimizer->optimize(*map, &slice_) != MapOptimizer::OPTIMIZED) return false;
    // The result's stereo counts come from the combined map.
    fillSnapshot(*map, result);
    return true;
}

bool OptimizedCalibrationValidatorImpl::writeSuccess(
    const Snapshot& snapshot, std::uint64_t stereoMatches, double rmse, double mae) const {
    nlohmann::json json = nlohmann::json::parse(parameters_.calibrationJson);
    if (!json.is_object()) throw std::runtime_error("the stored calibration is not a JSON object");
    for (std::size_t i = 0; i < snapshot.cameraPoses.size(); ++i) {
        // Camera i of the stored calibration gets snapshot camera i's pose; nlohmann's operator[]
        // creates missing entries.
        json["cameras"][i]["imuToCamera"] = util::matrix4ToJson(snapshot.cameraPoses[i]);
    }
    json["calibrationResult"] = {{"status", "SUCCESS"}, {"stereoMatches", stereoMatches}, {"rmse", rmse}, {"mae", mae}};
    if (writeText(settings_.calibrationResultPath, json)) return true;
    util::printErrorf("Failed to save optimized calibration to %s", settings_.calibrationResultPath.c_str());
    return false;
}

// True when the record was written.
bool OptimizedCalibrationValidatorImpl::writeFailure(const std::string& message) const {
    const nlohmann::json json = {{"calibrationResult", {{"error", message}, {"status", "FAILED"}}}};
    if (writeText(settings_.calibrationResultPath, json)) return true;
    util::printErrorf("Failed to save failed calibration result to %s", settings_.calibrationResultPath.c_str());
    return false;
}

}  // namespace

// Appends poses for camera indices 0 to cameraCount() − 1 and replaces the stereo counts; the pose
// vector must be cleared beforehand.
void OptimizedCalibrationValidator::fillSnapshot(const Map& map, Snapshot& snapshot) {
    for (int i = 0; i < static_cast<int>(map.cameraCount()); ++i) {
        snapshot.cameraPoses.push_back(map.camera(i).pose.matrix());
    }
    countStereoObservations(map, snapshot.stereoCounts);
}

std::unique_ptr<OptimizedCalibrationValidator> OptimizedCalibrationValidator::build(
    const odometry::Parameters& parameters) {
    return std::make_unique<OptimizedCalibrationValidatorImpl>(parameters);
}

}  // namespace slam
