// A sliding window of five key frames from the synthetic sequence (its
// trajectory, its simulated IMU with noise and bias walk, its stereo rig and
// room), with noisy stereo observations of points on the room's faces:
// recovered IMU factors from the preintegrator between consecutive key
// frames, reprojection errors, and a position prior, a gauge fix and an
// IMU-state prior on the first key frame. Solved by the own solver and by
// Ceres from the same perturbed start: both reach the same minimum, within
// noise of the truth. Then the oldest key frame is marginalised (with the
// points it sees) at that minimum and the rest solved again from the start
// values with the prior: the same poses as the full problem.
#include <gtest/gtest.h>

#include <ceres/ceres.h>
#include <ceres/covariance.h>
#include <ceres/manifold.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/random_draws.hpp"
#include "parameters/parameters.hpp"
#include "simulation/sequence.hpp"
#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/residual_samples.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"

namespace {

using test::Quaternion4d;
using test::Records;

constexpr int kKeyFrames = 5;
constexpr double kFirstKeyFrameTime = 1.0;  // full hand-held motion from 1 s on
constexpr int kFramesBetweenKeyFrames = 5;  // 0.25 s at 20 Hz
constexpr double kPixelNoise = 1.0;
constexpr double kGravity = 9.819;

// The values the solvers work on, in the caller's memory.
struct KeyFrame {
    double position[3];
    double orientation[4];  // x, y, z, w; IMU to world
    double state[9];        // velocity, gyroscope bias, accelerometer bias
};
struct CameraPose {
    double position[3];  // camera_T_imu
    double orientation[4];
};
struct Observation {
    int keyFrame = 0;
    int camera = 0;
    int point = 0;
    Eigen::Vector2d normalised;  // noisy
};

util::SE3 poseOf(const KeyFrame& k) {
    return util::SE3(Eigen::Map<const Eigen::Vector3d>(k.position),
        Eigen::Quaterniond(k.orientation[3], k.orientation[0], k.orientation[1], k.orientation[2]));
}
slam::KeyFrameImuState imuStateOf(const KeyFrame& k) {
    slam::KeyFrameImuState s;
    s.velocity = Eigen::Map<const Eigen::Vector3d>(k.state);
    s.gyroscopeBias = Eigen::Map<const Eigen::Vector3d>(k.state + 3);
    s.accelerometerBias = Eigen::Map<const Eigen::Vector3d>(k.state + 6);
    return s;
}

// The weights of the preintegration from the simulator's IMU noise:
// per-sample standard deviations at 200 Hz (density·√rate, random
// walk/√rate). The preintegrator holds each sample over its step (first
// order), and over a key-frame interval of this motion that integration
// error is several times the sensor noise: the white-noise deviations are
// taken kIntegrationNoiseFactor times as large.
constexpr double kIntegrationNoiseFactor = 10;

slam::optimization::NoiseParameters windowNoise() {
    const simulation::ImuNoise imu;
    const double rate = 200;
    slam::optimization::NoiseParameters noise;
    noise.gravity = static_cast<float>(kGravity);
    noise.accWeight = static_cast<float>(1 / (kIntegrationNoiseFactor * imu.accNoiseDensity * std::sqrt(rate)));
    noise.gyroWeight = static_cast<float>(1 / (kIntegrationNoiseFactor * imu.gyroNoiseDensity * std::sqrt(rate)));
    noise.accBiasRandomWalk = static_cast<float>(imu.accBiasRandomWalk / std::sqrt(rate));
    noise.gyroBiasRandomWalk = static_cast<float>(imu.gyroBiasRandomWalk / std::sqrt(rate));
    noise.imuPositionWeight = 1e4f * std::max(noise.accWeight, noise.gyroWeight);
    return noise;
}

class VisualInertialWindow : public ::testing::Test {
protected:
    std::unique_ptr<simulation::SequenceGenerator> sequence;
    slam::optimization::NoiseParameters noise = windowNoise();
    std::vector<double> times;
    std::vector<KeyFrame> truth, start;
    std::vector<CameraPose> cameras;
    std::vector<Eigen::Vector2d> focalLengths;
    std::vector<Eigen::Vector3d> truePoints;
    std::vector<std::array<double, 3>> startPoints;
    std::vector<Observation> observations;
    std::vector<aft::NonLinearRecoveredImuFactor> imuFactors;  // i to i + 1

