#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/temp_folder.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/renderer.hpp"
#include "simulation/sequence.hpp"
#include "test_rooms.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using simulation::SequenceGenerator;
using simulation::SequenceParameters;

// The numbers of every line that is not a comment.
std::vector<std::vector<double>> readTable(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream stream(line);
        std::vector<double> row;
        double value;
        while (stream >> value) row.push_back(value);
        rows.push_back(row);
    }
    return rows;
}

// Camera 0 of the default rig at a quarter of its size (188x120), for the
// camera-effect tests.
api::CameraCalibration smallCalibration() {
    api::CameraCalibration c = simulation::defaultStereoRig()[0];
    c.focalLengthX /= 4;
    c.focalLengthY /= 4;
    c.principalPointX = (c.principalPointX + 0.5) / 4 - 0.5;
    c.principalPointY = (c.principalPointY + 0.5) / 4 - 0.5;
    c.imageWidth = 188;
    c.imageHeight = 120;
    return c;
}

// One line of an image: row i, or column i with byColumn.
cv::Mat line(const cv::Mat& image, int i, bool byColumn) { return byColumn ? image.col(i) : image.row(i); }

// Everything in the folder agrees with the generator and with itself: the
// calibration as the engine reads it, the IMU and ground-truth text, and the
// images, whose blobs sit where the file calibration and the file ground
// truth project them.
TEST(Sequence, WrittenFolderIsConsistent) {
    SequenceParameters parameters;
    parameters.duration = 0.25;
    parameters.seed = 5;
    std::vector<test::Blob> blobs;
    const auto generator = SequenceGenerator::build(parameters, test::blobRoom(parameters.room, 2.0, blobs));
    ASSERT_EQ(generator->frameTimes().size(), 5u);
    ASSERT_EQ(generator->imu().size(), 51u);
    const test::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    generator->write(folder.path(), 2);

    CommandLineParameters commandLine(0, nullptr, true);
    std::ifstream calibrationFile(folder.path() + "/calibration.json");
    odometry::loadCalibrationJson(commandLine, calibrationFile);
    ASSERT_EQ(commandLine.cameras.size(), 2u);
    const auto rig = simulation::defaultStereoRig();
    for (size_t c = 0; c < 2; ++c) {
        const api::CameraCalibration& read = commandLine.cameras[c];
        EXPECT_EQ(read.model, 2);
        EXPECT_EQ(read.distortionCoefficients, rig[c].distortionCoefficients);
        EXPECT_EQ(read.focalLengthX, rig[c].focalLengthX);
        EXPECT_EQ(read.principalPointY, rig[c].principalPointY);
        EXPECT_EQ(read.imageWidth, 752);
        EXPECT_EQ(read.imageHeight, 480);
        EXPECT_LT((read.imuToCamera - rig[c].imuToCamera).cwiseAbs().maxCoeff(), 1e-15);
    }
    // Stereo baseline of 11 cm.
    const util::SE3 imu_T_camera0 = simulation::imuToCameraPose(commandLine.cameras[0]);
    const util::SE3 imu_T_camera1 = simulation::imuToCameraPose(commandLine.cameras[1]);
    EXPECT_NEAR((imu_T_camera0.translation - imu_T_camera1.translation).norm(), 0.11, 1e-12);

    const auto imu = readTable(folder.path() + "/imu.txt");
    const auto truth = readTable(folder.path() + "/ground_truth.txt");
    const auto bias = readTable(folder.path() + "/imu_bias.txt");
    ASSERT_EQ(imu.size(), generator->imu().size());
    ASSERT_EQ(truth.size(), imu.size());
    ASSERT_EQ(bias.size(), imu.size());
    for (size_t i = 0; i < imu.size(); ++i) {
        const simulation::ImuSample& s = generator->imu()[i];
        ASSERT_EQ(imu[i].size(), 7u);
        ASSERT_EQ(truth[i].size(), 8u);
        EXPECT_NEAR(imu[i][0], s.t, 1e-9);
        EXPECT_NEAR(truth[i][0], s.t, 1e-9);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(imu[i][1 + k], s.gyroscope(k), 1e-13);
            EXPECT_NEAR(imu[i][4 + k], s.accelerometer(k), 1e-12);
            EXPECT_NEAR(bias[i][4 + k], s.accBias(k), 1e-15);
        }
        const simulation::TrajectoryState state = generator->trajectory().state(s.t);
        EXPECT_LT((Eigen::Vector3d(truth[i][1], truth[i][2], truth[i][3]) - state.world_p_imu).norm(), 1e-13);
        EXPECT_LT(std::abs(truth[i][7] - state.world_q_imu.w()) + std::abs(truth[i][4] - state.world_q_imu.x()), 1e-13);
    }

    const auto frames = readTable(folder.path() + "/frames.txt");
    ASSERT_EQ(frames.size(), 5u);
    size_t checked = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k][0], k);
        EXPECT_NEAR(frames[k][1], 0.05 * k, 1e-12);
        // The ground-truth line at the frame time (frames lie on the IMU clock).
        const auto& line = truth[10 * k];
        ASSERT_NEAR(line[0], frames[k][1], 1e-9);
        const util::SE3 world_T_imu(
            Eigen::Vector3d(line[1], line[2], line[3]), Eigen::Quaterniond(line[7], line[4], line[5], line[6]));
        for (size_t c = 0; c < 2; ++c) {
            char name[32];
            std::snprintf(name, sizeof(name), "/cam%zu/%06zu.png", c, k);
            const cv::Mat image = cv::imread(folder.path() + name, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(image.type(), CV_8UC1) << name;
            cv::Mat rendered;
            generator->render(static_cast<int>(k), static_cast<int>(c), rendered);
            EXPECT_EQ(cv::norm(image, rendered, cv::NORM_INF), 0) << name;

            const api::CameraCalibration& calibration = commandLine.cameras[c];
            const auto camera = tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight);
            const util::SE3 world_T_camera = world_T_imu.normalized() * simulation::imuToCameraPose(calibration);
            const auto errors = test::blobErrors(image, *camera, world_T_camera, blobs, 9);
            for (double e : errors) EXPECT_LT(e, 0.04) << name;
            checked += errors.size();
        }
    }
    EXPECT_GE(checked, 20u);
}

