#include "slam/calibration_validator/optimized_calibration_validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "common/temp_folder.hpp"
#include "parameters/parameters.hpp"
#include "util/rigid_transform.hpp"

namespace {

constexpr int kPoints = 40;
constexpr double kStep = 0.6;  // seconds between key frames
const char* const kCalibration =
    R"({"cameras":[{"model":"pinhole","focalLengthX":450},{"model":"pinhole","focalLengthX":451}],"other":5})";

// camera_T_keyFrame of the second camera: 12 cm to the right of the first.
const util::SE3 kTrueSecond(Eigen::Vector3d(-0.12, 0, 0), Eigen::Quaterniond::Identity());

util::SE3 turned(const util::SE3& pose, double degrees, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero()) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d(0.3, 1, 0.2).normalized()));
    return util::SE3(pose.translation + shift, (q * pose.rotation).normalized());
}

// A growing stereo map of a rig moving along x past a field of points: each
// key frame observes every point in both cameras (normalized models) with
// pixels of the true rig; the map's second camera holds whatever estimate the
// test gives it.
class GrowingMap {
public:
    GrowingMap() : map(slam::Map::build()) {
        for (int c = 0; c < 2; ++c) {
            slam::Camera& camera = map->cameraOrCreate(c);
            camera.model = slam::Camera::Model::build(slam::Camera::Model::NORMALIZED, nullptr, 0);
        }
        map->camera(1).pose = kTrueSecond;
        for (int i = 0; i < kPoints; ++i) {
            const double a = i * 2.399963;  // golden-angle spiral, depths 3 to 7 m
            points_.emplace_back(0.4 + 1.6 * std::cos(a) * std::sqrt(i / double(kPoints)),
                1.2 * std::sin(a) * std::sqrt(i / double(kPoints)), 3.0 + 4.0 * (i % 7) / 6.0);
            map->createMapPoint(i + 1).position = points_.back();
        }
    }

    // Adds a key frame 0.1 m further along x, kStep seconds later; the
    // observations of the first `stereoPoints` points carry both cameras'
    // pixels, the others the first camera's only.
    void addKeyFrame(int stereoPoints = kPoints) {
        const int id = ++keyFrames_;
        slam::KeyFrame& k = map->createKeyFrame(id);
        k.time = kStep * id;
        k.mapPose = util::SE3(Eigen::Vector3d(0.1 * id, 0.01 * std::sin(id), 0), Eigen::Quaterniond::Identity());
        for (int i = 0; i < kPoints; ++i) {
            slam::MapPointObservation& o = map->addObservation(id, i + 1);
            for (int c = 0; c < (i < stereoPoints ? 2 : 1); ++c) {
                const util::SE3 cameraPose = c == 0 ? util::SE3() : kTrueSecond;
                const Eigen::Vector3d p = cameraPose.transformPoint(k.mapPose.inverse().transformPoint(points_[i]));
                o.pixels.push_back({c, float(p.x() / p.z()), float(p.y() / p.z())});
            }
        }
    }

    std::unique_ptr<slam::Map> map;

private:
    std::vector<Eigen::Vector3d> points_;
    int keyFrames_ = 0;
};

class Validator : public ::testing::Test {
protected:
    Validator() {
        parameters_.calibrationJson = kCalibration;
        parameters_.slam.calibrationResultPath = folder_ / "result.json";
        parameters_.slam.validatorMinStereoObservations = 20;
        parameters_.slam.optimizeCameraPositions = true;
        parameters_.slam.optimizeCameraOrientations = true;
    }

    // Builds the validator, then per entry of `secondCameraDegrees` adds
    // `keyFramesPerSnapshot` key frames, sets the second camera's rotation
    // that many degrees off the truth (1 cm off along x times the angle) and
    // collects. Remembers the second camera's poses. A map without key frames
    // gets one first: a snapshot needs two.
    void run(const std::vector<double>& secondCameraDegrees, int keyFramesPerSnapshot = 1) {
        validator_ = slam::OptimizedCalibrationValidator::build(parameters_);
        if (!secondCameraDegrees.empty() && growing_.map->keyFrameCount() == 0) growing_.addKeyFrame();
        for (const double degrees : secondCameraDegrees) {
            for (int k = 0; k < keyFramesPerSnapshot; ++k) growing_.addKeyFrame();
            growing_.map->camera(1).pose = turned(kTrueSecond, degrees, Eigen::Vector3d(0.01 * degrees, 0, 0));
            seconds_.push_back(growing_.map->camera(1).pose.matrix());
            keyFrameCounts_.push_back(growing_.map->keyFrameCount());
            validator_->collect(*growing_.map);
        }
    }

    nlohmann::json result() const { return nlohmann::json::parse(test::readFileBytes(folder_ / "result.json")); }

    static Eigen::Matrix4d matrixOf(const nlohmann::json& rows) {
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
        }
        return m;
    }

    test::TempFolder folder_;
    odometry::Parameters parameters_;
    GrowingMap growing_;
    std::unique_ptr<slam::OptimizedCalibrationValidator> validator_;
    std::vector<Eigen::Matrix4d> seconds_;
    std::vector<std::size_t> keyFrameCounts_;
};

