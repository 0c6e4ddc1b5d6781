// Camera frame inputs through the engine, observed through the frame-set
// callback (every committed frame set) and the recording: the copy and
// direct paths, the gates, the errors, the intrinsics of each frame and the
// configuration that a queued frame set keeps.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "engine_fixture.hpp"
#include "front_door/image_copies.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/image.hpp"

namespace {

using FrameSetPointer = std::shared_ptr<tracker::FrameSet>;

// Uniform noise from a fixed seed, so the same arguments always give the same picture; the tests
// use different seeds to keep left and right images, or images from different tests, apart.
cv::Mat noiseImage(int width, int height, int type, unsigned seed) {
    cv::Mat image(height, width, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    return image;
}

// Every committed frame set of an engine.
struct Committed {
    // The lambda captures this, so a Committed must outlive every commit the engine makes and must
    // not be copied or moved while the engine can still call it. A copy would go on filling the
    // original's vector.
    explicit Committed(api::InternalAPI& engine) {
        engine.setFrameSetCallback([this](const FrameSetPointer& frameSet) { sets.push_back(frameSet); });
    }
    std::vector<FrameSetPointer> sets;
};

// The grey picture the tracker gets of frame i: the frame's bitmap (copy
// path) or its tracker image's prepared bitmap (direct path).
cv::Mat trackerPicture(const tracker::FrameSet& set, std::size_t i) {
    // Frames on the copy path have a bitmap; on the direct path the frame has none, and at()
    // requires a tracker image at index i.
    if (set.frames.at(i)->bitmap) return set.frames[i]->bitmap->asMat();
    return set.trackerImages.at(i)->getBitmap()->asMat();
}

TEST(FrameInputs, CopyAndDirectPathsGiveTheSameFrameSet) {
    const std::string calibration = test::calibrationJson(test::pinholeStereo());
    const cv::Mat left = noiseImage(640, 480, CV_8UC1, 1);
    const cv::Mat right = noiseImage(640, 480, CV_8UC1, 2);
    std::vector<FrameSetPointer> sets;
    // The copy engine is built first, so sets[0] comes from the copy path and sets[1] from the
    // direct path. With vioThread off, the set is committed before addStereoFrames returns, and
    // the size check right after depends on that.
    for (const char* direct : {"false", "true"}) {
        auto engine = test::buildEngine(std::string("vioThread: false\ndirectFrameAssembly: ") + direct, calibration);
        Committed committed(*engine);
        engine->addStereoFrames(1.5, 640, 480, left.data, right.data, quorvane::ColorFormat::GRAY, 7);
        ASSERT_EQ(committed.sets.size(), 1u);
        sets.push_back(committed.sets[0]);
    }
    const tracker::FrameSet& copy = *sets[0];
    const tracker::FrameSet& direct = *sets[1];
    // The two paths are told apart only by which of the frame's bitmap and the set's tracker image
    // is filled.
    EXPECT_TRUE(copy.frames[0]->bitmap && !copy.trackerImages[0]) << "the copy path copies pictures";
    EXPECT_TRUE(!direct.frames[0]->bitmap && direct.trackerImages[0]) << "the direct path makes tracker images";
    ASSERT_EQ(copy.frames.size(), 2u);
    ASSERT_EQ(direct.frames.size(), 2u);
    EXPECT_EQ(copy.time, direct.time);
    EXPECT_EQ(copy.tag, 7);
    EXPECT_EQ(direct.tag, 7);
    for (std::size_t i = 0; i < 2; ++i) {
        const tracker::Frame& a = *copy.frames[i];
        const tracker::Frame& b = *direct.frames[i];
        EXPECT_TRUE(a.isValid() && b.isValid());
        EXPECT_EQ(a.getWidth(), b.getWidth());
        EXPECT_EQ(a.getHeight(), b.getHeight());
        EXPECT_EQ(a.getImuToCamera(), b.getImuToCamera());
        const tracker::Camera::Parameters pa = a.camera->getParameters();
        const tracker::Camera::Parameters pb = b.camera->getParameters();
        EXPECT_EQ(pa.focalLengthX, pb.focalLengthX);
        EXPECT_EQ(pa.principalPointX, pb.principalPointX);
        // NORM_INF of the difference is the largest absolute pixel difference, so 0 means the
        // tracker sees the grey input pixels unchanged on both paths.
        EXPECT_EQ(cv::norm(trackerPicture(copy, i), i == 0 ? left : right, cv::NORM_INF), 0) << i;
        EXPECT_EQ(cv::norm(trackerPicture(direct, i), i == 0 ? left : right, cv::NORM_INF), 0) << i;
    }
}

TEST(FrameInputs, FramesBelowTheFirstFrameCountAreRecordedButNotProcessed) {
    test::TempFolder folder;
    {
        // The engine lives in the inner block, so it is destroyed before recordedLines reads
        // data.jsonl.
        auto engine = test::buildEngine("vioThread: false\nuseStereo: false\nskipFirstFrames: 5",
            test::calibrationJson({test::pinholeCamera()}), folder.path());
        Committed committed(*engine);
        const cv::Mat image = noiseImage(640, 480, CV_8UC1, 3);
        for (int k = 1; k <= 5; ++k) {
            engine->addMonoFrame(0.1 * k, 640, 480, image.data, quorvane::ColorFormat::GRAY, k);
            // With skipFirstFrames at 5, frames tagged 1 to 4 commit nothing and the fifth commits
            // the first set. The assertion below checks that this set carries tag 5.
            EXPECT_EQ(committed.sets.size(), k < 5 ? 0u : 1u) << k;
        }
        EXPECT_EQ(committed.sets.at(0)->tag, 5);
    }
    // All five frames are recorded, including the four that were skipped for processing.
    EXPECT_EQ(test::recordedLines(folder).size(), 5u);
}

TEST(FrameInputs, RefusedFramesLeaveNoTrace) {
    test::TempFolder folder;
    {
        auto engine = test::buildEngine(
            "vioThread: false\nuseStereo: false", test::calibrationJson({test::pinholeCamera()}), folder.path());
        const cv::Mat image = noiseImage(640, 480, CV_8UC1, 4);
        // The tag is −1, and this alone is refused with its own coded message.
        EXPECT_EQ(
            test::errorText([&] { engine->addMonoFrame(0.1, 640, 480, image.data, quorvane::ColorFormat::GRAY, -1); }),
            "Quorvane error: x:4101");
        EXPECT_EQ(test::errorText([&] {
            engine->addStereoFrames(0.2, 640, 480, image.data, image.data, quorvane::ColorFormat::GRAY, 1);
        }),
            "Quorvane error: Must set parameter `useStereo: True` if using stereo input.");
        // Feature-only stereo input goes through the same useStereo gate as stereo frames.
        EXPECT_EQ(test::errorText([&] { engine->addStereoFeaturesOnly(0.3, 640, 480, nullptr, 0, 1); }),
            "Quorvane error: Must set parameter `useStereo: True` if using stereo input.");
        EXPECT_EQ(test::errorText([&] {
            // The NaN timestamp is caught before any size or data check.
            engine->addMonoFrame(std::nan(""), 640, 480, image.data, quorvane::ColorFormat::GRAY, 1);
        }),
            "Quorvane error: Got non-finite floating point input `nan` (addFrame* timestamp).");
        EXPECT_EQ(
            test::errorText([&] { engine->addMonoFrame(0.4, 0, 480, image.data, quorvane::ColorFormat::GRAY, 1); }),
            "Quorvane error: Invalid image size 0x480 (addMonoFrame).");
        EXPECT_EQ(
            test::errorText([&] { engine->addMonoFrame(0.4, 640, 480, nullptr, quorvane::ColorFormat::GRAY, 1); }),
            "Quorvane error: Missing image data (addMonoFrame).");
        EXPECT_EQ(test::errorText([&] {
            engine->addMonoFeatures(0.5, 640, 480, nullptr, 3, nullptr, quorvane::ColorFormat::GRAY, 1);
        }),
            "Quorvane error: x:4102");
        EXPECT_EQ(test::errorText([&] { engine->addFrameSet(nullptr); }), "Quorvane error: x:4103");
        // A single feature that carries a NaN value, refused with the message of addMonoFeatures.
        const quorvane::MonocularFeature nanFeature{3, {std::nanf(""), 10}};
        EXPECT_EQ(test::errorText([&] {
            engine->addMonoFeatures(0.5, 640, 480, &nanFeature, 1, nullptr, quorvane::ColorFormat::GRAY, 1);
        }),
            "Quorvane error: Got non-finite floating point input `nan` (addMonoFeatures).");
        // The depth buffer holds what its format claims (three bytes a pixel):
        // the recording reads it whole before the format is refused.
        const cv::Mat rgbDepth = noiseImage(640, 480, CV_8UC3, 4);
        EXPECT_EQ(test::errorText([&] {
            engine->addFrameRGBD(0.6, 640, 480, image.data, rgbDepth.data, quorvane::ColorFormat::GRAY,
                quorvane::ColorFormat::RGB, 0.001, 1);
        }),
            "Quorvane error: Unsupported depth format 2");
    }
    // Only the RGB-D frame got past its checks: its format is the wrapping's
    // concern, after the recording.
    EXPECT_EQ(test::recordedLines(folder).size(), 1u);
}

// A frame of the wrong size is refused naming the camera, its size and the
// calibration's; the next frame of the right size goes on, on the copy and
// the direct path alike.
TEST(FrameInputs, AWrongSizeFrameIsRefusedNamingBothSizesAndLeavesNothingBehind) {
    // The message names the camera index, the frame's size, the calibrated width and the full
    // calibrated size.
    const std::string refusal =
        "Quorvane error: Camera #0 frame resolution 320x240 does not match scaled calibration.json inputWidth: 640 "
        "(calibration 640x480).";
    // The empty string keeps the default copy path; the second pass turns on the direct path.
    for (const char* path : {"", "directFrameAssembly: true\n"}) {
        auto engine = test::buildEngine(
            std::string("vioThread: false\nuseStereo: true\n") + path, test::calibrationJson(test::pinholeStereo()));
        Committed committed(*engine);
        const cv::Mat small = noiseImage(320, 240, CV_8UC1, 1), full = noiseImage(640, 480, CV_8UC1, 2);
        EXPECT_EQ(test::errorText([&] {
            engine->addStereoFrames(0.1, 320, 240, small.data, small.data, quorvane::ColorFormat::GRAY, 1);
        }),
            refusal)
            << path;
        // errorText gives "<no error>" when the call does not throw, so the refused frame left the
        // engine able to take the next one.
        EXPECT_EQ(test::errorText([&] {
            engine->addStereoFrames(0.2, 640, 480, full.data, full.data, quorvane::ColorFormat::GRAY, 2);
        }),
            "<no error>")
            << path;
        ASSERT_FALSE(committed.sets.empty());
        EXPECT_EQ(committed.sets.back()->tag, 2);
        int width = 0, height = 0;
        // The committed camera still reports the calibrated 640x480 after the 320x240 refusal.
        committed.sets.back()->frames.at(0)->camera->getSize(width, height);
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 480);
    }
}

TEST(FrameInputs, RecordFrameNeedsARecording) {
    auto engine = test::buildEngine("vioThread: false");
    api::CameraParameters parameters;
    // No recording folder was given, so recordFrame is refused before it uses any of its other
    // arguments.
    EXPECT_EQ(test::errorText([&] {
        engine->recordFrame(0, 0, &parameters, nullptr, quorvane::ColorFormat::GRAY, 0, nullptr, nullptr);
    }),
        "Quorvane error: x:4104");
}

TEST(FrameInputs, PrincipalPointMinusOneIsTheImageCentre) {
    auto engine = test::buildEngine(
        "vioThread: false\nuseStereo: false", test::calibrationJson({test::pinholeCamera(640, 480, 500, -1, -1)}));
    Committed committed(*engine);
    const cv::Mat image = noiseImage(640, 480, CV_8UC1, 5);
    engine->addMonoFrame(0.1, 640, 480, image.data, quorvane::ColorFormat::GRAY, 1);
    const tracker::Camera::Parameters p = committed.sets.at(0)->frames.at(0)->camera->getParameters();
    // A principal point of −1 becomes half the image size: 640 / 2 = 320 and 480 / 2 = 240.
    EXPECT_EQ(p.principalPointX, 320);
    EXPECT_EQ(p.principalPointY, 240);

    // Per-frame intrinsics win over the calibration (direct path, camera rebuilt every frame).
    auto direct = test::buildEngine("vioThread: false\nuseStereo: false\ndirectFrameAssembly: true",
        test::calibrationJson({test::pinholeCamera(640, 480, 500, -1, -1)}));
    Committed directSets(*direct);
    // The parameters 600, 610, 300 and −1 become fx 600, fy 610 and cx 300, while the −1 for cy
    // still resolves to 480 / 2 = 240, as the expectations below check.
    direct->addMonoFrameWithParameters(0.1, {600, 610, 300, -1}, 640, 480, image.data, quorvane::ColorFormat::GRAY, 1);
    const tracker::Camera::Parameters q = directSets.sets.at(0)->frames.at(0)->camera->getParameters();
    EXPECT_EQ(q.focalLengthX, 600);
    EXPECT_EQ(q.focalLengthY, 610);
    EXPECT_EQ(q.principalPointX, 300);
    EXPECT_EQ(q.principalPointY, 240);
}

TEST(FrameInputs, RotationCodeOneTurnsTheIntrinsics) {
    api::CameraCalibration camera = test::pinholeCamera(640, 480, 500, 320, 240);
    camera.focalLengthY = 400;
    // The calibration is 640x480 with fx 500, fy 400 and a centred principal point. The frame is
    // supplied already turned, at 480x640.
    auto engine =
        test::buildEngine("vioThread: false\nuseStereo: false\nimageRotation: [1]", test::calibrationJson({camera}));
    Committed committed(*engine);
    // The rotated image: 480 wide, 640 high.
    const cv::Mat image = noiseImage(480, 640, CV_8UC1, 6);
    engine->addMonoFrame(0.1, 480, 640, image.data, quorvane::ColorFormat::GRAY, 1);
    const tracker::Camera::Parameters p = committed.sets.at(0)->frames.at(0)->camera->getParameters();
    EXPECT_EQ(p.principalPointX, 240);
    EXPECT_EQ(p.principalPointY, 320);
    // The focal lengths swap: the calibrated fy of 400 becomes fx and fx of 500 becomes fy. The
    // principal point 320, 240 also comes out swapped as 240, 320.
    EXPECT_EQ(p.focalLengthX, 400);
    EXPECT_EQ(p.focalLengthY, 500);
}

TEST(FrameInputs, TrackerFrameSetsWithoutStereoKeepTheFirstFrame) {
    // The calibration holds two cameras, but useStereo is off.
    auto engine = test::buildEngine("vioThread: false\nuseStereo: false", test::calibrationJson(test::pinholeStereo()));
    Committed committed(*engine);
    const cv::Mat image = noiseImage(640, 480, CV_8UC1, 7);
    std::vector<quorvane::InputFrame> frames(2);
    for (quorvane::InputFrame& frame : frames) {
        frame.data = image.data;
        frame.width = 640;
        frame.height = 480;
        frame.colorFormat = quorvane::ColorFormat::GRAY;
    }
    quorvane::InputFrameSet input{frames.data(), 2, 0.5, 3};
    engine->addFrameSet(&input);
    ASSERT_EQ(committed.sets.size(), 1u);
    // Both input frames hold the same picture, yet only one frame reaches the committed set.
    EXPECT_EQ(committed.sets[0]->frames.size(), 1u);
}

TEST(FrameInputs, ColourAndGreyCopiesAgainstOpenCv) {
    const cv::Mat bgr = noiseImage(64, 48, CV_8UC3, 8);
    cv::Mat out;
    // BGR input comes out as RGB, matching OpenCV's BGR2RGB conversion.
    api::copyColorPixels(bgr, quorvane::ColorFormat::BGR, out);
    cv::Mat expected;
    cv::cvtColor(bgr, expected, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
    api::copyColorPixels(bgr, quorvane::ColorFormat::RGB, out);
    EXPECT_EQ(cv::norm(out, bgr, cv::NORM_INF), 0) << "other formats are copied as they are";

    const cv::Mat gray = noiseImage(64, 48, CV_8UC1, 9);
    // A grey input is copied into all three channels of the output.
    api::copyColorPixels(gray, quorvane::ColorFormat::GRAY, out);
    std::vector<cv::Mat> channels;
    cv::split(out, channels);
    ASSERT_EQ(channels.size(), 3u);
    for (const cv::Mat& channel : channels) EXPECT_EQ(cv::norm(channel, gray, cv::NORM_INF), 0);

    const cv::Mat twoChannels = noiseImage(64, 48, CV_8UC2, 10);
    EXPECT_EQ(test::errorText([&] { api::copyColorPixels(twoChannels, quorvane::ColorFormat::GRAY_GRAY, out); }),
        "Quorvane error: unsuppored number of channels 2");
    // For two-channel input, copyGrayPixels keeps channel 0; copyColorPixels refuses it.
    api::copyGrayPixels(twoChannels, out);
    cv::extractChannel(twoChannels, expected, 0);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);

    const cv::Mat rgba = noiseImage(64, 48, CV_8UC4, 11);
    api::copyGrayPixels(rgba, out);
    // Four channels are converted as RGBA, matching OpenCV's RGBA2GRAY weights.
    cv::cvtColor(rgba, expected, cv::COLOR_RGBA2GRAY);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
    cv::Mat five(4, 4, CV_8UC(5));
    // The five-channel image is zeroed so the call reads defined pixels; the refusal depends only
    // on the channel count.
    five.setTo(0);
    EXPECT_EQ(
        test::errorText([&] { api::copyGrayPixels(five, out); }), "Quorvane error: unsuppored number of channels 5");
}

TEST(FrameInputs, FrameSetCallbackGetsColourCopies) {
    auto engine = test::buildEngine("vioThread: false\nuseStereo: false\ndirectFrameAssembly: true");
    Committed committed(*engine);
    const cv::Mat bgr = noiseImage(640, 480, CV_8UC3, 12);
    // On the direct path, the tracker image's colour bitmap holds the BGR input converted to RGB.
    engine->addMonoFrame(0.1, 640, 480, bgr.data, quorvane::ColorFormat::BGR, 1);
    const tracker::Image& image = *committed.sets.at(0)->trackerImages.at(0);
    ASSERT_TRUE(image.getColorBitmap());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(image.getColorBitmap()->asMat(), rgb, cv::NORM_INF), 0);

