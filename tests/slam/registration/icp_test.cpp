/*
 * Runs the full ICP chain from slam::ICP::build on synthetic key-frame pairs. makePair renders two
 * partially overlapping noisy views of a test scene and perturbs the reading's map pose. align
 * runs compute on them, and KeyFramePair::error measures the corrected map pose against the truth.
 * The cases cover accuracy per minimiser, covariance calibration over repeated noise draws,
 * refusal of degenerate scenes, bound and overlap failures, normal requirements, the 4-DoF
 * fallback, parameter validation at build, and the per-id cloud cache.
 */
#include "slam/registration/icp.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/registration/registration_scene.hpp"

namespace {

constexpr double kDensity = 300;  // points per square metre before subsampling
constexpr double kNoise = 0.01;   // metres per axis

// Two key frames of one scene: the reference sees x in [0, 4), the reading
// x in [2, 6) (partial overlap); the reading's map pose is off by `offset`
// (applied in the map frame).
struct KeyFramePair {
    slam::KeyFrame reference;
    slam::KeyFrame reading;
    util::SE3 truth;  // reading relative to reference

    // Map-frame error of a result: corrected reading map pose against the true one.
    Eigen::Matrix<double, 6, 1> error(const slam::ICP::Result& r) const {
        // Compares the map pose implied by the result with the true one. An exact result gives the
        // identity and a zero vector; the head holds rotation and the tail translation, as the
        // tolerances below use them.
        return test::tangentOf(reference.mapPose * r.pose * (reference.mapPose * truth).inverse());
    }
};

// Both key frames use fixed poses a and b. The clouds use seeds seed and seed + 1000, so their
// noise is independent. With the defaults the views share x in [2, 4), and only the reading's
// stored map pose carries the offset.
KeyFramePair makePair(
    const test::Scene& scene, const util::SE3& offset, unsigned seed, double readingMin = 2, double referenceMax = 4) {
    KeyFramePair pair;
    const util::SE3 a = test::poseOf({0.1, 0.2, 1}, 0.3, {1.0, 1.5, 1.2});
    const util::SE3 b = test::poseOf({0.3, -0.2, 1}, -0.4, {4.5, 2.0, 1.3});
    pair.reference.id = 1;
    pair.reference.mapPose = a;
    pair.reference.pointCloud = test::sceneCloud(scene, a, 0, referenceMax, kDensity, kNoise, seed);
    pair.reading.id = 2;
    pair.reading.mapPose = offset * b;
    pair.reading.pointCloud = test::sceneCloud(scene, b, readingMin, 6, kDensity, kNoise, seed + 1000);
    pair.truth = a.inverse() * b;
    return pair;
}

const util::SE3 kOffset6 = test::poseOf({0.6, -0.3, 0.7}, 0.04, {0.06, -0.04, 0.03});
// Differs from kOffset6 only in the first argument, the z axis. It is used wherever the 4-DoF
// minimiser must be able to undo the offset.
const util::SE3 kOffset4 = test::poseOf({0, 0, 1}, 0.04, {0.06, -0.04, 0.03});

// Parameters converging far below the noise, for the statistics.
odometry::Parameters preciseParameters() {
    odometry::Parameters p;
    // 60 iterations and 1e-7 thresholds let iteration stop far below the 0.01 m noise, so the
    // spread comes from noise and not from early stopping.
    p.slam.icpMaxIterations = 60;
    p.slam.icpMinDiffRotation = 1e-7f;
    p.slam.icpMinDiffTranslation = 1e-7f;
    return p;
}

slam::ICP::Result align(const odometry::Parameters& parameters, const KeyFramePair& pair, bool use4Dof,
    float minOverlap = 0.3f, float minEigenRatio = 0.1f) {
    auto icp = slam::ICP::build(parameters, nullptr);
    // Default pose noise; minOverlap, minEigenRatio and the DoF choice go straight to compute.
    return icp->compute(pair.reference, pair.reading, slam::PoseNoise{}, minOverlap, minEigenRatio, use4Dof);
}

struct RecoveryCase {
    const char* name;
    bool pointToPlane;
    bool use4Dof;
    bool estimateNormals;
    double rotationTolerance;     // radians
    double translationTolerance;  // metres
};

TEST(Icp, RecoversAKnownTransformFromPartiallyOverlappingNoisyClouds) {
    const RecoveryCase cases[] = {
        {"point to plane, 6 DoF", true, false, false, 0.003, 0.006},
        {"point to plane, 4 DoF", true, true, false, 0.003, 0.006},
        {"point to plane, estimated normals", true, false, true, 0.004, 0.01},
        {"point to point", false, false, false, 0.01, 0.02},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = preciseParameters();
        p.slam.icpPointToPlane = c.pointToPlane;
        p.slam.icpEstimateNormals = c.estimateNormals;
        // 4-DoF cases get kOffset4 so the offset stays within what that minimiser can correct.
        KeyFramePair pair = makePair(test::roomScene(), c.use4Dof ? kOffset4 : kOffset6, 7);
        if (c.estimateNormals) {
            // Empty normals force the chain to estimate them, which explains the looser tolerances
            // of that case.
            pair.reference.pointCloud->normals.clear();
            pair.reading.pointCloud->normals.clear();
        }
        const slam::ICP::Result r = align(p, pair, c.use4Dof);
        ASSERT_TRUE(r.success) << r.overlap << " " << r.eigenRatio;
        const Eigen::Matrix<double, 6, 1> before =
            test::tangentOf(pair.reading.mapPose * (pair.reference.mapPose * pair.truth).inverse());
        const Eigen::Matrix<double, 6, 1> after = pair.error(r);
        EXPECT_LT(after.head<3>().norm(), c.rotationTolerance) << after.transpose();
        EXPECT_LT(after.tail<3>().norm(), c.translationTolerance) << after.transpose();
        // Guards against a vacuous pass: the offset translation (0.06, −0.04, 0.03) has norm
        // √0.0061 ≈ 0.078.
        EXPECT_GT(before.tail<3>().norm(), 0.07);
        EXPECT_TRUE(
            r.initialPose.translation.isApprox((pair.reference.mapPose.inverse() * pair.reading.mapPose).translation));
        EXPECT_GE(r.overlap, 0.3);
        EXPECT_LE(r.overlap, 0.85 + 1e-9);  // the trimmed filter keeps at most its ratio
    }
}

// The covariance of the result against the spread of the results over
// independent noise draws: per degree of freedom, the observed mean squared
// error over the predicted variance, and the mean Mahalanobis distance. With
// 24 draws the variance ratio has a relative spread of about 0.3, so bounds
// of a factor 2.5 either way hold at more than 4 sigma.
TEST(Icp, CovarianceMatchesTheSpreadOverNoiseDraws) {
    struct Case {
        const char* name;
        bool use4Dof;
        // In 4 DoF, roll and pitch (rows 0 and 1) are not estimated, so only yaw and translation
        // are scored.
        std::vector<int> dofs;  // rows of the 6-vector that move
    };
    const Case cases[] = {
        {"6 DoF", false, {0, 1, 2, 3, 4, 5}},
        {"4 DoF", true, {2, 3, 4, 5}},
    };
    constexpr int kDraws = 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const odometry::Parameters p = preciseParameters();
        Eigen::Matrix<double, 6, 6> observed = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 6> predicted = Eigen::Matrix<double, 6, 6>::Zero();
        double mahalanobis = 0;
        const int n = static_cast<int>(c.dofs.size());
        for (int draw = 0; draw < kDraws; ++draw) {
            const KeyFramePair pair = makePair(test::roomScene(), c.use4Dof ? kOffset4 : kOffset6, 100 + draw);
            const slam::ICP::Result r = align(p, pair, c.use4Dof);
            ASSERT_TRUE(r.success);
            const Eigen::Matrix<double, 6, 1> e = pair.error(r);
            // Mean outer product of the errors, compared per row with the mean predicted
            // covariance.
            observed += e * e.transpose() / kDraws;
            predicted += r.covariance / kDraws;
            Eigen::VectorXd es(n);
            Eigen::MatrixXd cs(n, n);
            for (int i = 0; i < n; ++i) {
                es(i) = e(c.dofs[i]);
                for (int j = 0; j < n; ++j) cs(i, j) = r.covariance(c.dofs[i], c.dofs[j]);
            }
            // Per-DoF Mahalanobis distance, about 1 when calibrated. It uses the moving sub-block
            // only, since the full 4-DoF covariance has zero rows.
            mahalanobis += es.dot(cs.ldlt().solve(es)) / (n * kDraws);
        }
        for (int i : c.dofs) {
            const double ratio = observed(i, i) / predicted(i, i);
            EXPECT_GT(ratio, 0.4) << "row " << i;
            EXPECT_LT(ratio, 2.5) << "row " << i;
        }
        EXPECT_GT(mahalanobis, 0.4);
        EXPECT_LT(mahalanobis, 2.5);
        if (c.use4Dof) {
            EXPECT_EQ(predicted.topRows<2>().norm() + predicted.leftCols<2>().norm(), 0.0);
        }
    }
}

