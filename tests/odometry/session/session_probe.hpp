// What the session tests read and set inside an EKF session and its
// collaborators: its filter, track store, stereo initialiser, coordinate
// transformer and context, the visual update's counts of the last frame, two
// steps of the filter updates, and the pose kept across a rebuild.
#ifndef QUORVANE_TESTS_ODOMETRY_SESSION_SESSION_PROBE_HPP
#define QUORVANE_TESTS_ODOMETRY_SESSION_SESSION_PROBE_HPP

#include <Eigen/Core>

#include "odometry/session/session_impl.hpp"

namespace odometry {

class SessionProbe {
public:
    explicit SessionProbe(SessionImpl& session) : session_(session) {}

    EKF& ekf() { return *session_.ekf; }
    TrackStore& trackStore() { return *session_.trackStore; }
    SessionContext& context() { return *session_.context; }
    // Null without the stereo initialiser, and once it is done.
    EkfInit* ekfInit() { return session_.frameProcessor->ekfInit_.get(); }
    // Null without SLAM.
    CoordinateTransformer* transformer() { return session_.transformer; }

    // Tracks offered to and used by the last frame's visual update; a test
    // may set the offered count to tell a frame without an update.
    int updateOffered() const { return session_.frameProcessor->updateOffered_; }
    void setUpdateOffered(int count) { session_.frameProcessor->updateOffered_ = count; }
    int updateUsed() const { return session_.frameProcessor->updateUsed_; }
    int lastKeyFrameResult() const { return session_.frameProcessor->lastKeyFrameResult_; }
    float focalLength() const { return session_.frameProcessor->focalLength(); }

    void setInitialized(bool initialized) { session_.initialized = initialized; }
    void setLastTrackedPosition(const Eigen::Vector3d& position) { session_.lastTrackedPosition_ = position; }

    void applyExternalPoseResult(const ExternalPoseState::Result& result) {
        session_.filterUpdates->applyExternalPoseResult(result);
    }
    // With the session's initialisation state.
    void altitudeUpdate(const AltitudeSample& altitude, const Optional<util::GnssConverter>& gnss) {
        session_.filterUpdates->altitudeUpdate(altitude, gnss, session_.initialized);
    }

private:
    SessionImpl& session_;
};

}  // namespace odometry

#endif
