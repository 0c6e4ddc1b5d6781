// The track store: for every frame of the filter's camera pose trail, the
// feature observations made in that frame, keyed by track id.
//
// Frames are held newest first. Index 0 is the frame being processed (not yet
// a pose of the filter's trail); index k >= 1 is filter trail pose k - 1. The
// store decides which trail frame is dropped when a new one is pushed, so that
// the filter drops the same pose (pushFrame's result - 1 goes to the filter's
// augmentPoseTrail).
//
// Single-threaded: used only by the odometry processing thread. Indexed access
// outside the store throws std::out_of_range; looking up a track that the
// caller guarantees to be present throws std::out_of_range when it is not.
#ifndef QUORVANE_ODOMETRY_TRACKS_TRACK_STORE_HPP
#define QUORVANE_ODOMETRY_TRACKS_TRACK_STORE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include "odometry/geometry/observation_camera_poses.hpp"
#include "odometry/tracks/frame_visualization.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// One track's observation in one trail frame. View 0 is the feature's first
// camera, view 1 the second camera of a stereo feature. Normalised image
// points are camera rays divided by their z.
struct TrackObservation {
    struct View {
        Eigen::Vector2d pixel{-1, -1};
        // Normalised point after the rolling-shutter correction: the value the
        // visual update measures.
        Eigen::Vector2d point{-1, -1};
        // Image-point velocity, normalised units per second.
        Eigen::Vector2d velocity{0, 0};
        // Normalised point as unprojected from `pixel`, before correction.
        Eigen::Vector2d rawPoint{-1, -1};
        // Position along the sensor's readout direction, as a fraction of the
        // image size in that direction.
        double readoutFraction = 0;
    };

    View views[2];
    // Camera of view 0 and view 1; -1: the view does not exist. An
    // observation with cameraIndex[1] >= 0 is a stereo observation.
    std::int32_t cameraIndex[2] = {-1, -1};
    // (u, v, rho) = (x/z, y/z, 1/z) of the point triangulated from the two
    // views, in view 0's camera.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // d(stereoPoint) / d(view 0 x, view 0 y, view 1 x, view 1 y).
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    // stereoPointJacobian * stereoPointJacobian^T: the covariance of
    // stereoPoint for unit covariance of the four image coordinates.
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
    // The observation has taken part in a visual update.
    bool used = false;
    // stereoPoint and its two blocks are valid.
    bool hasStereoPoint = false;
};

class TrackStore {
public:
    using ObservationMap = absl::flat_hash_map<std::int32_t, TrackObservation>;

    // Builds a store holding one frame entry (frame id 0, times 0), every
    // point slot free. Keeps a reference to `parameters`, which must outlive
    // it; every operation reads its parameters at the time of use. Throws
    // std::invalid_argument, naming the key, for trail parameters the drop
    // schedule cannot run with (cameraTrailLength <= cameraTrailTailSlots +
    // cameraTrailMiddleSlots, a negative slot count, cameraTrailTailInterval
    // < 1 with middle slots), ekfMapPointCount < 0, an
    // observationSelectionFraction outside [0, 1] or a
    // visualObservationSelection other than 0, 1 or 2.
    static std::unique_ptr<TrackStore> build(const Parameters& parameters);
    static std::unique_ptr<TrackStore> build(const Parameters&&) = delete;
    virtual ~TrackStore();

    // --- Frame entries and the trail ---

    // When the store holds more than cameraTrailLength frames, removes the
    // frame chooseFrameToDrop picks and returns its index; otherwise returns
    // cameraTrailLength. Then inserts an empty entry at index 0.
    virtual int pushFrame(std::int32_t frameId, double time, double frameTime) = 0;
    // The drop policy: removes exactly one frame and returns its index.
    virtual int chooseFrameToDrop() = 0;
    // Removes the frame unless it is kept (keepFrame) or held for the map
    // (setHeldMapFrameIds, while SLAM results feed the odometry).
    virtual bool tryRemoveFrame(int index) = 0;
    // Removes the frame unconditionally; returns index.
    virtual int removeFrameAt(int index) = 0;
    // removeFrameAt(1).
    virtual int removeSecondFrame() = 0;
    // Frame ids that must not be dropped; callers append increasing ids.
    virtual void keepFrame(std::int32_t frameId) = 0;
    // Forgets kept ids smaller than frameId.
    virtual void releaseFramesBefore(std::int32_t frameId) = 0;
    virtual void setHeldMapFrameIds(const std::vector<std::int32_t>& frameIds) = 0;
    // Overwrites the newest entry's frame id and times.
    virtual void setNewestFrame(std::int32_t frameId, double time, double frameTime) = 0;

    // --- Frame lookups ---

    virtual int frameCount() const = 0;
    virtual std::int32_t frameIdAt(int index) const = 0;
    // The filter time at which the frame was processed.
    virtual double frameTimeAt(int index) const = 0;
    // The frame set's own timestamp.
    virtual double secondTimeAt(int index) const = 0;
    // The observations of a frame; frame 0 holds the current frame's.
    virtual const ObservationMap& observationsAt(int index) const = 0;
    virtual ObservationMap& observationsAt(int index) = 0;
    // First index with that frame id; -1 when none.
    virtual int findFrameIndex(std::int32_t frameId) const = 0;
    // Index minimising |frameTimeAt - t|, the lowest on ties; 0 when empty.
    virtual int nearestFrameIndex(double t) const = 0;
    // nearestFrameIndex, but none when the store is empty or t is earlier
    // than the oldest frame's time and that frame is the nearest.
    virtual std::optional<int> findFrameIndexByTime(double t) const = 0;
    // Replaces out with (i, value) for every frame index i.
    virtual void listFrameIndices(std::vector<std::pair<int, std::int64_t>>& out, std::int64_t value) const = 0;
    // Frame time of frame 0 minus that of the oldest frame holding any
    // observation; 0 with fewer than two frames.
    virtual double trackedTimeSpan() const = 0;