    void SetUp() override {
        simulation::SequenceParameters parameters;
        parameters.duration = 3;
        parameters.gravity = kGravity;
        parameters.seed = 7;
        std::array<cv::Mat, simulation::kFaceCount> plain;
        for (cv::Mat& texture : plain) texture = cv::Mat(32, 32, CV_8UC1, cv::Scalar(128));
        const auto room = std::make_shared<const simulation::Room>(parameters.room.min, parameters.room.max, plain);
        sequence = simulation::SequenceGenerator::build(parameters, room);

        std::mt19937 rng(17);
        std::normal_distribution<double> normal;
        for (int k = 0; k < kKeyFrames; ++k) {
            times.push_back(kFirstKeyFrameTime + k * kFramesBetweenKeyFrames / parameters.frameRate);
            truth.push_back(trueKeyFrame(times.back()));
        }
        // Start values: 5 cm, 1 degree, 0.1 m/s off the truth, zero biases.
        start = truth;
        for (KeyFrame& k : start) {
            for (int i = 0; i < 3; ++i) k.position[i] += 0.05 * normal(rng);
            const Quaternion4d q = test::nearby(Eigen::Map<const Quaternion4d>(k.orientation), rng, 0.01);
            std::copy(q.data(), q.data() + 4, k.orientation);
            for (int i = 0; i < 3; ++i) k.state[i] += 0.1 * normal(rng);
            std::fill(k.state + 3, k.state + 9, 0.0);
        }
        for (const api::CameraCalibration& c : parameters.cameras) {
            const util::SE3 camera_T_imu = util::SE3::fromMatrix(c.imuToCamera);
            CameraPose pose;
            std::copy(camera_T_imu.translation.data(), camera_T_imu.translation.data() + 3, pose.position);
            std::copy(
                camera_T_imu.rotation.coeffs().data(), camera_T_imu.rotation.coeffs().data() + 4, pose.orientation);
            cameras.push_back(pose);
            focalLengths.emplace_back(c.focalLengthX, c.focalLengthY);
        }
        makePoints(parameters, rng);
        makeImuFactors();
    }

    KeyFrame trueKeyFrame(double t) const {
        const simulation::TrajectoryState s = sequence->trajectory().state(t);
        // The biases inside the IMU sample at t.
        const simulation::ImuSample& sample = sequence->imu()[static_cast<std::size_t>(std::lround(t * 200))];
        KeyFrame k;
        std::copy(s.world_p_imu.data(), s.world_p_imu.data() + 3, k.position);
        std::copy(s.world_q_imu.coeffs().data(), s.world_q_imu.coeffs().data() + 4, k.orientation);
        std::copy(s.world_v_imu.data(), s.world_v_imu.data() + 3, k.state);
        std::copy(sample.gyroBias.data(), sample.gyroBias.data() + 3, k.state + 3);
        std::copy(sample.accBias.data(), sample.accBias.data() + 3, k.state + 6);
        return k;
    }

