// The EKF session: the order of its per-sample work, initialisation outputs,
// re-creation, outputs for a time, the point cloud, the status text and the
// queries, and outputs in SLAM coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "common/error_text.hpp"
#include "common/recording_filter.hpp"
#include "odometry/session/session_impl.hpp"
#include "session_probe.hpp"
#include "util/pose_matrix.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::Output;
using odometry::Parameters;
using odometry::SessionImpl;
using odometry::SessionProbe;
using odometry::SyncedSample;

// World-to-IMU quaternion (w, x, y, z) of an IMU turned by `angle` about z.
Eigen::Vector4d yawed(double angle) { return Eigen::Vector4d(std::cos(angle / 2), 0, 0, -std::sin(angle / 2)); }

// A barometer calibration that only records what it is given. resets counts reset calls, and
// references keeps each reference altitude in call order, so hasReference turns true after the
// first addReferenceAltitude. The other three arguments of that call are dropped.
class FakeBarometer : public odometry::BarometerCalibration {
public:
    void reset() override { ++resets; }
    void addReferenceAltitude(double altitude, double, double, int) override { references.push_back(altitude); }
    bool hasReference() const override { return !references.empty(); }

    int resets = 0;
    std::vector<double> references;
};

// A take-off initialiser that only provides a provisional global pose.
class FakeTakeOff : public odometry::TakeOffInit {
public:
    // isReady stays false, so this initialiser never reports itself finished. The only pose the
    // session can get from it is the provisional one from initializingPose.
    bool isReady() const override { return false; }
    bool hasOrientation() const override { return true; }
    bool hasPosition() const override { return true; }
    void addImu(double, const Eigen::Vector3d&, const Eigen::Vector3d&) override {}
    void process(double, std::shared_ptr<tracker::FrameSet>) override {}
    void addPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&, const Eigen::Matrix3d&) override {}
    void addPosition(double, const Eigen::Vector3d&, const Eigen::Matrix3d&) override {}
    void addHeading(const odometry::HeadingSample&) override {}
    void addMagnetometer(double, const Eigen::Vector3d&, double) override {}
    Result result() const override { return Result(); }
    // Always yields the same provisional pose and returns true: position (1, 2, 3), an IMU yawed
    // by 0.5 rad, and position covariance 4·I. InitialisationOutputIsTrackingWithFullQuality
    // compares the output against exactly these values.
    bool initializingPose(
        Eigen::Vector3d& position, Eigen::Vector4d& orientation, Eigen::Matrix3d& covariance) const override {
        position = Eigen::Vector3d(1, 2, 3);
        orientation = yawed(0.5);
        covariance = Eigen::Matrix3d::Identity() * 4;
        return true;
    }
    void setVisualizer(odometry::DebugPublisher*) override {}
};

// Owns the session under test and what it is built around. The session gets a pointer to
// barometer, and the filter factory captures this, so the fixture must outlive the session it
// builds.
struct SessionFixture {
    Parameters parameters;
    std::vector<std::string> log;
    // Points at the filter the factory made last. The factory resets it whenever the session asks
    // for a new filter, so it follows the newest one.
    test::RecordingFilter* filter = nullptr;
    FakeBarometer barometer;
    std::unique_ptr<SessionImpl> session;

    // A probe holds a reference to *session, so it is made again on each call instead of being
    // stored. A probe made before session is replaced would still refer to the old object.
    SessionProbe probe() { return SessionProbe(*session); }

    explicit SessionFixture(const Parameters& p = Parameters()) : parameters(p) { build(); }

    void build() {
        // The context is made here and moved into the session. The factory hands every filter the
        // same log, so all filter calls, from any filter the session creates, land in one ordered
        // list of names.
        auto context = std::make_unique<odometry::SessionContext>(parameters, nullptr);
        session = std::make_unique<SessionImpl>(
            std::move(context), &barometer, [this](const Parameters& p) -> std::unique_ptr<odometry::EKF> {
                auto f = std::make_unique<test::RecordingFilter>(p, log);
                filter = f.get();
                return f;
            });
    }

    // Gyroscope and accelerometer share the time t, and the accelerometer reads 9.819 along z with
    // nothing on x and y, so the IMU looks level and at rest.
    static SyncedSample imuSample(double t) {
        SyncedSample s;
        s.imu.time = t;
        s.imu.accelerometerTime = t;
        s.imu.accelerometer = Eigen::Vector3d(0, 0, 9.819);
        return s;
    }

