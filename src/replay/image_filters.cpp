/*
 * Three input-chain stages, each pulling a sample from its upstream filter and editing it in
 * place. Image reading maps each replayed camera to a frame entry by index and fetches its image
 * from that camera's video input at an index corrected for frames the stream lacks. It then scales
 * intrinsics and rotates, keeping per-camera counts and warnings that persist across samples.
 * Intensity matching and keyframe thinning then work on whatever images the sample carries,
 * replacing edited images with new bitmaps.
 */
#include "replay/image_filters.hpp"

#include <map>
#include <set>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <quorvane/types.hpp>

#include "tracker/kernels/image_utilities.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

using Images = std::map<int, std::shared_ptr<util::Bitmap>>;

constexpr quorvane::ColorFormat kGray = quorvane::ColorFormat::GRAY;

// A null pointer or a 0 x 0 bitmap means the read failed; one non-zero side is enough to count as
// read.
bool hasPixels(const std::shared_ptr<util::Bitmap>& bitmap) {
    return bitmap && (bitmap->getWidth() != 0 || bitmap->getHeight() != 0);
}

class FilterReadImagesImpl : public FilterReadImages {
public:
    FilterReadImagesImpl(std::shared_ptr<InputFilter> upstream, std::shared_ptr<std::vector<int>> cameraIndices,
        std::unique_ptr<ReplayVideoSetup> setup, const CommandLineParameters& parameters)
        : upstream_(std::move(upstream)),
          cameras_(std::move(cameraIndices)),
          setup_(std::move(setup)),
          readImages_(parameters.parameters.tracker.readImages),
          rotations_(parameters.parameters.tracker.imageRotation),
          frameSetInput_(parameters.parameters.odometry.frameSetInput) {
        // Null arguments become an empty camera list and an empty setup, so later code can
        // dereference both.
        if (!cameras_) cameras_ = std::make_shared<std::vector<int>>();
        if (!setup_) setup_ = std::make_unique<ReplayVideoSetup>();
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames) return true;
        // A restart is frame number 0 after a positive one; lastFrameNumber_ starts at 0, so the
        // first sample never resets. Clearing notInStream_ makes stream indices equal line numbers
        // again.
        if (sample.frameNumber == 0 && lastFrameNumber_ > 0) {
            resetVideos();
            notInStream_.clear();
        }
        lastFrameNumber_ = sample.frameNumber;
        // An empty map is created even when no image will be read, so later filters find
        // sample.images on every frames sample.
        if (!sample.images) sample.images = Images();
        if (readImages_) {
            if (cameras_->empty()) {
                // The list is shared with the replay, so filling it with 0..n-1 for n entries is
                // seen there too; it happens once, as the list is no longer empty afterwards.
                for (int c = 0; c < static_cast<int>(sample.frames->size()); ++c) cameras_->push_back(c);
                noVideo_ = true;
            }
            if (!noVideo_) {
                readingPass(sample);
                return true;
            }
        }
        // Reached with readImages off or in no-video mode: frames get sizes but no images.
        sizePass(sample);
        return true;
    }

