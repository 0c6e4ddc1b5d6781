// Per-track cost of the visual update's linearisation at the default trail
// length (20 trail poses plus the current frame): camera poses, the three
// geometry routines and the projection rows of one track. No reference
// implementation exists; the figures are for the 2.5 ms frame budget.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "parameters/parameters.hpp"
#include "triangulation/two_view_triangulation.hpp"

namespace {

// Builds one synthetic track, then times each piece of the per-track linearisation on it. A Track
// fills poses, observations, normalised image coordinates and per-observation camera records once,
// outside any timed loop. Each benchmark then calls one routine repeatedly on that data and marks
// the run skipped with an error if the routine reports failure. BM_ProjectionRows computes the
// point with TrackGeometry before its loop, so its figure covers only the row building.
constexpr int kFrames = 21;

// Orders the quaternion coefficients as w, x, y, z, the form in which orientations are handed to
// computeObservationCameraPose.
Eigen::Vector4d wxyz(const Eigen::Matrix3d& R) {
    const Eigen::Quaterniond q(R);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// A stereo rig moving sideways past a point 5 m ahead; cameras == 2 lists
// both cameras of every frame.
struct Track {
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Vector4d> orientations;
    std::vector<Eigen::Matrix4d> imuToCamera;
    odometry::ObservationList observations;
    std::vector<Eigen::Vector2d> coordinates, velocities;
    std::vector<odometry::ObservationCameraPose> records;

    // The generator is seeded with 1, so every run builds the same track. Observations go frame by
    // frame, camera by camera. With two cameras, index 2k is camera 0 of frame k and 2k+1 is
    // camera 1, and the stereo loop below relies on that pairing.
    explicit Track(int cameras) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> u(-1, 1);
        std::normal_distribution<double> noise(0, 1e-3);
        // A rotation about a random unit axis by an angle drawn uniformly from [-angle, angle]
        // radians.
        const auto rotation = [&](double angle) {
            return Eigen::AngleAxisd(angle * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized())
                .toRotationMatrix();
        };
        // Both extrinsics are built even for a one-camera track. They have rotations of up to 0.05
        // rad and x offsets of +0.05 and -0.05 m, so the baseline is 0.1 m.
        for (int c = 0; c < 2; ++c) {
            Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
            M.topLeftCorner<3, 3>() = rotation(0.05);
            M(0, 3) = c == 0 ? 0.05 : -0.05;
            imuToCamera.push_back(M);
        }
        const Eigen::Vector3d point(0.2, -0.1, 5);
        for (int k = 0; k < kFrames; ++k) {
            // x runs from -1 m in steps of 2/21 (about 0.095 m), reaching about 0.905 m at k = 20.
            // y and z jitter within ±0.1 m.
            positions.emplace_back(-1 + 2.0 * k / kFrames, 0.1 * u(rng), 0.1 * u(rng));
            orientations.push_back(wxyz(rotation(0.1)));
            for (int c = 0; c < cameras; ++c) {
                observations.emplace_back(k, c);
                records.emplace_back();
                odometry::computeObservationCameraPose(
                    positions.back(), orientations.back(), imuToCamera[static_cast<std::size_t>(c)], records.back());
                // Moves the point into the camera frame. Its z stays near 5 m, so the division
                // below is well away from zero, and 1e-3 of Gaussian noise is added to the
                // normalised coordinates.
                const Eigen::Vector3d p = records.back().rotation * (point - records.back().centre);
                coordinates.push_back(p.head<2>() / p.z() + Eigen::Vector2d(noise(rng), noise(rng)));
                // These velocities are random and small, not derived from the motion.
                velocities.emplace_back(0.01 * u(rng), 0.01 * u(rng));
            }
        }
        if (cameras == 2) {
            // The relative transform between the two cameras is composed from their extrinsics.
            // Each stereo result is stored only on the camera-0 record of its pair.
            const Eigen::Matrix4d T = imuToCamera[0] * imuToCamera[1].inverse();
            for (std::size_t a = 0; a < records.size(); a += 2) {
                odometry::ObservationCameraPose& r = records[a];
                r.hasStereo = odometry::triangulateTwoBearings(coordinates[a], coordinates[a + 1], T, r.stereoPoint,
                    &r.stereoPointCovariance, &r.stereoPointJacobian);
            }
        }
    }

    // The stereo flag selects SELECTION_STEREO and is also passed on as the next field. Only a
    // two-camera track carries stereo points.
    odometry::VisualTrack visualTrack(bool stereo) const {
        return odometry::VisualTrack{observations, coordinates, velocities, records,
            stereo ? odometry::SELECTION_STEREO : odometry::SELECTION_MONO, stereo, true, true};
    }
};

void BM_CameraPoses(benchmark::State& state) {
    Track track(1);
    // Sized once, so each iteration overwrites the 21 records in place.
    std::vector<odometry::ObservationCameraPose> records(kFrames);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; ++k) {
            odometry::computeObservationCameraPose(track.positions[static_cast<std::size_t>(k)],
                track.orientations[static_cast<std::size_t>(k)], track.imuToCamera[0],
                records[static_cast<std::size_t>(k)]);
        }
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_CameraPoses);

