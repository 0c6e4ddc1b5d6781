// The engine builder: its error texts, the image scales of scaled and
// replayed calibrations, the shared settings record and the copies an
// engine keeps.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error_text.hpp"
#include "engine_fixture.hpp"
#include "front_door/builder_data.hpp"
#include "parameters/engine_configuration.hpp"
#include "slam/driver/classic_slam.hpp"

namespace {

// One pinhole camera's calibration text, shared by the tests below that need a calibration that
// builds.
const std::string kCalibration = test::calibrationJson({test::pinholeCamera()});

// A frontend that only counts how often configure() is called. Detection and tracking do nothing,
// so it is meant for building engines, not for running frames.
class CountingFrontend : public quorvane::Frontend {
public:
    explicit CountingFrontend(int& configured) : configured_(configured) {}
    void configure(const std::string&) override { ++configured_; }
    void detectFeatures(int, int, const std::uint8_t*, std::vector<cv::Point2f>&) override {}
    void trackFeatures(int, int, const std::uint8_t*, const std::uint8_t*, const std::vector<cv::Point2f>&,
        std::vector<cv::Point2f>&, std::vector<bool>&, bool) override {}

private:
    // A reference to the caller's counter, so the counter must outlive every engine that holds
    // this frontend.
    int& configured_;
};

// Each case compares the whole error text, so any change in wording has to be made here too.
TEST(Builder, ErrorTexts) {
    using quorvane::Vio;
    // A YAML and then a JSON configuration on one builder are refused at build(), with the shared
    // text from odometry::kYamlAndJson.
    EXPECT_EQ(test::errorText(
                  [] { Vio::builder().setConfigurationYAML("vioThread: false").setConfigurationJSON("{}").build(); }),
        std::string("Quorvane error: ") + odometry::kYamlAndJson);
    // A custom frontend is refused when the configuration came as JSON. The calibration is given
    // so that this check, and not the missing calibration, is the one that fails.
    int configured = 0;
    EXPECT_EQ(test::errorText([&] {
        Vio::builder()
            .setConfigurationJSON("{}")
            .setFrontend(std::make_unique<CountingFrontend>(configured))
            .setCalibrationJSON(kCalibration)
            .build();
    }),
        "Quorvane error: must use YAML config with frontend");
    // A configuration without any calibration call fails with the shared no-calibration text.
    EXPECT_EQ(test::errorText([] { Vio::builder().setConfigurationYAML("vioThread: false").build(); }),
        std::string("Quorvane error: ") + odometry::kNoCalibrationText);
    EXPECT_EQ(test::errorText([] { Vio::builder().setCalibrationJSON("{\"cameras\": []}").build(); }),
        "Quorvane error: No cameras defined in calibration file.");
    // A width of -1 counts as not given, which setCalibrationJSONScaled() cannot work with because
    // it needs the original dimensions to scale from.
    api::CameraCalibration unsized = test::pinholeCamera();
    unsized.imageWidth = -1;
    EXPECT_EQ(test::errorText(
                  [&] { Vio::builder().setCalibrationJSONScaled(test::calibrationJson({unsized}), 640, 480).build(); }),
        "Quorvane error: setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
        "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
    // The text expected from a default-constructed Vio::Builder, which has no shared settings
    // record behind it.
    const std::string noRecord =
        "Quorvane error: this Vio::Builder holds no settings (it was not made by quorvane::Vio::builder()): start from "
        "quorvane::Vio::builder()";
    // Even a setter on such a builder throws, not only build().
    EXPECT_EQ(test::errorText([] { Vio::Builder().setCalibrationJSON(kCalibration); }), noRecord);
    EXPECT_EQ(test::errorText([] { Vio::Builder().build(); }), noRecord);
    // rfind(prefix, 0) == 0 tests that the text starts with the prefix. The rest comes from the
    // configuration loader and is left free.
    EXPECT_EQ(test::errorText([] {
        Vio::builder().setConfigurationYAML("noSuchKey: 1").setCalibrationJSON(kCalibration).build();
    }).rfind("Quorvane error: invalid parameter(s): noSuchKey", 0),
        0u)
        << "the loaders' own errors pass through";
}

// What a user gets wrong, through the public road where there is one: each
// refusal carries the engine's prefix, names the key (or the call) as the
// user writes it and says what to do, and none is an internal check's code
// ("x:NNN") or a command-line form ("-fixedMap").
TEST(Builder, RefusalsNameTheKeyAndWhatToDo) {
    using quorvane::Vio;
    // Returns a deferred action rather than building now, so errorText() can run it and catch. The
    // capture is by value because the arguments are temporaries that die before the action runs.
    const auto build = [](const std::string& yaml, const std::string& calibration = kCalibration) {
        return [=] { Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(calibration).build(); };
    };
    // Starts from the fixture camera, applies one change and returns the calibration text holding
    // only that camera, so a refusal can be pinned on that single field.
    const auto cameraWith = [](const std::function<void(api::CameraCalibration&)>& change) {
        api::CameraCalibration camera = test::pinholeCamera();
        change(camera);
        return test::calibrationJson({camera});
    };
    // One refusal: the action that must throw, plus two fragments its message must contain.
    struct Refusal {
        const char* situation;
        std::function<void()> act;
        std::string key;     // as the user writes it
        std::string advice;  // what to do
    };
    const std::vector<Refusal> refusals = {
        {"a misspelt key", build("useSlamm: true"), "`useSlam`", "did you mean"},
        {"a key given twice", build("maxTracks: 10\nvioThread: false\nmaxTracks: 20"), "`maxTracks`", "keep one"},
        {"a YAML and a JSON configuration",
            [] { Vio::builder().setConfigurationYAML("maxTracks: 10").setConfigurationJSON("{}").build(); },
            "setConfigurationJSON", "give one"},
        {"no calibration", [] { Vio::builder().setConfigurationYAML("maxTracks: 10").build(); }, "setCalibrationJSON",
            "give the text of calibration.json"},
        {"a calibration file's name instead of its text", build("", "/home/user/recording/calibration.json"),
            "setCalibrationJSON", "read the file and pass its contents"},
        {"a configuration file's name instead of its text", build("/home/user/recording/vio_config.yaml"),
            "`/home/user/recording/vio_config.yaml` looks like a file path", "read the file and pass its contents"},
        {"a JSON configuration file's name instead of its text",
            [] {
                // A path given as JSON configuration text must be recognised as a path, just like
                // the YAML case above.
                Vio::builder().setConfigurationJSON("/home/user/replay.json").setCalibrationJSON(kCalibration).build();
            },
            "`/home/user/replay.json` looks like a file path", "read the file and pass its contents"},
        {"a boolean that is no boolean", build("useSlam: maybe"), "useSlam", "give true or false"},
        {"a negative camera trail", build("cameraTrailLength: -3"), "`cameraTrailLength`", "must be at least 0"},
        {"a negative noise deviation", build("accNoiseStd: -1"), "`accNoiseStd`", "must be a noise level between"},
        {"a default-built builder", [] { Vio::Builder().build(); }, "Vio::Builder",
            "start from quorvane::Vio::builder()"},
        {"a focal length of 1e300", build("", cameraWith([](api::CameraCalibration& c) { c.focalLengthX = 1e300; })),
            "`cameras[0].focalLengthX`", "must be a positive focal length"},
        {"a principal point of 1e12",
            build("", cameraWith([](api::CameraCalibration& c) { c.principalPointY = 1e12; })),
            "`cameras[0].principalPointY`", "must be a pixel position near the image"},
        {"an all-zero imuToCamera", build("", cameraWith([](api::CameraCalibration& c) { c.imuToCamera.setZero(); })),
            "`cameras[0].imuToCamera`", "must be a rigid transform"},
        {"a calibration number beyond a double", build("", "{\"cameras\": [{\"focalLengthX\": 1e400}]}"),
            "`cameras[0].focalLengthX`", "beyond the range of a double"},
        {"an output callback with polled outputs",
            [] {
                // The build succeeds here. The refusal comes from the later call, because polled
                // outputs and an output callback exclude each other.
                test::buildEngine("vioThread: false\npollVioOutputs: true")
                    ->setOutputCallback([](std::shared_ptr<const quorvane::VioOutput>) {});
            },
            "`pollVioOutputs: true`", "set `pollVioOutputs: false`"},
        {"a null second image",
            [] {
                // 640x480 grey bytes matching the fixture's stereo size, so the null second
                // pointer is the only fault.
                const std::vector<std::uint8_t> image(640 * 480, 128);
                test::buildEngine("vioThread: false\nuseStereo: true", test::calibrationJson(test::pinholeStereo()))
                    ->addStereoFrames(0.1, 640, 480, image.data(), nullptr, quorvane::ColorFormat::GRAY, 1);
            },
            "camera 1", "second image"},
        {"a map to load without a fixed map",
            [] {
                // Builds the SLAM directly, bypassing the builder, with a map to load and
                // parameters otherwise left as constructed.
                odometry::Parameters parameters;
                parameters.slam.mapLoadPath = "map.bin";
                slam::SyncSlam::build(parameters, slam::Slam::Input(), nullptr, nullptr);
            },
            "`fixedMap: true`", "Add `fixedMap: true`"},
    };
    // Runs every action and applies the same four checks. SCOPED_TRACE names the situation in any
    // failure.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.situation);
        const std::string error = test::errorText(r.act);
        // The prefix must stand at position 0, not merely somewhere in the text.
        EXPECT_EQ(error.rfind("Quorvane error: ", 0), 0u) << error;
        EXPECT_NE(error.find(r.key), std::string::npos) << error;
        EXPECT_NE(error.find(r.advice), std::string::npos) << error;
        // No fragment "x:" anywhere in the text.
        EXPECT_EQ(error.find("x:"), std::string::npos) << error;
        // Visits each " -" in turn. The character after the dash must not be a letter: "
        // -fixedMap" fails on 'f', while " - 3" or " -3" pass. When " -" ends the text, error[dash
        // + 2] reads the string's terminating '\0', which is not alpha.
        for (std::size_t dash = error.find(" -"); dash != std::string::npos; dash = error.find(" -", dash + 1)) {
            EXPECT_FALSE(std::isalpha(static_cast<unsigned char>(error[dash + 2]))) << error;
        }
    }
}

// A configuration the build refuses, whatever the reason, is one exception
// type with the engine's prefix (ValueError in Python), so that a caller
// tells a refused configuration from a failure of the engine.
TEST(Builder, EveryConfigurationRefusalIsOneTypeWithThePrefix) {
    // Each entry sets exactly one of the two texts; the other stays null.
    struct Configuration {
        const char* yaml;
        const char* json;
    };
    // Unknown keys, unknown parameter sets, wrong types, out-of-range values, file names,
    // non-mapping documents and malformed YAML must all reach the caller as the same exception
    // type.
    const Configuration refused[] = {
        {"useSlamm: true", nullptr},
        {"parameterSets: [nosuch]", nullptr},
        {"useSlam: maybe", nullptr},
        {"maxTracks: abc", nullptr},
        {"maxTracks: 0", nullptr},
        {"gyroNoiseStd: 1e-300", nullptr},
        {"vio_config.yaml", nullptr},
        {"just words", nullptr},
        {"- a\n- b", nullptr},
        {"key: [unclosed", nullptr},
        {nullptr, R"({"useSlamm": true})"},
        {nullptr, R"({"maxTracks": "many"})"},
        {nullptr, R"({"maxTracks": null})"},
        {nullptr, "[1, 2]"},
        {nullptr, "config.json"},
    };
    for (const Configuration& c : refused) {
        // Whichever text the entry sets, used only to label failures.
        const std::string given = c.yaml ? c.yaml : c.json;
        // The setter results below are discarded on purpose: the builder's copies share one
        // settings record, so the setting reaches `builder` anyway (see
        // CopiesShareTheSettingsAndEnginesKeepTheirOwn).
        quorvane::Vio::Builder builder = quorvane::Vio::builder().setCalibrationJSON(kCalibration);
        if (c.yaml) builder.setConfigurationYAML(c.yaml);
        if (c.json) builder.setConfigurationJSON(c.json);
        // std::invalid_argument is caught before std::exception because it derives from it; in the
        // other order the specific handler could never be reached.
        try {
            builder.build();
            ADD_FAILURE() << given << ": built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Quorvane error: ", 0), 0u) << given << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << given << ": not std::invalid_argument: " << e.what();
        }
    }
}