    // Samples every 10 ms from t0 to t1, the last one with an empty frame set
    // and a pose with orientation, which initialises the session globally.
    void initialize(double t0 = 0, double t1 = 0.2) {
        // The number of 10 ms steps, rounded. With the defaults (0, 0.2) it is 20, so the loop
        // sends 21 samples at 0, 0.01, …, 0.2. Rounding keeps a quotient that falls just short of
        // a whole number from losing the last step.
        const int n = static_cast<int>(std::lround((t1 - t0) / 0.01));
        for (int k = 0; k <= n; ++k) {
            SyncedSample s = imuSample(t0 + k * 0.01);
            odometry::BackEnd::PoseList poses;
            if (k == n) {
                s.frameSet = std::make_shared<tracker::FrameSet>();
                slam::PoseSample pose;
                pose.time = s.imu.time;
                pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
                pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
                poses.push_back(pose);
            }
            Output out;
            session->process(s, poses, {}, out);
        }
        // A failed assertion here returns only from this helper. Google Test still records it as a
        // fatal failure of the calling test.
        ASSERT_TRUE(session->isInitialized());
    }

    // Returns only the process result. The output is thrown away and no GNSS converter is passed.
    odometry::BackEnd::ProcessResult process(const SyncedSample& s, const odometry::BackEnd::PoseList& poses = {}) {
        Output out;
        return session->process(s, poses, {}, out);
    }

    // Grows the trail by a frame at time t with the filter at the given pose
    // (frame time = t, frame id = id).
    void addTrailFrame(int id, double t, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
        // The filter's current pose is set before the store is touched, so the new trail entry
        // gets that pose. The store's newest frame is then set and pushed with the same id and
        // times, and pushFrame's returned value less one goes to augmentPoseTrail.
        setPose(t, position, orientation);
        probe().trackStore().setNewestFrame(id, t, t);
        const int dropped = probe().trackStore().pushFrame(id, t, t);
        probe().ekf().augmentPoseTrail(dropped - 1);
    }

    void setPose(double t, const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
        // Edits a copy of the whole state: position in elements 0–2 and the orientation quaternion
        // in elements 6–9. Velocity and everything else stay as they were. The filter's time is
        // then set to t.
        Eigen::VectorXd x = probe().ekf().state();
        x.segment<3>(0) = position;
        x.segment<4>(6) = orientation;
        probe().ekf().setState(x);
        probe().ekf().setTime(t);
    }
};

// ---- The order of the work on a sample ----

TEST(SessionProcess, TheStepsRunInTheirOrder) {
    Parameters p;
    p.imuForward = Eigen::Vector3d(1, 0, 0);
    p.odometry.imuStationarityDetection = true;
    p.odometry.limitHorizontalSpeed = true;
    p.odometry.horizontalSpeedLimit = -1;          // the limit update on every sample
    p.odometry.conditionOnLastPoseInterval = 0.5;  // conditioned at 0.2 s, again at 0.75 s
    SessionFixture f(p);
    f.initialize();

    // One sample at 0.75 s carries a magnetometer reading, a heading, a speed, an altitude and a
    // pose, so each of these updates can run in a single process call.
    SyncedSample s = SessionFixture::imuSample(0.75);
    odometry::CalibratedMagnetometerSample magnetometer;
    magnetometer.time = 0.75;
    magnetometer.magneticField = Eigen::Vector3d(0, 20, -40);
    s.calibratedMagnetometer = magnetometer;
    s.heading = odometry::HeadingSample{0.75, 90.0f};  // the forward axis points east
    s.speed = odometry::SpeedSample{0.75, 0.0, 0.0};
    odometry::AltitudeSample altitude;
    altitude.time = 0.75;
    altitude.altitude = 0.5f;
    s.calibratedAltitude = altitude;
    slam::PoseSample pose;
    pose.time = 0.75;
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;

    // Without a velocity the start-up zero-velocity update still runs.
    f.log.clear();
    // The expected list fixes the order. The pose's position and orientation updates come before
    // the prediction. The sensor updates come after it, and conditioning comes last: 0.75 s is
    // 0.55 s after the conditioning at 0.2 s, which is past the 0.5 s interval.
    f.process(s, {pose});
    const std::vector<std::string> expected = {"positionUpdate", "orientationUpdate", "predict",
        "normalizeOrientation(current)", "magnetometerUpdate", "headingUpdateAtPose", "speedUpdate",
        "setStationary(false)", "startupZeroVelocityUpdate", "horizontalSpeedUpdate", "altitudeUpdate",
        "conditionOnLastPose"};
    EXPECT_EQ(f.log, expected);

    // A velocity update ends the start-up phase.
    s = SessionFixture::imuSample(0.76);
    odometry::VelocitySample velocity;
    velocity.time = 0.76;
    velocity.velocityCovariance = Eigen::Matrix3d::Identity();
    s.velocity = velocity;
    f.log.clear();
    f.process(s);
    // From this sample on, the start-up zero-velocity update no longer appears. With no other
    // sensor data, only prediction, normalisation, the stationarity flag and the speed limit
    // remain, as the following sample shows.
    EXPECT_EQ(f.log,
        (std::vector<std::string>{"predict", "normalizeOrientation(current)", "velocityUpdate", "setStationary(false)",
            "horizontalSpeedUpdate"}));
    f.log.clear();
    f.process(SessionFixture::imuSample(0.77));
    EXPECT_EQ(f.log,
        (std::vector<std::string>{
            "predict", "normalizeOrientation(current)", "setStationary(false)", "horizontalSpeedUpdate"}));
}

