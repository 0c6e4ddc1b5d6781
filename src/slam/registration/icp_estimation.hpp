// The estimation routines of the ICP chain that the point-cloud library does
// not provide, on plain Eigen data so that they are tested on their own:
//  - the 4-DoF point-to-plane step (rotation about the map z axis and a
//    translation), for clouds already in map coordinates (z up);
//  - the 6x6 covariance of an alignment, rows and columns ordered rotation
//    (3) then translation (3), as a left perturbation of the transform that
//    maps reading points onto the reference;
//  - the degeneracy ratio of its translation block and the gate over it;
//  - the removal of points without normals and the projection of a 4x4
//    matrix onto a rigid transform.
// Matches pair the index of a reading point with the index of its reference
// point (reading points already moved by the current estimate); normals are
// the reference's.
#ifndef QUORVANE_SLAM_REGISTRATION_ICP_ESTIMATION_HPP
#define QUORVANE_SLAM_REGISTRATION_ICP_ESTIMATION_HPP

#include <vector>

#include <Eigen/Core>

namespace slam {
namespace icp {

using Points = std::vector<Eigen::Vector3d>;
using Matches = std::vector<Eigen::Vector2i>;  // (reading index, reference index)
using Matrix6d = Eigen::Matrix<double, 6, 6>;

enum class Minimizer : int {
    POINT_TO_POINT = 0,
    POINT_TO_PLANE = 1,       // 6-DoF
    POINT_TO_PLANE_4DOF = 2,  // yaw about the map z axis and translation
};

// The 4x4 increment that minimises the squared point-to-plane distances over
// yaw and translation, linearised at the current reading points. Directions
// the matches do not constrain get no motion (minimum-norm solution).
Eigen::Matrix4d pointToPlane4DofStep(
    const Points& reading, const Points& reference, const Points& normals, const Matches& matches);

// Covariance of the alignment by Censi's method with the residuals linear
// in the points: every point of both clouds moves by N(0, σ²) per axis, σ²
// half the residual variance (squared residuals over matches x rows minus
// degrees of freedom, floored at (1e-6 m)²); a reference point matched by
// several reading points counts once with all its matches. The information
// is inverted with directions without information given 1e12 times the
// smallest variance, so that the ratio below sees them. The 4-DoF form has
// zero roll and pitch rows and columns. Fewer residuals than degrees of
// freedom, or non-finite data, give a NaN matrix.
Matrix6d alignmentCovariance(
    Minimizer minimizer, const Points& reading, const Points& reference, const Points& normals, const Matches& matches);

// The same covariance with the translation taken at `centre` instead of
// the origin (t_c = t + ω × centre), so that the translation block no longer
// carries the rotation's lever arm.
Matrix6d recentredCovariance(const Matrix6d& covariance, const Eigen::Vector3d& centre);

// Smallest over largest eigenvalue of the translation block (rows and
// columns 3 to 5); NaN when the block is not finite or all zero.
double degeneracyRatio(const Matrix6d& covariance);

// The degeneracy gate: true when the ratio is at least minEigenRatio. A NaN
// ratio never passes.
bool passesDegeneracyGate(double ratio, double minEigenRatio);

// Keeps, in order, the points whose normal is not exactly (0, 0, 0) (a NaN
// component counts as non-zero). Throws "Quorvane error:
// RemovePointsWithoutNormalsDataPointsFilter: normals not found in
// descriptors." (std::runtime_error) when there is not one normal per point.
void removePointsWithoutNormals(Points& points, Points& normals);

// True when the matrix is a rigid transform: finite, bottom row (0, 0, 0, 1),
// rotation block orthonormal with determinant 1 within 1e-5.
bool isRigidTransform(const Eigen::Matrix4d& m);
// The nearest rigid transform: the rotation block replaced by its nearest
// rotation (SVD), bottom row (0, 0, 0, 1).
Eigen::Matrix4d projectToRigidTransform(const Eigen::Matrix4d& m);

}  // namespace icp
}  // namespace slam

#endif
