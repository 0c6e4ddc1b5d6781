// The classic SLAM as the EKF odometry sees it. So far only the result of one
// SLAM pass, which the SLAM handler passes on to the visual update (SLAM
// feedback into the filter) and whose map points it keeps as the odometry's
// map-point list.
#ifndef QUORVANE_SLAM_SLAM_HPP
#define QUORVANE_SLAM_SLAM_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace slam {

class Slam {
public:
    // The result of one SLAM pass. Positions and poses are in the SLAM's world
    // frame.
    struct Result {
        // One map point.
        struct MapPoint {
            // One observation: index into keyFrames and index into that key
            // frame's observations.
            struct Observation {
                std::uint64_t keyFrameIndex = 0;
                std::uint64_t observationIndex = 0;
            };

            std::int32_t id = -1;
            std::int32_t trackId = -1;  // the odometry track it came from, -1 when none
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            std::vector<Observation> observations;
        };

        // One key frame.
        struct KeyFrame {
            // One observation: index into mapPoints and the normalised image
            // coordinates (x/z, y/z) in the key frame's camera.
            struct Observation {
                std::uint64_t mapPointIndex = 0;
                float x = 0;
                float y = 0;
            };

            double time = 0;
            std::uint32_t frameNumber = 0;
            Eigen::Matrix4d camera_T_world = Eigen::Matrix4d::Identity();
            std::vector<Observation> observations;
        };

        // The SLAM is localised in its map; a result that is not carries
        // nothing the odometry should use.
        bool localized = false;
        // The bundle adjustment of this pass failed.
        bool numericalError = false;
        std::vector<MapPoint> mapPoints;
        std::vector<KeyFrame> keyFrames;
        // The newest key frame's pose relative to the previous one was refined
        // by point-cloud registration.
        bool icpRefined = false;
    };

    virtual ~Slam() = default;
};

}  // namespace slam

#endif
