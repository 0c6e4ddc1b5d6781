/*
 * Rejects geometric outliers among tracked features by fitting motion models with RANSAC. run()
 * first gathers the stereo matches into the reused group_ buffer, one overlap rectangle at a time,
 * and tests them with the absolute pose, upright or relative models. The matches not taken there
 * are then grouped by home camera and tested with the rotation-only and five-point models through
 * runRelativeModels. Every match the chosen model does not explain gets OUTLIER in place, and
 * result_ keeps the record of the last group decided. Buffers and estimators are members reused on
 * every call, so calls on one instance must not overlap.
 */
#include "tracker/outliers/ransac_pipeline.hpp"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>

#include "estimation/absolute_pose.hpp"
#include "estimation/relative_pose.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/outliers/rotation_ransac.hpp"
#include "tracker/outliers/stereo_upright.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace tracker {
namespace {

bool bothValid(const Feature& f) { return Feature::isValid(f.status[0]) && Feature::isValid(f.status[1]); }

// False when the frame or its camera is null or when the camera cannot unproject the pixel; out is
// then not meaningful.
bool normalized(const Frame* frame, const Feature::Point& pixel, Eigen::Vector2d& out) {
    return frame && frame->camera && frame->camera->pixelToNormalized(Eigen::Vector2d(pixel.x, pixel.y), out);
}

// Camera::pixelToNormalized of an unprojected pixel.
bool normalized(const UnprojectedPixels& pixels, std::size_t k, Eigen::Vector2d& out) {
    const Eigen::Vector3d& ray = pixels.rays[k];
    // A ray with z <= 0 points at or behind the image plane and has no normalized coordinates, so
    // the match is dropped rather than divided by zero or mirrored.
    if (!pixels.valid[k] || ray.z() <= 0) return false;
    out = ray.head<2>() / ray.z();
    return true;
}

class RansacPipelineImplementation : public RansacPipeline {
public:
    // rng_ drives the rotation model; the two estimator settings below get their own generators
    // from the same seed, so runs with one ransacSeed repeat exactly.
    explicit RansacPipelineImplementation(const odometry::Parameters& parameters)
        : parameters_(parameters),
          rng_(static_cast<std::uint32_t>(parameters.tracker.ransacSeed)),
          rotationRansac_(RotRansac::build(parameters)),
          relativeEstimator_(parameters.tracker.relativePoseErrorThreshold) {
        const odometry::ParametersTracker& p = parameters.tracker;
        const auto seed = static_cast<std::uint32_t>(p.ransacSeed);
        // Each generator seeds the sample-consensus engine of this thread.
        relativeSettings_.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(seed);
        relativeSettings_.errorThreshold = p.relativePoseErrorThreshold;
        relativeSettings_.failureProbability = p.relativePoseFailureProbability;
        relativeSettings_.minInlierRatio = p.ransacMinInlierRatio;
        relativeSettings_.minIterations = p.relativePoseMinIterations;
        relativeSettings_.maxIterations = p.relativePoseMaxIterations;
        relativeSettings_.useMle = p.relativePoseUseMle;
        absoluteSettings_.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(seed);
        absoluteSettings_.errorThreshold = p.absolutePoseErrorThreshold;
        absoluteSettings_.failureProbability = p.absolutePoseFailureProbability;
        absoluteSettings_.minInlierRatio = p.ransacMinInlierRatio;
        absoluteSettings_.minIterations = p.absolutePoseMinIterations;
        absoluteSettings_.maxIterations = p.absolutePoseMaxIterations;
        absoluteSettings_.useMle = p.absolutePoseUseMle;
        // upright_ stays null unless enabled, and the stereo pass then skips that model even when
        // a prior is given.
        if (p.useUprightModel) upright_ = StereoUpright2p::build(parameters);
    }

