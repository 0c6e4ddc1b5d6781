// slam::ProblemAdapter: the one description of a sparse nonlinear
// least-squares problem that the SLAM optimisers and the sliding-window back
// end build, solved by the engine's own Schur-complement solver or by Ceres.
//
// Parameter blocks live in the caller's memory as arrays of doubles and are
// identified by the address of their first value; the adapter writes the
// solution back there. Blocks:
//   position or map point   3 values                  tangent 3
//   orientation             4: quaternion x, y, z, w  tangent 3 (each
//                           implementation's quaternion manifold; the own
//                           solver updates q ⊗ Exp(2τ))
//   IMU state               9: velocity, gyroscope bias, accelerometer bias
//   switch weight           1 (robust pose-graph constraint)
//   camera intrinsics       n
// Residual records (ProblemAdapter::ResidualBlock) are plain values: their
// data fields, then `parameterBlocks`, the addresses of their blocks in the
// kind's order. Matrices are column-major; square-root information matrices
// are float, measured values double. The kind numbers of the own solver:
//    0 ReprojectionError             2 rows   blocks 3, 4, 3, 3, 4
//    1 ReprojectionErrorWithDepth    3        3, 4, 3
//    4 PoseGraphConstraint           6        3, 4, 3, 4
//    5 RobustPoseGraphConstraint     7        3, 4, 3, 4, 1
//    6 PositionPrior                 3        3
//    7 OrientationPrior              4        4
//    8 PosePrior                     6        3, 4
//    9 AbsolutePositionPrior         3        3, 4
//   10 ImuFactor                    15        3, 4, 9, 3, 4, 9
//   11 ImuBlock<NonLinearRecoveredImuFactor>  15   3, 4, 9, 3, 4, 9
//   12 VioFactor                    26        3, 4, 9, 3, 4, 9
//   13 ImuStatePrior                 9        9
//   14 GravityPrior                  2        4
//   16 GaugeFixConstraint            1        4
//   17 MarginalizationPrior    its rows (square-root form) or 0; any blocks
// There are no kinds 2, 3 and 15.
//
// Contract for callers: register every block before the first residual,
// each address once; every address in a record must be registered; at most
// one marginalisation prior per problem; block memory (and the image info a
// reprojection record points to) stays valid and in place until clear() or
// destruction; call finalize() after the last block and residual.
#ifndef QUORVANE_SLAM_OPTIMIZATION_PROBLEM_PROBLEM_ADAPTER_HPP
#define QUORVANE_SLAM_OPTIMIZATION_PROBLEM_PROBLEM_ADAPTER_HPP

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "slam/map/key_frame_image_info.hpp"
#include "slam/map/key_frame_link.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "slam/optimization/problem/camera_projection.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

struct MarginalizationPrior;

namespace optimization {

struct NoiseParameters;

// A factor record that serves as a residual kind: the factor followed by the
// addresses of its six blocks (p_i, q_i, state_i, p_j, q_j, state_j).
template <typename Factor>
struct ImuBlock {
    Factor factor;
    double* parameterBlocks[6] = {};
};

}  // namespace optimization

class ProblemAdapter {
public:
    // Opaque handle of a residual block: the own solver's 1-based position in
    // the order of addition, or the Ceres back end's residual-block id.
    using ResidualBlockId = std::uint64_t;

    struct ParameterBlock {
        double* values = nullptr;
        bool constant = false;
    };

    struct PoseBlocks {
        double* position = nullptr;     // 3 values
        double* orientation = nullptr;  // 4 values, x, y, z, w
        bool positionConstant = false;
        bool orientationConstant = false;
    };

    // A camera's pose blocks and its intrinsics. With intrinsicsFixed the
    // intrinsics are not registered at all; otherwise they are always variable.
    struct CameraBlocks {
        double* position = nullptr;
        double* orientation = nullptr;
        double* intrinsics = nullptr;
        int intrinsicsSize = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        bool intrinsicsFixed = false;
    };