private:
    void resetVideos() {
        for (const int c : *cameras_) {
            const auto found = setup_->videoInputs.find(c);
            if (found != setup_->videoInputs.end()) found->second->reset();
        }
    }

    void sizePass(InputSample& sample) {
        std::vector<InputSample::Frame>& frames = *sample.frames;
        // Sizes are computed on the first call and reused; they are rebuilt only when the camera
        // list has grown since.
        if (sizes_.size() < cameras_->size()) {
            sizes_.clear();
            for (const int c : *cameras_) sizes_.push_back(cameraSize(frames, c));
        }
        for (std::size_t i = 0; i < cameras_->size(); ++i) {
            const int c = (*cameras_)[i];
            // A camera with no entry in this sample is skipped, leaving its cached size unused.
            if (c < 0 || c >= static_cast<int>(frames.size())) continue;
            InputSample::Frame& entry = frames[static_cast<std::size_t>(c)];
            entry.width = sizes_[i].first;
            entry.height = sizes_[i].second;
            if (noVideo_) entry.asFeatures = true;
        }
    }

    // The entry's own size wins when both sides are at least 1; otherwise the video input's
    // resolution is used, and a camera with neither throws. An index outside the entries goes
    // straight to the video lookup.
    std::pair<int, int> cameraSize(const std::vector<InputSample::Frame>& frames, int c) const {
        if (c >= 0 && c < static_cast<int>(frames.size())) {
            const InputSample::Frame& entry = frames[static_cast<std::size_t>(c)];
            if (entry.width >= 1 && entry.height >= 1) return {entry.width, entry.height};
        }
        const auto found = setup_->videoInputs.find(c);
        if (found == setup_->videoInputs.end()) {
            util::throwError("Could not determine video resolution for camera #%d. Is the video file missing?", c);
        }
        std::pair<int, int> size;
        found->second->resolution(size.first, size.second);
        return size;
    }

    void readingPass(InputSample& sample) {
        std::vector<InputSample::Frame>& frames = *sample.frames;
        Images& images = *sample.images;
        bool imageRead = false, readFailed = false, hasFeatures = false;
        for (std::size_t i = 0; i < cameras_->size(); ++i) {
            const int c = (*cameras_)[i];
            // The first camera without an entry ends the pass: it and every later camera in the
            // list count one frame not in their stream, and none of them is read.
            if (c < 0 || c >= static_cast<int>(frames.size())) {
                // The cameras the line has no entry for got no image either.
                for (; i < cameras_->size(); ++i) ++notInStream_[(*cameras_)[i]];
                break;
            }
            InputSample::Frame& entry = frames[static_cast<std::size_t>(c)];
            // at() throws std::out_of_range for a camera without a video input.
            VideoInput& video = *setup_->videoInputs.at(c);
            if (entry.missingBitmap) {
                placeholder(video, c, entry, images);
                // Counting a missing frame keeps later frames aligned: frame 7 after two missing
                // frames reads stream index 5.
                ++notInStream_[c];
            } else {
                std::shared_ptr<util::Bitmap> image = video.read(streamIndex(sample.frameNumber, c));
                if (hasPixels(image)) {
                    imageRead = true;
                    int format = 0;
                    // On a failed probe the entry keeps its previous format and only a warning is
                    // printed.
                    if (video.colorFormat(format)) {
                        entry.colorFormat = static_cast<quorvane::ColorFormat>(format);
                    } else {
                        util::warn("Failed to probe color format.");
                    }
                    images[c] = std::move(image);
                } else {
                    // insert().second is true only the first time, so each camera warns once for
                    // the filter's lifetime, restarts included.
                    if (warnedCameras_.insert(c).second) {
                        util::warnf("Failed to read frame #%d of camera #%d. Likely video file ended before expected.",
                            sample.frameNumber, c);
                    }
                    // The failed camera keeps a key with a null image, which rotate and the
                    // intensity filters pass over.
                    images[c] = nullptr;
                    readFailed = true;
                }
            }
            // Intrinsics are scaled for every camera reached, missing and failed ones included;
            // rotate leaves null images and their sizes alone.
            scaleIntrinsics(c, entry);
            rotate(c, entry, images);
            if (!entry.features.empty() || !entry.orbFeatures.empty() || !entry.freakFeatures.empty()) {
                hasFeatures = true;
            }
        }
        const bool usable = imageRead || hasFeatures;
        // Dropped when upstream asked to skip, when no camera gave an image or features, or when
        // any read failed without frame-set input. With camera 0 read and camera 1 failed, the
        // frame is dropped normally but kept under frame-set input with camera 1 null.
        if (sample.shouldSkip || !usable || (readFailed && !frameSetInput_)) {
            sample.frames.reset();
            sample.images.reset();
        }
    }

    // The index of the frame line's image in camera c's stream: the line
    // number less the earlier lines that put no image into that stream. A
    // line that never arrived (a damaged one) counts as one with images, so
    // later lines keep their own frames. A line without a number reads on.
    int streamIndex(int frameNumber, int c) {
        if (frameNumber < 0) return -1;
        const auto found = notInStream_.find(c);
        // Frame 10 with 3 lines counted for camera c reads stream index 7; a camera never counted
        // reads index 10.
        return found == notInStream_.end() ? frameNumber : frameNumber - found->second;
    }

    // The image of a frame the recording has none for: black, of the size
    // the camera's frames are delivered at, so that it matches its
    // neighbours and the calibration scaled to them.
    void placeholder(VideoInput& video, int c, InputSample::Frame& entry, Images& images) {
        // Under frame-set input a missing frame gets a null image, like a failed read.
        if (frameSetInput_) {
            images[c] = nullptr;
            return;
        }
        int format = 0;
        const bool known = video.colorFormat(format);
        // The entry's format is overwritten with the probe's value even when probing fails; then
        // no image is added.
        entry.colorFormat = static_cast<quorvane::ColorFormat>(format);
        if (!known) return;
        // at() throws std::out_of_range for a camera absent from cameraSizes.
        const ReplayVideoSetup::CameraSize& size = setup_->cameraSizes.at(c);
        images[c] =
            util::Bitmap::createZeroed(size.outputWidth, size.outputHeight, static_cast<quorvane::ColorFormat>(format));
    }

    void scaleIntrinsics(int c, InputSample::Frame& entry) const {
        const auto found = setup_->cameraSizes.find(c);
        // Skipped when no size is known or the scale is exactly 1. With scale 0.5, a focal length
        // of 1000 becomes 500 and a principal point x of 640 becomes 320.
        if (found == setup_->cameraSizes.end() || found->second.scale == 1.0) return;
        const double scale = found->second.scale;
        entry.focalLengthX *= scale;
        entry.focalLengthY *= scale;
        entry.principalPointX *= scale;
        entry.principalPointY *= scale;
    }

    // Rotated into a new bitmap: the one read may be shared.
    void rotate(int c, InputSample::Frame& entry, Images& images) const {
        // No rotation for cameras beyond the rotations list or with a value of 0 or less.
        if (c >= static_cast<int>(rotations_.size()) || rotations_[static_cast<std::size_t>(c)] <= 0) return;
        const auto found = images.find(c);
        if (found == images.end() || !found->second) return;
        const int turns = rotations_[static_cast<std::size_t>(c)];
        const cv::Mat& source = found->second->asMat();
        std::shared_ptr<util::Bitmap> rotated = util::Bitmap::createEmpty();
        tracker::rotateQuarterTurns(source, rotated->asMat(), turns);
        found->second = std::move(rotated);
        // Odd quarter turns exchange the sides: a 640 x 480 entry becomes 480 x 640 after 1 or 3
        // turns; 2 turns keep it.
        if (turns % 2 == 1) std::swap(entry.width, entry.height);
    }

    std::shared_ptr<InputFilter> upstream_;
    std::shared_ptr<std::vector<int>> cameras_;
    // One cached size per camera, in the order of cameras_.
    std::vector<std::pair<int, int>> sizes_;
    std::unique_ptr<ReplayVideoSetup> setup_;
    // Set when the camera list is filled at the first frames sample and never cleared.
    bool noVideo_ = false;
    const bool readImages_;
    const std::vector<int> rotations_;
    const bool frameSetInput_;
    int lastFrameNumber_ = 0;
    // Per camera: frame lines whose image is not in the camera's stream.
    std::map<int, int> notInStream_;
    std::set<int> warnedCameras_;
};