    void run(const std::vector<Feature>& reference, std::vector<Feature>& current,
        const std::vector<std::uint64_t>& referenceToCurrent, const FrameSet::FrameList& referenceFrames,
        const FrameSet::FrameList& currentFrames, const std::vector<OverlapRect>& overlaps,
        const CameraPosePrior* prior) override {
        const odometry::ParametersTracker& p = parameters_.tracker;
        // With every model off, no status is touched.
        if (!p.useAbsolutePoseModel && !p.useUprightModel && !p.useRelativePoseModel) return;
        // A single camera leaves only the mono pass, which without the relative models accepts
        // nothing and would mark every match outlier; returning keeps the statuses as they are.
        if (!p.useRelativePoseModel && referenceFrames.size() == 1) return;
        // Reference features without an entry in referenceToCurrent are ignored.
        const std::size_t n = std::min(reference.size(), referenceToCurrent.size());

        // Stereo pass: features seen in both cameras of an overlapping pair.
        used_.assign(n, false);
        for (const OverlapRect& r : overlaps) {
            const std::size_t a = r.from, b = r.to;
            // Each camera pair is taken once, in the order from < to, which matches cameraIndex[0]
            // < cameraIndex[1] below.
            if (a >= b) continue;
            group_.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t j = referenceToCurrent[i];
                const Feature& now = current.at(j);
                const Feature& before = reference[i];
                // Only matches whose home camera is a and second camera b, and which are valid in
                // both views in both frame sets, form the stereo group.
                if (now.cameraIndex[0] != static_cast<std::int32_t>(a) ||
                    now.cameraIndex[1] != static_cast<std::int32_t>(b) || !bothValid(now) || !bothValid(before)) {
                    continue;
                }
                group_.currentIndices.push_back(j);
                group_.referencePixels[0].push_back(before.pixel[0]);
                group_.currentPixels[0].push_back(now.pixel[0]);
                group_.referencePixels[1].push_back(before.pixel[1]);
                group_.currentPixels[1].push_back(now.pixel[1]);
                // Marked even if the group is later rejected, so the mono pass never tests a
                // stereo match a second time.
                used_[i] = true;
            }
            if (group_.size() == 0) continue;
            group_.referenceFrames[0] = referenceFrames.at(a);
            group_.referenceFrames[1] = referenceFrames.at(b);
            group_.currentFrames[0] = currentFrames.at(a);
            group_.currentFrames[1] = currentFrames.at(b);
            mask_.assign(group_.size(), false);

            // Only the first enabled model runs. The upright model also needs a prior, and the
            // relative fallback sees only camera a's pixels.
            bool accepted = false;
            if (p.useAbsolutePoseModel) {
                accepted = runAbsolutePose();
            } else if (p.useUprightModel && upright_ && prior) {
                accepted = upright_->run(group_, *prior, result_, mask_);
            } else if (p.useRelativePoseModel) {
                accepted = runRelativeModels(group_.referencePixels[0], group_.currentPixels[0],
                    group_.referenceFrames[0], group_.currentFrames[0]);
            }
            // A rejected group loses all its matches; both views are marked because the stereo
            // test judged them together.
            for (std::size_t k = 0; k < group_.size(); ++k) {
                if (accepted && mask_[k]) continue;
                Feature& f = current[group_.currentIndices[k]];
                f.status[0] = Feature::OUTLIER;
                f.status[1] = Feature::OUTLIER;
            }
        }

        // Mono pass: everything else, per home camera, with a 2-D model.
        for (std::size_t c = 0; c < referenceFrames.size(); ++c) {
            group_.clear();
            for (std::size_t i = 0; i < n; ++i) {
                if (used_[i]) continue;
                const std::uint64_t j = referenceToCurrent[i];
                const Feature& now = current.at(j);
                // Only the home view's validity matters here; the second view's status is neither
                // read nor changed.
                if (now.cameraIndex[0] != static_cast<std::int32_t>(c) || !Feature::isValid(now.status[0])) continue;
                group_.currentIndices.push_back(j);
                group_.referencePixels[0].push_back(reference[i].pixel[0]);
                group_.currentPixels[0].push_back(now.pixel[0]);
            }
            if (group_.size() == 0) continue;
            const Frame* referenceFrame = referenceFrames.at(c);
            const Frame* currentFrame = currentFrames.at(c);
            mask_.assign(group_.size(), false);
            // With the relative models off, accepted is false, so every match of the camera is
            // rejected.
            const bool accepted = p.useRelativePoseModel &&
                runRelativeModels(group_.referencePixels[0], group_.currentPixels[0], referenceFrame, currentFrame);
            for (std::size_t k = 0; k < group_.size(); ++k) {
                // Only status[0] is set; a second-view status keeps its value.
                if (!(accepted && mask_[k])) current[group_.currentIndices[k]].status[0] = Feature::OUTLIER;
            }
        }
    }