    // Points on the room's faces seen at least three times by the two
    // cameras of the key frames, observed with pixel noise.
    void makePoints(const simulation::SequenceParameters& parameters, std::mt19937& rng) {
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform(0, 1);
        const Eigen::Vector3d low = parameters.room.min, high = parameters.room.max;
        while (truePoints.size() < 150) {
            const Eigen::Vector3d fraction = test::drawVector3(uniform, rng);
            Eigen::Vector3d p(low.x() + fraction.x() * (high.x() - low.x()),
                low.y() + fraction.y() * (high.y() - low.y()), low.z() + fraction.z() * (high.z() - low.z()));
            const int axis = static_cast<int>(uniform(rng) * 3) % 3;
            p[axis] = uniform(rng) < 0.5 ? low[axis] : high[axis];
            std::vector<Observation> seen;
            for (int k = 0; k < kKeyFrames; ++k) {
                for (int c = 0; c < static_cast<int>(cameras.size()); ++c) {
                    const util::SE3 world_T_camera = sequence->cameraPose(c, times[k]);
                    const Eigen::Vector3d p_cam = world_T_camera.inverse().transformPoint(p);
                    if (p_cam.z() < 0.3) continue;
                    const api::CameraCalibration& calibration = parameters.cameras[c];
                    const double u = calibration.focalLengthX * p_cam.x() / p_cam.z() + calibration.principalPointX;
                    const double v = calibration.focalLengthY * p_cam.y() / p_cam.z() + calibration.principalPointY;
                    if (u < 0 || v < 0 || u > calibration.imageWidth || v > calibration.imageHeight) continue;
                    Observation o;
                    o.keyFrame = k;
                    o.camera = c;
                    o.point = static_cast<int>(truePoints.size());
                    const Eigen::Vector2d pixelNoise = test::drawVector2(normal, rng);
                    o.normalised = p_cam.head<2>() / p_cam.z() +
                        kPixelNoise *
                            Eigen::Vector2d(pixelNoise.x() / focalLengths[c].x(), pixelNoise.y() / focalLengths[c].y());
                    seen.push_back(o);
                }
            }
            if (seen.size() < 3) continue;
            truePoints.push_back(p);
            const Eigen::Vector3d moved = p + 0.1 * test::drawVector3(normal, rng);
            startPoints.push_back({moved.x(), moved.y(), moved.z()});
            observations.insert(observations.end(), seen.begin(), seen.end());
        }
    }

    // The preintegrator from each key frame's start values over the
    // sequence's IMU samples to the next key frame.
    void makeImuFactors() {
        const auto preintegrator = aft::ImuPreIntegrator::build(noise);
        const std::vector<simulation::ImuSample>& imu = sequence->imu();
        for (int k = 0; k + 1 < kKeyFrames; ++k) {
            preintegrator->reset(poseOf(start[k]), imuStateOf(start[k]));
            const long first = std::lround(times[k] * 200), last = std::lround(times[k + 1] * 200);
            for (long s = first + 1; s <= last; ++s) {
                const float measurement[6] = {static_cast<float>(imu[s].gyroscope.x()),
                    static_cast<float>(imu[s].gyroscope.y()), static_cast<float>(imu[s].gyroscope.z()),
                    static_cast<float>(imu[s].accelerometer.x()), static_cast<float>(imu[s].accelerometer.y()),
                    static_cast<float>(imu[s].accelerometer.z())};
                preintegrator->integrate(imu[s].t - imu[s - 1].t, measurement);
            }
            aft::NonLinearRecoveredImuFactor factor;
            preintegrator->makeFactor(factor);
            imuFactors.push_back(factor);
        }
    }

