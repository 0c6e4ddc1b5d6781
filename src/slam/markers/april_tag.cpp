/*
 * Detects AprilTags in the pending key frame's images and records them as landmark observations in
 * the map. process picks a mono, depth or stereo path from the frame set; each path runs detect,
 * which converts corners to normalized coordinates and takes a first pose from the library.
 * Defined tags then have their pose refined in a scratch map, where the corners are fixed points
 * and only one key frame pose moves, and a reprojection check decides whether the result is
 * accepted. addToMap then creates the landmark on first sight and appends one observation per
 * detection. With no definitions file, the first tag detected, or aprilTagOriginId when that is
 * not -1, becomes the only defined tag, with size aprilTagSize.
 */
#include "slam/markers/april_tag.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/common/matd.h>
#include <apriltag/common/zarray.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/markers/april_tag_map.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/image.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Passed to the library as the number of bit errors a decoded tag may have; larger values make the
// family's decoder need more memory.
constexpr int kMaxHammingDistance = 2;

// The library's families by name: creation and destruction.
struct FamilyFunctions {
    const char* name;
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};

constexpr FamilyFunctions kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// Looks the family up by its exact name; any other name throws.
const FamilyFunctions& familyFunctions(const std::string& name) {
    for (const FamilyFunctions& f : kFamilies) {
        if (name == f.name) return f;
    }
    util::throwError("Unrecognized tag family name: %s.", name.c_str());
}

// A detection list that destroys itself on every way out of its scope.
struct DetectionsDeleter {
    void operator()(zarray_t* detections) const { apriltag_detections_destroy(detections); }
};
using DetectionList = std::unique_ptr<zarray_t, DetectionsDeleter>;

// The detector with its registered family, destroyed together.
class Detector {
public:
    explicit Detector(const std::string& familyName) : functions_(familyFunctions(familyName)) {
        family_ = functions_.create();
        detector_ = apriltag_detector_create();
        // The library reports failures only through errno, so errno is cleared before each call to
        // tell a new failure apart from an old value.
        errno = 0;
        apriltag_detector_add_family_bits(detector_, family_, kMaxHammingDistance);
        if (errno == ENOMEM) {
            // A throwing constructor never reaches the destructor, so the family and detector are
            // released here by hand.
            release();
            util::throwError(
                "April tag: Unable to add family to detector due to insufficient memory to allocate the tag-family "
                "decoder with the default maximum hamming value of 2. Try choosing an alternative tag family.");
        }
        // One thread: this is also what the EAGAIN message in detect reports.
        detector_->nthreads = 1;
        detector_->refine_edges = true;
        detector_->debug = false;
    }
    ~Detector() { release(); }
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // The library's detections of the image (8-bit, rows without gaps).
    DetectionList detect(const cv::Mat& gray) {
        // The stride is set to the width, which is only correct for continuous rows; grayImage
        // guarantees that.
        image_u8_t image{gray.cols, gray.rows, gray.cols, gray.data};
        errno = 0;
        DetectionList detections(apriltag_detector_detect(detector_, &image));
        if (errno == EAGAIN) {
            util::throwError("April tag: Unable to create the %d threads requested.", detector_->nthreads);
        }
        return detections;
    }

private:
    void release() {
        if (detector_ != nullptr) apriltag_detector_destroy(detector_);
        if (family_ != nullptr) functions_.destroy(family_);
        detector_ = nullptr;
        family_ = nullptr;
    }

    const FamilyFunctions& functions_;
    apriltag_family_t* family_ = nullptr;
    apriltag_detector_t* detector_ = nullptr;
};

struct Intrinsics {
    double fx, fy, cx, cy;
};

// The camera image as the detector takes it: 8-bit grey with rows stored
// without gaps. Empty when the image has another element type.
cv::Mat grayImage(const cv::Mat& image) {
    cv::Mat gray;
    switch (image.type()) {
        case CV_8UC1: gray = image; break;
        case CV_8UC3: cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY); break;
        case CV_8UC4: cv::cvtColor(image, gray, cv::COLOR_RGBA2GRAY); break;
        default: return cv::Mat();
    }
    // A view with padded rows is copied, because the detector steps through rows by the width.
    return gray.isContinuous() ? gray : gray.clone();
}

