/*
 * Tests the image kind that hands detection and tracking to a pluggable front end. A scripted
 * front end writes the size and a copy of each pixel buffer it is given into a shared Script. It
 * returns fixed detections and tracks by moving every point by (1, 2), using a success list and
 * point count that the test sets beforehand. The fixture builds a factory around it and makes a
 * previous RGB image and a current grey one. The tests then check what the front end saw, how its
 * results become positions and statuses, and which inputs are refused.
 */
#include "tracker/sources/frontend_image.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/image_test_support.hpp"
#include "common/test_images.hpp"
#include "parameters/parameters.hpp"

namespace {

using tracker::Image;

constexpr int kFrontendWidth = 96;
constexpr int kFrontendHeight = 64;

// What the test front end saw and what it hands back.
struct Script {
    // This is the size of the last buffer seen; a test sets width to 0 beforehand to prove that no
    // call happened.
    int width = 0;
    int height = 0;
    cv::Mat seen;          // copy of the pixels of the last call
    cv::Mat seenPrevious;  // previous pixels of the last tracking call
    bool predicted = false;
    std::vector<cv::Point2f> predictions;
    // Tracking: each point moves by (1, 2); `success` is returned as given,
    // and the point list is cut to `pointCount` entries when >= 0 (or grown
    // by extra points beyond the input).
    std::vector<bool> success;
    int pointCount = -1;
    // Set by the destructor, so a test can see when the owning factory releases the front end.
    bool destroyed = false;
};

class ScriptedFrontend : public quorvane::Frontend {
public:
    // Holds the Script by reference, so the Script must outlive the front end.
    explicit ScriptedFrontend(Script& script) : script_(script) {}
    ~ScriptedFrontend() override { script_.destroyed = true; }

    void detectFeatures(int width, int height, const std::uint8_t* pixels, std::vector<cv::Point2f>& points) override {
        remember(width, height, pixels, script_.seen);
        // The detections are fixed and independent of the image, so the test can check that they
        // pass through unchanged.
        points = {{3, 4}, {50.5f, 20.25f}};
    }

    void trackFeatures(int width, int height, const std::uint8_t* previousPixels, const std::uint8_t* pixels,
        const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points, std::vector<bool>& success,
        bool pointsArePredicted) override {
        remember(width, height, pixels, script_.seen);
        remember(width, height, previousPixels, script_.seenPrevious);
        script_.predicted = pointsArePredicted;
        // The incoming points are the caller's predictions; they are saved before the vector is
        // overwritten.
        script_.predictions = points;
        points.clear();
        for (const cv::Point2f& p : previousPoints) points.emplace_back(p.x + 1, p.y + 2);
        // Truncates the list, or pads it with (77, 77) when pointCount exceeds the input, to
        // exercise how the image checks result sizes.
        if (script_.pointCount >= 0) points.resize(static_cast<std::size_t>(script_.pointCount), {77, 77});
        success = script_.success;
    }

private:
    void remember(int width, int height, const std::uint8_t* pixels, cv::Mat& copy) {
        script_.width = width;
        script_.height = height;
        // Wraps the caller's buffer without copying and then clones it, so the recorded pixels
        // stay usable after the owning image is gone.
        copy = cv::Mat(height, width, CV_8UC1, const_cast<std::uint8_t*>(pixels)).clone();
    }

