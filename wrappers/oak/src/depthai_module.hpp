// Values of the Python depthai package, reached by name, and the internal
// check of the plug-in.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_DEPTHAI_MODULE_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_DEPTHAI_MODULE_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace quorvane {
namespace daiPlugin {

// A value of the depthai module by its dotted path ("IMUSensor.GYROSCOPE_RAW"),
// looked up afresh from `import depthai` each time. Needs the interpreter
// lock; a failed import or lookup raises the Python error.
pybind11::object depthaiValue(const std::string& path);

// A failed internal check of the plug-in: the tool error "assert failed:
// SOURCE:LINE" (util/tool_error.hpp), SOURCE being the file's path without
// its extension.
[[noreturn]] void pluginAssertFailed(const char* source, int line);

#define QUORVANE_PLUGIN_CHECK(expression, source) \
    do { \
        if (!(expression)) ::quorvane::daiPlugin::pluginAssertFailed(source, __LINE__); \
    } while (false)

}  // namespace daiPlugin
}  // namespace quorvane

#endif
