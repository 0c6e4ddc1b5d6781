// Keeps repeated camera images out of the odometry. Some camera pipelines
// deliver the same image twice, or one camera freezes while the others go on:
// a frame set in which no camera image changed is dropped, and a camera whose
// image stays frozen while the others change has its tracks forgotten (or,
// when frame sets may lack frames, its frame reset).
#ifndef QUORVANE_ODOMETRY_TRACKING_DUPLICATE_FRAME_CHECK_HPP
#define QUORVANE_ODOMETRY_TRACKING_DUPLICATE_FRAME_CHECK_HPP

#include <functional>
#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace odometry {

class DuplicateFrameCheck {
public:
    // Called with the camera index (position in the frame set's image frames)
    // of a frozen camera: the session makes the track store forget every
    // observation of that camera and the tracker control drop its cache.
    using ForgetCamera = std::function<void(int camera)>;

    virtual ~DuplicateFrameCheck() = default;

    // True when `frameSet` is to be processed, false when it repeats the
    // previous one. The first frame set, and the first after a change in the
    // number of image frames, always pass; an unchanged frame set passes
    // anyway once maxDuplicateFrameGap seconds have gone by since the last
    // kept one. Frame sets of caller-given features or derived frames always
    // pass and are not remembered. Builds the image pyramids of the frames
    // (shared with the tracker). `forgetCamera` is only called when a camera
    // froze and allowMissingFrames is off.
    virtual bool check(std::shared_ptr<tracker::FrameSet> frameSet, const ForgetCamera& forgetCamera) = 0;
    // True when the last check passed its frame set only because
    // maxDuplicateFrameGap had gone by: its images repeat the last changed
    // ones (a device held still, or a camera that froze).
    virtual bool keptUnchanged() const = 0;

    // The parameter record is not owned and must outlive the check.
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters& parameters);
    static std::unique_ptr<DuplicateFrameCheck> build(const Parameters&&) = delete;
};

}  // namespace odometry

#endif
