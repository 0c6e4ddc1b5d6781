// Stereo initialisation: the reference rule (19 against 20 points), the
// correspondence rule (2 against 3), the done rule, which tracks count, the
// solved pose anchored at the reference frame's current pose, and giving up
// so that the visual update takes over.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "common/error_text.hpp"
#include "common/rendered_rig.hpp"
#include "odometry/init/ekf_init.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EkfInit;

Eigen::Vector4d wxyz(const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }

// A filter pose as the filter keeps it: world_p_imu and imu_q_world.
struct FilterPose {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);

    Eigen::Matrix4d world_T_imu() const { return util::poseMatrix(position, orientation); }
    static FilterPose from(const Eigen::Matrix4d& world_T_imu) {
        FilterPose p;
        p.position = world_T_imu.topRightCorner<3, 1>();
        const Eigen::Matrix3d imu_R_world = world_T_imu.topLeftCorner<3, 3>().transpose();
        p.orientation = wxyz(Eigen::Quaterniond(imu_R_world));
        return p;
    }
};

// The filter operations stereo initialisation uses, over a current pose and
// trail poses; the two updates are recorded, everything else is inert.
class RecordingFilter : public odometry::EKF {
public:
    struct Update {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        double positionVariance = 0;
        double orientationVariance = 0;
        int positionIndex = -2;
        int orientationIndex = -2;
    };

    FilterPose current;
    std::vector<FilterPose> trail;
    std::vector<Update> updates;

    Eigen::Vector3d position() const override { return current.position; }
    Eigen::Vector4d orientation() const override { return current.orientation; }
    Eigen::Vector3d trailPosition(int i) const override { return i < 0 ? current.position : trail.at(i).position; }
    Eigen::Vector4d trailOrientation(int i) const override {
        return i < 0 ? current.orientation : trail.at(i).orientation;
    }
    void positionUpdateIsotropic(const Eigen::Vector3d& p, double variance, int trailIndex) override {
        updates.emplace_back();
        updates.back().position = p;
        updates.back().positionVariance = variance;
        updates.back().positionIndex = trailIndex;
    }
    void orientationUpdate(const Eigen::Vector4d& q, double variance, int trailIndex) override {
        updates.back().orientation = q;
        updates.back().orientationVariance = variance;
        updates.back().orientationIndex = trailIndex;
    }

