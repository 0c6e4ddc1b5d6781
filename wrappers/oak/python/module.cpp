// The entry point of the extension module quorvane_native. pybind11's module
// macro refuses an interpreter of another minor version than the one the
// module was built for ("Python version mismatch: ...") and turns a failure
// during the initialisation into ImportError.
//
// While the classes are registered the module calls itself "quorvane", so
// that classes report the module `quorvane` (the package that re-exports
// them, which is also where pickle finds them) and the submodules become
// quorvane.mapping, quorvane.calibration and quorvane.depthai in sys.modules.
#include "bindings.hpp"

namespace {

namespace py = pybind11;

void registerEverything(py::module_& root) {
    const py::object ownName = root.attr("__name__");
    root.attr("__name__") = "quorvane";

    bindings::registerEnums(root);
    bindings::registerValueClasses(root);
    bindings::registerOutputClasses(root);
    bindings::registerImageClasses(root);
    bindings::registerReplay(root);

    py::module_ mapping = root.def_submodule("mapping");
    bindings::registerMapping(mapping);
    bindings::defineCalibrationModule(root);
    py::module_ depthai = root.def_submodule("depthai");
    bindings::registerConfiguration(root, depthai);
    bindings::registerPipeline(depthai);

    root.attr("__name__") = ownName;
    // The engine's version, also the version of the package that installs
    // the module (pyproject.toml reads it from the engine).
    root.attr("__version__") = quorvane::getSdkVersion();
}

}  // namespace

PYBIND11_MODULE(quorvane_native, m) { registerEverything(m); }
