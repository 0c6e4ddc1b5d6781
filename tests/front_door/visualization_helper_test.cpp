// The visualisation helper: frame-set grids, the stereo layouts, depth as
// grey, the RGB-D and depth drawings with their checks and the render
// target, each against OpenCV's own conversions; then the engine's use of
// it (drawings attached to frame sets, the unsupported visualisation type).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "engine_fixture.hpp"
#include "front_door/visualization_helper.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using Record = std::unique_ptr<odometry::FrameVisualization>;

// Fills a height-by-width image of the given type with uniform values from a generator seeded with
// `seed`, so each seed gives the same picture on every run and different seeds give pictures that
// can be told apart.
cv::Mat noise(int width, int height, int type, unsigned seed) {
    cv::Mat image(height, width, type);
    cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 255);
    return image;
}

// Makes a bitmap shaped like `mat` and copies the pixels in, so the helper gets its own buffer and
// later changes to it cannot alter the test's `mat`.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->asMat());
    return bitmap;
}

// Expected drawing of a one-channel picture: the grey value is repeated in all three channels. The
// cell comparisons below are made against this.
cv::Mat toBgr(const cv::Mat& grey) {
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// Returns the largest per-element absolute difference, so 0 means identical. A size or type
// mismatch returns -1 instead of letting cv::norm throw, so an EXPECT_EQ(..., 0) fails with a
// readable value.
double difference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    return cv::norm(a, b, cv::NORM_INF);
}

// reshape(1) views every channel as its own element, because countNonZero accepts only one-channel
// input. A pixel that is zero in only some channels therefore does not count as black.
bool allBlack(const cv::Mat& image) { return cv::countNonZero(image.reshape(1)) == 0; }

// Starts from default parameters and changes only the stereo switch, the SLAM switch and the
// stereo layout mode. Stereo is on unless a test turns it off.
odometry::Parameters parameters(bool useStereo = true, bool useSlam = false, int layout = 0) {
    odometry::Parameters p;
    p.tracker.useStereo = useStereo;
    p.slam.useSlam = useSlam;
    p.tracker.stereoVisualizationLayout = layout;
    return p;
}

// A configured frame set of `specs` (up to ten cameras) whose frames show
// their own noise pictures.
struct GridSet {
    // Members are initialised in declaration order, so `config` exists before the constructor body
    // hands it to `set`.
    odometry::Parameters parameters;
    test::InputBuilder input;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    tracker::FrameSet set;

    explicit GridSet(const std::vector<test::FrameSpec>& specs) {
        set.setFromInputFrameSet(input.build(specs), config);
        // The calibration is made for ten cameras, which is why a set may hold at most ten frames.
        test::Calibration(10).configure(*config, set, parameters);
        for (std::size_t i = 0; i < set.frames.size(); ++i) {
            tracker::Frame& frame = *set.frames[i];
            // Depth frames and frames without a bitmap keep their contents; the depth test writes
            // its own values there. Seed i + 1 gives each frame a different picture, so a frame
            // drawn in the wrong cell is caught.
            if (frame.bitmap && !frame.isDepthFrame()) {
                cv::Mat pixels = frame.bitmap->asMat();
                cv::RNG(static_cast<unsigned>(i + 1)).fill(pixels, cv::RNG::UNIFORM, 0, 255);
            }
        }
    }
};