TEST(SessionProcess, LargeAccGyroTimeDifferenceWarnsEveryTime) {
    SessionFixture f;
    f.initialize();
    struct Case {
        double gyroscopeTime, accelerometerTime;
        bool warns;
    };
    // 0.05 − 0.025 is exactly the double 0.025; the samples need not be in
    // order for the check, which comes before the prediction.
    const Case cases[] = {{0.05, 0.025, false}, {0.3, 0.3 - 0.0251, true}, {0.31, 0.34, true}, {0.32, 0.3, false}};
    for (const Case& c : cases) {
        SyncedSample s = SessionFixture::imuSample(c.gyroscopeTime);
        s.imu.accelerometerTime = c.accelerometerTime;
        // Standard error is captured around one process call, so each case's warning is checked on
        // its own. The expected text prints the gap to three decimals, e.g. "0.030" for the third
        // case.
        testing::internal::CaptureStderr();
        f.process(s);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string warning = "Quorvane WARN: Large acc-gyro timestamp difference: " +
            util::format("%.3f", std::abs(c.gyroscopeTime - c.accelerometerTime));
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << c.gyroscopeTime << ": " << err;
    }
}

TEST(SessionProcess, SpeedVarianceIsTheBaseTimesTheSampleValueWhenPositive) {
    SessionFixture f;
    f.initialize();
    const double base = 0.1 * 0.1;  // speedNoiseStd²
    struct Case {
        double value;
        double variance;
    };
    // The expected variance is the base when the sample value is zero or negative, and the base
    // times the value when it is positive. For example, value 2 gives 2 · 0.01 = 0.02.
    const Case cases[] = {{0.0, base}, {2.0, 2 * base}, {-1.0, base}};
    double t = 1.0;
    for (const Case& c : cases) {
        SyncedSample s = SessionFixture::imuSample(t);
        s.speed = odometry::SpeedSample{t, 1.0, c.value};
        f.process(s);
        EXPECT_DOUBLE_EQ(f.filter->lastSpeedVariance, c.variance) << c.value;
        t += 1.5;  // past the noise's reference interval
    }
}

TEST(SessionProcess, VelocityWaitsForTheGlobalInitialisation) {
    SessionFixture f;
    // No pose: the initialiser has no yaw source, the filter is initialised
    // but the session is not, and the same sample goes on to the updates.
    for (int k = 0; k <= 20; ++k) {
        SyncedSample s = SessionFixture::imuSample(k * 0.01);
        if (k == 20) s.frameSet = std::make_shared<tracker::FrameSet>();
        odometry::VelocitySample velocity;
        velocity.time = s.imu.time;
        velocity.velocityCovariance = Eigen::Matrix3d::Identity();
        s.velocity = velocity;
        f.log.clear();
        f.process(s);
        if (k < 20) {
            EXPECT_TRUE(f.log.empty()) << k << ": nothing before the initialiser has a result";
        }
    }
    ASSERT_FALSE(f.log.empty());
    // At the last sample the filter is placed and predicted. The session stays uninitialised
    // because it has no global yaw, so the velocity update is held back and the start-up
    // zero-velocity update runs once in its place.
    EXPECT_EQ(f.log[0], "initializePose");
    EXPECT_EQ(f.log[1], "predict");
    EXPECT_FALSE(f.session->isInitialized());
    EXPECT_FALSE(f.session->isInitializing());
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "velocityUpdate"), 0);
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "startupZeroVelocityUpdate"), 1);
}

// The initialiser in take-off mode with a provisional global pose.
void useTakeOff(SessionFixture& f) {
    // The session must already exist, because the context is reached through the probe. The
    // context's initialiser is replaced by one whose take-off part is FakeTakeOff.
    f.parameters.odometry.takeOffMode = true;
    f.probe().context().vioInit = odometry::VioInit::build(f.parameters, std::nullopt, std::nullopt, true, false,
        [](const Parameters&, bool) { return std::make_unique<FakeTakeOff>(); });
}

