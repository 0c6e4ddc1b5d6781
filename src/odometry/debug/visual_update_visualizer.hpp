// The visual update's debug sink: the SLAM key-frame poses that the
// pose-trail feedback applies. The debug publisher is one (and draws
// nothing); with no sink attached nothing is drawn.
#ifndef QUORVANE_ODOMETRY_DEBUG_VISUAL_UPDATE_VISUALIZER_HPP
#define QUORVANE_ODOMETRY_DEBUG_VISUAL_UPDATE_VISUALIZER_HPP

#include <Eigen/Core>

namespace odometry {

class VisualUpdateVisualizer {
public:
    virtual ~VisualUpdateVisualizer() = default;
    // A new set of poses follows.
    virtual void beginDrawing() = 0;
    // One key-frame pose as the IMU pose it constrains: position (world) and
    // orientation (w, x, y, z, world to IMU), filter trail index.
    virtual void drawPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) = 0;
};

}  // namespace odometry

#endif
