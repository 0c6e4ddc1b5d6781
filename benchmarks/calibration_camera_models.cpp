// Projection with both Jacobians, the calibration's per-corner work, for
// every calibration camera model (1000 points within each model's useful
// field of view), and the two models OpenCV also has beside OpenCV's own
// projection with Jacobians on the same points and parameters: the
// pinhole-radtan8 model against cv::projectPoints with the 8-coefficient
// rational model, the four-coefficient Kannala-Brandt model against
// cv::fisheye::projectPoints. The pixels are checked to agree before timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "calibration/calibcore/camera/camera_model_cases.hpp"

namespace {

// Each timed iteration projects this many points, which is also the count passed to
// SetItemsProcessed.
constexpr int kPoints = 1000;

std::vector<Eigen::Vector4d> benchmarkPoints(double maxAngle) {
    std::vector<Eigen::Vector4d> points;
    for (int i = 0; i < kPoints; ++i) {
        // The angle from the optical axis grows with sqrt of the index, spreading points evenly
        // over the disc of directions. i = 0 gives about 0.022 × maxAngle, and i = 999 gives about
        // 0.9997 × maxAngle.
        const double angle = maxAngle * std::sqrt((i + 0.5) / kPoints);
        const double azimuth = 2.399963 * i;  // golden angle: an even spread
        // Depth runs linearly from 0.5 at i = 0 to 3.497 at i = 999. Since the direction is a unit
        // vector, depth is the point's distance from the camera centre.
        const double depth = 0.5 + 0.003 * i;
        // The fourth component 1 makes each point homogeneous, the Vec4 form the models project.
        points.emplace_back(depth * std::sin(angle) * std::cos(azimuth), depth * std::sin(angle) * std::sin(azimuth),
            depth * std::cos(angle), 1);
    }
    return points;
}

template <typename Model>
void ProjectWithJacobians(benchmark::State& state) {
    const Model model = test::typicalModel<Model>();
    std::vector<typename Model::Vec4> points;
    for (const Eigen::Vector4d& p : benchmarkPoints(test::usefulAngle(Model::model_name()))) {
        // Points are cast to the model's scalar, so the float KannalaBrandtCamera18 twin is timed
        // on float inputs.
        points.push_back(p.cast<typename Model::Scalar>());
    }
    typename Model::Vec2 pixel;
    typename Model::Mat24 d_proj_d_p3d;
    typename Model::Mat2N d_proj_d_param;
    for (auto _ : state) {
        for (const typename Model::Vec4& p : points) {
            benchmark::DoNotOptimize(model.project(p, pixel, d_proj_d_p3d, d_proj_d_param));
            // ClobberMemory after each point forces the pixel and Jacobian writes to be kept, so
            // no projection is skipped.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::PinholeCamera<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::UnifiedCamera<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::ExtendedUnifiedCamera<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::DoubleSphereCamera<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::KannalaBrandtCamera4<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::PinholeRadtan8Camera<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::KannalaBrandtCamera18<double>);
BENCHMARK_TEMPLATE(ProjectWithJacobians, calibcore::KannalaBrandtCamera18<float>);

std::vector<cv::Point3d> cvPoints(const std::vector<Eigen::Vector4d>& points) {
    std::vector<cv::Point3d> out;
    // The homogeneous fourth component is dropped; OpenCV takes plain 3-D points.
    for (const auto& p : points) out.emplace_back(p[0], p[1], p[2]);
    return out;
}

// The first four parameters are read as fx, fy, cx, cy and laid out as OpenCV's 3 × 3 camera
// matrix without skew.
cv::Matx33d cvCameraMatrix(const Eigen::VectorXd& p) { return cv::Matx33d(p[0], 0, p[2], 0, p[1], p[3], 0, 0, 1); }

// Ends the program when OpenCV's pixels differ from the model's.
template <typename Model>
void requireAgreement(const std::vector<Eigen::Vector4d>& points, const std::vector<cv::Point2d>& pixels) {
    const Model model = test::typicalModel<Model>();
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        // The check always projects in double, taking the points as given, whichever model scalar
        // the timed benchmark uses.
        model.project(points[i], pixel);
        if ((pixel - Eigen::Vector2d(pixels[i].x, pixels[i].y)).norm() > 1e-9) {
            std::fprintf(stderr, "%s disagrees with OpenCV at point %zu\n", Model::model_name(), i);
            // Aborting stops the whole benchmark run, so a disagreement cannot be hidden among
            // other results.
            std::abort();
        }
    }
}

void OpenCvRationalModel(benchmark::State& state) {
    const Eigen::VectorXd p = test::typicalParameters("pinhole-radtan8");
    const std::vector<Eigen::Vector4d> points = benchmarkPoints(test::usefulAngle("pinhole-radtan8"));
    const std::vector<cv::Point3d> objectPoints = cvPoints(points);
    // The eight parameters after the four intrinsics are passed as OpenCV's 8-coefficient rational
    // distortion. The pixel check below confirms that the two orders agree.
    const std::vector<double> distortion(p.data() + 4, p.data() + 12);
    std::vector<cv::Point2d> pixels;
    // Passing a jacobian output makes OpenCV compute derivatives too, matching the model
    // benchmark's work.
    cv::Mat jacobian;
    const auto project = [&] {
        cv::projectPoints(
            objectPoints, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cvCameraMatrix(p), distortion, pixels, jacobian);
    };
    // One projection before timing supplies the pixels for the agreement check.
    project();
    requireAgreement<calibcore::PinholeRadtan8Camera<double>>(points, pixels);
    for (auto _ : state) project();
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(OpenCvRationalModel);

void OpenCvFisheyeModel(benchmark::State& state) {
    const Eigen::VectorXd p = test::typicalParameters("kb4");
    const std::vector<Eigen::Vector4d> points = benchmarkPoints(test::usefulAngle("kb4"));
    const std::vector<cv::Point3d> objectPoints = cvPoints(points);
    // The Kannala-Brandt model's four coefficients follow the intrinsics. The 0.0 passed below is
    // OpenCV's skew alpha.
    const cv::Vec4d distortion(p[4], p[5], p[6], p[7]);
    std::vector<cv::Point2d> pixels;
    cv::Mat jacobian;
    const auto project = [&] {
        // cv::fisheye::projectPoints takes the output pixels before the rotation and translation,
        // unlike cv::projectPoints.
        cv::fisheye::projectPoints(
            objectPoints, pixels, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cvCameraMatrix(p), distortion, 0.0, jacobian);
    };
    project();
    requireAgreement<calibcore::KannalaBrandtCamera4<double>>(points, pixels);
    for (auto _ : state) project();
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(OpenCvFisheyeModel);

}  // namespace

BENCHMARK_MAIN();