// Cells take the size of the largest frame. Three 640x480 frames need two columns and two rows, so
// the image is 1280x960 and the fourth cell is never drawn.
TEST(VisualizationHelper, ThreeFramesFillAGridOfTwoByTwoWithABlackFourthCell) {
    GridSet grid({test::gray(640, 480), test::gray(640, 480), test::rgb(640, 480)});
    const odometry::Parameters p = parameters();
    // The helper is built with size 0x0; for frame sets the drawing's size comes from the frames,
    // as the 1280x960 check shows.
    auto helper = api::buildVisualizationHelper(0, 0, &p);
    const Record record = helper->visualizeFrameSet(grid.set);
    ASSERT_EQ(record->image.size(), cv::Size(1280, 960));
    ASSERT_EQ(record->image.type(), CV_8UC3);
    const std::vector<cv::Rect> expected = {{0, 0, 640, 480}, {640, 0, 640, 480}, {0, 480, 640, 480}};
    EXPECT_EQ(record->cameraRectangles, expected);
    // The first two frames are grey, so their cells hold the three-channel form of the grey
    // picture.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(difference(record->image(expected[i]), toBgr(grid.set.frames[i]->bitmap->asMat())), 0) << i;
    }
    // A three-channel picture is drawn as it is.
    EXPECT_EQ(difference(record->image(expected[2]), grid.set.frames[2]->bitmap->asMat()), 0);
    EXPECT_TRUE(allBlack(record->image(cv::Rect(640, 480, 640, 480))));
    // A drawing made from the frames alone carries no tracks, features or projected pixels.
    EXPECT_TRUE(record->tracks.empty() && record->features.empty() && record->projectedPixels.empty());

    // The render target is the latest drawing: a video target of its size.
    const std::unique_ptr<util::Bitmap> target = helper->createRenderTarget();
    EXPECT_EQ(target->asMat().size(), cv::Size(1280, 960));
    EXPECT_EQ(target->asMat().type(), CV_8UC3);
}

// An invalid frame still gets its rectangle, but its cell stays black. A 320x240 frame sits at the
// top left of a 640x480 cell, because the largest frame sets the cell size.
TEST(VisualizationHelper, MissingAndSmallerFramesKeepTheCellsOfTheLargestFrame) {
    GridSet grid({test::gray(640, 480), test::gray(320, 240), test::gray(320, 240)});
    grid.set.frames[1]->setValid(false);  // listed, but not a frame to draw
    const odometry::Parameters p = parameters();
    const Record record = api::buildVisualizationHelper(0, 0, &p)->visualizeFrameSet(grid.set);
    ASSERT_EQ(record->image.size(), cv::Size(1280, 960));
    const std::vector<cv::Rect> expected = {{0, 0, 640, 480}, {640, 0, 640, 480}, {0, 480, 320, 240}};
    EXPECT_EQ(record->cameraRectangles, expected);
    EXPECT_TRUE(allBlack(record->image(expected[1])));
    EXPECT_EQ(difference(record->image(expected[2]), toBgr(grid.set.frames[2]->bitmap->asMat())), 0);
    EXPECT_TRUE(allBlack(record->image(cv::Rect(320, 480, 320, 240))));  // the rest of the cell
}

TEST(VisualizationHelper, GridShapesAndCellsByFrameCount) {
    struct Case {
        int frames;
        cv::Size grid;       // columns x rows
        cv::Point lastCell;  // column, row of the last frame
    };
    // The shapes in this table follow columns = ceil(sqrt(n)) and rows = ceil(n / columns). For
    // example, with 5 frames ceil(2.24) = 3 columns and ceil(5/3) = 2 rows, giving a 120x60 image
    // from 40x30 frames.
    const Case cases[] = {{1, {1, 1}, {0, 0}}, {2, {2, 1}, {1, 0}}, {3, {2, 2}, {0, 1}}, {4, {2, 2}, {1, 1}},
        {5, {3, 2}, {2, 0}}, {6, {3, 2}, {2, 1}}, {7, {3, 3}, {0, 2}}, {8, {3, 3}, {1, 2}}, {9, {3, 3}, {2, 2}}};
    const odometry::Parameters p = parameters();
    for (const Case& c : cases) {
        GridSet grid(std::vector<test::FrameSpec>(c.frames, test::gray(40, 30)));
        const Record record = api::buildVisualizationHelper(0, 0, &p)->visualizeFrameSet(grid.set);
        EXPECT_EQ(record->image.size(), cv::Size(40 * c.grid.width, 30 * c.grid.height)) << c.frames;
        ASSERT_EQ(record->cameraRectangles.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(record->cameraRectangles.back(), cv::Rect(40 * c.lastCell.x, 30 * c.lastCell.y, 40, 30)) << c.frames;
    }
    // Zero and ten frames lie outside the one-to-nine range of the table. The inner catch checks
    // the exception's text and then rethrows, so EXPECT_THROW still sees std::out_of_range.
    for (int count : {0, 10}) {
        GridSet grid(std::vector<test::FrameSpec>(count, test::gray(40, 30)));
        auto helper = api::buildVisualizationHelper(0, 0, &p);
        EXPECT_THROW(
            try { helper->visualizeFrameSet(grid.set); } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid array<T, N> subscript");
                throw;
            },
            std::out_of_range)
            << count;
    }
}