    // Frame sets: every frame converted to grey, the colour kept beside it.
    auto frameSets = test::buildEngine("vioThread: false\nuseStereo: false");
    Committed sets(*frameSets);
    quorvane::InputFrame frame;
    frame.data = rgb.data;
    frame.width = 640;
    frame.height = 480;
    frame.colorFormat = quorvane::ColorFormat::RGB;
    // A frame set given in RGB keeps the RGB pixels as the colour bitmap and gets a grey bitmap
    // equal to OpenCV's RGB2GRAY of them.
    quorvane::InputFrameSet input{&frame, 1, 0.1, 1};
    frameSets->addFrameSet(&input);
    const tracker::Frame& committedFrame = *sets.sets.at(0)->frames.at(0);
    ASSERT_TRUE(committedFrame.colorBitmap);
    EXPECT_EQ(cv::norm(committedFrame.colorBitmap->asMat(), rgb, cv::NORM_INF), 0);
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    EXPECT_EQ(cv::norm(committedFrame.bitmap->asMat(), gray, cv::NORM_INF), 0);
}

// The colour copy of an RGB-D image, and of a stereo image with
// rectification on, shows the pixels of the tracker's bitmap (the ones its
// rectified camera describes); a stereo image without rectification keeps
// its input's colours.
TEST(FrameInputs, ColourCopiesOfRgbdAndRectifiedStereoImagesShowTheTrackersPixels) {
    const std::string calibration = test::calibrationJson(test::pinholeStereo());
    const cv::Mat left = noiseImage(640, 480, CV_8UC3, 14);
    const cv::Mat right = noiseImage(640, 480, CV_8UC3, 15);
    // A uniform depth of 1000, scaled by 0.001 in the call below, gives 1 at every pixel.
    const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(1000));
    struct Case {
        const char* yaml;
        bool rgbd;
        bool ofTrackerBitmap;
    };
    // The first case is rectified stereo and expects a grey copy of the tracker's bitmap; the
    // second is unrectified stereo and expects the input colours; the third is RGB-D and expects a
    // grey copy.
    for (const Case& c : {Case{"useRectification: true", false, true}, Case{"useRectification: false", false, false},
             Case{"", true, true}}) {
        SCOPED_TRACE(c.yaml + std::string(c.rgbd ? " RGB-D" : " stereo"));
        auto engine =
            test::buildEngine(std::string("vioThread: false\ndirectFrameAssembly: true\n") + c.yaml, calibration);
        Committed committed(*engine);
        if (c.rgbd) {
            engine->addFrameRGBD(0.1, 640, 480, left.data, depth.data, quorvane::ColorFormat::RGB,
                quorvane::ColorFormat::GRAY16, 0.001, 1);
        } else {
            engine->addStereoFrames(0.1, 640, 480, left.data, right.data, quorvane::ColorFormat::RGB, 1);
        }
        ASSERT_EQ(committed.sets.size(), 1u);
        const tracker::FrameSet& set = *committed.sets[0];
        const cv::Mat inputs[2] = {left, right};
        // RGB-D has one image, so only index 0 is checked; stereo checks both.
        for (std::size_t i = 0; i < (c.rgbd ? 1u : 2u); ++i) {
            const tracker::Image& image = *set.trackerImages.at(i);
            ASSERT_TRUE(image.getColorBitmap());
            cv::Mat expected = inputs[i];
            // GRAY2RGB puts the grey value in all three channels, so in these cases the colour
            // copy must itself be grey and equal the tracker's bitmap.
            if (c.ofTrackerBitmap) cv::cvtColor(image.getBitmap()->asMat(), expected, cv::COLOR_GRAY2RGB);
            EXPECT_EQ(cv::norm(image.getColorBitmap()->asMat(), expected, cv::NORM_INF), 0) << i;
        }
    }
}

