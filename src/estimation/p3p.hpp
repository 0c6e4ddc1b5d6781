// Minimal absolute pose from three 2-D/3-D correspondences (Kneip, Scaramuzza
// and Siegwart: camera- and world-side intermediate frames, a quartic in cos θ).
#ifndef QUORVANE_ESTIMATION_P3P_HPP
#define QUORVANE_ESTIMATION_P3P_HPP

#include <Eigen/Core>
#include <vector>

namespace estimation {

// features: normalised image points (X/Z, Y/Z). Fills (replacing their
// contents) camera_R_world and camera_p_world with one solution per real part
// of a root of the quartic, so that a world point p_world has the camera
// coordinates camera_R_world[i] p_world + camera_p_world[i]; complex roots are
// not filtered out. At most four solutions.
// False for (nearly) collinear world points (|(P1-P0) x (P2-P0)|^2 < 1e-6) or
// when the root finder gives no roots.
bool p3p(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d>* camera_R_world, std::vector<Eigen::Vector3d>* camera_p_world);

}  // namespace estimation

#endif