// A plane and a corridor leave translations unobserved. The 4-DoF minimiser
// leaves those directions alone and the degeneracy gate refuses the result
// although the overlap is large; the library's 6-DoF step runs away along
// them and the bound checker stops it. Either way the alignment is refused.
TEST(Icp, DegenerateScenesAreRefusedDespiteFullOverlap) {
    const struct {
        const char* name;
        test::Scene scene;
    } cases[] = {{"plane", test::planeScene()}, {"corridor", test::corridorScene()}};
    const util::SE3 offset = test::poseOf({0, 0, 1}, 0.01, {0.03, 0.02, 0.02});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // readingMin 1 and referenceMax 5 widen the shared region to x in [1, 5), so overlap
        // cannot be the reason for refusal.
        const KeyFramePair pair = makePair(c.scene, offset, 3, 1, 5);
        const slam::ICP::Result fourDof = align(odometry::Parameters(), pair, true);
        EXPECT_FALSE(fourDof.success);
        EXPECT_GE(fourDof.overlap, 0.3);          // not refused for overlap...
        // Written as a negation so that a NaN ratio also counts as refused.
        EXPECT_FALSE(fourDof.eigenRatio >= 0.1);  // ...but for degeneracy
        EXPECT_LT(fourDof.eigenRatio, 1e-3);
        EXPECT_FALSE(align(odometry::Parameters(), pair, false).success);
    }
    // The room passes the same gates with the same settings.
    for (bool use4Dof : {false, true}) {
        const slam::ICP::Result room =
            align(odometry::Parameters(), makePair(test::roomScene(), use4Dof ? kOffset4 : kOffset6, 3), use4Dof);
        EXPECT_TRUE(room.success);
        EXPECT_GE(room.eigenRatio, 0.1);
    }
}