const std::string kNotEnough =
    R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})";
const std::string kNoData = R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})";

TEST_F(Validator, FailureRecords) {
    run({});
    EXPECT_FALSE(validator_->validateAndSave());
    EXPECT_EQ(test::readFileBytes(folder_ / "result.json"), kNoData);

    run({1, 1, 1, 1, 1});  // 5 of the default 10 snapshots
    EXPECT_FALSE(validator_->validateAndSave());
    EXPECT_EQ(test::readFileBytes(folder_ / "result.json"), kNotEnough);

    // Enough snapshots, but a kept fraction that keeps none of them.
    parameters_.slam.validatorKeptFraction = 0.05;
    run({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    EXPECT_FALSE(validator_->validateAndSave());
    EXPECT_EQ(test::readFileBytes(folder_ / "result.json"), kNotEnough);
}

// What the gates hold back: snapshots closer than the interval, a second
// camera without stereo observations, a map of one key frame, a rig slower
// than the mean speed.
TEST_F(Validator, CollectGates) {
    parameters_.slam.validatorMinSnapshots = 1;
    run({});
    growing_.addKeyFrame();
    growing_.addKeyFrame();
    validator_->collect(*growing_.map);  // the first snapshot, at 1.2 s
    growing_.addKeyFrame(0);             // no stereo observation in it, but enough on average
    growing_.map->keyFramesReversed().begin()->time = 1.2 + 0.4;
    validator_->collect(*growing_.map);  // only 0.4 s later
    ASSERT_TRUE(validator_->validateAndSave());
    EXPECT_EQ(result()["calibrationResult"]["stereoMatches"], 2 * kPoints);  // the first snapshot alone

    struct Case {
        const char* name;
        int keyFrames;
        int stereoPoints;
        double speedFactor;
    };
    for (const Case& c :
        {Case{"one key frame", 1, kPoints, 1.0}, Case{"no stereo", 3, 0, 1.0}, Case{"too slow", 3, kPoints, 0.01}}) {
        SCOPED_TRACE(c.name);
        GrowingMap map;
        for (int k = 0; k < c.keyFrames; ++k) map.addKeyFrame(c.stereoPoints);
        for (slam::KeyFrame& k : map.map->keyFrames()) k.mapPose.translation *= c.speedFactor;
        const auto validator = slam::OptimizedCalibrationValidator::build(parameters_);
        validator->collect(*map.map);
        EXPECT_FALSE(validator->validateAndSave());
        EXPECT_EQ(test::readFileBytes(folder_ / "result.json"), kNoData);
    }
}

// Snapshot j scores the mean rotation change of its cameras in the later
// snapshots; the steadiest 75 % are kept, and in mode 0 the best one's
// matrices are written unchanged into a copy of the calibration.
TEST_F(Validator, RankingAndBestMode) {
    parameters_.slam.validatorCombinationMode = 0;
    // A rotation error that settles, with a relapse at snapshot 9.
    const std::vector<double> degrees = {1.0, 0.6, 0.4, 0.3, 0.25, 0.22, 0.21, 0.2, 0.2, 0.5, 0.2, 0.2};
    run(degrees);
    ASSERT_TRUE(validator_->validateAndSave());

    // Independent scores: the second camera turns about one axis (the first
    // never changes, and counts as a zero term).
    const std::size_t n = degrees.size();
    std::vector<std::pair<double, std::size_t>> scores;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        double sum = 0;
        for (std::size_t i = j + 1; i < n; ++i) sum += std::abs(degrees[j] - degrees[i]);
        scores.emplace_back(sum / (2.0 * double(n - 1 - j)), j);
    }
    std::stable_sort(scores.begin(), scores.end());
    const std::size_t kept = 9;  // floor(12 * 0.75)
    double sum = 0, squares = 0;
    std::size_t counts = 0;
    for (std::size_t r = 0; r < kept; ++r) {
        sum += scores[r].first;
        squares += scores[r].first * scores[r].first;
        counts += 2 * kPoints * keyFrameCounts_[scores[r].second];
    }
    const nlohmann::json json = result();
    const nlohmann::json& block = json["calibrationResult"];
    EXPECT_EQ(block["status"], "SUCCESS");
    EXPECT_NEAR(block["mae"].get<double>(), sum / kept, 1e-9);
    EXPECT_NEAR(block["rmse"].get<double>(), std::sqrt(squares / kept), 1e-9);
    EXPECT_EQ(block["stereoMatches"].get<std::size_t>(), counts / 2);
    EXPECT_EQ(matrixOf(json["cameras"][1]["imuToCamera"]), seconds_[scores.front().second]);
    EXPECT_EQ(matrixOf(json["cameras"][0]["imuToCamera"]), Eigen::Matrix4d::Identity());
    EXPECT_EQ(json["cameras"][1]["focalLengthX"], 451);
    EXPECT_EQ(json["other"], 5);
    // Compact, members sorted.
    const std::string text = test::readFileBytes(folder_ / "result.json");
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    EXPECT_LT(text.find("\"calibrationResult\""), text.find("\"cameras\""));
}

// Mode 1: translations averaged with the stereo counts as weights, rotations
// with their squares; the second snapshot (twice the key frames, so twice the
// count) weighs twice, respectively four times, as much.
TEST_F(Validator, WeightedMean) {
    parameters_.slam.validatorMinSnapshots = 2;
    parameters_.slam.validatorKeptFraction = 1.0;
    growing_.addKeyFrame();
    growing_.addKeyFrame();
    run({0.8, 0.3, 0.5}, 2);  // snapshots of 4, 6 and 8 key frames
    ASSERT_TRUE(validator_->validateAndSave());
    // Both older snapshots are kept; weights 4 and 6 key frames of counts.
    const double w[2] = {4.0 * kPoints, 6.0 * kPoints};
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    Eigen::Vector4d q = Eigen::Vector4d::Zero();
    for (int s = 0; s < 2; ++s) {
        t += w[s] * seconds_[s].topRightCorner<3, 1>();
        Eigen::Quaterniond r(Eigen::Matrix3d(seconds_[s].topLeftCorner<3, 3>()));
        if (r.w() < 0) r.coeffs() *= -1;
        q += w[s] * w[s] * r.coeffs();
    }
    const Eigen::Matrix4d written = matrixOf(result()["cameras"][1]["imuToCamera"]);
    const Eigen::Vector3d translation = written.topRightCorner<3, 1>();
    const Eigen::Matrix3d rotation = written.topLeftCorner<3, 3>();
    EXPECT_TRUE(translation.isApprox(t / (w[0] + w[1]), 1e-12));
    EXPECT_TRUE(rotation.isApprox(Eigen::Quaterniond(q.normalized()).toRotationMatrix(), 1e-12));
}

// The re-optimisations (merged maps, mode 3; stereo points, any other mode)
// recover the second camera from the snapshots' observations, the first held
// fixed.
TEST_F(Validator, ReoptimizationRecoversTheSecondCamera) {
    for (const int mode : {3, 2}) {
        SCOPED_TRACE(mode);
        parameters_.slam.validatorCombinationMode = mode;
        growing_ = GrowingMap();
        seconds_.clear();
        keyFrameCounts_.clear();
        run({1.0, 0.9, 0.8, 0.8, 0.7, 0.7, 0.6, 0.6, 0.6, 0.6, 0.6});
        ASSERT_TRUE(validator_->validateAndSave());
        const Eigen::Matrix4d written = matrixOf(result()["cameras"][1]["imuToCamera"]);
        const util::SE3 estimate = util::SE3::fromMatrix(written);
        EXPECT_LT(estimate.rotation.angularDistance(kTrueSecond.rotation) * 180 / M_PI, 0.05);
        EXPECT_LT((estimate.translation - kTrueSecond.translation).norm(), 0.002);
        EXPECT_EQ(matrixOf(result()["cameras"][0]["imuToCamera"]), Eigen::Matrix4d::Identity());
    }
}

// A full ring drops its oldest snapshots: of capacity 3 after 6 snapshots,
// the 4th and 5th are ranked (the newest has no later one to score by).
TEST_F(Validator, RingKeepsTheNewest) {
    parameters_.slam.validatorSnapshotCapacity = 3;
    parameters_.slam.validatorMinSnapshots = 3;
    parameters_.slam.validatorKeptFraction = 1.0;
    parameters_.slam.validatorCombinationMode = 0;
    run({0.9, 0.8, 0.7, 0.6, 0.5, 0.4});
    ASSERT_TRUE(validator_->validateAndSave());
    EXPECT_EQ(result()["calibrationResult"]["stereoMatches"].get<std::size_t>(),
        2 * kPoints * (keyFrameCounts_[3] + keyFrameCounts_[4]) / 2);
}

// Errors never escape: an unusable stored calibration ends in a failure
// record; an unwritable result path in false and a line on standard error.
TEST_F(Validator, ErrorsBecomeFailures) {
    parameters_.slam.validatorMinSnapshots = 1;
    parameters_.calibrationJson = "not json";
    run({0.5});
    EXPECT_FALSE(validator_->validateAndSave());
    const nlohmann::json failed = result();
    EXPECT_EQ(failed["calibrationResult"]["status"], "FAILED");
    EXPECT_NE(failed["calibrationResult"]["error"].get<std::string>().find("parse"), std::string::npos);

    parameters_.calibrationJson = kCalibration;
    parameters_.slam.calibrationResultPath = folder_ / "absent/result.json";
    run({0.5});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validator_->validateAndSave());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane ERROR: Failed to save optimized calibration to " + (folder_ / "absent/result.json") + "\n");

    parameters_.slam.validatorKeptFraction = 0;
    EXPECT_THROW(slam::OptimizedCalibrationValidator::build(parameters_), std::invalid_argument);
    parameters_.slam.validatorKeptFraction = 0.5;
    parameters_.slam.validatorSnapshotCapacity = 0;
    EXPECT_THROW(slam::OptimizedCalibrationValidator::build(parameters_), std::invalid_argument);
}

}  // namespace