// marker_T_camera from the library's pose [R t] (marker to the camera model's
// own frame) and the tracker camera's rotation G (model frame into the frame
// its rays are reported in): inverse([R t]) * [G^T 0].
util::SE3 cameraInMarker(const Eigen::Matrix4d& M, const Eigen::Matrix3d& G) {
    Eigen::Matrix4d GT = Eigen::Matrix4d::Identity();
    // Rotation only, so the marker pose ends up in the frame the tracker camera reports its rays
    // in.
    GT.topLeftCorner<3, 3>() = G.cast<float>().cast<double>().transpose();
    return util::SE3::fromMatrix(M).inverse() * util::SE3::fromMatrix(GT);
}

// The library's pose of the marker in the camera model's frame, as [R t]
// (marker to camera). The distribution's library exports only
// estimate_tag_pose, which starts from the pose-from-homography estimate and
// refines it by orthogonal iteration; the map optimiser refines it further.
Eigen::Matrix4d estimatePose(apriltag_detection_info_t& info) {
    // Both matrices are allocated by the library; they are freed below.
    apriltag_pose_t pose{nullptr, nullptr};
    estimate_tag_pose(&info, &pose);
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) M(r, c) = MATD_EL(pose.R, r, c);
        M(r, 3) = MATD_EL(pose.t, r, 0);
    }
    // matd_destroy is not exported either; a matrix is one allocation.
    std::free(pose.R);
    std::free(pose.t);
    return M;
}

class AprilTagImpl final : public AprilTag {
public:
    // The optimiser is built from the adjusted copy, so the caller's parameters stay as they were.
    explicit AprilTagImpl(const odometry::Parameters& parameters)
        : parameters_(withoutPriors(parameters)),
          settings_(parameters_.slam),
          optimizer_(MapOptimizer::build(parameters_, MapOptimizer::AUTOMATIC)),
          useStereo_(parameters.tracker.useStereo) {
        // With tags disabled, detector_ stays null, and process returns straight away.
        if (!settings_.aprilTagsEnabled) return;
        scratch_ = Map::build();
        if (!settings_.aprilTagPath.empty()) readDefinitions(settings_.aprilTagPath);
        // A definitions file fixes the family to its own; only without one does aprilTagFamily
        // apply.
        if (family_.empty()) family_ = settings_.aprilTagFamily;
        detector_ = std::make_unique<Detector>(family_);
    }

    void process(const tracker::FrameSet& frameSet, Map& map) override;

private:
    static odometry::Parameters withoutPriors(const odometry::Parameters& parameters) {
        odometry::Parameters copy = parameters;
        copy.slam.visualOnly = true;
        return copy;
    }

    void readDefinitions(const std::string& path);
    void detect(const tracker::FrameSet& frameSet, int cameraIndex, const Map& map, Detections& out);
    bool convert(const Camera::Model& model, const double pixel[2], Eigen::Vector2f& out) const;
    void defineOriginTag(int id);
    void processMono(const tracker::FrameSet& frameSet, Map& map);
    void processDepth(const tracker::FrameSet& frameSet, Map& map);
    void processStereo(const tracker::FrameSet& frameSet, Map& map);
    void readDepths(const tracker::FrameSet& frameSet, const Map& map);
    void refineDefined(Detections& detections, const Map& map);
    bool refinePose(const TagDefinition& definition, Detection& detection, const Map& map);
    bool refineStereoPose(const TagDefinition& definition, Detection& first, Detection& second, const Map& map);
    bool optimizeScratch();
    bool checkReprojection(
        const TagDefinition& definition, const Detection& detection, const Camera::Model& model) const;
    void addToMap(int keyFrameId, const Detections& detections, Map& map) const;
    const TagDefinition* definition(int id) const {
        const auto it = definitions_.find(id);
        return it != definitions_.end() ? &it->second : nullptr;
    }