TEST(Icp, FailuresBeforeAndDuringTheAlignment) {
    struct Case {
        const char* name;
        std::function<void(odometry::Parameters&)> configure;
        float minOverlap;
        bool reachesOverlap;
    };
    const Case cases[] = {
        {"too few points", [](odometry::Parameters& p) { p.slam.icpMinPoints = 1000000; }, 0.3f, false},
        {"translation bound", [](odometry::Parameters& p) { p.slam.icpMaxTranslationNorm = 0.03f; }, 0.3f, false},
        {"rotation bound", [](odometry::Parameters& p) { p.slam.icpMaxRotationNorm = 0.01f; }, 0.3f, false},
        {"overlap below the minimum", [](odometry::Parameters&) {}, 0.6f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        c.configure(p);
        const KeyFramePair pair = makePair(test::roomScene(), kOffset6, 11);
        const slam::ICP::Result r = align(p, pair, false, c.minOverlap);
        EXPECT_FALSE(r.success);
        if (c.reachesOverlap) {
            // The default alignment reaches more than 0.3 overlap, but not the 0.6 demanded here.
            EXPECT_GT(r.overlap, 0.3);
            EXPECT_LT(r.overlap, c.minOverlap);
        } else {
            EXPECT_EQ(r.overlap, 0.0);
        }
    }
}

TEST(Icp, CloudsWithoutNormalsAreRefusedWhenNormalsAreNeeded) {
    KeyFramePair pair = makePair(test::roomScene(), kOffset6, 5);
    // Only the reading loses its normals, and that is enough to throw.
    pair.reading.pointCloud->normals.clear();
    odometry::Parameters p;
    try {
        align(p, pair, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The message text is compared in full.
        EXPECT_STREQ(e.what(),
            "Quorvane error: Point to plane error minimizer requires normals: set `pointCloudNormalsEnabled: true` "
            "or `icpEstimateNormals: true` (or `icpPointToPlane: false`)");
    }
    p.slam.icpPointToPlane = false;
    try {
        align(p, pair, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
            "Quorvane error: Using icpMaxCorrespondenceAngle > 0 requires normals: set `pointCloudNormalsEnabled: "
            "true` or `icpEstimateNormals: true` (or `icpMaxCorrespondenceAngle: 0`)");
    }
    // With point to point and no angle check, nothing needs normals and the alignment runs.
    p.slam.icpMaxCorrespondenceAngle = 0;
    EXPECT_TRUE(align(p, pair, false).success);
}

TEST(Icp, PointToPointAnswersA4DofRequestWith6DofAndAWarning) {
    odometry::Parameters p = preciseParameters();
    p.slam.icpPointToPlane = false;
    const KeyFramePair pair = makePair(test::roomScene(), kOffset6, 9);
    testing::internal::CaptureStderr();
    // The request asks for 4 DoF, but point to point can only answer in 6 DoF.
    const slam::ICP::Result r = align(p, pair, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Quorvane WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n"),
        std::string::npos);
    ASSERT_TRUE(r.success);
    EXPECT_LT(pair.error(r).head<3>().norm(), 0.01);  // roll and pitch corrected too
    const double rollPitch = r.covariance.topLeftCorner<2, 2>().norm();
    // A nonzero roll and pitch covariance shows that 6 DoF were estimated. It stays small because
    // the room constrains them.
    EXPECT_LT(rollPitch, 1e-3);
    EXPECT_GT(rollPitch, 0.0);
}

TEST(Icp, SettingsTheChainCannotHonourAreRefusedAtBuild) {
    const struct {
        const char* key;
        std::function<void(odometry::ParametersSlam&)> set;
    } cases[] = {
        {"icpSpectralDecomposition", [](odometry::ParametersSlam& s) { s.icpSpectralDecomposition = true; }},
        {"icpPerformanceInspector", [](odometry::ParametersSlam& s) { s.icpPerformanceInspector = true; }},
        {"icpMaxMatchDistance", [](odometry::ParametersSlam& s) { s.icpMaxMatchDistance = 0; }},
        {"icpTrimRatio", [](odometry::ParametersSlam& s) { s.icpTrimRatio = std::nanf(""); }},
        {"icpMaxIterations", [](odometry::ParametersSlam& s) { s.icpMaxIterations = 0; }},
        {"icpMaxTranslationNorm", [](odometry::ParametersSlam& s) { s.icpMaxTranslationNorm = std::nanf(""); }},
        {"icpNormalKnn",
            [](odometry::ParametersSlam& s) {
                s.icpEstimateNormals = true;
                s.icpNormalKnn = 2;
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        odometry::Parameters p;
        c.set(p.slam);
        try {
            slam::ICP::build(p, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind(key, 0) == 0 tests that the invalid_argument message starts with the offending
            // key.
            EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
        }
    }
    const odometry::Parameters defaults;
    // Defaults must build, so every refusal above comes from its single changed setting.
    EXPECT_NE(slam::ICP::build(defaults, nullptr), nullptr);
}

}  // namespace

namespace {

// Key-frame clouds are converted once per id while cached: a cloud changed
// afterwards is not seen until its entry is evicted (lowest id first beyond
// maxKeyFrames) or when caching is off.
TEST(Icp, ConvertedCloudsAreCachedByKeyFrameId) {
    // Copies the cloud into a new pointer and raises every point by 1 m. The second alignment then
    // fails whenever the changed cloud is actually reconverted.
    const auto lifted = [](const std::shared_ptr<util::PointCloud>& cloud) {
        auto out = std::make_shared<util::PointCloud>(*cloud);
        for (Eigen::Vector3f& p : out->points) p.z() += 1.0f;
        return out;
    };
    // The reference has id 1 and the reading id 2. With maxKeyFrames 1 the lower id is evicted, so
    // a lifted reference is reconverted and fails, while a lifted reading is still served from the
    // cache.
    const struct {
        const char* name;
        bool cache;
        int maxKeyFrames;
        bool liftReference;
        bool secondSucceeds;
    } cases[] = {
        {"cached reading", true, 200, false, true},
        {"cached reference", true, 200, true, true},
        {"reference evicted", true, 1, true, false},
        {"reading kept", true, 1, false, true},
        {"no cache", false, 200, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.slam.icpCacheClouds = c.cache;
        p.slam.maxKeyFrames = c.maxKeyFrames;
        KeyFramePair pair = makePair(test::roomScene(), kOffset6, 13);
        auto icp = slam::ICP::build(p, nullptr);
        ASSERT_TRUE(icp->compute(pair.reference, pair.reading, slam::PoseNoise{}, 0.3f, 0.1f, false).success);
        // Only the cloud pointer changes; the id stays the same, and the cache is keyed by it.
        slam::KeyFrame& changed = c.liftReference ? pair.reference : pair.reading;
        changed.pointCloud = lifted(changed.pointCloud);
        EXPECT_EQ(
            icp->compute(pair.reference, pair.reading, slam::PoseNoise{}, 0.3f, 0.1f, false).success, c.secondSucceeds);
    }
}

}  // namespace
