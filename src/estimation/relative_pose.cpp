/*
 * Recovers the relative pose of two calibrated views from correspondences of normalised points. An
 * essential matrix is split into two rotations and a translation direction. The four rotation and
 * sign combinations are ranked by how many correspondences triangulate in front of both cameras.
 * Each datum is scored by its squared Sampson distance, or by the largest double when the point
 * lies behind a camera. RelativePoseEstimator passes five-point solutions through the closed-form
 * split, and its error, residuals and residualRange give the same value for each datum.
 */
#include "estimation/relative_pose.hpp"

#include "estimation/five_point_relative_pose.hpp"
#include "estimation/sample_consensus_impl.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cmath>
#include <limits>

namespace estimation {

// These explicit instantiations match the extern declarations in relative_pose.hpp, so other
// translation units can link against them without including sample_consensus_impl.hpp.
template class SampleConsensusEstimator<RelativePoseEstimator>;
template std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> buildRansacVariant(
    int, const RansacSettings&, const RelativePoseEstimator&);

void decomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* second_R_first_a,
    Eigen::Matrix3d* second_R_first_b, Eigen::Vector3d* second_p_first) {
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(E, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    // The third column belongs to the singular value that is zero for an essential E. Negating it
    // gives U and V determinant +1, so that U D V^T and U D^T V^T are proper rotations (det D =
    // 1).
    if (U.determinant() < 0) U.col(2) *= -1.0;
    if (V.determinant() < 0) V.col(2) *= -1.0;
    Eigen::Matrix3d D;
    // D is a quarter turn about z. The translation is U's third column, the left null vector of E,
    // since t^T [t]x = 0.
    D << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *second_R_first_a = U * D * V.transpose();
    *second_R_first_b = U * D.transpose() * V.transpose();
    *second_p_first = U.col(2).normalized();
}

void decomposeExactEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* second_R_first_a,
    Eigen::Matrix3d* second_R_first_b, Eigen::Vector3d* second_p_first) {
    Eigen::Matrix3d cofactors;
    // Column i of cof(E) is the cross product of the other two columns of E, taken in cyclic
    // order.
    cofactors.col(0) = E.col(1).cross(E.col(2));
    cofactors.col(1) = E.col(2).cross(E.col(0));
    cofactors.col(2) = E.col(0).cross(E.col(1));
    Eigen::Index k;
    // The column with the largest norm sets t, so a column that is near zero through rounding
    // cannot set the direction. The sign of t is arbitrary, and callers try both signs.
    cofactors.colwise().squaredNorm().maxCoeff(&k);
    const Eigen::Vector3d t = cofactors.col(k).normalized();
    // For singular values (s, s, 0) the squared Frobenius norm is 2 s^2, so this is s^2. For
    // example, (2, 2, 0) gives 8 / 2 = 4, and sqrt(s2) = 2.
    const double s2 = 0.5 * E.squaredNorm();
    const Eigen::Matrix3d rotationPart = cofactors / s2;
    Eigen::Matrix3d tx;
    tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    const Eigen::Matrix3d twistPart = tx * E / std::sqrt(s2);
    *second_R_first_a = rotationPart - twistPart;
    *second_R_first_b = rotationPart + twistPart;
    *second_p_first = t;
}