// The layout mode is taken modulo 4 into 0..3; the rectangles are cells of
// the helper's size, A's first.
TEST(VisualizationHelper, StereoLayoutsModuloFour) {
    struct Case {
        int mode;
        bool sideBySide;
        bool firstLeads;  // A left of or above B
    };
    // Negative modes wrap into 0..3 as ((m % 4) + 4) % 4. For example, -1 gives 3 (stacked, A
    // above), -2 gives 2 (side by side, B left) and -3 gives 1 (stacked, B above).
    const Case cases[] = {{0, true, true}, {1, false, false}, {2, true, false}, {3, false, true}, {4, true, true},
        {5, false, false}, {-1, false, true}, {-2, true, false}, {-3, false, false}};
    const cv::Mat a = noise(320, 200, CV_8UC4, 1);
    const cv::Mat b = noise(320, 200, CV_8UC4, 2);
    for (const Case& c : cases) {
        const odometry::Parameters p = parameters(true, false, c.mode);
        // The helper's size equals the inputs' size, so each picture fills exactly one cell.
        auto helper = api::buildVisualizationHelper(320, 200, &p);
        const Record record = helper->visualizeStereo(bitmapOf(a), bitmapOf(b));
        const cv::Rect lead(0, 0, 320, 200);
        const cv::Rect follow = c.sideBySide ? cv::Rect(320, 0, 320, 200) : cv::Rect(0, 200, 320, 200);
        const std::vector<cv::Rect> expected =
            c.firstLeads ? std::vector<cv::Rect>{lead, follow} : std::vector<cv::Rect>{follow, lead};
        EXPECT_EQ(record->cameraRectangles, expected) << c.mode;
        EXPECT_EQ(record->image.size(), c.sideBySide ? cv::Size(640, 200) : cv::Size(320, 400)) << c.mode;
        // The four-channel inputs are compared unconverted, so the stereo layout copies them
        // without any colour conversion.
        EXPECT_EQ(difference(record->image(expected[0]), a), 0) << c.mode;
        EXPECT_EQ(difference(record->image(expected[1]), b), 0) << c.mode;
    }
}

// Each drawing is a copy: a later drawing into the render target leaves an
// earlier record alone; images that do not fit together fail in OpenCV.
TEST(VisualizationHelper, StereoRecordsAreCopiesAndMismatchedPairsFail) {
    const odometry::Parameters p = parameters();
    auto helper = api::buildVisualizationHelper(64, 48, &p);
    const cv::Mat a = noise(64, 48, CV_8UC3, 3);
    const Record first = helper->visualizeStereo(bitmapOf(a), bitmapOf(a));
    // The clone is needed because the record's image could share memory with the render target;
    // the comparison after the second drawing then shows it does not.
    const cv::Mat kept = first->image.clone();
    helper->visualizeStereo(bitmapOf(noise(64, 48, CV_8UC3, 4)), bitmapOf(noise(64, 48, CV_8UC3, 5)));
    EXPECT_EQ(difference(first->image, kept), 0);
    // The second picture is 40 rows high against 48, so the pair cannot be joined and OpenCV
    // throws.
    EXPECT_THROW(helper->visualizeStereo(bitmapOf(a), bitmapOf(noise(64, 40, CV_8UC3, 6))), cv::Exception);
}

