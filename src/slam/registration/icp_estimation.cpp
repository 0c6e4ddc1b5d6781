#include "slam/registration/icp_estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <Eigen/Dense>

namespace slam {
namespace icp {
namespace {

constexpr double kRelativeRankFloor = 1e-12;
constexpr double kMinResidualVariance = 1e-12;  // (1e-6 m)²

// Inverse of a symmetric information matrix with its weakest directions
// floored at kRelativeRankFloor times the strongest; `unobserved` holds the
// floored directions' part of it. NaN when there is no information.
template <int N>
struct FlooredInverse {
    using Matrix = Eigen::Matrix<double, N, N>;

    Matrix inverse = Matrix::Constant(std::numeric_limits<double>::quiet_NaN());
    Matrix unobserved = Matrix::Zero();

    explicit FlooredInverse(const Matrix& information) {
        if (!information.allFinite()) return;
        const Eigen::SelfAdjointEigenSolver<Matrix> eigen(information);
        const double largest = eigen.eigenvalues().maxCoeff();
        if (!(largest > 0)) return;
        inverse.setZero();
        for (int k = 0; k < N; ++k) {
            const double floor = largest * kRelativeRankFloor;
            const double lambda = eigen.eigenvalues()(k);
            const Eigen::Matrix<double, N, 1> v = eigen.eigenvectors().col(k);
            const Matrix part = v * v.transpose() / std::max(lambda, floor);
            inverse += part;
            if (lambda <= floor) unobserved += part;
        }
    }
};

// Jacobian row of one point-to-plane residual over yaw and translation.
Eigen::Vector4d yawTranslationRow(const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
    return Eigen::Vector4d(n.y() * p.x() - n.x() * p.y(), n.x(), n.y(), n.z());
}

// The Gauss-Newton sums of one alignment: the information JᵀJ, the
// gradient Jᵀr, the squared residuals, and per reference point the sum of
// the Jacobian blocks of the matches that use it (a reference point matched
// by several reading points moves all their residuals together).
template <int N>
struct NormalEquations {
    using Matrix = Eigen::Matrix<double, N, N>;
    using Vector = Eigen::Matrix<double, N, 1>;
    using Block = Eigen::Matrix<double, N, Eigen::Dynamic>;

    Matrix information = Matrix::Zero();
    Vector gradient = Vector::Zero();
    double squaredResiduals = 0;
    int rows = 0;
    std::unordered_map<int, Block> referenceBlocks;