    struct ResidualBlock {
        // Kind 0. A map point p seen from a key frame (t_k, q_k: key frame to
        // world) through a camera (t_c, q_c: key frame to camera,
        // p_cam = R(q_c)·p_key + t_c):
        //   r = W·(π(p_cam) − observation),  π(x) = (x/z, y/z),
        // p_cam first moved by the key frame's motion over the observation's
        // rolling-shutter time offset A when image info is given and A ≠ 0:
        //   p_cam ← p_cam + (A·ω) × p_cam + A·v.
        struct ReprojectionError {
            Eigen::Vector2f observation = Eigen::Vector2f::Zero();          // normalised image point
            Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();  // W
            float rollingShutterTimeOffset = 0;                             // A, seconds
            const KeyFrameImageInfo* keyFrameImageInfo = nullptr;           // ω and v; may be null
            double* parameterBlocks[5] = {};                                // t_k, q_k, p, t_c, q_c

            // values: the five blocks' current values (six with a
            // projection: the intrinsics last). residual: 2 values.
            // jacobians: null, or one row-major output per block (2x3 for
            // t_k, p, t_c; 2x4 for q_k, q_c, columns x, y, z, w; 2 x
            // intrinsicCount for the intrinsics), null where not wanted.
            // Without a projection the residual is in normalised coordinates
            // and the result is always true; with one it is in the
            // projection's pixels and false when the projection fails.
            template <typename T>
            bool evaluate(const optimization::CameraProjection* projection, const double* const* values, T* residual,
                T* const* jacobians) const;
        };

        // Kind 1. A map point against an observed viewing ray with depth: with
        // (a, b, h) = rayRotation·p_cam (p_cam as in kind 0, the camera pose
        // a constant of the record) and h' = max(h, 0.001),
        //   r = S·(a/h', b/h', 1/h' − inverseDepth).
        struct ReprojectionErrorWithDepth {
            Eigen::Matrix3f rayRotation = Eigen::Matrix3f::Identity();  // camera to ray frame (ray along z)
            float inverseDepth = 0;
            Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();  // S
            util::SE3 cameraPose;                                           // camera_T_keyFrame
            double* parameterBlocks[3] = {};                                // t_k, q_k, p

            // values: three blocks; residual: 3 values; jacobians: null, or
            // 3x3 (t_k, p) and 3x4 (q_k) row-major outputs, null where not
            // wanted. Always true.
            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // The measured or prior pose shared by kinds 4, 5 and 8; error rows
        // and columns of sqrtInformation: translation x, y, z, rotation x, y, z.
        //
        // Evaluators of every kind below: values holds the blocks' current
        // values in block order (double in both precisions), residual
        // receives the kind's rows, jacobians is null (residual only) or one
        // row-major output per block (rows x ambient size; an orientation's
        // columns x, y, z, w), null for a block not wanted. Quaternions are
        // not normalised: the Jacobians are the derivatives of the
        // homogeneous rotation form, exact along the unit sphere. They always
        // return true. The float instances read the block values and means as
        // double, form the differences the record's comment names in double,
        // and compute the rest in single precision.
        struct PoseMeasurement {
            Eigen::Vector3d translation = Eigen::Vector3d::Zero();
            Eigen::Vector4d rotation = Eigen::Vector4d(0, 0, 0, 1);  // x, y, z, w
            Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
        };

