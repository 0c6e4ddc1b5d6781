// The engine configuration text of the plug-in's configuration: exact texts,
// their loading by the engine's own parameter loader, the refusals and the
// quoting of paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/engine_configuration.hpp"
#include "plugin_configuration.hpp"

namespace {

using quorvane::daiPlugin::Configuration;
using quorvane::daiPlugin::configurationToYaml;

// The text as the engine builder loads it into a fresh record.
odometry::Parameters loadedByEngine(const std::string& yaml) {
    // A default-constructed record with an empty second text. Any exception from the loader
    // propagates to the caller, which is what EXPECT_NO_THROW checks.
    odometry::Parameters parameters;
    odometry::loadConfigurationTexts(parameters, yaml, "");
    return parameters;
}

// A change applied to a default Configuration and the exact text configurationToYaml must then
// produce.
struct YamlCase {
    const char* name;
    std::function<void(Configuration&)> change;
    const char* yaml;
};

// The sets line a default configuration ends with; appended where only the lines before it matter.
const std::string kDefaultSets = "parameterSets: [wrapper-base,oak-d,live]\n";

// Derived lines come in a fixed order, with the sets line last. In the defaults useStereo is not
// written and alreadyRectified is True. With unrectified input, encoded video or host tracking,
// depthErrorScale and/or alreadyRectified drop out, and host tracking writes interval 6.
const std::vector<YamlCase> kYamlCases = {
    {"defaults", [](Configuration&) {},
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
    {"mono", [](Configuration& c) { c.useStereo = false; },
        "useStereo: False\ndepthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
    {"mono rectified",
        [](Configuration& c) {
            // Mono keeps alreadyRectified only when rectification is forced.
            c.useStereo = false;
            c.forceRectified = true;
        },
        "useStereo: False\ndepthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
    {"unrectified", [](Configuration& c) { c.forceUnrectified = true; },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nparameterSets: "
        "[wrapper-base,oak-d,live]\n"},
    {"encoded video", [](Configuration& c) { c.useEncodedVideo = true; },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nparameterSets: "
        "[wrapper-base,oak-d,live]\n"},
    {"host tracking", [](Configuration& c) { c.useFeatureTracker = false; },
        "useSlam: True\nkeyframeCandidateInterval: 6\nalreadyRectified: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
    {"no SLAM, no interval",
        [](Configuration& c) {
            // Without SLAM, useSlam and the interval are not written, and neither the save path
            // nor the tag path appears.
            c.useSlam = false;
            c.keyframeCandidateEveryNthFrame = 0;
            c.mapSavePath = "/maps/unused.bin";
            c.aprilTagPath = "/maps/tags.json";
        },
        "depthErrorScale: 0.1\nalreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
    {"map to load wins over markers, fast and low latency",
        [](Configuration& c) {
            // With a load path the tag path is not written. The sets gain fast-vio, relocalization
            // and low-latency after the three defaults, in that order.
            c.mapLoadPath = "/maps/office.bin";
            c.aprilTagPath = "/maps/tags.json";
            c.fastVio = true;
            c.lowLatency = true;
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: \"/maps/office.bin\"\n"
        "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]\n"},
    {"markers and auto exposure",
        [](Configuration& c) {
            // A tag path adds its own line and the april-tags set; auto exposure adds aeEnabled.
            c.aprilTagPath = "/maps/tags.json";
            c.useVioAutoExposure = true;
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: \"/maps/tags.json\"\n"
        "alreadyRectified: True\naeEnabled: True\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n"},
    {"map saved at 800p",
        [](Configuration& c) {
            // Saving a map turns on the stereo point cloud; at 800p a stride of 10 is added.
            c.mapSavePath = "/maps/out.bin";
            c.inputResolution = "800p";
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: \"/maps/out.bin\"\n"
        "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
        "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live]\n"},
    {"map saved at 1200p",
        [](Configuration& c) {
            // At 1200p the stride line is left out, while the other point-cloud lines stay.
            c.mapSavePath = "/maps/out.bin";
            c.inputResolution = "1200p";
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: \"/maps/out.bin\"\n"
        "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nalreadyRectified: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
    {"no parameter sets", [](Configuration& c) { c.parameterSets.clear(); },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
        "parameterSets: []\n"},
    {"internal parameters in key order, device keys left out",
        [](Configuration& c) {
            // isRae and useRaeBackCameras are not written. The other internal keys follow the
            // derived lines in key order, cameraTrailLength before maxTracks.
            c.internalParameters = {
                {"isRae", "true"}, {"useRaeBackCameras", "True"}, {"maxTracks", "150"}, {"cameraTrailLength", "12"}};
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
        "cameraTrailLength: 12\nmaxTracks: 150\nparameterSets: [wrapper-base,oak-d,live]\n"},
    // The engine refuses a key given twice: an internal parameter replaces
    // the derived line, the sets line the internal one.
    {"internal parameters replace derived keys, once each",
        [](Configuration& c) {
            // The replacing values are written after the remaining derived lines and in key order,
            // alreadyRectified before depthErrorScale; the internal [x] sets value is dropped.
            c.internalParameters = {
                {"depthErrorScale", "0.2"}, {"alreadyRectified", "False"}, {"parameterSets", "[x]"}};
        },
        "useSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: False\ndepthErrorScale: 0.2\n"
        "parameterSets: [wrapper-base,oak-d,live]\n"},
};

TEST(PluginConfigurationYaml, ExactTextsLoadIntoTheEngine) {
    for (const YamlCase& yamlCase : kYamlCases) {
        // Names the failing case in every failure message from the loop.
        SCOPED_TRACE(yamlCase.name);
        Configuration configuration;
        yamlCase.change(configuration);
        const std::string yaml = configurationToYaml(configuration);
        EXPECT_EQ(yaml, yamlCase.yaml);
        EXPECT_NO_THROW(loadedByEngine(yaml));
    }
}

TEST(PluginConfigurationYaml, TheEngineReadsTheSettingsAndSets) {
    Configuration configuration;
    configuration.mapLoadPath = "/maps/office.bin";
    configuration.mapSavePath = "/maps/out.bin";
    configuration.inputResolution = "800p";
    configuration.fastVio = true;
    configuration.lowLatency = true;
    configuration.internalParameters = {{"maxTracks", "150"}};
    // Several options combined are loaded, to check that the engine's record gets both the derived
    // keys and the effects of the sets.
    const odometry::Parameters p = loadedByEngine(configurationToYaml(configuration));
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.keyframeCandidateInterval, 0);
    EXPECT_EQ(p.slam.mapLoadPath, "/maps/office.bin");
    EXPECT_EQ(p.slam.mapSavePath, "/maps/out.bin");
    EXPECT_TRUE(p.slam.fixedMap);  // the set "relocalization"
    EXPECT_TRUE(p.tracker.alreadyRectified);
    EXPECT_TRUE(p.tracker.computeStereoPointCloud);
    EXPECT_EQ(p.tracker.stereoPointCloudStride, 10);
    EXPECT_FLOAT_EQ(p.tracker.stereoPointCloudMaxDepth, 3.0f);
    EXPECT_FLOAT_EQ(p.odometry.depthErrorScale, 0.1f);
    EXPECT_TRUE(p.odometry.vioThread);         // "wrapper-base"
    EXPECT_FALSE(p.odometry.blockingReplay);   // "live"
    EXPECT_TRUE(p.odometry.lowLatencyOutput);  // "low-latency"
    EXPECT_EQ(p.tracker.maxTracks, 150);       // an explicit key wins over "fast-vio"

    // Mono without forced rectification writes no alreadyRectified line, and the engine's record
    // then holds false; the interval of 4 reaches the engine unchanged.
    Configuration mono;
    mono.useStereo = false;
    mono.useFeatureTracker = false;
    mono.keyframeCandidateEveryNthFrame = 4;
    mono.useVioAutoExposure = true;
    const odometry::Parameters q = loadedByEngine(configurationToYaml(mono));
    EXPECT_FALSE(q.tracker.useStereo);
    EXPECT_EQ(q.slam.keyframeCandidateInterval, 4);
    EXPECT_FALSE(q.tracker.alreadyRectified);
    EXPECT_TRUE(q.odometry.aeEnabled);
}

TEST(PluginConfigurationYaml, SlamNeedsAPositiveKeyframeInterval) {
    // The field itself is checked, even though with the feature tracker on a valid configuration
    // writes interval 0. Both zero and negative values are refused, with and without the feature
    // tracker.
    for (const bool featureTracker : {true, false}) {
        for (const int everyNth : {0, -3}) {
            Configuration configuration;
            configuration.useFeatureTracker = featureTracker;
            configuration.keyframeCandidateEveryNthFrame = everyNth;
            // The refusal is also printed, so stderr is captured to compare it with the error
            // text.
            testing::internal::CaptureStderr();
            const std::string error = test::errorText([&] { configurationToYaml(configuration); });
            const std::string printed = testing::internal::GetCapturedStderr();
            EXPECT_EQ(error, "Quorvane keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
            // The printed form adds "ERROR:" after the prefix and ends with a newline.
            EXPECT_EQ(printed, "Quorvane ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.\n");
        }
    }
}

// Paths that a plain YAML scalar would cut, retype or misparse.
const std::vector<std::string> kAwkwardPaths = {
    "/maps/office #2.bin",
    "C:\\maps\\a: b.bin",
    "&anchor.bin",
    "*alias.bin",
    "!tag.bin",
    "'single'.bin",
    "\"double\".bin",
    "[list].bin",
    "{map}.bin",
    "%percent.bin",
    "@at.bin",
    "`tick`.bin",
    "- dash.bin",
    "? question.bin",
    "|pipe",
    ">fold",
    "~",
    "null",
    "True",
    "123",
    " leading and trailing ",
    "tab\there",
    "bell\x07.bin",
    "del\x7f.bin",
    "karte-\xc3\xa9t\xc3\xa9.bin",
};

// Each path is used as both save and tag path and must load back byte for byte, with tags enabled.
TEST(PluginConfigurationYaml, PathsReadBackExactly) {
    for (const std::string& path : kAwkwardPaths) {
        SCOPED_TRACE(path);
        Configuration saving;
        saving.mapSavePath = path;
        saving.aprilTagPath = path;
        const odometry::Parameters saved = loadedByEngine(configurationToYaml(saving));
        EXPECT_EQ(saved.slam.mapSavePath, path);
        EXPECT_EQ(saved.slam.aprilTagPath, path);
        EXPECT_TRUE(saved.slam.aprilTagsEnabled);

        // A separate configuration is needed, because with a load path the tag path is not
        // written.
        Configuration loading;
        loading.mapLoadPath = path;
        EXPECT_EQ(loadedByEngine(configurationToYaml(loading)).slam.mapLoadPath, path);
    }
}

TEST(PluginConfigurationYaml, PathsWithLineBreaksAreRefused) {
    // Pairs each field with the name its refusal message uses.
    const std::vector<std::pair<std::string, std::string Configuration::*>> fields = {
        {"mapSavePath", &Configuration::mapSavePath},
        {"mapLoadPath", &Configuration::mapLoadPath},
        {"aprilTagPath", &Configuration::aprilTagPath},
    };
    for (const auto& [name, field] : fields) {
        // Both a line feed, which could inject a key, and a carriage return are refused.
        for (const char* path : {"/maps/a\nuseSlam: False", "/maps/a\r.bin"}) {
            Configuration configuration;
            configuration.*field = path;
            testing::internal::CaptureStderr();
            EXPECT_EQ(test::errorText([&] { configurationToYaml(configuration); }),
                "Quorvane " + name + " must not contain a line break");
            // Ends the capture; the printed copy of the message is not checked here.
            testing::internal::GetCapturedStderr();
        }
    }
    // A path that is not written is not looked at.
    Configuration unused;
    // With SLAM off the save path is never written, so its line break causes no refusal and the
    // text is the no-SLAM default.
    unused.useSlam = false;
    unused.mapSavePath = "a\nb";
    EXPECT_EQ(configurationToYaml(unused), "depthErrorScale: 0.1\nalreadyRectified: True\n" + kDefaultSets);
}

TEST(PluginConfiguration, DeviceFlagsFromInternalParameters) {
    struct FlagCase {
        const char* value;
        bool set;
    };
    for (const FlagCase& flag :
        {FlagCase{"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"", false}, {"true ", false}}) {
        SCOPED_TRACE(flag.value);
        Configuration configuration;
        configuration.internalParameters["isRae"] = flag.value;
        EXPECT_EQ(configuration.isRae(), flag.set);
        // isRae alone does not turn on the back cameras.
        EXPECT_FALSE(configuration.useRaeBackCameras());
        configuration.internalParameters["useRaeBackCameras"] = flag.value;
        EXPECT_EQ(configuration.useRaeBackCameras(), flag.set);
    }
    // A configuration without the key reads as false.
    EXPECT_FALSE(Configuration().isRae());
}

}  // namespace
