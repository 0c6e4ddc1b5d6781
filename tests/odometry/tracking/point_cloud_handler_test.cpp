// The point-cloud handler: the lidar queue, the colour lookup, projections of
// world points into the cameras and the track points of the current frame.
#include "odometry/tracking/point_cloud_handler.hpp"

#include <gtest/gtest.h>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "odometry/tracking/fake_trail.hpp"

namespace {

// Keeps what was published.
struct RecordingPublisher : odometry::DebugPublisher {
    // One recorded publish: the frame id, a copy of the points, the colour channel count (or -1
    // when no colours were passed) and the kind.
    struct Cloud {
        int frameId;
        std::vector<Eigen::Vector3f> points;
        int colorChannels;
        int kind;
    };
    std::vector<Cloud> clouds;

    // The points are copied out at call time, so later changes the handler makes to its own cloud
    // do not touch what the tests check. The cloud pointer is dereferenced without a check, so it
    // must be non-null.
    void publishPointCloud(
        int frameId, const util::PointCloud* cloud, const util::PointColors* colors, int kind) override {
        clouds.push_back({frameId, cloud->points, colors ? colors->channels : -1, kind});
    }
};

// Every point shares the sample's x, and y runs 0, 1, 2, ... So the x of the first output point
// names the processed sample; for example, sample(3.0, 3) gives x = 3.
std::shared_ptr<util::LidarSample> sample(double time, float x, int model = 0, int points = 3) {
    auto s = std::make_shared<util::LidarSample>();
    s->model = model;
    s->time = time;
    for (int i = 0; i < points; ++i) {
        util::LidarSample::Point p;
        p.x = x;
        p.y = static_cast<float>(i);
        p.time = time;
        p.intensity = 9;
        p.valid = true;
        s->points.push_back(p);
    }
    return s;
}

class LidarQueueTest : public ::testing::Test {
protected:
    // Column step 1 and one model-0 lidar with an identity calibration let a model-0 sample
    // through with every point. A model-3 sample has no lidar entry, which gives the calibration
    // error below.
    LidarQueueTest() {
        parameters_.odometry.lidarColumnStep = 1;
        parameters_.lidars.push_back({0, Eigen::Matrix4d::Identity()});
        handler_ = odometry::PointCloudHandler::build(parameters_);
        handler_->setDebugPublisher(&publisher_);
        trail_ = test::FakeTrail::linear(0.0, 5.0, 0.5, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    }

    // Each call uses frame 7 and an identity pose, which is why every published cloud below
    // carries frame id 7.
    void process(std::vector<std::shared_ptr<util::LidarSample>>& queue, double time) {
        handler_->processLidar(trail_, queue, cloud_, 7, time, Eigen::Matrix4d::Identity());
    }

    odometry::Parameters parameters_;
    RecordingPublisher publisher_;
    std::unique_ptr<odometry::PointCloudHandler> handler_;
    test::FakeTrail trail_;
    util::PointCloud cloud_;
};

// At time 2.5 the samples at 1.0 and 2.0 are older and are trimmed. The one at 3.0 is then
// processed and removed, which leaves the queue empty.
TEST_F(LidarQueueTest, TrimsOlderSamplesAndProcessesOne) {
    std::vector<std::shared_ptr<util::LidarSample>> queue = {sample(1.0, 1), sample(2.0, 2), sample(3.0, 3)};
    process(queue, 2.5);
    EXPECT_TRUE(queue.empty());
    ASSERT_EQ(cloud_.points.size(), 3u);
    // An x of 3 shows that the points come from sample(3.0, 3), the one left after trimming.
    EXPECT_EQ(cloud_.points[0].x(), 3.0f);
    // The processed cloud (kind 0) and the raw scan (kind 1), both frame 7.
    ASSERT_EQ(publisher_.clouds.size(), 2u);
    EXPECT_EQ(publisher_.clouds[0].kind, 0);
    EXPECT_EQ(publisher_.clouds[0].frameId, 7);
    EXPECT_EQ(publisher_.clouds[1].kind, 1);
    EXPECT_EQ(publisher_.clouds[1].points.size(), 3u);

    // A negative time keeps only the newest sample, which is processed.
    queue = {sample(1.0, 1), sample(2.0, 2), sample(3.0, 3)};
    process(queue, -1.0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(cloud_.points[0].x(), 3.0f);

    // A time before every sample trims nothing and processes the oldest.
    queue = {sample(1.0, 1), sample(2.0, 2)};
    process(queue, 0.5);
    // Only one sample is processed and removed per call; the one at 2.0 stays queued for a later
    // call.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]->time, 2.0);
    EXPECT_EQ(cloud_.points[0].x(), 1.0f);
}

// A sample that cannot be processed stays queued so a later call can try it again, and the output
// cloud is not filled.
TEST_F(LidarQueueTest, KeepsSamplesItCannotProcess) {
    // No points: nothing published, the sample stays.
    std::vector<std::shared_ptr<util::LidarSample>> queue = {sample(1.0, 1, 0, 0)};
    process(queue, 1.0);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(publisher_.clouds.empty());
    EXPECT_TRUE(cloud_.points.empty());

    // An empty trail: the same.
    queue = {sample(1.0, 1)};
    // A default FakeTrail has no poses, so the handler has nothing to place the scan with.
    const test::FakeTrail empty;
    handler_->processLidar(empty, queue, cloud_, 7, 1.0, Eigen::Matrix4d::Identity());
    EXPECT_EQ(queue.size(), 1u);

    // A model without calibration: the error, and the sample stays.
    queue = {sample(1.0, 1, 3)};
    // errorText returns the message of the error the call throws. The error is raised before
    // anything is published or the sample is dropped.
    EXPECT_EQ(test::errorText([&] { process(queue, 1.0); }),
        "Quorvane error: Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.");
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(publisher_.clouds.empty());
}

// Grey values are copied to all three outputs, swap reverses the channel order, and a fourth
// channel is ignored. Coordinates outside the image write zeros.
TEST(PixelColor, ReadsOneThreeAndFourChannelImages) {
    cv::Mat grey(2, 3, CV_8UC1, cv::Scalar(0));
    grey.at<std::uint8_t>(1, 2) = 77;
    cv::Mat rgb(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    rgb.at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);
    cv::Mat rgba(2, 3, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    rgba.at<cv::Vec4b>(1, 2) = cv::Vec4b(10, 20, 30, 40);
    struct Case {
        const cv::Mat* image;
        int x, y;
        bool swap;
        std::array<std::uint8_t, 3> expected;
    };
    for (const Case& c : {Case{&grey, 2, 1, false, {77, 77, 77}}, Case{&grey, 2, 1, true, {77, 77, 77}},
             Case{&rgb, 2, 1, false, {10, 20, 30}}, Case{&rgb, 2, 1, true, {30, 20, 10}},
             Case{&rgba, 2, 1, false, {10, 20, 30}}, Case{&rgba, 2, 1, true, {30, 20, 10}},
             Case{&rgb, 3, 1, false, {0, 0, 0}}, Case{&rgb, 2, 2, false, {0, 0, 0}},
             Case{&rgb, -1, 0, false, {0, 0, 0}}, Case{&rgb, 0, -1, false, {0, 0, 0}}}) {
        // Starting at 1 makes every expected 0 prove that pixelColor wrote it rather than leaving
        // the buffer untouched.
        std::uint8_t out[3] = {1, 1, 1};
        odometry::pixelColor(*c.image, c.x, c.y, c.swap, out);
        EXPECT_EQ((std::array<std::uint8_t, 3>{out[0], out[1], out[2]}), c.expected)
            << c.image->channels() << " channels at " << c.x << "," << c.y << " swap " << c.swap;
    }
    std::uint8_t out[3];
    // Two- and five-channel images are rejected, since only 1, 3 and 4 channels are read.
    for (int type : {CV_8UC2, CV_MAKETYPE(CV_8U, 5)}) {
        const cv::Mat image(2, 2, type, cv::Scalar::all(0));
        EXPECT_EQ(test::errorText([&] { odometry::pixelColor(image, 0, 0, false, out); }),
            "Quorvane error: invalid number of channels");
    }
}

// Two configured pinhole cameras (500 px focal length, 640 x 480); camera 1
// sits 0.1 m to the right of camera 0.
class TwoCameras : public ::testing::Test {
protected:
    // A translation of -0.1 in imuToCamera[1] puts camera 1 at x = +0.1 in the IMU frame. The
    // camera models are replaced after configure with the pinhole model, with its centre at (320,
    // 240) judging by the expected pixels.
    TwoCameras() : calibration_(2) {
        calibration_.imuToCamera[1](0, 3) = -0.1;
        set_.setFromInputFrameSet(input_.build({test::gray(640, 480), test::gray(640, 480)}), config_);
        calibration_.configure(*config_, set_, parameters_);
        for (auto& frame : set_.frames) frame->camera = test::pinhole(640, 480, 500);
        frames_ = {set_.frames[0].get(), set_.frames[1].get()};
        // The IMU 1 m along world +x, axes aligned.
        trail_.current.position = Eigen::Vector3d(1, 0, 0);
        // The trail holds only the current pose, so projections use that one pose.
        trail_.trail = {trail_.current};
    }

    odometry::Parameters parameters_;
    test::InputBuilder input_;
    std::shared_ptr<tracker::FrameSetConfig> config_ = tracker::FrameSetConfig::build();
    test::Calibration calibration_;
    tracker::FrameSet set_;
    std::vector<const tracker::Frame*> frames_;
    test::FakeTrail trail_;
};

TEST_F(TwoCameras, ProjectsWorldPointsIntoEveryCamera) {
    const std::vector<Eigen::Vector3d> points = {{1.2, 0.1, 2.0}, {1.0, 0.0, -1.0}};
    // Starting with 5 lists shows that the output is resized to one list per frame.
    std::vector<std::vector<Eigen::Vector2f>> pixels(5);
    odometry::projectPointCloudToCameras(trail_, frames_, points, pixels);
    ASSERT_EQ(pixels.size(), 2u);
    ASSERT_EQ(pixels[0].size(), 2u);
    // Camera 0 at world (1, 0, 0): (0.2, 0.1, 2) -> 320 + 500 * 0.1, 240 + 500 * 0.05.
    EXPECT_NEAR(pixels[0][0].x(), 370.0f, 1e-3f);
    EXPECT_NEAR(pixels[0][0].y(), 265.0f, 1e-3f);
    EXPECT_EQ(pixels[0][1], Eigen::Vector2f(-1, -1));  // behind the camera
    // Camera 1 at world (1.1, 0, 0).
    EXPECT_NEAR(pixels[1][0].x(), 345.0f, 1e-3f);

    // A null second frame gives an empty list.
    frames_[1] = nullptr;
    odometry::projectPointCloudToCameras(trail_, frames_, points, pixels);
    EXPECT_EQ(pixels[0].size(), 2u);
    EXPECT_TRUE(pixels[1].empty());
    // An empty frame list leaves no lists at all.
    odometry::projectPointCloudToCameras(trail_, {}, points, pixels);
    EXPECT_TRUE(pixels.empty());
}

// Only observations whose track id has a world point in the trail are collected. Track 5 has none
// and is skipped.
TEST_F(TwoCameras, CollectsTheWorldPointsOfTheNewestTracks) {
    parameters_.odometry.cameraTrailLength = 20;
    const std::unique_ptr<odometry::TrackStore> store = odometry::TrackStore::build(parameters_);
    odometry::TrackObservation seen;
    seen.cameraIndex[0] = 1;
    seen.views[0].pixel = Eigen::Vector2d(100, 200);
    store->observationsAt(0)[4] = seen;  // has a point
    store->observationsAt(0)[5] = seen;  // has none
    trail_.points[4] = Eigen::Vector3d(1, 2, 3);
    auto handler = odometry::PointCloudHandler::build(parameters_);
    // Three stale entries show that the output is cleared before it is filled.
    std::vector<odometry::PointFeature> out(3);
    handler->collectTrackPoints(trail_, *store, frames_, set_, out);
    // The trail is prepared exactly once for this call before its points are read.
    EXPECT_EQ(trail_.prepareCalls, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 4);
    // The expected kind 1 equals the observation's camera index 1.
    EXPECT_EQ(out[0].kind, 1);
    EXPECT_EQ(out[0].pixelX, 100.0f);
    EXPECT_EQ(out[0].position, Eigen::Vector3d(1, 2, 3));
    frames_[1] = nullptr;  // no frame, no points of its camera
    handler->collectTrackPoints(trail_, *store, frames_, set_, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(TwoCameras, FeatureDepthsAndDepthColoursNeedTheirSettings) {
    parameters_.tracker.stereoDepthForFeatures = true;
    parameters_.tracker.useStereoDisparity = true;
    auto handler = odometry::PointCloudHandler::build(parameters_);
    odometry::TrackerControl::Output output;
    tracker::Feature f;
    f.cameraIndex[0] = 0;
    f.pixel[0] = {10, 10};
    output.features = {f};
    // One VIO frame: nothing is computed or changed.
    handler->addFeatureDepths(set_, {frames_[0]}, output);
    EXPECT_EQ(output.features[0].depth, -1.0f);

    // Colouring is off by default; on, a frame set without depth publishes
    // an empty cloud.
    RecordingPublisher publisher;
    handler->setDebugPublisher(&publisher);
    // depthPointCloud is read from parameters_ at call time, so setting it after build turns
    // colouring on for the next call.
    handler->colorDepthPointCloud(set_, frames_);
    EXPECT_TRUE(publisher.clouds.empty());
    parameters_.tracker.depthPointCloud = true;
    handler->colorDepthPointCloud(set_, frames_);
    ASSERT_EQ(publisher.clouds.size(), 1u);
    EXPECT_TRUE(publisher.clouds[0].points.empty());
    // An empty frame list throws out_of_range, so colouring needs at least one frame.
    EXPECT_THROW(handler->colorDepthPointCloud(set_, {}), std::out_of_range);
}

}  // namespace