TEST(SessionProcess, InitialisationOutputIsTrackingWithFullQuality) {
    SessionFixture f;
    useTakeOff(f);
    SyncedSample s = SessionFixture::imuSample(0.1);
    Output out;
    // Without a frame set there is no output, even though the take-off initialiser already has a
    // pose.
    EXPECT_EQ(f.session->process(s, {}, {}, out), odometry::BackEnd::NO_OUTPUT) << "no frame, no output";

    s.frameSet = std::make_shared<tracker::FrameSet>();
    s.frameSet->tag = 17;
    const util::GnssConverter gnss = util::GnssConverter::horizontalOnly({60.0, 25.0, 10.0});
    // With a frame set, the output is FakeTakeOff's pose stamped with the frame's tag 17. It has
    // tracking status and quality 1, and the GNSS converter passed in makes it a global output.
    // The filter's log stays empty.
    EXPECT_EQ(f.session->process(s, {}, gnss, out), odometry::BackEnd::OUTPUT);
    EXPECT_EQ(out.status, odometry::STATUS_TRACKING);
    EXPECT_EQ(out.trackingQuality, 1.0f);
    EXPECT_EQ(out.tag, 17);
    EXPECT_EQ(out.position(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(out.orientation(), yawed(0.5));
    EXPECT_EQ(out.positionCovariance(), Eigen::Matrix3d::Identity() * 4);
    EXPECT_EQ(out.velocityCovariance(), Eigen::Matrix3d::Identity() * 0.01);
    EXPECT_TRUE(out.globalOutputReady);
    EXPECT_TRUE(out.gnssConverter.has_value());
    EXPECT_TRUE(f.log.empty()) << "the filter is not touched";

    // A second fixture with outputDuringInitialization turned off after the session was built
    // gives no output for the same frame sample.
    SessionFixture g;
    useTakeOff(g);
    g.parameters.odometry.outputDuringInitialization = false;
    Output none;
    EXPECT_EQ(g.session->process(s, {}, {}, none), odometry::BackEnd::NO_OUTPUT);
}

// A pose the user gave (with its velocity) starts the filter with the user
// pose's position deviation; the velocity keeps the filter's own initial
// deviation.
TEST(SessionProcess, AUserPoseSetsThePositionDeviation) {
    const Parameters p;
    SessionFixture f(p);
    odometry::BackEnd::InitialPose pose;
    pose.position = Eigen::Vector3d(1, 2, 3);
    pose.velocity = Eigen::Vector3d(0.5, 0, 0);
    f.session->setInitialPose(pose);
    // Samples with frame sets every 10 ms until the session reports itself initialised, with at
    // most 11 samples.
    for (int k = 0; k <= 10 && !f.session->isInitialized(); ++k) {
        SyncedSample s = SessionFixture::imuSample(0.01 * k);
        s.frameSet = std::make_shared<tracker::FrameSet>();
        f.process(s);
    }
    ASSERT_TRUE(f.session->isInitialized());
    // Both expected variances carry noiseScale². The position's comes from
    // initialUserPosePositionStd, the velocity's from initialVelocityStd, and the velocity value
    // itself is the user's (0.5, 0, 0).
    const double scale = p.odometry.noiseScale * p.odometry.noiseScale;
    const double userStd = p.odometry.initialUserPosePositionStd;
    EXPECT_TRUE(f.probe().ekf().positionCovariance().isApprox(Eigen::Matrix3d::Identity() * userStd * userStd * scale))
        << f.probe().ekf().positionCovariance();
    const double velocityStd = p.odometry.initialVelocityStd;
    EXPECT_NEAR(f.probe().ekf().velocityCovariance()(0, 0), velocityStd * velocityStd * scale, 1e-6 * scale);
    EXPECT_EQ(f.probe().ekf().velocity(), Eigen::Vector3d(0.5, 0, 0));
}

TEST(SessionProcess, ConditioningFollowsItsInterval) {
    Parameters p;
    p.odometry.conditionOnLastPoseInterval = 1.0;
    SessionFixture f(p);
    f.initialize();  // conditions at 0.2 s, its first chance
    f.log.clear();
    // The last conditioning was at 0.2 s and the interval is 1.0 s. Samples at 0.3 and 0.8 are too
    // early. 1.25 is the first past 1.2 and conditions. 1.3 and 2.2 are within 1.0 s of 1.25, so
    // the count is one.
    for (double t : {0.3, 0.8, 1.25, 1.3, 2.2}) f.process(SessionFixture::imuSample(t));
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "conditionOnLastPose"), 1) << "at 1.25 s only";
}

// ---- Re-creation ----

