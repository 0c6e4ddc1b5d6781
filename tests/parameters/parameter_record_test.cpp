// The record: every field of the definitions file exists in the generated
// record with its type and default, every key reaches its own field, and the
// calibration head and group accessors behave.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_loading.hpp"
#include "parameters/parameter_table.hpp"

namespace {

// One field line of the definitions file, kept as text: the group from the last section header,
// the type, the name, the default as written, and any names listed after "also".
struct Definition {
    std::string group, type, name, defaultText;
    std::vector<std::string> otherNames;
};

// A reader of the definitions file of its own, kept apart from the generator.
std::vector<Definition> readDefinitions() {
    // If the file does not open, the expectation fails and the list comes back empty, so the size
    // check in the first test stops that test.
    std::ifstream file(QUORVANE_PARAMETER_DEFINITIONS);
    EXPECT_TRUE(file.is_open());
    const std::regex section(R"(^\[(\w+)\]\s*$)");
    // A field line is type, name, " = ", then a default that is a quoted string, a braced list or
    // one token, then an optional bracketed part and an optional "(also ...)" part. After that it
    // needs at least one whitespace character and any rest; a line ending right after the default
    // does not match and is skipped.
    const std::regex field(R"(^(\S+) (\w+) = ("[^"]*"|\{[^}]*\}|[^ ]+)( \[[^\]]*\])?( \(also ([^)]*)\))?\s.*$)");
    const std::regex name(R"(\w+)");
    std::vector<Definition> out;
    std::string group, line;
    std::smatch match;
    while (std::getline(file, line)) {
        if (std::regex_match(line, match, section)) {
            // A section header changes the current group; field lines under groups other than the
            // three below are ignored.
            group = match[1];
        } else if ((group == "odometry" || group == "tracker" || group == "slam") &&
            std::regex_match(line, match, field)) {
            Definition definition{group, match[1], match[2], match[3], {}};
            // Group 6 is the inside of the "also" parentheses and is empty when that part is
            // absent, so no names are added; "(also oldName, olderName)" gives two names.
            const std::string others = match[6];
            for (std::sregex_iterator it(others.begin(), others.end(), name), end; it != end; ++it) {
                definition.otherNames.push_back(it->str());
            }
            out.push_back(definition);
        }
    }
    return out;
}

std::vector<std::string> elements(const std::string& list) {
    std::vector<std::string> out;
    // Drops the first and last characters (the enclosing brackets or quotes), splits on commas and
    // trims the leading spaces of each piece, so "{1, 2}" gives "1" and "2".
    const std::string inner = list.substr(1, list.size() - 2);
    std::stringstream stream(inner);
    std::string piece;
    while (std::getline(stream, piece, ',')) out.push_back(piece.substr(piece.find_first_not_of(' ')));
    return out;
}

// Numbers compare by value, not by text, so "0.5" equals "0.50"; float fields round both sides to
// float first, so a long decimal in the file equals the float the record prints.
bool sameScalar(const std::string& type, const std::string& expected, const std::string& actual) {
    if (type == "float") return static_cast<float>(std::stod(expected)) == static_cast<float>(std::stod(actual));
    if (type == "double") return std::stod(expected) == std::stod(actual);
    if (type == "int" || type == "unsigned") return std::stoll(expected) == std::stoll(actual);
    return expected == actual;  // bool words, quoted strings
}

bool sameValue(const std::string& type, const std::string& expected, const std::string& actual) {
    // Any type not starting with "vector<" is a scalar; for "vector<float>", substr(7, size - 8)
    // gives "float", and the elements compare pairwise with the scalar rules.
    if (type.rfind("vector<", 0) != 0) return sameScalar(type, expected, actual);
    const std::string element = type.substr(7, type.size() - 8);
    const std::vector<std::string> a = elements(expected), b = elements(actual);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!sameScalar(element == "string" ? "string" : element, a[i], b[i])) return false;
    }
    return true;
}

