/*
 * Resolves depthai attributes by dotted name and turns failed plug-in checks into tool errors.
 */
#include "depthai_module.hpp"

#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

pybind11::object depthaiValue(const std::string& path) {
    pybind11::object value = pybind11::module_::import("depthai");
    size_t start = 0;
    while (true) {
        // For "IMUSensor.GYROSCOPE_RAW" the first pass takes IMUSensor; the second finds no dot,
        // and substr's oversized count clamps to the rest of the path.
        const size_t dot = path.find('.', start);
        value = value.attr(path.substr(start, dot - start).c_str());
        if (dot == std::string::npos) return value;
        start = dot + 1;
    }
}

void pluginAssertFailed(const char* source, int line) { util::throwToolError("assert failed: %s:%d", source, line); }

}  // namespace daiPlugin
}  // namespace quorvane
