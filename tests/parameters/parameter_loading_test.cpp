// Loading configuration: load order and overrides, parameter sets,
// deprecated keys, the final rejection, the option file and the help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/engine_configuration.hpp"
#include "parameters/parameter_checks.hpp"
#include "parameters/parameter_loading.hpp"
#include "parameters/parameter_table.hpp"

namespace {

namespace fs = std::filesystem;

// Wraps the text in a stream and hands it to the YAML loader, so a test can feed inline
// configuration without files. Each call is one more source laid over whatever the object already
// holds, which is what the override tests below rely on.
void loadYamlText(odometry::Parameters& parameters, const std::string& text) {
    std::istringstream stream(text);
    odometry::loadParametersFromYaml(parameters, stream);
}

// Same as loadYamlText, but for JSON text. Values may be JSON strings or JSON's own booleans,
// numbers and lists, as the JSON-versus-YAML test checks.
void loadJson(odometry::Parameters& parameters, const std::string& text) {
    std::istringstream stream(text);
    odometry::loadParametersFromJson(parameters, stream);
}

// Runs load and returns what() of an exception of type Exception. Exceptions of other types are
// not caught here, so they leave the lambda and gtest reports them as unexpected.
template <typename Exception, typename F>
std::string messageOf(F&& load) {
    try {
        load();
    } catch (const Exception& e) {
        return e.what();
    }
    // When nothing is thrown, the sentinel text makes the EXPECT_EQ in the caller fail with a
    // readable difference instead of passing silently.
    return "(no exception)";
}

// Runs each test in a fresh working directory "work" of a scratch folder, so
// that "../data/cmd.json" is under the test's control.
class CommandLineTest : public testing::Test {
protected:
    // The folder name joins the process id and the test name, so concurrent test processes and
    // successive tests never share a folder. "data" sits beside "work", so "../data/cmd.json",
    // seen from the working directory, is root_/data/cmd.json, the file writeOptionFile writes.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
            ("quorvane_parameters_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "data");
        // The old working directory is saved so TearDown can return to it.
        previous_ = fs::current_path();
        fs::current_path(root_ / "work");
    }
    void TearDown() override {
        // The working directory is restored before the folder is removed, so the process is not
        // left inside a directory that no longer exists.
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    // ofstream truncates on open, so each call replaces the previous content. The temporary stream
    // is closed at the end of the statement, so the file is complete before the next build reads
    // it.
    void writeOptionFile(const std::string& text) { std::ofstream(root_ / "data" / "cmd.json") << text; }

    // Prepends "prog" as argv[0], so callers list only the options and argc always equals the
    // vector size. The vector is taken by value, so the insertion never touches the caller's list.
    // The tests show that with assign true the items set parameters, while with false they are
    // only converted and checked.
    static CommandLineParameters build(std::vector<const char*> items, bool assign = true) {
        items.insert(items.begin(), "prog");
        return CommandLineParameters(static_cast<int>(items.size()), items.data(), assign);
    }

    // root_ is the scratch folder for the current test; previous_ is the working directory to
    // restore.
    fs::path root_, previous_;
};

// Three sources are applied in order: YAML, then JSON, then arguments. maxTracks goes 10 → 20 →
// 30, so the last writer wins. Keys that only an earlier source sets keep their values. The JSON
// strings "20" and "false" are converted to the fields' types.
TEST(ParameterLoadingTest, LaterSourcesOverrideEarlierOnes) {
    // Built with no arguments, so the parameters start from defaults before the three sources are
    // laid on top.
    CommandLineParameters commandLine(0, nullptr, true);
    loadYamlText(commandLine.parameters, "maxTracks: 10\ncameraTrailLength: 5\nuseStereo: false");
    loadJson(commandLine.parameters, R"({"maxTracks": "20", "vioThread": "false"})");
    const char* items[] = {"prog", "-maxTracks=30"};
    // Takes the whole command-line object plus argc/argv, with argv[0] included, so argc is 2 for
    // one option.
    odometry::loadParametersFromArguments(commandLine, 2, items, true);
    const odometry::Parameters& p = commandLine.parameters;
    EXPECT_EQ(p.tracker.maxTracks, 30);
    EXPECT_EQ(p.odometry.cameraTrailLength, 5);
    EXPECT_FALSE(p.tracker.useStereo);
    EXPECT_FALSE(p.odometry.vioThread);
    EXPECT_EQ(p.odometry.frameQueueSize, 10);  // untouched fields keep their values
}

// The listed sets supply cameraTrailLength 12 and lowLatencyOutput, but the explicit maxTracks 150
// stays whatever the sets hold. The list itself is kept in parameterSets, in the order given.
TEST(ParameterLoadingTest, ExplicitKeyWinsOverParameterSet) {
    odometry::Parameters parameters;
    loadYamlText(parameters, "parameterSets: [fast-vio, low-latency]\nmaxTracks: 150");
    EXPECT_EQ(parameters.tracker.maxTracks, 150);
    EXPECT_EQ(parameters.odometry.cameraTrailLength, 12);
    EXPECT_TRUE(parameters.odometry.lowLatencyOutput);
    EXPECT_EQ(parameters.odometry.parameterSets, (std::vector<std::string>{"fast-vio", "low-latency"}));
}

// The sets named in extendParameterSets are applied after those in parameterSets, even when the
// listed set is "none"; here the relocalization set turns on fixedMap and useSlam.
TEST(ParameterLoadingTest, ExtendedSetsApplyAfterTheListedOnes) {
    odometry::Parameters parameters;
    loadYamlText(parameters, "parameterSets: [none]\nextendParameterSets: [relocalization]");
    EXPECT_TRUE(parameters.slam.fixedMap);
    EXPECT_TRUE(parameters.slam.useSlam);
}

// Only the unknown name appears in the message; "live" is accepted.
TEST(ParameterLoadingTest, UnknownParameterSetIsRejected) {
    odometry::Parameters parameters;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, "parameterSets: [live, nosuch]"); }),
        "Quorvane error: Unknown parameter set: nosuch");
}