TEST(ParameterRecordTest, EveryDefinedFieldHasItsTypeAndDefault) {
    const std::vector<Definition> definitions = readDefinitions();
    const std::vector<odometry::ParameterField>& fields = odometry::parameterFields();
    // Fields are paired with definitions by index, so they must come in file order; a count
    // mismatch stops the test before any indexing.
    ASSERT_EQ(definitions.size(), fields.size());
    // A default-constructed record supplies each field's default through valueText.
    const odometry::Parameters defaults;
    for (size_t i = 0; i < fields.size(); ++i) {
        const Definition& d = definitions[i];
        EXPECT_EQ(fields[i].group, d.group) << d.name;
        EXPECT_EQ(fields[i].name, d.name);
        EXPECT_EQ(fields[i].type, d.type) << d.name;
        const std::string actual = fields[i].valueText(defaults);
        EXPECT_TRUE(sameValue(d.type, d.defaultText, actual)) << d.name << ": " << d.defaultText << " vs " << actual;
        EXPECT_STRNE(fields[i].help, "") << d.name;
        EXPECT_EQ(std::vector<std::string>(fields[i].alternativeNames.begin(), fields[i].alternativeNames.end()),
            d.otherNames)
            << d.name;
    }
}

// The groups hold at least their original fields; components that need more
// add them.
TEST(ParameterRecordTest, GroupSizes) {
    // Counts fields per group name; operator[] starts each new group at zero.
    std::map<std::string, int> counts;
    for (const odometry::ParameterField& field : odometry::parameterFields()) ++counts[field.group];
    EXPECT_GE(counts["odometry"], 395);
    EXPECT_GE(counts["tracker"], 142);
    EXPECT_GE(counts["slam"], 215);
    // Exactly three groups means no field lies outside odometry, tracker and slam.
    EXPECT_EQ(counts.size(), 3u);
}

// A value different from the field's default, as an item text.
std::string otherFieldValue(const odometry::ParameterField& field) {
    // Most types get a value unlike the default by testing the default text: a bool flips, an
    // integer becomes 7, or 8 if the default is already 7, and a floating value becomes 0.375 or
    // 0.625. The names tested first need values their loaders accept. Remaining types, the lists,
    // get "3,4".
    const std::string type = field.type, def = field.defaultText;
    if (std::string(field.name) == "featureDetector") return "GFTT";
    if (std::string(field.name) == "lidarExclusionSector") return "350,10,5";  // exactly three values load
    if (std::string(field.name) == "parameterSets" || std::string(field.name) == "extendParameterSets")
        return "none,none";
    if (type == "bool") return def == "true" ? "false" : "true";
    if (type == "int" || type == "unsigned") return def == "7" ? "8" : "7";
    if (type == "float" || type == "double") return def == "0.375" ? "0.625" : "0.375";
    if (type == "string") return "x";
    return "3,4";
}

// Each key sets its own field and no other: the generated assignment maps
// every digest to the right member.
TEST(ParameterRecordTest, EveryKeyAssignsOnlyItsOwnField) {
    const std::vector<odometry::ParameterField>& fields = odometry::parameterFields();
    const odometry::Parameters defaults;
    std::vector<std::string> defaultTexts;
    // Default texts are taken once, up front; each pass then compares a fresh record against them.
    for (const odometry::ParameterField& field : fields) defaultTexts.push_back(field.valueText(defaults));
    for (size_t i = 0; i < fields.size(); ++i) {
        odometry::Parameters parameters;
        ParameterParser parser;
        // Only one key is given per pass, so any other field that changes was set by the wrong
        // key.
        parser.add(fields[i].name, otherFieldValue(fields[i]));
        odometry::assignParameters(parameters, parser);
        // checkAllUsed must not throw once assignParameters has run with this single key.
        ASSERT_NO_THROW(parser.checkAllUsed()) << fields[i].name;
        for (size_t j = 0; j < fields.size(); ++j) {
            // With n fields this makes n times n comparisons; a field counts as changed when its
            // text differs from its default text, and only field i may change.
            const bool changed = fields[j].valueText(parameters) != defaultTexts[j];
            EXPECT_EQ(changed, i == j) << "key " << fields[i].name << " field " << fields[j].name;
        }
    }
}

TEST(ParameterRecordTest, KeysAreUniqueAndOnlyRandomSeedIsAlsoAnOption) {
    std::set<std::string> keys;
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        // insert returns false in second for a name already present, so a primary or alternative
        // name used twice fails.
        EXPECT_TRUE(keys.insert(field.name).second) << field.name;
        for (const char* name : field.alternativeNames) EXPECT_TRUE(keys.insert(name).second) << name;
    }
    // No deprecated name may still be a live key.
    for (const std::string& name : odometry::deprecatedParameterNames()) EXPECT_FALSE(keys.count(name)) << name;
    std::set<std::string> shared;
    // Column 0 of each option row is compared against all keys; randomSeed must be the only name
    // in both.
    for (const CommandLineParameters::OptionRow& row : CommandLineParameters::optionTable()) {
        if (keys.count(row[0])) shared.insert(row[0]);
    }
    EXPECT_EQ(shared, std::set<std::string>{"randomSeed"});
}