// `image` as 8-bit grey in a bitmap that this filter owns: a converted copy
// of a colour image, a copy of a grey one; null for other element types.
std::shared_ptr<util::Bitmap> ownGrayCopy(const util::Bitmap& image) {
    const cv::Mat& mat = image.asMat();
    std::shared_ptr<util::Bitmap> out = util::Bitmap::createEmpty();
    // Grey input is copied too, so matching edits this filter's bitmap and not the one in the
    // sample.
    if (mat.type() == CV_8UC1) {
        mat.copyTo(out->asMat());
    } else if (mat.type() == CV_8UC3) {
        cv::cvtColor(mat, out->asMat(), cv::COLOR_BGR2GRAY);
    } else if (mat.type() == CV_8UC4) {
        cv::cvtColor(mat, out->asMat(), cv::COLOR_BGRA2GRAY);
    } else {
        return nullptr;
    }
    return out;
}

void setGray(InputSample& sample, std::size_t index) {
    // Images are keyed by camera while entries form a vector that may be shorter, hence the bounds
    // check.
    if (index < sample.frames->size()) (*sample.frames)[index].colorFormat = kGray;
}

class FilterMatchIntensitiesImpl : public FilterMatchIntensities {
public:
    FilterMatchIntensitiesImpl(std::shared_ptr<InputFilter> upstream, bool stereo, double factor)
        : upstream_(std::move(upstream)), stereo_(stereo), factor_(factor) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        if (stereo_) {
            matchStereo(sample);
        } else {
            matchTemporal(sample);
        }
        return true;
    }