// The fisheye flag makes a camera Kannala-Brandt, except an
// omnidirectional one (which sets the flag itself on reading the
// calibration): its coefficients are no Kannala-Brandt coefficients.
TEST(FrameInputs, TheFisheyeFlagLeavesAnOmnidirectionalCameraOmnidirectional) {
    api::CameraCalibration omnidirectional = test::pinholeCamera();
    omnidirectional.model = 4;
    // Model 4 with six coefficients; the third case expects model 4 to survive reading without any
    // fisheye line in the configuration.
    omnidirectional.distortionCoefficients = {-0.1, 0.01, 0, 0.8, 0.001, -0.001};
    struct Case {
        api::CameraCalibration camera;
        const char* yaml;
        int model;
    };
    // The expected models are 0 for plain pinhole, 1 when the fisheye flag is set, and 4 for the
    // omnidirectional camera, which keeps its model.
    for (const Case& c : {Case{test::pinholeCamera(), "", 0}, Case{test::pinholeCamera(), "fisheye: true", 1},
             Case{omnidirectional, "", 4}}) {
        SCOPED_TRACE(c.yaml);
        auto engine = test::buildEngine(
            std::string("vioThread: false\nuseStereo: false\n") + c.yaml, test::calibrationJson({c.camera}));
        Committed committed(*engine);
        const cv::Mat image = noiseImage(640, 480, CV_8UC1, 16);
        engine->addMonoFrame(0.1, 640, 480, image.data, quorvane::ColorFormat::GRAY, 1);
        ASSERT_EQ(committed.sets.size(), 1u);
        EXPECT_EQ(committed.sets[0]->frames.at(0)->camera->getParameters().model, c.model);
    }
}

