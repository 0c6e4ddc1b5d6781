// Frame sets for the odometry: pooled sets, the images of the direct path
// (the tracker image factories, the caller's frontend), and the commit of
// every set: timestamp check, frames from images, layout configuration,
// resolution check, rectified camera objects, depth frame and the frame-set
// callback. Input thread only.
#ifndef QUORVANE_FRONT_DOOR_FRAME_SET_ASSEMBLY_HPP
#define QUORVANE_FRONT_DOOR_FRAME_SET_ASSEMBLY_HPP

#include <memory>
#include <utility>
#include <vector>

#include <quorvane/vio.hpp>

#include "api/calibration.hpp"
#include "front_door/camera_registry.hpp"
#include "front_door/internal_api.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame_rectifier.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/sources/frontend_image.hpp"
#include "tracker/sources/image_factory.hpp"
#include "tracker/sources/pre_tracked_image.hpp"
#include "tracker/sources/rgbd_image.hpp"
#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"

namespace api {

class FrameSetAssembler {
public:
    using ImagePair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;
    using FrameSetCallback = InternalAPI::FrameSetCallback;

    // The references must outlive the assembler. `frontend`, when given,
    // makes the images of the image inputs.
    FrameSetAssembler(const odometry::Parameters& parameters, const Calibration& calibration, CameraRegistry& cameras,
        std::unique_ptr<quorvane::Frontend> frontend);
    FrameSetAssembler(const odometry::Parameters&&, const Calibration& calibration, CameraRegistry& cameras,
        std::unique_ptr<quorvane::Frontend> frontend) = delete;

    // A pooled set at time t on the newest configuration, for direct-path
    // images.
    std::shared_ptr<tracker::FrameSet> newFrameSet(double t, int tag);
    // A pooled set filled from an input frame set or a copy of a tracker
    // frame set (two frames with stereo on, else one).
    std::shared_ptr<tracker::FrameSet> fromInputFrameSet(const quorvane::InputFrameSet& input);
    std::shared_ptr<tracker::FrameSet> fromTrackerFrameSet(tracker::FrameSet& given);

    // The tracker images of one picture or a stereo pair: the frontend's when
    // there is one, else the image factory's.
    ImagePair monoImages(const util::Bitmap& bitmap, std::shared_ptr<const tracker::Camera> camera);
    ImagePair stereoImages(const util::Bitmap& left, const util::Bitmap& right,
        std::shared_ptr<const tracker::Camera> leftCamera, std::shared_ptr<const tracker::Camera> rightCamera);
    tracker::Image::Factory& imageFactory() { return *imageFactory_; }
    // Made on first use.
    tracker::Image::PreTrackedFactory& preTrackedFactory();
    tracker::Image::RGBDFactory& rgbdFactory();

    // Rectifies the set's frames (the rectifier made from the first set).
    void rectify(tracker::FrameSet& frameSet);
    // Readies a set for the odometry (see the file comment); the callback,
    // when set, sees it last.
    void commit(const std::shared_ptr<tracker::FrameSet>& frameSet);
    void setFrameSetCallback(const FrameSetCallback& callback) { frameSetCallback_ = callback; }
    // The newest configuration, writable: a clone is appended first when a
    // frame set holds it (`holders` references are ours).
    tracker::FrameSetConfig& writableNewestConfiguration(long holders);

private:
    ImagePair frontendImages(const util::Bitmap& left, const util::Bitmap* right,
        std::shared_ptr<const tracker::Camera> leftCamera, std::shared_ptr<const tracker::Camera> rightCamera);
    void configure(tracker::FrameSet& frameSet);
    void attachDepthFrame(tracker::FrameSet& frameSet);

    const odometry::Parameters& parameters_;
    const Calibration& calibration_;
    CameraRegistry& cameras_;
    // Every layout the sets were configured with, the newest last; the
    // second newest is what the newest is compared with.
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> configurations_;
    std::unique_ptr<quorvane::Frontend> frontend_;  // until the frontend factory takes it
    bool hasFrontend_ = false;
    std::unique_ptr<tracker::Image::Factory> imageFactory_;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory_;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory_;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory_;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier_;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool_;
    std::unique_ptr<util::Allocator<tracker::DepthFrame>> depthFramePool_;
    FrameSetCallback frameSetCallback_;
};

}  // namespace api

#endif
