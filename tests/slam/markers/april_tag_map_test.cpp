/*
 * Tests for reading an AprilTag marker map from JSON and for reading one 4x4 matrix out of a JSON
 * object. Each test writes marker JSON text into a temporary folder and calls readAprilTagMap on
 * that path. It then checks either the parsed definitions or the exact error text that
 * test::errorText captures from the call. Every expected message starts with the same prefix, and
 * most of them contain the file's path.
 */
#include "slam/markers/april_tag_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_text.hpp"
#include "common/temp_folder.hpp"

namespace {

// JSON for the 4x4 identity, the default tagToWorld for markers whose pose does not matter to a
// test.
const char* const kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// The arguments are pasted in as raw JSON, not quoted. So id "\"one\"" yields a string id and
// family "7" yields a number, which is how the refusal cases build fields of the wrong type.
std::string marker(const std::string& id, const std::string& matrix = kIdentity, const std::string& size = "0.16",
    const std::string& family = "\"tag36h11\"") {
    return "{\"id\":" + id + ",\"family\":" + family + ",\"size\":" + size + ",\"tagToWorld\":" + matrix + "}";
}

// Definitions in file order, the matrix read row by row into a pose.
TEST(AprilTagMap, ReadsDefinitionsInFileOrder) {
    test::TempFolder folder;
    // A quarter turn about z and a translation.
    const std::string turned = "[[0,-1,0,1.5],[1,0,0,-2],[0,0,1,0.25],[0,0,0,1]]";
    // Id 12 comes before id 3, so the order check below shows the reader keeps file order rather
    // than sorting by id.
    const std::string path = folder.write("map.json", "[" + marker("12", turned, "0.2") + "," + marker("3") + "]");
    const std::vector<slam::AprilTag::TagDefinition> tags = slam::readAprilTagMap(path);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].id, 12);
    EXPECT_EQ(tags[1].id, 3);
    EXPECT_FLOAT_EQ(tags[0].size, 0.2f);
    EXPECT_EQ(tags[0].family, "tag36h11");
    Eigen::Matrix4d expected;
    expected << 0, -1, 0, 1.5, 1, 0, 0, -2, 0, 0, 1, 0.25, 0, 0, 0, 1;
    EXPECT_TRUE(tags[0].tagToWorld.matrix().isApprox(expected, 1e-12));
    // Worked case: the quarter turn sends (1, 0, 0) to (0, 1, 0), and adding the translation (1.5,
    // -2, 0.25) gives (1.5, -1, 0.25).
    EXPECT_TRUE(tags[0].tagToWorld.transformPoint(Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(1.5, -1, 0.25)));
    EXPECT_TRUE(tags[1].tagToWorld.matrix().isIdentity());
}

