/*
 * Tests whether one camera's matches can be explained by a pure rotation. Pixels are unprojected
 * to unit bearings in float, either here or by the caller through runOnRays. fit() then draws
 * pairs of matches, fits a Kabsch rotation to each pair and keeps the pair with the most bearings
 * within the angle threshold. It refits once on those inliers and reports the inliers of the refit
 * rotation as TRACKED. Bearing buffers are reused members, so calls on one instance must not
 * overlap.
 */
#include "tracker/outliers/rotation_ransac.hpp"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace tracker {
namespace {

class RotRansacImpl : public RotRansac {
public:
    // The angle threshold is stored as a float cosine. E.g. 1 degree gives about 0.99985, and a
    // match is an inlier when the dot product of the bearings is at least that.
    explicit RotRansacImpl(const odometry::Parameters& parameters)
        : cosThreshold_(std::cos(
              static_cast<float>(static_cast<double>(parameters.tracker.rotationRansacThresholdDegrees) * M_PI / 180))),
          iterations_(parameters.tracker.rotationRansacIterations) {}

    void run(const std::vector<Feature::Point>& reference, const std::vector<Feature::Point>& current,
        const Camera& referenceCamera, const Camera& currentCamera, std::vector<std::int32_t>& statuses,
        std::uint64_t& inlierCount, std::mt19937& rng) override {
        const std::size_t n = reference.size();
        statuses.assign(n, Feature::OUTLIER);
        inlierCount = 0;
        // Statuses were already set to OUTLIER, so too few matches or unequal lists leave every
        // match rejected.
        if (n < 2 || current.size() != n) return;
        referencePixels_.unproject(reference, referenceCamera);
        currentPixels_.unproject(current, currentCamera);
        bearings(referencePixels_, referenceBearings_);
        bearings(currentPixels_, currentBearings_);
        fit(statuses, inlierCount, rng);
    }

    void runOnRays(const UnprojectedPixels& reference, const UnprojectedPixels& current,
        std::vector<std::int32_t>& statuses, std::uint64_t& inlierCount, std::mt19937& rng) override {
        const std::size_t n = reference.rays.size();
        statuses.assign(n, Feature::OUTLIER);
        inlierCount = 0;
        if (n < 2 || current.rays.size() != n) return;
        bearings(reference, referenceBearings_);
        bearings(current, currentBearings_);
        fit(statuses, inlierCount, rng);
    }

private:
    void fit(std::vector<std::int32_t>& statuses, std::uint64_t& inlierCount, std::mt19937& rng) {
        const std::size_t n = referenceBearings_.size();
        // Kept if no draw finds an inlier, for example when every draw repeats an index; the final
        // fit then uses matches 0 and 1.
        bestSample_ = {0, 1};
        std::size_t bestCount = 0;
        for (int iteration = 0; iteration < iterations_; ++iteration) {
            // Two modulo draws per iteration. Equal indices use up the iteration without a fit, so
            // the rng state always advances by two draws per iteration.
            const std::size_t s1 = rng() % n;
            const std::size_t s2 = rng() % n;
            if (s1 == s2) continue;
            sample_ = {s1, s2};
            const std::size_t count = countInliers(fitRotation(sample_));
            if (count > bestCount) {
                bestCount = count;
                bestSample_ = sample_;
            }
            // Every match already agrees with the rotation, so further draws cannot improve the
            // count.
            if (count == n) break;
        }

        Eigen::Matrix3f R = fitRotation(bestSample_);
        collectInliers(R);
        // The refit needs two bearings; with fewer, the inliers of the sample rotation stand.
        if (inliers_.size() >= 2) {
            R = fitRotation(inliers_);
            collectInliers(R);
        }
        inlierCount = inliers_.size();
        // Only inliers are switched; the rest keep the OUTLIER set at entry.
        for (std::size_t k : inliers_) statuses[k] = Feature::TRACKED;
    }

    // Unit rays as floats; a pixel the camera cannot unproject gets the zero
    // vector, which no rotation maps near a bearing and which adds nothing to
    // a fit.
    static void bearings(const UnprojectedPixels& pixels, std::vector<Eigen::Vector3f>& out) {
        out.resize(pixels.rays.size());
        for (std::size_t k = 0; k < pixels.rays.size(); ++k) {
            const Eigen::Vector3d& ray = pixels.rays[k];
            const bool ok = pixels.valid[k] && ray.allFinite();
            out[k] = ok ? Eigen::Vector3f(ray.cast<float>()) : Eigen::Vector3f::Zero();
        }
    }

    // The rotation R with R a_k ~ b_k over the set (Kabsch: H = sum a b^T =
    // U S V^T, R = V U^T, the last axis flipped for a reflection).
    Eigen::Matrix3f fitRotation(const std::vector<std::size_t>& set) const {
        Eigen::Matrix3f H = Eigen::Matrix3f::Zero();
        for (std::size_t k : set) H += referenceBearings_[k] * currentBearings_[k].transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Matrix3f& U = svd.matrixU();
        const Eigen::Matrix3f& V = svd.matrixV();
        Eigen::Matrix3f R = V * U.transpose();
        // Flipping the last axis turns a reflection into the nearest proper rotation.
        if (R.determinant() < 0) R = V * Eigen::Vector3f(1, 1, -1).asDiagonal() * U.transpose();
        return R;
    }

    bool isInlier(const Eigen::Matrix3f& R, std::size_t k) const {
        // The zero bearings of failed unprojections are never inliers, whatever R is.
        if (referenceBearings_[k].isZero() || currentBearings_[k].isZero()) return false;
        return (R * referenceBearings_[k]).dot(currentBearings_[k]) >= cosThreshold_;
    }

    std::size_t countInliers(const Eigen::Matrix3f& R) const {
        std::size_t count = 0;
        for (std::size_t k = 0; k < referenceBearings_.size(); ++k) count += isInlier(R, k);
        return count;
    }

    void collectInliers(const Eigen::Matrix3f& R) {
        inliers_.clear();
        for (std::size_t k = 0; k < referenceBearings_.size(); ++k) {
            if (isInlier(R, k)) inliers_.push_back(k);
        }
    }

    float cosThreshold_;
    int iterations_;
    UnprojectedPixels referencePixels_, currentPixels_;
    std::vector<Eigen::Vector3f> referenceBearings_;
    std::vector<Eigen::Vector3f> currentBearings_;
    std::vector<std::size_t> inliers_;
    std::vector<std::size_t> sample_;
    std::vector<std::size_t> bestSample_;
};

}  // namespace

// Both lists are resized to the pixel count; valid[k] records pixelToRay's result, and rays[k] is
// whatever pixelToRay wrote.
void UnprojectedPixels::unproject(const std::vector<Feature::Point>& pixels, const Camera& camera) {
    rays.resize(pixels.size());
    valid.resize(pixels.size());
    for (std::size_t k = 0; k < pixels.size(); ++k)
        valid[k] = camera.pixelToRay(Eigen::Vector2d(pixels[k].x, pixels[k].y), rays[k]);
}

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters& parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

}  // namespace tracker