namespace {

// pointInFrontOfBothCameras with the transposed rotation given, so that a
// caller testing many points against one pose transposes once. Scalar code:
// it runs for every datum of every candidate model.
inline bool inFrontOfBoth(const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2,
    const Eigen::Matrix3d& first_R_second, const Eigen::Vector3d& first_p_second) {
    // Both rays in the first camera's frame: d1 = (x1, y1, 1), d2 = R (x2, y2, 1).
    const double x1 = feature1.x(), y1 = feature1.y(), x2 = feature2.x(), y2 = feature2.y();
    const Eigen::Matrix3d& R = first_R_second;
    const double d2x = R(0, 0) * x2 + R(0, 1) * y2 + R(0, 2);
    const double d2y = R(1, 0) * x2 + R(1, 1) * y2 + R(1, 2);
    const double d2z = R(2, 0) * x2 + R(2, 1) * y2 + R(2, 2);
    const double cx = first_p_second.x(), cy = first_p_second.y(), cz = first_p_second.z();
    // The two depths solve the midpoint normal equations of l1 d1 - l2 d2 = c. They share the
    // denominator |d1|^2 |d2|^2 - (d1.d2)^2, which is never negative, so the return tests only the
    // signs of the numerators.
    const double d1d2 = x1 * d2x + y1 * d2y + d2z;
    const double d1c = x1 * cx + y1 * cy + cz;
    const double d2c = d2x * cx + d2y * cy + d2z * cz;
    const double d1d1 = x1 * x1 + y1 * y1 + 1.0;
    const double d2d2 = d2x * d2x + d2y * d2y + d2z * d2z;
    // Parallel rays (d2 a multiple of d1), or c = 0, make both numerators zero, and the strict
    // comparisons reject them.
    return d2d2 * d1c - d1d2 * d2c > 0 && d1d2 * d1c - d1d1 * d2c > 0;
}

inline double sampson(const Eigen::Matrix3d& E, const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2) {
    const double x1 = feature1.x(), y1 = feature1.y(), x2 = feature2.x(), y2 = feature2.y();
    // u = E (x1, y1, 1), v = E^T (x2, y2, 1), e = (x2, y2, 1) . u.
    const double u0 = E(0, 0) * x1 + E(0, 1) * y1 + E(0, 2);
    const double u1 = E(1, 0) * x1 + E(1, 1) * y1 + E(1, 2);
    const double u2 = E(2, 0) * x1 + E(2, 1) * y1 + E(2, 2);
    const double v0 = E(0, 0) * x2 + E(1, 0) * y2 + E(2, 0);
    const double v1 = E(0, 1) * x2 + E(1, 1) * y2 + E(2, 1);
    const double e = x2 * u0 + y2 * u1 + u2;
    // The squared epipolar residual is divided by the squared gradient with respect to the four
    // image coordinates. A zero denominator gives infinity under IEEE division, or NaN when e is
    // zero too.
    return e * e / (u0 * u0 + u1 * u1 + v0 * v0 + v1 * v1);
}

}  // namespace

bool pointInFrontOfBothCameras(const FeatureCorrespondence& correspondence, const Eigen::Matrix3d& second_R_first,
    const Eigen::Vector3d& first_p_second) {
    // inFrontOfBoth needs the rotation that carries second-camera rays into the first frame, hence
    // the transpose.
    return inFrontOfBoth(correspondence.feature1, correspondence.feature2, second_R_first.transpose(), first_p_second);
}

int essentialToRelativePose(const Eigen::Matrix3d& E, const std::vector<FeatureCorrespondence>& correspondences,
    Eigen::Matrix3d* second_R_first, Eigen::Vector3d* first_p_second) {
    Eigen::Matrix3d a_R_first, b_R_first;
    Eigen::Vector3d t;
    decomposeEssentialMatrix(E, &a_R_first, &b_R_first, &t);
    // The four candidates: either rotation, with the translation of either sign.
    const Eigen::Matrix3d candidate_R_first[4] = {a_R_first, a_R_first, b_R_first, b_R_first};
    // With X2 = R (X - p) and E = [t]x R, t = -R p, so p = -R^T t. The sign of t is unknown, so
    // each rotation is paired with both signs.
    const Eigen::Vector3d first_p_candidate[4] = {
        -a_R_first.transpose() * t, a_R_first.transpose() * t, -b_R_first.transpose() * t, b_R_first.transpose() * t};
    // Starting at -1 means the first candidate is written even with no correspondences, and 0 is
    // returned. The strict comparison keeps the earliest candidate on ties.
    int bestCount = -1;
    for (int i = 0; i < 4; ++i) {
        int count = 0;
        for (const FeatureCorrespondence& correspondence : correspondences)
            if (pointInFrontOfBothCameras(correspondence, candidate_R_first[i], first_p_candidate[i])) ++count;
        if (count > bestCount) {
            bestCount = count;
            *second_R_first = candidate_R_first[i];
            *first_p_second = first_p_candidate[i];
        }
    }
    return bestCount;
}

double squaredSampsonDistance(
    const Eigen::Matrix3d& E, const Eigen::Vector2d& feature1, const Eigen::Vector2d& feature2) {
    return sampson(E, feature1, feature2);
}