// The depth of camera 0 against the room's box in closed form: for pixels
// across the image, the distance along the optical axis to where the pixel's
// ray (through the camera model, distortion included) leaves the box, in
// millimetres; written as depth/NNNNNN.png only with the depth flag.
TEST(Sequence, DepthImagesMeasureTheRoomFromCameraZero) {
    SequenceParameters parameters;
    parameters.duration = 0.1;
    parameters.depth = true;
    std::vector<test::Blob> blobs;
    const auto room = test::blobRoom(parameters.room, 2.0, blobs);
    const auto generator = SequenceGenerator::build(parameters, room);
    const test::TempFolder folder;
    generator->write(folder.path(), 1);
    const api::CameraCalibration& calibration = parameters.cameras[0];
    const auto camera = tracker::Camera::build(calibration, calibration.imageWidth, calibration.imageHeight);
    const Eigen::Vector3d lo = parameters.room.min, hi = parameters.room.max;
    for (int k = 0; k < 2; ++k) {
        char name[32];
        std::snprintf(name, sizeof(name), "/depth/%06d.png", k);
        const cv::Mat written = cv::imread(folder.path() + name, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.type(), CV_16UC1) << name;
        cv::Mat depth;
        generator->renderDepth(k, depth);
        ASSERT_EQ(depth.size(), cv::Size(752, 480));
        EXPECT_EQ(cv::norm(written, depth, cv::NORM_INF), 0) << name;
        const util::SE3 world_T_camera = generator->cameraPose(0, generator->frameTimes()[k]);
        const Eigen::Matrix3d R = world_T_camera.rotation.toRotationMatrix();
        const Eigen::Vector3d& o = world_T_camera.translation;
        int checked = 0;
        for (int v = 5; v < 480; v += 47) {
            for (int u = 7; u < 752; u += 61) {
                Eigen::Vector3d ray;
                ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(u, v), ray));
                const Eigen::Vector3d d = R * ray;
                double exit = std::numeric_limits<double>::infinity();
                for (int a = 0; a < 3; ++a) {
                    if (d(a) > 0) exit = std::min(exit, (hi(a) - o(a)) / d(a));
                    if (d(a) < 0) exit = std::min(exit, (lo(a) - o(a)) / d(a));
                }
                const double millimetres = exit * ray.z() / simulation::kDepthScale;
                EXPECT_NEAR(depth.at<uint16_t>(v, u), millimetres, 0.6) << name << " at " << u << ", " << v;
                ++checked;
            }
        }
        EXPECT_GT(checked, 100);
    }
    parameters.depth = false;
    const test::TempFolder plain;
    SequenceGenerator::build(parameters, room)->write(plain.path(), 1);
    EXPECT_FALSE(std::filesystem::exists(plain.path() + "/depth"));
    EXPECT_TRUE(std::filesystem::exists(plain.path() + "/cam0/000000.png"));
}