    const RansacResult& lastResult() const override { return result_; }

private:
    // P3P RANSAC of the current first camera against the points triangulated
    // from the reference pair. A pair that does not triangulate in front of
    // the camera, or whose current pixel does not unproject, takes no part.
    bool runAbsolutePose() {
        const Frame* reference0 = group_.referenceFrames[0];
        const Frame* reference1 = group_.referenceFrames[1];
        const Frame* current0 = group_.currentFrames[0];
        if (!reference0 || !reference1 || !current0) return false;
        // Second reference camera -> first reference camera.
        const Eigen::Matrix4d T = reference0->getImuToCamera() * reference1->getImuToCamera().inverse();
        absoluteData_.clear();
        absoluteIndices_.clear();
        for (std::size_t k = 0; k < group_.size(); ++k) {
            Eigen::Vector2d x0, x1, f;
            Eigen::Vector3d inverseDepth;
            // The depth test is written negated so that a NaN depth also drops the match, not only
            // a negative one.
            if (!normalized(reference0, group_.referencePixels[0][k], x0) ||
                !normalized(reference1, group_.referencePixels[1][k], x1) ||
                !odometry::triangulateTwoBearings(x0, x1, T, inverseDepth) || !(1 / inverseDepth.z() > 0) ||
                !normalized(current0, group_.currentPixels[0][k], f)) {
                continue;
            }
            // inverseDepth holds normalized x, y and inverse depth; e.g. (0.2, -0.1, 0.5) gives X
            // = (0.4, -0.2, 2) in the first reference camera.
            const Eigen::Vector3d X(
                inverseDepth.x() / inverseDepth.z(), inverseDepth.y() / inverseDepth.z(), 1 / inverseDepth.z());
            // The current bearing is paired with the reference point, so the estimated pose is the
            // current first camera relative to the reference first camera.
            absoluteData_.push_back({f, X});
            absoluteIndices_.push_back(k);
        }
        // P3P needs at least three correspondences.
        if (absoluteData_.size() < 3) return false;
        // Built on first use and reused for every later stereo group.
        if (!absoluteEstimator_) {
            absoluteEstimator_ =
                estimation::ReusableCalibratedAbsolutePoseEstimator::build(absoluteSettings_, estimation::RANSAC);
        }
        estimation::CalibratedAbsolutePose pose;
        estimation::RansacOutcome outcome;
        // A run that accepts no model rejects the group: no inliers from the
        // starting pose.
        if (!absoluteEstimator_->estimate(absoluteData_, &pose, &outcome)) return false;
        // Outcome indices count within absoluteData_ and are mapped back to group positions;
        // skipped matches keep a false mask and are rejected.
        for (int i : outcome.inliers) mask_[absoluteIndices_.at(static_cast<std::size_t>(i))] = true;
        result_.model = RansacResult::ABSOLUTE_POSE;
        result_.inlierCount = outcome.inliers.size();
        // No per-datum statuses for a 3-D model; the mask alone carries them.
        result_.statuses.clear();
        return true;
    }