        // Kind 4: pose 1 relative to pose 2 against the measurement (t_m, q_m):
        //   r = S·[R(q_m)ᵀ·(R(q_2)ᵀ·(p_1 − p_2) − t_m); 2·vec(conj(q_m) ⊗ conj(q_2) ⊗ q_1)],
        // p_1 − p_2 formed in double.
        struct PoseGraphConstraint : PoseMeasurement {
            double* parameterBlocks[4] = {};  // position 1, orientation 1, position 2, orientation 2

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 5: kind 4 switched by a weight s in [0, 1] with a prior
        // pulling s towards 1: r = (s·r_4, (1 − s)·switchPriorWeight).
        struct RobustPoseGraphConstraint : PoseMeasurement {
            float switchPriorWeight = 0;
            double* parameterBlocks[5] = {};  // the four pose blocks, then s

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 8: kind 4 with pose 2 at the world origin (identity orientation),
        //   r = S·[R(q_0)ᵀ·(p − t_0); 2·vec(conj(q_0) ⊗ q)], p − t_0 formed in double.
        struct PosePrior : PoseMeasurement {
            double* parameterBlocks[2] = {};  // position, orientation

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 6: r = S·(x − mean), x − mean formed in double.
        struct PositionPrior {
            Eigen::Vector3d mean = Eigen::Vector3d::Zero();
            Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();  // S
            double* parameterBlocks[1] = {};

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 7: r = S·(q − mean), the plain difference of the coordinates
        // (q and −q differ), formed in double.
        struct OrientationPrior {
            Eigen::Vector4d mean = Eigen::Vector4d(0, 0, 0, 1);
            Eigen::Matrix4f sqrtInformation = Eigen::Matrix4f::Identity();  // S, rows and columns x, y, z, w
            double* parameterBlocks[1] = {};

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 9: r = S·(t + R(q)·leverArm − position), the sum formed in
        // double after R(q)·leverArm.
        struct AbsolutePositionPrior {
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            Eigen::Vector3f leverArm = Eigen::Vector3f::Zero();
            Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
            double* parameterBlocks[2] = {};  // position, orientation

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 10: one raw IMU sample held over the key-frame interval,
        // weighted by the noise parameters (gravity g, position weight w_p,
        // accWeight w_v, gyroWeight w_R, bias random walks s_a, s_g):
        //   rows 0-2   (w_p/dt)·(p_j − p_i − dt·v_i)
        //   rows 3-5   w_v·((v_j − v_i)/dt − R(q_j)·(acc − ba_i) − (0, 0, −g))
        //   rows 6-8   (w_R/dt)·(Log(conj(q_i) ⊗ q_j) − (gyro − bg_i)·dt)
        //   rows 9-11  (ba_j − ba_i)/s_a
        //   rows 12-14 (bg_j − bg_i)/s_g
        // with the states' velocity v, gyroscope bias bg and accelerometer
        // bias ba; p_j − p_i formed in double. dt must be positive.
        struct ImuFactor {
            float dt = 0;                                    // seconds, key frame j minus key frame i
            Eigen::Vector3f gyro = Eigen::Vector3f::Zero();  // rad/s
            Eigen::Vector3f acc = Eigen::Vector3f::Zero();   // m/s²
            double* parameterBlocks[6] = {};                 // p_i, q_i, state_i, p_j, q_j, state_j

            template <typename T>
            bool evaluate(const optimization::NoiseParameters& noise, const double* const* values, T* residual,
                T* const* jacobians) const;
        };

        // Kind 12: the VIO factor payload of an odometry link, unchanged:
        //   r = M·h(x) + c over the 26 motion quantities, in this order,
        //   0-1   Bᵀ·R(q_i)ᵀ·(0, 0, −1)          2-4   R(q_i)ᵀ·(p_j − p_i)
        //   5-7   R(q_i)ᵀ·(v_j − v_i)            8-10  R(q_i)ᵀ·v_i
        //   11-13 ½·Log(conj(q_ref) ⊗ conj(q_i) ⊗ q_j)
        //   14-16 bg_i   17-19 ba_i   20-22 bg_j   23-25 ba_j
        // (q_ref, B, M, c: referenceRotation, gravityTangentBasis,
        // motionJacobian, residualOffset); p_j − p_i formed in double. It
        // does not change under a rigid motion of both key frames about the
        // vertical.
        struct VioFactor : VioFactorPayload {
            double* parameterBlocks[6] = {};  // p_i, q_i, state_i, p_j, q_j, state_j

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 13: zero-mean prior W·x on an IMU state, W from the noise
        // parameters: imuStatePriorInformation(), or velocityPriorInformation()
        // when velocityOnly is not 0.
        struct ImuStatePrior {
            std::int32_t velocityOnly = 0;
            double* parameterBlocks[1] = {};