TEST(SessionRebuild, KeepsTheContextAndRestartsFromTheLastTrackedPose) {
    SessionFixture f;
    f.initialize();
    odometry::SessionContext& context = f.probe().context();
    // Raw pointers to the context's parts, taken before the rebuild. Comparing them afterwards
    // shows that the rebuilt session holds these same objects, not new ones.
    const auto* quality = context.trackingQuality.get();
    const auto* externalPose = context.externalPoseState.get();
    const auto* velocityGenerator = context.velocityGenerator.get();
    ASSERT_NE(externalPose, nullptr);
    ASSERT_TRUE(externalPose->isActive());
    f.probe().setLastTrackedPosition(Eigen::Vector3d(4, 5, 6));
    const Eigen::Vector4d orientation = f.probe().ekf().orientation();

    // rebuild takes the old session by ownership, so f.session is empty afterwards and the
    // fixture's helpers cannot be used. The rest of the test works through SessionProbe on the
    // returned session. With true, the test expects the initialised state and the last tracked
    // position to carry over.
    std::unique_ptr<odometry::Session> rebuilt = odometry::Session::rebuild(std::move(f.session), &f.barometer, true);
    auto& session = dynamic_cast<SessionImpl&>(*rebuilt);
    EXPECT_EQ(SessionProbe(session).context().trackingQuality.get(), quality);
    EXPECT_EQ(SessionProbe(session).context().externalPoseState.get(), externalPose);
    EXPECT_EQ(SessionProbe(session).context().velocityGenerator.get(), velocityGenerator);
    EXPECT_FALSE(externalPose->isActive()) << "reset";
    EXPECT_EQ(session.lastTrackedPosition(), Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(session.isInitialized());
    EXPECT_TRUE(session.isInitializing()) << "a new initialiser, from the kept pose";
    // After the rebuild the track store holds one frame.
    EXPECT_EQ(SessionProbe(session).trackStore().frameCount(), 1);

    // The new initialiser starts from that pose: the first frame places the
    // filter there.
    for (int k = 0; k <= 10; ++k) {
        SyncedSample s = SessionFixture::imuSample(1 + k * 0.01);
        if (k == 10) s.frameSet = std::make_shared<tracker::FrameSet>();
        Output out;
        session.process(s, {}, {}, out);
    }
    // The filter starts at the kept position (4, 5, 6) rather than at the origin. The orientation
    // matches the one taken before the rebuild, within 1e-3.
    EXPECT_LT((SessionProbe(session).ekf().position() - Eigen::Vector3d(4, 5, 6)).norm(), 1e-3);
    EXPECT_LT((session.orientation() - orientation).norm(), 1e-3);

    const auto* initializer = SessionProbe(session).context().vioInit.get();
    // The second rebuild passes false. The same initialiser object is kept, the session starts
    // uninitialised, and the last tracked position goes back to zero.
    rebuilt = odometry::Session::rebuild(std::move(rebuilt), &f.barometer, false);
    auto& fresh = dynamic_cast<SessionImpl&>(*rebuilt);
    EXPECT_EQ(SessionProbe(fresh).context().vioInit.get(), initializer) << "kept and reset";
    EXPECT_TRUE(fresh.isInitializing());
    EXPECT_FALSE(fresh.isInitialized());
    EXPECT_EQ(fresh.lastTrackedPosition(), Eigen::Vector3d::Zero());
}

// ---- Outputs for a time ----

struct TrailOutputs : SessionFixture {
    // Trail frames 1, 2 at 1.0 s and 2.0 s; the current pose at 3.0 s.
    TrailOutputs() {
        initialize();
        // Each trail frame's pose is set before its push. The final setPose changes only the
        // current pose, moving it to (4, 1, 0) at yaw 0.7 and time 3.0.
        addTrailFrame(1, 1.0, Eigen::Vector3d(1, 0, 0), yawed(0.1));
        addTrailFrame(2, 2.0, Eigen::Vector3d(2, 0, 0), yawed(0.3));
        setPose(3.0, Eigen::Vector3d(4, 1, 0), yawed(0.7));
    }
};

TEST(SessionOutputs, OutputCarriesThePoseTrailNewestFirst) {
    TrailOutputs f;
    Output out;
    // At the current time the output is the current pose. The trail lists frame 2 first and frame
    // 1 second.
    f.session->outputAtTime(3.0, out, false);
    EXPECT_EQ(out.time, 3.0);
    EXPECT_EQ(out.position(), Eigen::Vector3d(4, 1, 0));
    ASSERT_EQ(out.poseTrailSize(), 2);
    EXPECT_EQ(out.poseTrailTime(0), 2.0);
    EXPECT_EQ(out.poseTrailFrameId(0), 2);
    EXPECT_EQ(out.poseTrailPosition(1), Eigen::Vector3d(1, 0, 0));
    EXPECT_LT((out.poseTrailOrientation(1) - yawed(0.1)).norm(), 1e-12);
    // From entry 1 to the current pose: 0.6 rad about z in 2 s.
    const Eigen::Vector3f expected = util::angularVelocity(yawed(0.1), yawed(0.7), 2.0).cast<float>();
    EXPECT_LT((out.angularVelocity - expected).norm(), 1e-6);
    // 0.6 rad over 2 s is 0.3 rad/s. Only the magnitude is checked here; the full vector was
    // compared above.
    EXPECT_NEAR(std::abs(out.angularVelocity.z()), 0.3, 1e-6);
    EXPECT_EQ(out.status, odometry::STATUS_NONE) << "the estimator has not seen tracking";
    EXPECT_TRUE(out.globalOutputReady);
}

TEST(SessionOutputs, TriggersBetweenTrailPosesAreInterpolated) {
    TrailOutputs f;
    struct Case {
        double t;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        double rate;  // about z
    };
    const Case cases[] = {
        {1.5, Eigen::Vector3d(1.5, 0, 0), yawed(0.2), 0.2},  // halfway between the trail poses
        {2.5, Eigen::Vector3d(3, 0.5, 0), yawed(0.5), 0.4},  // between trail pose 0 and the current pose
        {3.5, Eigen::Vector3d(4, 1, 0), yawed(0.7), 0.3},    // after the current time: the current pose
        {1.0, Eigen::Vector3d(4, 1, 0), yawed(0.7), 0.0},    // no trail pose before t: the current pose
        {0.5, Eigen::Vector3d(4, 1, 0), yawed(0.7), 0.0},
    };
    for (const Case& c : cases) {
        Output out;
        // With interpolation on, a time between two poses gets the blend of them. The rate comes
        // from the pair around t: at 2.5 s the yaw goes from 0.3 to 0.7 in 1 s, which is 0.4
        // rad/s. At 1.5 s it is 0.2 rad/s.
        f.session->outputAtTime(c.t, out, true);
        EXPECT_EQ(out.time, c.t);
        EXPECT_LT((out.position() - c.position).norm(), 1e-12) << c.t;
        EXPECT_LT((out.orientation() - c.orientation).norm(), 1e-9) << c.t;
        EXPECT_NEAR(std::abs(out.angularVelocity.z()), c.rate, 1e-6) << c.t;
    }
}

TEST(SessionOutputs, WithOneTrackStoreEntryTheTrailIsEmpty) {
    SessionFixture f;
    f.initialize();
    Output out;
    // After initialize the track store has one entry, so there is no trail pose and the angular
    // velocity stays zero.
    f.session->outputAtTime(5.0, out, true);
    EXPECT_EQ(out.poseTrailSize(), 0);
    EXPECT_EQ(out.angularVelocity, Eigen::Vector3f::Zero());
}

TEST(SessionOutputs, StatusTextAndQueries) {
    TrailOutputs f;
    // Frame 3 at 3.5 s becomes the newest entry without being pushed, so the trail spans 3.5 − 1.0
    // = 2.5 s, the figure the status text shows.
    f.probe().trackStore().setNewestFrame(3, 3.5, 3.5);
    // Entries at 3.5 (the current frame), 2 and 1.
    const std::string text = f.session->statusText();
    // rfind with start position 0 returns 0 only when the text begins with the filter's debug
    // string.
    EXPECT_EQ(text.rfind(f.probe().ekf().debugString(), 0), 0u) << text;
    EXPECT_NE(text.find(", trail len (s) 2.5, INIT"), std::string::npos) << text;

    EXPECT_EQ(f.session->trackingLevel(), odometry::TRACKING_LEVEL_NOT_TRACKING) << "initialised but not tracking";
    EXPECT_EQ(f.session->timeShift(), f.probe().ekf().timeShift());
    EXPECT_EQ(f.session->orientation(), f.probe().ekf().orientation());
    EXPECT_FALSE(f.session->hasExternalPose()) << "reporting is off by default";
    // The flag is changed on the fixture's parameters after the session was built, and the query
    // follows it.
    f.parameters.odometry.reportExternalPose = true;
    EXPECT_TRUE(f.session->hasExternalPose());
}

// ---- SLAM coordinates ----

TEST(CoordinateTransformer, OutputPosesAreTheImuPosesInSlamCoordinates) {
    Parameters p;
    odometry::CoordinateTransformer transformer(p);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // Until ready is set, toSlam raises the error whose text is checked here.
    EXPECT_EQ(test::errorText([&] { transformer.toSlam(Eigen::Vector3d::Zero(), yawed(0), position, orientation); }),
        "Quorvane error: x:43");

    // The SLAM world is the odometry's turned by 90° about z and shifted.
    Eigen::Matrix4d odometry_T_slam = Eigen::Matrix4d::Identity();
    odometry_T_slam.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    odometry_T_slam.block<3, 1>(0, 3) = Eigen::Vector3d(5, -2, 1);
    // Both directions are set by hand, and slamFromOdometry is made the exact inverse.
    transformer.odometryFromSlam = odometry_T_slam;
    transformer.slamFromOdometry = odometry_T_slam.inverse();
    // A non-identity IMU-to-camera transform, which the expected pose below leaves out: the output
    // is the IMU's pose, not the camera's.
    transformer.imuToCamera.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
    transformer.imuToCamera.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, 0.02, -0.03);
    transformer.ready = true;

    const Eigen::Vector3d p_world(3, 4, 0.5);
    const Eigen::Vector4d q = yawed(0.3);  // world-to-IMU
    transformer.toSlam(p_world, q, position, orientation);
    // slam_T_imu = slam_T_odometry · world_T_imu.
    const Eigen::Matrix4d expected = transformer.slamFromOdometry * util::poseMatrix(p_world, q);
    EXPECT_LT((position - expected.block<3, 1>(0, 3)).norm(), 1e-12);
    // orientation is world-to-IMU, so its rotation matrix is transposed before it is compared with
    // the SLAM-from-IMU rotation.
    EXPECT_LT((util::rotationMatrix(orientation).transpose() - expected.topLeftCorner<3, 3>()).norm(), 1e-12);
    // In numbers: the odometry point (3, 4) lies at (4 − (−2), −(3 − 5)) = (6, 2) in SLAM.
    EXPECT_LT((position - Eigen::Vector3d(6, 2, -0.5)).norm(), 1e-12);
}