    // The rotation-only model, or the five-point model where the rotation
    // does not explain nearly everything; the taken outcome sets the mask.
    bool runRelativeModels(const std::vector<Feature::Point>& referencePixels,
        const std::vector<Feature::Point>& currentPixels, const Frame* referenceFrame, const Frame* currentFrame) {
        const odometry::ParametersTracker& p = parameters_.tracker;
        const std::size_t n = referencePixels.size();
        const bool cameras = referenceFrame && currentFrame && referenceFrame->camera && currentFrame->camera;

        // Both models read the rays: every pixel is unprojected once.
        if (cameras) {
            // Kept in member buffers that runFivePoint reads afterwards; the five-point model runs
            // only when these were refreshed here.
            referenceRays_.unproject(referencePixels, *referenceFrame->camera);
            currentRays_.unproject(currentPixels, *currentFrame->camera);
        }
        rotationResult_.model = RansacResult::NONE;
        rotationResult_.inlierCount = 0;
        // With fewer than two matches or no cameras, the rotation record stays model NONE, zero
        // inliers and all statuses TRACKED.
        rotationResult_.statuses.assign(n, Feature::TRACKED);
        const bool rotationRan = n >= 2 && cameras;
        if (rotationRan) {
            rotationRansac_->runOnRays(
                referenceRays_, currentRays_, rotationResult_.statuses, rotationResult_.inlierCount, rng_);
            rotationResult_.model = RansacResult::ROTATION;
        }
        const double count = static_cast<double>(n);
        // E.g. 100 matches, rotationOnlyInlierRatio 0.9 and 95 rotation inliers: 95 > 90, so the
        // five-point model is skipped.
        const bool pureRotation = static_cast<double>(rotationResult_.inlierCount) > count * p.rotationOnlyInlierRatio;
        bool relativeUsable = false;
        if (!pureRotation && cameras && runFivePoint(n)) {
            // A run that accepted no model is never used, whatever the
            // minimum inlier ratio.
            relativeUsable = fivePointAccepted_ &&
                static_cast<double>(relativeResult_.inlierCount) / count >= p.ransacMinInlierRatio;
        }

        const RansacResult* taken = nullptr;
        // A rotation below the minimum inlier ratio can only lose. Otherwise, if both are usable,
        // the rotation wins when its count beats the weighted relative count: with
        // rotationPreferenceRatio 0.8, 85 rotation against 100 relative inliers gives 85 > 80.
        if (!rotationRan || static_cast<double>(rotationResult_.inlierCount) / count < p.ransacMinInlierRatio) {
            if (relativeUsable) taken = &relativeResult_;
        } else if (relativeUsable) {
            taken = static_cast<double>(rotationResult_.inlierCount) >
                    p.rotationPreferenceRatio * static_cast<double>(relativeResult_.inlierCount)
                ? &rotationResult_
                : &relativeResult_;
        } else {
            taken = &rotationResult_;
        }
        // No usable model: result_ says NONE, mask_ stays all false and the caller rejects the
        // whole group.
        if (!taken) {
            result_.model = RansacResult::NONE;
            result_.inlierCount = 0;
            result_.statuses.clear();
            return false;
        }
        result_ = *taken;
        // mask_ was sized to n by the caller; only TRACKED entries are kept.
        for (std::size_t k = 0; k < n; ++k) mask_[k] = result_.statuses[k] == Feature::TRACKED;
        return true;
    }

    // Five-point relative pose RANSAC (own solver or OpenCV's) on the n
    // matches' rays. False when fewer than five matches unproject (the model
    // did not run).
    bool runFivePoint(std::size_t n) {
        const odometry::ParametersTracker& p = parameters_.tracker;
        relativeResult_.model = RansacResult::NONE;
        relativeResult_.inlierCount = 0;
        // Starts all TRACKED; matches that fail to normalize become OUTLIER here, and the rest are
        // decided by the estimator.
        relativeResult_.statuses.assign(n, Feature::TRACKED);
        fivePointAccepted_ = false;
        relativeData_.clear();
        usable_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            Eigen::Vector2d a, b;
            if (!normalized(referenceRays_, i, a) || !normalized(currentRays_, i, b)) {
                relativeResult_.statuses[i] = Feature::OUTLIER;
                continue;
            }
            relativeData_.push_back({a, b});
            usable_.push_back(i);
        }
        // On this early return relativeResult_ stays model NONE with zero inliers, so
        // runRelativeModels does not consider it.
        if (usable_.size() < 5) return false;

