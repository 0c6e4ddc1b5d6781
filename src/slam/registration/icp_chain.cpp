/*
 * Implements the ICP chain on Open3D: validated settings, first-point voxel subsampling, normal
 * estimation, the iterative alignment and the overlap measure. For each iteration, align matches
 * the moved reading against a k-d tree of the reference, filters the matches and asks the chosen
 * minimiser for an increment. It then composes the increment into the running transform and checks
 * the bounds and convergence. The Matcher keeps references to the settings and the reference
 * cloud, so both must outlive it. Plane-based minimisers need reference normals, so
 * estimateNormals has to run before align for them.
 */
#include "slam/registration/icp_chain.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>
#include <open3d/utility/Helper.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"

namespace slam {
namespace icp {
namespace {

namespace registration = open3d::pipelines::registration;

// The differential checker averages the last increments over this many
// iterations.
constexpr std::size_t kSmoothLength = 3;
// Matches below this count leave nothing to minimise.
constexpr std::size_t kMinMatches = 6;

// Throws std::invalid_argument with the message "key: why"; fromParameters calls it check by
// check, so only the first failing check is reported.
void require(bool ok, const char* key, const std::string& why) {
    if (!ok) throw std::invalid_argument(std::string(key) + ": " + why);
}

// Angle of the rotation block through its angle-axis form, in [0, π]; used both for single
// increments and for the accumulated transform's bound.
double rotationAngle(const Eigen::Matrix4d& m) {
    return Eigen::AngleAxisd(Eigen::Matrix3d(m.topLeftCorner<3, 3>())).angle();
}

// One nearest reference point per reading point within the distance limit,
// then the weights of the two outlier filters, each over all matches.
class Matcher {
public:
    // The k-d tree is built once here over the reference, so the reference cloud must not change
    // while the matcher is used; align builds one matcher per run and moves only the reading.
    Matcher(const ChainSettings& settings, const Cloud& reference) : settings_(settings), reference_(reference) {
        tree_.SetGeometry(reference);
    }

    Matches match(const Cloud& reading) const {
        std::vector<Eigen::Vector2i> candidates;
        std::vector<double> squared;
        std::vector<int> index(1);
        std::vector<double> distance2(1);
        const double limit2 = settings_.maxMatchDistance * settings_.maxMatchDistance;
        for (std::size_t i = 0; i < reading.points_.size(); ++i) {
            // Squared distances are compared against the squared limit; the negated test also
            // drops a NaN distance.
            if (tree_.SearchKNN(reading.points_[i], 1, index, distance2) < 1 || !(distance2[0] <= limit2)) continue;
            candidates.emplace_back(static_cast<int>(i), index[0]);
            squared.push_back(distance2[0]);
        }
        return filter(reading, candidates, squared);
    }

private:
    Matches filter(const Cloud& reading, const Matches& candidates, const std::vector<double>& squared) const {
        double trimLimit = std::numeric_limits<double>::infinity();
        // With an empty candidate list or trimRatio 1 the limit stays infinite and no distance is
        // trimmed.
        if (!squared.empty() && settings_.trimRatio < 1.0) {
            std::vector<double> sorted = squared;
            const auto keep =
                static_cast<std::size_t>(std::ceil(settings_.trimRatio * static_cast<double>(sorted.size())));
            // Example: 10 candidates with trimRatio 0.85 give keep = ceil(8.5) = 9 and nth = 8, so
            // the limit is the 9th smallest squared distance. Candidates tying with it survive
            // too, so more than keep can remain.
            const std::size_t nth = std::min(sorted.size() - 1, keep > 0 ? keep - 1 : 0);
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(nth), sorted.end());
            trimLimit = sorted[nth];
        }
        const bool angleFilter =
            settings_.maxCorrespondenceAngle > 0 && reading.HasNormals() && reference_.HasNormals();
        const double minCos = std::cos(settings_.maxCorrespondenceAngle);
        Matches kept;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (squared[k] > trimLimit) continue;
            const Eigen::Vector2i& m = candidates[k];
            // Normals are compared without their sign, as surfaces seen from
            // either side.
            if (angleFilter && !(std::abs(reading.normals_[m(0)].dot(reference_.normals_[m(1)])) >= minCos)) continue;
            kept.push_back(m);
        }
        return kept;
    }

