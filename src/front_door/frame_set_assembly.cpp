/*
 * Builds the frame sets handed to the odometry and readies each one in commit. Pooled sets are
 * filled on one of three paths: a fresh set for direct-path images, an input frame set, or a copy
 * of a tracker set. Each set points at the newest entry of the configuration list. commit then
 * checks the timestamp, derives frames from tracker images, settles the layout configuration,
 * checks resolutions, adopts rectified cameras and attaches a depth frame before the callback
 * runs. The configuration list is shared state: configure and writableNewestConfiguration judge
 * shared_ptr use counts and append clones rather than change a configuration another set holds.
 */
#include "front_door/frame_set_assembly.hpp"

#include <utility>

#include "front_door/input_validation.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// Whether the newest configuration may be configured in place for `set`: it
// is the set's own and held only by the configuration list, the caller's
// copy `newest` and the set, so no frame set queued in the odometry sees it
// change.
bool configurableInPlace(const std::shared_ptr<tracker::FrameSetConfig>& newest, const tracker::FrameSet& set) {
    // Counts the list's entry, the caller's copy `newest` and `set.config`; with one more holder,
    // such as a queued set, the count is 4 and the set is configured on a clone instead.
    constexpr long kListCopyAndSet = 3;
    return newest.use_count() == kListCopyAndSet && set.config == newest;
}

}  // namespace

// Members are initialised in declaration order, so frontend_ is already moved in when hasFrontend_
// reads it. The depth-frame pool's factory reads parameters_ through `this` each time it builds a
// frame.
FrameSetAssembler::FrameSetAssembler(const odometry::Parameters& parameters, const Calibration& calibration,
    CameraRegistry& cameras, std::unique_ptr<quorvane::Frontend> frontend)
    : parameters_(parameters),
      calibration_(calibration),
      cameras_(cameras),
      frontend_(std::move(frontend)),
      hasFrontend_(static_cast<bool>(frontend_)),
      imageFactory_(tracker::Image::Factory::build(parameters)),
      frameSetPool_(std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet")),
      depthFramePool_(std::make_unique<util::Allocator<tracker::DepthFrame>>(
          [this] { return tracker::DepthFrame::build(parameters_); }, "API DepthFrame", 0)) {
    // Two entries from the start, so configure can always read configurations_[size - 2] as the
    // previous layout.
    configurations_.push_back(tracker::FrameSetConfig::build());
    configurations_.push_back(tracker::FrameSetConfig::build());
}

std::shared_ptr<tracker::FrameSet> FrameSetAssembler::newFrameSet(double t, int tag) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->acquire();
    frameSet->reset(t, tag, configurations_.back());
    // Clears extras the set may still hold from an earlier use out of the pool.
    frameSet->extras.reset();
    return frameSet;
}

std::shared_ptr<tracker::FrameSet> FrameSetAssembler::fromInputFrameSet(const quorvane::InputFrameSet& input) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->acquire();
    frameSet->extras.reset();
    frameSet->setFromInputFrameSet(input, configurations_.back(), parameters_.tracker.useStereo ? -1 : 1);
    return frameSet;
}

std::shared_ptr<tracker::FrameSet> FrameSetAssembler::fromTrackerFrameSet(tracker::FrameSet& given) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool_->acquire();
    frameSet->extras.reset();
    frameSet->copyFrom(given, configurations_.back(), parameters_.tracker.useStereo ? -1 : 1);
    return frameSet;
}

FrameSetAssembler::ImagePair FrameSetAssembler::monoImages(
    const util::Bitmap& bitmap, std::shared_ptr<const tracker::Camera> camera) {
    // Passing no right picture leaves images.second null, so commit later sizes the set to one
    // frame.
    if (hasFrontend_) return frontendImages(bitmap, nullptr, std::move(camera), nullptr);
    ImagePair images;
    images.first = imageFactory_->makeImage(bitmap, camera, 0, calibration_.allExtrinsics());
    return images;
}

FrameSetAssembler::ImagePair FrameSetAssembler::stereoImages(const util::Bitmap& left, const util::Bitmap& right,
    std::shared_ptr<const tracker::Camera> leftCamera, std::shared_ptr<const tracker::Camera> rightCamera) {
    if (hasFrontend_) return frontendImages(left, &right, std::move(leftCamera), std::move(rightCamera));
    return imageFactory_->makeStereoImages(left, right, leftCamera, rightCamera, calibration_.allExtrinsics());
}

tracker::Image::PreTrackedFactory& FrameSetAssembler::preTrackedFactory() {
    if (!preTrackedFactory_) preTrackedFactory_ = tracker::Image::PreTrackedFactory::build(parameters_);
    return *preTrackedFactory_;
}

tracker::Image::RGBDFactory& FrameSetAssembler::rgbdFactory() {
    if (!rgbdFactory_) rgbdFactory_ = tracker::Image::RGBDFactory::build(parameters_, calibration_.allExtrinsics());
    return *rgbdFactory_;
}

FrameSetAssembler::ImagePair FrameSetAssembler::frontendImages(const util::Bitmap& left, const util::Bitmap* right,
    std::shared_ptr<const tracker::Camera> leftCamera, std::shared_ptr<const tracker::Camera> rightCamera) {
    if (left.getChannelCount() != 1) util::throwError("Frontend tracker requires single-channel images");
    if (!frontendFactory_) {
        // The frontend moves into the factory on the first call and frontend_ is null afterwards,
        // which is why hasFrontend_, fixed at construction, chooses the path.
        frontendFactory_ = tracker::Image::FrontendFactory::build(std::move(frontend_), parameters_);
    }
    const std::vector<Eigen::Matrix4d>& extrinsics = calibration_.allExtrinsics();
    ImagePair images;
    images.first = frontendFactory_->makeFrontendImage(left, std::move(leftCamera), 0, extrinsics);
    if (right) images.second = frontendFactory_->makeFrontendImage(*right, std::move(rightCamera), 1, extrinsics);
    return images;
}

