/*
 * Localises the map against markers. Before the first success, localize requires enough accepted
 * marker observations across the stored key frames, moves the whole map rigidly so the pending key
 * frame matches its first marker observation, and then runs the landmark optimisation. If that
 * optimisation fails, the saved geometry is written back and a failure is counted. shouldReset
 * reports when failures in a row reach the configured limit. MapGeometry holds the snapshot taken
 * just before the move, so restore is only meaningful after moveToFirstMarker has run in the same
 * call.
 */
#include "slam/loop_closure/landmark_localizer.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"

namespace slam {
namespace {

// Every pose, point and viewing direction of a map, to put back when a
// localisation fails after the map was moved.
class MapGeometry {
public:
    // Each save replaces the previous snapshot. For a point with descriptors, the i-th
    // observation's descriptor occupies bytes [i*descriptorBytes, (i+1)*descriptorBytes) of its
    // buffer.
    void save(const Map& map) {
        keyFramePoses_.clear();
        positions_.clear();
        descriptors_.clear();
        for (const KeyFrame& k : map.keyFrames()) keyFramePoses_.emplace_back(k.id, k.mapPose);
        // The pending key frame is not part of keyFrames(), so it is saved separately; write reads
        // it back through keyFrame(id, true) like the others.
        if (const KeyFrame* pending = map.pendingKeyFrame()) keyFramePoses_.emplace_back(pending->id, pending->mapPose);
        for (const MapPoint& p : map.mapPoints()) {
            positions_.emplace_back(p.id, p.position);
            // Points without descriptors keep only their position in the snapshot.
            if (!map.hasDescriptors(p.id)) continue;
            Descriptors d{p.id, {}, {}};
            for (const DescriptorObservationView view : map.descriptorObservations(p.id)) {
                d.values.push_back(view.observation());
                d.bytes.insert(d.bytes.end(), view.descriptor(), view.descriptor() + map.descriptorBytes());
            }
            descriptors_.push_back(std::move(d));
        }
    }

    // Moves the saved geometry by `correction` into the map.
    void writeMoved(Map& map, const util::SE3& correction) const { write(map, &correction); }
    // Writes the saved values back unchanged.
    void restore(Map& map) const { write(map, nullptr); }

private:
    // values[i] pairs with the i-th descriptorBytes-sized block of bytes.
    struct Descriptors {
        int id;
        std::vector<DescriptorObservation> values;
        std::vector<std::uint8_t> bytes;
    };

    // With a correction, poses become correction*pose, positions are transformed, and viewing
    // directions are only rotated, because a direction takes no translation.
    void write(Map& map, const util::SE3* correction) const {
        for (const auto& [id, pose] : keyFramePoses_) {
            map.keyFrame(id, true).mapPose = correction ? (*correction * pose).normalized() : pose;
        }
        for (const auto& [id, position] : positions_) {
            map.mapPoint(id).position = correction ? correction->transformPoint(position) : position;
        }
        const std::size_t size = map.descriptorBytes();
        for (const Descriptors& d : descriptors_) {
            // Clearing before re-adding leaves each point with exactly the saved descriptor list,
            // with no duplicates.
            map.clearDescriptors(d.id);
            for (std::size_t i = 0; i < d.values.size(); ++i) {
                DescriptorObservation v = d.values[i];
                if (correction) {
                    const Eigen::Vector3d r =
                        correction->rotation.normalized() * Eigen::Vector3d(v.directionX, v.directionY, v.directionZ);
                    v.directionX = static_cast<float>(r.x());
                    v.directionY = static_cast<float>(r.y());
                    v.directionZ = static_cast<float>(r.z());
                }
                map.addDescriptor(d.id, v, d.bytes.data() + i * size, size);
            }
        }
    }

    std::vector<std::pair<int, util::SE3>> keyFramePoses_;
    std::vector<std::pair<int, Eigen::Vector3d>> positions_;
    std::vector<Descriptors> descriptors_;
};

// Counts only accepted observations; rejected ones do not let localisation start.
std::size_t acceptedObservations(const Map& map, int keyFrameId) {
    std::size_t count = 0;
    for (const LandmarkObservation& o : map.landmarkObservationsOfKeyFrame(keyFrameId)) count += o.accepted;
    return count;
}

class LandmarkLocalizerImpl : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::ParametersSlam& parameters, LoopClosureOptimizer* optimizer)
        : parameters_(parameters), optimizer_(optimizer) {}

    bool isLocalized() const override { return localized_; }

    bool localize(Map& map, ReRecognition::Result& result) override {
        result.keyFrame = nullptr;
        KeyFrame* pending = map.pendingKeyFrame();
        // result.keyFrame stays null even on success.
        if (pending == nullptr || acceptedObservations(map, pending->id) == 0) return false;
        bool moved = false;
        if (!localized_) {
            std::size_t total = 0;
            for (const KeyFrame& k : map.keyFrames()) total += acceptedObservations(map, k.id);
            // For example, with landmarkMinObservations 10 and stored key frames holding 4, 3 and
            // 2 accepted observations, the total is 9, so this returns false without counting a
            // failure.
            if (total < static_cast<std::size_t>(parameters_.landmarkMinObservations)) return false;
            moved = moveToFirstMarker(map, *pending);
        }
        // Runs on every call with an accepted observation, also after the first success.
        if (optimizer_->optimizeWithLandmarks(map, *pending, result.statistics)) {
            failureCount_ = 0;
            localized_ = true;
            return true;
        }
        // The optimiser leaves the map as it was; undo the move as well.
        if (moved) geometry_.restore(map);
        // Counts failures in a row; any success sets the count back to zero.
        ++failureCount_;
        return false;
    }

    // For example, with landmarkMaxFailures 3, the third failure in a row makes this return true
    // and restarts the count. A limit of 0 or less disables resets, and an empty map leaves the
    // count untouched.
    bool shouldReset(const Map& map) override {
        if (map.keyFrameCount() == 0) return false;
        if (parameters_.landmarkMaxFailures <= 0) return false;
        if (failureCount_ < static_cast<std::uint64_t>(parameters_.landmarkMaxFailures)) return false;
        failureCount_ = 0;
        return true;
    }

private:
    // Moves the whole map rigidly so that the pending key frame sits where
    // its first marker observation puts it.
    bool moveToFirstMarker(Map& map, const KeyFrame& pending) {
        const auto observations = map.landmarkObservationsOfKeyFrame(pending.id);
        // The first observation is used whether or not it was accepted.
        if (observations.begin() == observations.end()) return false;
        const LandmarkObservation& first = *observations.begin();
        // correction = target * mapPose⁻¹, so correction applied to the pending key frame's pose
        // gives exactly target, and every other key frame and point moves by the same rigid
        // transform.
        const util::SE3 target = map.landmark(first.landmarkId).pose * first.pose;
        const util::SE3 correction = target * pending.mapPose.inverse();
        // The snapshot is taken before the move so that a failed optimisation can undo it.
        geometry_.save(map);
        geometry_.writeMoved(map, correction);
        return true;
    }

    // A reference is held, which is why build rejects a temporary parameter group.
    const odometry::ParametersSlam& parameters_;
    LoopClosureOptimizer* optimizer_;
    std::uint64_t failureCount_ = 0;
    bool localized_ = false;
    MapGeometry geometry_;
};

}  // namespace

// The optimiser is borrowed and must outlive the localizer.
std::unique_ptr<LandmarkLocalizer> LandmarkLocalizer::build(
    const odometry::ParametersSlam& parameters, LoopClosureOptimizer* optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

}  // namespace slam
