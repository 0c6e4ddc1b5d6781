// The replay sample: one data.jsonl line on its way down the replay's input
// chain, with one optional member per kind of recorded input.
//
// The data.jsonl reader fills one sample per line (normally one member
// group), the input filters edit, thin out or clear it, and the replay feeds
// what is left to the engine. A plain value type: copies are deep, except for
// the decoded images, whose bitmaps copies share.
#ifndef QUORVANE_REPLAY_INPUT_SAMPLE_HPP
#define QUORVANE_REPLAY_INPUT_SAMPLE_HPP

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/types.hpp>

#include "tracker/records/freak_descriptor_feature.hpp"
#include "tracker/records/orb_descriptor_feature.hpp"
#include "util/engine_bitmap.hpp"
#include "util/lidar_sample.hpp"
#include "util/optional.hpp"

namespace odometry {

// Row-major 3x3 matrix (outer index the row), as in quorvane::InputGlobalPose.
using Matrix3d = std::array<std::array<double, 3>, 3>;

Matrix3d identityMatrix3();

struct InputSample {
    // Camera indices a frames line may name: 0 to kMaxCameras - 1.
    static constexpr int kMaxCameras = 5;

    struct Barometer {
        double pressureHectopascals = 0;
        util::Optional<double> temperatureKelvins;
    };

    struct Speed {
        float speed = 0;
        float variance = -1;  // -1 when the line gave none
    };

    struct Velocity {
        quorvane::Vector3d velocity{};  // m/s
        Matrix3d covariance = identityMatrix3();
    };

    // An external or VPS pose with its uncertainties.
    struct Pose {
        quorvane::Pose pose{};
        Matrix3d positionCovariance = identityMatrix3();
        double orientationVariance = 1;
    };

    // A recorded output's global pose, to start the engine from it.
    struct RecordedGlobalPose {
        double time = 0;
        quorvane::WgsCoordinates coordinates{};
        util::Optional<quorvane::Vector3d> velocity;
        Matrix3d positionCovariance = identityMatrix3();  // ENU
        Matrix3d velocityCovariance = identityMatrix3();  // no line sets it
        util::Optional<quorvane::Quaternion> orientation;
    };

    // One camera of a frames line.
    struct Frame {
        // Per-frame intrinsics in pixels; -1 when not given.
        double focalLengthX = -1, focalLengthY = -1, principalPointX = -1, principalPointY = -1;
        double time = 0;  // the frame's own time; the line's time unless the entry gives one
        bool hasDepth = false;
        bool asFeatures = false;  // feed as pre-tracked features (set by the image-reading filter)
        bool unalignedDepth = false;
        std::vector<quorvane::MonocularFeature> features;
        double depthScale = -1;  // depth-image units to metres
        quorvane::ColorFormat colorFormat = quorvane::ColorFormat::BGR;
        bool missingBitmap = false;
        int width = -1, height = -1;
        int depthWidth = -1, depthHeight = -1;
        std::vector<tracker::OrbDescriptorFeature> orbFeatures;
        std::vector<odometry::FreakDescriptorFeature> freakFeatures;
        std::string descriptorPath;  // relative to the recording folder; empty for none
        util::Optional<float> exposureTimeSeconds;
        util::Optional<float> gain;
    };

    InputSample() = default;

    // Back to the state of a new sample: time 0, frameNumber, vpsCameraIndex
    // and triggerTag -1, shouldSkip false, every optional member empty (the
    // images map too, releasing its bitmaps).
    void clear();

    double time = 0;
    std::int32_t frameNumber = -1;
    util::Optional<quorvane::Vector3d> accelerometer;
    util::Optional<quorvane::Vector3d> gyroscope;
    util::Optional<Barometer> barometer;
    util::Optional<quorvane::Vector3d> magnetometer;
    util::Optional<quorvane::Vector3d> worldMagneticField;
    util::Optional<float> altitude;  // m
    util::Optional<float> heading;   // degrees
    util::Optional<Speed> speed;
    util::Optional<std::vector<quorvane::CameraRayTo3DMatch>> vpsPoints;
    util::Optional<std::vector<quorvane::CameraRayToWgsMatch>> vpsWgsPoints;
    std::int32_t vpsCameraIndex = -1;
    // One entry per camera index from 0 to the highest on the line.
    util::Optional<std::vector<Frame>> frames;
    // Decoded images by camera index (shared, possibly null entries); filled
    // by the image-reading filter, never by the reader.
    util::Optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
    // Kind (type) 0 GNSS, 1 external pose, 2 ground truth.
    util::Optional<quorvane::InputGlobalPose> globalPose;
    util::Optional<util::LidarSample> lidar;
    util::Optional<Velocity> velocity;
    util::Optional<Pose> pose;
    // The raw text of a pass-through line (ground truth, other trackers).
    util::Optional<std::string> jsonLine;
    util::Optional<RecordedGlobalPose> recordedGlobalPose;
    std::int32_t triggerTag = -1;
    bool shouldSkip = false;  // the frames line is marked to be skipped
};

// True when the sample carries a member, a frame number or a trigger tag:
// false for a new or cleared sample.
bool hasContent(const InputSample& sample);

// A lidar sweep's time, end time and every point's time, moved by `shift`.
void shiftLidarTimes(util::LidarSample& lidar, double shift);

// The own times that the dispatch hands the engine instead of the sample's
// `time` (a global pose, a recorded global pose, an external pose and a
// lidar sweep with its points), each moved by `shift`: filters that move a
// sample in time move these with it. Frame entries' times are not touched.
void shiftRecordTimes(InputSample& sample, double shift);

}  // namespace odometry

#endif
