/*
 * Builds a least-squares problem from a map slice through a ProblemAdapter (Ceres or the own
 * solver). It then solves the problem (optimize), folds it into a marginalization prior over kept
 * key frames (marginalize), or evaluates it for debugging. Each of these first calls setProblem,
 * which clears the adapter and the residual records and rebuilds both from the map. The report
 * methods read the costs of the residual blocks recorded by the last setProblem, so they describe
 * that problem. The blocks are pointers into the map's own pose, point, IMU-state and
 * camera-parameter storage.
 */
#include "slam/map_optimizer/map_optimizer.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <stdexcept>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/map_optimizer/residual_builders.hpp"
#include "slam/optimization/ceres/ceres_problem_adapter.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/solver/own_problem_adapter.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Records = ProblemAdapter::ResidualBlock;

// Internal checks.
constexpr int kPriorVariableNotKeyFrame = 957;
constexpr int kKeptVariableNotKeyFrame = 1073;

// One pixel observation's residual block, kept for reportObservationOutliers. depthFlag makes the
// residual count as 3 rows instead of 2 there.
struct ObservationResidual {
    int keyFrameId = 0;
    int mapPointId = 0;
    int cameraId = 0;
    bool depthFlag = false;
    ResidualBlockId id = 0;
};

// One accepted landmark observation. It is recorded even when none of its corners got a residual,
// in which case ids is empty and the report calls it an inlier.
struct LandmarkResidual {
    int keyFrameId = 0;
    int landmarkId = 0;
    int cameraId = 0;
    std::vector<ResidualBlockId> ids;
};

// Only relative-pose odometry links are recorded; other link kinds get residuals but no validity
// report.
struct OdometryLinkResidual {
    int firstKeyFrameId = 0;
    int secondKeyFrameId = 0;
    ResidualBlockId id = 0;
};

}  // namespace

// With vioWindowMode the automatic choice is the own Schur adapter; otherwise it is Ceres.
bool automaticAdapterIsCeres(const odometry::Parameters& parameters) { return !parameters.slam.vioWindowMode; }

namespace {

// The adapter of a request and the type it reports (see the header).
std::unique_ptr<ProblemAdapter> makeProblemAdapter(
    const odometry::Parameters& parameters, int request, int& adapterType) {
    // The reported type ends as CERES_ADAPTER for Ceres, or as whatever the built own adapter
    // reports (1 or 2 mapped below). An own request passes its offset from OWN_SCHUR as the
    // variant, so OWN_SCHUR itself builds variant 0. Requests outside OWN_SCHUR..OWN_UNSUPPORTED
    // throw.
    adapterType = request;
    if (request == MapOptimizer::AUTOMATIC) {
        if (automaticAdapterIsCeres(parameters)) {
            request = MapOptimizer::CERES;
        } else {
            adapterType = request = MapOptimizer::OWN_SCHUR;
        }
    }
    if (request == MapOptimizer::CERES) {
        adapterType = MapOptimizer::CERES_ADAPTER;
        return optimization::CeresProblemAdapter::build(parameters);
    }
    if (request < MapOptimizer::OWN_SCHUR || request > MapOptimizer::OWN_UNSUPPORTED) {
        util::throwError("built without support %d", request);
    }
    std::unique_ptr<ProblemAdapter> adapter = aft::buildProblemAdapter(parameters, request - MapOptimizer::OWN_SCHUR);
    switch (aft::getProblemAdapterType(*adapter)) {
        case 1: adapterType = MapOptimizer::OWN_ADAPTER; break;
        case 2: adapterType = MapOptimizer::OWN_ADAPTER_TYPE_2; break;
        default: util::throwError("unexpected");
    }
    return adapter;
}

class MapOptimizerImpl final : public MapOptimizer {
public:
    MapOptimizerImpl(const odometry::Parameters& parameters, int adapterRequest)
        : parameters_(parameters.slam), noise_(parameters) {
        // Runs before the adapter is built, so an invalid configuration throws without creating
        // one.
        checkParameters();
        adapter_ = makeProblemAdapter(parameters, adapterRequest, adapterType_);
        warnAboutPriors();
    }
    // The caller's adapterType is taken as given and is not checked against the adapter.
    MapOptimizerImpl(const odometry::Parameters& parameters, std::unique_ptr<ProblemAdapter> adapter, int adapterType)
        : parameters_(parameters.slam), noise_(parameters), adapter_(std::move(adapter)), adapterType_(adapterType) {
        checkParameters();
        warnAboutPriors();
    }