// This is text in the form a device might write: capitalized "True", a set list without spaces,
// and an interval of 0, which is accepted.
TEST(ParameterLoadingTest, DeviceGeneratedConfigurationLoads) {
    odometry::Parameters parameters;
    loadYamlText(parameters,
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: map.bin\n"
        "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
        "alreadyRectified: True\naeEnabled: True\nparameterSets: [wrapper-base,oak-d,live]\n");
    EXPECT_TRUE(parameters.slam.useSlam);
    EXPECT_EQ(parameters.slam.keyframeCandidateInterval, 0);
    EXPECT_EQ(parameters.slam.mapSavePath, "map.bin");
    EXPECT_EQ(parameters.tracker.stereoPointCloudStride, 10);
    EXPECT_TRUE(parameters.tracker.alreadyRectified);
    EXPECT_TRUE(parameters.odometry.aeEnabled);
}

// The deprecated key is consumed, so it is not reported as unknown. It yields exactly one warning
// line on stderr, and the other keys still load. Capture must start before the load, and
// GetCapturedStderr ends it.
TEST(ParameterLoadingTest, DeprecatedKeyIsAcceptedWithOneWarning) {
    odometry::Parameters parameters;
    testing::internal::CaptureStderr();
    loadYamlText(parameters, "useNextGen: true\nmaxTracks: 7");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: the 'useNextGen' parameter is deprecated\n");
    EXPECT_EQ(parameters.tracker.maxTracks, 7);
}

// All unread keys are gathered and reported in one error, sorted by name: "zeta" and "alpha"
// appear as "alpha zeta", with plural wording for two names.
TEST(ParameterLoadingTest, UnreadKeysFailTheLoadByName) {
    odometry::Parameters parameters;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, "zeta: 1\nmaxTracks: 5\nalpha: 2"); }),
        "Quorvane error: invalid parameter(s): alpha zeta; no configuration key has these names "
        "(docs/configuration.md lists them)");
    // Fields assigned before the failure keep their new values.
    EXPECT_EQ(parameters.tracker.maxTracks, 5);
    // The object still holds maxTracks 5 from the failed load. A key that differs from a real one
    // only by letter case gets a suggestion, and with a single key the wording becomes "this
    // name".
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadJson(parameters, R"({"maxtracks": "5"})"); }),
        "Quorvane error: invalid parameter(s): maxtracks (did you mean `maxTracks`?); no configuration key has this "
        "name (docs/configuration.md lists them)");
}

// A suggestion compares a key with every known name: only the first few
// unknown keys (in ascending order) get one.
TEST(ParameterLoadingTest, OnlyTheFirstUnknownKeysGetSuggestions) {
    // Builds seven keys, maxTrack1 to maxTrack7, each one letter short of maxTracks. With single
    // digits their ascending order is also numeric order.
    std::string yaml;
    std::string listed;
    for (int k = 1; k <= 7; ++k) {
        const std::string key = "maxTrack" + std::to_string(k);
        yaml += key + ": 1\n";
        // Only k ≤ 5 expects a suggestion, so maxTrack6 and maxTrack7 are listed bare, although
        // they are just as close to maxTracks.
        listed += " " + key + (k <= 5 ? " (did you mean `maxTracks`?)" : "");
    }
    odometry::Parameters parameters;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, yaml); }),
        "Quorvane error: invalid parameter(s):" + listed +
            "; no configuration key has these names (docs/configuration.md lists them)");
}

