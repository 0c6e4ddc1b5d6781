// The visual update's linearisation chained over a real filter: tracker
// output into the track store frame by frame as the back end pushes it,
// observation selection, camera poses from the filter's trail, track
// geometry and projection rows. The rows must predict the stored points and
// be the derivative of that whole chain with respect to the filter state, so
// that the store's frame k, the filter's trail pose k - 1 and the rows'
// columns all name the same pose.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "odometry/filter/ekf.hpp"
#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/geometry/projection_rows.hpp"
#include "odometry/geometry/track_geometry.hpp"
#include "odometry/geometry/track_scene.hpp"
#include "odometry/tracks/track_store.hpp"
#include "odometry/tracks/tracker_output.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/rotation.hpp"

namespace {

constexpr double kLinearisationFocal = 400;
constexpr std::int32_t kTrack = 7;

// Two slightly rotated pinhole cameras; camera 0 sits at the IMU origin, so
// that the stereo fusion's derivatives (camera centres held fixed under the
// quaternion) are exact here; camera 1 sits 0.1 m to its side.
struct Rig {
    tracker::FrameSetConfig::FrameEntry entries[2];
    tracker::FrameImpl frames[2];
    std::vector<const tracker::Frame*> list;

    explicit Rig(std::mt19937& rng) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = kLinearisationFocal;
        p.principalPointX = 320;
        p.principalPointY = 240;
        const std::shared_ptr<tracker::Camera> camera = tracker::Camera::build(p, 640, 480);
        for (int c = 0; c < 2; ++c) {
            entries[c].frameIndex = c;
            entries[c].width = 640;
            entries[c].height = 480;
            entries[c].imuToCamera = Eigen::Matrix4d::Identity();
            entries[c].imuToCamera.topLeftCorner<3, 3>() = test::smallRotation(rng, 0.05);
            entries[c].imuToCamera(0, 3) = c == 0 ? 0.0 : -0.1;
            frames[c].camera = camera;
            frames[c].setEntry(&entries[c]);
            list.push_back(&frames[c]);
        }
    }

    // Pixel of the world point X in camera c at the filter pose (p, q), plus a
    // small deterministic error.
    tracker::Feature::Point pixel(
        int c, const Eigen::Vector3d& p, const Eigen::Vector4d& q, const Eigen::Vector3d& X, std::mt19937& rng) const {
        const Eigen::Matrix4d& camera_T_imu = entries[c].imuToCamera;
        const Eigen::Vector3d y =
            camera_T_imu.topLeftCorner<3, 3>() * (util::rotationMatrix(q) * (X - p)) + camera_T_imu.block<3, 1>(0, 3);
        std::uniform_real_distribution<double> error(-0.3, 0.3);
        return {static_cast<float>(kLinearisationFocal * y.x() / y.z() + 320 + error(rng)),
            static_cast<float>(kLinearisationFocal * y.y() / y.z() + 240 + error(rng))};
    }
};

class TrackLinearisation : public ::testing::TestWithParam<bool> {};

