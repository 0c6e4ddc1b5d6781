/*
 * Wraps a vector of take-off poses, held by reference and read afresh at each call, as a
 * VioAdapter. Index −1 is the newest pose and each i ≥ 0 is the pose i + 1 places before it.
 * Queries about track points or a second timestamp throw through util::throwCheckFailure.
 */
#include "odometry/init/take_off_trail_adapter.hpp"

#include <stdexcept>

#include "odometry/output/vio_adapters.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

namespace {

// Check codes passed to util::throwCheckFailure by the queries this adapter cannot answer.
constexpr int kTrackPointCheck = 2901;
constexpr int kSecondTimeCheck = 2902;

class TakeOffTrailAdapter : public VioAdapter {
public:
    explicit TakeOffTrailAdapter(const std::vector<TakeOffPose>& trail) : trail_(trail) {}

    bool isTracking() const final { return !trail_.empty(); }

    Eigen::Matrix4d cameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        return util::inversePoseTimes(trailPosition(-1), trailOrientation(-1), imuToCamera);
    }

    // With a single entry there is no trail pose 0 yet: the current pose
    // answers, so that a visualiser never fails on the first frames.
    Eigen::Matrix4d previousCameraPose(const Eigen::Matrix4d& imuToCamera) const final {
        const int i = trailSize() > 0 ? 0 : -1;
        return util::inversePoseTimes(trailPosition(i), trailOrientation(i), imuToCamera);
    }

    bool trackPoint(int, bool, double, double, double, Eigen::Vector3d&) const final {
        util::throwCheckFailure(kTrackPointCheck);
    }

    Eigen::Vector3d velocity() const final { return trail_.empty() ? Eigen::Vector3d::Zero() : trail_.back().velocity; }

    std::pair<bool, int> nearestTrailPose(double t, double maxDifference) const final {
        // Empty and single-entry trails have no trail pose to scan, so the answer is "not found".
        if (trailSize() == 0) return {false, 0};
        return scanNearestTrailPose(*this, t, maxDifference);
    }

    // For example, three entries give a trail size of 2, with indices −1, 0 and 1.
    int trailSize() const final { return trail_.empty() ? 0 : static_cast<int>(trail_.size()) - 1; }

    Eigen::Vector3d trailPosition(int i) const final {
        return trail_.empty() ? Eigen::Vector3d::Zero() : entry(i).position;
    }

    Eigen::Vector4d trailOrientation(int i) const final {
        return trail_.empty() ? Eigen::Vector4d(1, 0, 0, 0) : entry(i).orientation;
    }

    double trailTime(int i) const final { return trail_.empty() ? -1.0 : entry(i).time; }

    double trailSecondTime(int) const final { util::throwCheckFailure(kSecondTimeCheck); }

    int trailFrameId(int i) const final { return trail_.empty() ? 0 : entry(i).frameNumber; }

    void prepareFrame(const std::vector<const tracker::Frame*>&) const final {}

    bool lookupTrackPoint(int, const Parameters&, bool, Eigen::Vector3d&) const final {
        util::throwCheckFailure(kTrackPointCheck);
    }

private:
    // Index i (−1: current) is the entry i + 1 places back from the newest.
    const TakeOffPose& entry(int i) const {
        // For example, with n = 3: i = −1 gives back 0 and slot 2, i = 1 gives back 2 and slot 0,
        // and i = 2 gives back 3 and throws.
        const long back = static_cast<long>(i) + 1;
        const long n = static_cast<long>(trail_.size());
        if (back < 0 || back >= n) throw std::out_of_range("invalid vector subscript");
        return trail_[static_cast<std::size_t>(n - 1 - back)];
    }

    // The adapter sees every push and clear on the owner's vector, so that vector must outlive it.
    const std::vector<TakeOffPose>& trail_;
};

}  // namespace

std::unique_ptr<VioAdapter> buildTakeOffTrailAdapter(const std::vector<TakeOffPose>& trail) {
    return std::make_unique<TakeOffTrailAdapter>(trail);
}

}  // namespace odometry
