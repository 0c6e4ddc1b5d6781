// The step from the tracker's output for one frame set to track-store
// observations of the newest trail frame: unprojection, readout position,
// stereo triangulation, velocities and rolling-shutter correction (through
// the track store), and the list of features that produced an observation
// (the candidates of the visual update).
#ifndef QUORVANE_ODOMETRY_TRACKS_TRACKER_OUTPUT_HPP
#define QUORVANE_ODOMETRY_TRACKS_TRACKER_OUTPUT_HPP

#include <cstdint>
#include <vector>

#include "odometry/tracks/frame_visualization.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/feature.hpp"

namespace odometry {

// Writes the features into frame 0 of the store, which must be the frame of
// this frame set, and ends with TrackStore::pruneTracks(true).
//
// - focalLength: set to frames[0]'s camera focal length (pixels) when that
//   frame exists.
// - features: a stereo feature demoted to mono (limitStereoDistance) gets
//   cameraIndex[1] -1, depth -1 and status[1] 0; a stereo feature without a
//   depth gets the triangulated distance.
// - candidates: cleared, then the index of every feature that produced (or
//   met an existing) observation.
// - frames: the frame set's frames by camera index; a feature seen by a
//   missing frame, or whose pixel its camera cannot unproject, is dropped. A
//   camera index beyond the list throws std::out_of_range.
// - visualization (may be null): receives the track ids of the trail and the
//   flow records of this call, converted to pixels of frames[0].
void addTrackerOutputToTrackStore(TrackStore& trackStore, std::vector<tracker::Feature>& features, float& focalLength,
    std::vector<std::uint64_t>& candidates, const std::vector<const tracker::Frame*>& frames,
    const Parameters& parameters, FrameVisualization* visualization);

}  // namespace odometry

#endif
