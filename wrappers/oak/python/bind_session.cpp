// The running device session as quorvane.depthai.Session.
#include "bind_depthai.hpp"
#include "session.hpp"

namespace bindings {

using quorvane::daiPlugin::Session;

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
}

}  // namespace bindings
