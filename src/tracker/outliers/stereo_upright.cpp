/*
 * Implements the upright two-point model for stereo groups. UprightEstimator turns two
 * correspondences into at most two poses with twoPointPosePartialRotation about the z axis, and
 * scores a correspondence by the angle between its predicted and its observed ray.
 * StereoUpright2pImplementation builds the correspondences by triangulating each reference stereo
 * pair and taking the current camera's ray of the same match, rotating both with the prior's
 * camera orientations. It then runs plain RANSAC and maps the inliers back to match indices
 * through indices_. The settings are read once, in the constructor, and the two buffers are reused
 * by every run.
 */
#include "tracker/outliers/stereo_upright.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "estimation/sample_consensus_impl.hpp"
#include "estimation/two_point_pose.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace estimation {
// Explicit instantiation: the template bodies come from sample_consensus_impl.hpp and are compiled
// here for UprightEstimator.
template class SampleConsensusEstimator<tracker::UprightEstimator>;
template std::unique_ptr<SampleConsensusEstimator<tracker::UprightEstimator>> buildRansacVariant(
    int, const RansacSettings&, const tracker::UprightEstimator&);
}  // namespace estimation

namespace tracker {

bool UprightEstimator::estimateModel(
    const std::vector<UprightCorrespondence>& data, std::vector<UprightPose>* models) const {
    // Cleared first, so a failing call leaves no stale poses behind.
    models->clear();
    if (data.size() < 2) return false;
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // Only data[0] and data[1] are used; count is the number of solutions written, at most the two
    // array slots.
    const int count = estimation::twoPointPosePartialRotation(
        axis, data[0].point, data[1].point, data[0].ray, data[1].ray, rotations, translations);
    for (int k = 0; k < count; ++k) {
        UprightPose pose;
        // coeffs() yields x, y, z, w, the storage order UprightPose expects.
        pose.rotation = rotations[k].coeffs();  // x, y, z, w
        pose.translation = translations[k];
        models->push_back(pose);
    }
    return count > 0;
}

double UprightEstimator::error(const UprightCorrespondence& datum, const UprightPose& pose) const {
    // Eigen's four-scalar constructor takes w first, so the stored x, y, z, w is reordered here.
    const Eigen::Quaterniond q(pose.rotation.w(), pose.rotation.x(), pose.rotation.y(), pose.rotation.z());
    Eigen::Vector3d predicted = q * datum.point + pose.translation;
    Eigen::Vector3d observed = datum.ray;
    // Only non-zero vectors are normalized; a zero vector gives a dot product of 0 and so an error
    // of 1.
    if (predicted.squaredNorm() > 0) predicted.normalize();
    if (observed.squaredNorm() > 0) observed.normalize();
    return 1 - predicted.dot(observed);
}

namespace {

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters& parameters) {
        const odometry::ParametersTracker& p = parameters.tracker;
        settings_.randomGenerator =
            std::make_shared<estimation::RandomNumberGenerator>(static_cast<std::uint32_t>(p.ransacSeed));
        // Converts the angle into the error's units: 1 degree gives 1 - cos(0.01745), about
        // 1.52e-4.
        settings_.errorThreshold = 1 - std::cos(p.uprightThresholdDegrees / 180 * M_PI);
        settings_.failureProbability = p.uprightFailureProbability;
        settings_.minInlierRatio = p.ransacMinInlierRatio;
        settings_.minIterations = p.uprightMinIterations;
        settings_.maxIterations = p.uprightMaxIterations;
        settings_.useMle = p.uprightUseMle;
    }

    bool run(const StereoGroup& group, const CameraPosePrior& prior, RansacResult& result,
        std::vector<bool>& inlierMask) override {
        const Frame* reference0 = group.referenceFrames[0];
        const Frame* reference1 = group.referenceFrames[1];
        const Frame* current0 = group.currentFrames[0];
        // Only the two reference frames and the first current frame are needed; any of them or
        // their cameras missing fails without touching result or mask.
        if (!reference0 || !reference1 || !current0 || !reference0->camera || !reference1->camera ||
            !current0->camera) {
            return false;
        }
        // Second reference camera -> first reference camera.
        const Eigen::Matrix4d T = reference0->getImuToCamera() * reference1->getImuToCamera().inverse();
        // Only rotations are applied, so points keep their origin at the reference camera and the
        // translation is left for the model to find.
        const Eigen::Matrix3d world_R_reference = prior.previousCameraToWorld.topLeftCorner<3, 3>();
        const Eigen::Matrix3d world_R_current = prior.currentCameraToWorld.topLeftCorner<3, 3>();

        // The member buffers are emptied each run but keep their capacity.
        correspondences_.clear();
        indices_.clear();
        for (std::size_t k = 0; k < group.size(); ++k) {
            const Feature::Point& a = group.referencePixels[0][k];
            const Feature::Point& b = group.referencePixels[1][k];
            const Feature::Point& c = group.currentPixels[0][k];
            Eigen::Vector2d x0, x1;
            Eigen::Vector3d inverseDepth, ray;
            // Each failed step skips the match, whose mask entry then stays false.
            if (!reference0->camera->pixelToNormalized(Eigen::Vector2d(a.x, a.y), x0)) continue;
            if (!reference1->camera->pixelToNormalized(Eigen::Vector2d(b.x, b.y), x1)) continue;
            if (!odometry::triangulateTwoBearings(x0, x1, T, inverseDepth)) continue;
            // Rejects points behind the first reference camera and NaN inverse depths.
            if (!(1 / inverseDepth.z() > 0)) continue;
            if (!current0->camera->pixelToRay(Eigen::Vector2d(c.x, c.y), ray)) continue;
            // Back from inverse depth: (0.1, 0.2, 0.5) gives X = (0.2, 0.4, 2).
            const Eigen::Vector3d X(
                inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(), 1 / inverseDepth.z());
            correspondences_.push_back({world_R_reference * X, world_R_current * ray});
            indices_.push_back(k);
        }
        if (correspondences_.size() < 2) return false;

        auto variant = estimation::buildRansacVariant(estimation::RANSAC, settings_, estimator_);
        UprightPose pose;
        estimation::RansacOutcome outcome;
        if (!variant->estimate(correspondences_, &pose, &outcome)) return false;
        // Inlier indices refer to correspondences_; indices_ maps them back to group matches, and
        // .at throws if the mask is shorter than the group.
        for (int i : outcome.inliers) inlierMask.at(indices_.at(static_cast<std::size_t>(i))) = true;
        result.model = RansacResult::UPRIGHT;
        result.inlierCount = outcome.inliers.size();
        // The upright model produces no per-match statuses, so the list is emptied.
        result.statuses.clear();
        return true;
    }

private:
    estimation::RansacSettings settings_;
    UprightEstimator estimator_;
    std::vector<UprightCorrespondence> correspondences_;
    std::vector<std::size_t> indices_;
};

}  // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters& parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

}  // namespace tracker
