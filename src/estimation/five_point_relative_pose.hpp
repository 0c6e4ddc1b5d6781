// Essential matrices from five correspondences of normalised image points
// (Nistér's five-point method in the formulation of Stewénius, Engels and
// Nistér: null space of the epipolar constraints, ten cubic constraints,
// action matrix).
#ifndef QUORVANE_ESTIMATION_FIVE_POINT_RELATIVE_POSE_HPP
#define QUORVANE_ESTIMATION_FIVE_POINT_RELATIVE_POSE_HPP

#include <Eigen/Core>
#include <vector>

namespace estimation {

// points1/points2: normalised points of the first and second view, equal
// length (five in the robust loop; more are fitted in the least-squares sense).
// Appends every real solution E (x2^T E x1 = 0, not normalised) and returns
// true when it appended at least one. False when five correspondences do not
// span a four-dimensional null space, a decomposition fails on non-finite
// numbers or no eigenvalue is real.
bool fivePointRelativePose(const std::vector<Eigen::Vector2d>& points1, const std::vector<Eigen::Vector2d>& points2,
    std::vector<Eigen::Matrix3d>* essentialMatrices);

// The solver's last step: (x, y, z, 1) of a solution from its x and the
// eliminated cubic monomials B (the action matrix's source); false when the
// rows that hold y and z are singular or give a non-finite result.
bool solveYZ(const Eigen::Matrix<double, 10, 10>& B, double x, Eigen::Vector4d* xyz1);

}  // namespace estimation

#endif
