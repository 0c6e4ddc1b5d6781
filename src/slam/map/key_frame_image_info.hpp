// Per-key-frame image data kept by the SLAM map: the camera's motion at the
// frame time and the rolling-shutter timing of its image. Key-frame creation
// writes it; the mapper output and the reprojection residuals read it (a
// reprojection residual keeps a pointer to it, so the map stores it where its
// address stays fixed until the key frame is removed).
#ifndef QUORVANE_SLAM_MAP_KEY_FRAME_IMAGE_INFO_HPP
#define QUORVANE_SLAM_MAP_KEY_FRAME_IMAGE_INFO_HPP

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

struct KeyFrameImageInfo {
    // Rates of the key frame's first camera at the frame time, as the
    // odometry's SLAM input gives them (camera coordinates).
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();         // m/s
    // Model y coordinate of the optical axis, at which the camera model's
    // readoutY times the middle image row: the row read out at the key
    // frame's time.
    float rollingShutterReference = 0;
    // Readout time per unit of model y, seconds; 0 when the frame has no
    // rolling-shutter information.
    float rollingShutterSecondsPerUnit = 0;

    // A record whose readout time per unit is 0 stands for no image info.
    // NaN and infinite values count as absent too.
    bool present() const { return std::isfinite(rollingShutterSecondsPerUnit) && rollingShutterSecondsPerUnit != 0.0f; }

    // The time offset A of an observation timed at model y (the camera
    // model's readoutY of its model coordinates): minus the time its row was
    // read after the reference row. The reprojection residuals move a
    // camera point p (at the key frame's time) to p + (A·ω) × p + A·v.
    float timeOffset(float modelY) const {
        return (modelY - rollingShutterReference) * (-rollingShutterSecondsPerUnit);
    }

    // The inverse of that motion: the camera point at the key frame's time
    // whose moved point is `rowPoint` (a point timed at model y, seen as its
    // row was read). (I + [a]×)⁻¹ = (I − [a]× + a·aᵀ) / (1 + |a|²) with a = A·ω.
    Eigen::Vector3d frameTimePoint(const Eigen::Vector3d& rowPoint, float modelY) const {
        const double A = timeOffset(modelY);
        const Eigen::Vector3d a = A * angularVelocity;
        const Eigen::Vector3d q = rowPoint - A * velocity;
        return (q - a.cross(q) + a * a.dot(q)) / (1 + a.squaredNorm());
    }
};

}  // namespace slam

#endif
