#include "depthai_module.hpp"

namespace quorvane {
namespace daiPlugin {

pybind11::object depthaiValue(const std::string& path) {
    pybind11::object value = pybind11::module_::import("depthai");
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        value = value.attr(path.substr(start, dot - start).c_str());
        if (dot == std::string::npos) return value;
        start = dot + 1;
    }
}

}  // namespace daiPlugin
}  // namespace quorvane