    // Inert.
    void initialize(const Eigen::Vector3d&, const Eigen::Vector4d&, const Eigen::Vector3d&, bool, double) override {}
    void initializePose(const Eigen::Vector3d&, const Eigen::Vector4d&, bool) override {}
    void predict(double, const Eigen::Vector3d&, const Eigen::Vector3d&) override {}
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d gyroBias() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d accBias() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d magnetometerBias() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d accTransform() const override { return Eigen::Vector3d::Ones(); }
    Eigen::Vector3d gyroBiasVariance() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d accBiasVariance() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d magnetometerBiasVariance() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector3d accTransformVariance() const override { return Eigen::Vector3d::Zero(); }
    Eigen::Matrix3d positionCovariance() const override { return Eigen::Matrix3d::Zero(); }
    Eigen::Matrix3d velocityCovariance() const override { return Eigen::Matrix3d::Zero(); }
    int camPoseCount() const override { return static_cast<int>(trail.size()); }
    double trailTime(int) const override { return 0; }
    double speed() const override { return 0; }
    double horizontalSpeed() const override { return 0; }
    odometry::GateResult chiSquaredTest(const VectorRef&, const MatrixRef&, const MatrixRef&) override {
        return odometry::GATE_ACCEPTED;
    }
    void update(const VectorRef&, const MatrixRef&, const MatrixRef&) override {}
    void updateWithResidual(const VectorRef&, const MatrixRef&, const MatrixRef&) override {}
    void magnetometerUpdate(const Eigen::Vector3d&, double, double, int) override {}
    void headingUpdateAtPose(float, double, int) override {}
    void headingUpdate(double, const Eigen::Vector3d&, double, int, double, bool) override {}
    void velocityUpdate(const Eigen::Vector3d&, const Eigen::Matrix3d&) override {}
    void speedUpdate(double, double) override {}
    void horizontalSpeedUpdate(double, double) override {}
    void zeroVelocityUpdate(double) override {}
    void startupZeroVelocityUpdate() override {}
    void gyroBiasUpdate(const Eigen::Vector3d&, double) override {}
    void positionUpdate(const Eigen::Vector3d&, const Eigen::Matrix3d&, int) override {}
    void horizontalPositionUpdate(const Eigen::Vector2d&, const Eigen::Matrix2d&, int) override {}
    void altitudeUpdate(float, double, int) override {}
    void verticalVelocityUpdate(float, double) override {}
    void poseTrailUpdate(const std::vector<TrailPoseMeasurement>&, double, bool) override {}
    void relativePoseTrailUpdate(const std::vector<TrailPoseMeasurement>&, double, bool) override {}
    void inertialState(Eigen::VectorXd&, Eigen::MatrixXd&) const override {}
    void setInertialState(const Eigen::VectorXd&, const Eigen::MatrixXd&) override {}
    double timeShift() const override { return 0; }
    void translateTo(const Eigen::Vector3d&) override {}
    void transformToPose(const Eigen::Vector3d&, const Eigen::Vector4d&, int) override {}
    odometry::GateResult isotropicChiSquaredTest(
        const MatrixRef&, const VectorRef&, const VectorRef&, double, double) override {
        return odometry::GATE_ACCEPTED;
    }
    void isotropicUpdate(const MatrixRef&, const VectorRef&, const VectorRef&, double) override {}
    void augmentPoseTrail(int) override {}
    void dropLastTrailPose() override {}
    Eigen::Vector3d point(int) const override { return Eigen::Vector3d::Zero(); }
    void resetPoint(int, const Eigen::Vector3d&) override {}
    int pointIndex(int) const override { return -1; }
    void conditionOnLastPose() override {}
    void clearBiasCovariance() override {}
    void normalizeOrientation(bool) override {}
    void setTime(double) override {}
    bool isPositiveSemiDefinite() const override { return true; }
    void symmetrizeCovariance() override {}
    void setState(const Eigen::VectorXd&) override {}
    void setCovariance(const Eigen::MatrixXd&) override {}
    bool currentTime(double& t) const override {
        t = 0;
        return true;
    }
    int trailTimeStampCount() const override { return static_cast<int>(trail.size()) + 1; }
    const Eigen::VectorXd& state() const override { return empty_; }
    Eigen::MatrixXd covarianceCopy() const override { return Eigen::MatrixXd(); }
    const Eigen::MatrixXd& covariance() const override { return emptyMatrix_; }
    Eigen::MatrixXd trailShiftMatrix() const override { return Eigen::MatrixXd(); }
    Eigen::MatrixXd inertialTransitionMatrix() const override { return Eigen::MatrixXd(); }
    std::string debugString() const override { return ""; }
    int stateSize() const override { return 0; }
    void setStationary(bool) override {}
    bool isStationary() const override { return false; }
    const odometry::EKFStateIndex& stateIndex() const override { return index_; }

private:
    Eigen::VectorXd empty_;
    Eigen::MatrixXd emptyMatrix_;
    odometry::EKFStateIndex index_;
};