TEST(SessionOutputs, WithSlamOutputsAreInSlamCoordinates) {
    Parameters p;
    p.slam.useSlam = true;
    SessionFixture f(p);
    f.initialize();
    f.addTrailFrame(1, 1.0, Eigen::Vector3d(1, 0, 0), yawed(0.1));
    f.setPose(2.0, Eigen::Vector3d(2, 0, 0), yawed(0.3));
    // This is non-null only because useSlam is on.
    odometry::CoordinateTransformer& transformer = *f.probe().transformer();
    Output out;
    // Outputs raise the same error as long as the transformer is not ready.
    EXPECT_EQ(test::errorText([&] { f.session->outputAtTime(2.0, out, false); }), "Quorvane error: x:43");

    // The same 90° turn about z and shift (5, −2, 1) as in the transformer test.
    transformer.odometryFromSlam.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    transformer.odometryFromSlam.block<3, 1>(0, 3) = Eigen::Vector3d(5, -2, 1);
    transformer.slamFromOdometry = transformer.odometryFromSlam.inverse();
    transformer.ready = true;
    f.session->outputAtTime(2.0, out, false);
    // Maps an odometry point into SLAM coordinates with the hand-set inverse.
    const auto inSlam = [&](const Eigen::Vector3d& v) {
        return (transformer.slamFromOdometry * v.homogeneous()).head<3>().eval();
    };
    EXPECT_LT((out.position() - inSlam(Eigen::Vector3d(2, 0, 0))).norm(), 1e-9);
    EXPECT_LT((out.poseTrailPosition(0) - inSlam(Eigen::Vector3d(1, 0, 0))).norm(), 1e-9);
    // Yaw 0.3 in the odometry is yaw 0.3 − 90° in SLAM.
    EXPECT_LT((out.orientation() - yawed(0.3 - M_PI / 2)).norm(), 1e-9);
    // Velocity is a direction, so only the rotation part of slamFromOdometry applies to it, not
    // the shift.
    EXPECT_LT((out.velocity() - transformer.slamFromOdometry.topLeftCorner<3, 3>() * f.probe().ekf().velocity()).norm(),
        1e-9);
}