bool RelativePoseEstimator::estimateModel(
    const std::vector<FeatureCorrespondence>& subset, std::vector<RelativePose>* poses) const {
    // Only a sampler that draws fewer than five data (the exhaustive pairs) gets here short.
    if (subset.size() < 5) return false;
    // The scratch vectors are reused across calls on one thread without reallocating, and threads
    // never share them. They are cleared first because they keep the previous call's contents.
    thread_local std::vector<Eigen::Vector2d> points1, points2;
    thread_local std::vector<Eigen::Matrix3d> essentialMatrices;
    points1.clear();
    points2.clear();
    essentialMatrices.clear();
    for (const FeatureCorrespondence& correspondence : subset) {
        points1.push_back(correspondence.feature1);
        points2.push_back(correspondence.feature2);
    }
    if (!fivePointRelativePose(points1, points2, &essentialMatrices)) return false;
    const size_t before = poses->size();
    for (const Eigen::Matrix3d& E : essentialMatrices) {
        // As essentialToRelativePose, with the closed-form decomposition (the
        // five-point solutions are essential up to rounding): the first of the
        // four candidates with the most correspondences in front of both cameras.
        Eigen::Matrix3d a_R_first, b_R_first;
        Eigen::Vector3d t;
        decomposeExactEssentialMatrix(E, &a_R_first, &b_R_first, &t);
        // The rotations are transposed once per essential matrix rather than once per datum. The
        // pointer array avoids copying two rotations into four slots.
        const Eigen::Matrix3d first_R_a = a_R_first.transpose(), first_R_b = b_R_first.transpose();
        const Eigen::Matrix3d* first_R_candidate[4] = {&first_R_a, &first_R_a, &first_R_b, &first_R_b};
        const Eigen::Vector3d first_p_candidate[4] = {-first_R_a * t, first_R_a * t, -first_R_b * t, first_R_b * t};
        int bestCount = -1, best = 0;
        for (int i = 0; i < 4; ++i) {
            int count = 0;
            for (const FeatureCorrespondence& correspondence : subset)
                count += inFrontOfBoth(
                    correspondence.feature1, correspondence.feature2, *first_R_candidate[i], first_p_candidate[i]);
            if (count > bestCount) {
                bestCount = count;
                best = i;
            }
            // All in front: no later candidate can have more.
            if (count == static_cast<int>(subset.size())) break;
        }
        // A solution is dropped unless at least four correspondences lie in front of both cameras,
        // which for a five-datum subset means at most one may fail.
        if (bestCount <= 3) continue;
        RelativePose pose;
        pose.essentialMatrix = E;
        // Candidates 0 and 1 use rotation a; candidates 2 and 3 use rotation b.
        pose.rotation = best < 2 ? a_R_first : b_R_first;
        pose.position = first_p_candidate[best];
        poses->push_back(pose);
    }
    // Only newly appended poses count, since poses may already hold models.
    return poses->size() > before;
}

double RelativePoseEstimator::error(const FeatureCorrespondence& correspondence, const RelativePose& pose) const {
    const double distance = sampson(pose.essentialMatrix, correspondence.feature1, correspondence.feature2);
    // A NaN distance fails this test, so it goes through the cheirality test and stays NaN unless
    // the point is behind a camera.
    if (distance >= inlierThreshold_) return distance;
    if (!pointInFrontOfBothCameras(correspondence, pose.rotation, pose.position))
        return std::numeric_limits<double>::max();
    return distance;
}

void RelativePoseEstimator::residuals(
    const std::vector<FeatureCorrespondence>& data, const RelativePose& pose, std::vector<double>* residuals) const {
    residuals->resize(data.size());
    residualRange(data, 0, data.size(), pose, residuals->data());
}

void RelativePoseEstimator::residualRange(const std::vector<FeatureCorrespondence>& data, size_t begin, size_t end,
    const RelativePose& pose, double* out) const {
    const Eigen::Matrix3d& E = pose.essentialMatrix;
    // The rotation is transposed once per range. The test below is error()'s test, written so that
    // NaN takes the same path.
    const Eigen::Matrix3d first_R_second = pose.rotation.transpose();
    for (size_t i = begin; i < end; ++i) {
        const FeatureCorrespondence& c = data[i];
        double distance = sampson(E, c.feature1, c.feature2);
        if (!(distance >= inlierThreshold_) && !inFrontOfBoth(c.feature1, c.feature2, first_R_second, pose.position))
            distance = std::numeric_limits<double>::max();
        out[i - begin] = distance;
    }
}

bool estimateRelativePose(const RansacSettings& settings, int ransacType,
    const std::vector<FeatureCorrespondence>& correspondences, RelativePose* relativePose, RansacOutcome* outcome) {
    // The variant holds references to this local estimator and to settings. Both outlive it,
    // because the variant is destroyed when this call returns.
    const RelativePoseEstimator estimator(settings.errorThreshold);
    const auto variant = buildRansacVariant(ransacType, settings, estimator);
    return variant->estimate(correspondences, relativePose, outcome);
}

}  // namespace estimation