    odometry::Parameters parameters_;
    // Refers into parameters_, which is why it must stay declared after parameters_; declared
    // earlier, it would bind before parameters_ was built.
    const odometry::ParametersSlam& settings_;
    std::unique_ptr<MapOptimizer> optimizer_;
    bool useStereo_;
    // Tag id to definition. Only ids listed here get a pose, refinement and landmark corners.
    std::map<int, TagDefinition> definitions_;
    std::string family_;
    absl::flat_hash_map<int, Intrinsics> intrinsics_;
    std::unique_ptr<Detector> detector_;
    // Reused for every refinement and cleared each time; it is only created when tags are enabled.
    std::unique_ptr<Map> scratch_;
    MapSlice slice_;
    Detections first_;
    Detections second_;
    Detections single_;
    tracker::FrameSet::FrameList frames_;
    util::WarningThrottle duplicateWarning_;
};

void AprilTagImpl::readDefinitions(const std::string& path) {
    const std::vector<TagDefinition> definitions = readAprilTagMap(path);
    // A file with no markers throws rather than falling back to an origin tag.
    if (definitions.empty()) util::throwError("AprilTag: 0 markers defined in %s!", path.c_str());
    family_ = definitions.front().family;
    for (const TagDefinition& d : definitions) {
        // Every tag must share the first one's family, because one detector decodes a single
        // family.
        if (d.family != family_) util::throwError("All AprilTags must have the same family!");
        definitions_[d.id] = d;
    }
}

void AprilTagImpl::defineOriginTag(int id) {
    // Also rejects a NaN size, since the test is written !(size > 0).
    if (!(settings_.aprilTagSize > 0)) util::throwError("Invalid aprilTagSize: %f", double(settings_.aprilTagSize));
    TagDefinition origin;
    origin.id = id;
    origin.size = settings_.aprilTagSize;
    definitions_[id] = origin;
}

bool AprilTagImpl::convert(const Camera::Model& model, const double pixel[2], Eigen::Vector2f& out) const {
    const float p[2] = {static_cast<float>(pixel[0]), static_cast<float>(pixel[1])};
    return model.pixelToNormalized(p, out.data());
}