// ---- Point cloud ----

TEST(SessionOutputs, PointCloudWithAndWithoutSlamMapPoints) {
    Parameters p;
    const auto store = odometry::TrackStore::build(p);
    store->pushFrame(1, 1, 1);
    odometry::TrackObservation seen0, seen1;
    seen0.cameraIndex[0] = 0;
    seen0.views[0].pixel = Eigen::Vector2d(10, 20);
    seen1.cameraIndex[0] = 1;
    seen1.views[0].pixel = Eigen::Vector2d(30, 40);
    store->observationsAt(0)[7] = seen0;  // tag (camera) 0: listed with its pixel
    store->observationsAt(1)[8] = seen1;  // tag 1: the odometry's own point is used

    odometry::Output::PointList pointList;
    for (int id : {7, 8, 9}) {
        odometry::PointFeature point;
        point.id = id;
        point.kind = 1;
        point.position = Eigen::Vector3d(id, 0, 0);
        pointList.push_back(point);
    }
    // Map points 100 and 101 name tracks 7 and 8, and 102 has track −1. trackToMapPoint sends
    // tracks 7 and 8 to map-point indices 0 and 1.
    odometry::SlamMapPoints mapPoints = {{100, 7, Eigen::Vector3d(1, 1, 1), {}}, {101, 8, Eigen::Vector3d(2, 2, 2), {}},
        {102, -1, Eigen::Vector3d(3, 3, 3), {}}};
    odometry::TrackToMapPoint trackToMapPoint = {{7, 0}, {8, 1}};
    // The transform only lifts z by 10, so a point that was transformed is easy to spot.
    Eigen::Matrix4d slamFromOdometry = Eigen::Matrix4d::Identity();
    slamFromOdometry.block<3, 1>(0, 3) = Eigen::Vector3d(0, 0, 10);

    // The list starts with 5 entries and comes back with 3 each time, so the call replaces its
    // contents rather than appending to them.
    odometry::Output::PointList cloud(5);
    odometry::fillOutputPointCloud(cloud, pointList, false, mapPoints, trackToMapPoint, *store, slamFromOdometry);
    ASSERT_EQ(cloud.size(), 3u);
    // Without SLAM the points pass through unchanged, with no shift and nothing from the map.
    EXPECT_EQ(cloud[2].position, Eigen::Vector3d(9, 0, 0)) << "without SLAM: the points as they are";

    // With SLAM, track 7 takes its map point (1, 1, 1) plus the shift, kind 3, and its pixel. Map
    // point 102, which has no track, appears as id −102 with pixel −1. Track 9, which has no map
    // point, keeps the odometry point, shifted to (9, 0, 10).
    odometry::fillOutputPointCloud(cloud, pointList, true, mapPoints, trackToMapPoint, *store, slamFromOdometry);
    ASSERT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud[0].id, 7);
    EXPECT_EQ(cloud[0].kind, 3);
    EXPECT_EQ(cloud[0].pixelX, 10.0f);
    EXPECT_EQ(cloud[0].position, Eigen::Vector3d(1, 1, 11));
    EXPECT_EQ(cloud[1].id, -102);
    EXPECT_EQ(cloud[1].pixelX, -1.0f);
    EXPECT_EQ(cloud[2].id, 9) << "the visual update's point of a track without a map point";
    EXPECT_EQ(cloud[2].position, Eigen::Vector3d(9, 0, 10));
}