    int optimize(Map& map, const MapSlice* slice) override;
    bool marginalize(Map& map, const MapSlice* slice, const std::vector<VariableId>& kept, float damping,
        MarginalizationPrior* out) override;
    void reportObservationOutliers(const Map& map, const ObservationReport& report) override;
    void reportOdometryLinkValidity(const Map& map, const OdometryLinkReport& report) override;
    void reportLandmarkOutliers(const Map& map, const LandmarkReport& report) override;
    void reportDebugObservations(const Map&, const DebugObservationReport&) override {}
    void reserved(int, int, int) override { adapter_->reserved(); }
    // Rebuilds the problem exactly as optimize does but does not solve it, so the map values stay
    // as they are.
    double debugEvaluate(Map& map, const MapSlice* slice, Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
        Eigen::MatrixXd* hessian, Eigen::VectorXd* negativeGradient) override {
        setProblem(map, slice, nullptr);
        return adapter_->debugEvaluate(jacobian, residuals, hessian, negativeGradient);
    }
    int problemAdapterType() const override { return adapterType_; }
    int lastSolveIterations() const override { return adapter_->lastSolveIterations(); }

private:
    void checkParameters() const {
        if (parameters_.optimizeCameraIntrinsics && !parameters_.intrinsicsBlocksEnabled) {
            throw std::invalid_argument(
                "intrinsicsBlocksEnabled must be on with optimizeCameraIntrinsics: the intrinsics would take their "
                "prior without being variables");
        }
    }
    // The condition is the negation of the one under which addConstraintResiduals applies
    // POSE_PRIOR constraints.
    void warnAboutPriors() const {
        if (parameters_.useVioAbsolutePrior && (parameters_.useAbsolutePosePrior || parameters_.useLandmarks)) {
            util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks");
        }
    }

    // What setProblem derives from the slice and the map.
    struct Switches {
        // True when absolute pose priors are used. In window or back-end mode this also requires
        // the map to be aligned: for example, useAbsolutePosePrior with vioWindowMode on an
        // unaligned map gives false.
        bool absolutePriorOn = false;
        bool anyImu = false;
        // Holds the reference key frame's orientation through constant blocks rather than a
        // gauge-fix residual. This is possible only when the slice has IMU key frames.
        bool holdReferenceOrientation = false;
        bool marginalizationPrior = false;
        // Stays zero unless the map has at least two cameras.
        Eigen::Matrix3f depthWeight = Eigen::Matrix3f::Zero();
    };

    void setProblem(Map& map, const MapSlice* givenSlice, const absl::flat_hash_set<int>* kept);
    Switches switchesOf(const Map& map) const;
    // Either prior already constrains the reference key frame's orientation. It therefore replaces
    // the orientation hold, and the gauge fix is added instead.
    bool hasPoseOrImuPrior(const Map& map, int keyFrameId) const {
        return map.findConstraint(keyFrameId, KeyFrameConstraint::POSE_PRIOR) != nullptr ||
            map.findConstraint(keyFrameId, KeyFrameConstraint::IMU_STATE_PRIOR) != nullptr;
    }
    // Answers for the problem built by the last setProblem.
    bool contains(VariableId::Kind kind, int id) const { return problemVariables_.contains(VariableId{kind, id}); }
    bool variableCamera(int cameraId) const {
        return parameters_.optimizeCameraIntrinsics && !slice_.isFixed(VariableId{VariableId::CAMERA, cameraId});
    }
    // The camera's projection for a variable camera: required when its model
    // has intrinsics, null for a model without (or no model).
    const optimization::CameraProjection* projectionOf(const Map& map, int cameraId) const;