// Two 1280x720 cameras. With nothing scaled each scale is 1; with scaledWidth 640 each is 640 /
// 1280 = 0.5.
TEST(Builder, ImageScales) {
    std::vector<api::CameraCalibration> cameras = {test::pinholeCamera(1280, 720), test::pinholeCamera(1280, 720)};
    api::BuilderData data;
    EXPECT_EQ(api::cameraImageScales(data, cameras), (std::vector<double>{1, 1}));
    data.scaledWidth = 640;
    EXPECT_EQ(api::cameraImageScales(data, cameras), (std::vector<double>{0.5, 0.5}));
    // A replay's actual width wins over the scaled width; its scale wins too.
    data.cameraWidths = {320};
    // Camera 0 has width 320 and scale -1 (not given), so its width decides: 320 / 1280 = 0.25.
    // Camera 1 has no width entry, and its given 0.75 beats the scaled width's 0.5.
    data.cameraScales = {-1, 0.75};
    EXPECT_EQ(api::cameraImageScales(data, cameras), (std::vector<double>{0.25, 0.75}));
    // A replay width equal to the calibration width gives 1 for camera 0; camera 1 keeps 0.75.
    data.cameraWidths = {1280};
    EXPECT_EQ(api::cameraImageScales(data, cameras), (std::vector<double>{1, 0.75})) << "equal widths keep 1";
}

