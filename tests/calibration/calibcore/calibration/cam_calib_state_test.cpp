/*
 * Tests the camera calibration state one stage at a time: the camera model list, intrinsic start
 * values (per frame, pinhole fallback, base calibration), extrinsic chaining, problem set-up,
 * optimisation steps and the corner and initial-pose caches. Each test builds a state over a
 * synthetic rig dataset and a 5 x 4 AprilGrid pattern. It then fills the state's public maps, such
 * as detected_corners and initial_poses, directly, so a stage runs without the stages before it.
 * Output is captured and compared word for word. The cache tests write and read files in temporary
 * folders and use a detector that reads the frame index from the image itself.
 */
#include "calibcore/calibration/cam_calib_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibcore/camera/camera_model_variant.hpp"
#include "calibcore/records/cache_files.hpp"
#include "calibration/calibcore/calibration/rig_dataset.hpp"
#include "calibration/calibcore/optimization/calibration_scene.hpp"

namespace {
namespace state_test {

using calibcore::CamCalibState;
using calibcore::CameraModelVariant;
using calibcore::DetectedCorners;
using calibcore::FrameCameraKey;
using calibcore::InitialCameraPose;

// The principal point used by the pinhole test cameras, (239.5, 179.5), is the centre of this
// image: width / 2 - 0.5 and height / 2 - 0.5.
constexpr int kWidth = 480, kHeight = 360;
// Five columns and four rows give 20 tags, and four corners each give the 80 corner ids that the
// counts and the id range checks below expect.
const test::AprilGridSpec kGrid{5, 4, 0.05, 0.3};

// Built from kGrid's own numbers, so points projected through test::visibleCorners with kGrid
// poses match the pattern's corner_pos_3d.
std::shared_ptr<calibcore::CalibrationPattern> gridPattern() {
    return std::make_shared<calibcore::CalibrationPattern>(
        calibcore::make_aprilgrid_pattern(kGrid.cols, kGrid.rows, kGrid.tag_size, kGrid.spacing));
}

// The state takes the dataset only after construction, through attach_dataset. An empty cache_dir,
// the default, makes a state that neither reads nor writes cache files, as the end of
// WritesAndReloadsTheCornerCache checks.
std::unique_ptr<CamCalibState> makeState(std::shared_ptr<test::RigDataset> dataset, const std::string& models,
    std::shared_ptr<calibcore::CalibrationPattern> pattern = gridPattern(), const std::string& cache_dir = "") {
    // The dataset is moved into the state; callers keep their own shared_ptr copy when they need
    // to read its counters later.
    auto state = std::make_unique<CamCalibState>(false, 5, 9, cache_dir, std::move(pattern), models);
    state->attach_dataset(std::move(dataset));
    return state;
}

// Sets a model's parameters from a plain list in the model's own order, e.g. "pinhole" with {fx,
// fy, cx, cy}.
CameraModelVariant cameraWith(const std::string& name, const std::vector<double>& values) {
    CameraModelVariant camera = calibcore::camera_model_from_name(name);
    camera.set_parameter_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(values.size())));
    return camera;
}

// A tilted view of the grid, different per frame.
util::SE3 tiltedView(int k, double distance = 0.45) {
    // The tilt has size 0.35 rad about an in-plane axis that turns with k, and the roll is 0.1·k.
    // For k = 1 the axis is (0.189, 0.295, 0), so consecutive frames see the grid from different
    // sides.
    return test::gridView(kGrid, distance, Eigen::Vector3d(0.35 * std::cos(k), 0.35 * std::sin(k), 0), 0.1 * k);
}