void AprilTagImpl::detect(const tracker::FrameSet& frameSet, int cameraIndex, const Map& map, Detections& out) {
    out.clear();
    frameSet.getVioFrames(frames_);
    const auto c = static_cast<std::size_t>(cameraIndex);
    // A camera index beyond the frame set's VIO frames throws; a camera without an image or model
    // yields no detections.
    if (c >= frames_.size()) throw std::out_of_range("AprilTag: no camera " + std::to_string(cameraIndex));
    const std::shared_ptr<const tracker::Camera> camera = frameSet.cameraAt(c, frames_);
    const Camera& mapCamera = map.camera(cameraIndex);
    const cv::Mat* bitmap = frameSet.bitmapAt(c, frames_);
    if (camera == nullptr || bitmap == nullptr || !mapCamera.model) return;
    const cv::Mat gray = grayImage(*bitmap);
    if (gray.empty()) return;
    // Intrinsics are cached per camera index on first use, so later changes to the camera's
    // parameters are not picked up.
    if (!intrinsics_.contains(cameraIndex)) {
        const tracker::Camera::Parameters p = camera->getParameters();
        intrinsics_[cameraIndex] = {p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
    }
    const Intrinsics& k = intrinsics_.at(cameraIndex);
    const Eigen::Matrix3d G = camera->getRotation();

    const DetectionList found = detector_->detect(gray);
    for (int i = 0; i < zarray_size(found.get()); ++i) {
        apriltag_detection_t* d = nullptr;
        zarray_get(found.get(), i, &d);
        // Runs at most once: once the origin tag is defined the list is no longer empty.
        if (definitions_.empty())
            defineOriginTag(settings_.aprilTagOriginId == -1 ? d->id : settings_.aprilTagOriginId);
        // When one id shows up twice in an image, the first detection is kept and the rest are
        // dropped, with a throttled warning.
        if (out.count(d->id) > 0) {
            if (duplicateWarning_.shouldPrint()) {
                util::warnf("Detected AprilTag with id=%d multiple times in the same image!", d->id);
            }
            continue;
        }
        Detection detection;
        detection.id = d->id;
        detection.cameraIndex = cameraIndex;
        bool converted = convert(*mapCamera.model, d->c, detection.center);
        for (int j = 0; j < 4 && converted; ++j) converted = convert(*mapCamera.model, d->p[j], detection.corners[j]);
        // A detection whose centre or any corner fails to convert is dropped entirely.
        if (!converted) continue;
        // Only defined tags have a known size, so only they get a pose; the others are stored
        // without one.
        if (const TagDefinition* tag = definition(d->id)) {
            apriltag_detection_info_t info{d, static_cast<double>(tag->size), k.fx, k.fy, k.cx, k.cy};
            detection.pose = cameraInMarker(estimatePose(info), G);
            detection.hasPose = true;
        }
        out[d->id] = detection;
    }
}

void AprilTagImpl::process(const tracker::FrameSet& frameSet, Map& map) {
    if (!detector_) return;
    if (map.pendingKeyFrame() == nullptr) throw std::out_of_range("AprilTag: the map has no pending key frame");
    // Without stereo, only the first image is used.
    if (!useStereo_) return processMono(frameSet, map);
    // With no first tracker image, the choice rests on the frame set: depth when it holds a depth
    // pair, stereo otherwise.
    if (!frameSet.trackerImages[0]) {
        if (frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair()) return processDepth(frameSet, map);
        return processStereo(frameSet, map);
    }
    const std::shared_ptr<tracker::Image>& second = frameSet.trackerImages[1];
    if (second && frameSet.trackerImages[0]->hasImageData() && second->hasImageData()) {
        return processStereo(frameSet, map);
    }
    // The first image lacks data here, so a second image that has data, or no second image at all,
    // means mono; a second image without data means depth.
    if (!second || second->hasImageData()) return processMono(frameSet, map);
    processDepth(frameSet, map);
}

void AprilTagImpl::refineDefined(Detections& detections, const Map& map) {
    for (auto& [id, detection] : detections) {
        if (const TagDefinition* tag = definition(id)) refinePose(*tag, detection, map);
    }
}

void AprilTagImpl::processMono(const tracker::FrameSet& frameSet, Map& map) {
    detect(frameSet, 0, map, single_);
    refineDefined(single_, map);
    addToMap(map.pendingKeyFrame()->id, single_, map);
}

void AprilTagImpl::readDepths(const tracker::FrameSet& frameSet, const Map& map) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.primaryDepthFrame(frames_);
    const Camera& camera = map.camera(0);
    for (auto& entry : single_) {
        Detection& detection = entry.second;
        // Depth needs a depth frame and a camera model, and then all four corners must have a
        // positive depth; a single miss clears hasDepth for the whole detection.
        detection.hasDepth = depth != nullptr && camera.model != nullptr;
        for (int i = 0; i < 4 && detection.hasDepth; ++i) {
            float pixel[2];
            const float d = camera.model->normalizedToPixel(detection.corners[i].data(), pixel)
                ? depth->depthAt(cv::Point2f(pixel[0], pixel[1]))
                : 0.0f;
            // Not "d <= 0": a NaN depth is refused as well.
            if (!(d > 0)) {
                detection.hasDepth = false;
                break;
            }
            detection.cornerDepths[i] = d;
        }
    }
}

void AprilTagImpl::processDepth(const tracker::FrameSet& frameSet, Map& map) {
    detect(frameSet, 0, map, single_);
    readDepths(frameSet, map);
    refineDefined(single_, map);
    addToMap(map.pendingKeyFrame()->id, single_, map);
}