            template <typename T>
            bool evaluate(const optimization::NoiseParameters& noise, const double* const* values, T* residual,
                T* const* jacobians) const;
        };

        // Kind 14: r = S·Bᵀ·R(q)ᵀ·direction, B = basis (columns b1, b2,
        // perpendicular to the direction measured in the pose's frame): only
        // the tilt is constrained.
        struct GravityPrior {
            Eigen::Matrix<float, 3, 2> basis = Eigen::Matrix<float, 3, 2>::Zero();
            Eigen::Vector3f direction = Eigen::Vector3f::Zero();
            Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
            double* parameterBlocks[1] = {};

            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Kind 16: the noise parameters' gaugeFixWeight times the z component
        // of q ⊗ conj(reference): holds the yaw of q at the reference's
        // (w·sin(θ/2) for q = Rz(θ) ⊗ reference).
        struct GaugeFixConstraint {
            Eigen::Vector4f reference = Eigen::Vector4f(0, 0, 0, 1);  // x, y, z, w
            double* parameterBlocks[1] = {};

            template <typename T>
            bool evaluate(const optimization::NoiseParameters& noise, const double* const* values, T* residual,
                T* const* jacobians) const;
        };

        // Kind 17, the linear prior the map keeps after marginalisation.
        using MarginalizationPrior = slam::MarginalizationPrior;

        // Ceres back end only: Gaussian prior weight·I·(x − b) on one block of
        // `size` values, b the first onesCount values 1, the rest 0.
        struct NormalPrior {
            float weight = 0;
            std::int32_t size = 0;
            std::int32_t onesCount = 0;
            std::int32_t reserved = 0;
            double* parameterBlocks[1] = {};
        };

        // Ceres back end only: kind 0 with a projection through variable
        // intrinsics (observation in the projection's model coordinates).
        struct ReprojectionErrorWithVariableCamera {
            Eigen::Vector2f observation = Eigen::Vector2f::Zero();
            Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
            float rollingShutterTimeOffset = 0;
            const KeyFrameImageInfo* keyFrameImageInfo = nullptr;
            std::int32_t intrinsicCount = 0;                             // 3 or 4
            const optimization::CameraProjection* projection = nullptr;  // not owned
            double* parameterBlocks[6] = {};                             // t_k, q_k, p, t_c, q_c, intrinsics

            // Kind 0's evaluator with the projection: six blocks, the
            // intrinsics Jacobian 2 x intrinsicCount. False when the
            // projection fails, or is missing or of another intrinsics count
            // (nothing written then).
            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };

        // Ceres back end only: depth-aided reprojection with a fixed camera
        // pose and optionally variable intrinsics. With c the point in the
        // camera (as kind 0, rolling shutter included) and
        // m = (c_x/c_z, c_y/c_z, 1/c_z):
        //   r = S·((π(m_x, m_y; θ), m_z) − observation)   with a projection,
        //   r = S·(m − observation)                        without,
        // the observation's image position in the projection's model
        // coordinates, or normalised. No test of c_z: a point behind the
        // camera is evaluated as any other, c_z = 0 gives non-finite values.
        struct ReprojectionErrorWithDepthAndIntrinsics {
            Eigen::Vector3f observation = Eigen::Vector3f::Zero();          // image x, y, inverse depth along z
            Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();  // S
            Eigen::Vector3d cameraTranslation = Eigen::Vector3d::Zero();    // camera_T_keyFrame
            Eigen::Vector4d cameraRotation = Eigen::Vector4d(0, 0, 0, 1);
            std::int32_t intrinsicCount = 0;                             // 0, 3 or 4
            const optimization::CameraProjection* projection = nullptr;  // null exactly when intrinsicCount is 0
            float rollingShutterTimeOffset = 0;
            const KeyFrameImageInfo* keyFrameImageInfo = nullptr;
            double* parameterBlocks[4] = {};  // t_k, q_k, p, intrinsics (null with intrinsicCount 0)

