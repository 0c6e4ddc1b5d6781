#include "odometry/tracks/tracker_output.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/cameras/camera.hpp"
#include "triangulation/two_view_triangulation.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

const tracker::Frame* frameAt(const std::vector<const tracker::Frame*>& frames, int camera) {
    return frames.at(static_cast<std::size_t>(camera));
}

double readoutTime(const tracker::Frame* frame) {
    return frame ? frame->getRollingShutter().shutterRollTimeSeconds : 0.0;
}

// Unprojects the feature's pixel of view j into the view; false when the
// frame is missing or its camera cannot unproject the pixel.
bool fillView(const tracker::Feature& feature, int j, const tracker::Frame* frame, TrackObservation::View& view) {
    if (!frame || !frame->camera) return false;
    view.pixel = Eigen::Vector2d(feature.pixel[j].x, feature.pixel[j].y);
    Eigen::Vector2d normalized;
    if (!frame->camera->pixelToNormalized(view.pixel, normalized)) return false;
    view.point = normalized;
    view.rawPoint = normalized;
    const tracker::RollingShutter shutter = frame->getRollingShutter();
    // Readout along image columns runs across x, else down the rows.
    view.readoutFraction =
        shutter.rollingShutterLeftToRight ? view.pixel.x() / frame->getWidth() : view.pixel.y() / frame->getHeight();
    return true;
}

// camera0_T_camera1 = M0 * M1^-1 from the two frames' IMU-to-camera
// transforms.
Eigen::Matrix4d relativeTransform(const tracker::Frame& frame0, const tracker::Frame& frame1) {
    return frame0.getImuToCamera() * frame1.getImuToCamera().inverse();
}

double distance(const Eigen::Vector3d& inverseDepthPoint) {
    const double rho = inverseDepthPoint[2];
    return Eigen::Vector3d(inverseDepthPoint[0] / rho, inverseDepthPoint[1] / rho, 1 / rho).norm();
}

Eigen::Vector3d inverseDepthOf(const Eigen::Vector3d& p) {
    Eigen::Matrix3d unused;
    return util::toInverseDepth(p, unused);
}

// The unit bearing of view 0's (readout-corrected) point.
Eigen::Vector3d firstBearing(const TrackObservation& record) {
    return Eigen::Vector3d(record.views[0].point.x(), record.views[0].point.y(), 1).normalized();
}

// Re-triangulates a stereo observation from its readout-corrected points
// when the first camera has a rolling shutter. A global-shutter second
// camera's point follows the corrected first view at `depth`.
void retriangulateCorrected(TrackObservation& record, double depth, const std::vector<const tracker::Frame*>& frames,
    const Parameters& parameters) {
    const tracker::Frame* frame0 = frameAt(frames, record.cameraIndex[0]);
    const tracker::Frame* frame1 = frameAt(frames, record.cameraIndex[1]);
    if (!(parameters.odometry.correctRollingShutter && readoutTime(frame0) > 0 && frame0 && frame1)) return;
    const TrackObservation before = record;
    const Eigen::Matrix4d camera0_T_camera1 = relativeTransform(*frame0, *frame1);
    if (!(readoutTime(frame1) > 0)) {
        const Eigen::Vector3d P = depth * firstBearing(record);
        const Eigen::Matrix3d R = camera0_T_camera1.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = camera0_T_camera1.block<3, 1>(0, 3);
        const Eigen::Vector3d P1 = R.transpose() * (P - t);
        record.views[1].point = P1.head<2>() / P1.z();
        record.stereoPoint = inverseDepthOf(P);
    }
    // A failed re-triangulation keeps the earlier stereo point, which passed
    // the same test before, instead of unset outputs.
    if (!triangulateTwoBearings(record.views[0].point, record.views[1].point, camera0_T_camera1, record.stereoPoint,
            &record.stereoPointCovariance, &record.stereoPointJacobian)) {
        record = before;
    }
}

void scaleStereoPointNoise(TrackObservation& record, const Parameters& parameters) {
    if (parameters.odometry.stereoPointNoiseScale == 1.0f) return;
    // The covariance of J n for image noise n of deviation s is s^2 J J^T.
    // (Taking it through the Cartesian point and back with the inverse-depth
    // Jacobians gives the same matrix.)
    const double s = parameters.odometry.stereoPointNoiseScale;
    const Eigen::Matrix3d C = record.stereoPointJacobian * record.stereoPointJacobian.transpose();
    record.stereoPointCovariance = s * s * 0.5 * (C + C.transpose());
}

// The stored observation of a stereo feature, once corrected: depth observations,
// or re-triangulation from the readout-corrected points, and the noise scale.
void refineStereoObservation(TrackObservation& record, const tracker::Feature& feature,
    const std::vector<const tracker::Frame*>& frames, const Parameters& parameters) {
    if (parameters.odometry.stereoAsDepthObservations) {
        record.cameraIndex[1] = -1;
        const Eigen::Vector3d P = static_cast<double>(feature.depth) * firstBearing(record);
        record.stereoPoint = inverseDepthOf(P);
        // A depth of zero leaves no point to keep.
        if (!(P.z() > 0) || !record.stereoPoint.allFinite()) record.hasStereoPoint = false;
    } else {
        retriangulateCorrected(record, static_cast<double>(feature.depth), frames, parameters);
    }
    scaleStereoPointNoise(record, parameters);
}

