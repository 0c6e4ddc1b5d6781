// One frame of a frame set: the image of one camera (or a depth image, or an
// undistorted copy of another frame), its camera model, pre-tracked features
// and per-frame settings.
//
// The data members are read and written directly by the front door, the
// frame rectifier and the odometry. Getters marked "layout" read the frame's
// entry in the frame-set layout, so they are valid only once the set has been
// configured (they throw before that); the others read the frame itself.
#ifndef QUORVANE_TRACKER_FRAMES_FRAME_HPP
#define QUORVANE_TRACKER_FRAMES_FRAME_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include <quorvane/types.hpp>

#include "tracker/frames/frame_set_config.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "tracker/records/freak_descriptor_feature.hpp"
#include "tracker/records/orb_descriptor_feature.hpp"
#include "util/engine_bitmap.hpp"

namespace tracker {

class Camera;
class DepthFrame;

class Frame {
public:
    // Camera model, shared read-only.
    std::shared_ptr<const Camera> camera;
    // The image the tracker uses: grey for image frames, the raw depth image
    // for depth frames.
    std::shared_ptr<util::Bitmap> bitmap;
    // Depth data of the depth frame of a pair.
    std::shared_ptr<DepthFrame> depthFrame;
    // Stereo disparity-to-depth matrix set by the frame rectifier, else zero.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    // Colour copy of the image when the front door makes one. reset and
    // setFromInputFrame clear it and copyFrom takes the other frame's, so a
    // reused frame never shows the previous picture.
    std::shared_ptr<util::Bitmap> colorBitmap;
    // Optical-flow pyramid of the bitmap, built on demand by
    // ensureImagePyramid; cleared by every fill and by reset.
    std::shared_ptr<ImagePyramid> imagePyramid;
    std::vector<quorvane::MonocularFeature> monoFeatures;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;

    virtual void setWidth(int width) = 0;  // size given without a bitmap
    virtual void setHeight(int height) = 0;
    // The frame's own IMU-to-camera transform; all zero: the calibration's.
    virtual void setImuToCamera(const Eigen::Matrix4d& imuToCamera) = 0;
    virtual void setRollingShutter(const RollingShutter& rollingShutter) = 0;
    virtual void setUndistorted(bool undistorted) = 0;
    virtual void setSourceIndex(int sourceIndex) = 0;
    virtual void setIsDepth(bool isDepth) = 0;
    virtual void setDepthScale(double depthScale) = 0;
    virtual void setLayoutIds(const std::vector<std::uint64_t>& ids) = 0;
    virtual void setValid(bool valid) = 0;
    virtual void setExposureTimeSeconds(float seconds) = 0;
    virtual void setGain(float gain) = 0;
    // Back to the empty state; exposure time and gain stay.
    virtual void reset() = 0;
    // Fills the frame from a public input frame. The pixels are referenced,
    // not copied (the feature lists are copied): `bitmap` views the caller's
    // memory, so the caller keeps it alive and unchanged for as long as this
    // bitmap, or any frame or image pyramid sharing it (copyFrom shares it),
    // may still be read; replacing `bitmap` by a clone ends that duty.
    virtual void setFromInputFrame(const quorvane::InputFrame& input) = 0;
    // Copies another frame (the bitmap is shared); the camera is not copied.
    virtual void copyFrom(const Frame& other) = 0;

    virtual int getFrameIndex() const = 0;  // layout
    virtual int getWidth() const = 0;       // layout
    virtual int getHeight() const = 0;      // layout
    virtual int getWidthOverride() const = 0;
    virtual int getHeightOverride() const = 0;
    virtual Eigen::Matrix4d getImuToCamera() const = 0;    // layout
    virtual RollingShutter getRollingShutter() const = 0;  // layout
    virtual bool isUndistorted() const = 0;                // layout
    virtual int getSourceIndex() const = 0;                // layout
    virtual bool isDepthFrame() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::optional<float> getExposureTimeSeconds() const = 0;
    virtual std::optional<float> getGain() const = 0;
    virtual ~Frame();

    // Builds the bitmap's pyramid with `factory` unless the frame already
    // has one; a frame without a bitmap is left without a pyramid.
    void ensureImagePyramid(ImagePyramid::Factory& factory);