// The scaled call gives an empty calibration and height 12345. The expected text shows the later
// 1280x960 calibration scaled to 640x480: the height follows the width ratio 640 / 1280 and
// ignores 12345.
TEST(Builder, ScaledCalibrationTakesFramesOfTheScaledWidth) {
    // setCalibrationJSON after setCalibrationJSONScaled keeps the scaled width.
    const std::string calibration = test::calibrationJson({test::pinholeCamera(1280, 960, 1000, 640, 480)});
    auto builder = quorvane::Vio::builder().setConfigurationYAML("vioThread: false\nuseStereo: false");
    builder.setCalibrationJSONScaled("{}", 640, 12345).setCalibrationJSON(calibration);
    auto engine = test::internal(builder.build());
    std::vector<std::uint8_t> half(640 * 480, 128), full(1280 * 960, 128);
    // A 640x480 frame is accepted, while a frame at the unscaled 1280x960 is refused with both
    // sizes named.
    engine->addMonoFrame(0.0, 640, 480, half.data(), quorvane::ColorFormat::GRAY, 0);
    EXPECT_EQ(
        test::errorText([&] { engine->addMonoFrame(0.05, 1280, 960, full.data(), quorvane::ColorFormat::GRAY, 1); }),
        "Quorvane error: Camera #0 frame resolution 1280x960 does not match scaled calibration.json inputWidth: 640 "
        "(calibration 640x480).");
}

