// slam::MapOptimizer: turns a part of a slam::Map, given as a slam::MapSlice,
// into one nonlinear least-squares problem through slam::ProblemAdapter,
// solves it on the engine's own solver or on Ceres, and answers questions
// about the solved problem. The parameter blocks are the map's own storage
// (key-frame map poses, map points, camera poses and intrinsics, IMU states),
// so a solve leaves its result in the map.
//
// The problem of a slice (rebuilt from scratch by every optimize, marginalize
// and debugEvaluate), in this order, which is the own solver's block order:
//  1. Parameter blocks, in slice order. A key frame's position is constant
//     when it is fixed or the slice's reference key frame; its orientation
//     (and its IMU state) when it is fixed, or when it is the reference, the
//     slice has fixReferenceOrientation, some slice key frame has an IMU state,
//     it has no pose prior (constraint kind 3) or IMU-state prior (kind 4) and
//     the map no marginalisation prior. Map points are constant when fixed.
//     Camera poses are variable with optimizeCameraPositions /
//     optimizeCameraOrientations, intrinsics with optimizeCameraIntrinsics
//     (and intrinsicsBlocksEnabled), unless the camera is fixed. With
//     useLandmarks, every landmark corner is a constant point.
//  2. Residuals, in slice order: per variable camera with intrinsics their
//     normal prior (weight intrinsicsPriorWeight, mean one on the first
//     parameter with intrinsicsModelKind 2, on the first two otherwise); per
//     key frame its landmark-corner observations (useLandmarks), its odometry
//     link from its previous key frame (unless visualOnly; without a previous
//     key frame and with IMU states a gravity prior instead, while the map has
//     no marginalisation prior), its loop-closure edges to slice key frames
//     (robust, over the edge's weight), its constraints (1 absolute pose with
//     useAbsolutePosePrior, and in the window or the back end only once the
//     map is aligned; 2 velocity prior; 3 VIO pose prior with
//     useVioAbsolutePrior unless useAbsolutePosePrior, useLandmarks or
//     visualOnly; 4 IMU-state prior without a marginalisation prior), a
//     gravity prior of weight 1/gravityPriorSigma without IMU states, and on
//     the reference key frame, when its orientation is not held and the map
//     has no marginalisation prior, the gauge-fixing constraint.
//  3. The map's marginalisation prior, when all its key frames are in the slice.
//  4. Every image point of the slice's map points seen by slice key frames.
// The builders of residual_builders.hpp fill the records.
//
// Adapter request of build (AdapterRequest): automatic (Ceres, or the own
// solver with vioWindowMode), Ceres, or the own solver with one of its
// optimiser types. problemAdapterType() is 1 for Ceres, 3 for the own solver
// reporting optimiser type 1 (4 for type 2). Other requests throw "Quorvane error:
// built without support %d"; an own solver of another type "Quorvane error:
// unexpected". optimizeCameraIntrinsics without intrinsicsBlocksEnabled is
// refused with std::invalid_argument (the intrinsics would take a prior
// while not being variables, and every observation through them would fail).
//
// The reports read the residuals of the last problem and the adapter's
// residualBlockCost (Ceres: ½|r|² without the loss; the own solver: its
// entry cost, see own_problem_adapter.hpp), so they must follow the optimize
// whose residuals they judge; the map must not change in between but for
// removed observations, which they skip.
//
// One optimiser belongs to one component and is used from one thread.
#ifndef QUORVANE_SLAM_MAP_OPTIMIZER_MAP_OPTIMIZER_HPP
#define QUORVANE_SLAM_MAP_OPTIMIZER_MAP_OPTIMIZER_HPP

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapOptimizer {
public:
    enum Status : int { OPTIMIZED = 0, NOT_IMPROVED = 1, FAILED = 2 };
    // The own solver's requests pick its optimiser type: OWN_SCHUR type 0 and
    // OWN_SCHUR_ALTERNATE type 1 (both the Schur-complement optimiser),
    // OWN_UNSUPPORTED type 2, which the own solver refuses.
    enum AdapterRequest : int {
        AUTOMATIC = 0,
        CERES = 1,
        OWN_SCHUR = 2,
        OWN_SCHUR_ALTERNATE = 3,
        OWN_UNSUPPORTED = 4,
    };
    enum AdapterType : int { CERES_ADAPTER = 1, OWN_ADAPTER = 3, OWN_ADAPTER_TYPE_2 = 4 };

    // No operation produces one.
    struct DebugObservation {
        int keyFrameId = -1;
        int mapPointId = -1;
        int cameraId = -1;
        Eigen::Vector2f residual = Eigen::Vector2f::Zero();
        bool outlier = false;
    };

    using ObservationReport = std::function<void(int keyFrameId, int mapPointId, int cameraId, bool outlier)>;
    using OdometryLinkReport = std::function<void(int firstKeyFrameId, int secondKeyFrameId, bool valid)>;
    using LandmarkReport = std::function<void(int keyFrameId, int landmarkId, int cameraId, bool outlier)>;
    using DebugObservationReport = std::function<void(const DebugObservation&)>;

    // Keeps a reference to parameters.slam, which must outlive the optimiser.
    static std::unique_ptr<MapOptimizer> build(const odometry::Parameters& parameters, int adapterRequest);
    static std::unique_ptr<MapOptimizer> build(const odometry::Parameters&&, int adapterRequest) = delete;
    // An optimiser over the given adapter, which reports adapterType (with
    // CERES_ADAPTER it is given the records only the Ceres back end takes):
    // for watching what a problem receives.
    static std::unique_ptr<MapOptimizer> buildWithAdapter(
        const odometry::Parameters& parameters, std::unique_ptr<ProblemAdapter> adapter, int adapterType);
    static std::unique_ptr<MapOptimizer> buildWithAdapter(
        const odometry::Parameters&&, std::unique_ptr<ProblemAdapter> adapter, int adapterType) = delete;

    virtual ~MapOptimizer() = default;

    // Builds the slice's problem (the whole map for a null or empty slice)
    // and solves it with solverMaxIterations and solverInitialDamping:
    // OPTIMIZED, NOT_IMPROVED or FAILED (the map then holds what the solver
    // left in it).
    virtual int optimize(Map& map, const MapSlice* slice) = 0;
    // Builds the slice's problem and marginalises every block but those of
    // the kept key frames (position, orientation, IMU state, in list order)
    // into a linear prior over them; true when it produced one. A kept
    // variable that is not a key frame throws "Quorvane error: x:1073"; the
    // Ceres back end refuses marginalisation ("Quorvane error: x:414").
    virtual bool marginalize(Map& map, const MapSlice* slice, const std::vector<VariableId>& kept, float damping,
        MarginalizationPrior* out) = 0;
    // Per map-point observation residual of the last problem still in the
    // map: outlier when 2c/d > outlierThreshold², c its cost, d 3 with the
    // depth flag and 2 without.
    virtual void reportObservationOutliers(const Map& map, const ObservationReport& report) = 0;
    // Per relative-pose odometry link of the last problem: valid when
    // odometryLinkValidityThreshold ≥ 2c.
    virtual void reportOdometryLinkValidity(const Map& map, const OdometryLinkReport& report) = 0;
    // Per landmark observation of the last problem still in the map: outlier
    // when one of its corner residuals costs more than outlierThreshold².
    virtual void reportLandmarkOutliers(const Map& map, const LandmarkReport& report) = 0;
    // Calls nothing.
    virtual void reportDebugObservations(const Map& map, const DebugObservationReport& report) = 0;
    // Forwards to the adapter's reserved operation (which does nothing).
    virtual void reserved(int a, int b, int c) = 0;
    // Builds the slice's problem and returns the adapter's debugEvaluate.
    virtual double debugEvaluate(Map& map, const MapSlice* slice, Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
        Eigen::MatrixXd* hessian, Eigen::VectorXd* negativeGradient) = 0;
    virtual int problemAdapterType() const = 0;
    // Iterations of the last solve (the adapter's count; -1 before any).
    virtual int lastSolveIterations() const = 0;
};

// Whether MapOptimizer::AUTOMATIC gives the Ceres back end (outside window
// mode), the one whose depth residuals model the rolling shutter.
bool automaticAdapterIsCeres(const odometry::Parameters& parameters);

}  // namespace slam

#endif