TEST(ParameterRecordTest, HeadDefaults) {
    const odometry::Parameters parameters;
    EXPECT_EQ(parameters.verbosity, 1);
    // A precision of 0 makes isIdentity and isZero demand exact values, not approximate ones.
    EXPECT_TRUE(parameters.imuToOutput.isIdentity(0));
    EXPECT_TRUE(parameters.imuToMagnetometer.isIdentity(0));
    EXPECT_TRUE(parameters.imuToGnss.isZero(0));
    EXPECT_TRUE(parameters.imuForward.isZero(0));
    EXPECT_TRUE(parameters.accelerometerAdditiveBias.isZero(0));
    EXPECT_TRUE(parameters.gyroscopeAdditiveBias.isZero(0));
    EXPECT_TRUE(parameters.magnetometerAdditiveBias.isZero(0));
    EXPECT_TRUE(parameters.lidars.empty());
    EXPECT_TRUE(parameters.calibrationJson.empty());
}

// Key-frame feature links are recorded only on request; the map-point
// creators rely on that default.
TEST(ParameterRecordTest, KeyFrameFeatureLinksAreOffByDefault) {
    const odometry::Parameters parameters;
    EXPECT_FALSE(parameters.slam.storeKeyFrameFeatures);
}

// Changing the copy's lidar list, JSON text and tracker masks must leave the source as it was, so
// these members behave as independent values after a copy.
TEST(ParameterRecordTest, CopiesShareNothing) {
    odometry::Parameters source;
    source.lidars.resize(2);
    source.lidars[1].model = 3;
    source.lidars[1].imuToLidar(0, 3) = 1.5;
    source.calibrationJson = "{\"cameras\": []}";
    source.tracker.trackerMasks = "0,0,1,1";
    odometry::Parameters copy = source;
    ASSERT_EQ(copy.lidars.size(), 2u);
    EXPECT_EQ(copy.lidars[1].model, 3);
    EXPECT_EQ(copy.lidars[1].imuToLidar(0, 3), 1.5);
    EXPECT_EQ(copy.calibrationJson, source.calibrationJson);
    copy.lidars.clear();
    copy.calibrationJson += " ";
    copy.tracker.trackerMasks.clear();
    EXPECT_EQ(source.lidars.size(), 2u);
    EXPECT_EQ(source.calibrationJson, "{\"cameras\": []}");
    EXPECT_EQ(source.tracker.trackerMasks, "0,0,1,1");

    // The group from copyMainGroup keeps the 1.2 it had when it was copied, even after the
    // source's value changes to 5.0.
    std::unique_ptr<odometry::ParametersOdometry> main = source.copyMainGroup();
    source.odometry.sampleSyncWindowSeconds = 5.0;
    EXPECT_EQ(main->sampleSyncWindowSeconds, 1.2);
}

TEST(ParameterRecordTest, GlobalPoseAccessorsByKind) {
    odometry::Parameters parameters;
    // Defaults: 6.0 for kind 0's uncertainty limit and 0.01 for kind 1's A noise.
    EXPECT_EQ(parameters.maxGlobalPoseUncertainty(0), 6.0);
    EXPECT_EQ(parameters.globalPoseNoiseA(1), 0.01);
    parameters.odometry.maxGnssUncertainty = 1;
    parameters.odometry.maxExternalPoseUncertainty = 2;
    parameters.odometry.gnssPositionNoiseScale = 3;
    parameters.odometry.gnssOrientationNoiseScale = 4;
    parameters.odometry.externalPosePositionNoiseScale = 5;
    parameters.odometry.externalPoseOrientationNoiseScale = 6;
    // Kind 0 reads the GNSS settings; every other kind tried here (1, 2, -1, 7) reads the
    // external-pose settings. A is the position noise scale and B the orientation noise scale, so
    // A(0) is 3 and B(7) is 6.
    EXPECT_EQ(parameters.maxGlobalPoseUncertainty(0), 1);
    EXPECT_EQ(parameters.maxGlobalPoseUncertainty(1), 2);
    EXPECT_EQ(parameters.maxGlobalPoseUncertainty(2), 2);
    EXPECT_EQ(parameters.globalPoseNoiseA(0), 3);
    EXPECT_EQ(parameters.globalPoseNoiseB(0), 4);
    EXPECT_EQ(parameters.globalPoseNoiseA(-1), 5);
    EXPECT_EQ(parameters.globalPoseNoiseB(7), 6);
}

}  // namespace