// Builders are handles on one shared settings record. An engine takes its settings at build() and
// is not affected by later setter calls.
TEST(Builder, CopiesShareTheSettingsAndEnginesKeepTheirOwn) {
    std::string yaml = "vioThread: false\npollVioOutputs: true";
    quorvane::Vio::Builder first = quorvane::Vio::builder();
    // `second` is the value returned by a setter on `first`, so both refer to the same record.
    quorvane::Vio::Builder second = first.setConfigurationYAML(yaml);
    // Changing the local string afterwards must not change the builder, which shows the text was
    // copied.
    yaml = "vioThread: false";  // the builder holds its own copy
    first.setCalibrationJSON(kCalibration);
    // The calibration was set through `first` after `second` was made, yet the build through
    // `second` sees it.
    auto engine = test::internal(second.build());  // sees the calibration set through `first`
    // Later changes of the builder do not reach an engine already built.
    second.setConfigurationYAML("vioThread: false\npollVioOutputs: false");
    // The engine still has `pollVioOutputs: true`, even though the shared record now says false,
    // so the callback is refused.
    EXPECT_EQ(test::errorText([&] { engine->setOutputCallback([](std::shared_ptr<const quorvane::VioOutput>) {}); }),
        "Quorvane error: Output callback not supported with `pollVioOutputs: true`: poll the outputs "
        "(api::PollingAPI) or set `pollVioOutputs: false`");
    // Building again through `first` reads the updated record with `pollVioOutputs: false`, so
    // setting the callback must not throw.
    auto other = test::internal(first.build());
    other->setOutputCallback([](std::shared_ptr<const quorvane::VioOutput>) {});
}

// The frontend is a unique_ptr moved into the builder. Only the first build configures it; the
// second build does not configure it again, so the count is 1.
TEST(Builder, TheFrontendGoesWithTheFirstBuild) {
    int configured = 0;
    auto builder = quorvane::Vio::builder()
                       .setConfigurationYAML("vioThread: false")
                       .setCalibrationJSON(kCalibration)
                       .setFrontend(std::make_unique<CountingFrontend>(configured));
    builder.build();
    builder.build();
    EXPECT_EQ(configured, 1);

    // With no configuration text given, there is nothing to pass to configure(), so the count
    // stays 0.
    int withoutText = 0;
    quorvane::Vio::builder()
        .setCalibrationJSON(kCalibration)
        .setFrontend(std::make_unique<CountingFrontend>(withoutText))
        .build();
    EXPECT_EQ(withoutText, 0) << "no configuration text: the frontend is not configured";
}