// A conversion failure names the target type, the key and the raw value text. The JSON string
// "many" is not an integer.
TEST(ParameterLoadingTest, ValueThatDoesNotConvertNamesTheKeyAndTheValue) {
    odometry::Parameters parameters;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadJson(parameters, R"({"maxTracks": "many"})"); }),
        "Quorvane error: invalid integer value for maxTracks: many");
    // YAML alike, whatever the value's form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"maxTracks: abc", "Quorvane error: invalid integer value for maxTracks: abc"},
        {"noiseScale: [1, 2]", "Quorvane error: invalid double value for noiseScale: [1, 2]"},
        {"useStereo: maybe", "Quorvane error: invalid boolean value for useStereo: maybe (give true or false)"},
        {"featureDetector: {a: 1}", "Quorvane error: invalid string value for featureDetector: {a: 1}"},
        {"initPoseAcceleration: [0, x, 1]",
            "Quorvane error: invalid double value for std::vector<initPoseAcceleration>: [0, x, 1]"},
    };
    // One object serves every case, since each text fails while its single value is being
    // converted.
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, c.first); }), c.second);
    }
}

// These values convert but fail the range checks. The message quotes the value in its printed
// form, so 1e300 shows as 1e+300 and YAML's .nan and -.inf show as nan and -inf.
// outputSmoothingRate is refused only together with smoothOutputCorrections: true.
TEST(ParameterLoadingTest, ValuesNoComponentCouldUseAreRefusedByName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"frameQueueSize: 0", "Quorvane error: `frameQueueSize` = 0: must be at least 1"},
        {"sampleQueueSize: -1", "Quorvane error: `sampleQueueSize` = -1: must be at least 0"},
        {"lidarQueueSize: -5", "Quorvane error: `lidarQueueSize` = -5: must be at least 0"},
        {"triggerQueueSize: -1", "Quorvane error: `triggerQueueSize` = -1: must be at least 0"},
        {"externalSampleQueueSize: -1", "Quorvane error: `externalSampleQueueSize` = -1: must be at least 0"},
        {"imuSyncBufferSize: -1", "Quorvane error: `imuSyncBufferSize` = -1: must be at least 0"},
        {"sampleSyncWindowSeconds: -0.5",
            "Quorvane error: `sampleSyncWindowSeconds` = -0.5: must be finite and non-negative"},
        {"sampleSyncLatencySeconds: .nan",
            "Quorvane error: `sampleSyncLatencySeconds` = nan: must be finite and non-negative"},
        {"gyroscopeAnomalyCount: -1", "Quorvane error: `gyroscopeAnomalyCount` = -1: must be at least 0"},
        {"accelerometerAnomalyCount: -2", "Quorvane error: `accelerometerAnomalyCount` = -2: must be at least 0"},
        {"keyframeInterval: 0", "Quorvane error: `keyframeInterval` = 0: must be at least 1"},
        {"trackingStatusAccumulatorMax: 0",
            "Quorvane error: `trackingStatusAccumulatorMax` = 0: must be finite and positive"},
        {"trackingStatusTimingRecoverySeconds: -1",
            "Quorvane error: `trackingStatusTimingRecoverySeconds` = -1: must be finite and positive"},
        {"initPoseAcceleration: [0, 0, 0]",
            "Quorvane error: `initPoseAcceleration` = [0, 0, 0]: must give a direction"},
        {"smoothOutputCorrections: true\noutputSmoothingRate: 0",
            "Quorvane error: `outputSmoothingRate` = 0: must be finite and positive"},
        {"noiseScale: .nan", "Quorvane error: `noiseScale` = nan: must be a noise level between 1e-15 and 1e+06"},
        {"accNoiseStd: .inf", "Quorvane error: `accNoiseStd` = inf: must be a noise level between 1e-15 and 1e+06"},
        {"gyroBiasRandomWalk: 1e300",
            "Quorvane error: `gyroBiasRandomWalk` = 1e+300: must be 0 (off) or a noise level between 1e-15 and 1e+06"},
        {"velocityNoiseStd: -.inf",
            "Quorvane error: `velocityNoiseStd` = -inf: must be a noise level between 1e-15 and 1e+06"},
        {"zeroVelocityVariance: .nan",
            "Quorvane error: `zeroVelocityVariance` = nan: must be a noise level between 1e-15 and 1e+06"},
        {"maxTracks: 0", "Quorvane error: `maxTracks` = 0: must be at least 1"},
        {"maxTracks: -5", "Quorvane error: `maxTracks` = -5: must be at least 1"},
        {"imuToCameraShiftSeconds: 1e9",
            "Quorvane error: `imuToCameraShiftSeconds` = 1e+09: must be finite and at most 0.5 s in size"},
    };
    // A fresh object per case, so each case starts from defaults.
    for (const auto& c : cases) {
        odometry::Parameters parameters;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, c.first); }), c.second);
    }
    odometry::Parameters parameters;
    // Zero is the lower bound these two keys accept ("at least 0", "non-negative"), so it passes.
    EXPECT_NO_THROW(loadYamlText(parameters, "sampleQueueSize: 0\nsampleSyncWindowSeconds: 0"));
    EXPECT_NO_THROW(loadYamlText(parameters, "outputSmoothingRate: 0"));  // unused without smoothing
    // Negative levels mean "off" for some keys; large ones are allowed up to the bound.
    EXPECT_NO_THROW(loadYamlText(parameters, "globalPositionCheckSigma: -1\nnoiseScale: 1e6\nmaxTracks: 1"));
}