    // The residual records over the given values: the IMU factors whose
    // both key frames are listed, the observations of the listed points from
    // listed key frames, and the first key frame's priors when it is listed.
    struct Residuals {
        std::vector<test::RecoveredImuBlock> imu;
        std::vector<Records::ReprojectionError> reprojections;
        std::vector<Records::PositionPrior> positionPriors;
        std::vector<Records::GaugeFixConstraint> gaugeFixes;
        std::vector<Records::ImuStatePrior> statePriors;
    };
    Residuals residuals(std::vector<KeyFrame>& keyFrames, std::vector<std::array<double, 3>>& points,
        const std::set<int>& frames, const std::set<int>& pointSet) {
        Residuals out;
        for (int k = 0; k + 1 < kKeyFrames; ++k) {
            if (!frames.count(k) || !frames.count(k + 1)) continue;
            test::RecoveredImuBlock block;
            block.factor = imuFactors[k];
            double* blocks[6] = {keyFrames[k].position, keyFrames[k].orientation, keyFrames[k].state,
                keyFrames[k + 1].position, keyFrames[k + 1].orientation, keyFrames[k + 1].state};
            std::copy(blocks, blocks + 6, block.parameterBlocks);
            out.imu.push_back(block);
        }
        for (const Observation& o : observations) {
            if (!frames.count(o.keyFrame) || !pointSet.count(o.point)) continue;
            Records::ReprojectionError r;
            r.observation = o.normalised.cast<float>();
            r.sqrtInformation = (focalLengths[o.camera] / kPixelNoise).cast<float>().asDiagonal();
            double* blocks[5] = {keyFrames[o.keyFrame].position, keyFrames[o.keyFrame].orientation,
                points[o.point].data(), cameras[o.camera].position, cameras[o.camera].orientation};
            std::copy(blocks, blocks + 5, r.parameterBlocks);
            out.reprojections.push_back(r);
        }
        if (frames.count(0)) {
            Records::PositionPrior position;
            position.mean = Eigen::Map<const Eigen::Vector3d>(truth[0].position);
            position.sqrtInformation = Eigen::Matrix3f::Identity() * 1e3f;
            position.parameterBlocks[0] = keyFrames[0].position;
            out.positionPriors.push_back(position);
            Records::GaugeFixConstraint gauge;
            gauge.reference = Eigen::Map<const Eigen::Vector4d>(truth[0].orientation).cast<float>();
            gauge.parameterBlocks[0] = keyFrames[0].orientation;
            out.gaugeFixes.push_back(gauge);
            Records::ImuStatePrior state;
            state.parameterBlocks[0] = keyFrames[0].state;
            out.statePriors.push_back(state);
        }
        return out;
    }

    static std::set<int> range(int first, int end) {
        std::set<int> out;
        for (int i = first; i < end; ++i) out.insert(i);
        return out;
    }
    std::set<int> allPoints() const { return range(0, static_cast<int>(truePoints.size())); }

    // The parameter record of the own adapter. Its noise parameters hold the
    // Huber threshold of the reprojections and the weights of the IMU-state
    // prior and the gauge fix, for both solvers: the defaults, except an
    // accelerometer-bias prior of 0.05 m/s² (the default leaves the bias
    // free, and over one second it trades against the tilt).
    static odometry::Parameters windowParameters(bool single) {
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = single;
        const double scale = static_cast<float>(
            double(parameters.slam.observationNoise) / (parameters.odometry.visualUpdateStd * double(0.00218353f)));
        parameters.odometry.initialAccBiasStd = 0.05 / (scale * 1000);
        return parameters;
    }
    const slam::optimization::NoiseParameters adapterNoise{windowParameters(false)};

    // The own adapter over the residuals: the key frames of `order` (pose,
    // then IMU state, all kept), the constant cameras, then the points.
    std::unique_ptr<slam::ProblemAdapter> ownProblem(bool single, std::vector<KeyFrame>& keyFrames,
        std::vector<std::array<double, 3>>& points, const std::vector<int>& order, const std::set<int>& pointSet,
        const Residuals& r) {
        auto adapter = aft::buildProblemAdapter(windowParameters(single), 1);
        for (const int k : order) {
            adapter->addPoseBlocks({keyFrames[k].position, keyFrames[k].orientation});
            adapter->addImuStateBlock({keyFrames[k].state, false}, true);
        }
        for (CameraPose& c : cameras) adapter->addPoseBlocks({c.position, c.orientation, true, true});
        for (const int i : pointSet) adapter->addPointBlock({points[i].data(), false});
        for (const auto& x : r.imu) adapter->addRecoveredImuFactor(x);
        for (const auto& x : r.reprojections) adapter->addReprojectionError(x);
        for (const auto& x : r.positionPriors) adapter->addPositionPrior(x);
        for (const auto& x : r.gaugeFixes) adapter->addGaugeFixConstraint(x);
        for (const auto& x : r.statePriors) adapter->addImuStatePrior(x);
        return adapter;
    }

