// What the translation units of the Python module share: the registration
// steps, in the order the module initialisation calls them, and the
// conversions every binding uses.
//
// Ownership: classes the engine shares (outputs, cameras, bitmaps, frames,
// the replay) are held by std::shared_ptr; the engine hands them out as
// pointers to const, and the bindings expose no operation that changes them,
// so the const is cast away only to fit pybind11's holders. Everything a
// Python program reads from such a record is a copy.
#ifndef QUORVANE_WRAPPERS_OAK_PYTHON_BINDINGS_HPP
#define QUORVANE_WRAPPERS_OAK_PYTHON_BINDINGS_HPP

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <quorvane/mapping.hpp>
#include <quorvane/output.hpp>
#include <quorvane/types.hpp>

// Bound containers (opaque list and map types of the module); every
// translation unit sees these declarations before it converts such a type.
PYBIND11_MAKE_OPAQUE(std::vector<quorvane::FeaturePoint>)
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace bindings {

namespace py = pybind11;

using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

// Registration steps of the module initialisation, in call order.
void registerEnums(py::module_& root);
void registerValueClasses(py::module_& root);   // Vector3d .. GnssVioOutput
void registerOutputClasses(py::module_& root);  // FeaturePointVector .. VioOutput
void registerImageClasses(py::module_& root);   // Bitmap, Frame
void registerReplay(py::module_& root);         // Replay
// MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame, PointCloud, VisualMarker
void registerMapping(py::module_& mapping);
// depthai.Configuration, with StringVector and StringStringMap registered on
// the root module between its properties; then depthai.Hooks and
// depthai.Pipeline.
void registerConfiguration(py::module_& root, py::module_& depthai);
void registerPipeline(py::module_& depthai);
// The submodule calibration (run, Args, define_args, convert_args).
void defineCalibrationModule(py::module_& root);

// The bound text containers, each with its implicit conversion (list, dict).
void registerStringVector(py::module_& root);
void registerStringStringMap(py::module_& root);

// A new float64 numpy array (rows x columns) holding a copy of the matrix.
template <std::size_t Rows, std::size_t Cols>
py::array_t<double> toNumpy(const std::array<std::array<double, Cols>, Rows>& matrix) {
    py::array_t<double> array({Rows, Cols});
    auto out = array.template mutable_unchecked<2>();
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t c = 0; c < Cols; ++c) out(r, c) = matrix[r][c];
    }
    return array;
}

// Python's str() of a value, as UTF-8 text; a raising __str__ leaves as that
// Python error.
std::string pythonText(py::handle value);

// The entries of a dict: the key as text (any other key type raises the cast
// error), the value through str(), in the dict's iteration order.
std::vector<std::pair<std::string, std::string>> textItems(const py::dict& dict);

// Prints "Quorvane ERROR: <message>" to standard error and throws
// std::runtime_error "Quorvane <message>", the message formatted into 256
// bytes.
[[noreturn]] void throwBindingError(const char* format, int value);
[[noreturn]] void throwBindingError(const std::string& message);

// A native callback over a Python callable: each call takes the interpreter
// lock (on any thread), converts the arguments and calls the callable; a
// Python exception leaves the call as pybind11's error_already_set, which
// carries it back to Python wherever it is rethrown. The callable is released
// with the lock held. An empty std::function for None.
template <typename... Args>
std::function<void(Args...)> wrapCallable(const py::object& callable, py::tuple (*convert)(Args...)) {
    if (callable.is_none()) return {};
    std::shared_ptr<py::object> held(new py::object(callable), [](py::object* object) {
        py::gil_scoped_acquire gil;
        delete object;
    });
    return [held, convert](Args... args) {
        py::gil_scoped_acquire gil;
        const py::tuple converted = convert(args...);
        (*held)(*converted);
    };
}

// An engine output for Python: a copy outside the engine's output pool (a
// program may keep outputs as long as it likes), cast to non-const for
// pybind11's holder (the bindings only read it); empty stays empty.
std::shared_ptr<quorvane::VioOutput> outputCopy(const std::shared_ptr<const quorvane::VioOutput>& output);

// A mapper callback over a Python callable (wrapCallable); empty for None.
// Refused when this build has no quorvane.mapping.MapperOutput to hand the
// callable.
std::function<void(std::shared_ptr<const quorvane::mapping::MapperOutput>)> mapperCallback(
    const std::optional<py::function>& callable);

}  // namespace bindings

#endif