// A noise level is positive and of a size the covariances hold; 0, or any
// value <= 0, only where the key says it switches something off.
TEST(ParameterLoadingTest, NoiseLevelsArePositiveAndOfAReasonableSize) {
    // There are three wordings: a plain level, a level or 0 for keys where 0 switches something
    // off, and for globalPositionCheckSigma a level or any value from -1e6 to 0. 1e-300 lies below
    // the lower bound 1e-15, so it is refused like 0.
    const std::string level = "a noise level between 1e-15 and 1e+06";
    const std::pair<std::string, std::string> refused[] = {
        {"accNoiseStd: -1", "`accNoiseStd` = -1: must be " + level},
        {"accNoiseStd: 0", "`accNoiseStd` = 0: must be " + level},
        {"gyroNoiseStd: 1e-300", "`gyroNoiseStd` = 1e-300: must be " + level},
        {"visualUpdateNoiseStd: -2.5", "`visualUpdateNoiseStd` = -2.5: must be " + level},
        {"slamPointUpdateStd: 0", "`slamPointUpdateStd` = 0: must be " + level},
        {"noiseScale: 0", "`noiseScale` = 0: must be " + level},
        {"accBiasRandomWalk: -1e-6", "`accBiasRandomWalk` = -1e-06: must be 0 (off) or " + level},
        {"initialMagnetometerBiasStd: 1e-300", "`initialMagnetometerBiasStd` = 1e-300: must be 0 (off) or " + level},
        {"globalPositionCheckSigma: -1e9",
            "`globalPositionCheckSigma` = -1e+09: must be between -1e+06 and 0 (off), or " + level},
    };
    // Each row gets a fresh object, and the expected text is the shared prefix followed by the
    // row's message.
    for (const auto& row : refused) {
        odometry::Parameters parameters;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, row.first); }),
            "Quorvane error: " + row.second);
    }
    // Both bounds are inclusive (1e-15 and 1e6 pass). 0 passes for the keys whose wording allows
    // "off", and -1 passes for globalPositionCheckSigma and barometerOutlierVarianceScale.
    // Streaming the yaml names the failing text.
    for (const char* yaml : {"accNoiseStd: 1e-15\ngyroNoiseStd: 1e6", "accBiasRandomWalk: 0\ngyroBiasRandomWalk: 0",
             "initialMagnetometerBiasStd: 0\ninitialAccTransformStd: 0", "globalPositionCheckSigma: -1",
             "stationaryGyroBiasVariance: 0\nbarometerOutlierVarianceScale: -1"}) {
        odometry::Parameters parameters;
        EXPECT_NO_THROW(loadYamlText(parameters, yaml)) << yaml;
    }
}

// JSON's own booleans, numbers and lists load as the YAML reader loads them.
TEST(ParameterLoadingTest, JsonValuesLoadAsTheirYamlForms) {
    // The same values are loaded three ways: YAML, JSON's native types, and JSON strings, where
    // lists are written comma-separated. Comparing valueText for every field in the table catches
    // a difference in any field, not only the ones set here, and labels it with the field name.
    odometry::Parameters fromYaml, fromJson, fromTexts;
    loadYamlText(fromYaml,
        "asyncOutputs: false\nmaxTracks: 150\nnoiseScale: 0.5\ngyroNoiseStd: 1e-5\n"
        "parameterSets: [fast-vio, low-latency]\ninitPoseAcceleration: [0, 0.5, 9.8]");
    loadJson(fromJson,
        R"({"asyncOutputs": false, "maxTracks": 150, "noiseScale": 0.5, "gyroNoiseStd": 1e-5,
            "parameterSets": ["fast-vio", "low-latency"], "initPoseAcceleration": [0, 0.5, 9.8]})");
    loadJson(fromTexts,
        R"({"asyncOutputs": "false", "maxTracks": "150", "noiseScale": "0.5", "gyroNoiseStd": "1e-5",
            "parameterSets": "fast-vio,low-latency", "initPoseAcceleration": "0,0.5,9.8"})");
    EXPECT_FALSE(fromJson.odometry.asyncOutputs);
    EXPECT_EQ(fromJson.tracker.maxTracks, 150);
    // parameterFields() lists every field with its name, help text and a text form of its value.
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        EXPECT_EQ(field.valueText(fromJson), field.valueText(fromYaml)) << field.name;
        EXPECT_EQ(field.valueText(fromTexts), field.valueText(fromYaml)) << field.name;
    }
}