// The track's observation in frame 1 was corrected again with the image
// velocity across frames 0 and 2 (across 0 and 1 for a track's first
// observation, which was stored before any velocity was known): its stereo
// point is triangulated again from the corrected points, at the depth of
// its own stereo point for a global-shutter second camera.
void refinePreviousStereoObservation(TrackStore& trackStore, std::int32_t trackId,
    const std::vector<const tracker::Frame*>& frames, const Parameters& parameters) {
    TrackStore::ObservationMap& previous = trackStore.observationsAt(1);
    const auto found = previous.find(trackId);
    if (found == previous.end()) return;
    TrackObservation& record = found->second;
    if (!record.hasStereoPoint || record.cameraIndex[0] < 0 || record.cameraIndex[1] < 0) return;
    retriangulateCorrected(record, distance(record.stereoPoint), frames, parameters);
    scaleStereoPointNoise(record, parameters);
}

// Converts the flow records from `start` on to pixels of the primary camera
// and keeps those whose two projections succeed.
void convertFlowRecords(FrameVisualization& visualization, std::size_t start, const tracker::Camera& camera) {
    const double focal = camera.getFocalLength();
    std::size_t kept = start;
    for (std::size_t k = start; k < visualization.flow.size(); ++k) {
        FrameVisualization::FlowRecord record = visualization.flow[k];
        Eigen::Vector2d raw, corrected;
        const bool ok = camera.rayToPixel(Eigen::Vector3d(record.rawPoint.x(), record.rawPoint.y(), 1), raw) &&
            camera.rayToPixel(Eigen::Vector3d(record.point.x(), record.point.y(), 1), corrected);
        if (!ok) continue;
        record.rawPoint = raw;
        record.point = corrected;
        record.velocity *= focal;
        visualization.flow[kept++] = record;
    }
    visualization.flow.resize(kept);
}

}  // namespace

void addTrackerOutputToTrackStore(TrackStore& trackStore, std::vector<tracker::Feature>& features, float& focalLength,
    std::vector<std::uint64_t>& candidates, const std::vector<const tracker::Frame*>& frames,
    const Parameters& parameters, FrameVisualization* visualization) {
    const ParametersOdometry& p = parameters.odometry;
    const tracker::Frame* primary = frames.empty() ? nullptr : frames[0];
    if (primary && primary->camera) focalLength = static_cast<float>(primary->camera->getFocalLength());
    candidates.clear();
    const std::size_t flowStart = visualization ? visualization->flow.size() : 0;

    for (std::size_t k = 0; k < features.size(); ++k) {
        tracker::Feature& f = features[k];
        TrackObservation o;
        o.cameraIndex[0] = f.cameraIndex[0];
        o.cameraIndex[1] = tracker::Feature::isValid(f.status[1]) ? f.cameraIndex[1] : -1;
        if (o.cameraIndex[0] < 0 && o.cameraIndex[1] < 0) continue;
        bool unprojected = true;
        for (int j = 0; j < 2 && unprojected; ++j) {
            if (o.cameraIndex[j] >= 0) unprojected = fillView(f, j, frameAt(frames, o.cameraIndex[j]), o.views[j]);
        }
        if (!unprojected) continue;

        if (p.useStereoTrackGeometry && o.cameraIndex[0] >= 0 && o.cameraIndex[1] >= 0) {
            // Both frames exist: fillView refused missing ones.
            const Eigen::Matrix4d camera0_T_camera1 =
                relativeTransform(*frameAt(frames, o.cameraIndex[0]), *frameAt(frames, o.cameraIndex[1]));
            if (!triangulateTwoBearings(o.views[0].point, o.views[1].point, camera0_T_camera1, o.stereoPoint,
                    &o.stereoPointCovariance, &o.stereoPointJacobian)) {
                continue;
            }
            if (f.depth < 0) f.depth = static_cast<float>(distance(o.stereoPoint));
            o.hasStereoPoint = true;
            if (p.limitStereoDistance && f.depth > p.maxStereoDistance) {
                // Too far for a useful stereo point: keep the feature as mono.
                o.hasStereoPoint = false;
                o.cameraIndex[1] = -1;
                f.cameraIndex[1] = -1;
                f.depth = -1.0f;
                f.status[1] = tracker::Feature::NONE;
            }
        }

        // The first observation of a track in this frame stays.
        TrackStore::ObservationMap& newest = trackStore.observationsAt(0);
        TrackObservation& stored = newest.try_emplace(f.id, o).first->second;
        // Finds observations only: `stored` stays where it is.
        const bool corrected = trackStore.updateObservation(
            f.id, f.cameraIndex[0] >= 0 ? readoutTime(frameAt(frames, f.cameraIndex[0])) : 0.0, visualization);

        if (p.useStereoTrackGeometry && stored.cameraIndex[0] >= 0 && stored.cameraIndex[1] >= 0) {
            refineStereoObservation(stored, f, frames, parameters);
        }
        if (corrected && p.useStereoTrackGeometry && !p.stereoAsDepthObservations) {
            refinePreviousStereoObservation(trackStore, f.id, frames, parameters);
        }
        candidates.push_back(k);
    }

    trackStore.pruneTracks(true);

    if (visualization) {
        trackStore.collectTrackIds(visualization->trackPixels);
        if (primary && primary->camera) convertFlowRecords(*visualization, flowStart, *primary->camera);
    }
}

}  // namespace odometry