void BM_GeneralTriangulation(benchmark::State& state) {
    // Argument 1 or 2 is the number of cameras. With 2, the mono selection sees twice as many
    // observations.
    const int cameras = static_cast<int>(state.range(0));
    Track track(cameras);
    odometry::Parameters parameters;
    odometry::TrackGeometry geometry(parameters);
    odometry::TrackGeometryResult result;
    const odometry::VisualTrack visualTrack = track.visualTrack(false);
    for (auto _ : state) {
        if (geometry.compute(visualTrack, result) != 0) state.SkipWithError("geometry failed");
        benchmark::DoNotOptimize(result.point.data());
    }
}
BENCHMARK(BM_GeneralTriangulation)->Arg(1)->Arg(2);

void BM_LinearRays(benchmark::State& state) {
    Track track(1);
    odometry::TrackGeometryResult result;
    const odometry::VisualTrack visualTrack = track.visualTrack(false);
    for (auto _ : state) {
        // A static call: the linear ray triangulation needs no Parameters.
        if (odometry::TrackGeometry::triangulateRays(visualTrack, result) != 0) state.SkipWithError("rays failed");
        benchmark::DoNotOptimize(result.point.data());
    }
}
BENCHMARK(BM_LinearRays);

void BM_StereoFusion(benchmark::State& state) {
    Track track(2);
    odometry::Parameters parameters;
    odometry::TrackGeometry geometry(parameters);
    odometry::TrackGeometryResult result;
    const odometry::VisualTrack visualTrack = track.visualTrack(true);
    for (auto _ : state) {
        if (geometry.compute(visualTrack, result) != 0) state.SkipWithError("fusion failed");
        benchmark::DoNotOptimize(result.point.data());
    }
}
BENCHMARK(BM_StereoFusion);

void BM_ProjectionRows(benchmark::State& state) {
    Track track(1);
    odometry::Parameters parameters;
    odometry::TrackGeometry geometry(parameters);
    odometry::TrackGeometryResult point;
    geometry.compute(track.visualTrack(false), point);
    // The default layout: time shift at 19, trail from 20; the observations
    // use trail poses -1 .. 19.
    const odometry::EKFStateIndex columns(parameters);
    // The request is built once, so the loop times only buildProjectionRows. H and predicted are
    // reused across iterations.
    const odometry::ProjectionRowsRequest request{
        point, track.velocities, track.records, track.observations, columns.size(), true, -1, true};
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    for (auto _ : state) {
        // Any result other than ROWS_BUILT ends the run as skipped.
        if (odometry::buildProjectionRows(request, H, predicted, columns) != odometry::ROWS_BUILT)
            state.SkipWithError("rows failed");
        benchmark::DoNotOptimize(H.data());
    }
}
BENCHMARK(BM_ProjectionRows);

}  // namespace

BENCHMARK_MAIN();
