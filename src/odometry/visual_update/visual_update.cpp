// Construction of the visual update and the track update: tracks of the
// newest frame set, in the track sampler's order, triangulated (or measured
// against a known point), linearised against the pose trail, gated and
// applied one by one or in batches.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "odometry/visual_update/visual_update_implementation.hpp"
#include "tracker/camera.hpp"
#include "util/chi_squared.hpp"

namespace odometry {
namespace {

constexpr int kCategoryCount = 9;

void refuse(const std::string& key, const std::string& message) {
    throw std::invalid_argument("Invalid parameter " + key + ": " + message);
}

void checkParameters(const Parameters& parameters) {
    const ParametersOdometry& p = parameters.odometry;
    if (parameters.slam.maxSlamPointUpdates < 1) refuse("maxSlamPointUpdates", "must be at least 1");
    if (p.trackSamplingMethod < 0 || p.trackSamplingMethod > 3) refuse("trackSamplingMethod", "must be 0, 1, 2 or 3");
    if (p.visualObservationSelection < 0 || p.visualObservationSelection > 2)
        refuse("visualObservationSelection", "must be 0, 1 or 2");
    if (p.vpsNominalPointCount < 1) refuse("vpsNominalPointCount", "must be at least 1");
    if (!(p.visualUpdateBatchRatio >= 0) || !std::isfinite(p.visualUpdateBatchRatio))
        refuse("visualUpdateBatchRatio", "must be a finite value of at least 0");
}

}  // namespace

int isotropicGate(EKF& ekf, const EKF::MatrixRef& H, const EKF::VectorRef& predicted, const EKF::VectorRef& measured,
    double sigma, double maxRms) {
    // The largest row count of the filter's quantile table, kept even so that
    // a block never splits an observation's two rows.
    const Eigen::Index maxRows = static_cast<Eigen::Index>(util::chiSquared95.size() - 1) & ~Eigen::Index(1);
    const Eigen::Index m = H.rows();
    if (m <= maxRows) return ekf.isotropicChiSquaredTest(H, predicted, measured, sigma, maxRms);
    if (predicted.size() != m || measured.size() != m)
        util::throwError("Isotropic gate: H has %d rows, the measurements %d and %d values.", static_cast<int>(m),
            static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
    if (maxRms >= 0) {
        const double rms = std::sqrt((measured - predicted).squaredNorm() / static_cast<double>(m));
        if (!(rms <= maxRms)) return 2;
    }
    if (sigma < 0) return 0;
    // Each block's residual is chi-squared distributed with its own row
    // count, so each block is tested against its own quantile.
    for (Eigen::Index start = 0; start < m; start += maxRows) {
        const Eigen::Index rows = std::min(maxRows, m - start);
        const int result = ekf.isotropicChiSquaredTest(
            H.middleRows(start, rows), predicted.segment(start, rows), measured.segment(start, rows), sigma, -1);
        if (result != 0) return result;
    }
    return 0;
}

VisualUpdate::~VisualUpdate() = default;

std::unique_ptr<VisualUpdate> VisualUpdate::build(const Parameters& parameters) {
    checkParameters(parameters);
    return std::make_unique<VisualUpdateImplementation>(parameters);
}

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

void VisualUpdateImplementation::applyBatch(EKF& ekf, double deviation) {
    if (batchRows_ == 0) return;
    ekf.isotropicUpdate(batchJacobian_.topRows(batchRows_), batchPredicted_.head(batchRows_),
        batchMeasured_.head(batchRows_), deviation);
    batchRows_ = 0;
}

bool VisualUpdateImplementation::isFarStereo(
    const EKF& ekf, TrackStore& trackStore, const std::vector<const tracker::Frame*>& frames, std::int32_t trackId) {
    const ParametersOdometry& p = parameters_.odometry;
    int count = 0;
    const int selection =
        trackStore.selectObservations(trackId, observations_, p.visualObservationSelection, generator_, true, count);
    if (selection != 1 || count < p.minVisualTrackLength) return false;
    trackStore.gatherObservationPoints(trackId, observations_, coordinates_, velocities_, measured_);
    if (!computeObservationCameraPoses(ekf, frames, observations_, cameraPoses_)) return false;
    track_.observations = observations_;
    track_.selection = 1;
    track_.useStereoGeometry = trackStore.copyStereoData(trackId, observations_, cameraPoses_);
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
    if (newest.cameraIndex[0] >= 0 && newest.cameraIndex[1] >= 0) return;
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    computeObservationCameraPose(ekf, frames, observations_.at(0), centre, rotation);
    const Eigen::Vector3d c = rotation * (point - centre);
    const double d2 = c.squaredNorm();
    // A point at or behind the camera has no inverse depth to store.
    if (p.minVisualPointDistance * p.minVisualPointDistance < d2 &&
        d2 < p.maxVisualPointDistance * p.maxVisualPointDistance && c.z() > 0) {
        newest.stereoPoint = Eigen::Vector3d(c.x() / c.z(), c.y() / c.z(), 1 / c.z());
    }
}

void VisualUpdateImplementation::trackUpdate(EKF& ekf, TrackStore& trackStore,
    const std::vector<const tracker::Frame*>& frames, const std::vector<tracker::Feature>& features,
    const std::vector<SlamMapPoint>& mapPoints, const std::unordered_map<int, int>& trackToMapPoint,
    std::vector<VisualUpdatePoint>& points, bool isKeyFrame, bool isTracking,
    const util::Optional<double>& samplingReference, const std::vector<std::uint64_t>& candidates,
    VisualUpdateSummary& summary, FrameVisualization* visualization) {
    const ParametersOdometry& p = parameters_.odometry;
    const ParametersSlam& slamParameters = parameters_.slam;
    points.clear();

    pointSlotMap_.clear();
    const std::vector<std::int32_t>& slots = trackStore.pointSlots();
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k] != -1) pointSlotMap_[slots[k]] = static_cast<int>(k);
    }

    order_.assign(candidates.begin(), candidates.end());
    sampler_->computeVisualUpdateTrackOrder(
        ekf, trackStore, features, trackToMapPoint, pointSlotMap_, samplingReference, generator_, order_);

    const tracker::Frame* scaleFrame = firstFrameWithCamera(frames);
    if (!scaleFrame) util::throwError("No frames to compute visual scaling factor.");
    const double scale = 1.0 / scaleFrame->camera->getFocalLength();
    double rmsGate = scale * p.visualUpdateRmsThreshold;
    double testDeviation =
        scale * (dynamicThreshold_ ? static_cast<double>(dynamicThreshold_->value()) : p.visualUpdateNoiseStd);
    const double updateDeviation = scale * p.visualUpdateStd;

    const int stateSize = ekf.stateSize();
    const Eigen::Index batchHeight =
        static_cast<Eigen::Index>(static_cast<double>(stateSize) * p.visualUpdateBatchRatio + 0.5);
    const bool batching = !(isKeyFrame && !p.batchKeyFrameVisualUpdates);
    if (batching) {
        if (batchJacobian_.rows() != batchHeight || batchJacobian_.cols() != stateSize) {
            batchJacobian_.resize(batchHeight, stateSize);
        }
        batchJacobian_.setZero();
        batchPredicted_.setZero(batchHeight);
        batchMeasured_.setZero(batchHeight);
        batchRows_ = 0;
    }

    const bool useMapPoints = slamParameters.useSlamInOdometry && slamParameters.slamFeedbackMode == 3;
    const int selectionMode = p.visualObservationSelection;
    int triangulated = 0;

    for (std::uint64_t featureIndex : order_) {
        statistics_.visit();
        const tracker::Feature& feature = features.at(static_cast<std::size_t>(featureIndex));
        const std::int32_t id = feature.id;

        const auto slot = pointSlotMap_.find(id);
        const bool inSlot = slot != pointSlotMap_.end();
        int mapIndex = -1;
        if (useMapPoints) {
            const auto it = trackToMapPoint.find(id);
            if (it != trackToMapPoint.end()) mapIndex = it->second;
        }
        const bool knownPoint = inSlot || mapIndex != -1;

        bool stereo = parameters_.tracker.useStereo;
        if (p.limitStereoDistance && stereo && tracker::Feature::isValid(feature.status[0]) &&
            tracker::Feature::isValid(feature.status[1]) && isFarStereo(ekf, trackStore, frames, id)) {
            stereo = false;
        }

        int selectedFrames = 0;
        const int selection =
            trackStore.selectObservations(id, observations_, selectionMode, generator_, stereo, selectedFrames);
        if (!knownPoint && p.trackSamplingMethod != 2 && selectedFrames < p.minVisualTrackLength) {
            statistics_.countSkip(TRACK_TOO_SHORT);
            continue;
        }
        if (!isKeyFrame && !knownPoint) continue;
        if (p.skipRejectedTracks && rejectedTracks_.count(id)) {
            statistics_.countSkip(TRACK_SKIPPED_REJECTED);
            continue;
        }

        trackStore.gatherObservationPoints(id, observations_, coordinates_, velocities_, measured_);
        // A missing frame (allowMissingFrames) leaves an observation without
        // a camera pose: the track cannot be linearised.
        const bool posesComplete = computeObservationCameraPoses(ekf, frames, observations_, cameraPoses_);
        const bool useStereoGeometry = posesComplete && stereo && p.useStereoTrackGeometry &&
            (trackStore.copyStereoData(id, observations_, cameraPoses_) || parameters_.tracker.stereoPairTracks);

        VisualUpdatePoint report;
        report.trackId = id;
        report.pixel[0] = feature.pixel[0].x;
        report.pixel[1] = feature.pixel[0].y;

        int pointStateIndex = -1;
        std::uint8_t geometryStatus = GEOMETRY_SUCCESS;
        if (knownPoint) {
            if (inSlot) {
                geometryResult_.point = ekf.point(slot->second);
                report.kind = VisualUpdatePoint::FILTER_POINT;
                pointStateIndex = ekf.pointIndex(slot->second);
            } else {
                geometryResult_.point = mapPoints.at(static_cast<std::size_t>(mapIndex)).position;
                report.kind = VisualUpdatePoint::MAP_POINT;
            }
            geometryResult_.positionJacobians.clear();
            geometryResult_.orientationJacobians.clear();
            geometryResult_.timeShiftJacobian.setZero();
            geometryStatus = GEOMETRY_KNOWN_POINT;
        } else {
            report.kind = VisualUpdatePoint::TRIANGULATED;
            if (posesComplete) {
                track_.observations = observations_;
                track_.selection = selection;
                track_.useStereoGeometry = useStereoGeometry;
                track_.computeJacobians = true;
                track_.estimateTimeShift = p.estimateTimeShift;
                geometryStatus = geometry_.compute(track_, geometryResult_);
                const double distance = (geometryResult_.point - cameraPoses_[0].centre).norm();
                // Written so that a NaN distance fails.
                if (!(distance >= p.minVisualPointDistance && distance <= p.maxVisualPointDistance)) {
                    geometryStatus = GEOMETRY_OUT_OF_RANGE;
                }
                if (geometryStatus != GEOMETRY_SUCCESS) {
                    geometryResult_.positionJacobians.clear();
                    geometryResult_.orientationJacobians.clear();
                }
                ++triangulated;
            }
        }
        ++summary.attempted;
        report.position = geometryResult_.point;

        int rowsResult = 1;
        if (posesComplete) {
            const ProjectionRowsRequest request{geometryResult_, velocities_, cameraPoses_, observations_, stateSize,
                !batching, pointStateIndex, p.estimateTimeShift};
            rowsResult = buildProjectionRows(request, jacobian_, predicted_, ekf.stateIndex());
        } else {
            predicted_.setZero(measured_.size());
        }

        int testResult = 1;
        bool accepted = false;
        bool failed = false;
        if (rowsResult != 0 || (!knownPoint && geometryStatus != GEOMETRY_SUCCESS)) {
            failed = true;
        } else {
            testResult = isotropicGate(ekf, jacobian_, predicted_, measured_, testDeviation, rmsGate);
            if (testResult != 0) {
                report.kind = VisualUpdatePoint::REJECTED;
                testDeviation *= p.visualUpdateRejectionGrowth;
                rmsGate *= p.visualUpdateRejectionGrowth;
                failed = true;
            } else {
                accepted = true;
                int newSlot = -1;
                if (!knownPoint && isTracking && selectedFrames >= p.minVisualTrackLength &&
                    slamParameters.slamFeedbackMode != 4 && feature.cameraIndex[0] == 0 &&
                    (newSlot = trackStore.assignPointSlot(id)) >= 0) {
                    ekf.resetPoint(newSlot, geometryResult_.point);
                } else if (batching) {
                    const Eigen::Index rows = jacobian_.rows();
                    if (batchRows_ + rows > batchHeight && batchRows_ > 0) {
                        // The track was linearised before the rows it pushes
                        // out are applied: its prediction is carried to the
                        // updated state, or the flushed correction would be
                        // applied a second time through its residual.
                        stateBeforeFlush_ = ekf.state();
                        applyBatch(ekf, updateDeviation);
                        predicted_.noalias() += jacobian_ * (ekf.state() - stateBeforeFlush_);
                    }
                    if (rows > batchHeight) {
                        // Taller than a whole batch: applied on its own.
                        ekf.isotropicUpdate(jacobian_, predicted_, measured_, updateDeviation);
                    } else {
                        batchJacobian_.middleRows(batchRows_, rows) = jacobian_;
                        batchPredicted_.segment(batchRows_, rows) = predicted_;
                        batchMeasured_.segment(batchRows_, rows) = measured_;
                        batchRows_ += rows;
                    }
                } else {
                    ekf.isotropicUpdate(jacobian_, predicted_, measured_, updateDeviation);
                }
                ++summary.updated;
                trackStore.setObservationsUsed(id, observations_, selectionMode);
                if (!knownPoint) summary.newTrackFeatures.push_back(featureIndex);
                refreshInverseDepth(ekf, trackStore, frames, id, geometryResult_.point);
            }
        }

        const bool addedToRejected = p.skipRejectedTracks && failed;
        if (addedToRejected) {
            rejectedTracks_.insert(id);
            summary.rejectedTrackIds.push_back(id);
        }

        if (visualization) {
            visualization->tracks.emplace_back();
            FrameVisualization::TrackRecord& record = visualization->tracks.back();
            record.rowResult = rowsResult;
            record.geometryStatus = geometryStatus;
            record.selection = selection;
            record.testPassed = testResult == 0;
            record.rejected = addedToRejected;
            record.cameraIndex[0] = feature.cameraIndex[0];
            record.cameraIndex[1] = feature.cameraIndex[1];
            fillTrackVisualization(record, observations_, measured_, predicted_, frames, feature.cameraIndex[0]);
        }

        statistics_.classify(geometryStatus, rowsResult, testResult, accepted);

        if ((p.maxSuccessfulVisualUpdates > 0 && summary.updated >= p.maxSuccessfulVisualUpdates) ||
            (p.maxTriangulatedVisualTracks > 0 && triangulated >= p.maxTriangulatedVisualTracks)) {
            break;
        }
        if (feature.cameraIndex[0] == 0 && (geometryStatus == GEOMETRY_SUCCESS || knownPoint)) {
            points.push_back(report);
        }
    }

    if (batching) applyBatch(ekf, updateDeviation);
    if (dynamicThreshold_ && summary.attempted >= 1) {
        dynamicThreshold_->update(static_cast<float>(summary.attempted - summary.updated));
    }
    if (rejectedTracks_.size() > 1000) rejectedTracks_.clear();
    ekf.symmetrizeCovariance();
    statistics_.endFrame();
}

}  // namespace odometry
