/*
 * Tests the reprojection residuals of the problem adapter in float and double. The plain error has
 * two rows over five blocks: key-frame position and orientation, point, camera-offset translation
 * and orientation. It optionally goes through a projection model with an intrinsics block, and
 * through rolling-shutter motion. The depth variant has three rows over the first three blocks,
 * with the camera pose held in the record. Worked cases pin exact values from hand-traced
 * geometry; random scenes compare every Jacobian with finite differences, with the flag lists
 * marking blocks 1 and 4, the quaternions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residual_test_support.hpp"
#include "util/lie_group.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;

// Pinhole intrinsics θ = (fx, fy, cx, cy): u = (fx·n_x + cx, fy·n_y + cy).
class PinholeProjection : public slam::optimization::CameraProjection {
public:
    // Four intrinsics: fx, fy, cx, cy.
    int intrinsicCount() const override { return 4; }
    // du_dn is the 2×2 diagonal (fx, fy). du_dtheta is written column by column: (n_x, 0) for fx,
    // (0, n_y) for fy, then unit columns for cx and cy. The model always reports success.
    bool operator()(const double* n, const double* theta, double* u, double* du_dn, double* du_dtheta) const override {
        u[0] = theta[0] * n[0] + theta[2];
        u[1] = theta[1] * n[1] + theta[3];
        if (du_dn != nullptr) {
            const double values[4] = {theta[0], 0, 0, theta[1]};
            std::copy(values, values + 4, du_dn);
        }
        if (du_dtheta != nullptr) {
            const double values[8] = {n[0], 0, 0, n[1], 1, 0, 0, 1};
            std::copy(values, values + 8, du_dtheta);
        }
        return true;
    }
};

// Random blocks t_k, q_k, p, t_c, q_c with the point 2 to 5 m in front of the camera.
struct ReprojectionScene {
    // Block order t_k, q_k, p, t_c, q_c; a sixth intrinsics block may be appended by a test.
    std::vector<std::vector<double>> blocks;
    // Point in camera coordinates, kept for building observations near its projection.
    Eigen::Vector3d p_cam;

    explicit ReprojectionScene(std::mt19937& rng) {
        const Eigen::Vector3d t_k = test::randomVector(rng, -1, 1);
        const test::Quaternion4d q_k = test::randomUnitQuaternion(rng);
        const Eigen::Vector3d t_c = test::randomVector(rng, -0.2, 0.2);
        const test::Quaternion4d q_c = test::randomUnitQuaternion(rng);
        p_cam = test::randomVector(rng, -1, 1);
        // The depth is drawn in [2, 5] so the point sits in front of the camera, away from the z =
        // 0 singularity.
        p_cam.z() = std::uniform_real_distribution<double>(2, 5)(rng);
        // Inverts p_cam = R_c·p_key + t_c and p = R_k·p_key + t_k, so the blocks reproduce p_cam
        // exactly.
        const Eigen::Vector3d p_key = test::rotationOf(q_c).transpose() * (p_cam - t_c);
        const Eigen::Vector3d p = test::rotationOf(q_k) * p_key + t_k;
        blocks = {as(t_k), as(q_k), as(p), as(t_c), as(q_c)};
    }

    template <typename V>
    static std::vector<double> as(const V& v) {
        return std::vector<double>(v.data(), v.data() + v.size());
    }
    // Pointer view into blocks; valid only while the scene lives and blocks is not resized.
    std::vector<const double*> values() const {
        std::vector<const double*> out;
        for (const auto& b : blocks) out.push_back(b.data());
        return out;
    }
};

Reprojection randomRecord(std::mt19937& rng, const ReprojectionScene& scene) {
    Reprojection record;
    // Observation is the normalized projection plus up to 0.05 per axis, so the residual is small
    // but not zero.
    record.observation =
        (scene.p_cam.head<2>() / scene.p_cam.z() + 0.05 * test::randomVector(rng, -1, 1).head<2>()).cast<float>();
    // Nonsymmetric square-root information, so cross terms between the two rows enter the
    // Jacobians.
    record.sqrtInformation << 3.0f, 0.4f, -0.7f, 2.5f;
    return record;
}

template <typename T>
class ReprojectionErrorTest : public ::testing::Test {
public:
    static double tolerance() { return std::is_same_v<T, float> ? 1e-5 : 1e-12; }
};

using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReprojectionErrorTest, Scalars);

// Identity rotations, t_k = 0, t_c = (0.5, 0, 0), W = I, p = (1, 2, 4).
TYPED_TEST(ReprojectionErrorTest, WorkedExampleWithoutDepth) {
    using T = TypeParam;
    // The same identity quaternion serves both orientation blocks; p_cam = p + t_c = (1.5, 2, 4).
    const double t_k[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, p[3] = {1, 2, 4}, t_c[3] = {0.5, 0, 0};
    const double* values[5] = {t_k, q, p, t_c, q};
    T residual[2], J0[6], J1[8], J2[6], J3[6], J4[8];
    T* jacobians[5] = {J0, J1, J2, J3, J4};
    ASSERT_TRUE(Reprojection().evaluate<T>(nullptr, values, residual, jacobians));
    // 1.5/4 = 0.375 and 2/4 = 0.5 against the default observation.
    EXPECT_NEAR(residual[0], 0.375, this->tolerance());
    EXPECT_NEAR(residual[1], 0.5, this->tolerance());
    // Projection derivative at (1.5, 2, 4), row-major: 1/z = 0.25, −x/z² = −1.5/16 = −0.375/4,
    // −y/z² = −2/16 = −0.125.
    const T expected[6] = {T(0.25), 0, T(-0.375 / 4), 0, T(0.25), T(-0.125)};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(J2[i], expected[i], this->tolerance());
        EXPECT_EQ(J0[i], -J2[i]);
        EXPECT_EQ(J3[i], J2[i]);
    }
    // w columns of the orientation blocks: 2·(block-2 Jacobian)·(1, 2, 4).
    EXPECT_NEAR(J1[3], -0.25, this->tolerance());
    EXPECT_NEAR(J1[7], 0, this->tolerance());
    EXPECT_NEAR(J4[3], -0.25, this->tolerance());
    EXPECT_NEAR(J4[7], 0, this->tolerance());

    // Behind the camera: p_cam = (1, 0, −2) projects to (−0.5, 0), finite.
    const double behind[3] = {1, 0, -2}, zero[3] = {0, 0, 0};
    // With t_c zero the point itself is p_cam; dividing by z = −2 gives (−0.5, 0).
    const double* behindValues[5] = {t_k, q, behind, zero, q};
    ASSERT_TRUE(Reprojection().evaluate<T>(nullptr, behindValues, residual, jacobians));
    EXPECT_NEAR(residual[0], -0.5, this->tolerance());
    EXPECT_NEAR(residual[1], 0, this->tolerance());
    // The point block stays finite behind the camera as well.
    for (T value : J2) EXPECT_TRUE(std::isfinite(value));
}

TYPED_TEST(ReprojectionErrorTest, JacobiansMatchFiniteDifferences) {
    using T = TypeParam;
    std::mt19937 rng(11);
    for (int trial = 0; trial < 5; ++trial) {
        const ReprojectionScene scene(rng);
        const Reprojection record = randomRecord(rng, scene);
        // Five random scenes, each with its own noisy observation.
        test::expectJacobiansMatchFiniteDifferences<T, 2>(
            [&](const double* const* v, T* r, T* const* J) { record.evaluate<T>(nullptr, v, r, J); }, scene.blocks,
            {false, true, false, false, true});
    }
}

TYPED_TEST(ReprojectionErrorTest, RollingShutter) {
    using T = TypeParam;
    std::mt19937 rng(12);
    const ReprojectionScene scene(rng);
    Reprojection record = randomRecord(rng, scene);
    slam::KeyFrameImageInfo info;
    info.angularVelocity = Eigen::Vector3d(0.3, -1.1, 0.6);
    info.velocity = Eigen::Vector3d(0.4, 0.2, -0.9);
    info.rollingShutterSecondsPerUnit = 0.02f;
    const auto values = scene.values();

    // Image info with a zero offset changes nothing.
    T plain[2], withInfo[2];
    // First evaluation has no image info; the second attaches it while the time offset is still
    // zero, and both must match bit for bit.
    record.evaluate<T>(nullptr, values.data(), plain, nullptr);
    record.keyFrameImageInfo = &info;
    record.evaluate<T>(nullptr, values.data(), withInfo, nullptr);
    EXPECT_EQ(plain[0], withInfo[0]);
    EXPECT_EQ(plain[1], withInfo[1]);

    // With an offset, the key-frame and point blocks follow the moved point
    // exactly; the camera blocks are differentiated without the motion factor.
    record.rollingShutterTimeOffset = 0.03f;
    // The second flag list marks blocks 3 and 4, the camera blocks.
    test::expectJacobiansMatchFiniteDifferences<T, 2>(
        [&](const double* const* v, T* r, T* const* J) { record.evaluate<T>(nullptr, v, r, J); }, scene.blocks,
        {false, true, false, false, true}, {false, false, false, true, true});

    // Identity poses: block 3 stays W·dn/dp_cam while block 2 carries (I + [Aω]×).
    const double zero[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, p[3] = {0.5, -0.25, 3};
    // With identity poses and zero translations the point is its own camera coordinate p0.
    const double* identityValues[5] = {zero, q, p, zero, q};
    record.sqrtInformation.setIdentity();
    T r[2], J0[6], J1[8], J2[6], J3[6], J4[8];
    T* jacobians[5] = {J0, J1, J2, J3, J4};
    record.evaluate<T>(nullptr, identityValues, r, jacobians);
    // The offset is stored as float, so the expected values widen the same float 0.03.
    const double A = static_cast<double>(0.03f);  // the record's float offset
    const Eigen::Vector3d p0(0.5, -0.25, 3);
    // First-order motion over A: p0 + (A·ω)×p0 + A·v.
    const Eigen::Vector3d moved = p0 + (A * info.angularVelocity).cross(p0) + A * info.velocity;
    Eigen::Matrix<double, 2, 3> B;
    // Projection derivative at the moved point, not at p0.
    B << 1 / moved.z(), 0, -moved.x() / (moved.z() * moved.z()), 0, 1 / moved.z(), -moved.y() / (moved.z() * moved.z());
    const Eigen::Matrix<double, 2, 3> pointBlock =
        B * (Eigen::Matrix3d::Identity() + util::hat<double>(A * info.angularVelocity));
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    for (int i = 0; i < 6; ++i) {
        // The camera block holds only B; the point block also carries I + [A·ω]×.
        EXPECT_NEAR(J3[i], B(i / 3, i % 3), tolerance);
        EXPECT_NEAR(J2[i], pointBlock(i / 3, i % 3), tolerance);
    }

    // ω = 0, v = (0, 0, 1): the point moves by A along z before projection.
    info.angularVelocity.setZero();
    // Pure motion along z: the point moves from depth 3 to 3 + A.
    info.velocity = Eigen::Vector3d(0, 0, 1);
    record.observation.setZero();
    record.evaluate<T>(nullptr, identityValues, r, jacobians);
    // Zero observation and identity information make the residual the projection itself: 0.5/(3 +
    // A) and −0.25/(3 + A).
    EXPECT_NEAR(r[0], 0.5 / (3 + A), tolerance);
    EXPECT_NEAR(r[1], -0.25 / (3 + A), tolerance);
    EXPECT_NEAR(J2[0], 1 / (3 + A), tolerance);
}

// Skipping the point Jacobian must not alter any other block; compared bit for bit.
TYPED_TEST(ReprojectionErrorTest, OmittedJacobiansLeaveTheOthersUnchanged) {
    using T = TypeParam;
    std::mt19937 rng(13);
    const ReprojectionScene scene(rng);
    const Reprojection record = randomRecord(rng, scene);
    const auto values = scene.values();
    T r[2], all[5][8], some[5][8];
    T* allJacobians[5] = {all[0], all[1], all[2], all[3], all[4]};
    T* someJacobians[5] = {some[0], some[1], nullptr, some[3], some[4]};
    record.evaluate<T>(nullptr, values.data(), r, allJacobians);
    record.evaluate<T>(nullptr, values.data(), r, someJacobians);
    for (int block : {0, 1, 3, 4}) {
        // Orientation blocks have 2×4 = 8 entries, the others 2×3 = 6.
        for (int i = 0; i < (block == 1 || block == 4 ? 8 : 6); ++i) EXPECT_EQ(all[block][i], some[block][i]);
    }
}

TYPED_TEST(ReprojectionErrorTest, ProjectionThroughIntrinsics) {
    using T = TypeParam;
    std::mt19937 rng(14);
    const PinholeProjection projection;
    for (int trial = 0; trial < 3; ++trial) {
        ReprojectionScene scene(rng);
        // Appends intrinsics fx = 450, fy = 460, cx = 320, cy = 240 as a sixth block.
        scene.blocks.push_back({450, 460, 320, 240});
        Reprojection record = randomRecord(rng, scene);
        // The observation is now in pixels to match the projection model's output.
        record.observation = Eigen::Vector2f(300, 250);
        record.sqrtInformation = Eigen::Matrix2f::Identity() * 0.5f;
        // The appended false flag leaves the intrinsics block unmarked.
        test::expectJacobiansMatchFiniteDifferences<T, 2>(
            [&](const double* const* v, T* r, T* const* J) { record.evaluate<T>(&projection, v, r, J); }, scene.blocks,
            {false, true, false, false, true, false});
    }
}

// Without a camera pose the point is used as is: p = (1, 2, 4) gives 1/4, 2/4, and a third row 1/4
// − 0.2.
TYPED_TEST(ReprojectionErrorTest, WorkedExampleWithDepth) {
    using T = TypeParam;
    ReprojectionWithDepth record;
    record.inverseDepth = 0.2f;
    const double t_k[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, p[3] = {1, 2, 4};
    const double* values[3] = {t_k, q, p};
    T r[3], J0[9], J1[12], J2[9];
    T* jacobians[3] = {J0, J1, J2};
    ASSERT_TRUE(record.evaluate<T>(values, r, jacobians));
    const double tolerance = std::is_same_v<T, float> ? 1e-6 : 1e-12;
    EXPECT_NEAR(r[0], 0.25, tolerance);
    EXPECT_NEAR(r[1], 0.5, tolerance);
    // The inverse depth is stored as float, so the expected value uses the widened 0.2f.
    EXPECT_NEAR(r[2], 0.25 - static_cast<double>(0.2f), tolerance);
    // Third row of the point Jacobian is (0, 0, −1/z²) = (0, 0, −0.0625).
    const double expected[9] = {0.25, 0, -0.0625, 0, 0.25, -0.125, 0, 0, -0.0625};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(J2[i], expected[i], tolerance);
        EXPECT_EQ(J0[i], -J2[i]);
    }
    // w column of block 1: 2·(block-2 Jacobian)·(1, 2, 4) = (0, 0, −0.5).
    EXPECT_NEAR(J1[3], 0, tolerance);
    // Block 1 is 3×4 row-major; indices 3, 7 and 11 hold the w column.
    EXPECT_NEAR(J1[7], 0, tolerance);
    EXPECT_NEAR(J1[11], -0.5, tolerance);
}

TYPED_TEST(ReprojectionErrorTest, DepthClampUsesTheUnclampedDistanceInJacobians) {
    using T = TypeParam;
    ReprojectionWithDepth record;
    record.inverseDepth = 0.2f;
    const double t_k[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
    T r[3], J0[9], J1[12], J2[9];
    T* jacobians[3] = {J0, J1, J2};
    // 0.001 is rounded through T so the float suite compares against the depth floor it actually
    // uses.
    const double h01 = static_cast<double>(static_cast<T>(0.001f));
    struct Case {
        double p[3];
    };
    // A depth of 0.0005 below the floor and a negative depth −4 both clamp to 0.001. The residual
    // becomes p/0.001 and 1/0.001 − 0.2 = 999.8.
    for (const Case& k : {Case{{0.0001, 0.0002, 0.0005}}, Case{{1, 2, -4}}}) {
        const double* values[3] = {t_k, q, k.p};
        record.evaluate<T>(values, r, jacobians);
        const double h = k.p[2];
        EXPECT_NEAR(r[0], k.p[0] / h01, 1e-3 * std::abs(k.p[0] / h01));
        EXPECT_NEAR(r[1], k.p[1] / h01, 1e-3 * std::abs(k.p[1] / h01));
        EXPECT_NEAR(r[2], 1 / h01 - 0.2, 1e-3);
        // Jacobians use the true depth h, e.g. for z = −4 the first entry is 1/h = −0.25.
        const double expected[9] = {1 / h, 0, -k.p[0] / (h * h), 0, 1 / h, -k.p[1] / (h * h), 0, 0, -1 / (h * h)};
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(J2[i], expected[i], 1e-5 * std::max(1.0, std::abs(expected[i])));
    }
    // At h = 0 exactly the Jacobians stay finite.
    const double onPlane[3] = {0.5, 0.5, 0};
    // A point on the z = 0 plane is the extreme case of the clamp.
    const double* values[3] = {t_k, q, onPlane};
    record.evaluate<T>(values, r, jacobians);
    for (T value : J2) EXPECT_TRUE(std::isfinite(value));
}

TYPED_TEST(ReprojectionErrorTest, DepthJacobiansMatchFiniteDifferences) {
    using T = TypeParam;
    std::mt19937 rng(15);
    for (int trial = 0; trial < 5; ++trial) {
        const ReprojectionScene scene(rng);
        ReprojectionWithDepth record;
        const Eigen::Vector2d n = scene.p_cam.head<2>() / scene.p_cam.z();
        // Ray rotation built from a slightly perturbed ray, and an inverse depth 0.1 off the true
        // distance, so no residual row is zero.
        record.rayRotation = test::rayRotationOf(n + 0.02 * test::randomVector(rng, -1, 1).head<2>()).cast<float>();
        record.inverseDepth = static_cast<float>(1 / (scene.p_cam.norm() + 0.1));
        record.sqrtInformation << 2, 0.3f, 0, -0.2f, 1.5f, 0.1f, 0, 0.4f, 3;
        // The camera pose comes from blocks 3 and 4 but is held fixed in the record, so only the
        // first three blocks are differentiated.
        record.cameraPose = util::SE3(Eigen::Map<const Eigen::Vector3d>(scene.blocks[3].data()),
            Eigen::Quaterniond(scene.blocks[4][3], scene.blocks[4][0], scene.blocks[4][1], scene.blocks[4][2]));
        const std::vector<std::vector<double>> blocks(scene.blocks.begin(), scene.blocks.begin() + 3);
        test::expectJacobiansMatchFiniteDifferences<T, 3>(
            [&](const double* const* v, T* r, T* const* J) { record.evaluate<T>(v, r, J); }, blocks,
            {false, true, false});

        // With R_o = I the first two components are the plain projection.
        record.rayRotation.setIdentity();
        // Identity information leaves the first two rows as raw normalized coordinates, matching
        // n.
        record.sqrtInformation.setIdentity();
        const auto values = scene.values();
        T r[3];
        record.evaluate<T>(values.data(), r, nullptr);
        const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
        EXPECT_NEAR(r[0], n.x(), tolerance);
        EXPECT_NEAR(r[1], n.y(), tolerance);
    }
}

// The float twin agrees with the double one to single precision.
TEST(ReprojectionTwins, FloatAgreesWithDouble) {
    // Same scenes evaluated in both precisions, compared with a relative bound of 1e-5, floored at
    // 1.
    std::mt19937 rng(16);
    for (int trial = 0; trial < 10; ++trial) {
        const ReprojectionScene scene(rng);
        const Reprojection record = randomRecord(rng, scene);
        const auto values = scene.values();
        double rd[2], Jd[5][8];
        float rf[2], Jf[5][8];
        double* jd[5] = {Jd[0], Jd[1], Jd[2], Jd[3], Jd[4]};
        float* jf[5] = {Jf[0], Jf[1], Jf[2], Jf[3], Jf[4]};
        record.evaluate<double>(nullptr, values.data(), rd, jd);
        record.evaluate<float>(nullptr, values.data(), rf, jf);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(rf[i], rd[i], 1e-5 * std::max(1.0, std::abs(rd[i])));
        for (int b = 0; b < 5; ++b) {
            for (int i = 0; i < (b == 1 || b == 4 ? 8 : 6); ++i) {
                EXPECT_NEAR(Jf[b][i], Jd[b][i], 1e-5 * std::max(1.0, std::abs(Jd[b][i])));
            }
        }
    }
}

}  // namespace