TEST(VisualizationHelper, DepthRuleScalesToFourMetresWhiteAndRoundsHalvesToEven) {
    struct Case {
        float depth;
        double scale;
        int grey;
    };
    // Grey is depth × scale / 4 m × 255, saturated to 0..255. For example, 2000 × 0.001 = 2 m
    // gives 127.5, which becomes 128. 9 m gives 573.75, which saturates to 255. −1 m saturates to
    // 0.
    const Case cases[] = {{2.0f, 1.0, 128}, {2000.0f, 0.001, 128}, {4.0f, 1.0, 255}, {9.0f, 1.0, 255}, {0.0f, 1.0, 0},
        {-1.0f, 1.0, 0}, {1.0f, 1.0, 64}};  // 63.75 -> 64; 127.5 -> 128 (even)
    // With stereo off the depth is drawn alone, so the output is one 8x6 cell. With stereo on
    // (next test) a black cell is added beside it.
    const odometry::Parameters p = parameters(false);
    for (const Case& c : cases) {
        auto helper = api::buildVisualizationHelper(8, 6, &p);
        const cv::Mat depth(6, 8, CV_32FC1, cv::Scalar(c.depth));
        const Record record = helper->visualizeDepth(depth, c.scale, true, nullptr, nullptr);
        ASSERT_EQ(record->image.size(), cv::Size(8, 6));
        EXPECT_EQ(difference(record->image, cv::Mat(6, 8, CV_8UC3, cv::Scalar::all(c.grey))), 0) << c.depth;
    }
    // A 16-bit depth frame of a frame set, at its own depth scale (0.001).
    GridSet grid({test::gray(16, 12), test::depth(16, 12)});
    grid.set.frames[1]->bitmap->asMat().setTo(2000);
    grid.set.frames[1]->setDepthScale(0.001);
    const Record record = api::buildVisualizationHelper(0, 0, &p)->visualizeFrameSet(grid.set);
    ASSERT_EQ(record->cameraRectangles.size(), 2u);
    EXPECT_EQ(
        difference(record->image(record->cameraRectangles[1]), cv::Mat(12, 16, CV_8UC3, cv::Scalar::all(128))), 0);
}

TEST(VisualizationHelper, LargerDepthIsCroppedWithOneWarning) {
    const odometry::Parameters p = parameters(true, false);
    auto helper = api::buildVisualizationHelper(320, 200, &p);
    // Random 16-bit values are scaled by 4/255 into metres, so most pixels land below the 4 m
    // white point and the grey picture varies.
    cv::Mat depth = noise(640, 480, CV_16UC1, 7);
    depth.convertTo(depth, CV_32F, 4.0 / 255);
    testing::internal::CaptureStderr();
    // The second call prints nothing further, so the captured text holds the note exactly once.
    const Record record = helper->visualizeDepth(depth, 1.0, true, nullptr, nullptr);
    const Record again = helper->visualizeDepth(depth, 1.0, true, nullptr, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "Quorvane WARN: NOTE: depth image is cropped in visualization\n");

    cv::Mat grey;
    // 63.75 is 255 / 4 at scale 1. convertTo rounds and saturates, so this reproduces the helper's
    // rule for the top-left 320x200 crop.
    depth(cv::Rect(0, 0, 320, 200)).convertTo(grey, CV_8U, 63.75);
    ASSERT_EQ(record->image.size(), cv::Size(640, 200));
    EXPECT_EQ(difference(record->image(cv::Rect(0, 0, 320, 200)), toBgr(grey)), 0);
    // Stereo is on but no second picture exists, so the cell beside the depth is black.
    EXPECT_TRUE(allBlack(record->image(cv::Rect(320, 0, 320, 200))));
    EXPECT_EQ(record->cameraRectangles, (std::vector<cv::Rect>{{0, 0, 320, 200}, {320, 0, 320, 200}}));
    EXPECT_EQ(difference(again->image, record->image), 0);

    // A smaller depth sits at the top left of a black cell, without warning.
    auto small = api::buildVisualizationHelper(320, 200, &p);
    testing::internal::CaptureStderr();
    // A 4 m depth makes every value white (255). Counting exactly 50 × 100 × 3 non-zero values
    // shows nothing outside the 50-wide, 100-high picture was drawn.
    const Record part = small->visualizeDepth(cv::Mat(100, 50, CV_32F, cv::Scalar(4.0f)), 1.0, false, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv::countNonZero(part->image.reshape(1)), 100 * 50 * 3);
    EXPECT_TRUE(allBlack(part->image(cv::Rect(50, 0, 590, 200))));
}