    // One match: the transposed Jacobian (N x rows) and its residuals.
    void add(int referenceIndex, const Block& jacobianT, const Eigen::VectorXd& residual) {
        information.noalias() += jacobianT * jacobianT.transpose();
        gradient.noalias() += jacobianT * residual;
        squaredResiduals += residual.squaredNorm();
        rows += static_cast<int>(residual.size());
        auto found = referenceBlocks.find(referenceIndex);
        if (found == referenceBlocks.end()) {
            referenceBlocks.emplace(referenceIndex, jacobianT);
        } else {
            found->second += jacobianT;
        }
    }
};

NormalEquations<4> yawTranslationEquations(
    const Points& reading, const Points& reference, const Points& normals, const Matches& matches) {
    NormalEquations<4> eq;
    Eigen::VectorXd r(1);
    for (const Eigen::Vector2i& m : matches) {
        const Eigen::Vector3d& p = reading[m(0)];
        const Eigen::Vector3d& n = normals[m(1)];
        r(0) = n.dot(p - reference[m(1)]);
        eq.add(m(1), yawTranslationRow(p, n), r);
    }
    return eq;
}

NormalEquations<6> sixDofEquations(Minimizer minimizer, const Points& reading, const Points& reference,
    const Points& normals, const Matches& matches) {
    NormalEquations<6> eq;
    for (const Eigen::Vector2i& m : matches) {
        const Eigen::Vector3d& p = reading[m(0)];
        const Eigen::Vector3d& q = reference[m(1)];
        if (minimizer == Minimizer::POINT_TO_PLANE) {
            const Eigen::Vector3d& n = normals[m(1)];
            Eigen::Matrix<double, 6, 1> row;
            row << p.cross(n), n;
            eq.add(m(1), row, Eigen::VectorXd::Constant(1, n.dot(p - q)));
            continue;
        }
        // Component k of ω×p is ω·(p × e_k).
        Eigen::Matrix<double, 6, 3> jacobianT;
        for (int k = 0; k < 3; ++k) jacobianT.col(k) << p.cross(Eigen::Vector3d::Unit(k)), Eigen::Vector3d::Unit(k);
        eq.add(m(1), jacobianT, p - q);
    }
    return eq;
}

// Censi's covariance with the residuals linear in the points: H⁻¹ M H⁻¹,
// M = σ² (JᵀJ over the reading points + Σ_j S_j S_jᵀ over the reference
// points), σ² per point and axis half the residual variance (both clouds
// equally noisy). Without shared reference points M = 2σ²H and this is
// the residual variance times H⁻¹.
template <int N>
Eigen::Matrix<double, N, N> sandwichCovariance(const NormalEquations<N>& eq) {
    using Matrix = Eigen::Matrix<double, N, N>;
    const int redundancy = eq.rows - N;
    if (redundancy <= 0 || !std::isfinite(eq.squaredResiduals)) {
        return Matrix::Constant(std::numeric_limits<double>::quiet_NaN());
    }
    const double pointVariance = 0.5 * std::max(eq.squaredResiduals / redundancy, kMinResidualVariance);
    Matrix middle = eq.information;
    for (const auto& entry : eq.referenceBlocks) middle.noalias() += entry.second * entry.second.transpose();
    const FlooredInverse<N> h(eq.information);
    // No residual moves along an unobserved direction, so the sandwich alone
    // would give it no variance; it gets the floored inverse's instead.
    return pointVariance * (h.inverse * middle * h.inverse + 2.0 * h.unobserved);
}

}  // namespace

Eigen::Matrix4d pointToPlane4DofStep(
    const Points& reading, const Points& reference, const Points& normals, const Matches& matches) {
    const NormalEquations<4> eq = yawTranslationEquations(reading, reference, normals, matches);
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    if (!eq.information.allFinite() || !eq.gradient.allFinite()) return step;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(eq.information);
    const double largest = eigen.eigenvalues().maxCoeff();
    if (!(largest > 0)) return step;
    Eigen::Vector4d delta = Eigen::Vector4d::Zero();
    for (int k = 0; k < 4; ++k) {
        const double lambda = eigen.eigenvalues()(k);
        if (lambda <= largest * kRelativeRankFloor) continue;
        const Eigen::Vector4d v = eigen.eigenvectors().col(k);
        delta -= v * (v.dot(eq.gradient) / lambda);
    }
    const double c = std::cos(delta(0));
    const double s = std::sin(delta(0));
    step.topLeftCorner<2, 2>() << c, -s, s, c;
    step.topRightCorner<3, 1>() = delta.tail<3>();
    return step;
}

Matrix6d alignmentCovariance(Minimizer minimizer, const Points& reading, const Points& reference, const Points& normals,
    const Matches& matches) {
    if (minimizer != Minimizer::POINT_TO_PLANE_4DOF) {
        return sandwichCovariance<6>(sixDofEquations(minimizer, reading, reference, normals, matches));
    }
    const Eigen::Matrix4d yawTranslation =
        sandwichCovariance<4>(yawTranslationEquations(reading, reference, normals, matches));
    Matrix6d covariance = Matrix6d::Zero();
    covariance.bottomRightCorner<4, 4>() = yawTranslation;
    return covariance;
}

Matrix6d recentredCovariance(const Matrix6d& covariance, const Eigen::Vector3d& centre) {
    Matrix6d j = Matrix6d::Identity();
    j.bottomLeftCorner<3, 3>() << 0, centre.z(), -centre.y(), -centre.z(), 0, centre.x(), centre.y(), -centre.x(), 0;
    return j * covariance * j.transpose();
}

double degeneracyRatio(const Matrix6d& covariance) {
    const Eigen::Matrix3d block = covariance.bottomRightCorner<3, 3>();
    if (!block.allFinite()) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::Vector3d values =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(block, Eigen::EigenvaluesOnly).eigenvalues();
    return values.minCoeff() / values.maxCoeff();  // 0/0 for an all-zero block: NaN
}

bool passesDegeneracyGate(double ratio, double minEigenRatio) { return ratio >= minEigenRatio; }

void removePointsWithoutNormals(Points& points, Points& normals) {
    if (normals.size() != points.size()) {
        throw std::runtime_error(
            "Quorvane error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d& n = normals[i];
        if (n.x() == 0 && n.y() == 0 && n.z() == 0) continue;
        points[kept] = points[i];
        normals[kept] = n;
        ++kept;
    }
    points.resize(kept);
    normals.resize(kept);
}

bool isRigidTransform(const Eigen::Matrix4d& m) {
    constexpr double tolerance = 1e-5;
    if (!m.allFinite()) return false;
    if (!m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), tolerance)) return false;
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    return (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= tolerance &&
        std::abs(r.determinant() - 1.0) <= tolerance;
}

Eigen::Matrix4d projectToRigidTransform(const Eigen::Matrix4d& m) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = svd.matrixU() * d * svd.matrixV().transpose();
    out.topRightCorner<3, 1>() = m.topRightCorner<3, 1>();
    return out;
}

}  // namespace icp
}  // namespace slam