    // The same problem for Ceres, with the same cost functions.
    void addToCeres(ceres::Problem& problem, std::vector<KeyFrame>& keyFrames,
        std::vector<std::array<double, 3>>& points, const Residuals& r, ceres::Manifold* quaternion,
        ceres::LossFunction* huber) {
        using slam::optimization::makeCeresErrorTerm;
        for (KeyFrame& k : keyFrames) {
            problem.AddParameterBlock(k.position, 3);
            problem.AddParameterBlock(k.orientation, 4, quaternion);
            problem.AddParameterBlock(k.state, 9);
        }
        for (CameraPose& c : cameras) {
            problem.AddParameterBlock(c.position, 3);
            problem.AddParameterBlock(c.orientation, 4, quaternion);
            problem.SetParameterBlockConstant(c.position);
            problem.SetParameterBlockConstant(c.orientation);
        }
        for (auto& p : points) problem.AddParameterBlock(p.data(), 3);
        const auto blocks = [](const auto& record) {
            return std::vector<double*>(std::begin(record.parameterBlocks), std::end(record.parameterBlocks));
        };
        for (const auto& x : r.imu) problem.AddResidualBlock(makeCeresErrorTerm(x).release(), nullptr, blocks(x));
        for (const auto& x : r.reprojections)
            problem.AddResidualBlock(makeCeresErrorTerm(x).release(), huber, blocks(x));
        for (const auto& x : r.positionPriors)
            problem.AddResidualBlock(makeCeresErrorTerm(x).release(), nullptr, blocks(x));
        for (const auto& x : r.gaugeFixes) {
            problem.AddResidualBlock(makeCeresErrorTerm(x, adapterNoise).release(), nullptr, blocks(x));
        }
        for (const auto& x : r.statePriors) {
            problem.AddResidualBlock(makeCeresErrorTerm(x, adapterNoise).release(), nullptr, blocks(x));
        }
    }

