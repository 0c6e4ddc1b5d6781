// A running OAK-D session: a thread that reads the started device's queues
// (IMU packets and synchronised camera sets) through the depthai package,
// feeds them to an engine built from the device's own calibration, and
// calls the user's hooks with the raw messages. Made by
// Pipeline::startSession.
//
// Every operation is called from Python threads with the interpreter lock
// held; waitForOutput and close release it while they wait. Engine inputs
// from the session thread and from the caller (addTrigger, addAbsolutePose,
// addGnss) are serialised by the session. An error that stops the session
// thread is printed and raised, once, from the next hasOutput, getOutput,
// waitForOutput or input call. After close, hasOutput is false, getOutput
// empty, waitForOutput and the inputs fail.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_DEVICE_SESSION_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_DEVICE_SESSION_HPP

#include <memory>
#include <string>

#include <quorvane/output.hpp>
#include <quorvane/types.hpp>
#include <quorvane/vio.hpp>

namespace quorvane {
namespace daiPlugin {

class Session {
public:
    virtual bool hasOutput() = 0;
    // The oldest unread output, or empty at once.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Waits for an output; fails with "terminated during waitForOutput (not
    // safe)" when the session is closed meanwhile. A Python signal (Ctrl-C)
    // raises its exception.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Deprecated: always fails.
    virtual bool work() = 0;
    virtual void addTrigger(double t, int tag) = 0;
    virtual void addAbsolutePose(
        const Pose& pose, const Vio::Covariance& positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double t, const WgsCoordinates& coordinates, const Vio::Covariance& covariance) = 0;
    // The colour camera's pose at an output, with the colour camera model;
    // its velocity is the primary camera's.
    virtual CameraPose getRgbCameraPose(const VioOutput& output) = 0;
    virtual ~Session();
    // Stops the thread and the engine; a second call does nothing. Throws
    // the engine's output files that could not be written (Vio::close).
    virtual void close() = 0;
};

// The engine's colour format of a depthai image type name ("RAW8", "GRAY8",
// "NV12" as gray, "RAW16", "RGB888p", "BGR888p", "NONE"); any other name
// warns "Unsupported image format NAME" and fails "Cannot convert image to
// Quorvane format".
ColorFormat toColorFormat(const std::string& typeName);

}  // namespace daiPlugin
}  // namespace quorvane

#endif
