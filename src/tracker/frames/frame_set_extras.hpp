// The front door's per-frame-set record. A tracker::FrameSet owns at most one
// and destroys it with the set; the record of this engine is the
// visualisation drawing of the set (odometry::FrameVisualization), attached
// when visualisation is on.
#ifndef QUORVANE_TRACKER_FRAMES_FRAME_SET_EXTRAS_HPP
#define QUORVANE_TRACKER_FRAMES_FRAME_SET_EXTRAS_HPP

namespace api {

struct FrameSetExtras {
    virtual ~FrameSetExtras() = default;
};

}  // namespace api

#endif