TEST(VisualizationHelper, DepthWithSlamAddsTheImagePairAsASecondRow) {
    // With SLAM on, the two images passed in form a second row beneath the depth and its black
    // neighbour, giving a 2x2 grid of 32x24 cells.
    const odometry::Parameters p = parameters(true, true);
    auto helper = api::buildVisualizationHelper(32, 24, &p);
    const cv::Mat left = noise(32, 24, CV_8UC1, 8);
    const cv::Mat right = noise(32, 24, CV_8UC3, 9);  // drawn as its grey picture
    const std::shared_ptr<util::Bitmap> first = bitmapOf(left);
    const std::shared_ptr<util::Bitmap> second = bitmapOf(right);
    const Record record =
        helper->visualizeDepth(cv::Mat(24, 32, CV_32F, cv::Scalar(2.0f)), 1.0, true, first.get(), second.get());
    ASSERT_EQ(record->image.size(), cv::Size(64, 48));
    EXPECT_EQ(record->cameraRectangles,
        (std::vector<cv::Rect>{{0, 0, 32, 24}, {32, 0, 32, 24}, {0, 24, 32, 24}, {32, 24, 32, 24}}));
    EXPECT_EQ(difference(record->image(cv::Rect(0, 0, 32, 24)), cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(128))), 0);
    EXPECT_TRUE(allBlack(record->image(cv::Rect(32, 0, 32, 24))));
    EXPECT_EQ(difference(record->image(cv::Rect(0, 24, 32, 24)), toBgr(left)), 0);
    cv::Mat rightGrey;
    // The three-channel picture is reduced to grey with OpenCV's BGR-to-grey weights, then spread
    // back to three channels, matching how the helper drew it.
    cv::cvtColor(right, rightGrey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(difference(record->image(cv::Rect(32, 24, 32, 24)), toBgr(rightGrey)), 0);

    // Without depth: a black cell, and the render target is one too.
    const Record none = helper->visualizeDepth(cv::Mat(), 1.0, true, nullptr, nullptr);
    EXPECT_EQ(none->image.size(), cv::Size(32, 24));
    EXPECT_TRUE(allBlack(none->image));
    EXPECT_EQ(none->cameraRectangles, std::vector<cv::Rect>{cv::Rect(0, 0, 32, 24)});
    EXPECT_EQ(helper->createRenderTarget()->asMat().size(), cv::Size(32, 24));
}