TEST(Builder, PythonBackendSelectionsAreRefused) {
    // Each entry is refused only as a combination: type 3 alone is accepted below, while type 3
    // with descriptors on is refused. Type 8 with descriptors on is accepted as well.
    const char* refused[] = {"odometryDescriptors: true\nodometryDescriptorType: 3",
        "odometryDescriptors: true\nodometryDescriptorType: 7",
        "odometryDescriptors: true\nodometryDescriptorCompanion: 2", "slamDescriptorType: 5",
        "slamDescriptorMatcherKind: 1"};
    for (const char* yaml : refused) {
        EXPECT_EQ(test::errorText([&] { test::buildEngine(yaml); }),
            "Quorvane error: Compiled without Python backend support.")
            << yaml;
    }
    const char* accepted[] = {"odometryDescriptorType: 3", "odometryDescriptors: true\nodometryDescriptorType: 8",
        "odometryDescriptors: true"};
    for (const char* yaml : accepted) EXPECT_NO_THROW(test::buildEngine(yaml)) << yaml;
}

TEST(Builder, AutoExposureCallbackWithoutAutoExposureWarnsOnce) {
    // stderr is captured across the build, and the whole capture is compared, so a second copy of
    // the warning or any other output would fail the test.
    testing::internal::CaptureStderr();
    auto engine = quorvane::Vio::builder()
                      .setCalibrationJSON(kCalibration)
                      .setAutoExposureCallback([](const quorvane::AutoExposureOutput&) {})
                      .build();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
}

// The SLAM behind the sliding window publishes no mapper outputs: a mapper
// callback (which turns the SLAM on, here with the engine's defaults: on its
// own thread, maxPendingSlamResults 0) builds, and the build says once that
// the callback will not be called.
TEST(Builder, MapperCallbackWithTheWindowBuildsAndWarnsOnce) {
    testing::internal::CaptureStderr();
    auto engine = quorvane::Vio::builder()
                      .setConfigurationYAML("aftBackEndEnabled: true")
                      .setCalibrationJSON(kCalibration)
                      .setMapperCallback([](std::shared_ptr<const quorvane::mapping::MapperOutput>) {})
                      .build();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: The mapper callback is never called with `aftBackEndEnabled: true`: the SLAM behind the "
        "sliding-window back end publishes no mapper outputs (`mapSavePath` saves its map).\n");
    // The engine is ended inside the test body, after the stderr capture was read, so nothing its
    // shutdown writes lands in the comparison.
    engine.reset();
}

// The filter's SLAM hand-off keys do nothing behind the sliding window:
// setting one there is said once at the build; with the filter, or at their
// defaults, nothing is said.
TEST(Builder, FilterHandOffKeysSetBehindTheWindowWarnOnce) {
    // Builds, destroys the engine at once and returns everything written to stderr meanwhile.
    // Comparing the whole string checks both the wording and that the warning appears only once.
    const auto warnings = [](const std::string& yaml) {
        testing::internal::CaptureStderr();
        quorvane::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(kCalibration).build().reset();
        return testing::internal::GetCapturedStderr();
    };
    // The key list follows a fixed order, not the YAML order: alignmentUpdateThreshold comes first
    // although it is written later. slamSyncPeriod is named only as what the SLAM uses, not as a
    // key that does nothing.
    EXPECT_EQ(warnings("aftBackEndEnabled: true\nenableSlamFeedback: true\nslamFeedbackMode: 5\n"
                       "alignmentUpdateThreshold: 0.05\nwaitForResultsFrames: 2\nslamSyncPeriod: 4"),
        "Quorvane WARN: With `aftBackEndEnabled: true` `alignmentUpdateThreshold`, `waitForResultsFrames`, "
        "`enableSlamFeedback`, `slamFeedbackMode` do nothing: the SLAM behind the sliding window "
        "takes the window's news every `slamSyncPeriod` frames and feeds nothing back (docs/configuration.md)\n");
    // With a single key the sentence uses "does" instead of "do".
    EXPECT_EQ(warnings("aftBackEndEnabled: true\nkeyframeCandidateInterval: 5"),
        "Quorvane WARN: With `aftBackEndEnabled: true` `keyframeCandidateInterval` does nothing: the SLAM behind the "
        "sliding window takes the window's news every `slamSyncPeriod` frames and feeds nothing back "
        "(docs/configuration.md)\n");
    // enableSlamFeedback written as false, together with slamSyncPeriod, produces no warning.
    EXPECT_EQ(warnings("aftBackEndEnabled: true\nenableSlamFeedback: false\nslamSyncPeriod: 4"), "");
    // The same keys without `aftBackEndEnabled: true` produce no warning.
    EXPECT_EQ(warnings("enableSlamFeedback: true\nslamFeedbackMode: 5"), "");
}