// Images with pixel noise depend on the seed, the frame and the camera only.
TEST(Sequence, ImagesAreReproducibleForASeed) {
    SequenceParameters parameters;
    parameters.duration = 0.5;
    parameters.imageNoiseStd = 3;
    parameters.cameras.resize(1);
    const auto room = test::uniformRoom(parameters.room, 100);
    const auto first = SequenceGenerator::build(parameters, room);
    const auto second = SequenceGenerator::build(parameters, room);
    parameters.seed = 2;
    const auto other = SequenceGenerator::build(parameters, room);

    cv::Mat a, b, c, earlier;
    first->render(3, 0, a);
    first->render(1, 0, earlier);
    second->render(1, 0, b);
    EXPECT_EQ(cv::norm(earlier, b, cv::NORM_INF), 0);
    second->render(3, 0, b);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
    other->render(3, 0, c);
    EXPECT_GT(cv::norm(a, c, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(a, earlier, cv::NORM_INF), 0);
    // Noise of the configured level around the uniform value.
    cv::Scalar mean, deviation;
    cv::meanStdDev(a, mean, deviation);
    EXPECT_NEAR(mean[0], 100, 0.1);
    EXPECT_NEAR(deviation[0], 3, 0.1);
}

// A rolling shutter of readout T takes line r of L at t + T ((r + 0.5) / L -
// 0.5): each row (or column) of the image is that line of the ideal camera's
// image at that time, and the frame time is the middle of the readout.
TEST(Sequence, RollingShutterTakesEachLineAtItsTime) {
    constexpr double kReadout = 0.03, kFrameTime = 0.2;
    for (bool byColumn : {false, true}) {
        SequenceParameters parameters;
        parameters.duration = 0.5;
        parameters.cameras = {smallCalibration()};
        parameters.cameras[0].shutterRollTimeSeconds = kReadout;
        parameters.cameras[0].rollingShutterLeftToRight = byColumn;
        const auto room = test::waveRoom(parameters.room);
        const auto generator = SequenceGenerator::build(parameters, room);
        const api::CameraCalibration& c = parameters.cameras[0];
        const auto renderer =
            simulation::Renderer::build(room, *tracker::Camera::build(c, c.imageWidth, c.imageHeight));
        cv::Mat image, ideal;
        generator->render(4, 0, image);
        ASSERT_EQ(image.type(), CV_8UC1);
        const int lines = byColumn ? c.imageWidth : c.imageHeight;
        for (int r : {0, 37, lines / 2 - 1, lines / 2, lines - 1}) {
            const double t = kFrameTime + kReadout * ((r + 0.5) / lines - 0.5);
            renderer->render(generator->cameraPose(0, t), ideal);
            // Rounded once in double, once in float: at most one level apart.
            EXPECT_LE(cv::norm(line(image, r, byColumn), line(ideal, r, byColumn), cv::NORM_INF), 1)
                << (byColumn ? "column " : "row ") << r;
            // The opposite readout direction would show another picture.
            renderer->render(generator->cameraPose(0, 2 * kFrameTime - t), ideal);
            if (r == 0) {
                EXPECT_GT(cv::norm(line(image, r, byColumn), line(ideal, r, byColumn), cv::NORM_INF), 20);
            }
        }
    }
}

// A camera time offset: frame k shows the scene at its stamp plus the
// offset (and not at the stamp minus it), the stamps stay k / frameRate, and
// the rig's calibration carries the offset negated, as the engine reads it.
TEST(Sequence, CameraTimeOffsetDelaysTheFrames) {
    constexpr double kOffset = 0.02;
    SequenceParameters parameters;
    parameters.duration = 0.5;
    parameters.cameras = {smallCalibration()};
    parameters.cameraTimeOffset = kOffset;
    const auto room = test::waveRoom(parameters.room);
    const auto generator = SequenceGenerator::build(parameters, room);
    EXPECT_DOUBLE_EQ(generator->frameTimes().at(4), 0.2);
    const api::CameraCalibration& c = parameters.cameras[0];
    const auto renderer = simulation::Renderer::build(room, *tracker::Camera::build(c, c.imageWidth, c.imageHeight));
    cv::Mat image, later, earlier;
    generator->render(4, 0, image);
    renderer->render(generator->cameraPose(0, 0.2 + kOffset), later);
    renderer->render(generator->cameraPose(0, 0.2 - kOffset), earlier);
    EXPECT_EQ(cv::norm(image, later, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(image, earlier, cv::NORM_INF), 20);

    std::istringstream text(simulation::calibrationJson(generator->parameters().cameras));
    CommandLineParameters commandLine(0, nullptr, true);
    odometry::loadCalibrationJson(commandLine, text);
    EXPECT_EQ(commandLine.cameras.at(0).imuToCameraShiftSeconds, -kOffset);
}

// Motion blur: every pixel is the mean of blurSamples pictures spread evenly
// over the exposure around its line's time.
TEST(Sequence, MotionBlurIsTheMeanOverTheExposure) {
    constexpr double kExposure = 0.02, kFrameTime = 0.2;
    constexpr int kSamples = 4;
    SequenceParameters parameters;
    parameters.duration = 0.5;
    parameters.cameras = {smallCalibration()};
    parameters.effects.exposureSeconds = kExposure;
    parameters.effects.blurSamples = kSamples;
    const auto room = test::waveRoom(parameters.room);
    const auto generator = SequenceGenerator::build(parameters, room);
    const api::CameraCalibration& c = parameters.cameras[0];
    const auto renderer = simulation::Renderer::build(room, *tracker::Camera::build(c, c.imageWidth, c.imageHeight));
    cv::Mat image, picture;
    generator->render(4, 0, image);
    cv::Mat mean = cv::Mat::zeros(image.size(), CV_64FC1);
    for (int s = 0; s < kSamples; ++s) {
        renderer->render(generator->cameraPose(0, kFrameTime + kExposure * ((s + 0.5) / kSamples - 0.5)), picture);
        cv::Mat widened;
        picture.convertTo(widened, CV_64F, 1.0 / kSamples);
        mean += widened;
    }
    cv::Mat expected;
    mean.convertTo(expected, CV_8U);
    // The pictures are rounded before averaging here: within one level.
    EXPECT_LE(cv::norm(image, expected, cv::NORM_INF), 1);
    // Blurred: less detail than the sharp picture at the frame time.
    renderer->render(generator->cameraPose(0, kFrameTime), picture);
    const auto detail = [](const cv::Mat& m) {
        cv::Mat dx;
        cv::Sobel(m, dx, CV_64F, 1, 0);
        return cv::norm(dx, cv::NORM_L2SQR);
    };
    EXPECT_LT(detail(image), 0.9 * detail(picture));
}

// Brightness: the slow change scales every frame as its formula says, and
// the jitter draws one gain per frame and camera of the given deviation,
// the same for the same seed.
TEST(Sequence, BrightnessFollowsTheSlowChangeAndTheFrameJitter) {
    SequenceParameters parameters;
    parameters.duration = 2;
    parameters.cameras = {smallCalibration(), smallCalibration()};
    parameters.effects.brightnessAmplitude = 0.2;
    parameters.effects.brightnessPeriod = 1.5;
    parameters.effects.brightnessPhase = 0.4;
    const auto room = test::uniformRoom(parameters.room, 100);
    const auto slow = SequenceGenerator::build(parameters, room);
    cv::Mat image;
    for (int k = 0; k < 40; k += 3) {
        const double t = slow->frameTimes()[static_cast<size_t>(k)];
        slow->render(k, 1, image);
        EXPECT_NEAR(cv::mean(image)[0], 100 * (1 + 0.2 * std::sin(2 * M_PI * t / 1.5 + 0.4)), 0.5) << t;
    }

    parameters.effects.brightnessAmplitude = 0;
    parameters.effects.gainNoiseStd = 0.05;
    const auto jittered = SequenceGenerator::build(parameters, room);
    const auto again = SequenceGenerator::build(parameters, room);
    double sum = 0, squares = 0;
    int count = 0, camerasDiffer = 0;
    cv::Mat other;
    for (int k = 0; k < 40; ++k) {
        double gains[2];
        for (int camera = 0; camera < 2; ++camera) {
            jittered->render(k, camera, image);
            again->render(k, camera, other);
            EXPECT_EQ(cv::norm(image, other, cv::NORM_INF), 0);
            gains[camera] = cv::mean(image)[0] / 100 - 1;
            sum += gains[camera];
            squares += gains[camera] * gains[camera];
            ++count;
        }
        camerasDiffer += gains[0] != gains[1];
    }
    const double mean = sum / count;
    EXPECT_NEAR(mean, 0, 0.02);
    EXPECT_NEAR(std::sqrt(squares / count - mean * mean), 0.05, 0.015);
    EXPECT_GT(camerasDiffer, 30);  // each camera draws its own gain
}

// calibration.json carries each camera's rolling shutter as the engine's
// reader takes it, and nothing of it for a global shutter.
TEST(Sequence, CalibrationCarriesTheRollingShutter) {
    std::vector<api::CameraCalibration> rig = simulation::defaultStereoRig();
    EXPECT_EQ(simulation::calibrationJson(rig).find("ollingShutter"), std::string::npos);
    EXPECT_EQ(simulation::calibrationJson(rig).find("shutterRoll"), std::string::npos);
    rig[0].shutterRollTimeSeconds = 0.02;
    rig[1].shutterRollTimeSeconds = 0.0125;
    rig[1].rollingShutterLeftToRight = true;
    std::istringstream text(simulation::calibrationJson(rig));
    CommandLineParameters commandLine(0, nullptr, true);
    odometry::loadCalibrationJson(commandLine, text);
    ASSERT_EQ(commandLine.cameras.size(), 2u);
    EXPECT_EQ(commandLine.cameras[0].shutterRollTimeSeconds, 0.02);
    EXPECT_FALSE(commandLine.cameras[0].rollingShutterLeftToRight);
    EXPECT_EQ(commandLine.cameras[1].shutterRollTimeSeconds, 0.0125);
    EXPECT_TRUE(commandLine.cameras[1].rollingShutterLeftToRight);
}

TEST(Sequence, TwentySecondsAtDefaultRates) {
    SequenceParameters parameters;
    parameters.cameras.resize(1);
    const auto generator = SequenceGenerator::build(parameters, test::uniformRoom(parameters.room, 1));
    EXPECT_EQ(generator->frameTimes().size(), 400u);
    EXPECT_EQ(generator->imu().size(), 4001u);
    EXPECT_DOUBLE_EQ(generator->frameTimes().back(), 19.95);
    EXPECT_DOUBLE_EQ(generator->imu().back().t, 20.0);
    EXPECT_GT(generator->pathLength(), 15.0);
}

TEST(Sequence, RefusesBadParameters) {
    const auto room = test::uniformRoom(simulation::RoomParameters(), 1);
    const auto refused = [&](void (*change)(SequenceParameters&)) {
        SequenceParameters parameters;
        parameters.duration = 1;
        parameters.cameras.resize(1);
        change(parameters);
        EXPECT_THROW(SequenceGenerator::build(parameters, room), std::invalid_argument);
    };
    refused([](SequenceParameters& p) { p.duration = 0; });
    refused([](SequenceParameters& p) { p.frameRate = -20; });
    refused([](SequenceParameters& p) { p.imuRate = NAN; });
    refused([](SequenceParameters& p) { p.gravity = 0; });
    refused([](SequenceParameters& p) { p.imageNoiseStd = -1; });
    refused([](SequenceParameters& p) { p.cameras.clear(); });
    refused([](SequenceParameters& p) { p.imuNoise.gyroBiasRandomWalk = -1; });
    refused([](SequenceParameters& p) { p.trajectory.loopRadii.x() = 3.9; });            // leaves the room
    refused([](SequenceParameters& p) { p.cameras[0].shutterRollTimeSeconds = 0.05; });  // a whole frame interval
    refused([](SequenceParameters& p) { p.cameras[0].shutterRollTimeSeconds = -0.01; });
    refused([](SequenceParameters& p) { p.effects.exposureSeconds = NAN; });
    refused([](SequenceParameters& p) { p.effects.exposureSeconds = 0.06; });
    refused([](SequenceParameters& p) { p.effects.blurSamples = 0; });
    refused([](SequenceParameters& p) { p.effects.brightnessAmplitude = 1; });
    refused([](SequenceParameters& p) { p.effects.brightnessPeriod = 0; });
    refused([](SequenceParameters& p) { p.effects.gainNoiseStd = -0.1; });
    refused([](SequenceParameters& p) { p.cameraTimeOffset = -0.05; });  // a whole frame interval
    refused([](SequenceParameters& p) { p.cameraTimeOffset = NAN; });

    SequenceParameters parameters;
    parameters.duration = 0.1;
    parameters.cameras.resize(1);
    EXPECT_THROW(SequenceGenerator::build(parameters, room)->write(::testing::TempDir(), 0), std::invalid_argument);
}

}  // namespace
