// What the bindings of the submodule depthai share.
#ifndef QUORVANE_WRAPPERS_OAK_PYTHON_BIND_DEPTHAI_HPP
#define QUORVANE_WRAPPERS_OAK_PYTHON_BIND_DEPTHAI_HPP

#include "bindings.hpp"
#include "plugin.hpp"

namespace bindings {

// A default configuration updated with the keyword arguments through
// Configuration.update, that is as attribute assignments: the first one
// refused raises its error and no configuration is made.
quorvane::daiPlugin::Configuration configurationFromKwargs(const py::kwargs& kwargs);

// The native pipeline built on the depthai.Pipeline object from a
// configuration made of the keyword arguments; a refused keyword fails
// before any node is added.
quorvane::daiPlugin::Pipeline pipelineFromKwargs(py::object daiPipeline, const py::kwargs& kwargs);

// Pipeline.startSession: the session, which is closed at interpreter exit
// if it is still open then.
py::object startSession(const quorvane::daiPlugin::Pipeline& pipeline, py::object device);

// quorvane.depthai.Session, registered after Pipeline.
void registerSession(py::module_& depthai);

}  // namespace bindings

#endif
