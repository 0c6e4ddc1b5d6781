/*
 * Turns each odometry output into a pooled public output and passes it to the recorder, the output
 * processor and the debug publisher. deliver takes an Output from its pool under mutex_ and fills
 * it outside the lock through fillOutput, which also fills the diagnostics. When a GNSS converter
 * and a global output are ready, fillGnssOutput attaches a second pooled object. Back under the
 * lock, deliver updates the travelled distance, adds the JSON extras and hands the output on. If
 * either pool is empty, the output is dropped and the shared counter rises.
 */
#include "front_door/output_delivery.hpp"

#include <cstdio>

#include "front_door/output_processor_impl.hpp"
#include "odometry/debug/debug_publisher.hpp"
#include "util/error.hpp"
#include "util/type_conversions.hpp"

namespace api {
namespace {

quorvane::Vector3d toPublic(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

OutputDelivery::OutputDelivery(const odometry::Parameters& parameters, const CameraRegistry& cameras)
    : parameters_(parameters),
      cameras_(cameras),
      extraOutputJson_(OutputJsonExtras::build()),
      gnssOutputPool_(std::make_unique<util::Allocator<GnssVioOutputImpl>>("GNSS VIO output store")),
      outputPool_(std::make_unique<util::Allocator<Output>>("API output store")) {
    const odometry::ParametersOdometry& p = parameters.odometry;
    // A queue size below 1 makes the processor's constructor throw, so the delivery is never
    // built.
    outputProcessor_ = buildOutputProcessor(p.vioOutputQueueSize, p.mapperOutputQueueSize, p.dropOldestOutputs,
        p.separateOutputThreads, p.asyncOutputs, p.pollVioOutputs);
}

void OutputDelivery::setRecorder(recorder::Recorder* recorder) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_ = recorder;
}

void OutputDelivery::deliver(const odometry::Output& source) {
    std::shared_ptr<Output> output;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // tryAcquire gives a null pointer instead of waiting when no pooled output is free; the
        // message below points at callers that keep outputs.
        output = outputPool_->tryAcquire();
    }
    if (!output) {
        ++*droppedOutputs_;
        std::fputs("Quorvane ERROR: Out of output objects. Do not store VioOutput!\n", stderr);
        return;
    }
    // Nobody else holds the pooled output yet: filled without the lock.
    fillOutput(source, *output);
    // If the GNSS pool is empty, the VIO output already filled is not delivered either.
    if (source.gnssConverter && source.globalOutputReady && !fillGnssOutput(source, *output)) {
        ++*droppedOutputs_;
        std::fputs("Quorvane ERROR: Out of output objects. Do not store GnssVioOutput!\n", stderr);
        return;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // The update runs after fillOutput, so the diagnostics hold the totals before this output,
    // while the JSON extras below get the totals including it.
    travelledDistance_.update(source.time, source.position());
    const odometry::ParametersOdometry& p = parameters_.odometry;
    if (p.outputJsonExtras) {
        output->extraJson = extraOutputJson_->update(
            *output, travelledDistance_.total, travelledDistance_.totalXY, p.outputJsonPoseTrail);
    }
    if (recorder_) recorder_->recordVioOutput(output);
    if (!p.withholdOutputs) outputProcessor_->addVioOutput(output);
    if (odometry::DebugPublisher* publisher = debugPublisher_.load()) publisher->publishOutput(output);
}

void OutputDelivery::fillOutput(const odometry::Output& source, Output& out) {
    const Eigen::Matrix4d& imuToOutput = parameters_.imuToOutput;
    out.pointCloud = source.slamPointCloud;
    out.tag = source.tag;
    cameras_.copyTo(out.cameraToOutput, out.cameras);

    out.poseTrail.clear();
    for (int i = 0; i < source.poseTrailSize(); ++i) {
        out.poseTrail.push_back(outputPose(
            imuToOutput, source.poseTrailTime(i), source.poseTrailPosition(i), source.poseTrailOrientation(i)));
    }
    // The pose trail and the current pose go through the same conversion, so both are in the
    // output frame.
    out.pose = outputPose(imuToOutput, source.time, source.position(), source.orientation());

    out.featurePoints.clear();
    if (source.pointCloud) {
        for (const odometry::PointFeature& point : *source.pointCloud) {
            out.featurePoints.push_back({static_cast<std::int64_t>(point.id), {point.pixelX, point.pixelY},
                toPublic(point.position), point.kind});
        }
    }
    out.status = odometry::publicTrackingStatus(source.status);
    out.relocalizing = source.relocalizing;
    out.worldIndex = source.worldIndex;

    // Only velocity and acceleration are moved to the output point; the angular velocity is passed
    // through unchanged.
    const Eigen::Vector3d angularVelocity = source.angularVelocity.cast<double>();
    const OutputMotion motion = outputPointMotion(imuToOutput, source.position(), source.orientation(),
        source.velocity(), angularVelocity, source.acceleration.cast<double>());
    out.velocity = toPublic(motion.velocity);
    out.acceleration = toPublic(motion.acceleration);
    out.angularVelocity = toPublic(angularVelocity);
    out.positionCovariance = util::matrix3ToArray(source.positionCovariance());
    out.velocityCovariance = util::matrix3ToArray(source.velocityCovariance());
    out.globalPose = nullptr;
    // These are cleared here so that an output without a GNSS form or extras carries none.
    // fillGnssOutput and deliver set them when they apply.
    out.extraJson.clear();
    fillDiagnostics(source, out.diagnostics);
}

void OutputDelivery::fillDiagnostics(const odometry::Output& source, OutputDiagnostics& d) {
    d.focalLength = source.focalLength;
    {
        // The totals before this output's update.
        std::lock_guard<std::mutex> lock(mutex_);
        // These are read before deliver updates the totals for this output.
        d.travelledDistance = travelledDistance_.total;
        d.travelledDistanceXY = travelledDistance_.totalXY;
    }
    d.gyroscopeBias = source.gyroBias();
    d.accelerometerBias = source.accBias();
    d.magnetometerBias = source.magnetometerBias();
    d.accelerometerTransform = source.accTransform();
    d.gyroscopeBiasVariance = source.gyroBiasVariance();
    d.accelerometerBiasVariance = source.accBiasVariance();
    d.magnetometerBiasVariance = source.magnetometerBiasVariance();
    d.accelerometerTransformVariance = source.accTransformVariance();
    d.stationaryVisual = source.stationaryVisual;
    d.stationaryImu = source.stationaryImu;
    d.trackingQuality = source.trackingQuality;
    d.hasAboveGroundLevel = static_cast<bool>(source.aboveGroundLevelMeters);
    // This is 0 when the value is absent; hasAboveGroundLevel tells a real 0 apart from a missing
    // value.
    d.aboveGroundLevelMeters = source.aboveGroundLevelMeters ? *source.aboveGroundLevelMeters : 0.0;
    d.globalStatus = source.globalStatus;
}

bool OutputDelivery::fillGnssOutput(const odometry::Output& source, Output& vioOutput) {
    std::shared_ptr<GnssVioOutputImpl> gnss;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gnss = gnssOutputPool_->tryAcquire();
    }
    if (!gnss) return false;
    const quorvane::Vector3d& p = vioOutput.pose.position;
    // This converts the position already moved to the output frame, not the IMU position.
    // gnssConverter is non-null because deliver checked it first.
    gnss->coordinates = source.gnssConverter->enuToWgs(Eigen::Vector3d(p.x, p.y, p.z));
    gnss->copyFromVioOutput(vioOutput);
    gnss->status = odometry::publicGnssVioOutputStatus(source.globalStatus);
    gnss->rawOrientation = source.orientation();
    gnss->imuForward = parameters_.imuForward;
    // This is set after copyFromVioOutput, so the copy sees globalPose still null, as fillOutput
    // left it.
    vioOutput.globalPose = gnss;
    return true;
}

}  // namespace api
