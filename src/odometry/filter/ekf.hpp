// The odometry's extended Kalman filter: state layout and interface.
//
// State vector, n values, in three regions:
//  1. inertial part, N values (N ∈ {16, 17, 19, 20, 22, 23}):
//     POS (3), VEL (3), ORI (4), BGA (3), BAA (3) and the optional blocks
//     BMA (3), BAT (3), SFT (1), always in that order;
//  2. camera pose trail from CAM = N: `cameraTrailLength` slots of 7 values,
//     position (3) then orientation (4); slot 0 is the newest;
//  3. `ekfMapPointCount` map points of 3 values, the last values of the state.
//
// Conventions:
//  - Quaternions are Eigen::Vector4d stored w, x, y, z (Hamilton). R(q) maps
//    world vectors into the IMU frame, R(q) = imu_R_world, so an IMU-frame
//    vector v has the world form R(q)ᵀ·v (util/rotation.hpp). World axes are
//    east, north, up; gravity is (0, 0, −gravityMagnitude).
//  - Pose index: −1 is the current pose, 0 .. camPoseCount() − 1 a trail slot.
//    Operations taking a pose or map-point index throw std::out_of_range for
//    one that does not exist, before changing anything.
//  - Covariance scale: every covariance inside the filter is stored
//    multiplied by s = noiseScale² (250000 by default). The accessors return
//    stored values. update, updateWithResidual and chiSquaredTest take R
//    already multiplied by s; every other operation that takes a variance or
//    standard deviation takes it in physical units and applies s itself
//    (the one exception: the velocityStd of initialize is stored as given).
//  - A Jacobian H of k columns covers the first k state values; the columns
//    from k on are implicit zeros.
//  - Gate results: GateResult.
//
// A filter is used by one thread at a time and holds no locks. References
// returned by state(), covariance() and stateIndex() stay valid until the
// next modifying call.
#ifndef QUORVANE_ODOMETRY_FILTER_EKF_HPP
#define QUORVANE_ODOMETRY_FILTER_EKF_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct Parameters;
struct FactoredJacobian;

// State blocks of the filter (an unscoped enumeration: EkfVariable::POS and
// POS both name block 0).
enum EkfVariable : int { POS = 0, VEL = 1, ORI = 2, BGA = 3, BAA = 4, BMA = 5, BAT = 6, SFT = 7, CAM = 8 };

constexpr int kEkfVariableCount = 9;

// Three-letter block names, "POS" .. "CAM", indexed by EkfVariable.
extern const char* const kEkfVariableNames[kEkfVariableCount];

// What a gate of the filter decided.
enum GateResult : int {
    GATE_ACCEPTED = 0,
    // Never a result of the filter: the visual update's mark for a track
    // that failed before its gate.
    GATE_NOT_TESTED = 1,
    GATE_RMS_REJECTED = 2,   // by the residual-RMS limit
    GATE_CHI2_REJECTED = 3,  // by the chi-squared test
};

// "ACCEPTED", "NOT_TESTED", "RMS_REJECTED", "CHI2_REJECTED"; "?" for a value
// without a name.
const char* toString(GateResult result);

// Where each block of the state starts; fixed when the filter is built.
struct EKFStateIndex {
    // First state index of each block, in EkfVariable order; −1 for an
    // optional block that is not in the state. Entry CAM is N.
    std::int32_t blockStart[kEkfVariableCount] = {0, 3, 6, 10, 13, -1, -1, -1, 16};
    std::int64_t trailPoseCount = 0;  // cameraTrailLength
    std::int64_t mapPointCount = 0;   // ekfMapPointCount

    EKFStateIndex() = default;
    // BMA when initialMagnetometerBiasStd > 0, BAT when initialAccTransformStd
    // > 0, SFT when estimateTimeShift (strict comparisons).
    explicit EKFStateIndex(const Parameters& parameters);

