/*
 * Finds starting intrinsics from detected target corners, always with the principal point at the
 * image centre. estimate_intrinsics_from_frame works on one frame: for each grid line of the
 * target it fits a focal length, builds a unified camera with alpha 0.5, solves a pose with
 * estimate_initial_pose, and keeps the candidate with the lowest mean reprojection error from
 * check_pose_reprojection. fit_pinhole_from_frames instead computes a homography for each given
 * frame and solves one least-squares system for fx and fy.
 */
#include "calibcore/calibration/intrinsics_initialization.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "calibcore/calibration/initial_poses.hpp"
#include "calibcore/camera/camera_model_variant.hpp"
#include "util/tool_error.hpp"

namespace calibcore {

namespace {

// Pixel centres lie at integer coordinates, so a 640×480 image gives (319.5, 239.5).
Eigen::Vector2d image_centre(int width, int height) { return {0.5 * width - 0.5, 0.5 * height - 0.5}; }

// The focal length γ of the plane fitted to the centred corners of one line,
// rows (u, v, 0.5, −0.5·(u² + v²)); false when the fit is no plane or
// describes no finite focal length.
bool line_focal_length(const std::vector<Eigen::Vector4d>& rows, double& gamma) {
    Eigen::MatrixXd P(rows.size(), 4);
    for (std::size_t i = 0; i < rows.size(); ++i) P.row(Eigen::Index(i)) = rows[i].transpose();
    // The full V: with fewer than four rows the thin one lacks the null
    // vector.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(P, Eigen::ComputeFullV);
    // JacobiSVD orders singular values from largest to smallest, so column 3 is the vector that
    // best satisfies every row.
    const Eigen::Vector4d c = svd.matrixV().col(3);
    // t scales c so that the vector (nx, ny, nz) built below has unit length; if t is negative or
    // NaN, no such scaling exists.
    const double t = c[0] * c[0] + c[1] * c[1] + c[2] * c[3];
    if (!(t >= 0)) return false;
    const double d = 1.0 / std::sqrt(t);
    const double nx = c[0] * d, ny = c[1] * d;
    // Keeps nz at least √(1 − 0.95²) ≈ 0.31, which bounds the division that gives gamma.
    if (!(std::sqrt(nx * nx + ny * ny) <= 0.95)) return false;
    const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
    gamma = std::abs(c[2] * d / nz);
    return std::isfinite(gamma);
}

}  // namespace

// Projects the target corners with the unified model (fx, fy, cx, cy, alpha) under the inverse of
// T and adds up the pixel distances to the detected corners. Returns the number of corners
// compared.
std::uint64_t check_pose_reprojection(const UnifiedCamera<double>& camera, const std::vector<Eigen::Vector2d>& corners,
    const std::vector<std::int32_t>& ids, const CalibrationPattern& pattern, const util::SE3& T, double& error_sum) {
    QUORVANE_TOOL_CHECK(corners.size() == ids.size());
    const Eigen::Matrix<double, 5, 1> p = camera.parameters();
    const double fx = p[0], fy = p[1], cx = p[2], cy = p[3], alpha = p[4];
    const util::SE3 M = T.inverse();
    error_sum = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const Eigen::Vector3d X = M.normalized().rotationMatrix() * pattern.corner(ids[i]).head<3>() + M.translation;
        const double rho = X.norm();
        // The unified-model denominator: alpha·|X| + (1 − alpha)·z.
        const double delta = alpha * rho + (1 - alpha) * X.z();
        const Eigen::Vector2d projected(fx * X.x() / delta + cx, fy * X.y() / delta + cy);
        error_sum += (projected - corners[i]).norm();
    }
    return corners.size();
}