void AprilTagImpl::processStereo(const tracker::FrameSet& frameSet, Map& map) {
    detect(frameSet, 0, map, first_);
    detect(frameSet, 1, map, second_);
    const bool agreement = settings_.aprilTagStereoAgreement;
    for (auto& [id, detection] : first_) {
        const TagDefinition* tag = definition(id);
        if (tag == nullptr) continue;
        const auto other = second_.find(id);
        if (other == second_.end()) {
            // A tag seen by one camera only gets a mono refinement. When stereo agreement is on,
            // it is rejected because no second view confirms it.
            refinePose(*tag, detection, map);
            if (agreement) detection.accepted = false;
        } else {
            refineStereoPose(*tag, detection, other->second, map);
        }
    }
    for (auto& [id, detection] : second_) {
        const TagDefinition* tag = definition(id);
        // Tags already paired with the first camera were refined together with it above.
        if (tag == nullptr || first_.count(id) > 0) continue;
        refinePose(*tag, detection, map);
        if (agreement) detection.accepted = false;
    }
    const int keyFrameId = map.pendingKeyFrame()->id;
    addToMap(keyFrameId, first_, map);
    addToMap(keyFrameId, second_, map);
}

// The scratch map holds the map's cameras, key frame 0 (the key frame in the
// marker frame) and the four corners as fixed map points 1 to 4.
bool AprilTagImpl::refinePose(const TagDefinition& definition, Detection& detection, const Map& map) {
    scratch_->clear();
    for (const Camera& camera : map.cameras()) camera.copyTo(scratch_->cameraOrCreate(camera.id));
    const Camera& K = map.camera(detection.cameraIndex);
    // detection.pose · K.pose turns the camera's pose in the marker frame into the key frame's, so
    // the optimiser works in marker coordinates.
    scratch_->createKeyFrame(0).mapPose = detection.pose * K.pose;
    for (int i = 0; i < 4; ++i) {
        // Tag corners lie on the marker plane z = 0, with the marker at the scratch map's origin.
        scratch_->createMapPoint(i + 1).position = cornerPosition(definition.size, i);
        MapPointObservation& o = scratch_->addObservation(0, i + 1);
        o.pixels.push_back({K.id, detection.corners[i].x(), detection.corners[i].y()});
        o.depth = detection.cornerDepths[i];
        // The corner depths only count when readDepths found all four.
        o.flag = detection.hasDepth;
    }
    // When optimisation fails, the detection keeps the library's pose, and accepted stays as it
    // was.
    if (!optimizeScratch()) return false;
    detection.pose = scratch_->keyFrame(0, false).mapPose * K.pose.inverse();
    detection.accepted = checkReprojection(definition, detection, *K.model);
    return true;
}

bool AprilTagImpl::refineStereoPose(
    const TagDefinition& definition, Detection& first, Detection& second, const Map& map) {
    scratch_->clear();
    for (const Camera& camera : map.cameras()) camera.copyTo(scratch_->cameraOrCreate(camera.id));
    const Camera& K0 = map.camera(first.cameraIndex);
    const Camera& K1 = map.camera(second.cameraIndex);
    scratch_->createKeyFrame(0).mapPose = first.pose * K0.pose;
    // One key frame and two pixels per corner, so both cameras constrain a single pose; no depths
    // are set.
    for (int i = 0; i < 4; ++i) {
        scratch_->createMapPoint(i + 1).position = cornerPosition(definition.size, i);
        MapPointObservation& o = scratch_->addObservation(0, i + 1);
        o.pixels.push_back({K0.id, first.corners[i].x(), first.corners[i].y()});
        o.pixels.push_back({K1.id, second.corners[i].x(), second.corners[i].y()});
    }
    if (!optimizeScratch()) return false;
    const util::SE3 marker_T_keyFrame = scratch_->keyFrame(0, false).mapPose;
    first.pose = marker_T_keyFrame * K0.pose.inverse();
    second.pose = marker_T_keyFrame * K1.pose.inverse();
    first.accepted = checkReprojection(definition, first, *K0.model);
    second.accepted = checkReprojection(definition, second, *K1.model);
    // With agreement on, a tag is accepted in both cameras or in neither.
    if (settings_.aprilTagStereoAgreement) {
        const bool both = first.accepted && second.accepted;
        first.accepted = both;
        second.accepted = both;
    }
    return true;
}