    // Largest differences of position, orientation (angle) and IMU state
    // between two sets of key frames, over the listed ones.
    struct Difference {
        double position = 0, angle = 0, state = 0;
    };
    static std::string describe(const Difference& d) {
        char text[128];
        std::snprintf(text, sizeof(text), "%.3g m, %.3g rad, state %.3g", d.position, d.angle, d.state);
        return text;
    }
    static Difference difference(
        const std::vector<KeyFrame>& a, const std::vector<KeyFrame>& b, const std::set<int>& frames) {
        Difference d;
        for (const int k : frames) {
            d.position = std::max(d.position,
                (Eigen::Map<const Eigen::Vector3d>(a[k].position) - Eigen::Map<const Eigen::Vector3d>(b[k].position))
                    .norm());
            d.angle = std::max(d.angle,
                2 *
                    aft::quaternionBoxMinus<double>(Eigen::Map<const Quaternion4d>(a[k].orientation),
                        Eigen::Map<const Quaternion4d>(b[k].orientation))
                        .norm());
            d.state = std::max(d.state,
                (Eigen::Map<const Eigen::Matrix<double, 9, 1>>(a[k].state) -
                    Eigen::Map<const Eigen::Matrix<double, 9, 1>>(b[k].state))
                    .cwiseAbs()
                    .maxCoeff());
        }
        return d;
    }
};

TEST_F(VisualInertialWindow, OwnSolverAndCeresReachTheSameMinimumNearTheTruth) {
    const std::set<int> frames = range(0, kKeyFrames);
    const std::vector<int> order = {0, 1, 2, 3, 4};

    // The own solver, double and float.
    std::vector<KeyFrame> own = start;
    std::vector<std::array<double, 3>> ownPoints = startPoints;
    double ownCost = 0;
    {
        const Residuals r = residuals(own, ownPoints, frames, allPoints());
        const auto adapter = ownProblem(false, own, ownPoints, order, allPoints(), r);
        adapter->finalize();
        EXPECT_EQ(adapter->solve(50, 1e-4), 0);
        ownCost = adapter->debugEvaluate(nullptr, nullptr, nullptr, nullptr);
    }
    std::vector<KeyFrame> single = start;
    std::vector<std::array<double, 3>> singlePoints = startPoints;
    {
        const Residuals r = residuals(single, singlePoints, frames, allPoints());
        const auto adapter = ownProblem(true, single, singlePoints, order, allPoints(), r);
        adapter->finalize();
        EXPECT_EQ(adapter->solve(50, 1e-4), 0);
    }

    // Ceres.
    std::vector<KeyFrame> viaCeres = start;
    std::vector<std::array<double, 3>> ceresPoints = startPoints;
    ceres::Problem::Options options;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    ceres::EigenQuaternionManifold quaternion;
    ceres::HuberLoss huber(adapterNoise.reprojectionHuberThreshold);
    addToCeres(
        problem, viaCeres, ceresPoints, residuals(viaCeres, ceresPoints, frames, allPoints()), &quaternion, &huber);
    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_SCHUR;
    solverOptions.max_num_iterations = 100;
    solverOptions.function_tolerance = 1e-14;
    solverOptions.gradient_tolerance = 1e-14;
    solverOptions.parameter_tolerance = 1e-14;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.FullReport();

    // The own solver's cost is Ceres' cost of the same problem.
    EXPECT_NEAR(ownCost, summary.final_cost, 1e-9 * summary.final_cost);
    const Difference d = difference(own, viaCeres, frames);
    EXPECT_LT(d.position, 1e-6);
    EXPECT_LT(d.angle, 1e-6);
    EXPECT_LT(d.state, 1e-5);
    const Difference f = difference(single, own, frames);
    EXPECT_LT(f.position, 1e-3);
    EXPECT_LT(f.angle, 1e-3);
    RecordProperty("own_vs_ceres", describe(d));
    RecordProperty("float_vs_double", describe(f));

    // Within noise of the truth: every key frame's position, orientation
    // and velocity error below the 0.9999 quantile of χ²(3) under the
    // solution's covariance.
    ceres::Covariance::Options covarianceOptions;
    covarianceOptions.algorithm_type = ceres::DENSE_SVD;
    ceres::Covariance covariance(covarianceOptions);
    std::vector<std::pair<const double*, const double*>> wanted;
    for (const KeyFrame& k : viaCeres) {
        wanted.emplace_back(k.position, k.position);
        wanted.emplace_back(k.orientation, k.orientation);
        wanted.emplace_back(k.state, k.state);
    }
    ASSERT_TRUE(covariance.Compute(wanted, &problem));
    const double quantile = 21.1;
    const auto mahalanobis = [](const Eigen::Vector3d& e, const Eigen::Matrix3d& C) {
        return e.dot(C.ldlt().solve(e));
    };
    double worst = 0;
    for (int k = 0; k < kKeyFrames; ++k) {
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> C;
        covariance.GetCovarianceBlock(viaCeres[k].position, viaCeres[k].position, C.data());
        const Eigen::Vector3d position = Eigen::Map<const Eigen::Vector3d>(viaCeres[k].position) -
            Eigen::Map<const Eigen::Vector3d>(truth[k].position);
        Eigen::Matrix<double, 9, 9, Eigen::RowMajor> stateCovariance;
        covariance.GetCovarianceBlock(viaCeres[k].state, viaCeres[k].state, stateCovariance.data());
        const Eigen::Vector3d velocity =
            Eigen::Map<const Eigen::Vector3d>(viaCeres[k].state) - Eigen::Map<const Eigen::Vector3d>(truth[k].state);
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor> R;
        covariance.GetCovarianceBlockInTangentSpace(viaCeres[k].orientation, viaCeres[k].orientation, R.data());
        // Ceres' quaternion tangent: q = Exp(δ) ⊗ q_true, |δ| half the angle.
        const Eigen::Vector3d orientation = 0.5 *
            aft::quaternionLog<double>(
                aft::quaternionProduct<double>(Eigen::Map<const Quaternion4d>(viaCeres[k].orientation),
                    aft::quaternionConjugate<double>(Eigen::Map<const Quaternion4d>(truth[k].orientation))));
        const double values[3] = {mahalanobis(position, C), mahalanobis(orientation, R),
            mahalanobis(velocity, stateCovariance.topLeftCorner<3, 3>())};
        for (const double v : values) {
            EXPECT_LT(v, quantile) << "key frame " << k;
            worst = std::max(worst, v);
        }
        EXPECT_LT(position.norm(), 0.03) << k;
        EXPECT_LT(2 * orientation.norm(), 0.01) << k;
    }
    RecordProperty("worst_squared_mahalanobis", std::to_string(worst));
}

TEST_F(VisualInertialWindow, MarginalisingTheOldestKeyFrameKeepsTheMinimum) {
    const std::set<int> frames = range(0, kKeyFrames);
    std::vector<KeyFrame> full = start;
    std::vector<std::array<double, 3>> fullPoints = startPoints;
    {
        const Residuals r = residuals(full, fullPoints, frames, allPoints());
        const auto adapter = ownProblem(false, full, fullPoints, {0, 1, 2, 3, 4}, allPoints(), r);
        adapter->finalize();
        ASSERT_EQ(adapter->solve(50, 1e-4), 0);
    }

    // Key frame 0 goes with the points it sees: its priors, its IMU factor
    // and every observation of those points, linearised at the full
    // solution; the other key frames' blocks are kept (registered first).
    std::set<int> seenByOldest;
    for (const Observation& o : observations) {
        if (o.keyFrame == 0) seenByOldest.insert(o.point);
    }
    std::set<int> rest;
    for (int i = 0; i < static_cast<int>(truePoints.size()); ++i) {
        if (!seenByOldest.count(i)) rest.insert(i);
    }
    ASSERT_GT(seenByOldest.size(), 20u);
    ASSERT_GT(rest.size(), 20u);

    std::vector<KeyFrame> linearisation = full;
    std::vector<std::array<double, 3>> linearisationPoints = fullPoints;
    std::vector<double*> kept;
    for (int k = 1; k < kKeyFrames; ++k) {
        kept.push_back(linearisation[k].position);
        kept.push_back(linearisation[k].orientation);
        kept.push_back(linearisation[k].state);
    }
    slam::MarginalizationPrior prior;
    {
        Residuals r = residuals(linearisation, linearisationPoints, frames, seenByOldest);
        r.imu.resize(1);  // 0 to 1 only
        const auto adapter = ownProblem(false, linearisation, linearisationPoints, {1, 2, 3, 4, 0}, seenByOldest, r);
        adapter->finalize();
        ASSERT_TRUE(adapter->marginalize(kept, 0, prior));
    }

    // The rest from the start values with the prior.
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "float" : "double");
        std::vector<KeyFrame> reduced = start;
        std::vector<std::array<double, 3>> reducedPoints = startPoints;
        const std::set<int> later = range(1, kKeyFrames);
        const Residuals r = residuals(reduced, reducedPoints, later, rest);
        const auto adapter = ownProblem(single, reduced, reducedPoints, {1, 2, 3, 4}, rest, r);
        std::vector<double*> priorBlocks;
        for (int k = 1; k < kKeyFrames; ++k) {
            priorBlocks.push_back(reduced[k].position);
            priorBlocks.push_back(reduced[k].orientation);
            priorBlocks.push_back(reduced[k].state);
        }
        adapter->addMarginalizationPrior(prior, priorBlocks);
        adapter->finalize();
        EXPECT_EQ(adapter->solve(50, 1e-4), 0);
        const Difference d = difference(reduced, full, later);
        EXPECT_LT(d.position, single ? 1e-3 : 1e-6);
        EXPECT_LT(d.angle, single ? 1e-3 : 1e-6);
        EXPECT_LT(d.state, single ? 1e-2 : 1e-5);
        RecordProperty(single ? "float_vs_full" : "double_vs_full", describe(d));
    }
}

}  // namespace