    const ChainSettings& settings_;
    const Cloud& reference_;
    open3d::geometry::KDTreeFlann tree_;
};

// Returns the increment that maps the current moved reading onto the reference; the 4-DoF step
// comes from icp_estimation, and the 6-DoF steps come from Open3D.
Eigen::Matrix4d minimizerStep(
    Minimizer minimizer, const Cloud& reading, const Cloud& reference, const Matches& matches) {
    switch (minimizer) {
        case Minimizer::POINT_TO_PLANE_4DOF:
            return pointToPlane4DofStep(reading.points_, reference.points_, reference.normals_, matches);
        case Minimizer::POINT_TO_PLANE:
            return registration::TransformationEstimationPointToPlane().ComputeTransformation(
                reading, reference, matches);
        case Minimizer::POINT_TO_POINT: break;
    }
    return registration::TransformationEstimationPointToPoint().ComputeTransformation(reading, reference, matches);
}

// The differential checker: converged when the mean rotation and
// translation change of the last kSmoothLength increments are both below
// their limits.
class DifferentialChecker {
public:
    // A fresh checker is made for each align run, so its window never mixes runs.
    explicit DifferentialChecker(const ChainSettings& settings) : settings_(settings) {}

    bool converged(const Eigen::Matrix4d& increment) {
        rotations_.push_back(rotationAngle(increment));
        translations_.push_back(increment.topRightCorner<3, 1>().norm());
        // Until kSmoothLength increments exist the mean covers fewer values. A first increment of
        // 0.0005 rad and 0.0005 m already counts as converged with the default limits.
        if (rotations_.size() > kSmoothLength) {
            rotations_.pop_front();
            translations_.pop_front();
        }
        const double n = static_cast<double>(rotations_.size());
        const double rotation = std::accumulate(rotations_.begin(), rotations_.end(), 0.0) / n;
        const double translation = std::accumulate(translations_.begin(), translations_.end(), 0.0) / n;
        return rotation < settings_.minDiffRotation && translation < settings_.minDiffTranslation;
    }

private:
    const ChainSettings& settings_;
    std::deque<double> rotations_;
    std::deque<double> translations_;
};

}  // namespace

// Every comparison is written so that NaN fails it; for instance, a NaN icpTrimRatio fails both
// bounds. Normal settings are checked only when normals are estimated, and a negative octree size
// is accepted as "no subsampling".
ChainSettings ChainSettings::fromParameters(const odometry::ParametersSlam& p) {
    require(!p.icpSpectralDecomposition, "icpSpectralDecomposition",
        "the point-cloud library has no spectral-decomposition filter");
    require(
        !p.icpPerformanceInspector, "icpPerformanceInspector", "the point-cloud library has no performance inspector");
    require(!std::isnan(p.icpOctreeMaxSizeByNode), "icpOctreeMaxSizeByNode", "must be a number");
    require(p.icpMaxMatchDistance > 0 && std::isfinite(p.icpMaxMatchDistance), "icpMaxMatchDistance",
        "must be positive and finite");
    require(!std::isnan(p.icpMaxCorrespondenceAngle), "icpMaxCorrespondenceAngle", "must be a number");
    require(p.icpTrimRatio > 0 && p.icpTrimRatio <= 1, "icpTrimRatio", "must lie in (0, 1]");
    require(p.icpMaxIterations >= 1, "icpMaxIterations", "must be at least 1");
    require(p.icpMinDiffRotation >= 0, "icpMinDiffRotation", "must not be negative");
    require(p.icpMinDiffTranslation >= 0, "icpMinDiffTranslation", "must not be negative");
    require(p.icpMaxRotationNorm > 0, "icpMaxRotationNorm", "must be positive");
    require(p.icpMaxTranslationNorm > 0, "icpMaxTranslationNorm", "must be positive");
    if (p.icpEstimateNormals) {
        require(p.icpNormalKnn >= 3, "icpNormalKnn", "a normal needs at least 3 neighbours");
        require(p.icpNormalMaxDistance > 0, "icpNormalMaxDistance", "must be positive");
    }
    ChainSettings s;
    s.pointToPlane = p.icpPointToPlane;
    s.octreeMaxSizeByNode = p.icpOctreeMaxSizeByNode;
    s.maxMatchDistance = p.icpMaxMatchDistance;
    s.maxCorrespondenceAngle = p.icpMaxCorrespondenceAngle;
    s.trimRatio = p.icpTrimRatio;
    s.maxIterations = p.icpMaxIterations;
    s.minDiffRotation = p.icpMinDiffRotation;
    s.minDiffTranslation = p.icpMinDiffTranslation;
    s.maxRotationNorm = p.icpMaxRotationNorm;
    s.maxTranslationNorm = p.icpMaxTranslationNorm;
    s.normalKnn = p.icpNormalKnn;
    s.normalMaxDistance = p.icpNormalMaxDistance;
    return s;
}

// Saves the current OpenMP maximum thread count and sets it to one; the destructor restores the
// saved value, so nested scopes unwind in reverse order.
SingleThreadScope::SingleThreadScope() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }

SingleThreadScope::~SingleThreadScope() { omp_set_num_threads(previous_); }

void Chain::subsample(Cloud& cloud) const {
    const double size = settings_.octreeMaxSizeByNode;
    if (!(size >= 0.001) || cloud.points_.empty()) return;
    // Cells are counted from the cloud's minimum bound, so cell indices are non-negative. Example:
    // with size 0.1, x = 0.05 and x = 0.09 share cell 0, and only the earlier point survives.
    const Eigen::Vector3d origin = cloud.GetMinBound();
    // First point of each cell, cells in the order their first points come.
    std::unordered_map<Eigen::Vector3i, std::size_t, open3d::utility::hash_eigen<Eigen::Vector3i>> cells;
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < cloud.points_.size(); ++i) {
        const Eigen::Vector3i cell = ((cloud.points_[i] - origin) / size).array().floor().cast<int>();
        if (cells.emplace(cell, i).second) keep.push_back(i);
    }
    cloud = *cloud.SelectByIndex(keep);
}

void Chain::estimateNormals(Cloud& cloud) const {
    if (cloud.points_.empty()) return;
    // Clears earlier normals so that every normal comes from this estimation, then orients them
    // towards the origin, where the key-frame cloud's sensor sits.
    cloud.normals_.clear();
    const open3d::geometry::KDTreeSearchParamHybrid search(settings_.normalMaxDistance, settings_.normalKnn);
    cloud.EstimateNormals(search, false);
    cloud.OrientNormalsTowardsCameraLocation(Eigen::Vector3d::Zero());
    open3d::geometry::KDTreeFlann tree(cloud);
    std::vector<int> indices;
    std::vector<double> distance2;
    // Repeats the estimation's hybrid neighbourhood query per point; fewer than three neighbours
    // leaves too little for a plane, so that normal is zeroed.
    for (std::size_t i = 0; i < cloud.points_.size(); ++i) {
        const int found =
            tree.SearchHybrid(cloud.points_[i], settings_.normalMaxDistance, settings_.normalKnn, indices, distance2);
        if (found < 3) cloud.normals_[i].setZero();
    }
}

bool Chain::align(const Cloud& reference, const Cloud& reading, Minimizer minimizer, ChainOutcome& out) const {
    // Without reference normals a plane-based minimiser cannot run, so the run fails before any
    // matching.
    if (minimizer != Minimizer::POINT_TO_POINT && !reference.HasNormals()) return false;
    const Matcher matcher(settings_, reference);
    DifferentialChecker differential(settings_);
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    // The reading copy is moved by each increment, and transform accumulates as increment times
    // transform: increments A then B give B·A, mapping the original reading onto the reference.
    Cloud moved = reading;
    Matches matches;
    out.iterations = 0;
    while (true) {
        matches = matcher.match(moved);
        if (matches.size() < kMinMatches) return false;
        const Eigen::Matrix4d increment = minimizerStep(minimizer, moved, reference, matches);
        if (!increment.allFinite()) return false;
        transform = increment * transform;
        moved.Transform(increment);
        ++out.iterations;
        // The bounds apply to the accumulated transform, not to a single increment, so many small
        // steps can still exceed them.
        if (rotationAngle(transform) > settings_.maxRotationNorm ||
            transform.topRightCorner<3, 1>().norm() > settings_.maxTranslationNorm) {
            return false;
        }
        // The differential checker sees every increment, the counter stops last.
        if (differential.converged(increment) || out.iterations >= settings_.maxIterations) break;
    }
    // A final match at the converged pose supplies the centre and covariance. With no final
    // matches the centre stays zero and the covariance comes back NaN, since there are no
    // redundant rows.
    matches = matcher.match(moved);
    out.transform = transform;
    out.centre.setZero();
    for (const Eigen::Vector2i& m : matches) out.centre += moved.points_[m(0)] / static_cast<double>(matches.size());
    out.covariance = alignmentCovariance(minimizer, moved.points_, reference.points_, reference.normals_, matches);
    return true;
}

double Chain::overlap(const Cloud& reference, const Cloud& reading) const {
    // The smaller cloud is matched against a tree over the larger one. Trimming caps the result:
    // 1000 points all within the limit with trimRatio 0.85 keep about 850, giving about 0.85.
    const bool readingLarger = reading.points_.size() >= reference.points_.size();
    const Cloud& larger = readingLarger ? reading : reference;
    const Cloud& smaller = readingLarger ? reference : reading;
    if (smaller.points_.empty()) return 0.0;
    const Matcher matcher(settings_, larger);
    return static_cast<double>(matcher.match(smaller).size()) / static_cast<double>(smaller.points_.size());
}

}  // namespace icp
}  // namespace slam