// A stereo rig (camera 0 off the IMU origin) before a cloud of points; each
// frame writes what camera 0 sees of the chosen points into the newest track
// store entry, runs stereo initialisation and pushes the frame into the store
// and the filter's trail, as the back end does.
class EkfInitTest : public ::testing::Test {
protected:
    EkfInitTest() {
        rig_.imu_p_camera = {Eigen::Vector3d(0.05, -0.02, 0.01), Eigen::Vector3d(0.16, -0.02, 0.01)};
        referencePose_.position = Eigen::Vector3d(1, 2, 0.5);
        referencePose_.orientation =
            wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())));
        // Points 3 to 8 m before camera 0 at the reference pose.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(-1, 1);
        std::uniform_real_distribution<double> depth(3, 8);
        const Eigen::Matrix4d world_T_camera = referencePose_.world_T_imu() * K().inverse();
        for (int i = 0; i < 60; ++i) {
            const double z = depth(rng);
            const double x = u(rng) * 0.6 * z;
            const double y = u(rng) * 0.4 * z;
            const Eigen::Vector3d camera_p(x, y, z);
            points_.push_back((world_T_camera * camera_p.homogeneous()).head<3>());
        }
    }

    EkfInit& init() {
        if (!init_) init_ = EkfInit::build(parameters_);
        return *init_;
    }

    Eigen::Matrix4d K() const { return rig_.imuToCamera(0); }

    // The frame seen from `truth`; `tracks` lists the point indices (track id
    // = index + 1) observed in camera 0 with a stereo point. Returns what
    // initialize returned.
    // `secondCameraOnly` tracks are seen only by camera 1, `notSeen` ones are
    // listed as features without an observation in this frame.
    bool frame(const FilterPose& truth, const std::vector<int>& tracks, const std::vector<int>& secondCameraOnly = {},
        const std::vector<int>& notSeen = {}) {
        if (!store_) store_ = odometry::TrackStore::build(parameters_);
        if (!maker_) maker_ = std::make_unique<test::FrameSetMaker>(rig_, parameters_);
        const cv::Mat blank(rig_.height, rig_.width, CV_8UC1, cv::Scalar(0));
        std::vector<cv::Mat> images(rig_.imu_p_camera.size(), blank);
        auto frameSet = maker_->make(images, 0.1 * frameNumber_, frameNumber_);
        tracker::FrameSet::FrameList vio;
        frameSet->getVioFrames(vio);

        store_->setNewestFrame(frameNumber_, 0.1 * frameNumber_, 0.1 * frameNumber_);
        odometry::TrackStore::ObservationMap& observations = store_->observationsAt(0);
        observations.clear();
        std::vector<tracker::Feature> features;
        const Eigen::Matrix4d camera_T_world = K() * truth.world_T_imu().inverse();
        const auto observe = [&](int track, int camera) {
            const Eigen::Vector3d p = (camera_T_world * points_.at(track).homogeneous()).head<3>();
            odometry::TrackObservation o;
            o.views[0].pixel = rig_.focal * p.head<2>() / p.z() + Eigen::Vector2d(rig_.width / 2.0, rig_.height / 2.0);
            o.cameraIndex[0] = camera;
            o.cameraIndex[1] = 1 - camera;
            if (viewsOnly_) {
                // As stored without the stereo geometry: the two views'
                // normalised points, no stereo point.
                const Eigen::Vector3d p1 =
                    (rig_.imuToCamera(1 - camera) * truth.world_T_imu().inverse() * points_.at(track).homogeneous())
                        .head<3>();
                o.views[0].point = p.head<2>() / p.z();
                o.views[1].point = p1.head<2>() / p1.z();
            } else {
                o.stereoPoint = Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z());
                o.hasStereoPoint = true;
            }
            observations[track + 1] = o;
            tracker::Feature f;
            f.id = track + 1;
            features.push_back(f);
        };
        for (int track : tracks) observe(track, 0);
        for (int track : secondCameraOnly) observe(track, 1);
        for (int track : notSeen) {
            tracker::Feature f;
            f.id = track + 1;
            features.push_back(f);
        }

        odometry::EKF& filter = real_ ? *real_ : filter_;
        const bool result = init().initialize(filter, *store_, *vio.at(0)->camera, features, vio, *frameSet);
        const int dropped = store_->pushFrame(frameNumber_, 0.1 * frameNumber_, 0.1 * frameNumber_);
        if (real_) {
            real_->augmentPoseTrail(dropped - 1);
        } else {
            filter_.trail.insert(filter_.trail.begin(), filter_.current);
        }
        ++frameNumber_;
        return result;
    }

    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    }

    // A pose near the reference one.
    FilterPose moved(double dx, double yaw) const {
        const Eigen::Matrix4d step = util::poseMatrix(Eigen::Vector3d(dx, 0.02, -0.01),
            wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()))));
        return FilterPose::from(referencePose_.world_T_imu() * step);
    }

    odometry::Parameters parameters_;
    test::PinholeRig rig_;
    std::unique_ptr<test::FrameSetMaker> maker_;
    std::unique_ptr<odometry::TrackStore> store_;
    std::unique_ptr<EkfInit> init_;
    RecordingFilter filter_;
    odometry::EKF* real_ = nullptr;  // used instead of filter_ when set
    FilterPose referencePose_;
    std::vector<Eigen::Vector3d> points_;
    int frameNumber_ = 10;
    bool viewsOnly_ = false;  // observations without stored stereo points
};