// ---- External poses and altitude ----

TEST(SessionExternalPoses, ResultsMoveAndUpdateTheFilterAtTheNearestTrailPose) {
    Parameters p;
    p.odometry.ignoreGlobalPoseAltitude = true;
    SessionFixture f(p);
    f.initialize();
    f.setPose(0.3, Eigen::Vector3d(1, 1, 1), yawed(0.2));

    odometry::ExternalPoseState::Result jump;
    jump.time = 0.3;
    // A horizontal reset to (7, 8) with a yaw correction of 0.5. The height of 1 is not part of
    // the reset.
    jump.resetHorizontalPosition = Eigen::Vector2d(7, 8);
    jump.yawCorrection = 0.5;
    f.log.clear();
    f.probe().applyExternalPoseResult(jump);
    EXPECT_LT((f.probe().ekf().position() - Eigen::Vector3d(7, 8, 1)).norm(), 1e-9) << "the height stays";
    // R(q) · Rz(0.5) for the world-to-IMU yaw 0.2: the yaw becomes 0.2 − 0.5.
    const Eigen::Vector4d q = f.probe().ekf().orientation();
    // q and −q are the same rotation, so the smaller of the two distances is checked.
    EXPECT_LT(std::min((q - yawed(-0.3)).norm(), (q + yawed(-0.3)).norm()), 1e-9);
    EXPECT_EQ(f.log, (std::vector<std::string>{"transformToPose", "transformToPose"}));

    odometry::ExternalPoseState::Result measurement;
    measurement.time = 0.3;
    measurement.positionMeasurement =
        odometry::ExternalPoseState::PositionMeasurement{Eigen::Vector3d(7, 8, 1), Eigen::Matrix3d::Identity(), true};
    measurement.altitudeMeasurement = odometry::ExternalPoseState::AltitudeMeasurement{1.0, 0.1};
    measurement.orientationMeasurement = odometry::ExternalPoseState::OrientationMeasurement{q, 0.01};
    f.log.clear();
    f.probe().applyExternalPoseResult(measurement);
    // One result with three measurements gives three updates, in the order horizontal position,
    // altitude, orientation.
    EXPECT_EQ(f.log, (std::vector<std::string>{"horizontalPositionUpdate", "altitudeUpdate", "orientationUpdate"}));
}

TEST(SessionBarometer, WgsAltitudesNeedTheGlobalInitialisation) {
    SessionFixture f;
    const util::GnssConverter gnss = util::GnssConverter::horizontalOnly({60.0, 25.0, 0.0});
    odometry::AltitudeSample altitude;
    altitude.time = 0.0;
    altitude.altitude = 12.0f;
    // No initialize call here, so the session is not initialised.
    f.setPose(0.0, Eigen::Vector3d(3, 4, 0), yawed(0));
    f.probe().altitudeUpdate(altitude, gnss);
    // Passes when the log is empty or when its last entry is some other call.
    EXPECT_TRUE(f.log.empty() || f.log.back() != "altitudeUpdate") << "not initialised: skipped";

    f.probe().setInitialized(true);
    f.probe().altitudeUpdate(altitude, gnss);
    ASSERT_EQ(f.log.back(), "altitudeUpdate");
    // 12 m above the ellipsoid, 5 m from the origin: the local z is 12 m less
    // the drop of the tangent plane, 25 / (2 · 6.4e6) m.
    EXPECT_NEAR(f.filter->lastAltitude, 12.0, 1e-4);

    // With an empty converter, 12 is passed on unchanged, which the exact float comparison checks.
    f.probe().altitudeUpdate(altitude, {});
    EXPECT_EQ(f.filter->lastAltitude, 12.0f) << "without an anchor the altitude is the local z";
}

}  // namespace