        if (p.relativePoseOwnSolver) {
            // One variant for every run: its sampler restarts from the
            // identity permutation at each estimation, as a new one would.
            if (!relativeVariant_) {
                // Built once, from relativeSettings_ and relativeEstimator_, which must outlive
                // it.
                relativeVariant_ =
                    estimation::buildRansacVariant(estimation::RANSAC, relativeSettings_, relativeEstimator_);
            }
            relativePose_ = estimation::RelativePose();
            inlier_.assign(usable_.size(), false);
            // A run that accepts no model keeps no inliers.
            fivePointAccepted_ = relativeVariant_->estimate(relativeData_, &relativePose_, &relativeOutcome_);
            if (fivePointAccepted_) {
                // Inlier indices count within relativeData_; usable_ maps them back to match
                // positions.
                for (int i : relativeOutcome_.inliers) inlier_.at(static_cast<std::size_t>(i)) = true;
            }
            for (std::size_t k = 0; k < usable_.size(); ++k) {
                if (!inlier_[k]) relativeResult_.statuses[usable_[k]] = Feature::OUTLIER;
            }
        } else {
            const int m = static_cast<int>(usable_.size());
            // Points are already normalized, so focal length 1 and principal point (0, 0) are
            // passed; the threshold is therefore in normalized units, not pixels.
            cv::Mat first(m, 1, CV_64FC2), second(m, 1, CV_64FC2);
            for (int k = 0; k < m; ++k) {
                first.at<cv::Vec2d>(k) = cv::Vec2d(relativeData_[k].feature1.x(), relativeData_[k].feature1.y());
                second.at<cv::Vec2d>(k) = cv::Vec2d(relativeData_[k].feature2.x(), relativeData_[k].feature2.y());
            }
            // Starts all ones, so every point counts as an inlier unless findEssentialMat clears
            // it.
            cv::Mat mask(m, 1, CV_8U, cv::Scalar(1));
            const cv::Mat E = cv::findEssentialMat(first, second, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                p.essentialMatrixConfidence, p.essentialMatrixThreshold, p.essentialMatrixMaxIterations, mask);
            // No essential matrix found: nothing is explained.
            fivePointAccepted_ = !E.empty();
            // Without an essential matrix, every usable match is marked outlier.
            if (!fivePointAccepted_) mask.setTo(0);
            for (int k = 0; k < m; ++k) {
                if (mask.at<std::uint8_t>(k) == 0) relativeResult_.statuses[usable_[k]] = Feature::OUTLIER;
            }
        }
        // The inlier count is taken from the final statuses, so it covers both solver branches and
        // the matches that did not normalize.
        for (std::int32_t s : relativeResult_.statuses) relativeResult_.inlierCount += Feature::isValid(s);
        relativeResult_.model = RansacResult::RELATIVE_POSE;
        return true;
    }

    // A reference; the parameters are not owned.
    const odometry::Parameters& parameters_;
    std::mt19937 rng_;
    std::unique_ptr<RotRansac> rotationRansac_;
    std::unique_ptr<StereoUpright2p> upright_;
    RansacResult result_;
    RansacResult rotationResult_;
    RansacResult relativeResult_;
    // Whether the last five-point run accepted a model, separate from whether it ran at all.
    bool fivePointAccepted_ = false;
    estimation::RansacSettings relativeSettings_;
    // Declared after the settings, which the variant refers to.
    estimation::RelativePoseEstimator relativeEstimator_;
    std::unique_ptr<estimation::SampleConsensusEstimator<estimation::RelativePoseEstimator>> relativeVariant_;
    estimation::RelativePose relativePose_;
    estimation::RansacOutcome relativeOutcome_;
    estimation::RansacSettings absoluteSettings_;
    std::unique_ptr<estimation::ReusableCalibratedAbsolutePoseEstimator> absoluteEstimator_;

    // Shared by both passes and cleared for each group; runAbsolutePose and the upright model read
    // it.
    StereoGroup group_;
    // One entry per reference feature; true when the stereo pass took the feature.
    std::vector<bool> used_;
    // One entry per group match; true marks a match the accepted model explains.
    std::vector<bool> mask_;
    std::vector<bool> inlier_;
    std::vector<estimation::FeatureCorrespondence2D3D> absoluteData_;
    std::vector<std::size_t> absoluteIndices_;
    std::vector<estimation::FeatureCorrespondence> relativeData_;
    std::vector<std::size_t> usable_;
    UnprojectedPixels referenceRays_, currentRays_;
};

}  // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters& parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

}  // namespace tracker