bool AprilTagImpl::optimizeScratch() {
    slice_.assignWholeMap(*scratch_, nullptr);
    // Corners are fixed, so only the key frame pose is optimised.
    for (const MapPoint& p : scratch_->mapPoints()) slice_.fixed.insert({VariableId::MAP_POINT, p.id});
    return optimizer_->optimize(*scratch_, &slice_) != MapOptimizer::FAILED;
}

bool AprilTagImpl::checkReprojection(
    const TagDefinition& definition, const Detection& detection, const Camera::Model& model) const {
    const double tolerance = settings_.aprilTagReprojectionTolerance;
    // Compared in normalized coordinates, e.g. a tolerance of 0.01 gives a squared limit of 1e-4.
    const float limit = static_cast<float>(tolerance * tolerance);
    const util::SE3 camera_T_marker = detection.pose.inverse();
    for (int i = 0; i < 4; ++i) {
        // The marker's corner moved into the camera and divided by its depth gives the predicted
        // normalized point.
        const Eigen::Vector3d X = camera_T_marker.transformPoint(cornerPosition(definition.size, i));
        double measured[2];
        if (!model.pixelToNormalizedWithJacobian(detection.corners[i].data(), measured)) return false;
        const double dx = X.x() / X.z() - measured[0];
        const double dy = X.y() / X.z() - measured[1];
        // Not "> limit": a NaN distance fails the check.
        if (!(static_cast<float>(dx * dx + dy * dy) <= limit)) return false;
    }
    return true;
}

void AprilTagImpl::addToMap(int keyFrameId, const Detections& detections, Map& map) const {
    // Without useLandmarks nothing reaches the map, although detection and refinement still run.
    if (!settings_.useLandmarks) return;
    for (const auto& [id, detection] : detections) {
        const TagDefinition* tag = definition(id);
        // A landmark is set up only the first time its id is seen; undefined tags get a default
        // pose and no corners.
        if (!map.hasLandmark(id)) {
            Landmark& landmark = map.landmarkOrCreate(id);
            landmark.pose = tag != nullptr ? tag->tagToWorld : util::SE3();
            landmark.corners.clear();
            for (int i = 0; tag != nullptr && i < 4; ++i) {
                landmark.corners.push_back(tag->tagToWorld.transformPoint(cornerPosition(tag->size, i)));
            }
        }
        // One observation per key frame, tag and camera, so a stereo tag adds two.
        LandmarkObservation& o = map.addLandmarkObservation(keyFrameId, id, detection.cameraIndex);
        o.pose = detection.pose;
        o.hasDepth = detection.hasDepth;
        o.accepted = detection.accepted;
        o.center = detection.center;
        o.hasPose = detection.hasPose;
        o.size = tag != nullptr ? tag->size : 0.0f;
        o.cornerPixels.insert(o.cornerPixels.end(), detection.corners.begin(), detection.corners.end());
        if (detection.hasDepth) {
            // Corner depths are copied only when all four were read.
            o.cornerDepths.insert(o.cornerDepths.end(), detection.cornerDepths.begin(), detection.cornerDepths.end());
        }
    }
}

}  // namespace

Eigen::Vector3d AprilTag::cornerPosition(float size, int corner) {
    // Half the side length, e.g. size 0.2 gives corner 0 at (−0.1, 0.1, 0), with the corners going
    // around the square.
    const double h = static_cast<double>(size) / 2;
    switch (corner) {
        case 0: return {-h, h, 0};
        case 1: return {h, h, 0};
        case 2: return {h, -h, 0};
        case 3: return {-h, -h, 0};
        default: util::throwError("AprilTag: invalid corner id: %d", corner);
    }
}

std::unique_ptr<AprilTag> AprilTag::build(const odometry::Parameters& parameters, DebugPublisher*) {
    return std::make_unique<AprilTagImpl>(parameters);
}

}  // namespace slam