    Script& script_;
};

class FrontendImages : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory takes ownership of the front end.
        factory = Image::FrontendFactory::build(std::make_unique<ScriptedFrontend>(script), parameters);
        // The grey version of this three-plane RGB image, made with the same conversion, is what
        // the front end is expected to receive.
        cv::merge(
            std::vector<cv::Mat>{test::texture(kFrontendWidth, kFrontendHeight, 1),
                test::texture(kFrontendWidth, kFrontendHeight, 2), test::texture(kFrontendWidth, kFrontendHeight, 3)},
            rgb);
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        previous = make(rgb);
        // The current image is already single-channel, so it should reach the front end unchanged.
        current = make(test::texture(kFrontendWidth, kFrontendHeight, 4));
    }
    std::unique_ptr<Image> make(const cv::Mat& pixels, int cameraIndex = 0) {
        return factory->makeFrontendImage(*test::bitmapOf(pixels), camera, cameraIndex, test::monoImuToCameras());
    }
    // Shorthand for the unpredicted case used by the size tests; results land in the fixture's
    // tracked and status.
    void track(const std::vector<cv::Point2f>& points) { current->track(*previous, points, tracked, status, false, 0); }

    // Declared before factory, so the factory and its front end are destroyed first and the
    // destructor's write lands in a live Script.
    Script script;
    odometry::Parameters parameters;
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(kFrontendWidth, kFrontendHeight, 80);
    std::unique_ptr<Image::FrontendFactory> factory;
    cv::Mat rgb, grey;
    std::unique_ptr<Image> previous, current;
    std::vector<cv::Point2f> tracked;
    std::vector<int> status;
};

// The front end sees the prepared grey pixels; its detections come back as
// they are.
TEST_F(FrontendImages, DetectionByTheFrontEnd) {
    std::vector<cv::Point2f> out;
    // Even with an existing point passed in, the output is exactly the front end's list.
    previous->detect({{10, 10}}, 20, out, 3);
    EXPECT_EQ(out, (std::vector<cv::Point2f>{{3, 4}, {50.5f, 20.25f}}));
    EXPECT_EQ(script.width, kFrontendWidth);
    EXPECT_EQ(script.height, kFrontendHeight);
    // A zero maximum difference shows the front end saw the grey conversion of the RGB input at
    // full size.
    EXPECT_EQ(cv::norm(script.seen, grey, cv::NORM_INF), 0);

    EXPECT_EQ(previous->getCamera(), camera);
    EXPECT_EQ(make(rgb, 1)->cameraIndex, 1);
    EXPECT_TRUE(previous->hasImageData());
    EXPECT_FALSE(previous->isPreTracked());
    EXPECT_TRUE(previous->allowsEpipolarCheck(0));
    EXPECT_TRUE(previous->differsFrom(*current));
    // The shared and raw bitmap accessors reach the same object, and its data is the image's own
    // pixel buffer.
    EXPECT_EQ(previous->getSharedBitmap().get(), previous->getBitmap());
    EXPECT_EQ(previous->getBitmap()->getData(), test::pixelsOf(*previous).data);
}