TEST(VisualizationHelper, RgbdDrawsColourBesideDepth) {
    const odometry::Parameters p = parameters(true);
    auto helper = api::buildVisualizationHelper(32, 24, &p);
    const cv::Mat colour = noise(32, 24, CV_8UC3, 10);
    const cv::Mat depth(24, 32, CV_32F, cv::Scalar(2.0f));
    const Record aligned = helper->visualizeRgbd(colour, depth, 1.0, true);
    ASSERT_EQ(aligned->image.size(), cv::Size(64, 24));
    // The RGB-D drawing is four-channel. Colour gains an opaque alpha, and the 2 m depth becomes
    // grey 128 with alpha 255.
    ASSERT_EQ(aligned->image.type(), CV_8UC4);
    cv::Mat colourFour;
    cv::cvtColor(colour, colourFour, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(difference(aligned->image(cv::Rect(0, 0, 32, 24)), colourFour), 0);
    EXPECT_EQ(
        difference(aligned->image(cv::Rect(32, 0, 32, 24)), cv::Mat(24, 32, CV_8UC4, cv::Scalar(128, 128, 128, 255))),
        0);
    // When aligned, the depth gets an empty rectangle instead of its own camera cell.
    EXPECT_EQ(aligned->cameraRectangles, (std::vector<cv::Rect>{{0, 0, 32, 24}, {0, 0, 0, 0}}));

    // Unaligned and of different sizes: both at the top left of black
    // pictures of the larger size.
    const Record unaligned = helper->visualizeRgbd(colour, cv::Mat(12, 16, CV_32F, cv::Scalar(4.0f)), 1.0, false);
    ASSERT_EQ(unaligned->image.size(), cv::Size(64, 24));
    // Both parts are padded to the larger 32x24 size. The right cell has 32 × 24 = 768 non-zero
    // alpha values plus 16 × 12 × 3 = 576 white colour values from the 4 m depth, 1344 in total.
    EXPECT_EQ(cv::countNonZero(unaligned->image(cv::Rect(32, 0, 32, 24)).reshape(1)), 32 * 24 + 16 * 12 * 3);
    EXPECT_EQ(unaligned->cameraRectangles, (std::vector<cv::Rect>{{0, 0, 32, 24}, {32, 0, 32, 24}}));
}

TEST(VisualizationHelper, ErrorTexts) {
    const odometry::Parameters stereo = parameters(true);
    const odometry::Parameters mono = parameters(false);
    const cv::Mat image(24, 32, CV_8UC3, cv::Scalar::all(1));
    const cv::Mat depth(24, 32, CV_32F, cv::Scalar(1.0f));
    auto helper = api::buildVisualizationHelper(32, 24, &stereo);
    // The VIDEO target needs a first drawing to take its size from.
    EXPECT_EQ(test::errorText([&] { helper->createRenderTarget(); }),
        "Quorvane error: The VIDEO visualization render target must not be created before first output from VIO API.");
    // With stereo off, RGB-D drawing fails. An empty colour image and an empty depth each give
    // their own error text.
    EXPECT_EQ(
        test::errorText([&] { api::buildVisualizationHelper(32, 24, &mono)->visualizeRgbd(image, depth, 1, true); }),
        "Quorvane error: x:189");
    EXPECT_EQ(test::errorText([&] { helper->visualizeRgbd(cv::Mat(), depth, 1, true); }), "Quorvane error: x:190");
    EXPECT_EQ(test::errorText([&] { helper->visualizeRgbd(image, cv::Mat(), 1, true); }), "Quorvane error: x:191");

    // visualizeImage: a copy in a cell of the helper's size, and a
    // four-channel render target of the image's size.
    const Record record = helper->visualizeImage(bitmapOf(image));
    EXPECT_EQ(difference(record->image, image), 0);
    EXPECT_EQ(record->cameraRectangles, std::vector<cv::Rect>{cv::Rect(0, 0, 32, 24)});
    EXPECT_EQ(helper->createRenderTarget()->asMat().type(), CV_8UC4);

    auto engine = test::buildEngine("vioThread: false");
    // The engine rejects every one of these types, including "VIDEO", which the helper itself
    // accepts as a render target. "%s" shows the type is copied into the message as plain text.
    for (const char* type : {"VIDEO", "", "%s"}) {
        EXPECT_EQ(test::errorText([&] { engine->createVisualization(type); }),
            std::string("Quorvane error: Unsupported visualization type: ") + type + ".");
    }
}

// The engine draws every frame set when visualisation is on, and the
// drawing becomes the set's extras record.
TEST(VisualizationHelper, EngineAttachesDrawingsToFrameSets) {
    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    const auto keep = [&](const std::shared_ptr<tracker::FrameSet>& set) { sets.push_back(set); };
    // The cast yields null when a set has no extras or its extras are not a drawing, so
    // ASSERT_TRUE(drawing(...)) checks that one was attached.
    const auto drawing = [](const tracker::FrameSet& set) {
        return dynamic_cast<const odometry::FrameVisualization*>(set.extras.get());
    };

    // Frame sets: a grid of the frames at their own size.
    const std::string three =
        test::calibrationJson({test::pinholeCamera(), test::pinholeCamera(), test::pinholeCamera()});
    // Three calibrated cameras with stereo on still give the three-cell grid, as the 1280x960 size
    // shows.
    auto frameSets = test::buildEngine("vioThread: false\nuseStereo: true", three);
    frameSets->setFrameSetCallback(keep);
    frameSets->setVisualizationEnabled(true);
    const cv::Mat grey = noise(640, 480, CV_8UC1, 11);
    const cv::Mat pictures[3] = {noise(640, 480, CV_8UC1, 13), grey, noise(640, 480, CV_8UC1, 14)};
    std::vector<quorvane::InputFrame> frames(3);
    for (int i = 0; i < 3; ++i) {
        quorvane::InputFrame& f = frames[i];
        f.data = pictures[i].data;
        f.width = 640;
        f.height = 480;
        f.colorFormat = quorvane::ColorFormat::GRAY;
    }
    quorvane::InputFrameSet input{frames.data(), 3, 0.1, 1};
    frameSets->addFrameSet(&input);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_TRUE(drawing(*sets[0]));
    EXPECT_EQ(drawing(*sets[0])->image.size(), cv::Size(1280, 960));
    // The third frame lands in the bottom-left 640x480 cell.
    EXPECT_EQ(difference(drawing(*sets[0])->image(cv::Rect(0, 480, 640, 480)), toBgr(pictures[2])), 0);

    // The direct stereo path: a helper of the first frame's size.
    auto stereo =
        test::buildEngine("vioThread: false\ndirectFrameAssembly: true", test::calibrationJson(test::pinholeStereo()));
    sets.clear();
    stereo->setFrameSetCallback(keep);
    stereo->setVisualizationEnabled(true);
    const cv::Mat right = noise(640, 480, CV_8UC1, 12);
    // The pair drawing is the left and right grey pictures side by side, each in its own 640x480
    // cell.
    stereo->addStereoFrames(0.1, 640, 480, grey.data, right.data, quorvane::ColorFormat::GRAY, 1);
    ASSERT_EQ(sets.size(), 1u);
    const odometry::FrameVisualization* pair = drawing(*sets[0]);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->cameraRectangles, (std::vector<cv::Rect>{{0, 0, 640, 480}, {640, 0, 640, 480}}));
    cv::Mat expected;
    cv::hconcat(toBgr(grey), toBgr(right), expected);
    EXPECT_EQ(difference(pair->image, expected), 0);

    // An aligned RGB-D frame on the direct path with stereo processing:
    // colour beside depth, the depth without a rectangle of its own.
    auto rgbd = test::buildEngine(
        "vioThread: false\nuseStereo: true\ndirectFrameAssembly: true", test::calibrationJson(test::pinholeStereo()));
    sets.clear();
    rgbd->setFrameSetCallback(keep);
    rgbd->setVisualizationEnabled(true);
    const cv::Mat colour = noise(640, 480, CV_8UC3, 15);
    // 2000 at a depth scale of 0.001 is 2 m, so the depth half draws as grey 128 with an opaque
    // alpha.
    const cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(2000));
    rgbd->addFrameRGBD(
        0.1, 640, 480, colour.data, depth.data, quorvane::ColorFormat::BGR, quorvane::ColorFormat::GRAY16, 0.001, 1);
    ASSERT_EQ(sets.size(), 1u);
    const odometry::FrameVisualization* withDepth = drawing(*sets[0]);
    ASSERT_TRUE(withDepth);
    EXPECT_EQ(withDepth->cameraRectangles, (std::vector<cv::Rect>{{0, 0, 640, 480}, {0, 0, 0, 0}}));
    ASSERT_EQ(withDepth->image.size(), cv::Size(1280, 480));
    cv::Mat colourFour;
    cv::cvtColor(colour, colourFour, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(difference(withDepth->image(cv::Rect(0, 0, 640, 480)), colourFour), 0);
    EXPECT_EQ(difference(withDepth->image(cv::Rect(640, 0, 640, 480)),
                  cv::Mat(480, 640, CV_8UC4, cv::Scalar(128, 128, 128, 255))),
        0);

    // Off by default; getVisualizationHelper makes one helper and keeps it.
    auto plain = test::buildEngine("vioThread: false");
    sets.clear();
    plain->setFrameSetCallback(keep);
    // Visualisation is not enabled on this engine, so the frame set has no extras.
    plain->addMonoFrame(0.1, 640, 480, grey.data, quorvane::ColorFormat::GRAY, 1);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_FALSE(sets[0]->extras);
    // Two calls return the same object, so the helper is made once and kept.
    EXPECT_EQ(&plain->getVisualizationHelper(), &plain->getVisualizationHelper());
}

}  // namespace
