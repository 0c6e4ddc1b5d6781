/*
 * Turns the window's newest key frame into an odometry output. Convert always writes time and pose
 * first, then stops at a failed or uninitialised state; otherwise it fills the IMU state, a pose
 * trail of the other key frames and a point cloud. The trail and point lists come from allocators
 * held by the converter and go to the output as shared pointers. When a key-frame creator is
 * given, it maps map points to track ids. outputOrientation supplies every orientation written.
 */
#include "odometry/aft_session/output_converter.hpp"

#include "slam/map/slam_camera.hpp"
#include "util/allocator.hpp"

namespace aft {
namespace {

class OutputConverterImpl : public OutputConverter {
public:
    explicit OutputConverterImpl(const KeyFrameCreator* keyFrameCreator) : keyFrameCreator_(keyFrameCreator) {}

    void initOutput(odometry::Output& output) final { output.clear(); }

    void convert(const slam::Map& map, const slam::KeyFrame& newest, const slam::SlamAft::Sample& sample,
        bool initialized, bool failed, odometry::Output& output) final {
        output.time = newest.time;
        output.setPosition(newest.mapPose.translation);
        output.setOrientation(outputOrientation(newest));
        // Failure is tested before initialisation, so a failed frame reports lost even when
        // tracking never began.
        if (failed) {
            output.status = odometry::STATUS_LOST;
            output.trackingQuality = 0;
            return;
        }
        if (!initialized) {
            output.status = odometry::STATUS_NONE;
            return;
        }
        output.status = odometry::STATUS_TRACKING;
        // Without an IMU state for the newest key frame, velocity, biases and rates are not
        // written here.
        if (map.hasImuState(newest.id)) setImuState(map.imuState(newest.id), newest, sample, output);
        setPoseTrail(map, newest, output);
        setPointCloud(map, newest, output);
    }

    void getPose(const slam::KeyFrame& keyFrame, Eigen::Vector3d& position, Eigen::Vector4d& orientation) final {
        position = keyFrame.mapPose.translation;
        orientation = outputOrientation(keyFrame);
    }

private:
    static void setImuState(const slam::KeyFrameImuState& state, const slam::KeyFrame& newest,
        const slam::SlamAft::Sample& sample, odometry::Output& output) {
        const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
        output.setVelocity(state.velocity);
        output.setVelocityCovariance(Eigen::Matrix3d::Zero());
        output.setAccBias(state.accelerometerBias, zero);
        output.setGyroBias(state.gyroscopeBias, zero);
        output.setAccTransform(Eigen::Vector3d::Ones(), zero);
        // The accelerometer reading is only bias-corrected and stays in the sensor frame, unlike
        // the angular velocity below.
        output.acceleration = sample.accelerometer - state.accelerometerBias.cast<float>();
        // The corrected rate rotated into the map frame by the stored (not
        // conjugated) rotation.
        const Eigen::Vector3d rate = sample.gyroscope.cast<double>() - state.gyroscopeBias;
        output.angularVelocity =
            util::SE3(Eigen::Vector3d::Zero(), newest.mapPose.rotation).transformPoint(rate).cast<float>();
    }

    void setPoseTrail(const slam::Map& map, const slam::KeyFrame& newest, odometry::Output& output) {
        std::shared_ptr<odometry::PoseTrail> trail = trails_.acquire();
        // Cleared before filling because the acquired list is not assumed to be empty.
        trail->clear();
        for (const slam::KeyFrame& k : map.keyFramesReversed()) {
            // The trail runs newest first with the newest key frame left out; for example, key
            // frames 5, 6, 7 give a trail 6, 5.
            if (k.id == newest.id) continue;
            odometry::PoseTrailPose pose;
            pose.time = k.time;
            pose.frameNumber = k.frameIndex;
            pose.position = k.mapPose.translation;
            pose.orientation = outputOrientation(k);
            trail->push_back(pose);
        }
        output.setPoseTrail(trail);
    }

    void setPointCloud(const slam::Map& map, const slam::KeyFrame& newest, odometry::Output& output) {
        std::shared_ptr<odometry::Output::PointList> points = points_.acquire();
        // The output shares the list, so the points pushed below reach it without another
        // assignment.
        output.pointCloud = points;
        points->clear();
        for (const slam::MapPointObservation& observation : map.observationsOfKeyFrame(newest.id)) {
            // An observation without pixels has no camera or image point to project.
            if (observation.pixels.empty()) continue;
            const slam::MapPoint& m = map.mapPoint(observation.mapPointId);
            odometry::PointFeature entry;
            entry.id = keyFrameCreator_ ? keyFrameCreator_->trackIdForMapPoint(m.id) : -1;
            // A track id below 1 falls back to the negated map id, which also sets kind 3; for
            // example, with no creator, map point 42 gives id -42 and kind 3.
            if (entry.id < 1) entry.id = -m.id;
            entry.kind = entry.id >= 1 ? 1 : 3;
            entry.position = m.position;
            const slam::PixelObservation& first = observation.pixels.front();
            const float model[2] = {first.x, first.y};
            float pixel[2] = {-1, -1};
            // The projection uses the first pixel observation's camera; a point whose first
            // observation does not project is left out.
            if (!map.camera(first.cameraId).model->normalizedToPixel(model, pixel)) continue;
            entry.pixelX = pixel[0];
            entry.pixelY = pixel[1];
            points->push_back(entry);
        }
    }

    // Not owned and may be null; in that case every point gets its negated map id.
    const KeyFrameCreator* keyFrameCreator_;
    util::Allocator<odometry::PoseTrail> trails_{"AFT SLAM pose trail store"};
    util::Allocator<odometry::Output::PointList> points_{"AFT SLAM point cloud store"};
};

}  // namespace

Eigen::Vector4d outputOrientation(const slam::KeyFrame& keyFrame) {
    const Eigen::Quaterniond& q = keyFrame.mapPose.rotation;
    // Negating x, y and z conjugates the unit quaternion, inverting the stored rotation; for
    // example, a stored (x, y, z, w) of (0, 0, 0.6, 0.8) gives (0.8, 0, 0, -0.6).
    return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z());
}

std::unique_ptr<OutputConverter> OutputConverter::build(
    const odometry::Parameters& parameters, const KeyFrameCreator* keyFrameCreator) {
    static_cast<void>(parameters);
    return std::make_unique<OutputConverterImpl>(keyFrameCreator);
}

}  // namespace aft