// Runs `action` with standard output and error captured.
struct Captured {
    // out holds standard output, or in failure() the exception text; err holds standard error.
    std::string out, err;
};
// Captures both streams while `action` runs and returns what was written; an exception from
// `action` passes through.
template <typename Action>
Captured capture(Action&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // On a throw both captures are ended before rethrowing, so no capture stays open into the next
    // assertion or test.
    try {
        action();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    // The two captures are read after `action` returns, so everything it printed is in the result.
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// The thrown text and what went to standard error of a call that must fail.
template <typename Action>
Captured failure(Action&& action) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Captured c;
    try {
        action();
        // A call that does not throw leaves this marker, so a comparison with the expected message
        // fails and shows it.
        c.out = "no exception";
    } catch (const std::runtime_error& e) {
        c.out = e.what();
    }
    // Standard output is dropped here; tests that need the message read it from out.
    testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// A fresh folder for cache files, removed at the end of the test.
class CacheFolder {
public:
    // The process id in the name keeps parallel runs of the test binary apart. Anything left by an
    // earlier run is removed before the folder is made again.
    explicit CacheFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
              ("quorvane_cam_calib_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    // Removes the folder and every cache file written into it when the test's scope ends.
    ~CacheFolder() { std::filesystem::remove_all(path_); }
    // The folder with its trailing separator, as the driver passes it.
    std::string dir() const { return path_.string() + "/"; }
    // A path inside the folder, without the trailing separator that dir() adds.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Reads the whole file as raw bytes, so cache files can be compared byte for byte with freshly
// serialised maps.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any earlier content, so each case starts from exactly the bytes given.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A single name serves every camera, a list must match the camera count, and a count of 0 accepts
// the list as it is. An empty or unknown entry names the bad text.
TEST(CamCalibState, ParsesTheCameraModelList) {
    struct Case {
        const char* text;
        std::size_t count;
        std::vector<std::string> names;
        const char* error;
    };
    // In "kb4," the empty second entry gives the message with nothing after "invalid camera type
    // ".
    const Case cases[] = {
        {"kb4", 3, {"kb4", "kb4", "kb4"}, nullptr},
        {"kb4,ds", 0, {"kb4", "ds"}, nullptr},
        {"pinhole-radtan4,kb2", 2, {"pinhole-radtan4", "kb2"}, nullptr},
        {"kb4,ds", 3, {}, "Number of cameras 3 does not match number of camera types 2."},
        {"kb4,ds,ucm", 2, {}, "Number of cameras 2 does not match number of camera types 3."},
        {"kb4,", 2, {}, "invalid camera type "},
        {"kb4,fisheye2", 2, {}, "invalid camera type fisheye2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(CamCalibState::parse_camera_model_list(c.text, c.count), c.names);
            continue;
        }
        // The thrown text carries the "Quorvane " prefix, and standard error has the same text
        // after "Quorvane ERROR: " with a newline.
        const Captured failed = failure([&] { CamCalibState::parse_camera_model_list(c.text, c.count); });
        // An unknown name is answered with the names that are known.
        const std::string error = std::string(c.error) +
            (std::string(c.error).rfind("invalid camera type", 0) == 0
                    ? " (the models: " + calibcore::accepted_camera_model_names() + ")"
                    : "");
        EXPECT_EQ(failed.out, "Quorvane " + error);
        EXPECT_EQ(failed.err, "Quorvane ERROR: " + error + "\n");
    }
}

// Long recordings try only every third frame: corners of a wide-angle
// camera in frame 4 serve 100 frames, not 101; frame 3 serves both. The
// per-frame estimate sets the focal length and the principal point at the
// image centre, and the reduced model its default distortion.
TEST(CamCalibState, InitialisesIntrinsicsPerFrameEveryThirdFrameOfLongRecordings) {
    // A unified camera with fx = fy = 250, principal point at the image centre and 0.5 as its last
    // parameter. It supplies curved projections that a wide-angle per-frame estimate can use.
    const CameraModelVariant fisheye = cameraWith("ucm", {250, 250, 239.5, 179.5, 0.5});
    struct Case {
        std::size_t frames, frame_with_corners;
        bool succeeds;
    };
    // With 101 frames only indices divisible by three are tried: frame 4 (4 mod 3 = 1) fails,
    // while frames 3 and 99 succeed. With 100 frames frame 4 is used.
    for (const Case c : {Case{100, 4, true}, Case{101, 4, false}, Case{101, 3, true}, Case{101, 99, true}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, corners in frame " + std::to_string(c.frame_with_corners));
        auto dataset = std::make_shared<test::RigDataset>(c.frames, 1, kWidth, kHeight);
        // The list says kb2, yet the result below is a kb4 record with 6 active parameters: the
        // reduced model keeps its last distortion terms fixed.
        auto state = makeState(dataset, "kb2");
        // Only one frame and camera holds corners, so the run succeeds or fails on whether that
        // frame is among those tried.
        state->detected_corners[FrameCameraKey{dataset->time(c.frame_with_corners), 0}] =
            test::visibleCorners(fisheye, state->pattern->corner_pos_3d(), tiltedView(1, 0.3), kWidth, kHeight);
        if (!c.succeeds) {
            // The pinhole fallback collects the same frames and finds none.
            const Captured failed = failure([&] { state->init_cam_intrinsics(); });
            EXPECT_EQ(failed.out, "Quorvane No corners detected in camera #0, cannot initialize.");
            EXPECT_EQ(failed.err, "Quorvane ERROR: No corners detected in camera #0, cannot initialize.\n");
            continue;
        }
        const Captured run = capture([&] { state->init_cam_intrinsics(); });
        EXPECT_EQ(run.out, "");
        // The initial intrinsics are read from the optimisation's calibration record.
        const calibcore::Calibration<double>& calib = *state->pose_opt->calib;
        ASSERT_EQ(calib.intrinsics.size(), 1u);
        EXPECT_EQ(calib.intrinsics[0].model_name(), "kb4");
        EXPECT_EQ(calib.intrinsics[0].active_parameter_count, 6);
        const Eigen::VectorXd p = calib.intrinsics[0].parameter_vector();
        // The focal length comes out within 1 % of 250, fy equals fx exactly, and cx and cy equal
        // the image centre exactly.
        EXPECT_NEAR(p[0], 250, 0.01 * 250);
        EXPECT_EQ(p[1], p[0]);
        EXPECT_EQ(p[2], 239.5);
        EXPECT_EQ(p[3], 179.5);
        // The four distortion values stay at their defaults, all zero.
        EXPECT_EQ(p.tail<4>(), Eigen::Vector4d::Zero());
        EXPECT_EQ(calib.resolution, std::vector<Eigen::Vector2i>{Eigen::Vector2i(kWidth, kHeight)});
    }
}

// A perspective camera's straight lines give no per-frame estimate: the
// pinhole fit over the frames with more than 8 corners takes over and says
// so; verbose runs print the start and the result. A second camera whose
// frames never hold more than 8 corners cannot be initialised, nor can a
// dataset that reports no image size.
TEST(CamCalibState, FallsBackToThePinholeFitAndFailsWithoutEnoughCorners) {
    // A distortion-free perspective camera: its straight lines give no per-frame estimate, so the
    // pinhole fit must be used.
    const CameraModelVariant pinhole = cameraWith("pinhole", {300, 300, 239.5, 179.5});
    auto dataset = std::make_shared<test::RigDataset>(6, 2, kWidth, kHeight);
    // Two cameras, one a reduced radtan model and one plain pinhole, both initialised by the same
    // fallback.
    auto state = makeState(dataset, "pinhole-radtan4,pinhole");
    state->verbose = true;
    for (int i = 0; i < 6; ++i) {
        const auto& target = state->pattern->corner_pos_3d();
        // Camera 0 gets every corner visible in each of six views, enough for the pinhole fit.
        state->detected_corners[FrameCameraKey{dataset->time(i), 0}] =
            test::visibleCorners(pinhole, target, tiltedView(i), kWidth, kHeight);
        // Camera 1 sees the same views but never more than 8 corners in a frame, too few for the
        // fit.
        state->detected_corners[FrameCameraKey{dataset->time(i), 1}] =
            test::visibleCorners(pinhole, target, tiltedView(i), kWidth, kHeight, 0.0, 1, 8);
    }
    // Camera 0 is initialised first; camera 1 then fails, and the message names its index.
    const Captured failed = failure([&] { state->init_cam_intrinsics(); });
    EXPECT_EQ(failed.out, "Quorvane No corners detected in camera #1, cannot initialize.");
    // A dataset without an image size cannot be initialised at all.
    auto sizeless = makeState(std::make_shared<test::RigDataset>(6, 2, 0, kHeight), "pinhole");
    // Copying the first state's corners ensures only the missing image size differs.
    sizeless->detected_corners = state->detected_corners;
    EXPECT_THAT(failure([&] { sizeless->init_cam_intrinsics(); }).out,
        testing::StartsWith("Quorvane assert failed: 'width > 0 && height > 0' at "));

    // One name in the list now serves both cameras.
    state->cam_model_list = "pinhole-radtan4";
    // Camera 1's capped frames are removed and one full view at frame 2 takes their place, giving
    // it a frame with more than 8 corners.
    for (int i = 0; i < 6; ++i) state->detected_corners.erase(FrameCameraKey{dataset->time(i), 1});
    state->detected_corners[FrameCameraKey{dataset->time(2), 1}] =
        test::visibleCorners(pinhole, state->pattern->corner_pos_3d(), tiltedView(2), kWidth, kHeight);
    // verbose was set above, so the run prints its start, one notice per camera and the resulting
    // rows.
    const Captured run = capture([&] { state->init_cam_intrinsics(); });
    const calibcore::Calibration<double>& calib = *state->pose_opt->calib;
    ASSERT_EQ(calib.intrinsics.size(), 2u);
    std::ostringstream rows;
    for (int c = 0; c < 2; ++c) {
        const Eigen::VectorXd p = calib.intrinsics[std::size_t(c)].parameter_vector();
        // The reduced radtan4 model is stored as pinhole-radtan8 with its eight distortion values
        // zero.
        EXPECT_EQ(calib.intrinsics[std::size_t(c)].model_name(), "pinhole-radtan8");
        EXPECT_NEAR(p[0], 300, 1.0);
        EXPECT_NEAR(p[1], 300, 1.0);
        // The principal point is the exact image centre, not a fitted value.
        EXPECT_EQ(p.segment<2>(2), Eigen::Vector2d(239.5, 179.5));
        EXPECT_EQ(p.tail<8>(), Eigen::VectorXd::Zero(8));
        rows << "Cam " << c << ": " << p.transpose() << "\n";
    }
    // Each camera row prints its full parameter vector, which the loop above rebuilt with the same
    // stream formatting.
    EXPECT_EQ(run.out,
        "\nStarted camera intrinsics initialization\n"
        "Initialized camera 0 with pinhole model. You should set pinhole model for this camera!\n"
        "Initialized camera 1 with pinhole model. You should set pinhole model for this camera!\n"
        "Done camera intrinsics initialization:\n" +
            rows.str());
}

// With a base calibration the record is copied: a camera whose model and
// reduced parameter count match keeps everything; kb2 against a kb4 base
// (6 active parameters, 8 in the base) and ds against kb4 are replaced,
// keeping fx, fy, cx, cy; the extrinsics stay the base's. The base must
// have as many cameras as the data.
TEST(CamCalibState, StartsFromTheBaseCalibration) {
    // A base calibration of three cameras with non-zero distortion, two offset extrinsics and a
    // time offset, to tell copied values from defaults.
    calibcore::Calibration<double> base;
    base.intrinsics = {cameraWith("kb4", {300, 310, 320, 240, 0.05, -0.01, 0.002, -0.0005}),
        cameraWith("kb4", {301, 311, 321, 241, 0.04, -0.02, 0.001, -0.0004}), test::typicalCamera("pinhole-radtan8")};
    base.T_i_c = {util::SE3(), util::SE3(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaterniond::Identity()),
        util::SE3(
            Eigen::Vector3d(-0.1, 0.01, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())))};
    base.cam_time_offset_ns = 1234;

    auto dataset = std::make_shared<test::RigDataset>(3, 3, kWidth, kHeight);
    dataset->base = base;
    // kb2 against a kb4 base differs only in reduced parameter count, ds differs in model, and
    // pinhole-radtan8 matches exactly.
    auto state = makeState(dataset, "kb2,ds,pinhole-radtan8");
    const Captured run = capture([&] { state->init_cam_intrinsics(); });
    EXPECT_EQ(run.out,
        "Camera #0: Base camera calibration model `kb4` does not match `--cam_model kb2`, replacing intrinsics.\n"
        "Camera #1: Base camera calibration model `kb4` does not match `--cam_model ds`, replacing intrinsics.\n"
        "Camera #2: Copied base camera calibration.\n");
    const calibcore::Calibration<double>& calib = *state->pose_opt->calib;
    ASSERT_EQ(calib.intrinsics.size(), 3u);
    // The kb2 request gives a kb4 record with 6 active parameters. fx, fy, cx and cy come from the
    // base and the distortion is reset to zero.
    EXPECT_EQ(calib.intrinsics[0].model_name(), "kb4");
    EXPECT_EQ(calib.intrinsics[0].active_parameter_count, 6);
    EXPECT_EQ(
        calib.intrinsics[0].parameter_vector(), (Eigen::VectorXd(8) << 300, 310, 320, 240, 0, 0, 0, 0).finished());
    EXPECT_EQ(calib.intrinsics[1].model_name(), "ds");
    // The ds camera takes only the base's first four values.
    EXPECT_EQ(calib.intrinsics[1].parameter_vector().head<4>(), Eigen::Vector4d(301, 311, 321, 241));
    EXPECT_EQ(calib.intrinsics[2].parameter_vector(), base.intrinsics[2].parameter_vector());
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(calib.T_i_c[c].translation, base.T_i_c[c].translation);
        EXPECT_EQ(calib.T_i_c[c].rotation.coeffs(), base.T_i_c[c].rotation.coeffs());
    }
    EXPECT_EQ(calib.cam_time_offset_ns, 1234);
    EXPECT_EQ(calib.resolution.size(), 3u);
    // The dataset's record is untouched.
    EXPECT_EQ(dataset->base->intrinsics[0].parameter_vector()[4], 0.05);

    // Because the base calibration was used, the extrinsic step prints one line and changes
    // nothing.
    const Captured extrinsics = capture([&] { state->estimate_initial_extrinsics(); });
    EXPECT_EQ(extrinsics.out, "\nUsing initial extrinsics from base calibration.\n");
    EXPECT_EQ(calib.T_i_c[2].translation, base.T_i_c[2].translation);

    // Two cameras in the data against three in the base is refused before any camera is set up.
    auto two_cameras = std::make_shared<test::RigDataset>(3, 2, kWidth, kHeight);
    two_cameras->base = base;
    auto mismatched = makeState(two_cameras, "kb4");
    const Captured failed = failure([&] { mismatched->init_cam_intrinsics(); });
    EXPECT_EQ(failed.out, "Quorvane Base calibration camera count 3 does not match data camera count 2.");
    EXPECT_EQ(failed.err, "Quorvane ERROR: Base calibration camera count 3 does not match data camera count 2.\n");
}

// A pose translated 0.5 mm counts as invalid and one translated 0.5 m stays. The count is printed
// only when something was removed, so the second call prints nothing.
TEST(CamCalibState, DropsPosesWithoutTranslation) {
    calibcore::InitialPosesMap poses;
    poses[FrameCameraKey{1, 0}].pose.translation = Eigen::Vector3d(0, 0, 0.0005);
    poses[FrameCameraKey{1, 1}].pose.translation = Eigen::Vector3d(0, 0, 0.5);
    const Captured run = capture([&] { calibcore::drop_invalid_initial_poses(poses); });
    EXPECT_EQ(run.out, "Removed 1/2 invalid poses.\n");
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses.begin()->first, (FrameCameraKey{1, 1}));
    EXPECT_EQ(capture([&] { calibcore::drop_invalid_initial_poses(poses); }).out, "");
}

// A pose with an inlier count and empty reprojections, enough for the extrinsic and set-up stages.
InitialCameraPose initialPose(const util::SE3& pose, std::uint64_t inliers) {
    InitialCameraPose p;
    p.pose = pose;
    p.num_inliers = inliers;
    return p;
}

// Translation (a, b, 0.5) and rotation by angle a about (b, 1, a) normalised. For example,
// somePose(0.2, -0.1) turns 0.2 rad about (-0.1, 1, 0.2) / 1.024.
util::SE3 somePose(double a, double b) {
    return util::SE3(
        Eigen::Vector3d(a, b, 0.5), Eigen::Quaterniond(Eigen::AngleAxisd(a, Eigen::Vector3d(b, 1, a).normalized())));
}

// Camera 1 joins camera 0 through their shared frame with the most inliers
// (the smaller count of the two), and is chosen first for its higher
// score. Camera 2 shares a frame only with camera 0, which is no longer the
// anchor: it keeps its identity.
TEST(CamCalibState, ChainsTheExtrinsicsThroughTheLastAttachedCamera) {
    // The frame scores are the smaller inlier count of the two cameras. Camera 1 with camera 0
    // scores min(40, 25) = 25 at frame 1, 4 at frame 2 and 20 at frame 3. Camera 2 with camera 0
    // scores 20 at frame 0, below camera 1's 25.
    auto dataset = std::make_shared<test::RigDataset>(4, 3, kWidth, kHeight);
    auto state = makeState(dataset, "pinhole");
    state->verbose = true;
    // Three cameras although the model list has one name, so each has an identity extrinsic before
    // the step.
    state->pose_opt->reset_calib(3, {"pinhole", "pinhole", "pinhole"});
    const util::SE3 T_c0_c1 = somePose(0.2, -0.1);
    auto& poses = state->initial_poses;
    for (int i = 0; i < 4; ++i) poses[FrameCameraKey{dataset->time(i), 0}] = initialPose(somePose(0.1 * i, 0.05), 40);
    // Camera 1's pose at frame 1 is built from this pose, so T_t_c0⁻¹ · T_t_c1 gives back exactly
    // T_c0_c1.
    const util::SE3 T_t_c0 = poses.at(FrameCameraKey{dataset->time(1), 0}).pose;
    // Frame 1 scores 25; frame 3 scores 20 and holds a wrong pose.
    poses[FrameCameraKey{dataset->time(1), 1}] = initialPose(T_t_c0 * T_c0_c1, 25);
    poses[FrameCameraKey{dataset->time(2), 1}] = initialPose(somePose(1, 1), 4);
    // Frame 3's score of 20 stays below frame 1's 25, so its wrong pose must not be used.
    poses[FrameCameraKey{dataset->time(3), 1}] = initialPose(somePose(1, 1), 20);
    poses[FrameCameraKey{dataset->time(0), 2}] = initialPose(somePose(0.5, 0.5), 20);

    const Captured run = capture([&] { state->estimate_initial_extrinsics(); });
    const calibcore::Calibration<double>& calib = *state->pose_opt->calib;
    // Camera 0 stays the exact identity, with tolerance 0.
    EXPECT_TRUE(calib.T_i_c[0].matrix().isIdentity(0.0));
    EXPECT_TRUE(calib.T_i_c[1].matrix().isApprox(T_c0_c1.matrix(), 1e-12));
    // Camera 2 is left at the identity: its only shared frame is with camera 0, which after camera
    // 1 joined is no longer the camera others attach to.
    EXPECT_TRUE(calib.T_i_c[2].matrix().isIdentity(0.0));
    std::ostringstream matrices;
    for (int c = 0; c < 3; ++c) matrices << "T_c0_c" << c << ":\n" << calib.T_i_c[std::size_t(c)].matrix() << "\n";
    EXPECT_EQ(run.out, "\nEstimating initial extrinsics.\nDone camera extrinsics initialization:\n" + matrices.str());
    // The first block pins the matrix print format: space-separated rows of an identity 4 x 4.
    EXPECT_THAT(matrices.str(), testing::StartsWith("T_c0_c0:\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\nT_c0_c1:\n"));
}

// Frames take the pose of their camera with the most inliers (the lower
// index on a tie) moved to the body; frames whose best pose is below
// min_inliers, and frames without any pose, give no frame pose and no
// observation; every frame and camera still gets a (possibly empty)
// reprojection. Without any usable frame the set-up fails.
TEST(CamCalibState, SetsUpTheProblemFromTheUsableFrames) {
    // Four frames and two cameras. Every image holds one detected corner, id 3 at (1, 2) with
    // radius 2, so observations come only from frames with a usable pose.
    auto dataset = std::make_shared<test::RigDataset>(4, 2, kWidth, kHeight);
    auto state = makeState(dataset, "pinhole");
    state->pose_opt->reset_calib(2, {"pinhole", "pinhole"});
    calibcore::Calibration<double>& calib = *state->pose_opt->calib;
    // Four values per camera: the pinhole parameters that the count in opt_size below expects.
    for (auto& camera : calib.intrinsics) camera.set_parameter_vector(Eigen::Vector4d(300, 300, 239.5, 179.5));
    calib.T_i_c[1] = util::SE3(Eigen::Vector3d(0.08, 0, 0), Eigen::Quaterniond::Identity());
    const util::SE3 T_t_c0 = somePose(0.1, 0.2), T_t_c1 = somePose(0.2, 0.1);
    for (int i = 0; i < 4; ++i) {
        for (int c = 0; c < 2; ++c) {
            state->detected_corners[FrameCameraKey{dataset->time(i), c}] = DetectedCorners{{{1, 2}}, {3}, {2}};
        }
    }
    auto& poses = state->initial_poses;
    // Frame 0 ties at 20 inliers, so camera 0's pose is used directly as the frame pose.
    poses[FrameCameraKey{dataset->time(0), 0}] = initialPose(T_t_c0, 20);  // tie: camera 0
    poses[FrameCameraKey{dataset->time(0), 1}] = initialPose(T_t_c1, 20);
    // At frame 1, camera 1 wins with 30 against 9, so the frame pose is T_t_c1 · T_i_c1⁻¹.
    poses[FrameCameraKey{dataset->time(1), 0}] = initialPose(T_t_c0, 9);  // camera 1 has more
    poses[FrameCameraKey{dataset->time(1), 1}] = initialPose(T_t_c1, 30);
    // Frame 2's only pose has 4 inliers, below the threshold, so the frame gets no pose and no
    // observations.
    poses[FrameCameraKey{dataset->time(2), 1}] = initialPose(T_t_c1, 4);  // below min_inliers
    // Frame 3 has no pose at all.

    const Captured run = capture([&] { state->set_up_pose_optimization(); });
    EXPECT_EQ(run.out, "\nInitialized optimization.\n");
    const calibcore::PosesOptimization& problem = *state->pose_opt;
    // Only frames 0 and 1 remain.
    ASSERT_EQ(problem.frame_poses.size(), 2u);
    EXPECT_TRUE(problem.frame_poses.at(dataset->time(0)).matrix().isApprox(T_t_c0.matrix(), 1e-12));
    EXPECT_TRUE(problem.frame_poses.at(dataset->time(1))
                    .matrix()
                    .isApprox((T_t_c1 * calib.T_i_c[1].inverse()).matrix(), 1e-12));
    // Two frames times two cameras give four observations.
    ASSERT_EQ(problem.observations.size(), 4u);
    for (const auto& observation : problem.observations) {
        EXPECT_TRUE(observation.timestamp_ns == dataset->time(0) || observation.timestamp_ns == dataset->time(1));
    }
    // Two frame poses and two extrinsics of 6 values each, plus two pinhole cameras of 4: 12 + 12
    // + 8 = 32.
    EXPECT_EQ(problem.opt_size, 2u * 6 + 2 * 6 + 2 * 4);
    // Eight reprojections, one for every frame and camera, including frames without a pose, whose
    // lists are empty.
    EXPECT_EQ(state->reprojected_corners.size(), 8u);
    EXPECT_EQ(state->reprojected_pattern_points.size(), 8u);
    EXPECT_EQ(state->corner_angles.size(), 4u);
    EXPECT_TRUE(state->reprojected_corners.at(FrameCameraKey{dataset->time(3), 1}).points.empty());
    EXPECT_EQ(state->reprojected_corners.at(FrameCameraKey{dataset->time(1), 0}).points.size(), 80u);
    EXPECT_EQ(state->reprojected_pattern_points.at(FrameCameraKey{dataset->time(1), 0}).points.size(), 30u);

    // Reuses the dataset and corners, with only the below-threshold pose, so no frame is usable
    // and set-up fails.
    auto unusable = makeState(dataset, "pinhole");
    unusable->pose_opt->reset_calib(2, {"pinhole", "pinhole"});
    unusable->detected_corners = state->detected_corners;
    unusable->initial_poses[FrameCameraKey{dataset->time(2), 1}] = initialPose(T_t_c1, 4);
    const Captured failed = failure([&] { unusable->set_up_pose_optimization(); });
    EXPECT_EQ(failed.out, "Quorvane Initializing optimization failed: Only invalid frames.");
    EXPECT_EQ(failed.err, "Quorvane ERROR: Initializing optimization failed: Only invalid frames.\n");
}

// Without a set-up problem a step reports convergence and prints nothing, whatever the options.
TEST(CamCalibState, StepsWithoutAProblemAsConverged) {
    CamCalibState state(false, 5, 9, "", gridPattern(), "pinhole-radtan8");
    bool converged = false;
    const Captured run = capture([&] { converged = state.run_optimization_step({}, true, "Iteration 1/70. "); });
    EXPECT_TRUE(converged);
    EXPECT_EQ(run.out, "");
}

// A printing step writes the problem's own lines, then the result block:
// each camera's parameters and extrinsics, the sums and their means and the
// step's time; the converging step adds its banner. A quiet step writes one
// overwriting line with the mean reprojection error.
TEST(CamCalibState, PrintsTheStepResults) {
    // Six frames seen by two cameras 5 cm apart, with noisy corners and exact initial poses, so
    // the steps converge within the loop below.
    auto dataset = std::make_shared<test::RigDataset>(6, 2, kWidth, kHeight);
    auto state = makeState(dataset, "pinhole");
    state->pose_opt->reset_calib(2, {"pinhole", "pinhole"});
    calibcore::Calibration<double>& calib = *state->pose_opt->calib;
    const CameraModelVariant pinhole = cameraWith("pinhole", {300, 300, 239.5, 179.5});
    calib.intrinsics = {pinhole, pinhole};
    calib.T_i_c[1] = util::SE3(Eigen::Vector3d(0.05, 0, 0), Eigen::Quaterniond::Identity());
    for (int i = 0; i < 6; ++i) {
        for (int c = 0; c < 2; ++c) {
            // tiltedView gives the target-to-body pose; inverting it and applying the camera's
            // extrinsic gives T_t_c for camera c.
            const util::SE3 T_t_c = tiltedView(i).inverse() * calib.T_i_c[std::size_t(c)];
            const FrameCameraKey key{dataset->time(i), c};
            state->detected_corners[key] = test::visibleCorners(
                pinhole, state->pattern->corner_pos_3d(), T_t_c.inverse(), kWidth, kHeight, 0.2, unsigned(7 * i + c));
            state->initial_poses[key] = initialPose(T_t_c, 60);
        }
    }
    capture([&] { state->set_up_pose_optimization(); });
    calibcore::CalibOptimizeOptions options;
    options.opt_intrinsics = true;
    options.opt_poses = true;

    // A quiet step starts with a carriage return, then the prefix and the mean error with eight
    // decimals, and ends without a newline.
    const Captured quiet = capture([&] { state->run_optimization_step(options, false, "Iteration 1/70. "); });
    EXPECT_THAT(quiet.out, testing::MatchesRegex("\rIteration 1/70\\. Mean reprojection error: 0\\.[0-9]{8}"));

    Captured step;
    bool converged = false;
    // Up to 30 steps. The last capture kept is the converging step's, whose prefix the printing
    // mode ignores.
    for (int k = 0; k < 30 && !converged; ++k) {
        step = capture([&] { converged = state->run_optimization_step(options, true, "ignored"); });
    }
    ASSERT_TRUE(converged);
    std::ostringstream rows;
    for (int c = 0; c < 2; ++c) {
        rows << "Intrinsics camera" << c << ": " << calib.intrinsics[std::size_t(c)].parameter_vector().transpose()
             << "\nIMU-to-camera" << c << ":\n"
             << calib.T_i_c[std::size_t(c)].matrix() << "\n";
    }
    // The result block and the banner are framed by rules of 34 '=' characters.
    const std::string rule(34, '=');
    const std::size_t block = step.out.find(rule + "\n");
    ASSERT_NE(block, std::string::npos) << step.out;
    // Everything before the first rule is the problem's own linearisation output.
    EXPECT_THAT(step.out.substr(0, block), testing::StartsWith("[LINEARIZE] Error: "));
    const std::string result = step.out.substr(block);
    EXPECT_THAT(result, testing::StartsWith(rule + "\n" + rows.str() + "Current error: "));
    EXPECT_THAT(result, testing::EndsWith("ms.\n\n" + rule + "\nOptimization Converged !!\n" + rule + "\n\n"));
    // From "Current error:" the words alternate labels and values: value 2 is the total error, 5
    // the point count, 8 its mean, 11 the reprojection error and 14 its mean.
    std::istringstream numbers(result.substr(result.find("Current error: ")));
    std::string w[15];
    for (std::string& word : w) numbers >> word;
    EXPECT_EQ(w[0] + w[1] + w[3] + w[4] + w[6] + w[7] + w[9] + w[10] + w[12] + w[13],
        "Current"
        "error:"
        "num"
        "points"
        "mean"
        "error"
        "reprojection"
        "error"
        "mean"
        "reprojection");
    const double e = std::stod(w[2]), n = std::stod(w[5]), r = std::stod(w[11]);
    // 6 frames × 2 cameras × 80 corners = 960: no corner was lost at set-up.
    EXPECT_EQ(n, 6 * 2 * 80);  // every corner in every image
    EXPECT_NEAR(std::stod(w[8]), e / n, 1e-5 * e / n);
    EXPECT_NEAR(std::stod(w[14]), r / n, 1e-5 * r / n);
    // For Gaussian noise of σ = 0.2 per axis, the mean offset length is σ·√(π/2) ≈ 0.2 × 1.253 =
    // 0.25 px.
    EXPECT_NEAR(r / n, 0.25, 0.05);  // the mean length of 0.2-pixel noise in two axes
}

// The detector of the cache tests: three corners per image, ids from the
// frame index the image carries; nothing when `find` is false.
class FrameIndexDetector : public calibcore::AbstractCalibrationPattern {
public:
    // With find false no corner is reported and nothing is rejected, which gives the run that
    // finds nothing.
    explicit FrameIndexDetector(bool find) : find_(find) {}
    void detect_corners(const calibcore::DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected,
        std::int64_t, std::int32_t cam_index) override {
        if (!find_) return;
        // The frame index is stored in pixel (0, 0) by indexDataset, so the output shows which
        // image was read.
        const int frame = (*image.image)(0, 0);
        for (int k = 0; k < 3; ++k) {
            // Three corners per image at positions set by frame and camera, ids (frame + k) mod 80
            // within the target's 80 ids, radii 2, 3 and 4.
            detected.corner_positions.emplace_back(frame + 0.25 * k, cam_index - 0.5 * k);
            detected.corner_ids.push_back((frame + k) % 80);
            detected.radii.push_back(2.0 + k);
        }
        // One rejected corner per image as well, so the cache round trip covers both maps.
        rejected.corner_positions.emplace_back(1.5, frame);
        rejected.corner_ids.push_back(79);
        rejected.radii.push_back(4.0);
    }
    std::vector<std::vector<std::int32_t>> grid_lines() const override { return {}; }

private:
    bool find_;
};

// Keeps the grid's 80 target points, so cached ids are checked against the same target. Each call
// of the factory makes a fresh detector.
std::shared_ptr<calibcore::CalibrationPattern> indexPattern(bool find) {
    return std::make_shared<calibcore::CalibrationPattern>(
        gridPattern()->corner_pos_3d(), [find] { return std::make_unique<FrameIndexDetector>(find); });
}

// Images are 2 × 1 pixels, each holding its frame index in pixel (0, 0), so detection needs no
// rendering.
std::shared_ptr<test::RigDataset> indexDataset(std::size_t frames, std::size_t cameras) {
    auto dataset = std::make_shared<test::RigDataset>(frames, cameras, 2, 1);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < cameras; ++c) {
            auto image = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(2, 1);
            (*image)(0, 0) = std::uint16_t(i);
            dataset->set_image(i, c, image);
        }
    }
    return dataset;
}

