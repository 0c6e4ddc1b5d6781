/*
 * Fills frames. setFromInputFrame wraps the caller's pixels in a non-owning bitmap and copies the
 * feature lists and settings. copyFrom shares another frame's bitmap and copies its settings, and
 * reset returns the frame's own settings to their empty values. All three begin with clearForFill,
 * which drops the layout entry, camera, pyramid, depth frame, stereo matrix and colour copy, so a
 * pooled frame keeps none of these from its last fill. Layout getters go through layoutEntry,
 * which throws until setEntry has been called.
 */
#include "tracker/frames/frame.hpp"

#include <cstring>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// InputFrame::extraDataType of FREAK records.
constexpr int kFreakExtraData = 7;

// Wraps input.data without copying it. The view's ownership moves into a shared_ptr, so the frame
// and any frames that copy from it share one view.
std::shared_ptr<util::Bitmap> referenceInput(const quorvane::InputFrame& input) {
    // The bitmap views the caller's pixels; it never writes through them.
    std::unique_ptr<quorvane::Bitmap> view = quorvane::Bitmap::createReference(
        input.width, input.height, input.colorFormat, const_cast<std::uint8_t*>(input.data), input.stride);
    return std::shared_ptr<util::Bitmap>(static_cast<util::Bitmap*>(view.release()));
}

// A null records pointer yields an empty list whatever count says; otherwise there are exactly
// count features. Each gets the descriptor bytes and position, the response in a3, the id as a
// float in a4, and -1 in a5.
void copyFreakRecords(const quorvane::FreakFeatureList& list, std::vector<odometry::FreakDescriptorFeature>& out) {
    out.resize(list.records == nullptr ? 0 : list.count);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const quorvane::FreakFeature& record = list.records[k];
        odometry::FreakDescriptorFeature& feature = out[k];
        std::memcpy(feature.descriptor, record.descriptor, sizeof(feature.descriptor));
        feature.x = record.x;
        feature.y = record.y;
        feature.a3 = record.response;
        feature.a4 = static_cast<float>(record.id);
        feature.a5 = -1.0f;
    }
}

}  // namespace

Frame::~Frame() = default;

// Returns at once when a pyramid exists, so a rebuild needs the pyramid cleared first, which every
// fill and reset do.
void Frame::ensureImagePyramid(ImagePyramid::Factory& factory) {
    if (imagePyramid || !bitmap) return;
    imagePyramid = factory.build(*bitmap);
}

FrameImpl& frameImpl(Frame& frame) { return dynamic_cast<FrameImpl&>(frame); }
const FrameImpl& frameImpl(const Frame& frame) { return dynamic_cast<const FrameImpl&>(frame); }

const FrameSetConfig::FrameEntry& FrameImpl::layoutEntry() const {
    if (entry_ == nullptr) util::throwError("Frame has no layout entry (frame set not configured)");
    return *entry_;
}

RollingShutter FrameImpl::getRollingShutter() const {
    const FrameSetConfig::FrameEntry& e = layoutEntry();
    return {e.shutterRollTimeSeconds, e.rollingShutterLeftToRight};
}

void FrameImpl::clearForFill() {
    entry_ = nullptr;
    camera.reset();
    imagePyramid.reset();
    depthFrame.reset();
    disparityToDepth.setZero();
    // A colour copy belongs to the image of the fill that made it.
    colorBitmap.reset();
}

void FrameImpl::reset() {
    clearForFill();
    valid_ = false;
    bitmap.reset();
    isDepth_ = false;
    depthScale_ = -1.0;
    monoFeatures.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    undistorted_ = false;
    sourceIndex_ = -1;
    layoutIds_.clear();
    widthOverride_ = -1;
    heightOverride_ = -1;
    imuToCamera_.setZero();
    rollingShutter_ = RollingShutter();
}

void FrameImpl::setFromInputFrame(const quorvane::InputFrame& input) {
    clearForFill();
    valid_ = true;
    // Without pixel data the frame is still valid but has no bitmap; the width and height
    // overrides below still carry its size.
    if (input.data != nullptr) {
        bitmap = referenceInput(input);
    } else {
        bitmap.reset();
    }
    widthOverride_ = input.width;
    heightOverride_ = input.height;
    // featureCount is read only when the features pointer is non-null; a null list leaves no mono
    // features.
    if (input.features != nullptr) {
        monoFeatures.assign(input.features, input.features + input.featureCount);
    } else {
        monoFeatures.clear();
    }
    orbFeatures.clear();
    freakFeatures.clear();
    imuToCamera_.setZero();
    rollingShutter_ = RollingShutter();
    undistorted_ = false;
    sourceIndex_ = -1;
    isDepth_ = input.isDepth;
    depthScale_ = static_cast<double>(input.depthScale);
    layoutIds_.clear();
    exposureTimeSeconds_.reset();
    // A non-positive value means "not given": for example, a gain of 0 leaves gain_ empty rather
    // than holding 0.
    if (input.exposureTimeSeconds > 0) exposureTimeSeconds_ = input.exposureTimeSeconds;
    gain_.reset();
    if (input.gain > 0) gain_ = input.gain;
    // Only FREAK records are understood. Data of any other type is warned about and dropped, and
    // the FREAK list stays as cleared above.
    if (input.extraData != nullptr) {
        if (input.extraDataType == kFreakExtraData) {
            copyFreakRecords(*static_cast<const quorvane::FreakFeatureList*>(input.extraData), freakFeatures);
        } else {
            util::warnf(
                "inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! "
                "Ignoring it",
                input.extraDataType);
        }
    }
}

void FrameImpl::copyFrom(const Frame& other) {
    const FrameImpl& source = frameImpl(other);
    const bool self = &source == this;
    // Keep what clearForFill drops but a self-copy must retain.
    std::shared_ptr<util::Bitmap> sourceBitmap = source.bitmap;
    std::shared_ptr<util::Bitmap> sourceColor = source.colorBitmap;
    clearForFill();
    valid_ = true;
    bitmap = std::move(sourceBitmap);
    // The colour copy goes with the shared image, never a stale one of ours.
    colorBitmap = std::move(sourceColor);
    // On a self-copy the settings are already this frame's own, so only the validity, bitmap and
    // colour copy are restored. In both cases the camera, pyramid, depth frame and stereo matrix
    // stay cleared.
    if (!self) {
        monoFeatures = source.monoFeatures;
        orbFeatures = source.orbFeatures;
        freakFeatures = source.freakFeatures;
        widthOverride_ = source.widthOverride_;
        heightOverride_ = source.heightOverride_;
        imuToCamera_ = source.imuToCamera_;
        rollingShutter_ = source.rollingShutter_;
        undistorted_ = source.undistorted_;
        sourceIndex_ = source.sourceIndex_;
        isDepth_ = source.isDepth_;
        depthScale_ = source.depthScale_;
        layoutIds_ = source.layoutIds_;
        // Read through the getters, so both optionals are copied as they are, including when
        // empty.
        exposureTimeSeconds_ = source.getExposureTimeSeconds();
        gain_ = source.getGain();
    }
}

}  // namespace tracker
