// Values of the Python depthai package, reached by name.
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

}  // namespace daiPlugin
}  // namespace quorvane

#endif