// The filter's SLAM hand-off keys set behind the sliding window are found
// (the build warns of them), and the reference says of each that the window
// never reads it.
TEST(ParameterLoadingTest, KeysTheWindowNeverReadsAreFoundAndDocumented) {
    // Both objects get the same changed keys, and only the first also sets aftBackEndEnabled.
    // slamSyncPeriod and delayFrames are changed too, yet do not appear in the expected list.
    const std::string changed =
        "keyframeCandidateInterval: 5\nkeyframeCandidatesPerKeyFrame: 2\nwaitForResultsFrames: 1\n"
        "enableSlamFeedback: true\nuseSlamInOdometry: true\nslamFeedbackMode: 5\nalignmentUpdateThreshold: 0.05\n"
        "slamSyncPeriod: 4\ndelayFrames: 3";
    odometry::Parameters window, filter;
    loadYamlText(window, "aftBackEndEnabled: true\n" + changed);
    loadYamlText(filter, changed);
    // The expected order is the order the function returns, not alphabetical, so a reordering of
    // its output fails this test.
    const std::vector<std::string> keys = odometry::keysWithoutEffectBehindTheWindow(window);
    EXPECT_EQ(keys,
        (std::vector<std::string>{"alignmentUpdateThreshold", "keyframeCandidateInterval", "waitForResultsFrames",
            "keyframeCandidatesPerKeyFrame", "enableSlamFeedback", "useSlamInOdometry", "slamFeedbackMode"}));
    // Without aftBackEndEnabled, the same changes yield no keys, and defaults yield none either.
    EXPECT_TRUE(odometry::keysWithoutEffectBehindTheWindow(filter).empty());
    EXPECT_TRUE(odometry::keysWithoutEffectBehindTheWindow(odometry::Parameters()).empty());
    // The help sentence must appear exactly for the listed fields: a listed field without it
    // fails, and so does an unlisted field that has it.
    for (const odometry::ParameterField& field : odometry::parameterFields()) {
        const bool listed = std::find(keys.begin(), keys.end(), field.name) != keys.end();
        EXPECT_EQ(std::string(field.help).find("Behind the sliding window (aftBackEndEnabled) nothing reads it") !=
                std::string::npos,
            listed)
            << field.name;
    }
}

// GFTT is stored as given. A word outside the allowed set uses the "Unknown parameter for"
// wording, not the conversion-error wording.
TEST(ParameterLoadingTest, EnumerationRejectsOtherWords) {
    odometry::Parameters parameters;
    loadYamlText(parameters, "featureDetector: GFTT");
    EXPECT_EQ(parameters.tracker.featureDetector, "GFTT");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loadYamlText(parameters, "featureDetector: SIFT"); }),
        "Quorvane error: Unknown parameter for featureDetector: SIFT");
}

// Joining two YAML texts into one document stream loses the second when it
// starts with a document marker; loading them as successive sources does not.
TEST(ParameterLoadingTest, YamlTextsLoadAsSuccessiveSources) {
    // The second text starts with the document marker "---".
    const std::string folderConfiguration = "maxTracks: 10\ncameraTrailLength: 5";
    const std::string builderConfiguration = "---\ncameraTrailLength: 8\nuseStereo: false";
    odometry::Parameters joined;
    // When both texts are read as one stream, only the first document is used: cameraTrailLength
    // stays 5 and useStereo keeps its default, true.
    loadYamlText(joined, folderConfiguration + "\n" + builderConfiguration);
    EXPECT_EQ(joined.odometry.cameraTrailLength, 5);
    EXPECT_TRUE(joined.tracker.useStereo);

    odometry::Parameters parameters;
    // Each text is loaded as its own source, in order, so the first text's maxTracks 10 survives
    // and the second text's cameraTrailLength 8 and useStereo override.
    odometry::loadParametersFromYamlTexts(parameters, {folderConfiguration, builderConfiguration});
    EXPECT_EQ(parameters.tracker.maxTracks, 10);
    EXPECT_EQ(parameters.odometry.cameraTrailLength, 8);
    EXPECT_FALSE(parameters.tracker.useStereo);
}

// SetUp leaves the data folder empty, so no option file exists and every value here is a default.
TEST_F(CommandLineTest, NoItemsAndNoOptionFileKeepDefaults) {
    const CommandLineParameters commandLine = build({});
    EXPECT_EQ(commandLine.logLevel, 1);
    EXPECT_EQ(commandLine.targetFrameWidthUpsample, std::vector<int>{-1});
    EXPECT_EQ(commandLine.mode, PostProcessingMode::BUNDLE_ADJUSTMENT);
    EXPECT_EQ(commandLine.parameters.tracker.maxTracks, 200);
    EXPECT_TRUE(commandLine.cameras.empty());
}