    // The frame holds data of the current fill.
    virtual bool isValid() const = 0;
};

// The one frame implementation. Besides the Frame operations it exposes the
// frame's own settings, which the layout copies into its entries.
class FrameImpl final : public Frame {
public:
    void setWidth(int width) override { widthOverride_ = width; }
    void setHeight(int height) override { heightOverride_ = height; }
    void setImuToCamera(const Eigen::Matrix4d& imuToCamera) override { imuToCamera_ = imuToCamera; }
    void setRollingShutter(const RollingShutter& rollingShutter) override { rollingShutter_ = rollingShutter; }
    void setUndistorted(bool undistorted) override { undistorted_ = undistorted; }
    void setSourceIndex(int sourceIndex) override { sourceIndex_ = sourceIndex; }
    void setIsDepth(bool isDepth) override { isDepth_ = isDepth; }
    void setDepthScale(double depthScale) override { depthScale_ = depthScale; }
    void setLayoutIds(const std::vector<std::uint64_t>& ids) override { layoutIds_ = ids; }
    void setValid(bool valid) override { valid_ = valid; }
    void setExposureTimeSeconds(float seconds) override { exposureTimeSeconds_ = seconds; }
    void setGain(float gain) override { gain_ = gain; }
    void reset() override;
    void setFromInputFrame(const quorvane::InputFrame& input) override;
    void copyFrom(const Frame& other) override;

    int getFrameIndex() const override { return static_cast<int>(layoutEntry().frameIndex); }
    int getWidth() const override { return layoutEntry().width; }
    int getHeight() const override { return layoutEntry().height; }
    int getWidthOverride() const override { return widthOverride_; }
    int getHeightOverride() const override { return heightOverride_; }
    Eigen::Matrix4d getImuToCamera() const override { return layoutEntry().imuToCamera; }
    RollingShutter getRollingShutter() const override;
    bool isUndistorted() const override { return layoutEntry().undistorted; }
    int getSourceIndex() const override { return layoutEntry().sourceIndex; }
    bool isDepthFrame() const override { return isDepth_; }
    double getDepthScale() const override { return depthScale_; }
    std::optional<float> getExposureTimeSeconds() const override { return exposureTimeSeconds_; }
    std::optional<float> getGain() const override { return gain_; }
    bool isValid() const override { return valid_; }

    // The frame's own values, as set by the fills and setters.
    const Eigen::Matrix4d& ownImuToCamera() const { return imuToCamera_; }
    const RollingShutter& ownRollingShutter() const { return rollingShutter_; }
    bool ownUndistorted() const { return undistorted_; }
    int ownSourceIndex() const { return sourceIndex_; }
    const std::vector<std::uint64_t>& layoutIds() const { return layoutIds_; }

    // Layout entry, set by FrameSetConfig::configure; null before.
    const FrameSetConfig::FrameEntry* entry() const { return entry_.get(); }
    // The frame shares its entry: a layout never changes an entry a frame
    // holds (FrameSetConfig::sharedEntry makes a new one instead).
    void setEntry(std::shared_ptr<const FrameSetConfig::FrameEntry> entry) { entry_ = std::move(entry); }
    // An entry the caller owns and keeps alive and unchanged while the frame
    // points to it.
    void setEntry(const FrameSetConfig::FrameEntry* entry) {
        entry_ = std::shared_ptr<const FrameSetConfig::FrameEntry>(std::shared_ptr<void>(), entry);
    }

private:
    // The layout entry; throws "Quorvane error: Frame has no layout entry
    // (frame set not configured)" before configure.
    const FrameSetConfig::FrameEntry& layoutEntry() const;
    // Fields every fill sets the same way.
    void clearForFill();

    std::shared_ptr<const FrameSetConfig::FrameEntry> entry_;
    bool valid_ = false;
    int widthOverride_ = -1;
    int heightOverride_ = -1;
    Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter_;
    bool undistorted_ = false;
    int sourceIndex_ = -1;
    bool isDepth_ = false;
    double depthScale_ = -1.0;  // metres per raw depth unit
    std::optional<float> exposureTimeSeconds_;
    std::optional<float> gain_;
    std::vector<std::uint64_t> layoutIds_;
};

// The frame's own implementation record; throws std::bad_cast for a frame of
// another implementation.
FrameImpl& frameImpl(Frame& frame);
const FrameImpl& frameImpl(const Frame& frame);

}  // namespace tracker

#endif