// The initialiser's own switch turns it off; the visual update's stereo
// geometry switch does not.
TEST_F(EkfInitTest, FactorySwitches) {
    for (const bool stereoGeometry : {true, false}) {
        parameters_ = odometry::Parameters();
        parameters_.odometry.useStereoTrackGeometry = stereoGeometry;
        EXPECT_NE(EkfInit::build(parameters_), nullptr);
        parameters_.tracker.useStereo = false;
        EXPECT_EQ(test::errorText([&] { EkfInit::build(parameters_); }),
            "Quorvane error: EkfInit requires useStereo: the stereo initialiser (`useStereoInitializer: true`) needs "
            "`useStereo: true`");
        parameters_.odometry.useStereoInitializer = false;
        EXPECT_EQ(EkfInit::build(parameters_), nullptr);
    }
}

// Without the visual update's stereo geometry the track store keeps no stereo
// points; the initialiser triangulates the newest observations' two views
// and solves the same pose.
TEST_F(EkfInitTest, WithoutStoredStereoPointsTheViewsAreTriangulated) {
    parameters_.odometry.useStereoTrackGeometry = false;
    viewsOnly_ = true;
    filter_.current = referencePose_;
    EXPECT_FALSE(frame(referencePose_, range(0, 40)));  // the reference
    filter_.current = moved(0.1, 0.0);
    const FilterPose truth = moved(0.15, 0.05);
    ASSERT_TRUE(frame(truth, range(0, 40)));
    ASSERT_EQ(filter_.updates.size(), 1u);
    EXPECT_LT((filter_.updates[0].position - truth.position).norm(), 1e-6);
    EXPECT_TRUE(
        util::rotationMatrix(filter_.updates[0].orientation).isApprox(util::rotationMatrix(truth.orientation), 1e-6));
}

// The solved pose is measured relative to the reference frame as the filter
// places it now: when the filter has moved the whole trail by a rigid change
// G since the reference was taken, the measurement is G applied to the true
// pose. With the filter consistent (G = I) it is the true pose itself.
TEST_F(EkfInitTest, SolvedPoseIsAnchoredAtTheReferenceFramesCurrentPose) {
    const Eigen::Matrix4d G = util::poseMatrix(
        Eigen::Vector3d(0.4, -0.3, 0.2), wxyz(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()))));
    for (const Eigen::Matrix4d& change : {Eigen::Matrix4d(Eigen::Matrix4d::Identity()), G}) {
        init_.reset();
        store_.reset();
        filter_.trail.clear();
        filter_.updates.clear();
        filter_.current = referencePose_;
        EXPECT_FALSE(frame(referencePose_, range(0, 40)));  // the reference
        EXPECT_TRUE(filter_.updates.empty());

        filter_.trail.at(0) = FilterPose::from(change * referencePose_.world_T_imu());
        filter_.current = FilterPose::from(change * moved(0.1, 0.0).world_T_imu());  // the prior is off
        const FilterPose truth = moved(0.15, 0.05);
        ASSERT_TRUE(frame(truth, range(0, 40)));
        ASSERT_EQ(filter_.updates.size(), 1u);
        const RecordingFilter::Update& u = filter_.updates[0];
        const FilterPose expected = FilterPose::from(change * truth.world_T_imu());
        EXPECT_LT((u.position - expected.position).norm(), 1e-6);
        EXPECT_TRUE(util::rotationMatrix(u.orientation).isApprox(util::rotationMatrix(expected.orientation), 1e-6));
        EXPECT_NEAR(u.orientation.norm(), 1.0, 1e-12);
        EXPECT_EQ(u.positionVariance, 1e-6);
        EXPECT_EQ(u.orientationVariance, 1e-6);
        EXPECT_EQ(u.positionIndex, -1);
        EXPECT_EQ(u.orientationIndex, -1);
    }
}

