// Key digests: SHA-256 of the salt followed by the name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_table.hpp"

namespace {

std::string hex(const ParameterParser::Digest& digest) {
    std::string text;
    char byte[3];
    for (unsigned char b : digest) {
        std::snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

// Computed independently with Python's hashlib.sha256(b"qeTuKRmo4WLBxe7nD" + name).
TEST(ParameterDigestTest, MatchesReferenceVectors) {
    EXPECT_EQ(hex(ParameterParser::digest("")), "74febc6e19241731579a52f6b250e6045b3db2e3f6e200d3c3fc9021cd34f176");
    EXPECT_EQ(hex(ParameterParser::digest("maxSuccessfulVisualUpdates")),
        "cb51e1710f0983cc5bd1f253ad555e04ad6f8e8c53015bb93419be71fc71070b");
    EXPECT_EQ(
        hex(ParameterParser::digest("useStereo")), "2ac8d31d117138e0a8995a884263b1fc82cb89455f8d5b041a3029bb600b8bb5");
    EXPECT_EQ(
        hex(ParameterParser::digest("inputPath")), "9b7143ccfa4fcb2e2eadd59957fb1a3eacaf7537c1c81fd4ad3c759ba85d4965");
}

TEST(ParameterDigestTest, NamesAreTakenByteForByte) {
    EXPECT_NE(ParameterParser::digest("useStereo"), ParameterParser::digest("usestereo"));
    EXPECT_NE(ParameterParser::digest("useStereo"), ParameterParser::digest("useStereo "));
    EXPECT_TRUE(ParameterParser::digestEquals(ParameterParser::digest("FAST"), "FAST"));
    EXPECT_FALSE(ParameterParser::digestEquals(ParameterParser::digest("FAST"), "fast"));
}

// The table's digests are computed by the generator at build time; they must
// agree with the runtime digest of every name.
TEST(ParameterDigestTest, GeneratedTableAgreesWithRuntimeDigest) {
    std::set<std::string> digests;
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        EXPECT_EQ(hex(field.digest), hex(ParameterParser::digest(field.name))) << field.name;
        digests.insert(hex(field.digest));
    }
    EXPECT_EQ(digests.size(), odometry::parameterFields().size());
}

}  // namespace