            // values: t_k, q_k, p and, with intrinsicCount > 0, θ; residual:
            // 3 values; jacobians: null, or 3x3 (t_k, p), 3x4 (q_k) and
            // 3 x intrinsicCount (θ) row-major outputs, null where not wanted.
            // The θ Jacobian is S·[dπ/dθ; 0] (its third row is S's third
            // row applied to it, zero for the weights the map optimiser
            // builds). False when the projection fails, or when the record's
            // projection and intrinsicCount do not agree (nothing written then).
            template <typename T>
            bool evaluate(const double* const* values, T* residual, T* const* jacobians) const;
        };
    };

    virtual ~ProblemAdapter() = default;

    // Block registration. keptWithPoses puts an IMU state into the own
    // solver's pose group (kept through marginalisation) instead of its IMU group.
    virtual void addImuStateBlock(const ParameterBlock& block, bool keptWithPoses) = 0;
    virtual void addPointBlock(const ParameterBlock& block) = 0;
    virtual void addPoseBlocks(const PoseBlocks& blocks) = 0;
    virtual void addPoseAndIntrinsicsBlocks(const CameraBlocks& blocks) = 0;

    // Residual blocks; each returns the new block's id.
    virtual ResidualBlockId addMarginalizationPrior(
        const MarginalizationPrior& prior, const std::vector<double*>& blocks) = 0;
    virtual ResidualBlockId addNormalPrior(const ResidualBlock::NormalPrior& record) = 0;
    virtual ResidualBlockId addImuStatePrior(const ResidualBlock::ImuStatePrior& record) = 0;
    virtual ResidualBlockId addVioFactor(const ResidualBlock::VioFactor& record) = 0;
    virtual ResidualBlockId addRecoveredImuFactor(
        const optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>& record) = 0;
    virtual ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor& record) = 0;
    virtual ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint& record) = 0;
    virtual ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior& record) = 0;
    virtual ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior& record) = 0;
    virtual ResidualBlockId addPosePrior(const ResidualBlock::PosePrior& record) = 0;
    virtual ResidualBlockId addOrientationPrior(const ResidualBlock::OrientationPrior& record) = 0;
    virtual ResidualBlockId addPositionPrior(const ResidualBlock::PositionPrior& record) = 0;
    virtual ResidualBlockId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint& record) = 0;
    virtual ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint& record) = 0;
    virtual ResidualBlockId addReprojectionErrorWithDepthAndIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics& record) = 0;
    virtual ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera& record) = 0;
    virtual ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth& record) = 0;
    virtual ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError& record) = 0;

    // Fixes the block ordering; call once after the last block and residual.
    virtual void finalize() = 0;
    // Cost of one residual block (the own solver: at the values of the last evaluate()).
    virtual double residualBlockCost(ResidualBlockId id) = 0;
    // 0 improved, 1 not improved or nothing to solve, 2 failure.
    virtual int solve(int maxIterations, double initialDamping) = 0;
    // Iterations the last solve ran (accepted and rejected steps); -1 before
    // any solve or when the implementation does not count them.
    virtual int lastSolveIterations() const { return -1; }
    // Loads the current values and evaluates every residual block.
    virtual void evaluate() = 0;
    virtual void reserved() = 0;
    // Marginalises every block but `blocks` into a prior over them; true when
    // it produced one.
    virtual bool marginalize(std::vector<double*> blocks, float damping, MarginalizationPrior& prior) = 0;
    // Dense views of the problem at the current values (each output may be
    // null); returns the cost.
    virtual double debugEvaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals, Eigen::MatrixXd* reducedHessian,
        Eigen::VectorXd* gradient) = 0;
    // Removes every block and residual; the adapter can be reused.
    virtual void clear() = 0;
};

}  // namespace slam

#endif