void FrameSetAssembler::rectify(tracker::FrameSet& frameSet) {
    // The rectifier is built once from the first set rectified, with that set's layout, and is
    // reused for every later set.
    if (!frameRectifier_) {
        frameRectifier_ = tracker::FrameRectifier::build(
            frameSet, calibration_.frameToCameraInd(), calibration_.allExtrinsics(), parameters_);
    }
    frameRectifier_->rectify(frameSet);
}

void FrameSetAssembler::commit(const std::shared_ptr<tracker::FrameSet>& frameSet) {
    tracker::FrameSet& s = *frameSet;
    // Throws before the set is changed, so a set with a bad time reaches neither the configuration
    // nor the callback.
    checkFiniteInput("addFrame* timestamp", s.time, kInputLimit);
    // Sets carrying tracker images get one frame, or two when a second image exists, each taking
    // its camera and size from its image; sets without them keep their frames.
    if (s.trackerImages[0]) {
        s.resize(s.trackerImages[1] ? 2 : 1);
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const tracker::Image& image = *s.trackerImages[i];
            tracker::Frame& frame = *s.frames[i];
            frame.setValid(true);
            frame.camera = image.getCamera();
            frame.setWidth(image.width);
            frame.setHeight(image.height);
        }
    }
    configure(s);
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const tracker::Frame& frame = *s.frames[i];
        // Frames reported as undistorted skip the resolution check; frame i is checked against
        // camera index i.
        if (!frame.isUndistorted()) calibration_.checkResolution(i, frame.getWidth(), frame.getHeight());
    }
    if (parameters_.tracker.useRectification) cameras_.adoptRectifiedCameras(s);
    attachDepthFrame(s);
    // Runs last, after the depth frame is attached, and receives the shared pointer itself.
    if (frameSetCallback_) frameSetCallback_(frameSet);
}

void FrameSetAssembler::configure(tracker::FrameSet& s) {
    const Calibration& c = calibration_;
    // This local copy adds one to the use count, which is the caller's copy that
    // configurableInPlace counts.
    const std::shared_ptr<tracker::FrameSetConfig> newest = configurations_.back();
    if (configurableInPlace(newest, s)) {
        newest->configure(s, c.frameToCameraInd(), c.allExtrinsics(), c.rollingShutters(), parameters_);
        const tracker::FrameSetConfig& previous = *configurations_[configurations_.size() - 2];
        // Example: list [A, B], set on B and no other holder. B is configured; if it now differs
        // from A, B' is appended, so the set keeps B and later sets get B'. If B equals A, the
        // list stays [A, B].
        if (!newest->equals(previous)) configurations_.push_back(tracker::FrameSetConfig::clone(*newest));
        return;
    }
    // A frame set still queued in the odometry holds the newest
    // configuration: it must not change under it. The layout is worked out
    // on a copy.
    std::shared_ptr<tracker::FrameSetConfig> candidate = tracker::FrameSetConfig::clone(*newest);
    s.config = candidate;
    candidate->configure(s, c.frameToCameraInd(), c.allExtrinsics(), c.rollingShutters(), parameters_);
    if (candidate->equals(*newest)) {
        // The same layout: the set shares the newest configuration, whose
        // entries equal those the set was configured against.
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            // The frames were configured against the candidate's entries, so they are re-pointed
            // to the matching entries of the newest configuration before the candidate is dropped.
            tracker::frameImpl(*s.frames[i]).setEntry(newest->sharedEntry(i));
        }
        s.config = newest;
        return;
    }
    // The set keeps the candidate, now second newest, and later sets get its clone: the same shape
    // as the in-place case when the layout changed.
    configurations_.push_back(candidate);
    configurations_.push_back(tracker::FrameSetConfig::clone(*candidate));
}

tracker::FrameSetConfig& FrameSetAssembler::writableNewestConfiguration(long holders) {
    // `holders` counts the references the caller treats as its own, the list's included. Example:
    // with holders 1 and one queued set, the count is 2 > 1, so a clone is appended and the set
    // keeps the old configuration.
    if (configurations_.back().use_count() > holders) {
        configurations_.push_back(tracker::FrameSetConfig::clone(*configurations_.back()));
    }
    return *configurations_.back();
}

void FrameSetAssembler::attachDepthFrame(tracker::FrameSet& s) {
    tracker::Frame* image = nullptr;
    tracker::Frame* depth = nullptr;
    bool aligned = true;
    // Sources are tried in order: one depth-feature frame, an aligned pair, then an unaligned
    // pair. A set with none gets no depth frame.
    if (s.hasDepthFeatureFrame()) {
        image = depth = s.getDepthFeatureFrame();
    } else if (s.hasAlignedDepthPair()) {
        std::tie(image, depth) = s.getAlignedDepthPair();
    } else if (s.hasUnalignedDepthPair()) {
        std::tie(image, depth) = s.getUnalignedDepthPair();
        aligned = false;
    } else {
        return;
    }
    const Eigen::Matrix4d imuToCamera = image->getImuToCamera();
    const Eigen::Matrix4d imuToDepthCamera = depth->getImuToCamera();
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool_->acquire();
    depthFrame->reset(image->getWidth(), image->getHeight(), depth->getDepthScale(), aligned, image->camera,
        depth->camera, &imuToCamera, image == depth ? nullptr : &imuToDepthCamera);
    depthFrame->setDepth(depth->bitmap, nullptr);
    // The depth frame is attached to the depth frame of the pair, not to the image frame.
    depth->depthFrame = std::move(depthFrame);
}

}  // namespace api