TEST_F(EkfInitTest, NineteenStereoPointsNeverMakeAReference) {
    parameters_.odometry.stereoInitializerMaxFrames = 0;  // never give up, as without the bound
    filter_.current = referencePose_;
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(frame(referencePose_, range(0, 19)));
    EXPECT_FALSE(init().isDone());
    EXPECT_TRUE(filter_.updates.empty());
    EXPECT_FALSE(frame(referencePose_, range(0, 20)));  // the reference
    EXPECT_TRUE(frame(referencePose_, range(0, 20)));
    EXPECT_EQ(filter_.updates.size(), 1u);
}

// A scene that never shows 20 stereo points gives up after
// stereoInitializerMaxFrames frames; the call that gives up returns true and
// the back end runs the visual update from that frame on.
TEST_F(EkfInitTest, GivesUpAfterTheFrameBound) {
    parameters_.odometry.stereoInitializerMaxFrames = 5;
    filter_.current = referencePose_;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(frame(referencePose_, range(0, 19)));
    EXPECT_FALSE(init().isDone());
    EXPECT_FALSE(init().hasGivenUp());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(frame(referencePose_, range(0, 19)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Stereo initialisation gave up after 5 frames; continuing with the visual update.\n");
    EXPECT_TRUE(init().isDone());
    EXPECT_TRUE(init().hasGivenUp());
    EXPECT_TRUE(frame(referencePose_, range(0, 40)));
    EXPECT_TRUE(filter_.updates.empty());
}

TEST_F(EkfInitTest, NoOverlappingCamerasGivesUpAtOnce) {
    rig_ = test::PinholeRig::mono();
    EXPECT_TRUE(frame(referencePose_, range(0, 40)));
    EXPECT_TRUE(init().isDone());
    EXPECT_TRUE(init().hasGivenUp());
}

// Two correspondences drop the reference and the success count; three are
// enough to try the estimator (which, asking for 10 inliers, fails and keeps
// the reference).
TEST_F(EkfInitTest, TwoCorrespondencesDropTheReferenceThreeDoNot) {
    filter_.current = referencePose_;
    ASSERT_FALSE(frame(referencePose_, range(0, 30)));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(frame(referencePose_, range(0, 30)));
    // Tracks 30 to 39 are not reference points.
    EXPECT_FALSE(frame(referencePose_, {0, 1, 30, 31, 32, 33}));
    EXPECT_FALSE(frame(referencePose_, range(0, 30)));  // a new reference, not a solve
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(frame(referencePose_, range(0, 30)));
    EXPECT_FALSE(init().isDone()) << "the count restarted";
    EXPECT_FALSE(frame(referencePose_, {0, 1, 2}));  // tried and failed: reference kept
    EXPECT_TRUE(frame(referencePose_, range(0, 30)));
    EXPECT_TRUE(init().isDone());
}

// Only camera-0 observations of the newest frame count: a track seen there
// only in camera 1, or last seen in the previous frame, gives none.
TEST_F(EkfInitTest, OnlyNewestCameraZeroObservationsCorrespond) {
    filter_.current = referencePose_;
    ASSERT_FALSE(frame(referencePose_, range(0, 30)));
    ASSERT_TRUE(frame(referencePose_, range(0, 30)));
    // Frame k: tracks 0 to 19 seen; frame k + 1: 0 and 1 in camera 0, 2 to 9
    // in camera 1 only, 10 to 19 not at all (their newest observation is in
    // the previous frame).
    ASSERT_TRUE(frame(referencePose_, range(0, 20)));
    EXPECT_FALSE(frame(referencePose_, {0, 1}, range(2, 10), range(10, 20)));
    EXPECT_FALSE(frame(referencePose_, range(0, 30)));  // the reference had been dropped
}

TEST_F(EkfInitTest, DoneAfterHalfTheTrailLength) {
    for (int trailLength : {20, 21}) {
        parameters_.odometry.cameraTrailLength = trailLength;
        init_.reset();
        store_.reset();
        filter_.trail.clear();
        filter_.current = referencePose_;
        ASSERT_FALSE(frame(referencePose_, range(0, 30)));
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(frame(moved(0.01 * i, 0), range(0, 30)));
        EXPECT_FALSE(init().isDone());
        ASSERT_TRUE(frame(moved(0.1, 0), range(0, 30)));
        EXPECT_TRUE(init().isDone()) << trailLength;
        EXPECT_FALSE(init().hasGivenUp());
    }
}

// Losing the reference frame from the track store drops the reference but
// keeps the success count.
TEST_F(EkfInitTest, ReferenceFrameLeavingTheStoreKeepsTheCount) {
    filter_.current = referencePose_;
    ASSERT_FALSE(frame(referencePose_, range(0, 30)));
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(frame(referencePose_, range(0, 30)));
    // Drop the reference frame from the store.
    const int index = store_->findFrameIndex(10);
    ASSERT_GT(index, 0);
    store_->removeFrameAt(index);
    EXPECT_FALSE(frame(referencePose_, range(0, 30)));
    EXPECT_FALSE(frame(referencePose_, range(0, 30)));  // a new reference
    EXPECT_TRUE(frame(referencePose_, range(0, 30)));
    EXPECT_TRUE(init().isDone());
}

// With the filter itself: the rig rests at the reference pose while the
// filter's current pose drifts under a biased IMU; the stereo update takes it
// back to the rest pose, which the reference frame's trail pose still holds.
TEST_F(EkfInitTest, PullsTheFilterBackToTheSolvedPose) {
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(parameters_);
    real_ = ekf.get();
    const Eigen::Vector3d g(0, 0, parameters_.odometry.gravityMagnitude);
    const Eigen::Vector3d atRest = util::rotationMatrix(referencePose_.orientation) * g;
    ekf->initializePose(referencePose_.position, referencePose_.orientation, false);
    ekf->predict(1.0, Eigen::Vector3d::Zero(), atRest);
    EXPECT_FALSE(frame(referencePose_, range(0, 40)));  // the reference, now trail slot 0

    for (int i = 1; i <= 10; ++i)
        ekf->predict(1.0 + 0.01 * i, Eigen::Vector3d(0, 0.2, 0), atRest + Eigen::Vector3d(1, 0, 0));
    const auto positionError = [&] { return (ekf->position() - referencePose_.position).norm(); };
    const auto angleError = [&] {
        const Eigen::Matrix3d R = util::rotationMatrix(ekf->orientation().normalized()) *
            util::rotationMatrix(referencePose_.orientation).transpose();
        return Eigen::AngleAxisd(R).angle();
    };
    ASSERT_GT(positionError(), 2e-3);
    ASSERT_GT(angleError(), 0.015);
    EXPECT_TRUE(frame(referencePose_, range(0, 40)));
    EXPECT_LT(positionError(), 2e-4);
    EXPECT_LT(angleError(), 3e-3);  // the measurement deviation is about 2 mrad
    EXPECT_LT((ekf->trailPosition(1) - referencePose_.position).norm(), 1e-6) << "the reference slot moved";
}

}  // namespace