TEST_F(FrontendImages, TrackingByTheFrontEnd) {
    script.success = {true, false, true};
    tracked = {{9, 9}, {8, 8}, {7, 7}};
    // The predictions in tracked are handed to the front end, and its answer overwrites them. Each
    // previous point moves by (1, 2), so (1, 1) becomes (2, 3). A success of true maps to status 1
    // and false maps to 3.
    current->track(*previous, {{1, 1}, {2, 2}, {3, 3}}, tracked, status, true, 4);
    EXPECT_EQ(tracked, (std::vector<cv::Point2f>{{2, 3}, {3, 4}, {4, 5}}));
    EXPECT_EQ(status, (std::vector<int>{1, 3, 1}));
    EXPECT_TRUE(script.predicted);
    EXPECT_EQ(script.predictions, (std::vector<cv::Point2f>{{9, 9}, {8, 8}, {7, 7}}));
    // The previous buffer is the grey RGB conversion and the current one is raw texture 4, which
    // shows the two are not swapped.
    EXPECT_EQ(cv::norm(script.seenPrevious, grey, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(script.seen, test::texture(kFrontendWidth, kFrontendHeight, 4), cv::NORM_INF), 0);

    try {
        // Tracking an image against itself is refused with an error.
        current->track(*current, {{1, 1}}, tracked, status, false, 0);
        ADD_FAILURE() << "tracking against the same pixels";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Quorvane error: x:162");
    }
}

// Results shorter than the previous points are padded with lost entries at
// the previous positions; longer ones are refused.
TEST_F(FrontendImages, FrontEndResultSizesAreChecked) {
    const std::vector<cv::Point2f> points = {{1, 1}, {2, 2}, {3, 3}};
    script.success = {true};
    // Three points with one success: the missing statuses count as lost, giving {1, 3, 3}, and
    // tracked still has three entries.
    track(points);
    EXPECT_EQ(status, (std::vector<int>{1, 3, 3}));
    EXPECT_EQ(tracked.size(), 3u);

    script.success = {true, true, true};
    script.pointCount = 1;
    // One point comes back with three successes. The single point (1, 1) + (1, 2) = (2, 3) keeps
    // status 1. The other two are lost at their previous positions (2, 2) and (3, 3), even though
    // success said true.
    track(points);
    EXPECT_EQ(tracked, (std::vector<cv::Point2f>{{2, 3}, {2, 2}, {3, 3}}));
    EXPECT_EQ(status, (std::vector<int>{1, 3, 3}));

    script.success = {};
    script.pointCount = -1;
    // With no successes at all, every point is lost.
    track(points);
    EXPECT_EQ(status, (std::vector<int>{3, 3, 3}));

    script.pointCount = 5;
    script.success = {true, true, true};
    // Five returned points for three inputs are refused.
    EXPECT_THROW(track(points), std::runtime_error);
    script.pointCount = -1;
    script.success = {true, true, true, true};
    try {
        track(points);
        ADD_FAILURE() << "more statuses than points";
    } catch (const std::runtime_error& e) {
        // The message gives the returned points, the returned statuses and the input count, in
        // that order.
        EXPECT_STREQ(e.what(), "Quorvane error: Frontend::trackFeatures returned 3 points and 4 statuses for 3 points");
    }

    script.success = {};
    // An empty input gives empty outputs without error.
    track({});
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(tracked.empty());
}

// The front end is given one size for both pixel buffers: images of other
// sizes are refused before it could read past the smaller one.
TEST_F(FrontendImages, ImagesOfDifferentSizesAreRefused) {
    const std::unique_ptr<Image> small = make(test::texture(kFrontendWidth / 2, kFrontendHeight / 2, 5));
    // Any front-end call would overwrite width, so it staying 0 proves the size check runs first.
    script.width = 0;
    for (const auto& pair :
        {std::make_pair(small.get(), previous.get()), std::make_pair(previous.get(), small.get())}) {
        try {
            pair.first->track(*pair.second, {{1, 1}}, tracked, status, false, 0);
            ADD_FAILURE() << "tracking between sizes";
        } catch (const std::runtime_error& e) {
            // rfind at position 0 checks that the message starts with this prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Quorvane error: Front-end images differ in size", 0), 0u)
                << e.what();
        }
    }
    EXPECT_EQ(script.width, 0);  // the front end was not called
}

TEST_F(FrontendImages, HaveNoDepth) {
    EXPECT_FALSE(previous->hasDepth());
    EXPECT_EQ(previous->getDepthFrame(), nullptr);
    EXPECT_EQ(previous->getSharedDepthBitmap(), nullptr);
    // For this image kind getDepthScale throws, while the other depth queries return null.
    EXPECT_THROW(previous->getDepthScale(), std::runtime_error);
    for (const auto& call : std::vector<std::function<void()>>{[&] {
                                                                   previous->depthAt({1, 1});
                                                               },
             [&] { previous->getPointCloud(); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // Either of the two error texts is accepted for each call.
            EXPECT_TRUE(text == "Quorvane error: x:113" || text == "Quorvane error: x:380") << text;
        }
    }
}

TEST(FrontendFactory, OwnsItsFrontEnd) {
    odometry::Parameters parameters;
    Script script;
    std::unique_ptr<Image::FrontendFactory> factory =
        Image::FrontendFactory::build(std::make_unique<ScriptedFrontend>(script), parameters);
    EXPECT_FALSE(script.destroyed);
    // Releasing the factory destroys the front end it was given.
    factory.reset();
    EXPECT_TRUE(script.destroyed);
    // A null front end is refused when the factory is built.
    EXPECT_THROW(Image::FrontendFactory::build(nullptr, parameters), std::runtime_error);
}

}  // namespace