// Desktop options such as logLevel, inputPath and displayOpticalFlow set fields of the
// command-line object itself. The parameter record keeps its defaults, checked here through
// maxTracks.
TEST_F(CommandLineTest, OptionItemsLeaveTheRecordUntouched) {
    const CommandLineParameters commandLine = build({"-logLevel=3", "-inputPath=x", "-displayOpticalFlow=FAILURES"});
    EXPECT_EQ(commandLine.logLevel, 3);
    EXPECT_EQ(commandLine.inputPath, "x");
    EXPECT_EQ(commandLine.displayOpticalFlow, DisplayOpticalFlow::FAILURES);
    const odometry::Parameters defaults;
    EXPECT_EQ(commandLine.parameters.tracker.maxTracks, defaults.tracker.maxTracks);
}

// With assign false, items still reach desktop options (randomSeed 9 on the command-line object),
// while the parameter record stays at 200 tracks and seed 0. The values are still converted, so
// "-maxTracks=x" fails even when nothing is assigned.
TEST_F(CommandLineTest, ItemsSetParametersOnlyWithTheAssignFlag) {
    EXPECT_EQ(build({"-maxTracks=5", "-randomSeed=9"}, true).parameters.tracker.maxTracks, 5);
    const CommandLineParameters validated = build({"-maxTracks=5", "-randomSeed=9"}, false);
    EXPECT_EQ(validated.parameters.tracker.maxTracks, 200);
    EXPECT_EQ(validated.parameters.odometry.randomSeed, 0);
    EXPECT_EQ(validated.randomSeed, 9);
    EXPECT_EQ(messageOf<std::invalid_argument>([] { build({"-maxTracks=x"}, false); }),
        "Quorvane error: invalid integer value for maxTracks: x");
}

// Unknown items get the same message as unknown configuration keys. Suggestions draw on desktop
// option names too, as "inputpth" shows, and the enumerated desktop option mode rejects other
// words.
TEST_F(CommandLineTest, UnknownItemFailsTheFinalCheck) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] { build({"-nosuchkey=1"}); }),
        "Quorvane error: invalid parameter(s): nosuchkey; no configuration key has this name (docs/configuration.md "
        "lists them)");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { build({"-inputpth=x"}); }),
        "Quorvane error: invalid parameter(s): inputpth (did you mean `inputPath`?); no configuration key has this "
        "name (docs/configuration.md lists them)")
        << "desktop options are candidates too";
    EXPECT_EQ(messageOf<std::invalid_argument>([] { build({"-mode=FAST"}); }),
        "Quorvane error: Unknown parameter for mode: FAST");
}

// The file gives logLevel 4 but the item gives 5, and the item wins; stepMode comes from the file
// alone.
TEST_F(CommandLineTest, OptionFileSetsOptionsOnly) {
    writeOptionFile(R"({"logLevel": "4", "stepMode": "true"})");
    const CommandLineParameters commandLine = build({"-logLevel=5"});
    EXPECT_EQ(commandLine.logLevel, 5);
    EXPECT_TRUE(commandLine.stepMode);
    // A parameter key in the option file is refused with runtime_error, whose message has no
    // "Quorvane error:" prefix.
    writeOptionFile(R"({"maxTracks": "5"})");
    EXPECT_EQ(messageOf<std::runtime_error>([] { build({}); }), "invalid parameter(s): maxTracks");
    writeOptionFile(R"({"logLevel": 4, "stepMode": true})");  // JSON's own values too
    EXPECT_EQ(build({}).logLevel, 4);
    // Each build reads the file again, so both calls see the native JSON values.
    EXPECT_TRUE(build({}).stepMode);
    writeOptionFile(R"({"logLevel": null})");
    EXPECT_EQ(messageOf<std::runtime_error>([] { build({}); }),
        "JSON parameters: the value of `logLevel` is null, expected a string, a number, a boolean or a list of them");
}

// The engine builder's order: configuration text, then calibration.json,
// whose head values and fisheye flag land on top of the configuration.
TEST_F(CommandLineTest, CalibrationIsReadAfterTheConfiguration) {
    // The 4×4 identity used as each camera's imuToCamera matrix.
    const std::string identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
    const std::string fisheyeRig = R"({"cameras": [{"imuToCamera": )" + identity +
        R"(, "model": "kannala-brandt4", "focalLengthX": 300, "focalLengthY": 300, "imageWidth": 640,
        "imageHeight": 480, "distortionCoefficients": [0.1, 0.01, 0.001, 0.0001]}]})";
    CommandLineParameters commandLine = build({});
    // The empty second text means there is no JSON source here; the YAML sets fisheye false before
    // calibration is read.
    odometry::loadConfigurationTexts(commandLine.parameters, "fisheye: false\nmaxTracks: 5", "");
    EXPECT_FALSE(commandLine.parameters.tracker.fisheye);
    odometry::loadCalibrationText(commandLine, fisheyeRig);
    EXPECT_TRUE(commandLine.parameters.tracker.fisheye);
    EXPECT_EQ(commandLine.parameters.tracker.maxTracks, 5);
    EXPECT_EQ(commandLine.parameters.calibrationJson, fisheyeRig);
    ASSERT_EQ(commandLine.cameras.size(), 1u);
    // The model is stored as a number; the test expects 1 for kannala-brandt4.
    EXPECT_EQ(commandLine.cameras[0].model, 1);

    // The reader sets the flag but never clears one the configuration set.
    CommandLineParameters pinhole = build({});
    // Here the flag comes from the JSON text, with the YAML empty.
    odometry::loadConfigurationTexts(pinhole.parameters, "", R"({"fisheye": "true"})");
    const std::string pinholeRig = R"({"cameras": [{"imuToCamera": )" + identity +
        R"(, "model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imageWidth": 1, "imageHeight": 1}]})";
    odometry::loadCalibrationText(pinhole, pinholeRig);
    EXPECT_TRUE(pinhole.parameters.tracker.fisheye);
}