    // Start of block v, −1 for an absent block. A value outside 0..8 prints
    // "Quorvane ERROR: Invalid EkfVariable for index()" and gives −1.
    int index(EkfVariable v) const;
    // n = CAM + 7·trailPoseCount + 3·mapPointCount.
    int size() const;
    // POS / ORI for i = −1, else the position / quaternion of trail slot i
    // (not range-checked).
    int positionIndex(int i) const;
    int orientationIndex(int i) const;
};

class EKF {
public:
    // An absolute pose measurement of one pose of the filter.
    struct TrailPoseMeasurement {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();                 // world frame
        Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);  // w, x, y, z
        std::int32_t trailIndex = -1;                                       // −1 or a trail slot
    };

    // Matrix and vector arguments: any column-major double matrix or block.
    using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
    using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

    virtual ~EKF();

    // Initialisation and time.
    // Sets ORI and every trail quaternion to `orientation`, the orientation
    // covariance from initialOrientationStd (uniform, or small scalar and
    // heading parts), moves the state to the pose (transformToPose), sets the
    // velocity and, when velocityStd > 0, the velocity covariance to
    // velocityStd²·I unscaled.
    virtual void initialize(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
        const Eigen::Vector3d& velocity, bool uniformOrientationVariance, double velocityStd) = 0;
    // initialize with zero velocity and velocityStd −1.
    virtual void initializePose(
        const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, bool uniformOrientationVariance) = 0;
    // IMU prediction to time t (s) with the raw gyroscope (rad/s) and
    // accelerometer (m/s²) readings. The first call only sets the clock; a
    // time at or before the last one changes nothing.
    virtual void predict(double t, const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) = 0;

    // Current state.
    virtual Eigen::Vector3d position() const = 0;
    virtual Eigen::Vector3d velocity() const = 0;
    virtual Eigen::Vector4d orientation() const = 0;  // as stored, not normalised
    virtual Eigen::Vector3d gyroBias() const = 0;
    virtual Eigen::Vector3d accBias() const = 0;
    // The BMA values, or the `magnetometerBias` parameter (zeros when it does
    // not hold 3 values) when BMA is not in the state.
    virtual Eigen::Vector3d magnetometerBias() const = 0;
    // The BAT values, or (1, 1, 1) when BAT is not in the state.
    virtual Eigen::Vector3d accTransform() const = 0;
    // Stored covariance diagonals; zeros for an absent block.
    virtual Eigen::Vector3d gyroBiasVariance() const = 0;
    virtual Eigen::Vector3d accBiasVariance() const = 0;
    virtual Eigen::Vector3d magnetometerBiasVariance() const = 0;
    virtual Eigen::Vector3d accTransformVariance() const = 0;
    virtual Eigen::Matrix3d positionCovariance() const = 0;
    virtual Eigen::Matrix3d velocityCovariance() const = 0;

    // Pose trail (i = −1: the current pose).
    virtual int camPoseCount() const = 0;  // number of slots, filled or not
    virtual Eigen::Vector3d trailPosition(int i) const = 0;
    virtual Eigen::Vector4d trailOrientation(int i) const = 0;
    // i = −1: the current time ("Quorvane error: x:881" before the filter has
    // one); i ≥ 0: the time slot i was filled (std::out_of_range beyond the
    // filled slots).
    virtual double trailTime(int i) const = 0;

    virtual double speed() const = 0;            // |v|
    virtual double horizontalSpeed() const = 0;  // √(vx² + vy²)

    // Kalman update core. R is m x m and already multiplied by noiseScale²;
    // inconsistent shapes throw before any change. The short covariance form
    // leaves P exactly symmetric; useJosephForm selects the Joseph form.
    // ACCEPTED or CHI2_REJECTED: d² = s·rᵀS⁻¹r against the chi-squared 0.95
    // quantile of m rows; a non-finite d² is rejected; m > 200 throws
    // std::out_of_range.
    virtual GateResult chiSquaredTest(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) = 0;
    // Update with innovation z − H·x.
    virtual void update(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) = 0;
    // Update with a residual the caller has formed.
    virtual void updateWithResidual(const VectorRef& residual, const MatrixRef& H, const MatrixRef& R) = 0;

    // Orientation measurements (variances physical).
    // Heading update of the horizontal direction of magneticField − bias.
    virtual void magnetometerUpdate(
        const Eigen::Vector3d& magneticField, double headingDegrees, double variance, int trailIndex) = 0;
    // Heading update of the calibration vector imuForward.
    virtual void headingUpdateAtPose(float headingDegrees, double variance, int trailIndex) = 0;
    // Heading (degrees clockwise from north) of the world-horizontal direction
    // of the IMU-frame vector `direction`. chiSquaredNoiseScale > 0 gates the
    // update with that factor on R; withMagnetometerBias adds the BMA columns.
    virtual void headingUpdate(double headingDegrees, const Eigen::Vector3d& direction, double variance, int trailIndex,
        double chiSquaredNoiseScale, bool withMagnetometerBias) = 0;

    // Velocity, speed and zero-velocity measurements (variances physical).
    virtual void velocityUpdate(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) = 0;
    virtual void speedUpdate(double speed, double variance) = 0;
    virtual void horizontalSpeedUpdate(double speed, double variance) = 0;
    virtual void zeroVelocityUpdate(double variance) = 0;
    virtual void startupZeroVelocityUpdate() = 0;
    virtual void gyroBiasUpdate(const Eigen::Vector3d& bias, double variance) = 0;

    // Position measurements of pose trailIndex (variances physical).
    virtual void positionUpdate(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance, int trailIndex) = 0;
    virtual void positionUpdateIsotropic(const Eigen::Vector3d& position, double variance, int trailIndex) = 0;
    virtual void horizontalPositionUpdate(
        const Eigen::Vector2d& position, const Eigen::Matrix2d& covariance, int trailIndex) = 0;
    virtual void altitudeUpdate(float altitude, double standardDeviation, int trailIndex) = 0;
    virtual void verticalVelocityUpdate(float verticalVelocity, double standardDeviation) = 0;
    // Linear update of the four quaternion values, with the measurement's sign
    // chosen nearest to the estimate.
    virtual void orientationUpdate(const Eigen::Vector4d& orientation, double variance, int trailIndex) = 0;

    // Joint update of absolute poses, or of the differences of consecutive
    // poses of the list (variance physical, the same for every row).
    virtual void poseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) = 0;
    virtual void relativePoseTrailUpdate(
        const std::vector<TrailPoseMeasurement>& poses, double variance, bool useOrientation) = 0;

    // The first N values of the mean and the top-left N x N covariance block.
    virtual void inertialState(Eigen::VectorXd& mean, Eigen::MatrixXd& covariance) const = 0;
    // Overwrites them (from v(0..N−1) and M(0..N−1, 0..N−1)) and forgets the
    // trail time stamps.
    virtual void setInertialState(const Eigen::VectorXd& mean, const Eigen::MatrixXd& covariance) = 0;
    virtual double timeShift() const = 0;  // SFT, 0 when absent

    // Frame changes of the whole state.
    // Shifts the current and every trail position so that the current
    // position becomes `position`.
    virtual void translateTo(const Eigen::Vector3d& position) = 0;
    // Rigid change of the world frame after which pose trailIndex has the
    // given position and orientation; mean and covariance move together.
    virtual void transformToPose(
        const Eigen::Vector3d& position, const Eigen::Vector4d& orientation, int trailIndex) = 0;

    // Isotropic measurement noise σ² (physical): the visual update's rows.
    // RMS gate first when maxRms ≥ 0 (RMS_REJECTED; a NaN residual fails
    // it), no chi-squared test when σ < 0, else as chiSquaredTest (more than
    // 200 rows throw std::out_of_range before any work).
    virtual GateResult isotropicChiSquaredTest(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma, double maxRms) = 0;
    virtual void isotropicUpdate(
        const MatrixRef& H, const VectorRef& predicted, const VectorRef& measured, double sigma) = 0;
    // The same test with H also given as factors (H = D + A·M, the same
    // matrix up to rounding), whose products take less work; a filter
    // without the factored products runs isotropicChiSquaredTest.
    virtual GateResult factoredChiSquaredTest(const MatrixRef& H, const FactoredJacobian& factors,
        const VectorRef& predicted, const VectorRef& measured, double sigma, double maxRms) {
        (void)factors;
        return isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    }

    // Pose trail management.
    // Moves the current pose into slot 0, shifting slots 0..slot−1 back and
    // dropping the old `slot` (−1: the last one). Throws, changing nothing,
    // for a slot outside the trail (std::out_of_range) and before the filter
    // has a time ("Quorvane error: x:1376").
    virtual void augmentPoseTrail(int slot) = 0;
    // Removes the newest trail pose; the last slot becomes zero. Nothing
    // happens when no trail pose is stored.
    virtual void dropLastTrailPose() = 0;

    // Map points.
    virtual Eigen::Vector3d point(int k) const = 0;
    // Forgets all correlations of point k and restarts it at `position` with
    // variance initialPointStd².
    virtual void resetPoint(int k, const Eigen::Vector3d& position) = 0;
    virtual int pointIndex(int k) const = 0;  // −1 for k = −1

    // Conditions the state on the oldest trail pose and releases it; a
    // warning and no change while the trail is not full.
    virtual void conditionOnLastPose() = 0;

    // Covariance and state hygiene.
    // Zeroes the rows and columns of BGA, BAA and BAT.
    virtual void clearBiasCovariance() = 0;
    // Normalises ORI, and when !currentOnly every non-zero trail quaternion.
    virtual void normalizeOrientation(bool currentOnly) = 0;
    // Gives the filter a time without propagating.
    virtual void setTime(double t) = 0;
    // False on a negative eigenvalue or a failed eigen decomposition.
    virtual bool isPositiveSemiDefinite() const = 0;
    virtual void symmetrizeCovariance() = 0;
    virtual void setState(const Eigen::VectorXd& state) = 0;
    virtual void setCovariance(const Eigen::MatrixXd& covariance) = 0;

    // Time and raw access.
    // t = the current time and true once the filter has one, else −1, false.
    virtual bool currentTime(double& t) const = 0;
    virtual int trailTimeStampCount() const = 0;  // filled trail slots + 1
    virtual const Eigen::VectorXd& state() const = 0;
    virtual Eigen::MatrixXd covarianceCopy() const = 0;
    virtual const Eigen::MatrixXd& covariance() const = 0;
    // Dense copy of the shift that augmentPoseTrail(−1) applies.
    virtual Eigen::MatrixXd trailShiftMatrix() const = 0;
    // n x n identity with the last propagation's N x N transition in its
    // top-left block (that block is zero before the first propagation).
    virtual Eigen::MatrixXd inertialTransitionMatrix() const = 0;
    // One-line dump of the inertial blocks with √(largest stored variance)
    // of each, and the elapsed time.
    virtual std::string debugString() const = 0;
    virtual int stateSize() const = 0;
    // Stationarity as the session detects it; acted on by the next predict.
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EKFStateIndex& stateIndex() const = 0;

    // `parameters` is not owned and must outlive the filter; its fields are
    // read again at every prediction. Throws std::invalid_argument for
    // parameter values the filter cannot run with (the message names the
    // key).
    static std::unique_ptr<EKF> build(const Parameters& parameters);
    static std::unique_ptr<EKF> build(const Parameters&&) = delete;
};

}  // namespace odometry

#endif