TEST(Builder, RecordingOnlyWithoutFolderIsRefused) {
    auto builder = quorvane::Vio::builder()
                       .setConfigurationYAML("vioThread: false\npollVioOutputs: true")
                       .setCalibrationJSON(kCalibration)
                       .setRecordingOnly(true);
    // Recording only, with no folder, is refused at build time rather than losing every frame
    // afterwards.
    EXPECT_EQ(test::errorText([&] { builder.build(); }),
        "Quorvane error: recordingOnly = true, needs a recording folder (setRecordingFolder): without one every "
        "input is lost");
    // An empty folder name counts as no folder.
    EXPECT_THROW(builder.setRecordingFolder("").build(), std::invalid_argument);
}

// What could never work is refused by the build, naming the key, instead of
// failing frame by frame or leaving every frame dropped.
TEST(Builder, ConfigurationsThatCanNeverWorkAreRefusedNamingTheKey) {
    // Returns the refusal message. Any other exception type is marked with a "not
    // std::invalid_argument" prefix, and a successful build returns "(built)", so each case can be
    // checked with a substring search.
    const auto refusal = [](const std::string& yaml, const api::CameraCalibration& camera) {
        try {
            quorvane::Vio::builder()
                .setConfigurationYAML("vioThread: false\n" + yaml)
                .setCalibrationJSON(test::calibrationJson({camera}))
                .build();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        } catch (const std::exception& e) {
            return std::string("not std::invalid_argument: ") + e.what();
        }
        return std::string("(built)");
    };
    const api::CameraCalibration good = test::pinholeCamera();
    // NaN, infinity, an extreme noise level, and zero and negative track counts must each be
    // refused with the key in backquotes.
    for (const auto& [yaml, key] : std::vector<std::pair<std::string, std::string>>{{"noiseScale: .nan", "noiseScale"},
             {"accNoiseStd: .inf", "accNoiseStd"}, {"gyroNoiseStd: 1e300", "gyroNoiseStd"},
             {"maxTracks: 0", "maxTracks"}, {"maxTracks: -3", "maxTracks"}}) {
        // refusal() runs a second time only to print the message when the check fails.
        EXPECT_NE(refusal(yaml, good).find("`" + key + "`"), std::string::npos) << yaml << ": " << refusal(yaml, good);
    }
    api::CameraCalibration coefficients = good;
    // Forty distortion coefficients are more than this build accepts, so it is refused.
    coefficients.distortionCoefficients.assign(40, 0.01);
    api::CameraCalibration wide = good;
    // An image width of 2147483647, the largest 32-bit int, must be refused naming the camera's
    // field.
    wide.imageWidth = 2147483647;
    // The calibration text of the fixture has no time shift of its own.
    const std::string shiftedJson = [&] {
        std::string json = test::calibrationJson({good});
        // Inserts the shift key just before the "model" key in the JSON text. This relies on
        // "model" appearing in the fixture's text; if find() returned npos, insert would throw
        // out_of_range.
        return json.insert(json.find("\"model\""), "\"imuToCameraShiftSeconds\": 1e9, ");
    }();
    EXPECT_NE(refusal("", coefficients).find("`distortionCoefficients`"), std::string::npos)
        << refusal("", coefficients);
    EXPECT_NE(refusal("", wide).find("`cameras[0].imageWidth`"), std::string::npos) << refusal("", wide);
    EXPECT_NE(test::errorText([&] {
        quorvane::Vio::builder().setConfigurationYAML("vioThread: false").setCalibrationJSON(shiftedJson).build();
    }).find("`cameras[0].imuToCameraShiftSeconds`"),
        std::string::npos);
    // The unchanged camera still builds, so the refusals above are caused by the single change in
    // each case.
    EXPECT_EQ(refusal("", good), "(built)");
}

}  // namespace