// Giving both a YAML and a JSON text is refused, but only after the YAML has been applied:
// maxTracks is 7, not 8.
TEST_F(CommandLineTest, BuilderLoadOrderErrors) {
    CommandLineParameters commandLine = build({});
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
        odometry::loadConfigurationTexts(commandLine.parameters, "maxTracks: 7", R"({"maxTracks": "8"})");
    }),
        std::string("Quorvane error: ") + odometry::kYamlAndJson);
    EXPECT_EQ(commandLine.parameters.tracker.maxTracks, 7);  // the YAML text was loaded first
    // An empty calibration text and one with no cameras both throw runtime_error, not
    // invalid_argument.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { odometry::loadCalibrationText(commandLine, ""); }),
        std::string("Quorvane error: ") + odometry::kNoCalibrationText);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { odometry::loadCalibrationText(commandLine, R"({"cameras": []})"); }),
        "Quorvane error: No cameras defined in calibration file.");
    // The calibration text is stored even though it was then refused for having no cameras.
    EXPECT_EQ(commandLine.parameters.calibrationJson, R"({"cameras": []})");
}

// Option names are right-aligned to 25 characters ("-i" follows 23 spaces), and names longer than
// that start the line unpadded. Three spaces, the help and the default in brackets follow, with
// empty brackets for an empty default.
const char kHelp[] = R"HELP(Supported arguments
                       -i   input video path []
                       -o   VIO output JSONL path. See also `-outputJsonExtras`. []
              -outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []
           -recordingOnly   Used with -recordingPath, do not run the VIO [false]
                       -r   recording JSONL path []
          -parametersPath   override parameters.txt []
         -calibrationPath   override calibration.json []
             -replaySpeed   Replay speed for re/vistrel. 1 is real-time, -1 at the speed of data processing. [-1]
                  -openvx   Use OpenVX tracker frontend [false]
          -openCvFrontend   Use OpenCV tracker frontend [false]
    -keyframeBitmapFilter   Only send bitmaps to SDK at given interval, used as keyframes by SLAM & VPS [1]
                       -v   log level (-2,-1,...,9) [1]
                    -step   start video playback paused [false]
                   -width   algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth [{-1}]
                  -frames   process only this many frames [-1]
         -runUntilSeconds   process until this many seconds since the start of input (like skipUntilSeconds) [-1]
    -depthScaleCorrection   manipulate depth images by multiplying the depth values with this number [1.0]
                    -flow   Enable extra computations for visualizations. [NONE]
                -epipolar   Enable extra computations for visualizations. [NONE]
-displayFeatureDetectionMask   Enable extra computations for visualizations. [false]
         -cpuAffinityMain   Comma-separated list of integers specifying the CPU cores that may be used by the main binary []
                 -comment   Metadata: a free form text comment describing this run []
    -recordingInitSeconds   Skip data for this long and then try to initialize VIO with poses and velocities in the recording [-1]
-recordingInitUseVelocity   If false, drop velocity from recordingInitSeconds. [true]
-recordingInitUseOrientation   If false, drop orientation from recordingInitSeconds. [true]
              -poseOffset   Add constant offset to pose inputs. Colon-Comma-separated format, eg: `-poseOffset=gnss-pos,1,2,3:gnss-ori,1,0,0,0` would add vector(1,2,3) to gnss position and identity quaternion to gnss orientation. The supported data types are: gnss-pos,x,y,z where x,y,z is an ENU offset in meters or percentages to apply offset relative to first altitude. gnss-ori,x,y,z,w where x,y,z,w is a world->world quaternion. gnss-heading option (degrees) rotates GPS and velocity about the gravity. []
           -headingOffset   Apply constant offset to heading inputs (degrees) [0]
          -velocityOffset   Apply constant offset to external velocity inputs. Either single number: `-velocityOffset=10` or colon-comma separated format: `-velocityOffset=1,2,3`. Offset is defined meters/second or percentages to apply offset relative to first velocity input. []
                    -demo   Set viewer options for recording demos. [false]
             -hideDetails   Set viewer options that reveal less algorithm details (to show for clients). [false]
            -demoCircling    [false]
           -enabledTracks   List of tracks to enable on startup. For example 'Ground,GNSS' will show the Ground truth and GNSS tracks. If empty, show all. []
               -frameSize    [0.2]
                   -theme    [0]
      -guiJumpFilterAlpha    [0.1]
             -full3dAlign   Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis. [false]
             -windowWidth   Vistrel window height in pixels [-1]
            -windowHeight   Vistrel window height in pixels [-1]
    -vistrelAerialMapZoom   Static aerial map zoom level, only affects vistrel visualizations [17]
  -vistrelAerialMapRadius   Static aerial map radius in meters, only affects vistrel visualizations [3000]