// The same serialisation as the cache file, detected map first, then rejected. The archive leaves
// scope before the bytes are taken.
std::string cornerFileBytes(
    const calibcore::DetectedCornersMap& detected, const calibcore::DetectedCornersMap& rejected) {
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive archive(out);
        calibcore::save_detected_corners_map(archive, detected);
        calibcore::save_detected_corners_map(archive, rejected);
    }
    return out.str();
}

// The corner cache path is the cache text followed directly by the file
// name. A run that detects writes both maps there; the next run loads them
// without reading an image and counts the same corners. A run that finds no
// corner writes nothing, and one that cannot write its cache fails. Without
// a cache text nothing is read or written.
TEST(CamCalibState, WritesAndReloadsTheCornerCache) {
    // The cache text "…/run" is a prefix, not a folder: the file becomes
    // "rundetected_corners.cereal".
    const CacheFolder folder("corners");
    const std::string prefix = folder.dir() + "run";
    auto dataset = indexDataset(5, 2);
    auto first = makeState(dataset, "pinhole", indexPattern(true), prefix);
    std::uint64_t count = 0;
    const Captured detected = capture([&] { count = first->load_or_detect_corners(); });
    // 5 frames × 2 cameras × 3 corners = 30.
    EXPECT_EQ(count, 5u * 2 * 3);
    const std::string path = folder.dir() + "rundetected_corners.cereal";
    EXPECT_EQ(detected.out, "\rCorner detection progress 20%\nSaved detected corners to: " + path + "\n");
    EXPECT_EQ(readFile(path), cornerFileBytes(first->detected_corners, first->rejected_corners));
    // The test expects five reads for five frames of two cameras.
    EXPECT_EQ(dataset->image_reads, 5);

    auto reloaded_dataset = indexDataset(5, 2);
    // The second run's detector finds nothing, so any corners it ends with must come from the
    // file.
    auto second = makeState(reloaded_dataset, "pinhole", indexPattern(false), prefix);
    // An entry made before loading is overwritten by the file's content, as the byte comparison
    // below shows.
    second->detected_corners[FrameCameraKey{dataset->time(0), 0}] = DetectedCorners{};  // replaced by the file
    const Captured loaded = capture([&] { count = second->load_or_detect_corners(); });
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(loaded.out, "Loaded detected corners from: " + path + "\n");
    // Loading from the cache reads no image at all.
    EXPECT_EQ(reloaded_dataset->image_reads, 0);
    EXPECT_EQ(cornerFileBytes(second->detected_corners, second->rejected_corners), readFile(path));

    const CacheFolder empty_folder("no_corners");
    auto nothing = makeState(indexDataset(3, 1), "pinhole", indexPattern(false), empty_folder.dir());
    const Captured none = capture([&] { count = nothing->load_or_detect_corners(); });
    EXPECT_EQ(count, 0u);
    // Three frames of one camera: progress at 33 %, then the failure counts. No file is written
    // for an empty result.
    EXPECT_EQ(none.out, "\rCorner detection progress 33%\nFailed detections 3/3.\nFailed to detect any corners.\n");
    EXPECT_FALSE(std::filesystem::exists(empty_folder.file("detected_corners.cereal")));

    // A cache folder that does not exist cannot be written.
    const std::string missing = folder.dir() + "missing/";
    // The cache text points into a folder that was never created, so writing the first bytes fails
    // and the run stops.
    auto unwritable = makeState(indexDataset(3, 1), "pinhole", indexPattern(true), missing);
    const Captured failed = failure([&] { unwritable->load_or_detect_corners(); });
    EXPECT_EQ(failed.out,
        "Quorvane Cannot write cache file " + missing +
            "detected_corners.cereal: Failed to write 8 bytes to output stream! Wrote 0");

    // No cache text: corners are detected and counted, and the run prints only progress.
    auto uncached = makeState(indexDataset(3, 1), "pinhole", indexPattern(true));
    EXPECT_EQ(capture([&] { count = uncached->load_or_detect_corners(); }).out, "\rCorner detection progress 33%\n");
    EXPECT_EQ(count, 9u);
}

