// Conversions between public and engine types, and JSON matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error_text.hpp"
#include "util/json_matrix.hpp"
#include "util/pose_matrix.hpp"
#include "util/type_conversions.hpp"

namespace {

using nlohmann::json;

Eigen::Matrix4d numberedMatrix4() {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = 10 * r + c + 0.125;
    }
    return m;
}

// Off-diagonal entries are picked because a row/column swap would show there and not on the
// diagonal; the array is indexed [row][column], like Eigen's (row, column).
TEST(TypeConversions, MatricesKeepRowAndColumn) {
    const Eigen::Matrix4d m4 = numberedMatrix4();
    const util::Array4x4 a4 = util::matrix4ToArray(m4);
    EXPECT_EQ(a4[1][2], m4(1, 2));
    EXPECT_EQ(a4[3][0], m4(3, 0));
    EXPECT_EQ(util::arrayToMatrix4(a4), m4);

    // The 3x3 block is taken from the numbered matrix so that its entries stay distinct too.
    const Eigen::Matrix3d m3 = m4.topLeftCorner<3, 3>();
    const util::Array3x3 a3 = util::matrix3ToArray(m3);
    EXPECT_EQ(a3[0][2], m3(0, 2));
    EXPECT_EQ(a3[2][1], m3(2, 1));
    EXPECT_EQ(util::arrayToMatrix3(a3), m3);
}

// The input is not a unit quaternion (its norm is about 0.97), so the exact comparison also shows
// that copying keeps the coefficients as given and does not normalize them.
TEST(TypeConversions, VectorsAndQuaternionsRoundTrip) {
    const quorvane::Quaternion q{0.1, -0.2, 0.3, 0.9};
    const Eigen::Quaterniond e = util::copyQuaternion(q);
    EXPECT_EQ(e.coeffs(), Eigen::Vector4d(0.1, -0.2, 0.3, 0.9));  // both x, y, z, w
    const quorvane::Quaternion back = util::copyQuaternion(e);
    EXPECT_EQ(back.x, q.x);
    EXPECT_EQ(back.w, q.w);

    // The 3e-9 component checks that tiny values pass through unchanged, in both the double and
    // the float conversions.
    const quorvane::Vector3d vd = util::toVector3d(Eigen::Vector3d(1.5, -2, 3e-9));
    EXPECT_EQ(util::toVector3d(vd), Eigen::Vector3d(1.5, -2, 3e-9));
    const quorvane::Vector3f vf = util::toVector3f(Eigen::Vector3f(1.5f, -2, 3e-9f));
    EXPECT_EQ(util::toVector3f(vf), Eigen::Vector3f(1.5f, -2, 3e-9f));
    EXPECT_EQ(util::toVector2f(quorvane::PixelCoordinates{3.25f, -4.5f}), Eigen::Vector2f(3.25f, -4.5f));

    // The identity quaternion moves its scalar 1 from the first slot (w, x, y, z) to the last (x,
    // y, z, w) and back.
    EXPECT_EQ(util::wxyzToXyzw(Eigen::Vector4d(1, 0, 0, 0)), Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_EQ(util::xyzwToWxyz(Eigen::Vector4d(0, 0, 0, 1)), Eigen::Vector4d(1, 0, 0, 0));
    const Eigen::Vector4d wxyz(0.9, 0.1, -0.2, 0.3);
    // Four distinct components make any wrong permutation show up in the round trip.
    EXPECT_EQ(util::xyzwToWxyz(util::wxyzToXyzw(wxyz)), wxyz);
}

// The input (h, h, 0, 0) is read as w, x, y, z, a 90 degree turn about x; the result holds its
// inverse, with x negated to -h and w kept at h, while time and position pass through unchanged.
TEST(TypeConversions, PoseWithInverseRotationIsBodyToWorld) {
    const double h = std::sqrt(0.5);
    const quorvane::Pose pose =
        util::poseWithInverseRotation(2.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(h, h, 0, 0));
    EXPECT_EQ(pose.time, 2.5);
    EXPECT_EQ(pose.position.z, 3);
    EXPECT_EQ(pose.orientation.x, -h);
    EXPECT_EQ(pose.orientation.y, 0);
    EXPECT_EQ(pose.orientation.z, 0);
    EXPECT_EQ(pose.orientation.w, h);

    // The public orientation's matrix is the rotation block of the filter
    // pose matrix world_T_body.
    const Eigen::Vector4d body_q_world = Eigen::Vector4d(0.8, -0.1, 0.5, 0.3).normalized();
    const Eigen::Vector3d p(4, 5, 6);
    const quorvane::Pose general = util::poseWithInverseRotation(0, p, body_q_world);
    const Eigen::Matrix4d world_T_body = util::poseMatrix(p, body_q_world);
    EXPECT_TRUE(util::copyQuaternion(general.orientation)
                    .toRotationMatrix()
                    .isApprox(world_T_body.topLeftCorner<3, 3>(), 1e-14));
}

// The parser stores integers and floats as different number kinds (1 and 1.0 here, with unsigned,
// negative and fractional values in "big"), and the reader must turn each kind into a double.
TEST(JsonMatrix, ReadsNumbersOfEveryKind) {
    const json j = json::parse(R"({"R": [[1, 0, 0], [0, 1.0, 0], [0, 0, 1]],
        "big": [[18446744073709551615, -9223372036854775808, 0.5], [0, 0, 0], [0, 0, 0]]})");
    EXPECT_EQ(util::matrix3FromJson(j, "R"), Eigen::Matrix3d::Identity());
    const Eigen::Matrix3d big = util::matrix3FromJson(j, "big");
    EXPECT_EQ(big(0, 0), 18446744073709551615.0);  // no wrap to -1
    EXPECT_EQ(big(0, 1), -9223372036854775808.0);
    EXPECT_EQ(big(0, 2), 0.5);
}