private:
    void matchTemporal(InputSample& sample) {
        Images& images = *sample.images;
        const auto found = images.find(0);
        // Only camera 0 takes part; a missing or null image, or an unsupported type, leaves the
        // sample and reference_ unchanged.
        if (found == images.end() || !found->second) return;
        std::shared_ptr<util::Bitmap> gray = ownGrayCopy(*found->second);
        if (!gray) return;
        // The first usable image becomes its own reference.
        if (reference_.empty()) reference_ = gray->asMat().clone();
        tracker::matchIntensities(reference_, gray->asMat(), factor_);
        setGray(sample, 0);
        // The matched result is the next sample's reference; reference_ is never cleared, so it
        // carries over frame-number restarts.
        gray->asMat().copyTo(reference_);
        found->second = std::move(gray);
    }

    void matchStereo(InputSample& sample) {
        Images& images = *sample.images;
        // Needs exactly two image keys, 0 and 1; a single camera or three cameras pass unchanged.
        if (images.size() != 2) return;
        const auto first = images.find(0), second = images.find(1);
        if (first == images.end() || second == images.end() || !first->second || !second->second) return;
        std::shared_ptr<util::Bitmap> left = ownGrayCopy(*first->second);
        std::shared_ptr<util::Bitmap> right = ownGrayCopy(*second->second);
        // Both copies are made before matching, so if either cannot be converted both originals
        // stay in place.
        if (!left || !right) return;
        tracker::matchIntensities(left->asMat(), right->asMat(), 1.0);
        setGray(sample, 0);
        setGray(sample, 1);
        first->second = std::move(left);
        second->second = std::move(right);
    }

    std::shared_ptr<InputFilter> upstream_;
    const bool stereo_;
    const double factor_;
    cv::Mat reference_;
};

class FilterKeyframeBitmapsImpl : public FilterKeyframeBitmaps {
public:
    FilterKeyframeBitmapsImpl(std::shared_ptr<InputFilter> upstream, int interval)
        : upstream_(std::move(upstream)), interval_(interval) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        // counted_ counts only samples with frames and images: with interval 3 the 1st, 4th and
        // 7th such samples keep their images.
        if (counted_ % interval_ != 0) {
            // reset() releases each image but keeps its camera key in the map.
            for (auto& image : *sample.images) image.second.reset();
            for (InputSample::Frame& entry : *sample.frames) {
                entry.colorFormat = quorvane::ColorFormat::NONE;
                entry.missingBitmap = true;
            }
        }
        ++counted_;
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    const int interval_;
    long long counted_ = 0;
};

}  // namespace

std::unique_ptr<InputFilter> FilterReadImages::build(std::shared_ptr<InputFilter> upstream,
    std::shared_ptr<std::vector<int>> cameraIndices, std::unique_ptr<ReplayVideoSetup> setup,
    const CommandLineParameters& parameters) {
    return std::make_unique<FilterReadImagesImpl>(
        std::move(upstream), std::move(cameraIndices), std::move(setup), parameters);
}

std::unique_ptr<InputFilter> FilterMatchIntensities::build(
    std::shared_ptr<InputFilter> upstream, bool stereo, const ParametersTracker& tracker) {
    return std::make_unique<FilterMatchIntensitiesImpl>(std::move(upstream), stereo, tracker.intensityMatchingFactor);
}

std::unique_ptr<InputFilter> FilterKeyframeBitmaps::build(std::shared_ptr<InputFilter> upstream, int interval) {
    // Refused here, before the modulo in next could divide by zero or use a negative interval.
    if (interval < 1) util::throwCheckFailure(1231);
    return std::make_unique<FilterKeyframeBitmapsImpl>(std::move(upstream), interval);
}

}  // namespace odometry