TEST_P(TrackLinearisation, RowsAreTheDerivativeOfTheChainOverTheFilterState) {
    const bool stereo = GetParam();
    std::mt19937 rng(11);
    odometry::Parameters parameters;
    parameters.odometry.triangulationConvergenceThreshold = 1e-6;  // close to the optimum
    parameters.odometry.triangulationMaxIterations = 40;
    Rig rig(rng);

    // The current pose and five trail poses moving sideways past the point.
    constexpr int kFrames = 6;
    test::TrailPoses trail;
    for (int k = 0; k <= kFrames; ++k) {
        trail.positions.push_back(Eigen::Vector3d(-0.3 * k, 0.05 * k, 0.02 * k));
        trail.orientations.push_back(test::wxyz(test::smallRotation(rng, 0.1)));
    }
    const std::unique_ptr<odometry::EKF> filter = odometry::EKF::build(parameters);
    test::writeTrail(trail, *filter);
    const Eigen::Vector3d X(0.4, -0.3, 5);

    // Oldest frame first, pushed as the back end pushes them: once all are in,
    // store frame k holds what trail pose k - 1 saw (k = 0: the current pose).
    const std::unique_ptr<odometry::TrackStore> store = odometry::TrackStore::build(parameters);
    for (int step = 0; step < kFrames; ++step) {
        const int pose = kFrames - 2 - step;
        store->setNewestFrame(step, 0.1 * step, 0.1 * step);
        tracker::Feature f;
        f.id = kTrack;
        f.cameraIndex[0] = 0;
        f.status[0] = tracker::Feature::TRACKED;
        f.pixel[0] = rig.pixel(0, trail.trailPosition(pose), trail.trailOrientation(pose), X, rng);
        if (stereo) {
            f.cameraIndex[1] = 1;
            f.status[1] = tracker::Feature::TRACKED;
            f.pixel[1] = rig.pixel(1, trail.trailPosition(pose), trail.trailOrientation(pose), X, rng);
        }
        std::vector<tracker::Feature> features{f};
        std::vector<std::uint64_t> candidates;
        float focalLength = 0;
        odometry::addTrackerOutputToTrackStore(
            *store, features, focalLength, candidates, rig.list, parameters, nullptr);
        ASSERT_EQ(candidates.size(), 1u);
        if (step + 1 < kFrames) store->pushFrame(step + 1, 0, 0);
    }
    ASSERT_EQ(store->frameCount(), kFrames);

    odometry::ObservationList observations;
    std::mt19937 generator(1);
    int count = 0;
    const odometry::ObservationSelection selection =
        store->selectObservations(kTrack, observations, 1, generator, stereo, count);
    ASSERT_EQ(selection, stereo ? odometry::SELECTION_STEREO : odometry::SELECTION_MONO);
    ASSERT_EQ(observations.size(), static_cast<std::size_t>(stereo ? 2 * kFrames : kFrames));
    std::vector<Eigen::Vector2d> points, velocities;
    Eigen::VectorXd measured;
    store->gatherObservationPoints(kTrack, observations, points, velocities, measured);

    odometry::TrackGeometry geometry(parameters);
    const auto linearise = [&](const odometry::EKF& ekf, Eigen::MatrixXd* H) {
        std::vector<odometry::ObservationCameraPose> records;
        EXPECT_TRUE(odometry::computeObservationCameraPoses(ekf, rig.list, observations, records));
        EXPECT_EQ(store->copyStereoData(kTrack, observations, records), stereo);
        const odometry::VisualTrack track{observations, points, velocities, records, selection, stereo, true, true};
        odometry::TrackGeometryResult point;
        EXPECT_EQ(geometry.compute(track, point), 0);
        Eigen::MatrixXd rows;
        Eigen::VectorXd predicted;
        const odometry::ProjectionRowsRequest request{
            point, velocities, records, observations, ekf.stateSize(), false, -1, false};
        EXPECT_EQ(odometry::buildProjectionRows(request, rows, predicted, ekf.stateIndex()), odometry::ROWS_BUILT);
        if (H) *H = rows;
        return predicted;
    };

    Eigen::MatrixXd H;
    const Eigen::VectorXd predicted = linearise(*filter, &H);
    // The pixel errors are 0.3 px at most: about 7.5e-4 in normalised units.
    EXPECT_LT((measured - predicted).cwiseAbs().maxCoeff(), 2e-3);

    // Every pose's columns against central differences of the filter state.
    const Eigen::VectorXd x0 = filter->state();
    const odometry::EKFStateIndex& index = filter->stateIndex();
    for (int pose = -1; pose < kFrames - 1; ++pose) {
        Eigen::MatrixXd numeric(H.rows(), 7), analytic(H.rows(), 7);
        for (int k = 0; k < 7; ++k) {
            const int column = k < 3 ? index.positionIndex(pose) + k : index.orientationIndex(pose) + k - 3;
            const double h = 1e-6;
            Eigen::VectorXd moved[2] = {x0, x0};
            moved[0][column] += h;
            moved[1][column] -= h;
            Eigen::VectorXd prediction[2];
            for (int s = 0; s < 2; ++s) {
                const std::unique_ptr<odometry::EKF> perturbed = odometry::EKF::build(parameters);
                perturbed->setState(moved[s]);
                prediction[s] = linearise(*perturbed, nullptr);
            }
            numeric.col(k) = (prediction[0] - prediction[1]) / (2 * h);
            analytic.col(k) = H.col(column);
        }
        EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-6 * numeric.cwiseAbs().maxCoeff())
            << "pose " << pose << "\n"
            << analytic << "\n\n"
            << numeric;
    }
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, TrackLinearisation, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Stereo" : "Mono"; });

}  // namespace
