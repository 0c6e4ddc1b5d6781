// Minimal absolute pose from three 2-D/3-D correspondences (Kneip, Scaramuzza
// and Siegwart: camera- and world-side intermediate frames, a quartic in cos θ).
#ifndef QUORVANE_ESTIMATION_P3P_HPP
#define QUORVANE_ESTIMATION_P3P_HPP

#include <Eigen/Core>
#include <vector>

namespace estimation {

// features: normalised image points (X/Z, Y/Z). Fills (replacing their
// contents) one world-to-camera rotation R_i and translation t_i per real part
// of a root of the quartic, so that a world point X has the camera coordinates
// R_i X + t_i; complex roots are not filtered out. At most four solutions.
// False for (nearly) collinear world points (|(P1-P0) x (P2-P0)|^2 < 1e-6) or
// when the root finder gives no roots.
bool p3p(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d>* rotations, std::vector<Eigen::Vector3d>* translations);

}  // namespace estimation

#endif
