// The bound text containers and the conversion of dict items into text.
#include <pybind11/stl_bind.h>

#include "bindings.hpp"

namespace bindings {

// Any object is converted through its __str__, e.g. 3 becomes "3", True becomes "True" and None
// becomes "None".
std::string pythonText(py::handle value) { return py::str(value).cast<std::string>(); }

std::vector<std::pair<std::string, std::string>> textItems(const py::dict& dict) {
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(dict.size());
    for (const auto& item : dict) {
        // Keys are cast rather than stringified, so a key that is not str (or bytes) fails the
        // cast. Only the values go through pythonText.
        std::string key = item.first.cast<std::string>();
        items.emplace_back(std::move(key), pythonText(item.second));
    }
    return items;
}

void registerStringVector(py::module_& root) {
    py::bind_vector<StringVector>(root, "StringVector");
    py::implicitly_convertible<py::list, StringVector>();
}

void registerStringStringMap(py::module_& root) {
    py::bind_map<StringStringMap>(root, "StringStringMap").def(py::init([](const py::dict& dict) {
        StringStringMap map;
        // A dict has unique keys, so no entry is overwritten here.
        for (auto& item : textItems(dict)) map[item.first] = std::move(item.second);
        return map;
    }));
    py::implicitly_convertible<py::dict, StringStringMap>();
}

}  // namespace bindings
