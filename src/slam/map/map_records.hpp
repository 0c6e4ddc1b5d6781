// The value records of the SLAM map: key frames, map points, observations,
// loop-closure edges, landmarks, IMU states, the marginalisation prior and the
// optimisation variable id. Cameras, odometry links, constraints and the
// image info have headers of their own, included here.
//
// Poses are util::SE3 values mapping a frame's own coordinates into its
// parent's: a key frame's mapPose is map_T_keyFrame, its odometryPose
// odometryWorld_T_keyFrame, a camera's pose camera_T_keyFrame, and the
// relative pose of a link or edge from key frame a to key frame b is b_T_a.
// A point at camera coordinates p lies at mapPose * inverse(cameraPose) * p in
// the map. Times are seconds, lengths metres.
#ifndef QUORVANE_SLAM_MAP_MAP_RECORDS_HPP
#define QUORVANE_SLAM_MAP_MAP_RECORDS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/descriptors/map_descriptors.hpp"
#include "slam/map/key_frame_constraint.hpp"
#include "slam/map/key_frame_image_info.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/map/slam_camera.hpp"
#include "util/point_cloud.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

class Map;

struct KeyFrame {
    int id = 0;
    int frameIndex = 0;  // index of the input frame set the key frame was made from
    double time = 0;     // time of that frame
    // odometryWorld_T_keyFrame as the odometry reported it; map optimisation
    // never changes it.
    util::SE3 odometryPose;
    // map_T_keyFrame: the pose that optimisation, alignment and map
    // transforms change.
    util::SE3 mapPose;
    // The preceding key frame of the odometry chain, a record of the same map
    // (stored key frames stay at their address); null for none.
    const KeyFrame* previous = nullptr;
    // Key-frame coordinates; shared between copies of the key frame.
    std::shared_ptr<util::PointCloud> pointCloud;
};

struct MapPoint {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // map frame
};

// A map point's position in one camera, in that camera's model coordinates.
struct PixelObservation {
    int cameraId = 0;
    float x = 0;
    float y = 0;
};

// The observation of one map point by one key frame.
struct MapPointObservation {
    int mapPointId = 0;
    // Distance of the point along the ray of the first pixel, metres; any
    // negative value (and NaN) means none.
    float depth = -1;
    bool flag = false;  // set by map-point creation; stored, copied and saved
    // One per observing camera; the first is the primary pixel.
    std::vector<PixelObservation> pixels;

    bool hasDepth() const { return depth >= 0.0f; }

    // The map position of the observed point from its depth: the first pixel
    // unprojected by its camera's model, scaled by the depth and moved by
    // keyFramePose * inverse(camera pose). With `rollingShutter` (present)
    // the camera point, seen as its row was read, is first taken back to the
    // key frame's time, as the reprojection residuals model it. False (out
    // untouched) without a depth or when the unprojection fails; throws
    // "Quorvane error: x:16" for an observation without pixels and
    // std::out_of_range for an unknown camera.
    static bool pointFromDepth(const MapPointObservation& observation, const util::SE3& keyFramePose, const Map& map,
        Eigen::Vector3d& out, const KeyFrameImageInfo* rollingShutter = nullptr);
};

// Something that carries a descriptor observation's five values and its
// descriptor bytes (the map stores copies of both).
class DescriptorObservationBase {
public:
    virtual ~DescriptorObservationBase() = default;
    virtual const std::uint8_t* descriptor() const = 0;

    DescriptorObservation values;
};

// Directed loop-closure edge.
struct LoopClosureEdge {
    int from = 0;
    int to = 0;
    util::SE3 relativePose;  // to_T_from
    PoseNoise noise{};
    // Switchable weight in robust pose-graph optimisation, 0 to 1; the map
    // files do not store it.
    double weight = 1.0;
};

// A visual marker (AprilTag).
struct Landmark {
    int id = 0;  // tag id
    // map_T_landmark; identity when the marker is not in the loaded marker map.
    util::SE3 pose;
    // Map-frame corners in corner order; empty when the marker is not in the
    // loaded marker map.
    std::vector<Eigen::Vector3d> corners;
};

// One detection of a landmark by one camera of one key frame.
struct LandmarkObservation {
    int landmarkId = -1;
    int cameraId = 0;
    util::SE3 pose;  // marker pose estimated from this detection
    // Corners in the camera's model coordinates, in corner order.
    std::vector<Eigen::Vector2f> cornerPixels;
    bool hasDepth = false;                             // cornerDepths holds one depth per corner
    std::vector<float> cornerDepths;                   // metres
    bool accepted = false;                             // the detection passed the detector's checks
    float size = 0;                                    // edge length from the marker map, metres; 0 when not in it
    bool hasPose = false;                              // in the marker map, and its pose was estimated
    Eigen::Vector2f center = Eigen::Vector2f::Zero();  // coordinates of cornerPixels
};

struct KeyFrameImuState {
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // map frame, m/s
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

// Descriptor data of a key frame, written and read by descriptor tracking and
// map-point creation; the map only stores, copies and removes it.
using KeyFrameFeatures = FrameDescriptors;

// The linear prior left by marginalising key frames out of the sliding
// window, over the tangent values of the variables listed with it.
struct MarginalizationPrior {
    enum Status : int {
        INFORMATION = 0,  // matrix is the Hessian, vector the right-hand side
        SQUARE_ROOT = 1,  // one residual per row of matrix
    };

    int status = INFORMATION;
    Eigen::MatrixXd matrix;              // n x n, n the variables' total tangent size
    Eigen::VectorXd vector;              // n
    Eigen::VectorXd linearizationPoint;  // m, the variables' total ambient size

    // Converts the information form (H, b; cost δᵀHδ − 2bᵀδ) in place into
    // the square-root form of the same cost up to a constant: H = L·Lᵀ by an
    // unpivoted Cholesky factorisation, matrix := R = Lᵀ (zero below the
    // diagonal) and vector := −L⁻¹·b, so that |R·δ + vector|² =
    // δᵀHδ − 2bᵀδ + bᵀH⁻¹b. A matrix that is not positive definite leaves a
    // NaN or huge entry behind. False, with the status unchanged and the
    // numbers in their converted state, when vector or matrix holds a NaN or
    // the largest magnitude of either exceeds 1e20; otherwise status becomes
    // SQUARE_ROOT. The matrix must be square and match the vector.
    bool factorize();
};

// A variable of an optimisation: a map point position, a key-frame pose or a
// camera, by record id.
struct VariableId {
    enum Kind : int { MAP_POINT = 0, KEY_FRAME = 1, CAMERA = 2 };

    int kind = MAP_POINT;
    int id = 0;

    bool operator==(const VariableId& o) const { return kind == o.kind && id == o.id; }
    bool operator!=(const VariableId& o) const { return !(*this == o); }
    bool operator<(const VariableId& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }

    // The integer (kind << 25) + id, formed without overflow.
    std::size_t hashValue() const {
        return static_cast<std::size_t>((static_cast<std::uint32_t>(kind) << 25) + static_cast<std::uint32_t>(id));
    }
    template <typename H>
    friend H AbslHashValue(H h, const VariableId& v) {
        return H::combine(std::move(h), v.hashValue());
    }
    struct Hash {
        std::size_t operator()(const VariableId& v) const { return v.hashValue(); }
    };
};

}  // namespace slam

#endif
