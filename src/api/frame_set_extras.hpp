// The front door's per-frame-set record: bitmaps, image pyramids and feature
// buffers it attaches to a frame set. A tracker::FrameSet owns at most one and
// destroys it with the set. Its members arrive with the front door.
#ifndef QUORVANE_API_FRAME_SET_EXTRAS_HPP
#define QUORVANE_API_FRAME_SET_EXTRAS_HPP

namespace api {

struct FrameSetExtras {};

}  // namespace api

#endif
