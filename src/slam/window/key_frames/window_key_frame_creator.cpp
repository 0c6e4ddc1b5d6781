#include "slam/window/key_frames/window_key_frame_creator.hpp"

#include <array>
#include <cmath>
#include <vector>

#include <Eigen/SVD>

#include "parameters/parameter_checks.hpp"
#include "slam/mapping/map_point_creator.hpp"
#include "slam/mapping/vio_map_point_creator.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "tracker/cameras/camera.hpp"

namespace aft {
namespace {

// Shortest-arc rotation turning unit vector `from` into unit vector `to`; for
// nearly opposite vectors the half-turn axis is the direction orthogonal to
// both (the null space of the stacked pair).
Eigen::Quaterniond shortestArc(const Eigen::Vector3d& from, const Eigen::Vector3d& to) {
    const double c = from.dot(to);
    if (c < -0.99999) {
        Eigen::Matrix<double, 2, 3> stacked;
        stacked << from.transpose(), to.transpose();
        const Eigen::JacobiSVD<Eigen::Matrix<double, 2, 3>> svd(stacked, Eigen::ComputeFullV);
        const Eigen::Vector3d axis = svd.matrixV().col(2);
        const double w2 = (1 + std::max(c, -1.0)) * 0.5;
        const Eigen::Vector3d v = axis * std::sqrt(1 - w2);
        return Eigen::Quaterniond(std::sqrt(w2), v.x(), v.y(), v.z());
    }
    const Eigen::Vector3d axis = from.cross(to);
    const double s = std::sqrt((1 + c) * 2);
    const Eigen::Vector3d v = axis / s;
    return Eigen::Quaterniond(s * 0.5, v.x(), v.y(), v.z());
}

// Rotation about z by the heading of M: atan2(M10 − M01, M00 + M11).
Eigen::Matrix3d yawOf(const Eigen::Matrix3d& m) {
    const double yaw = std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

using FrameList = std::vector<const tracker::Frame*>;
using Reading = Eigen::Matrix<float, 6, 1>;  // gyroscope x, y, z, accelerometer x, y, z

// The noise of the IMU factors with another gyroscope-bias walk.
slam::optimization::NoiseParameters noiseWithGyroBiasWalk(const odometry::Parameters& parameters, double walk) {
    odometry::Parameters changed = parameters;
    changed.odometry.gyroBiasRandomWalk = walk;
    return slam::optimization::NoiseParameters(changed);
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(
        int& nextMapPointId, const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher)
        : parameters_(parameters),
          noise_(parameters),
          vioCreator_(slam::VioMapPointCreator::build(&nextMapPointId, parameters)),
          nextMapPointId_(nextMapPointId) {
        static_cast<void>(vio);
        static_cast<void>(debugPublisher);
        if (parameters.slam.visualOnly) return;
        turningOn_ = parameters.odometry.vioTurnOnSeconds > 0;
        held_ = ImuPreIntegrator::build(noise_);
        if (turningOn_) {
            turnOn_ = ImuPreIntegrator::build(
                noiseWithGyroBiasWalk(parameters, parameters.odometry.vioGyroBiasTurnOnRandomWalk));
            rest_ = ImuPreIntegrator::build(
                noiseWithGyroBiasWalk(parameters, parameters.odometry.vioGyroBiasRestRandomWalk));
        }
        integrator_ = turningOn_ ? turnOn_.get() : held_.get();
    }

    bool addState(slam::Map& map, const slam::WindowSample& sample) final {
        const bool wasBegun = begun_;
        begun_ = false;
        if (!integrate(map, sample, wasBegun)) return false;
        if (!sample.hasFrame) return false;
        if (previousId_ == -1) firstKeyFrameTime_ = sample.time;
        const int id = nextKeyFrameId_++;
        begun_ = true;
        frameGyroscope_ = sample.gyroscope.cast<double>();
        slam::KeyFrame& k = map.beginKeyFrame(id);
        initialize(map, k, sample);
        previousId_ = id;
        return true;
    }

    bool addFrame(slam::Map& map, const slam::WindowFrameInput& input) final {
        slam::KeyFrame& k = *map.pendingKeyFrame();
        const tracker::FrameSet& frameSet = *input.tracks.frameSet;
        k.frameIndex = input.tracks.frameIndex;
        k.time = frameSet.time;
        noteStillness(k.time, input.stationary);
        if (parameters_.odometry.vioZeroVelocityPrior && stationary_ && integrator_) {
            map.addConstraint(k.id) = slam::KeyFrameConstraint::makeFlaggedImuStatePrior();
        }
        refreshFrames(frameSet);
        addCameras(map);
        storeRollingShutterInfo(map, k);
        std::vector<slam::FrameTrackRecord>& links = map.keyFrameFeaturesOrCreate(k.id).setSingle();
        if (!parameters_.slam.mapPointsFromVioTracks) return true;
        vioCreator_->createFromTracks(map, k, trackToMapPoint_, mapPointToTrack_, links, frames_, input.tracks);
        if (frameSet.usesDerivedFrames()) return true;
        return createMapPoints(map, k, frameSet, &input.tracks.features, parameters_.slam.slamSyncPeriod);
    }

    bool processFrameSet(slam::Map& map, const tracker::FrameSet& frameSet) final {
        refreshFrames(frameSet);
        if (parameters_.slam.mapPointTriangulation != 0) {
            map.clearCameras();
            addCameras(map);
        }
        if (map.keyFrameCount() == 0) return false;
        slam::KeyFrame& newest = *map.keyFramesReversed().begin();
        return createMapPoints(map, newest, frameSet, nullptr, 1);
    }

    int trackIdForMapPoint(int mapPointId) const final {
        const auto it = mapPointToTrack_.find(mapPointId);
        return it == mapPointToTrack_.end() ? -1 : it->second;
    }

    int nextKeyFrameId() const final { return nextKeyFrameId_; }
    void setNextKeyFrameId(int id) final { nextKeyFrameId_ = id; }

    void forgetTracks() final {
        trackToMapPoint_.clear();
        mapPointToTrack_.clear();
        lastCreatedId_ = -1;
    }

private:
    // Integrates the IMU over the interval that ends at the sample, with the
    // mean of the interval's two end readings (trapezoidal): a reading is
    // the rate at its sample's time, and one held over the interval before
    // it would lag by half a sample. The previous reading is carried across
    // key frames. A step longer than kUnbridgeableImuGapSeconds (a pause in
    // the IMU data, after which the odometry starts anew) is not integrated:
    // its pose would be a guess, and a new window would start from it.
    // False while the interval since the previous key frame holds nothing.
    bool integrate(slam::Map& map, const slam::WindowSample& sample, bool wasBegun) {
        const float dt = static_cast<float>(sample.time - previousTime_);
        previousTime_ = sample.time;
        Reading reading;
        reading << sample.gyroscope, sample.accelerometer;
        const Reading mean = hasReading_ ? Reading(0.5f * (previousReading_ + reading)) : reading;
        previousReading_ = reading;
        hasReading_ = true;
        const bool bridged = dt <= odometry::kUnbridgeableImuGapSeconds;
        if (wasBegun) interval_ = ForceSum();
        if (dt > 0 && bridged) interval_.add(mean.tail<3>().cast<double>(), dt);
        if (!integrator_ || previousId_ == -1) return true;
        if (wasBegun) {
            endTurnOn(sample.time);
            if (turningOn_) integrator_ = stationary_ ? rest_.get() : turnOn_.get();
            integrator_->reset(map.keyFrame(previousId_, true).mapPose, map.imuState(previousId_));
        }
        if (bridged) integrator_->integrate(dt, mean.data());
        return integrator_->hasSamples();
    }

    // From the first interval that starts after the turn-on time the IMU
    // factors take the window's own gyroscope-bias walk; after a still start
    // already from the first key frame that moves. At rest the gyroscope
    // reads its bias and the vision holds the rotation, so the window takes
    // the bias up there (most of it within half a second); the turn-on walk
    // kept into the motion lets the bias take up the errors of the motion's
    // first seconds instead (by a milliradian per second), which the small
    // walk then holds.
    void endTurnOn(double time) {
        if (!turningOn_) return;
        const bool over = time - firstKeyFrameTime_ >= parameters_.odometry.vioTurnOnSeconds;
        if (!over && !(stoodStill_ && !stationary_)) return;
        integrator_ = held_.get();
        turnOn_.reset();
        rest_.reset();
        turningOn_ = false;
    }

    // Whether the newest key frame is still and, once the window has stood
    // still for vioTurnOnStillSeconds in one stretch, that it has. The
    // tracker calls a frame still after visualStationarySeconds without
    // visual motion and notices motion that begins gently only frames late;
    // a zero velocity held on those first moving key frames bends the early
    // states and the gyroscope bias with them (the heading then turns for
    // minutes). So the IMU has a say: a key frame of the stretch counts as
    // still only while its interval's mean specific force stays within
    // vioZeroVelocityImuGate of the mean over the stretch's still key
    // frames (the first sets it; a speed-up or a turn moves it at once).
    void noteStillness(double time, bool stationary) {
        if (!stationary) {
            stationary_ = false;
            stillSince_ = -1;
            return;
        }
        if (stillSince_ < 0) {
            stillSince_ = time;
            stillForce_ = ForceSum();
        }
        stationary_ = imuAgreesStill();
        if (time - stillSince_ >= parameters_.odometry.vioTurnOnStillSeconds) stoodStill_ = true;
    }

    bool imuAgreesStill() {
        const double gate = parameters_.odometry.vioZeroVelocityImuGate;
        if (!(gate > 0) || !(interval_.seconds > 0)) return true;
        const Eigen::Vector3d force = interval_.mean();
        if (!force.allFinite()) return false;
        if (stillForce_.seconds > 0 && !((force - stillForce_.mean()).norm() <= gate)) return false;
        stillForce_.add(interval_);
        return true;
    }

    void initialize(slam::Map& map, slam::KeyFrame& k, const slam::WindowSample& sample) {
        k.time = sample.time;
        k.frameIndex = -1;
        const Eigen::Vector4d q = sample.orientationPrior.cast<double>();  // x, y, z, w
        const Eigen::Quaterniond prior =
            q.norm() > 0 ? Eigen::Quaterniond(q(3), q(0), q(1), q(2)).normalized() : Eigen::Quaterniond::Identity();
        k.odometryPose = util::SE3(sample.positionPrior, prior);
        k.mapPose = k.odometryPose;
        const slam::KeyFrame* previous = map.findKeyFrame(previousId_, false);
        k.previous = previous;
        if (integrator_) {
            slam::KeyFrameImuState& state = map.imuStateOrCreate(k.id);
            state = slam::KeyFrameImuState();
            if (previous) {
                NonLinearRecoveredImuFactor factor;
                integrator_->makeFactor(factor);
                map.odometryLinkOrCreate(previous->id, k.id) = slam::KeyFrameLink::makeImuFactor(factor);
                integrator_->predict(k.mapPose, state);
            } else {
                k.odometryPose =
                    util::SE3(sample.positionPrior, initialOrientation(sample.accelerometer.cast<double>(), prior));
                k.mapPose = k.odometryPose;
                map.addConstraint(k.id) = slam::KeyFrameConstraint::makeImuStatePrior();
            }
        } else if (previous) {
            k.mapPose = previous->mapPose;
        }
        k.odometryPose = k.mapPose;
    }

    void refreshFrames(const tracker::FrameSet& frameSet) {
        tracker::FrameSet::FrameList frames;
        frameSet.getVioFrames(frames);
        frames_.assign(frames.begin(), frames.end());
    }

    void addCameras(slam::Map& map) const {
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const int id = static_cast<int>(i);
            if (map.hasCamera(id)) continue;
            slam::Camera& camera = map.cameraOrCreate(id);
            camera.model = slam::Camera::Model::wrapTrackerCamera(parameters_.slam, frames_[i]->camera);
            camera.pose = util::SE3::fromMatrix(frames_[i]->getImuToCamera());
        }
    }

    // With a rolling-shutter first camera: its readout timing and its rates
    // at the frame time, from the key frame's predicted velocity and
    // gyroscope bias, so that the window's adjustments move each observation
    // to the time its row was read.
    void storeRollingShutterInfo(slam::Map& map, const slam::KeyFrame& k) const {
        if (!integrator_ || !parameters_.slam.storeRollingShutterInfo) return;
        const tracker::Frame& first = *frames_.at(0);
        const double rollTime = first.getRollingShutter().shutterRollTimeSeconds;
        if (!(rollTime > 0)) return;
        const std::array<float, 2> reference =
            map.camera(0).model->principalRowAndScale(first.getWidth(), first.getHeight());
        slam::KeyFrameImageInfo& info = map.keyFrameImageInfoOrCreate(k.id);
        info.rollingShutterReference = reference[0];
        info.rollingShutterSecondsPerUnit =
            static_cast<float>(rollTime) * reference[1] / static_cast<float>(first.getHeight());
        setCameraRates(k.mapPose, map.imuState(k.id), map.camera(0).pose, frameGyroscope_, info);
    }

    // Runs the map-point creator on calls 0, period, 2 · period, ... against
    // the key frame of its previous run (or k's previous key frame).
    bool createMapPoints(slam::Map& map, slam::KeyFrame& k, const tracker::FrameSet& frameSet,
        const std::vector<tracker::Feature>* features, int period) {
        if (!mapPointCreator_) {
            creationPeriod_ = period;
            mapPointCreator_ = slam::MapPointCreator::build(&nextMapPointId_, frameSet, parameters_);
        }
        const int n = callCount_++;
        if (creationPeriod_ > 0 && n % creationPeriod_ != 0) return false;
        const slam::KeyFrame* reference = map.findKeyFrame(lastCreatedId_, false);
        if (!reference) reference = k.previous;
        const util::SE3 relative = reference ? k.mapPose.inverse() * reference->mapPose : util::SE3();
        const float focalLength = static_cast<float>(frames_.at(0)->camera->getFocalLength());
        mapPointCreator_->createMapPoints(map, k, reference, frameSet, features, map.camera(0), focalLength, 1,
            trackToMapPoint_, mapPointToTrack_, relative, true, true);
        lastCreatedId_ = k.id;
        return true;
    }

    const odometry::Parameters& parameters_;
    const slam::optimization::NoiseParameters noise_;
    std::unique_ptr<ImuPreIntegrator> held_;    // with the window's own gyroscope-bias walk
    std::unique_ptr<ImuPreIntegrator> turnOn_;  // with the turn-on walk, during the turn-on time
    // During the turn-on time, for intervals that begin at a still key frame:
    // the window runs one solver iteration a frame, which follows the bias
    // the gyroscope reads at rest only slowly through the turn-on walk's
    // ties (two thirds of it after a rest of 0.4 s); the larger walk lets it
    // take the bias up within a few frames.
    std::unique_ptr<ImuPreIntegrator> rest_;
    ImuPreIntegrator* integrator_ = nullptr;  // the one in use, or none (visual only)
    bool turningOn_ = false;
    // Specific force (accelerometer) integrated over time.
    struct ForceSum {
        Eigen::Vector3d integral = Eigen::Vector3d::Zero();
        double seconds = 0;
        void add(const Eigen::Vector3d& force, double dt) {
            integral += force * dt;
            seconds += dt;
        }
        void add(const ForceSum& other) {
            integral += other.integral;
            seconds += other.seconds;
        }
        Eigen::Vector3d mean() const { return integral / seconds; }
    };

    bool stationary_ = false;  // the newest key frame's, the IMU agreeing
    ForceSum interval_;        // over the newest key frame's interval
    ForceSum stillForce_;      // over the still key frames of the stretch the newest is in
    double stillSince_ = -1;   // start of the still stretch the newest key frame is in, or -1
    bool stoodStill_ = false;  // a still stretch of vioTurnOnStillSeconds seen
    double firstKeyFrameTime_ = 0;
    std::unique_ptr<slam::VioMapPointCreator> vioCreator_;
    int creationPeriod_ = 1;
    std::unique_ptr<slam::MapPointCreator> mapPointCreator_;
    int lastCreatedId_ = -1;
    int callCount_ = 0;
    int& nextMapPointId_;
    int nextKeyFrameId_ = 1;
    int previousId_ = -1;
    double previousTime_ = 0;
    Reading previousReading_ = Reading::Zero();
    bool hasReading_ = false;  // a sample has been seen
    bool begun_ = false;
    Eigen::Vector3d frameGyroscope_ = Eigen::Vector3d::Zero();  // of the sample that began the key frame
    slam::TrackMap trackToMapPoint_;
    slam::TrackMap mapPointToTrack_;
    FrameList frames_;
};

}  // namespace

Eigen::Quaterniond initialOrientation(const Eigen::Vector3d& acceleration, const Eigen::Quaterniond& prior) {
    Eigen::Vector3d a = acceleration;
    if (a.norm() != 0) a.normalize();
    const Eigen::Quaterniond g =
        a.norm() != 0 ? shortestArc(Eigen::Vector3d::UnitZ(), a) : Eigen::Quaterniond::Identity();
    const Eigen::Matrix3d G = g.toRotationMatrix();
    // Gᵀ turns about a horizontal axis and so has no heading: the result's
    // heading is Y's, the prior's.
    const Eigen::Matrix3d Y = yawOf(prior.toRotationMatrix());
    return Eigen::Quaterniond(Y * G.transpose()).normalized();
}

void setCameraRates(const util::SE3& keyFramePose, const slam::KeyFrameImuState& state, const util::SE3& imuToCamera,
    const Eigen::Vector3d& gyroscope, slam::KeyFrameImageInfo& info) {
    const Eigen::Matrix3d camera_R_imu = imuToCamera.rotation.toRotationMatrix();
    const Eigen::Matrix3d world_R_imu = keyFramePose.rotation.toRotationMatrix();
    const Eigen::Vector3d omega = gyroscope - state.gyroscopeBias;  // IMU coordinates
    const Eigen::Vector3d lever =
        -(camera_R_imu.transpose() * imuToCamera.translation);  // camera centre, IMU coordinates
    const Eigen::Vector3d velocity = world_R_imu.transpose() * state.velocity + omega.cross(lever);
    info.angularVelocity = camera_R_imu * omega;
    info.velocity = camera_R_imu * velocity;
}

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::build(
    int& nextMapPointId, const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher) {
    return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, parameters, vio, debugPublisher);
}

}  // namespace aft