    // Parameter blocks (step 1 of the header).
    void addKeyFrameBlocks(Map& map, int id, bool fixed, const Switches& s, const absl::flat_hash_set<int>* kept);
    void addCameraBlocks(Map& map, int id, bool fixed);
    // Residuals (steps 2 to 4).
    void addCameraResiduals(Map& map, int id, bool fixed);
    void addKeyFrameResiduals(Map& map, int id, const Switches& s);
    void addLandmarkResiduals(Map& map, KeyFrame& keyFrame, const Switches& s);
    void addConstraintResiduals(Map& map, KeyFrame& keyFrame, const Switches& s);
    void addMarginalizationPrior(Map& map);
    void addMapPointObservations(Map& map, int mapPointId, const Switches& s);
    ObservationInput observationInput(const Map& map, const KeyFrameImageInfo* rs, double* point, int cameraId,
        const Eigen::Vector2f& pixel, bool depthFlag, float depth, const Switches& s) const;
    void appendKeyFrameBlocks(Map& map, int keyFrameId, std::vector<double*>& blocks);

    // This is a reference into the caller's parameters, which must outlive the optimizer.
    const odometry::ParametersSlam& parameters_;
    optimization::NoiseParameters noise_;
    std::unique_ptr<ProblemAdapter> adapter_;
    int adapterType_ = 0;
    MapSlice slice_;
    // Filled by setProblem from the slice; residuals and the prior test membership here before
    // referring to a key frame's blocks.
    absl::flat_hash_set<VariableId> problemVariables_;
    MarginalizationPrior priorCopy_;
    // Scratch list shared by addMarginalizationPrior and marginalize; each one clears it before
    // use.
    std::vector<double*> priorBlocks_;
    absl::flat_hash_set<int> keptKeyFrames_;
    // These three lists are filled during setProblem and read by the report methods. An id of 0
    // from the adapter is never stored.
    std::vector<ObservationResidual> observationResiduals_;
    std::vector<LandmarkResidual> landmarkResiduals_;
    std::vector<OdometryLinkResidual> odometryLinkResiduals_;
    // A node map keeps each projection's address fixed while more cameras are added, so the
    // pointers projectionOf hands out stay valid.
    absl::node_hash_map<int, CameraModelProjection> cameraProjections_;
    std::vector<int> observers_;  // scratch
};

MapOptimizerImpl::Switches MapOptimizerImpl::switchesOf(const Map& map) const {
    Switches s;
    s.absolutePriorOn = parameters_.useAbsolutePosePrior &&
        (!(parameters_.vioWindowMode || parameters_.aftBackEndEnabled) || map.isAligned());
    for (const VariableId& v : slice_.variables) {
        if (v.kind == VariableId::KEY_FRAME && map.hasImuState(v.id)) {
            s.anyImu = true;
            break;
        }
    }
    s.holdReferenceOrientation = slice_.fixReferenceOrientation && s.anyImu;
    s.marginalizationPrior = map.hasMarginalizationPrior();
    // The depth weight comes from the first two cameras in the map's iteration order.
    if (map.cameraCount() >= 2) {
        auto camera = map.cameras().begin();
        const Camera& first = *camera;
        ++camera;
        const Camera& second = *camera;
        s.depthWeight =
            depthSqrtInformation(first.pose, second.pose, parameters_.observationNoise, parameters_.depthNoiseScale);
    }
    return s;
}

// Every block, fixed or variable, is added before any residual. Key-frame residuals come next,
// then the marginalization prior (which needs problemVariables_ complete), and finally the point
// observations, before finalize.
void MapOptimizerImpl::setProblem(Map& map, const MapSlice* givenSlice, const absl::flat_hash_set<int>* kept) {
    slice_.assignWholeMap(map, givenSlice);
    // The adapter and every residual record are reset together, so old residual ids never outlive
    // the problem they belong to.
    adapter_->clear();
    problemVariables_.clear();
    observationResiduals_.clear();
    landmarkResiduals_.clear();
    odometryLinkResiduals_.clear();
    cameraProjections_.clear();
    const Switches s = switchesOf(map);

    for (const VariableId& v : slice_.variables) {
        const bool fixed = slice_.isFixed(v);
        problemVariables_.insert(v);
        switch (v.kind) {
            case VariableId::KEY_FRAME: addKeyFrameBlocks(map, v.id, fixed, s, kept); break;
            case VariableId::MAP_POINT: adapter_->addPointBlock({map.mapPoint(v.id).position.data(), fixed}); break;
            case VariableId::CAMERA: addCameraBlocks(map, v.id, fixed); break;
            default: break;
        }
    }
    if (parameters_.useLandmarks) {
        for (Landmark& landmark : map.landmarks()) {
            // Landmark corners always enter as constant points; they are observed but never
            // refined.
            for (Eigen::Vector3d& corner : landmark.corners) adapter_->addPointBlock({corner.data(), true});
        }
    }
    for (const VariableId& v : slice_.variables) {
        if (v.kind == VariableId::CAMERA) addCameraResiduals(map, v.id, slice_.isFixed(v));
        if (v.kind == VariableId::KEY_FRAME) addKeyFrameResiduals(map, v.id, s);
    }
    if (s.marginalizationPrior) addMarginalizationPrior(map);
    for (const VariableId& v : slice_.variables) {
        if (v.kind == VariableId::MAP_POINT) addMapPointObservations(map, v.id, s);
    }
    adapter_->finalize();
}

void MapOptimizerImpl::addKeyFrameBlocks(
    Map& map, int id, bool fixed, const Switches& s, const absl::flat_hash_set<int>* kept) {
    KeyFrame& keyFrame = map.keyFrame(id, true);
    const bool reference = id == slice_.referenceKeyFrame;
    const bool orientationHeld =
        fixed || (reference && s.holdReferenceOrientation && !hasPoseOrImuPrior(map, id) && !s.marginalizationPrior);
    ProblemAdapter::PoseBlocks blocks;
    blocks.position = keyFrame.mapPose.translation.data();
    blocks.orientation = keyFrame.mapPose.rotation.coeffs().data();
    blocks.positionConstant = fixed || reference;
    blocks.orientationConstant = orientationHeld;
    adapter_->addPoseBlocks(blocks);
    if (map.hasImuState(id)) {
        // A fixed key frame's IMU state follows holdFixedImuStates; any other follows its
        // orientation. The last argument marks key frames kept by marginalize.
        const bool imuStateHeld = fixed ? slice_.holdFixedImuStates : orientationHeld;
        adapter_->addImuStateBlock(
            {imuStateBlock(map.imuState(id)), imuStateHeld}, kept != nullptr && kept->contains(id));
    }
}

void MapOptimizerImpl::addCameraBlocks(Map& map, int id, bool fixed) {
    Camera& camera = map.camera(id);
    const int count = camera.model ? camera.model->parameterCount() : 0;
    // Intrinsics become variables only for a non-fixed camera with at least one parameter, and
    // only when both intrinsics switches are on. Only such cameras get a projection registered for
    // their observations.
    const bool variableIntrinsics =
        parameters_.optimizeCameraIntrinsics && !fixed && count >= 1 && parameters_.intrinsicsBlocksEnabled;
    ProblemAdapter::CameraBlocks blocks;
    blocks.position = camera.pose.translation.data();
    blocks.orientation = camera.pose.rotation.coeffs().data();
    blocks.positionConstant = !(parameters_.optimizeCameraPositions && !fixed);
    blocks.orientationConstant = !(parameters_.optimizeCameraOrientations && !fixed);
    blocks.intrinsicsFixed = !variableIntrinsics;
    if (variableIntrinsics) {
        blocks.intrinsics = camera.model->parameters();
        blocks.intrinsicsSize = count;
        cameraProjections_.try_emplace(id, *camera.model);
    }
    adapter_->addPoseAndIntrinsicsBlocks(blocks);
}

void MapOptimizerImpl::addCameraResiduals(Map& map, int id, bool fixed) {
    Camera& camera = map.camera(id);
    const int count = camera.model ? camera.model->parameterCount() : 0;
    // checkParameters guarantees intrinsicsBlocksEnabled whenever optimizeCameraIntrinsics is set.
    // The prior is therefore added exactly for the cameras whose intrinsics addCameraBlocks made
    // variable.
    if (!parameters_.optimizeCameraIntrinsics || fixed || count < 1) return;
    Records::NormalPrior prior;
    prior.weight = noise_.intrinsicsPriorWeight;
    prior.size = count;
    prior.onesCount = parameters_.intrinsicsModelKind == 2 ? 1 : 2;
    prior.parameterBlocks[0] = camera.model->parameters();
    adapter_->addNormalPrior(prior);
}

void MapOptimizerImpl::addKeyFrameResiduals(Map& map, int id, const Switches& s) {
    KeyFrame& keyFrame = map.keyFrame(id, true);
    if (parameters_.useLandmarks) addLandmarkResiduals(map, keyFrame, s);
    if (!parameters_.visualOnly) {
        const KeyFrame* previous = keyFrame.previous;
        if (previous != nullptr) {
            // The link residual is added only when the previous key frame is also in the problem,
            // so a slice's first key frame gets no link to one outside it.
            if (map.hasOdometryLink(previous->id, id) && contains(VariableId::KEY_FRAME, previous->id)) {
                const KeyFrameLink& link = map.odometryLink(previous->id, id);
                KeyFrame& first = map.keyFrame(previous->id, true);
                const ResidualBlockId residual =
                    addOdometryLinkResidual(map, *adapter_, first, keyFrame, link, parameters_);
                if (link.kind == KeyFrameLink::RELATIVE_POSE) {
                    odometryLinkResiduals_.push_back({previous->id, id, residual});
                }
            }
        } else if (s.anyImu && !s.marginalizationPrior) {
            addGravityPrior(*adapter_, keyFrame, noise_.gravityPriorWeight);
        }
    }
    for (LoopClosureEdge& edge : map.loopClosureEdgesOf(id)) {
        if (!contains(VariableId::KEY_FRAME, edge.to)) continue;
        PoseNoise noise = edge.noise;
        // For example, noise 0.1 with loopClosureNoiseScale 2 becomes 0.2 in the copy; the edge's
        // stored noise is unchanged.
        for (float& value : noise) value *= parameters_.loopClosureNoiseScale;
        addPoseGraphResidual(
            *adapter_, keyFrame, map.keyFrame(edge.to, true), edge.relativePose, noise, parameters_, &edge.weight);
    }
    addConstraintResiduals(map, keyFrame, s);
    if (parameters_.gravityPriorSigma > 0 && !s.anyImu && !parameters_.visualOnly) {
        // The weight is the inverse of the sigma: gravityPriorSigma 0.5 gives weight 2. This prior
        // applies only to maps without IMU states.
        addGravityPrior(*adapter_, keyFrame, static_cast<float>(1.0 / double(parameters_.gravityPriorSigma)));
    }
    // This complements the orientation hold in addKeyFrameBlocks: without a marginalization prior,
    // the reference gets either constant orientation or this gauge fix. With a marginalization
    // prior it gets neither, unless it is fixed.
    if (id == slice_.referenceKeyFrame && (!s.holdReferenceOrientation || hasPoseOrImuPrior(map, id)) &&
        !s.marginalizationPrior) {
        addGaugeFixConstraint(*adapter_, keyFrame);
    }
}

void MapOptimizerImpl::addConstraintResiduals(Map& map, KeyFrame& keyFrame, const Switches& s) {
    const int id = keyFrame.id;
    for (const KeyFrameConstraint& constraint : map.constraintsOfKeyFrame(id)) {
        switch (constraint.kind) {
            case KeyFrameConstraint::ABSOLUTE_POSE:
                if (s.absolutePriorOn) addAbsolutePosePrior(*adapter_, keyFrame, constraint.absolutePose, parameters_);
                break;
            // The velocity-only IMU prior is added whenever the key frame has an IMU state, even
            // under a marginalization prior.
            case KeyFrameConstraint::FLAGGED_IMU_STATE_PRIOR:
                if (map.hasImuState(id)) {
                    Records::ImuStatePrior prior;
                    prior.velocityOnly = 1;
                    prior.parameterBlocks[0] = imuStateBlock(map.imuState(id));
                    adapter_->addImuStatePrior(prior);
                }
                break;
            case KeyFrameConstraint::POSE_PRIOR:
                if (parameters_.useVioAbsolutePrior && !parameters_.useAbsolutePosePrior && !parameters_.useLandmarks &&
                    !parameters_.visualOnly) {
                    addVioPosePrior(*adapter_, keyFrame, parameters_);
                }
                break;
            // The full IMU state prior is dropped under a marginalization prior.
            case KeyFrameConstraint::IMU_STATE_PRIOR:
                if (!s.marginalizationPrior) {
                    Records::ImuStatePrior prior;
                    prior.velocityOnly = 0;
                    prior.parameterBlocks[0] = imuStateBlock(map.imuState(id));
                    adapter_->addImuStatePrior(prior);
                }
                break;
            // Any other constraint kind throws, so every kind stored in the map must be handled
            // here.
            default: util::throwError("unsupported %d", constraint.kind);
        }
    }
}

const optimization::CameraProjection* MapOptimizerImpl::projectionOf(const Map& map, int cameraId) const {
    const auto it = cameraProjections_.find(cameraId);
    if (it != cameraProjections_.end()) return &it->second;
    const Camera& camera = map.camera(cameraId);
    // A camera with parameters that addCameraBlocks did not register throws. A camera without a
    // model or without parameters gets no projection.
    if (camera.model && camera.model->parameterCount() > 0) throw std::out_of_range("invalid unordered_map<K, T> key");
    return nullptr;
}

ObservationInput MapOptimizerImpl::observationInput(const Map& map, const KeyFrameImageInfo* rs, double* point,
    int cameraId, const Eigen::Vector2f& pixel, bool depthFlag, float depth, const Switches& s) const {
    ObservationInput input;
    input.rollingShutter = rs;
    input.point = point;
    input.cameraId = cameraId;
    input.pixel = pixel;
    input.depthFlag = depthFlag;
    input.depth = depth;
    input.variableCamera = variableCamera(cameraId);
    input.sigma = parameters_.observationNoise;
    input.depthWeight = s.depthWeight;
    // Only variable cameras carry a projection; fixed ones leave it null.
    input.projection = input.variableCamera ? projectionOf(map, cameraId) : nullptr;
    return input;
}

void MapOptimizerImpl::addLandmarkResiduals(Map& map, KeyFrame& keyFrame, const Switches& s) {
    const KeyFrameImageInfo* rs = rollingShutterInfo(keyFrame.id, map);
    // This flag is true only for the Ceres adapter, and addObservationResidual receives it as
    // given.
    const bool supported = adapterType_ == CERES_ADAPTER;
    for (const LandmarkObservation& observation : map.landmarkObservationsOfKeyFrame(keyFrame.id)) {
        if (!observation.accepted || !observation.hasPose) continue;
        Landmark& landmark = map.landmark(observation.landmarkId);
        LandmarkResidual& entry = landmarkResiduals_.emplace_back(
            LandmarkResidual{keyFrame.id, observation.landmarkId, observation.cameraId, {}});
        const std::size_t points = observation.cornerPixels.size();
        // More corner pixels than corners, or than corner depths when depth is used, throw before
        // any corner residual is added.
        if (points > landmark.corners.size() || (observation.hasDepth && points > observation.cornerDepths.size())) {
            throw std::out_of_range("invalid vector subscript");
        }
        for (std::size_t i = 0; i < points; ++i) {
            // A depth of -1 is passed for corners without depth.
            const float depth = observation.hasDepth ? observation.cornerDepths[i] : -1.0f;
            const ObservationInput input = observationInput(map, rs, landmark.corners[i].data(), observation.cameraId,
                observation.cornerPixels[i], observation.hasDepth, depth, s);
            const ResidualBlockId id = addObservationResidual(map, *adapter_, keyFrame, input, supported);
            // An id of 0 means no residual was added, and the corner is left out of the outlier
            // test.
            if (id != 0) entry.ids.push_back(id);
        }
    }
}

// Blocks are appended in the order position, orientation, then the IMU state if there is one. Both
// the marginalization prior and marginalize's kept list rely on this layout.
void MapOptimizerImpl::appendKeyFrameBlocks(Map& map, int keyFrameId, std::vector<double*>& blocks) {
    KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
    blocks.push_back(keyFrame.mapPose.translation.data());
    blocks.push_back(keyFrame.mapPose.rotation.coeffs().data());
    if (map.hasImuState(keyFrameId)) blocks.push_back(imuStateBlock(map.imuState(keyFrameId)));
}

// The prior is used only when every one of its variables is in the problem. A single missing
// variable drops the whole prior.
void MapOptimizerImpl::addMarginalizationPrior(Map& map) {
    priorBlocks_.clear();
    bool complete = true;
    for (const VariableId& v : map.priorVariables()) {
        if (!problemVariables_.contains(v)) {
            complete = false;
            continue;
        }
        // Only variables present in the problem are checked; a prior over anything but key frames
        // fails the check.
        if (v.kind != VariableId::KEY_FRAME) util::throwCheckFailure(kPriorVariableNotKeyFrame);
        appendKeyFrameBlocks(map, v.id, priorBlocks_);
    }
    if (!complete) return;
    priorCopy_ = map.marginalizationPrior();
    adapter_->addMarginalizationPrior(priorCopy_, priorBlocks_);
}

void MapOptimizerImpl::addMapPointObservations(Map& map, int mapPointId, const Switches& s) {
    double* point = map.mapPoint(mapPointId).position.data();
    const bool supported = adapterType_ == CERES_ADAPTER;
    // The observers are taken in sorted order, so residuals are added and reported in a fixed
    // order. Each pixel of an observation gets its own residual.
    observers_ = map.sortedObservers(mapPointId);
    for (const int keyFrameId : observers_) {
        if (!contains(VariableId::KEY_FRAME, keyFrameId)) continue;
        KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
        const KeyFrameImageInfo* rs = rollingShutterInfo(keyFrameId, map);
        const MapPointObservation& observation = map.observation(keyFrameId, mapPointId);
        for (const PixelObservation& pixel : observation.pixels) {
            const ObservationInput input = observationInput(map, rs, point, pixel.cameraId,
                Eigen::Vector2f(pixel.x, pixel.y), observation.flag, observation.depth, s);
            const ResidualBlockId id = addObservationResidual(map, *adapter_, keyFrame, input, supported);
            if (id != 0)
                observationResiduals_.push_back({keyFrameId, mapPointId, pixel.cameraId, observation.flag, id});
        }
    }
}

int MapOptimizerImpl::optimize(Map& map, const MapSlice* slice) {
    setProblem(map, slice, nullptr);
    const int result = adapter_->solve(parameters_.solverMaxIterations, double(parameters_.solverInitialDamping));
    // A failed solve returns before evaluate is called. Any result other than OPTIMIZED or
    // NOT_IMPROVED is also reported as FAILED.
    if (result == FAILED) return FAILED;
    adapter_->evaluate();
    return result == OPTIMIZED || result == NOT_IMPROVED ? result : FAILED;
}

bool MapOptimizerImpl::marginalize(
    Map& map, const MapSlice* slice, const std::vector<VariableId>& kept, float damping, MarginalizationPrior* out) {
    keptKeyFrames_.clear();
    for (const VariableId& v : kept) {
        // Non-key-frame entries are skipped here but make the loop below fail its check, after the
        // problem has already been built.
        if (v.kind == VariableId::KEY_FRAME) keptKeyFrames_.insert(v.id);
    }
    setProblem(map, slice, &keptKeyFrames_);
    priorBlocks_.clear();
    for (const VariableId& v : kept) {
        if (v.kind != VariableId::KEY_FRAME) util::throwCheckFailure(kKeptVariableNotKeyFrame);
        appendKeyFrameBlocks(map, v.id, priorBlocks_);
    }
    // The kept key frames' blocks are listed in the caller's order, each laid out as in
    // appendKeyFrameBlocks. The adapter writes the new prior into out.
    return adapter_->marginalize(priorBlocks_, damping, *out);
}

void MapOptimizerImpl::reportObservationOutliers(const Map& map, const ObservationReport& report) {
    const double t = parameters_.outlierThreshold;
    for (const ObservationResidual& entry : observationResiduals_) {
        // Observations removed from the map since the problem was built are skipped.
        if (!map.hasObservation(entry.keyFrameId, entry.mapPointId)) continue;
        const double cost = adapter_->residualBlockCost(entry.id);
        const double rows = entry.depthFlag ? 3 : 2;
        // For example, with t = 2 a 2-row residual of cost 5 gives 2·5/2 = 5 > 4, so it is an
        // outlier. The same cost on a 3-row depth residual gives 3.33, an inlier.
        report(entry.keyFrameId, entry.mapPointId, entry.cameraId, 2 * cost / rows > t * t);
    }
}

void MapOptimizerImpl::reportOdometryLinkValidity(const Map&, const OdometryLinkReport& report) {
    for (const OdometryLinkResidual& entry : odometryLinkResiduals_) {
        const double cost = adapter_->residualBlockCost(entry.id);
        report(entry.firstKeyFrameId, entry.secondKeyFrameId,
            double(parameters_.odometryLinkValidityThreshold) >= 2 * cost);
    }
}

void MapOptimizerImpl::reportLandmarkOutliers(const Map& map, const LandmarkReport& report) {
    const double t = parameters_.outlierThreshold;
    for (const LandmarkResidual& entry : landmarkResiduals_) {
        if (!map.hasLandmarkObservation(entry.keyFrameId, entry.landmarkId, entry.cameraId)) continue;
        bool outlier = false;
        for (const ResidualBlockId id : entry.ids) {
            // Each corner is tested alone against t², with no factor of 2 and no division by rows.
            // With t = 2 a single corner of cost 4.5 marks the whole observation as an outlier.
            if (adapter_->residualBlockCost(id) > t * t) {
                outlier = true;
                break;
            }
        }
        report(entry.keyFrameId, entry.landmarkId, entry.cameraId, outlier);
    }
}

}  // namespace

std::unique_ptr<MapOptimizer> MapOptimizer::build(const odometry::Parameters& parameters, int adapterRequest) {
    return std::make_unique<MapOptimizerImpl>(parameters, adapterRequest);
}

// Takes the given adapter instead of building one; the adapterType argument is what
// problemAdapterType later returns.
std::unique_ptr<MapOptimizer> MapOptimizer::buildWithAdapter(
    const odometry::Parameters& parameters, std::unique_ptr<ProblemAdapter> adapter, int adapterType) {
    return std::make_unique<MapOptimizerImpl>(parameters, std::move(adapter), adapterType);
}

}  // namespace slam