    // --- Track queries ---

    // Largest index holding the track; frameCount() when none does.
    virtual int oldestFrameWithTrack(std::int32_t trackId) const = 0;
    // Largest index holding the track; 0 when none does.
    virtual int trackAge(std::int32_t trackId) const = 0;
    // Scans indices start .. end - 1 (end 0: all frames) for the track's
    // stereo point with rho > 0 and returns it as a camera-frame point of
    // the observation's first camera. Frames whose point has rho <= 0 are
    // passed over; a frame without the track ends the scan with false, except
    // frame 0. `index` receives the index last looked at.
    virtual bool findTrackPoint(
        std::int32_t trackId, int& index, int& camera, Eigen::Vector3d& point, int start = 0, int end = 0) const = 0;
    // View-0 pixel of the track in frame 0 or else frame 1.
    virtual bool findTrackPixel(std::int32_t trackId, Eigen::Vector2f& pixel, int& index, int& camera) const = 0;
    // The newest and the oldest frame holding the track (view 0), their
    // view-0 points and the newest one's camera; true when the two differ.
    virtual bool findFirstAndLastObservation(std::int32_t trackId, int& firstIndex, int& lastIndex, int& camera,
        Eigen::Vector2d& firstPoint, Eigen::Vector2d& lastPoint) const = 0;
    // 1 / rho of the track's stereo point in frame 0; -1 when frame 0 lacks
    // the track or rho <= 0.
    virtual float newestDepth(std::int32_t trackId) const = 0;
    // The track sampler's motion measure (types 0, 1, 2; other types throw
    // "Quorvane error: x:81"): type 2 gives the number of observations mode-2
    // selection would draw, the others the weighted sum of view-0 pixel
    // steps between consecutive observations of the same first camera.
    virtual float trackPixelMotion(std::int32_t trackId, float monoWeight, int type) const = 0;
    // For every track, its view-0 pixels newest first and whether frame 0
    // holds it. Clears out first.
    virtual void collectTrackIds(FrameVisualization::TrackPixels& out) const = 0;

    // --- Visual-update support ---

    // Selects the track's observations (mode 0: unused ones and the oldest;
    // 1: all; 2: a random `observationSelectionFraction` of the unused ones,
    // always with frame 0; other modes throw "Quorvane error: x:167").
    // STEREO_PAIRS with stereo and stereoPairTracks, else STEREO when every
    // selected frame is stereo, else MONO; `count` receives the number of
    // selected frames (for STEREO_PAIRS: those with both views). Throws
    // std::out_of_range when nothing can be selected.
    virtual ObservationSelection selectObservations(
        std::int32_t trackId, ObservationList& pairs, int mode, std::mt19937& generator, bool stereo, int& count) = 0;
    // The selected views' points and velocities, one per pair, and the points
    // stacked into one vector (2 entries per pair). Clears the lists first.
    virtual void gatherObservationPoints(std::int32_t trackId, const ObservationList& pairs,
        std::vector<Eigen::Vector2d>& points, std::vector<Eigen::Vector2d>& velocities,
        Eigen::VectorXd& stacked) const = 0;
    // Copies each pair's stereo point into the record of the same position;
    // true when every listed observation had one. The lists must be equally
    // long.
    virtual bool copyStereoData(
        std::int32_t trackId, const ObservationList& pairs, std::vector<ObservationCameraPose>& records) const = 0;
    // Mode 0: flags every observation of the track as used; mode 2: those of
    // the listed frames; other modes: nothing.
    virtual void setObservationsUsed(std::int32_t trackId, const ObservationList& pairs, int mode) = 0;

    // --- Point slots: entry k is the track whose point is filter point k ---

    virtual const std::vector<std::int32_t>& pointSlots() const = 0;
    virtual void clearPointSlots() = 0;
    // The lowest free slot, now given to trackId; -1 when none is free.
    virtual int assignPointSlot(std::int32_t trackId) = 0;

    // --- Maintenance ---

    // Frees point slots whose track left frame 0 (all when keepContinuing is
    // false) and, unless allowMissingFrames, erases from the older frames
    // the tracks frame 0 does not hold (everything when keepContinuing is
    // false); the frames beyond the first one left empty are cleared.
    virtual void pruneTracks(bool keepContinuing) = 0;
    // Drops every view observed by the camera (a whole observation when it
    // is the first camera's).
    virtual void removeCameraObservations(std::int32_t cameraIndex) = 0;
    // Image-point velocities of the track in frames 0 and 1 and, when
    // correctRollingShutter and readoutTime > 0, their points corrected to
    // the middle of the readout: true when the points were corrected.
    // Appends frame 0's view-0 values to the flow list of `visualization`
    // when given.
    virtual bool updateObservation(
        std::int32_t trackId, double readoutTime, FrameVisualization* visualization = nullptr) = 0;
};

}  // namespace odometry

#endif