// Every refusal with its message, each naming the file and, where there is
// one, the marker and the field.
TEST(AprilTagMap, RefusesBadFiles) {
    test::TempFolder folder;
    // One refusal: a trace label, the file content, and the exact expected message.
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // %s stands for the path
    };
    // "AprilTag number N" counts markers from 1 by their position in the array, so the negative id
    // is reported as number 2. A non-object element is reported as missing 'id'. The three
    // bad-matrix cases cover scaling, a last row that is not (0,0,0,1), and a mirror, and they
    // fail without naming the file.
    const std::vector<Case> cases = {
        {"not json", "[{\"id\": 1,",
            "Quorvane error: Could not parse json file: %s: not valid JSON (in or after field `[0].id`): parse error "
            "at "
            "line 1, column 11: syntax error while parsing object key - unexpected end of input; expected string "
            "literal"},
        {"number beyond a double", "[{\"id\": 1, \"size\": 1e400}]",
            "Quorvane error: Could not parse json file: %s: field `[0].size`: number overflow parsing '1e400' (beyond "
            "the range of a double)"},
        {"top-level object", marker("1"),
            "Quorvane error: The AprilTag map %s (aprilTagPath) must be a JSON array of markers, not object"},
        {"size as text", "[" + marker("1", kIdentity, "\"big\"") + "]",
            "Quorvane error: AprilTag number 1 in %s: field 'size' must be a number (the edge length in metres), not "
            "string"},
        {"size 0", "[" + marker("2", kIdentity, "0") + "]",
            "Quorvane error: AprilTag with id=2 in %s: field 'size' is 0; it must be the marker's edge length in "
            "metres, above 0 and at most 100"},
        {"negative size", "[" + marker("3", kIdentity, "-0.16") + "]",
            "Quorvane error: AprilTag with id=3 in %s: field 'size' is -0.16; it must be the marker's edge length in "
            "metres, above 0 and at most 100"},
        {"family a number", "[" + marker("1", kIdentity, "0.1", "7") + "]",
            "Quorvane error: AprilTag number 1 in %s: field 'family' must be a tag family name such as \"tag36h11\", "
            "not number"},
        {"id as text", "[" + marker("\"one\"") + "]",
            "Quorvane error: AprilTag number 1 in %s: field 'id' must be a marker id (an integer from 0), not string"},
        {"negative id", "[" + marker("4") + "," + marker("-4") + "]",
            "Quorvane error: AprilTag number 2 in %s: field 'id' must be a marker id (an integer from 0), not number"},
        {"no id", "[{\"size\":1}]", "Quorvane error: An AprilTag in %s is missing field 'id'"},
        {"no matrix", "[{\"id\":1,\"size\":1,\"family\":\"tag36h11\"}]",
            "Quorvane error: An AprilTag in %s is missing field 'tagToWorld'"},
        {"no size", "[{\"id\":1,\"tagToWorld\":1,\"family\":\"x\"}]",
            "Quorvane error: An AprilTag in %s is missing field 'size'"},
        {"no family", "[{\"id\":1,\"tagToWorld\":1,\"size\":1}]",
            "Quorvane error: An AprilTag in %s is missing field 'family'"},
        {"element not an object", "[3]", "Quorvane error: An AprilTag in %s is missing field 'id'"},
        {"twice", "[" + marker("4") + "," + marker("5") + "," + marker("4") + "]",
            "Quorvane error: AprilTag with id=4 is defined multiple times in %s"},
        {"scaled rotation", "[" + marker("6", "[[1.01,0,0,0],[0,1.01,0,0],[0,0,1.01,0],[0,0,0,1]]") + "]",
            "Quorvane error: AprilTag with id=6 has invalid invalid tagToWorld transformation matrix!"},
        {"last row", "[" + marker("7", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,2]]") + "]",
            "Quorvane error: AprilTag with id=7 has invalid invalid tagToWorld transformation matrix!"},
        {"mirror", "[" + marker("8", "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]") + "]",
            "Quorvane error: AprilTag with id=8 has invalid invalid tagToWorld transformation matrix!"},
        {"short matrix", "[" + marker("9", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]",
            "Quorvane error: AprilTag with id=9 in %s: Expected 4 rows in matrix `tagToWorld`, got 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same map.json, so the path substituted into each message is
        // the same.
        const std::string path = folder.write("map.json", c.content);
        std::string expected = c.error;
        // Only the first "%s" is replaced; each expected message contains at most one.
        const std::size_t at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(test::errorText([&] { slam::readAprilTagMap(path); }), expected);
    }
    // A file that does not exist fails at opening, before any parsing, with its own message.
    EXPECT_EQ(test::errorText([&] { slam::readAprilTagMap(folder / "absent.json"); }),
        "Quorvane error: Cannot open file: " + (folder / "absent.json"));
}

TEST(AprilTagMap, ReadJsonMatrix4) {
    // The distinct values 1 to 16 reveal how the entries are laid out: m(0,1) == 2 and m(1,0) == 5
    // show that each inner JSON array becomes a matrix row.
    const nlohmann::json json = nlohmann::json::parse(R"({"m": [[1,2,3,4],[5,6,7,8],[9,10,11,12],[13,14,15,16]]})");
    const Eigen::Matrix4d m = slam::readJsonMatrix4(json, "m");
    EXPECT_EQ(m(0, 1), 2);
    EXPECT_EQ(m(1, 0), 5);
    EXPECT_EQ(m(3, 3), 16);
    EXPECT_EQ(test::errorText([&] { slam::readJsonMatrix4(json, "n"); }), "Quorvane error: Json has no key: n");
    // An array has no keys, so looking up "m" in it fails with the same missing-key message as an
    // object that lacks the key.
    EXPECT_EQ(test::errorText([&] { slam::readJsonMatrix4(nlohmann::json::array(), "m"); }),
        "Quorvane error: Json has no key: m");
}

}  // namespace
