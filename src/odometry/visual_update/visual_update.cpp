// Construction of the visual update and the track update: tracks of the
// newest frame set, in the track sampler's order, triangulated (or measured
// against a known point), linearised against the pose trail, gated and
// applied one by one or in batches.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "odometry/visual_update/visual_update_implementation.hpp"
#include "parameters/parameter_checks.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/chi_squared.hpp"
#include "util/timing_stats.hpp"

namespace odometry {
namespace {

// Number of outcome categories that statistics_ is built with.
constexpr int kCategoryCount = 9;

// Run by build before the implementation is constructed, so invalid values fail at construction
// rather than on a frame.
void checkParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    checkAtLeast("maxSlamPointUpdates", parameters.slam.maxSlamPointUpdates, 1);
    checkMode("trackSamplingMethod", p.trackSamplingMethod, 4);
    checkMode("visualObservationSelection", p.visualObservationSelection, 3);
    checkAtLeast("vpsNominalPointCount", p.vpsNominalPointCount, 1);
    checkFiniteNonNegative("visualUpdateBatchRatio", p.visualUpdateBatchRatio);
}

}  // namespace

GateResult isotropicGate(EKF& ekf, const EKF::MatrixRef& H, const EKF::VectorRef& predicted,
    const EKF::VectorRef& measured, double sigma, double maxRms, const FactoredJacobian* factors) {
    // The largest row count of the filter's quantile table, kept even so that
    // a block never splits an observation's two rows.
    const Eigen::Index maxRows = static_cast<Eigen::Index>(util::chiSquared95.size() - 1) & ~Eigen::Index(1);
    const Eigen::Index m = H.rows();
    // Within the table's range the filter's own tests decide, using the factored form when factors
    // are supplied.
    if (m <= maxRows && factors != nullptr)
        return ekf.factoredChiSquaredTest(H, *factors, predicted, measured, sigma, maxRms);
    if (m <= maxRows) return ekf.isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    if (predicted.size() != m || measured.size() != m)
        util::throwError("Isotropic gate: H has %d rows, the measurements %d and %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
    // RMS is taken over all rows at once, and the negated comparison rejects a NaN RMS.
    if (maxRms >= 0) {
        const double rms = std::sqrt((measured - predicted).squaredNorm() / static_cast<double>(m));
        if (!(rms <= maxRms)) return GATE_RMS_REJECTED;
    }
    // A negative sigma turns off the chi-squared part, so only the RMS test applies.
    if (sigma < 0) return GATE_ACCEPTED;
    // Each block's residual is chi-squared distributed with its own row
    // count, so each block is tested against its own quantile.
    for (Eigen::Index start = 0; start < m; start += maxRows) {
        // With m = 70 and maxRows = 30 the blocks have 30, 30 and 10 rows. RMS is off (-1) per
        // block because it was already tested above.
        const Eigen::Index rows = std::min(maxRows, m - start);
        const GateResult result = ekf.isotropicChiSquaredTest(
            H.middleRows(start, rows), predicted.segment(start, rows), measured.segment(start, rows), sigma, -1);
        if (result != GATE_ACCEPTED) return result;
    }
    return GATE_ACCEPTED;
}

const char* toString(VpsResult result) {
    switch (result) {
        case VPS_APPLIED: return "APPLIED";
        case VPS_NOTHING_APPLIED: return "NOTHING_APPLIED";
        case VPS_NO_MATCHING_FRAME: return "NO_MATCHING_FRAME";
        case VPS_NO_CAMERA: return "NO_CAMERA";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

VisualUpdate::~VisualUpdate() = default;

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters& parameters) {
    checkParameters(parameters);
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

// dynamicThreshold_ stays null unless the dynamic threshold is enabled, and then the fixed test
// deviation is used. generator_ shares the seed with the sampler's own generator but draws
// independently.
VisualUpdateImplementation::VisualUpdateImplementation(const Parameters& parameters)
    : parameters_(parameters),
      geometry_(parameters),
      sampler_(TrackSampler::build(parameters)),
      dynamicThreshold_(parameters.odometry.dynamicVisualUpdateThreshold
              ? tracker::DynamicThreshold::buildForVisualUpdate(parameters.odometry)
              : nullptr),
      generator_(static_cast<std::uint32_t>(parameters.odometry.randomSeed)),
      statistics_(kCategoryCount, parameters.odometry.visualUpdateStatistics),
      track_{{}, coordinates_, velocities_, cameraPoses_} {}

// Uses the shared buffers observations_, coordinates_, velocities_ and cameraPoses_. It therefore
// has to run before the selection that measureTrack uses, which refills them.
bool VisualUpdateImplementation::isFarStereo(
    const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames, std::int32_t trackId) {
    const ParametersOdometry& p = parameters_.odometry;
    int count = 0;
    const ObservationSelection selection =
        trackStore.selectObservations(trackId, observations_, p.visualObservationSelection, generator_, true, count);
    // A track without a stereo selection, or with fewer selected frames than minVisualTrackLength,
    // counts as not far.
    if (selection != SELECTION_STEREO || count < p.minVisualTrackLength) return false;
    trackStore.gatherObservationPoints(trackId, observations_, coordinates_, velocities_, measured_);
    if (!computeObservationCameraPoses(ekf, frames, observations_, cameraPoses_)) return false;
    track_.observations = observations_;
    track_.selection = SELECTION_STEREO;
    track_.useStereoGeometry = trackStore.copyStereoData(trackId, observations_, cameraPoses_);
    // Only the point is needed, so no Jacobians or time shift are estimated.
    track_.computeJacobians = false;
    track_.estimateTimeShift = false;
    geometry_.compute(track_, geometryResult_);
    // A NaN distance is not far: the track stays stereo and its own geometry
    // decides.
    return (geometryResult_.point - cameraPoses_[0].centre).norm() > static_cast<double>(p.maxStereoDistance);
}

void VisualUpdateImplementation::refreshInverseDepth(const EKF& ekf, TrackStore& trackStore,
    const std::vector<const tracker::Frame*>& frames, std::int32_t trackId, const Eigen::Vector3d& point) {
    const ParametersOdometry& p = parameters_.odometry;
    TrackObservation& newest = trackStore.observationsAt(0).at(trackId);
    // An observation with both camera indices set is stereo and is left alone. Only a mono newest
    // observation gets an inverse depth from the point.
    if (newest.cameraIndex[0] >= 0 && newest.cameraIndex[1] >= 0) return;
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    computeObservationCameraPose(ekf, frames, observations_.at(0), centre, rotation);
    // The point expressed in the newest selected observation's camera frame.
    const Eigen::Vector3d c = rotation * (point - centre);
    const double d2 = c.squaredNorm();
    // A point at or behind the camera has no inverse depth to store.
    if (p.minVisualPointDistance * p.minVisualPointDistance < d2 &&
        d2 < p.maxVisualPointDistance * p.maxVisualPointDistance && c.z() > 0) {
        // Stored as normalised image coordinates plus inverse depth: c = (1, 2, 4) gives (0.25,
        // 0.5, 0.25).
        newest.stereoPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1 / c.z());
    }
}

void VisualUpdateImplementation::trackUpdate(
    EKF& ekf, TrackStore& trackStore, const TrackUpdateRequest& request, VisualUpdateSummary& summary) {
    using util::GlobalTiming;
    using util::ScopedCpuTiming;
    // Each track passes through select, measure, gate, apply and record in turn. The first step
    // that fails ends that track's path, and the loop can stop early on a limit.
    summary.reset();
    {
        const ScopedCpuTiming timing(GlobalTiming::EXTRA_OVERLAPPING, "track order");
        beginTrackUpdate(ekf, trackStore, request);
    }
    TrackWork work;
    for (std::uint64_t featureIndex : order_) {
        statistics_.visit();
        // Reset per track so that no slot, map index or result of the previous track carries over.
        work = TrackWork();
        work.featureIndex = featureIndex;
        work.feature = &request.features.at(static_cast<std::size_t>(featureIndex));
        work.id = work.feature->id;
        if (!selectTrack(ekf, trackStore, work)) continue;
        {
            const ScopedCpuTiming timing(GlobalTiming::EXTRA_OVERLAPPING, "track geometry");
            measureTrack(ekf, trackStore, work, summary);
        }
        bool accepted = false;
        {
            const ScopedCpuTiming timing(GlobalTiming::EXTRA_OVERLAPPING, "gate");
            accepted = gateTrack(ekf, work);
        }
        if (accepted) {
            const ScopedCpuTiming timing(GlobalTiming::EXTRA_OVERLAPPING, "filter update");
            applyTrack(ekf, trackStore, work, summary);
        }
        recordTrack(work, summary);
        // The limit is checked after recording, so the track that reaches it is counted and
        // visualised but not added to summary.points.
        if (trackLimitReached(summary)) break;
        const bool hasPoint = work.geometryStatus == GEOMETRY_SUCCESS || work.geometryStatus == GEOMETRY_KNOWN_POINT;
        // A gate-rejected track with a successful geometry is still reported here, with kind
        // REJECTED.
        if (work.feature->cameraIndex[0] == 0 && hasPoint) summary.points.push_back(work.report);
    }
    const ScopedCpuTiming timing(GlobalTiming::EXTRA_OVERLAPPING, "filter update");
    // Runs also after an early break, so any batched rows are always applied.
    endTrackUpdate(ekf, summary);
}

void VisualUpdateImplementation::beginTrackUpdate(EKF& ekf, TrackStore& trackStore, const TrackUpdateRequest& request) {
    const ParametersOdometry& p = parameters_.odometry;
    pointSlotMap_.clear();
    const std::vector<std::int32_t>& slots = trackStore.pointSlots();
    for (std::size_t k = 0; k < slots.size(); ++k) {
        // Maps track id to filter point slot; -1 marks a free slot.
        if (slots[k] != -1) pointSlotMap_[slots[k]] = static_cast<int>(k);
    }
    // The sampler may drop candidates, so order_ can end up shorter than request.candidates.
    order_.assign(request.candidates.begin(), request.candidates.end());
    sampler_->computeVisualUpdateTrackOrder(ekf, trackStore, request.features, request.trackToMapPoint, pointSlotMap_,
        request.samplingReference, generator_, order_);

    const tracker::Frame* scaleFrame = firstFrameWithCamera(request.frames);
    if (!scaleFrame) util::throwError("No frames to compute visual scaling factor.");
    // Thresholds given in pixels become normalised image units. A focal length of 500 and an RMS
    // threshold of 2 px give 0.004.
    const double scale = 1.0 / scaleFrame->camera->getFocalLength();
    frame_ = TrackUpdateFrame();
    frame_.request = &request;
    frame_.rmsGate = scale * p.visualUpdateRmsThreshold;
    frame_.testDeviation =
        scale * (dynamicThreshold_ ? static_cast<double>(dynamicThreshold_->value()) : p.visualUpdateNoiseStd);
    frame_.updateDeviation = scale * p.visualUpdateStd;
    frame_.stateSize = ekf.stateSize();
    // Batching is off only for a key frame when batchKeyFrameVisualUpdates is false.
    frame_.batching = !(request.isKeyFrame && !p.batchKeyFrameVisualUpdates);
    frame_.useMapPoints = parameters_.slam.useSlamInOdometry && parameters_.slam.slamFeedbackMode == 3;
    if (frame_.batching) {
        // Rounded to the nearest row: state size 200 with ratio 0.5 gives 100 rows.
        const Eigen::Index height =
            static_cast<Eigen::Index>(static_cast<double>(frame_.stateSize) * p.visualUpdateBatchRatio + 0.5);
        batch_.begin(height, frame_.stateSize, frame_.updateDeviation);
    }
}

bool VisualUpdateImplementation::selectTrack(EKF& ekf, TrackStore& trackStore, TrackWork& work) {
    const ParametersOdometry& p = parameters_.odometry;
    const TrackUpdateRequest& request = *frame_.request;
    const tracker::Feature& feature = *work.feature;
    const auto slot = pointSlotMap_.find(work.id);
    if (slot != pointSlotMap_.end()) work.slot = slot->second;
    if (frame_.useMapPoints) {
        const auto it = request.trackToMapPoint.find(work.id);
        // Map points count only when SLAM feeds odometry in feedback mode 3.
        if (it != request.trackToMapPoint.end()) work.mapIndex = it->second;
    }
    work.knownPoint = work.slot != -1 || work.mapIndex != -1;

    work.stereo = parameters_.tracker.useStereo;
    // Only a track valid in both cameras is tested for distance; a far one is treated as mono for
    // the rest of this frame.
    if (p.limitStereoDistance && work.stereo && tracker::Feature::isValid(feature.status[0]) &&
        tracker::Feature::isValid(feature.status[1]) && isFarStereo(ekf, trackStore, request.frames, work.id)) {
        work.stereo = false;
    }
    // Overwrites observations_, which measureTrack reads next.
    work.selection = trackStore.selectObservations(
        work.id, observations_, p.visualObservationSelection, generator_, work.stereo, work.selectedFrames);
    // Tracks with a known point, and all tracks under sampling method 2, skip the length check.
    if (!work.knownPoint && p.trackSamplingMethod != 2 && work.selectedFrames < p.minVisualTrackLength) {
        statistics_.countSkip(TRACK_TOO_SHORT);
        return false;
    }
    // On non-key frames only tracks with a known point are updated. Skipping them here is not
    // counted in the statistics.
    if (!request.isKeyFrame && !work.knownPoint) return false;
    if (p.skipRejectedTracks && rejectedTracks_.count(work.id)) {
        statistics_.countSkip(TRACK_SKIPPED_REJECTED);
        return false;
    }
    return true;
}

void VisualUpdateImplementation::measureTrack(
    EKF& ekf, TrackStore& trackStore, TrackWork& work, VisualUpdateSummary& summary) {
    const ParametersOdometry& p = parameters_.odometry;
    const TrackUpdateRequest& request = *frame_.request;
    // Fills coordinates_, velocities_ and measured_ for the observations just selected.
    trackStore.gatherObservationPoints(work.id, observations_, coordinates_, velocities_, measured_);
    // A missing frame (allowMissingFrames) leaves an observation without a
    // camera pose: the track's geometry fails for this frame. Nothing is
    // measured, reported or counted, and the track is no outlier: the next
    // frame tries it again.
    if (!computeObservationCameraPoses(ekf, request.frames, observations_, cameraPoses_)) {
        work.geometryStatus = GEOMETRY_MISSING_FRAME;
        // The prediction is given the measurement's length, so recordTrack reads vectors of
        // matching size.
        predicted_.setZero(measured_.size());
        return;
    }
    // copyStereoData runs only for a stereo track with useStereoTrackGeometry on.
    const bool useStereoGeometry = work.stereo && p.useStereoTrackGeometry &&
        (trackStore.copyStereoData(work.id, observations_, cameraPoses_) || parameters_.tracker.stereoPairTracks);

    work.report.trackId = work.id;
    work.report.pixel[0] = work.feature->pixel[0].x;
    work.report.pixel[1] = work.feature->pixel[0].y;
    int pointStateIndex = -1;
    if (work.knownPoint) {
        if (work.slot != -1) {
            // A filter point joins the Jacobian through its state index. A map point has no index
            // and enters the rows as fixed.
            geometryResult_.point = ekf.point(work.slot);
            work.report.kind = VisualUpdatePoint::FILTER_POINT;
            pointStateIndex = ekf.pointIndex(work.slot);
        } else {
            geometryResult_.point = request.mapPoints.at(static_cast<std::size_t>(work.mapIndex)).position;
            work.report.kind = VisualUpdatePoint::MAP_POINT;
        }
        geometryResult_.positionJacobians.clear();
        geometryResult_.orientationJacobians.clear();
        geometryResult_.timeShiftJacobian.setZero();
        work.geometryStatus = GEOMETRY_KNOWN_POINT;
    } else {
        work.report.kind = VisualUpdatePoint::TRIANGULATED;
        track_.observations = observations_;
        track_.selection = work.selection;
        track_.useStereoGeometry = useStereoGeometry;
        track_.computeJacobians = true;
        track_.estimateTimeShift = p.estimateTimeShift;
        work.geometryStatus = geometry_.compute(track_, geometryResult_);
        // Distance from the newest selected camera centre.
        const double distance = (geometryResult_.point - cameraPoses_[0].centre).norm();
        // Written so that a NaN distance fails.
        if (!(distance >= p.minVisualPointDistance && distance <= p.maxVisualPointDistance)) {
            work.geometryStatus = GEOMETRY_OUT_OF_RANGE;
        }
        if (work.geometryStatus != GEOMETRY_SUCCESS) {
            geometryResult_.positionJacobians.clear();
            geometryResult_.orientationJacobians.clear();
        }
        // Counts every triangulation attempt, failed or not, toward maxTriangulatedVisualTracks.
        ++frame_.triangulated;
    }
    // Tracks that stopped on a missing frame are not counted as attempted.
    ++summary.attempted;
    work.report.position = geometryResult_.point;

    const ProjectionRowsRequest rows{geometryResult_, velocities_, cameraPoses_, observations_, frame_.stateSize,
        !frame_.batching, pointStateIndex, p.estimateTimeShift};
    work.rowsResult = buildProjectionRows(rows, jacobian_, predicted_, ekf.stateIndex(), &factors_);
}

bool VisualUpdateImplementation::gateTrack(EKF& ekf, TrackWork& work) {
    const ParametersOdometry& p = parameters_.odometry;
    // A known point passes with GEOMETRY_KNOWN_POINT, while a triangulated track needs
    // GEOMETRY_SUCCESS.
    if (work.rowsResult != ROWS_BUILT || (!work.knownPoint && work.geometryStatus != GEOMETRY_SUCCESS)) {
        work.failed = true;
        return false;
    }
    work.testResult =
        isotropicGate(ekf, jacobian_, predicted_, measured_, frame_.testDeviation, frame_.rmsGate, &factors_);
    if (work.testResult != GATE_ACCEPTED) {
        work.report.kind = VisualUpdatePoint::REJECTED;
        // Every rejection loosens both gates for the rest of this frame: a growth of 1.2 after two
        // rejections gives 1.44 times the start. beginTrackUpdate resets both on the next frame.
        frame_.testDeviation *= p.visualUpdateRejectionGrowth;
        frame_.rmsGate *= p.visualUpdateRejectionGrowth;
        work.failed = true;
        return false;
    }
    work.accepted = true;
    return true;
}

void VisualUpdateImplementation::applyTrack(
    EKF& ekf, TrackStore& trackStore, TrackWork& work, VisualUpdateSummary& summary) {
    const ParametersOdometry& p = parameters_.odometry;
    const TrackUpdateRequest& request = *frame_.request;
    int newSlot = -1;
    if (!work.knownPoint && request.isTracking && work.selectedFrames >= p.minVisualTrackLength &&
        parameters_.slam.slamFeedbackMode != 4 && work.feature->cameraIndex[0] == 0 &&
        (newSlot = trackStore.assignPointSlot(work.id)) >= 0) {
        ekf.resetPoint(newSlot, geometryResult_.point);
    } else if (frame_.batching) {
        // The batch may flush first and carry predicted_ to the updated state.
        batch_.add(ekf, jacobian_, predicted_, measured_);
    } else {
        ekf.isotropicUpdate(jacobian_, predicted_, measured_, frame_.updateDeviation);
    }
    // Counts slot assignments too, so they also count toward maxSuccessfulVisualUpdates.
    ++summary.updated;
    trackStore.setObservationsUsed(work.id, observations_, p.visualObservationSelection);
    // Only triangulated tracks are listed as new track features.
    if (!work.knownPoint) summary.newTrackFeatures.push_back(work.featureIndex);
    refreshInverseDepth(ekf, trackStore, request.frames, work.id, geometryResult_.point);
}

void VisualUpdateImplementation::recordTrack(const TrackWork& work, VisualUpdateSummary& summary) {
    const bool addedToRejected =
        parameters_.odometry.skipRejectedTracks && work.failed && work.geometryStatus != GEOMETRY_MISSING_FRAME;
    if (addedToRejected) {
        rejectedTracks_.insert(work.id);
        summary.rejectedTrackIds.push_back(work.id);
    }
    if (FrameVisualization* visualization = frame_.request->visualization) {
        visualization->tracks.emplace_back();
        FrameVisualization::TrackRecord& record = visualization->tracks.back();
        record.rowResult = work.rowsResult;
        record.geometryStatus = work.geometryStatus;
        record.selection = work.selection;
        record.testPassed = work.testResult == GATE_ACCEPTED;
        record.rejected = addedToRejected;
        record.cameraIndex[0] = work.feature->cameraIndex[0];
        record.cameraIndex[1] = work.feature->cameraIndex[1];
        fillTrackVisualization(
            record, observations_, measured_, predicted_, frame_.request->frames, work.feature->cameraIndex[0]);
    }
    statistics_.classify(work.geometryStatus, work.rowsResult, work.testResult, work.accepted);
}

bool VisualUpdateImplementation::trackLimitReached(const VisualUpdateSummary& summary) const {
    const ParametersOdometry& p = parameters_.odometry;
    // A limit of 0 or less is off.
    return (p.maxSuccessfulVisualUpdates > 0 && summary.updated >= p.maxSuccessfulVisualUpdates) ||
        (p.maxTriangulatedVisualTracks > 0 && frame_.triangulated >= p.maxTriangulatedVisualTracks);
}

void VisualUpdateImplementation::endTrackUpdate(EKF& ekf, const VisualUpdateSummary& summary) {
    // Held rows are applied before the threshold update and the covariance symmetrisation.
    if (frame_.batching) batch_.flush(ekf);
    if (dynamicThreshold_ && summary.attempted >= 1) {
        // The dynamic threshold is fed the number of attempted tracks that were not applied.
        // Frames with no attempt leave it unchanged.
        dynamicThreshold_->update(static_cast<float>(summary.attempted - summary.updated));
    }
    // Past 1000 ids the set is emptied at once, so every earlier rejected track becomes eligible
    // again.
    if (rejectedTracks_.size() > 1000) rejectedTracks_.clear();
    ekf.symmetrizeCovariance();
    statistics_.endFrame();
    // The request lives only for this call, so its pointer is not kept.
    frame_.request = nullptr;
}

}  // namespace odometry