TEST(FrameInputs, ALayoutChangeLeavesTheConfigurationOfAQueuedFrameSetAlone) {
    // The worker is on and no IMU sample arrives: every frame set stays queued.
    auto engine = test::buildEngine("vioThread: true", test::calibrationJson(test::pinholeStereo()));
    Committed committed(*engine);
    const cv::Mat image = noiseImage(640, 480, CV_8UC1, 13);
    for (int k = 0; k < 3; ++k) engine->addMonoFrame(0.1 * k, 640, 480, image.data, quorvane::ColorFormat::GRAY, k);
    // The callback fires as each set is queued, so three sets are seen even though none is
    // processed.
    ASSERT_EQ(committed.sets.size(), 3u);
    // The first set keeps the configuration it made; the later ones share its copy.
    EXPECT_EQ(committed.sets[1]->config, committed.sets[2]->config) << "the same layout shares one configuration";
    const auto mono = committed.sets[2]->config;
    ASSERT_EQ(mono->layout().entries.size(), 1u);
    for (int k = 3; k < 6; ++k) {
        engine->addStereoFrames(0.1 * k, 640, 480, image.data, image.data, quorvane::ColorFormat::GRAY, k);
    }
    ASSERT_EQ(committed.sets.size(), 6u);
    // The first stereo set switches to a new two-entry configuration, while the one-entry
    // configuration held by the queued mono sets is neither replaced nor changed.
    EXPECT_NE(committed.sets[3]->config, mono);
    EXPECT_EQ(committed.sets[3]->config->layout().entries.size(), 2u);
    EXPECT_EQ(mono->layout().entries.size(), 1u) << "the queued sets' layout did not change";
    EXPECT_EQ(committed.sets[2]->config, mono);
    // The later stereo sets share one configuration again, as the mono sets did.
    EXPECT_EQ(committed.sets[4]->config, committed.sets[5]->config);
}

}  // namespace
