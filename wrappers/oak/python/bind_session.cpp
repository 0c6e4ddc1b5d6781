// The running device session as quorvane.depthai.Session.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "bind_depthai.hpp"
#include "session.hpp"

namespace bindings {

using quorvane::daiPlugin::Pipeline;
using quorvane::daiPlugin::Session;

namespace {

// The open sessions, held weakly (a weakref.WeakSet); kept for the life of
// the process, never released during the interpreter's shutdown.
py::object& openSessions() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::module_::import("weakref").attr("WeakSet")(); })
        .get_stored();
}

// Run by atexit, before the interpreter finalises: a session thread that
// takes the interpreter lock back during finalisation is ended by an unwind
// through code that may not throw, which aborts the process and leaves the
// recording unfinished. Sessions a script left open (no close, no with
// block, or an uncaught exception holding them) are closed here instead,
// each one whatever the close of another threw; the failures are raised
// together after the last close.
void closeOpenSessions() {
    const py::list sessions(openSessions());
    std::vector<std::string> failures;
    for (const py::handle session : sessions) {
        try {
            session.cast<Session&>().close();
        } catch (py::error_already_set& e) {
            failures.emplace_back(e.what());
        } catch (const std::exception& e) {
            failures.emplace_back(e.what());
        }
    }
    if (failures.empty()) return;
    std::string message = "closing the sessions left open at exit: " + std::to_string(failures.size()) + " of " +
        std::to_string(sessions.size()) + " failed";
    for (const std::string& failure : failures) message += "; " + failure;
    throwBindingError(message);
}

}  // namespace

py::object startSession(const Pipeline& pipeline, py::object device) {
    py::object session = py::cast(pipeline.startSession(std::move(device)));
    openSessions().attr("add")(session);
    return session;
}

void registerSession(py::module_& depthai) {
    py::class_<Session> cls(
        depthai, "Session", "VIO session. Should be created via :func:`quorvane.depthai.Pipeline.startSession`");
    cls.def("hasOutput", &Session::hasOutput, "Check if there is new output available");
    cls.def("work", &Session::work, "DEPRECATED");
    cls.def(
        "getOutput", [](Session& session) { return outputCopy(session.getOutput()); },
        "Removes the first unread output from an internal queue and returns it");
    cls.def(
        "waitForOutput", [](Session& session) { return outputCopy(session.waitForOutput()); },
        "Waits until there is new output available and returns it");
    cls.def("addTrigger", &Session::addTrigger,
        "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
        "generated. ");
    cls.def("addAbsolutePose", &Session::addAbsolutePose,
        "Add external pose information.VIO will correct its estimates to match the pose.");
    cls.def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)");
    cls.def("getRgbCameraPose", &Session::getRgbCameraPose,
        "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ");
    cls.def(
        "close", &Session::close, "Close VIO session and free resources. Also consider using the ``with`` statement");
    cls.def("__enter__", [](py::object self) { return self; });
    cls.def("__exit__", [](Session& session, py::object, py::object, py::object) { session.close(); });
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeOpenSessions));
}

}  // namespace bindings