-vistrelAerialMapAltitudeOffset   Added to altitude of aerial maps, only affects vistrel visualizations [0]
            -antiAliasing   Enables vistrel anti-aliasing [false]
-visualizeLocalMapTracking   Visualize SLAM local map tracking result [false]
-visualizeOrbTriangulation   Show a visualization window with ORB triangulation (stereo or mono) [false]
  -visualizeReRecognition   Visualize re-recognition (loop closure search and reprojection) [false]
-visualizeReprojectionSearch   Visualize map point search via projection for new keyframes. [false]
     -visualizeOrbPyramid   Visualize ORB image pyramid on keyframe. [false]
           -visualizeOrbs   Visualize raw ORB data on the keyframe [false]
       -visualizeAprilTag   Visualize april tags on keyframe. [false]
                    -mode   Post processing mode [BUNDLE_ADJUSTMENT]
                   -iters   Number of iterations for post processing [1]
           -rotationSigma   Standard deviation of camera rotation perturbation [0.0]
        -translationSigma   Standard deviation of the camera translation perturbation [0.0]
              -pointSigma   Standard deviation of the point perturbation [0.0]
          -intrinsicSigma   Standard deviation of the camera intrinsic perturbations. [0.0]
              -randomSeed   Random seed used to set the state of the pseudo random number generator used to generate the perturbations [0]

 ... or any of the values in codegen/parameter_definitions
 without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10
)HELP";

// The option table and the pointer to the definitions, byte for byte; the
// list of other parameter names and a blank line follow.
TEST(CommandLineHelpTest, TextByteForByte) {
    // Only a prefix is compared, since the real text goes on with the other parameter names.
    const std::string help = CommandLineParameters::helpText();
    EXPECT_EQ(help.substr(0, std::string(kHelp).size()), kHelp);
}

TEST(CommandLineHelpTest, FirstTableLine) {
    const std::string help = CommandLineParameters::helpText();
    // Skips the header line and takes 48 characters: 23 spaces plus "-i   input video path []\n",
    // which is 25.
    EXPECT_EQ(help.substr(help.find('\n') + 1, 48), std::string(23, ' ') + "-i   input video path []\n");
}

// The help item hands the help text to the program, which prints it; the
// process goes on.
TEST(CommandLineHelpTest, HelpItemThrowsTheHelpText) {
    // Both spellings are checked, each placed after another item. If the constructor returns
    // normally, the test is marked failed. The carried message must equal helpText() exactly.
    for (const char* item : {"-h", "--help"}) {
        const char* items[] = {"prog", "-logLevel=2", item};
        try {
            CommandLineParameters commandLine(3, items, true);
            ADD_FAILURE() << item << " gave no help";
        } catch (const odometry::HelpRequested& help) {
            EXPECT_EQ(help.what(), CommandLineParameters::helpText()) << item;
        }
    }
}

}  // namespace

namespace {

// Values that would fail in the middle of a run are refused when loaded.
TEST(ParameterValueCheck, LidarSectorNeedsNoneOrThreeValuesAndColumnStepOne) {
    // Only an empty sector or exactly three values pass; one, two or four are refused. For
    // lidarColumnStep, 1 passes while 0 and -2 are refused.
    for (const auto& [yaml, accepted] : std::vector<std::pair<std::string, bool>>{{"lidarExclusionSector: []", true},
             {"lidarExclusionSector: [350, 10, 5]", true}, {"lidarExclusionSector: [350]", false},
             {"lidarExclusionSector: [350, 10]", false}, {"lidarExclusionSector: [1, 2, 3, 4]", false},
             {"lidarColumnStep: 1", true}, {"lidarColumnStep: 0", false}, {"lidarColumnStep: -2", false}}) {
        odometry::Parameters parameters;
        std::istringstream stream(yaml);
        if (accepted) {
            EXPECT_NO_THROW(odometry::loadParametersFromYaml(parameters, stream)) << yaml;
        } else {
            try {
                odometry::loadParametersFromYaml(parameters, stream);
                ADD_FAILURE() << yaml << " was accepted";
            } catch (const std::invalid_argument& e) {
                // The text before the colon is the key, e.g. "lidarColumnStep", and the error
                // message must contain it.
                EXPECT_NE(std::string(e.what()).find(yaml.substr(0, yaml.find(':'))), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
