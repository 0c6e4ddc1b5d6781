// Direct Least-Squares perspective-n-point (Hesch and Roumeliotis): the
// translation is eliminated in closed form, the cost is a quartic in the
// Cayley-Gibbs-Rodrigues parameters s of the rotation, and all stationary
// points of it are found at once from a Macaulay matrix and an eigen
// decomposition.
#ifndef QUORVANE_ESTIMATION_DLS_PNP_HPP
#define QUORVANE_ESTIMATION_DLS_PNP_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace estimation {

// imagePoints: normalised (X/Z, Y/Z); worldPoints: same length n >= 4;
// randomVector: the random linear form of the Macaulay matrix (scaled by 100).
// Appends every candidate world-to-camera pose that puts no world point at
// negative depth to camera_q_world and camera_p_world (quaternions stored x,
// y, z, w): p_camera = R(camera_q_world[i]) p_world + camera_p_world[i]. Up to
// 27 solutions; no output means none passed the tests.
void dlsPnp(const std::vector<Eigen::Vector2d>& imagePoints, const std::vector<Eigen::Vector3d>& worldPoints,
    const Eigen::Vector4d& randomVector, std::vector<Eigen::Quaterniond>* camera_q_world,
    std::vector<Eigen::Vector3d>* camera_p_world);

// Coefficients of the three partial derivatives dJ/ds_i (rows) of the cost
// J(s) = w(s)^T M w(s), w(s) the entries of Cbar(s) column by column, for a
// symmetric M; column k belongs to the monomial dlsCubicMonomial(k).
void dlsJacobianCoefficients(
    const Eigen::Matrix<double, 9, 9>& M, Eigen::Matrix<double, 3, 20, Eigen::RowMajor>* coefficients);

// Exponents (a, b, c) of the monomial s1^a s2^b s3^c of coefficient column k.
Eigen::Vector3i dlsCubicMonomial(int k);

// The 120 x 120 Macaulay matrix over the monomials of degree <= 7: rows 0-26
// the linear form u times the monomials s1^a s2^b s3^c (a, b, c <= 2) of
// column 9a + 3b + c, then the three derivatives times monomials of degree <= 4.
void dlsMacaulayMatrix(
    const Eigen::Matrix<double, 3, 20, Eigen::RowMajor>& coefficients, const Eigen::Vector4d& u, Eigen::MatrixXd* A);

}  // namespace estimation

#endif