// A corner cache that does not fit the dataset and target is refused with
// the reason and the file named, instead of being used; so is one that is
// cut short. A cache with two empty maps loads and counts no corner.
TEST(CamCalibState, RefusesACornerCacheThatDoesNotFit) {
    const CacheFolder folder("refused");
    const std::string path = folder.file("detected_corners.cereal");
    auto dataset = indexDataset(3, 2);
    const std::int64_t t0 = dataset->time(0);
    // Two valid corners, ids 0 and 79, the first and last of the 80.
    const DetectedCorners good{{{1, 2}, {3, 4}}, {0, 79}, {2, 2}};
    struct Case {
        const char* name;
        FrameCameraKey key;
        DetectedCorners corners;
        std::string message;
    };
    // Record checks name the frame time and camera before the fault found.
    const std::string frame0 = "frame " + std::to_string(t0) + ", camera 0 holds ";
    const Case cases[] = {
        {"unknown frame", {t0 + 1, 0}, good, "frame " + std::to_string(t0 + 1) + " is not a frame of the dataset"},
        {"unknown camera", {t0, 2}, good, "camera 2 is not a camera of the dataset (2 cameras)"},
        {"negative camera", {t0, -1}, good, "camera -1 is not a camera of the dataset (2 cameras)"},
        {"id beyond the target", {t0, 0}, DetectedCorners{{{1, 2}}, {80}, {2}},
            frame0 + "corner id 80 of a target with 80 corners"},
        {"negative id", {t0, 0}, DetectedCorners{{{1, 2}}, {-3}, {2}},
            frame0 + "corner id -3 of a target with 80 corners"},
        {"fewer ids", {t0, 0}, DetectedCorners{{{1, 2}, {3, 4}}, {1}, {2, 2}},
            frame0 + "2 positions, 1 ids and 2 radii"},
        {"no radii", {t0, 0}, DetectedCorners{{{1, 2}}, {1}, {}}, frame0 + "1 positions, 1 ids and 0 radii"},
        {"not finite", {t0, 0}, DetectedCorners{{{1, std::nan("")}}, {1}, {2}}, frame0 + "a corner that is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case holds one valid record for camera 1 beside the faulty one.
        calibcore::DetectedCornersMap detected{{FrameCameraKey{t0, 1}, good}}, rejected;
        // A bad record in either map is refused.
        (std::string(c.name) == "unknown camera" ? rejected : detected).emplace(c.key, c.corners);
        writeFile(path, cornerFileBytes(detected, rejected));
        auto state = makeState(dataset, "pinhole", indexPattern(true), folder.dir());
        const Captured failed = failure([&] { state->load_or_detect_corners(); });
        const std::string message = "Cache file " + path + " does not belong to this dataset and target: " + c.message +
            ". Remove it to compute it again.";
        EXPECT_EQ(failed.out, "Quorvane " + message);
        EXPECT_EQ(failed.err, "Quorvane ERROR: " + message + "\n");
    }
    // No case read an image: a refused cache stops the run before detection.
    EXPECT_EQ(dataset->image_reads, 0);

    auto state = makeState(dataset, "pinhole", indexPattern(true), folder.dir());
    // The first 60 bytes of a valid file: the read stops part way and the message names the byte
    // counts.
    writeFile(path, cornerFileBytes({{FrameCameraKey{t0, 0}, good}}, {}).substr(0, 60));
    EXPECT_EQ(failure([&] { state->load_or_detect_corners(); }).out,
        "Quorvane Cannot read cache file " + path +
            ": Failed to read 32 bytes from input stream! Read 28. Remove it to compute it again.");

    writeFile(path, std::string(16, '\0'));
    // Starting at 1 shows that the call set the count to 0.
    std::uint64_t count = 1;
    const Captured loaded = capture([&] { count = state->load_or_detect_corners(); });
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(loaded.out, "Loaded detected corners from: " + path + "\n");
    EXPECT_TRUE(state->detected_corners.empty());
    EXPECT_EQ(dataset->image_reads, 0);
}

// Initial poses are computed with the given calibration's cameras, the
// unusable ones dropped, and written; the next run loads the file instead
// (dropping what is unusable there too). A pose record that does not fit
// the target, or a file cut short, fails the run.
TEST(CamCalibState, WritesAndReloadsTheInitialPoseCache) {
    const CacheFolder folder("poses");
    const std::string path = folder.file("init_poses.cereal");
    // The same camera that projected the corners, so the estimated poses should match the views.
    const CameraModelVariant pinhole = cameraWith("pinhole", {300, 300, 239.5, 179.5});
    auto dataset = std::make_shared<test::RigDataset>(4, 1, kWidth, kHeight);
    auto first = makeState(dataset, "pinhole", gridPattern(), folder.dir());
    first->verbose = true;
    first->pose_opt->reset_calib(1, {"pinhole"});
    first->pose_opt->calib->intrinsics[0] = pinhole;
    // Frames 0 to 2 get all visible corners with 0.1 px noise and seeds 1 to 3.
    for (int i = 0; i < 3; ++i) {
        first->detected_corners[FrameCameraKey{dataset->time(i), 0}] =
            test::visibleCorners(pinhole, first->pattern->corner_pos_3d(), tiltedView(i), kWidth, kHeight, 0.1, i + 1);
    }
    // Frame 3's empty record still yields a pose entry, which is then dropped as invalid: "Removed
    // 1/4".
    first->detected_corners[FrameCameraKey{dataset->time(3), 0}] = DetectedCorners{};  // no estimate
    const Captured computed = capture([&] { first->load_or_compute_initial_poses(*first->pose_opt->calib); });
    EXPECT_EQ(computed.out,
        "\nStarted initial camera pose computation \nRemoved 1/4 invalid poses.\nSaved initial camera poses to: " +
            path + "\n");
    ASSERT_EQ(first->initial_poses.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const InitialCameraPose& p = first->initial_poses.at(FrameCameraKey{dataset->time(i), 0});
        // The camera position in the target frame is within 3 cm of the true one for each kept
        // frame.
        EXPECT_LT((p.pose.translation - tiltedView(i).inverse().translation).norm(), 0.03);
        // Each pose stores a reprojection of all 80 target corners.
        EXPECT_EQ(p.reprojected_corners.size(), 80u);
    }
    std::ostringstream expected;
    {
        cereal::BinaryOutputArchive archive(expected);
        calibcore::save_initial_poses_map(archive, first->initial_poses);
    }
    // The file holds the map after the invalid pose was dropped, serialised the same way.
    EXPECT_EQ(readFile(path), expected.str());

    // The loaded file holds one more, unusable pose.
    calibcore::InitialPosesMap with_invalid = first->initial_poses;
    // A default pose, with no valid translation, is added to the file so the load must drop it
    // too.
    with_invalid[FrameCameraKey{dataset->time(3), 0}] = InitialCameraPose{};
    std::ostringstream bytes;
    {
        cereal::BinaryOutputArchive archive(bytes);
        calibcore::save_initial_poses_map(archive, with_invalid);
    }
    writeFile(path, bytes.str());
    auto second = makeState(dataset, "pinhole", gridPattern(), folder.dir());
    // The second state never computes: its poses come from the file, with the same drop and
    // message.
    const Captured loaded = capture([&] { second->load_or_compute_initial_poses(*first->pose_opt->calib); });
    EXPECT_EQ(loaded.out, "Removed 1/4 invalid poses.\nLoaded initial poses from:    " + path + "\n");
    ASSERT_EQ(second->initial_poses.size(), 3u);
    for (const auto& [key, pose] : first->initial_poses) {
        const InitialCameraPose& p = second->initial_poses.at(key);
        EXPECT_EQ(p.pose.translation, pose.pose.translation);
        EXPECT_EQ(p.pose.rotation.coeffs(), pose.pose.rotation.coeffs());
        EXPECT_EQ(p.num_inliers, pose.num_inliers);
        EXPECT_EQ(p.reprojected_corners, pose.reprojected_corners);
    }

    const std::string t0 = std::to_string(dataset->time(0));
    struct Case {
        const char* name;
        InitialCameraPose pose;
        std::string reason;
    };
    // A usable pose whose reprojection list is cut to 3 of 80 entries.
    InitialCameraPose short_reprojection = first->initial_poses.begin()->second;
    short_reprojection.reprojected_corners.resize(3);
    InitialCameraPose scaled = short_reprojection;
    scaled.reprojected_corners.clear();
    // Doubling every quaternion coefficient gives norm 2, not a rotation. The reprojections are
    // cleared, and the expected reason names the pose.
    scaled.pose.rotation.coeffs() *= 2;
    const Case cases[] = {
        {"reprojections", short_reprojection,
            "frame " + t0 + ", camera 0 holds 3 reprojected corners of a target with 80 corners"},
        {"quaternion", scaled, "frame " + t0 + ", camera 0 holds a pose that is not a rigid transform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        {
            cereal::BinaryOutputArchive archive(out);
            // Each file holds a single record at frame 0 of camera 0, which the messages name.
            calibcore::save_initial_poses_map(archive, {{FrameCameraKey{dataset->time(0), 0}, c.pose}});
        }
        writeFile(path, out.str());
        auto state = makeState(dataset, "pinhole", gridPattern(), folder.dir());
        EXPECT_EQ(failure([&] { state->load_or_compute_initial_poses(*first->pose_opt->calib); }).out,
            "Quorvane Cache file " + path + " does not belong to this dataset and target: " + c.reason +
                ". Remove it to compute it again.");
    }

    // The first 100 bytes of the valid file: the read stops part way and names the byte counts.
    writeFile(path, expected.str().substr(0, 100));
    auto truncated = makeState(dataset, "pinhole", gridPattern(), folder.dir());
    EXPECT_EQ(failure([&] { truncated->load_or_compute_initial_poses(*first->pose_opt->calib); }).out,
        "Quorvane Cannot read cache file " + path +
            ": Failed to read 264 bytes from input stream! Read 92. Remove it to compute it again.");
}

}  // namespace state_test
}  // namespace
