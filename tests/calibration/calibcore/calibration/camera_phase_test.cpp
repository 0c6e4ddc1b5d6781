// The whole camera phase, as the calibration driver runs it, on rendered
// images of a two-camera rig looking at an AprilGrid: corner detection,
// intrinsics initialisation (per frame, pinhole fallback, base
// calibration), initial poses, the extrinsic chain and the optimisation,
// against the rig the images were rendered from.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibcore/calibration/cam_calib_state.hpp"
#include "calibration/calibcore/calibration/rig_dataset.hpp"

namespace {
namespace camera_phase_test {

using calibcore::CamCalibState;
using calibcore::CameraModelVariant;
using calibcore::FrameCameraKey;

constexpr int kWidth = 480, kHeight = 360;
const test::AprilGridSpec kGrid{5, 4, 0.05, 0.3};
// The frame in which both images are blank, and the one in which only
// camera 1's is.
constexpr std::size_t kBlankFrame = 5, kBlankInCamera1 = 12;

CameraModelVariant camera(const std::string& name, const std::vector<double>& values) {
    CameraModelVariant model = calibcore::camera_model_from_name(name);
    model.set_parameter_vector(Eigen::Map<const Eigen::VectorXd>(values.data(), Eigen::Index(values.size())));
    return model;
}

// Camera 1 sits 8 cm to the right of camera 0, turned slightly; the body
// frame is camera 0's. Thirteen views from 0.38 to 0.55 m (times `scale`),
// tilted and rolled, the grid shifted about the image.
test::RigScene stereoScene(const CameraModelVariant& camera0, const CameraModelVariant& camera1, double scale = 1.0) {
    test::RigScene scene;
    scene.truth.intrinsics = {camera0, camera1};
    const Eigen::Quaterniond q1(
        Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(-0.01, Eigen::Vector3d::UnitX()));
    scene.truth.T_i_c = {util::SE3(), util::SE3(Eigen::Vector3d(0.08, 0.003, -0.002), q1)};
    struct View {
        double distance, tilt_x, tilt_y, roll, shift_x, shift_y;
    };
    const View views[] = {
        {0.45, 0, 0, 0, 0, 0},
        {0.40, 0.4, 0, 0.1, -0.05, -0.04},
        {0.40, -0.4, 0, -0.1, 0.05, 0.04},
        {0.42, 0, 0.45, 0.2, 0.05, -0.04},
        {0.42, 0, -0.45, -0.2, -0.05, 0.04},
        {0.45, 0, 0, 0, 0, 0},  // blank
        {0.50, 0.3, 0.3, 0.5, 0, 0},
        {0.38, -0.3, 0.3, -0.4, -0.04, -0.04},
        {0.38, 0.3, -0.3, 0.3, 0.04, 0.04},
        {0.55, 0.5, 0.2, 0, 0.07, 0},
        {0.55, -0.2, -0.5, 0.6, -0.07, 0},
        {0.45, 0.2, -0.2, -0.6, 0, -0.06},
        {0.45, 0.1, 0.1, 0, 0, 0.05},
    };
    for (const View& v : views) {
        util::SE3 T_c0_t = test::gridView(kGrid, scale * v.distance, Eigen::Vector3d(v.tilt_x, v.tilt_y, 0), v.roll);
        T_c0_t.translation += scale * Eigen::Vector3d(v.shift_x, v.shift_y, 0);
        scene.body_poses.push_back(T_c0_t.inverse());
    }
    return scene;
}

// Three samples per pixel and axis leave the perspective rig's focal
// lengths within 0.04 %; the fisheye rig, whose tags are smaller and more
// distorted, needs four to stay well within 0.1 % (0.08 % with three).
std::shared_ptr<test::RigDataset> renderedDataset(const test::RigScene& scene, int samples) {
    auto dataset = std::make_shared<test::RigDataset>(scene.body_poses.size(), 2, kWidth, kHeight);
    test::renderRig(
        *dataset, scene, kGrid, kWidth, kHeight, {{kBlankFrame, 0}, {kBlankFrame, 1}, {kBlankInCamera1, 1}}, samples);
    return dataset;
}

std::shared_ptr<calibcore::CalibrationPattern> gridPattern() {
    return std::make_shared<calibcore::CalibrationPattern>(
        calibcore::make_aprilgrid_pattern(kGrid.cols, kGrid.rows, kGrid.tag_size, kGrid.spacing));
}

struct PhaseRun {
    std::unique_ptr<CamCalibState> state;
    std::string out;
    std::size_t steps = 0;
    bool converged = false;
};

// The driver's camera phase: steps until convergence or 70.
PhaseRun runCameraPhase(
    std::shared_ptr<test::RigDataset> dataset, const std::string& models, const std::string& cache_dir = "") {
    PhaseRun run;
    run.state = std::make_unique<CamCalibState>(false, 5, 9, cache_dir, gridPattern(), models);
    CamCalibState& state = *run.state;
    state.attach_dataset(std::move(dataset));
    testing::internal::CaptureStdout();
    try {
        if (state.load_or_detect_corners() == 0) throw std::runtime_error("no corners");
        state.init_cam_intrinsics();
        state.load_or_compute_initial_poses(*state.pose_opt->calib);
        state.estimate_initial_extrinsics();
        state.set_up_pose_optimization();
        calibcore::CalibOptimizeOptions options;
        options.opt_intrinsics = true;
        options.opt_poses = true;
        constexpr std::size_t kSteps = 70;
        for (run.steps = 1; run.steps <= kSteps && !run.converged; ++run.steps) {
            char prefix[64];
            std::snprintf(prefix, sizeof(prefix), "Iteration %zu/%zu. ", run.steps, kSteps);
            run.converged = state.run_optimization_step(options, false, prefix);
        }
        --run.steps;
        std::printf("\n");
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// Focal lengths within 0.1 %, principal points within a pixel, camera 1's
// position on the rig within 1 mm and its rotation within 0.05 degrees.
void expectTheRig(const calibcore::Calibration<double>& result, const test::RigScene& scene) {
    ASSERT_EQ(result.intrinsics.size(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("camera " + std::to_string(c));
        const Eigen::VectorXd p = result.intrinsics[c].parameter_vector();
        const Eigen::VectorXd truth = scene.truth.intrinsics[c].parameter_vector();
        EXPECT_EQ(result.intrinsics[c].model_name(), scene.truth.intrinsics[c].model_name());
        EXPECT_NEAR(p[0], truth[0], 1e-3 * truth[0]);
        EXPECT_NEAR(p[1], truth[1], 1e-3 * truth[1]);
        EXPECT_NEAR(p[2], truth[2], 1.0);
        EXPECT_NEAR(p[3], truth[3], 1.0);
        EXPECT_EQ(result.resolution.at(c), Eigen::Vector2i(kWidth, kHeight));
    }
    EXPECT_TRUE(result.T_i_c[0].matrix().isIdentity(0.0));
    const util::SE3& T = result.T_i_c[1];
    const util::SE3& truth = scene.truth.T_i_c[1];
    EXPECT_LT((T.translation - truth.translation).norm(), 1e-3) << T.translation.transpose();
    EXPECT_NEAR(T.translation.norm(), truth.translation.norm(), 1e-3);
    EXPECT_LT(T.rotation.angularDistance(truth.rotation), 0.05 * M_PI / 180.0);
}

// After convergence every frame and camera has its reprojections and, when
// the frame has a pose, its corner angles: the reprojected corners lie on
// the detected ones (mean under 0.1 px, none beyond 0.5 px) and on the true
// projections, and the angles give the true rays (within 0.12 degrees).
void expectReprojections(const CamCalibState& state, const test::RigDataset& dataset, const test::RigScene& scene) {
    const std::vector<Eigen::Vector4d>& target = state.pattern->corner_pos_3d();
    EXPECT_EQ(state.reprojected_corners.size(), 2 * scene.body_poses.size());
    EXPECT_EQ(state.reprojected_pattern_points.size(), 2 * scene.body_poses.size());
    for (std::size_t i = 0; i < scene.body_poses.size(); ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE("frame " + std::to_string(i) + ", camera " + std::to_string(c));
            const FrameCameraKey key{dataset.time(i), std::int64_t(c)};
            const calibcore::ReprojectedPoints& reprojected = state.reprojected_corners.at(key);
            if (i == kBlankFrame) {
                EXPECT_TRUE(reprojected.points.empty());
                EXPECT_TRUE(state.reprojected_pattern_points.at(key).points.empty());
                EXPECT_EQ(state.corner_angles.count(key), 0u);
                continue;
            }
            ASSERT_EQ(reprojected.points.size(), target.size());
            EXPECT_EQ(state.reprojected_pattern_points.at(key).points.size(), state.pattern->pattern_points().size());
            const util::SE3 T_c_t = scene.T_c_t(i, c);
            std::vector<Eigen::Vector2d> true_pixels;
            std::vector<bool> true_valid;
            scene.truth.intrinsics[c].project_points(target, T_c_t.matrix(), true_pixels, true_valid);
            const calibcore::DetectedCorners& detected = state.detected_corners.at(key);
            double sum = 0, worst = 0;
            for (std::size_t k = 0; k < detected.corner_ids.size(); ++k) {
                const auto id = std::size_t(detected.corner_ids[k]);
                ASSERT_TRUE(reprojected.valid[id]);
                const double e = (reprojected.points[id] - detected.corner_positions[k]).norm();
                sum += e;
                worst = std::max(worst, e);
                EXPECT_LT((reprojected.points[id] - true_pixels[id]).norm(), 0.3);
            }
            if (i == kBlankInCamera1 && c == 1) {
                EXPECT_TRUE(detected.corner_ids.empty());
            } else {
                ASSERT_GE(detected.corner_ids.size(), 40u);
                EXPECT_LT(sum / double(detected.corner_ids.size()), 0.1);
                EXPECT_LT(worst, 0.5);
            }
            const std::vector<Eigen::Vector2d>& angles = state.corner_angles.at(key);
            ASSERT_EQ(angles.size(), target.size());
            for (std::size_t id = 0; id < target.size(); ++id) {
                // (polar, azimuth) = (atan2(√(x² + y²), z), atan2(x, y)): the
                // direction they give is the true ray's.
                const Eigen::Vector3d ray = T_c_t.transformPoint(target[id].head<3>()).normalized();
                const double polar = angles[id][0], azimuth = angles[id][1];
                const Eigen::Vector3d direction(
                    std::sin(polar) * std::sin(azimuth), std::sin(polar) * std::cos(azimuth), std::cos(polar));
                EXPECT_LT((direction - ray).norm(), 2e-3);
            }
        }
    }
}

class CacheDir {
public:
    explicit CacheDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
              ("quorvane_camera_phase_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~CacheDir() { std::filesystem::remove_all(path_); }
    std::string dir() const { return path_.string() + "/"; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The default model on a perspective rig with radial-tangential distortion.
// The first run detects the corners, initialises each camera with the
// pinhole fit and writes both caches; the second loads them without reading
// an image; both converge to the rig. Then the base-calibration paths, from
// the cached corners: a matching base calibration (intrinsics 2 % off,
// extrinsics 5 mm off) is copied and refined; a pinhole base calibration is
// replaced by the requested model, its extrinsics kept as the start.
TEST(CameraPhase, ConvergesToTheRenderedRigAndReusesItsCaches) {
    const test::RigScene scene =
        stereoScene(camera("pinhole-radtan8", {300, 302, 241, 178, -0.08, 0.02, 0.0005, -0.0004, 0, 0, 0, 0}),
            camera("pinhole-radtan8", {305, 304, 238, 182, -0.06, 0.01, -0.0003, 0.0002, 0, 0, 0, 0}));
    const auto dataset = renderedDataset(scene, 3);
    const CacheDir cache("radtan");

    const PhaseRun first = runCameraPhase(dataset, "pinhole-radtan8", cache.dir());
    const std::string corner_path = cache.dir() + "detected_corners.cereal";
    const std::string pose_path = cache.dir() + "init_poses.cereal";
    EXPECT_NE(
        first.out.find("Failed detections 3/26.\nSaved detected corners to: " + corner_path + "\n"), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find("Saved initial camera poses to: " + pose_path + "\n"), std::string::npos);
    EXPECT_NE(first.out.find("\nEstimating initial extrinsics.\n"), std::string::npos);
    EXPECT_NE(
        first.out.find("\nInitialized optimization.\n\rIteration 1/70. Mean reprojection error: "), std::string::npos);
    EXPECT_TRUE(first.converged) << first.out;
    expectTheRig(*first.state->pose_opt->calib, scene);
    expectReprojections(*first.state, *dataset, scene);
    const int reads = dataset->image_reads;
    EXPECT_EQ(reads, int(scene.body_poses.size()));

    const PhaseRun second = runCameraPhase(dataset, "pinhole-radtan8", cache.dir());
    EXPECT_EQ(dataset->image_reads, reads);
    EXPECT_EQ(second.out.rfind("Loaded detected corners from: " + corner_path + "\n", 0), 0u) << second.out;
    EXPECT_NE(second.out.find("Loaded initial poses from:    " + pose_path + "\n"), std::string::npos);
    EXPECT_EQ(second.state->initial_poses.size(), first.state->initial_poses.size());
    EXPECT_TRUE(second.converged);
    expectTheRig(*second.state->pose_opt->calib, scene);

    // The base-calibration runs start from the cached corners only.
    struct BaseCase {
        const char* name;
        calibcore::Calibration<double> base;
        std::string copied_or_replaced;
    };
    calibcore::Calibration<double> matching = scene.truth;
    for (auto& model : matching.intrinsics) {
        Eigen::VectorXd p = model.parameter_vector();
        p.head<2>() *= 1.02;
        p.segment<2>(2) += Eigen::Vector2d(3, -2);
        model.set_parameter_vector(p);
    }
    matching.T_i_c[1].translation += Eigen::Vector3d(0.004, -0.003, 0);
    calibcore::Calibration<double> pinhole = matching;
    for (auto& model : pinhole.intrinsics)
        model = CameraModelVariant(calibcore::PinholeCamera<double>(model.parameter_vector().head<4>()));
    const BaseCase cases[] = {
        {"matching", matching,
            "Camera #0: Copied base camera calibration.\nCamera #1: Copied base camera calibration.\n"},
        {"pinhole", pinhole,
            "Camera #0: Base camera calibration model `pinhole` does not match `--cam_model pinhole-radtan8`, "
            "replacing intrinsics.\nCamera #1: Base camera calibration model `pinhole` does not match `--cam_model "
            "pinhole-radtan8`, replacing intrinsics.\n"},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CacheDir base_cache(std::string("base_") + c.name);
        std::filesystem::copy_file(corner_path, base_cache.file("detected_corners.cereal"));
        dataset->base = c.base;
        const PhaseRun run = runCameraPhase(dataset, "pinhole-radtan8", base_cache.dir());
        dataset->base.reset();
        EXPECT_EQ(dataset->image_reads, reads);
        EXPECT_NE(run.out.find(c.copied_or_replaced), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nUsing initial extrinsics from base calibration.\n"), std::string::npos);
        EXPECT_TRUE(run.converged);
        expectTheRig(*run.state->pose_opt->calib, scene);
    }
}

// A fisheye rig with the Kannala-Brandt model: each camera's first
// intrinsics come from a single frame's straight target lines.
TEST(CameraPhase, ConvergesOnAFisheyeRigFromPerFrameIntrinsics) {
    const test::RigScene scene = stereoScene(camera("kb4", {220, 221, 240.5, 179, 0.02, -0.01, 0.004, -0.001}),
        camera("kb4", {224, 223, 238, 181.5, 0.015, -0.005, 0.002, 0.0005}), 0.7);
    const auto dataset = renderedDataset(scene, 4);
    const PhaseRun run = runCameraPhase(dataset, "kb4");
    EXPECT_EQ(run.out.find("with pinhole model"), std::string::npos) << run.out;
    EXPECT_TRUE(run.converged) << run.out;
    expectTheRig(*run.state->pose_opt->calib, scene);
    expectReprojections(*run.state, *dataset, scene);
}

}  // namespace camera_phase_test
}  // namespace
