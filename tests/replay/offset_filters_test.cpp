/*
 * Tests FilterPoseOffset and FilterVelocityOffset by feeding built samples through test::runFilter
 * and comparing what comes out. GNSS fixes are placed at chosen east-north-up offsets from a fixed
 * origin, and results are read back in the same frame. Option texts are colon-separated groups of
 * a kind and numbers; a trailing % makes a value relative to the first fix or velocity. Groups
 * with the wrong shape print a warning and are skipped, while numbers that cannot be parsed throw
 * from build, which failureOf reports as "type: message".
 */
#include "replay/offset_filters.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "filter_samples.hpp"
#include "util/gnss_converter.hpp"

namespace {

using odometry::InputFilter;
using odometry::InputSample;
using test::failureOf;

// Latitude, longitude and a 200 m altitude; the 10% altitude case below depends on the 200.
const quorvane::WgsCoordinates kOrigin{60.1699, 24.9384, 200.0};

// A GNSS fix at ENU position `enu` (m) from kOrigin, with an orientation
// (x, y, z, w; all 0 for none) and a position covariance.
InputSample fixAt(const Eigen::Vector3d& enu, quorvane::Quaternion q = {0, 0, 0, 0},
    Eigen::Vector3d variances = Eigen::Vector3d(1, 1, 1)) {
    // Type 0 is the GNSS-fix kind. Later tests use type 1 for an external-pose fix and type 2 for
    // ground truth.
    InputSample s = test::fixSample(1.0, 0);
    // Converting from ENU through a converter anchored at kOrigin lets enuOf undo it. The 1e-6 m
    // tolerances absorb the round trip.
    s.globalPose->coordinates = util::GnssConverter(kOrigin).enuToWgs(enu);
    s.globalPose->enuOrientation = q;
    // Only the diagonal is set; off-diagonal terms keep whatever fixSample gave.
    for (int i = 0; i < 3; ++i) s.globalPose->enuPositionCovariance[i][i] = variances[i];
    return s;
}

// A velocity-only sample with the default covariance, so tests can tell whether a filter rotates
// or shifts velocities.
InputSample velocity(double x, double y, double z) {
    InputSample s;
    s.time = 1.0;
    s.velocity = InputSample::Velocity{};
    s.velocity->velocity = {x, y, z};
    return s;
}

// ENU position of a delivered fix relative to kOrigin.
Eigen::Vector3d enuOf(const InputSample& s) { return util::wgsToEnu(s.globalPose->coordinates, kOrigin); }

// The lambda receives the upstream filter and stacks the pose offset on it. runFilter drains the
// result into a vector.
std::vector<InputSample> poseOffset(const std::vector<InputSample>& in, const std::string& text) {
    return test::runFilter(
        in, [&](std::shared_ptr<InputFilter> up) { return odometry::FilterPoseOffset::build(up, text); });
}

std::vector<InputSample> velocityOffset(const std::vector<InputSample>& in, const std::string& text) {
    return test::runFilter(
        in, [&](std::shared_ptr<InputFilter> up) { return odometry::FilterVelocityOffset::build(up, text); });
}

// Compares the Euclidean norm of the difference and prints the received vector on failure.
#define EXPECT_VECTOR_NEAR(got, want, tolerance) EXPECT_LT(((got) - (want)).norm(), tolerance) << (got).transpose()

TEST(FilterPoseOffset, PositionOffsetsMoveEveryFixInTheFirstFixsEastNorthUpFrame) {
    const std::vector<InputSample> in = {fixAt({0, 0, 0}, {0.1, 0.2, 0.3, 0.9}, {4, 1, 9}), fixAt({5, -3, 1})};
    const auto out = poseOffset(in, "gnss-pos,1,2,3");
    // The offset is added in ENU without touching orientation or covariance. The second fix moves
    // from (5, −3, 1) to (6, −1, 4).
    EXPECT_VECTOR_NEAR(enuOf(out[0]), Eigen::Vector3d(1, 2, 3), 1e-6);
    EXPECT_VECTOR_NEAR(enuOf(out[1]), Eigen::Vector3d(6, -1, 4), 1e-6);
    EXPECT_EQ(out[0].globalPose->enuOrientation.z, 0.3);
    EXPECT_EQ(out[0].globalPose->enuPositionCovariance, in[0].globalPose->enuPositionCovariance);

    // "10%" on up is 10% of the first fix's 200 m altitude: 20 m added to every fix, so the second
    // rises from 1 to 21.
    const auto relative = poseOffset(in, "gnss-pos,0,0,10%");
    EXPECT_VECTOR_NEAR(enuOf(relative[0]), Eigen::Vector3d(0, 0, 20), 1e-6) << "10 % of the first altitude, 200 m";
    EXPECT_VECTOR_NEAR(enuOf(relative[1]), Eigen::Vector3d(5, -3, 21), 1e-6);
}

TEST(FilterPoseOffset, OrientationOffsetMultipliesFromTheLeft) {
    const quorvane::Quaternion q{0.1, -0.2, 0.3, 0.9};
    const std::vector<InputSample> in = {fixAt({0, 0, 0}, q), fixAt({1, 0, 0})};
    // Eigen takes (w, x, y, z), so (0, 0, 0, 1) is w = 0, z = 1: a half turn about up applied as
    // offset * q. The second fix has the all-zero "no orientation" quaternion and must keep it.
    const auto out = poseOffset(in, "gnss-ori,0,0,0,1");
    const Eigen::Quaterniond want = Eigen::Quaterniond(0, 0, 0, 1) * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
    const quorvane::Quaternion& got = out[0].globalPose->enuOrientation;
    // coeffs() is ordered (x, y, z, w), matching the vector built from the quorvane fields.
    EXPECT_VECTOR_NEAR(Eigen::Vector4d(got.x, got.y, got.z, got.w), want.coeffs(), 1e-12);
    const quorvane::Quaternion& none = out[1].globalPose->enuOrientation;
    EXPECT_EQ(Eigen::Vector4d(none.x, none.y, none.z, none.w), Eigen::Vector4d::Zero()) << "stays without";
    EXPECT_VECTOR_NEAR(enuOf(out[1]), Eigen::Vector3d(1, 0, 0), 1e-6) << "positions unchanged";
}

// A 90° heading turns counterclockwise about up. East (10, 0, 0) becomes (0, 10, 0), variances (4,
// 1, 9) become (1, 4, 9), velocity (1, 0, 0) becomes (0, 1, 0), and ground truth at (0, 5, 0)
// becomes (−5, 0, 0).
TEST(FilterPoseOffset, HeadingTurnsPositionsOrientationsCovariancesAndVelocities) {
    std::vector<InputSample> in = {
        fixAt({0, 0, 0}, {0, 0, 0, 1}), fixAt({10, 0, 0}, {0, 0, 0, 0}, {4, 1, 9}), velocity(1, 0, 0)};
    in[2].velocity->covariance = {{{4, 0, 0}, {0, 1, 0}, {0, 0, 9}}};
    in.push_back(test::fixSample(2.0, 2));  // ground truth is turned too
    in.back().globalPose->coordinates = util::GnssConverter(kOrigin).enuToWgs(Eigen::Vector3d(0, 5, 0));
    const auto out = poseOffset(in, "gnss-heading,90");
    const quorvane::Quaternion& q = out[0].globalPose->enuOrientation;
    const Eigen::Quaterniond quarter(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    // q and −q are the same rotation, hence the absolute dot product. The identity orientation
    // turned by 90° must equal the quarter turn.
    EXPECT_NEAR(std::abs(Eigen::Quaterniond(q.w, q.x, q.y, q.z).dot(quarter)), 1.0, 1e-7);
    EXPECT_VECTOR_NEAR(enuOf(out[1]), Eigen::Vector3d(0, 10, 0), 1e-6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out[1].globalPose->enuPositionCovariance[i][i], (Eigen::Vector3d(1, 4, 9))[i], 1e-7);
        EXPECT_NEAR(out[2].velocity->covariance[i][i], (Eigen::Vector3d(1, 4, 9))[i], 1e-7);
    }
    const quorvane::Vector3d& v = out[2].velocity->velocity;
    EXPECT_VECTOR_NEAR(Eigen::Vector3d(v.x, v.y, v.z), Eigen::Vector3d(0, 1, 0), 1e-7);
    EXPECT_VECTOR_NEAR(enuOf(out[3]), Eigen::Vector3d(-5, 0, 0), 1e-6);

    // Groups apply left to right, and the position offset after the heading is not rotated by it:
    // (1, 0, 0) stays east.
    const auto turnedThenMoved = poseOffset({fixAt({0, 0, 0})}, "gnss-heading,90:gnss-pos,1,0,0");
    EXPECT_VECTOR_NEAR(enuOf(turnedThenMoved[0]), Eigen::Vector3d(1, 0, 0), 1e-6);
}

// For each text the exact warning is checked. The fix must stay at the origin even where a valid
// gnss-pos group precedes the bad one. The velocity is turned only when the text opens with a
// valid heading group.
TEST(FilterPoseOffset, UnparsableGroupsAreSkippedWithAWarning) {
    const std::vector<InputSample> in = {fixAt({0, 0, 0}, {0, 0, 0, 1}), velocity(1, 0, 0)};
    const struct {
        const char* text;
        const char* warnings;
    } cases[] = {
        {"gnss-pos,1,2",
            "Quorvane WARN: Failed parsing position for sensor kind `gnss-pos` in -poseOffset (skipping).\n"},
        {"gnss-pos,1,,3",
            "Quorvane WARN: Failed parsing position for sensor kind `gnss-pos` in -poseOffset (skipping).\n"},
        {"gnss-pos,1,2,3:gnss-pos,1",
            "Quorvane WARN: Failed parsing position for sensor kind `gnss-pos` in "
            "-poseOffset (skipping).\n"},
        {"gnss-ori,1,0,0",
            "Quorvane WARN: Failed parsing orientation for sensor kind `gnss-ori` in -poseOffset "
            "(skipping).\n"},
        {"gnss-heading,90:gnss-heading",
            "Quorvane WARN: Failed parsing heading for sensor kind `gnss-heading` in "
            "-poseOffset (skipping).\n"},
        {"foo,1,2", "Quorvane WARN: Failed to parse -poseOffset sensor kind `foo`.\n"},
    };
    for (const auto& c : cases) {
        std::vector<InputSample> out;
        EXPECT_EQ(test::stderrOf([&] { out = poseOffset(in, c.text); }), c.warnings) << c.text;
        const std::string text = c.text;
        // rfind with position 0 is a starts-with test.
        const bool turned = text.rfind("gnss-heading", 0) == 0;  // the first heading group stays in force
        EXPECT_VECTOR_NEAR(enuOf(out[0]), Eigen::Vector3d::Zero(), 1e-6) << c.text;
        EXPECT_NEAR(out[1].velocity->velocity.y, turned ? 1.0 : 0.0, 1e-9) << c.text;
    }
    // These fail at build instead of warning: a leading empty group, a non-number for stof, 1e40
    // beyond float range, and a non-finite value.
    EXPECT_EQ(failureOf([] { odometry::FilterPoseOffset::build(nullptr, ":gnss-pos,1,2,3"); }),
        "out_of_range: invalid vector subscript");
    EXPECT_EQ(failureOf([] { odometry::FilterPoseOffset::build(nullptr, "gnss-pos,1,x,3"); }),
        "invalid_argument: invalid stof argument");
    EXPECT_EQ(failureOf([] { odometry::FilterPoseOffset::build(nullptr, "gnss-heading,1e40"); }),
        "out_of_range: stof argument out of range");
    EXPECT_EQ(failureOf([] { odometry::FilterPoseOffset::build(nullptr, "gnss-ori,nan,0,0,0"); }),
        "invalid_argument: poseOffset: `nan` is not a finite number");
}

// A single number is added to all three axes, three numbers per axis. A % share is taken from the
// first velocity (2, 4, 0): "10%" adds (0.2, 0.4, 0) and "50%" on y adds 2. The same amounts reach
// the later velocity (−1, 1, 3). Covariances are unchanged, and the gyroscope sample gains no
// velocity.
TEST(FilterVelocityOffset, AddsAConstantOrAShareOfTheFirstVelocity) {
    const std::vector<InputSample> in = {velocity(2, 4, 0), test::gyroSample(1.5), velocity(-1, 1, 3)};
    const struct {
        const char* text;
        Eigen::Vector3d added;
    } cases[] = {
        {"10", {10, 10, 10}},
        {"1,2,3", {1, 2, 3}},
        {"10%", {0.2, 0.4, 0}},
        {"1,50%,-2", {1, 2, -2}},
    };
    for (const auto& c : cases) {
        const auto out = velocityOffset(in, c.text);
        for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
            const quorvane::Vector3d& got = out[k].velocity->velocity;
            const quorvane::Vector3d& was = in[k].velocity->velocity;
            EXPECT_VECTOR_NEAR(Eigen::Vector3d(got.x - was.x, got.y - was.y, got.z - was.z), c.added, 1e-6) << c.text;
            EXPECT_EQ(out[k].velocity->covariance, in[k].velocity->covariance);
        }
        EXPECT_FALSE(out[1].velocity);
    }
    // Two, empty or four fields warn and leave the velocity untouched, while a non-numeric field
    // throws.
    for (const char* text : {"1,2", "1,,3", "1,2,3,4"}) {
        std::vector<InputSample> out;
        EXPECT_EQ(test::stderrOf([&] { out = velocityOffset(in, text); }),
            "Quorvane WARN: Failed parsing -velocityOffset (skipping).\n")
            << text;
        EXPECT_EQ(out[0].velocity->velocity.x, 2) << text;
    }
    EXPECT_EQ(failureOf([] { odometry::FilterVelocityOffset::build(nullptr, "1,b,3"); }),
        "invalid_argument: invalid stof argument");
}

}  // namespace