// Corners are centred on the image centre before fitting. Returns false when no grid line gives a
// candidate that passes; otherwise out holds (gamma/2, gamma/2, centre x, centre y).
bool estimate_intrinsics_from_frame(const std::vector<Eigen::Vector2d>& corners, const std::vector<std::int32_t>& ids,
    const CalibrationPattern& pattern, int width, int height, Eigen::Vector4d& out, std::size_t min_count) {
    QUORVANE_TOOL_CHECK(corners.size() == ids.size());
    if (ids.empty()) return false;
    std::map<std::int32_t, Eigen::Vector2d> by_id;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        pattern.corner(ids[i]);  // refuses ids outside the target
        // If an id repeats, its last position is used for the line fits.
        by_id[ids[i]] = corners[i];
    }
    const Eigen::Vector2d centre = image_centre(width, height);
    double best = std::numeric_limits<double>::max(), gamma_best = 0;
    bool found = false;
    // A detector is built only to get the target's grid lines, each a list of corner ids.
    const std::vector<std::vector<std::int32_t>> lines = pattern.create_pattern()->grid_lines();
    for (const std::vector<std::int32_t>& line : lines) {
        std::vector<Eigen::Vector4d> rows;
        // k is how many corners a line must have before it is fitted; a line shorter than
        // min_count needs all of its corners.
        const std::size_t k = std::min(line.size(), min_count);
        for (std::int32_t id : line) {
            const auto it = by_id.find(id);
            if (it != by_id.end()) {
                const double u = it->second.x() - centre.x(), v = it->second.y() - centre.y();
                rows.emplace_back(u, v, 0.5, -0.5 * (u * u + v * v));
            }
            // The fit is redone after each later id of the line, so a line of 6 seen corners with
            // min_count 4 is fitted on 4, 5 and 6 rows.
            if (rows.size() < k) continue;
            double gamma = 0;
            if (!line_focal_length(rows, gamma)) continue;
            const UnifiedCamera<double> candidate(
                (Eigen::Matrix<double, 5, 1>() << gamma / 2, gamma / 2, centre.x(), centre.y(), 0.5).finished());
            util::SE3 T;
            // A candidate whose pose has fewer than k inliers is skipped.
            if (estimate_initial_pose(CameraModelVariant(candidate), corners, ids, pattern, T) < k) continue;
            double sum = 0;
            const std::uint64_t count = check_pose_reprojection(candidate, corners, ids, pattern, T, sum);
            if (count < k) continue;
            const double mean = sum / double(count);
            if (mean < best) {
                best = mean;
                gamma_best = gamma;
                found = true;
            }
        }
    }
    if (found) out = Eigen::Vector4d(gamma_best / 2, gamma_best / 2, centre.x(), centre.y());
    return found;
}

// Fails as a whole if any frame has fewer than four corners or no homography is found.
bool fit_pinhole_from_frames(std::vector<const DetectedCorners*> frames, const CalibrationPattern& pattern, int width,
    int height, Eigen::Vector4d& out) {
    if (frames.empty()) return false;
    const Eigen::Vector2d centre = image_centre(width, height);
    const Eigen::Index K = Eigen::Index(frames.size());
    Eigen::MatrixXd A(2 * K, 2);
    Eigen::VectorXd b(2 * K);
    for (Eigen::Index j = 0; j < K; ++j) {
        const DetectedCorners& record = *frames[std::size_t(j)];
        QUORVANE_TOOL_CHECK(record.corner_positions.size() == record.corner_ids.size());
        std::vector<cv::Point2d> object, image;
        for (std::size_t i = 0; i < record.corner_ids.size(); ++i) {
            const Eigen::Vector4d& X = pattern.corner(record.corner_ids[i]);
            object.emplace_back(X.x(), X.y());
            image.emplace_back(record.corner_positions[i].x(), record.corner_positions[i].y());
        }
        // A homography needs four point pairs.
        const cv::Mat H_cv =
            object.size() < 4 ? cv::Mat() : cv::findHomography(object, image, 0, 3.0, cv::noArray(), 2000, 0.995);
        if (H_cv.empty()) return false;
        Eigen::Matrix3d H;
        cv::cv2eigen(H_cv, H);
        // Moving the image origin to the centre leaves H as diag(fx, fy, 1) times the target's
        // first two rotation columns and translation, up to scale.
        H.row(0) -= centre.x() * H.row(2);
        H.row(1) -= centre.y() * H.row(2);
        // h and w are the images of the target's x and y axes. Since those axes are orthogonal,
        // h0·w0/fx² + h1·w1/fy² = −h2·w2, which is linear in (1/fx², 1/fy²).
        const Eigen::Vector3d h_raw = H.col(0), w_raw = H.col(1);
        const Eigen::Vector3d h = h_raw.normalized(), w = w_raw.normalized();
        // The diagonals h + w and h − w are orthogonal as well, because the two rotation columns
        // have equal length; they give the second row for this frame.
        const Eigen::Vector3d d1 = ((h_raw + w_raw) / 2).normalized(), d2 = ((h_raw - w_raw) / 2).normalized();
        A.row(2 * j) << h[0] * w[0], h[1] * w[1];
        b[2 * j] = -h[2] * w[2];
        A.row(2 * j + 1) << d1[0] * d2[0], d1[1] * d2[1];
        b[2 * j + 1] = -d1[2] * d2[2];
    }
    // The normal equations of the 2K × 2 system, solved with LDLT for f = (1/fx², 1/fy²).
    const Eigen::Vector2d f = (A.transpose() * A).ldlt().solve(A.transpose() * b);
    // The absolute value tolerates a sign flipped by noise; an f of zero gives infinity, and the
    // function then returns false.
    out = Eigen::Vector4d(std::sqrt(std::abs(1 / f[0])), std::sqrt(std::abs(1 / f[1])), centre.x(), centre.y());
    return out.allFinite();
}

}  // namespace calibcore