// The exact comparison after dump and parse requires every element to survive the text form of the
// JSON without loss.
TEST(JsonMatrix, Matrix4RoundTripsThroughJson) {
    const Eigen::Matrix4d m = numberedMatrix4();
    const json j = {{"T", util::matrix4ToJson(m)}};
    EXPECT_EQ(j["T"][1][2].get<double>(), m(1, 2));  // row r is the r-th array
    EXPECT_EQ(util::matrix4FromJson(json::parse(j.dump()), "T"), m);
}

// The name becomes the suffix of the test instance, and n chooses between the 3x3 and the 4x4
// reader.
struct BadMatrixCase {
    const char* name;
    const char* json;
    int n;
    const char* message;  // nullptr: an error of free wording naming the matrix
};

class JsonMatrixErrors : public testing::TestWithParam<BadMatrixCase> {};

TEST_P(JsonMatrixErrors, ReportsTheFault) {
    const BadMatrixCase& c = GetParam();
    const json j = json::parse(c.json);
    // Casting both branches to void gives the conditional operator a common type, so a single
    // expression can call either reader.
    const std::string text =
        test::errorText([&] { c.n == 3 ? (void)util::matrix3FromJson(j, "M") : (void)util::matrix4FromJson(j, "M"); });
    if (c.message) {
        EXPECT_EQ(text, std::string("Quorvane error: ") + c.message);
    } else {
        // rfind with position 0 can only match at the start, so this checks that the text begins
        // with the prefix.
        EXPECT_EQ(text.rfind("Quorvane error: ", 0), 0u) << text;
        EXPECT_NE(text.find("`M`"), std::string::npos) << text;
    }
}

// The row count in a message is the size of whatever value sits under the key: 1 for a number, 0
// for null, and the member count for an object. Row numbers are zero-based, so "#2" is the third
// row. Objects of the right size and bad elements get past the size checks, so only the prefix and
// the matrix name are checked for them.
INSTANTIATE_TEST_SUITE_P(Cases, JsonMatrixErrors,
    testing::Values(BadMatrixCase{"MissingKey", R"({"N": 1})", 3, "Json has no key: M"},
        BadMatrixCase{"LookupInArray", R"([[1, 0, 0]])", 3, "Json has no key: M"},
        BadMatrixCase{"TwoRows", R"({"M": [[1, 0, 0], [0, 1, 0]]})", 3, "Expected 3 rows in matrix `M`, got 2."},
        BadMatrixCase{"LongRow", R"({"M": [[1, 0, 0], [0, 1, 0], [0, 0, 1, 0]]})", 3,
            "Expected 3 cols in row #2 of matrix `M`, got 4."},
        BadMatrixCase{"Number", R"({"M": 5})", 3, "Expected 3 rows in matrix `M`, got 1."},
        BadMatrixCase{"Null", R"({"M": null})", 4, "Expected 4 rows in matrix `M`, got 0."},
        BadMatrixCase{"ObjectOfTwo", R"({"M": {"a": 1, "b": 2}})", 3, "Expected 3 rows in matrix `M`, got 2."},
        BadMatrixCase{"RowIsNumber", R"({"M": [[1,0,0,0], 7, [0,0,1,0], [0,0,0,1]]})", 4,
            "Expected 4 cols in row #1 of matrix `M`, got 1."},
        BadMatrixCase{"ObjectOfThree", R"({"M": {"a": [1,0,0], "b": [0,1,0], "c": [0,0,1]}})", 3, nullptr},
        BadMatrixCase{"RowObjectOfThree", R"({"M": [[1,0,0], {"a": 0, "b": 1, "c": 0}, [0,0,1]]})", 3, nullptr},
        BadMatrixCase{"StringElement", R"({"M": [[1,0,0], [0,"1",0], [0,0,1]]})", 3, nullptr},
        BadMatrixCase{"BooleanElement", R"({"M": [[true,0,0], [0,1,0], [0,0,1]]})", 3, nullptr},
        BadMatrixCase{"NullElement", R"({"M": [[1,0,0], [0,1,0], [0,0,null]]})", 3, nullptr}),
    [](const testing::TestParamInfo<BadMatrixCase>& info) { return std::string(info.param.name); });

}  // namespace
