// The device node graph as quorvane.depthai.Pipeline, with the hooks that
// receive the raw device messages (quorvane.depthai.Hooks); the session it
// starts is quorvane.depthai.Session (bind_session.cpp).
#include "bind_depthai.hpp"
#include "device_session.hpp"

namespace bindings {

namespace {

using quorvane::daiPlugin::Configuration;
using quorvane::daiPlugin::Hooks;
using quorvane::daiPlugin::NodeHandle;
using quorvane::daiPlugin::Pipeline;
using HooksClass = py::class_<Hooks, std::shared_ptr<Hooks>>;
using PipelineClass = py::class_<Pipeline>;

// Reads the stored object itself (None while there is none); assigning
// stores any object unchanged.
void hookProperty(HooksClass& cls, const char* name, py::object Hooks::*hook, const char* doc) {
    cls.def_property(
        name,
        [hook](const Hooks& hooks) -> py::object {
            // The test checks that the handle is non-null, not Python truthiness. A stored 0 or
            // empty list is returned as is, and only a never-assigned hook reads as None, because
            // a null object cannot be returned to Python.
            const py::object& stored = hooks.*hook;
            return stored ? stored : py::none();
        },
        [hook](Hooks& hooks, py::object value) { hooks.*hook = std::move(value); }, doc);
}

void registerHooks(py::module_& depthai) {
    // The hook members are Python objects, so any callable, or anything else, can be stored;
    // nothing here checks the type.
    HooksClass cls(depthai, "Hooks", "DepthAI data hooks");
    hookProperty(cls, "imu", &Hooks::imu, "DepthAI IMU data");
    hookProperty(cls, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
    hookProperty(cls, "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
    hookProperty(cls, "depth", &Hooks::depth, "DepthAI depth images");
    hookProperty(cls, "color", &Hooks::color, "DepthAI color images");
    hookProperty(cls, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

// The node while the handle counts as created, else None. Assigning any
// object (None too) stores it as the node and marks the node created, which
// is what a session goes by; the handle's ports are left as they are.
template <typename Handle>
void nodeProperty(PipelineClass& cls, const char* name, Handle Pipeline::*member, const char* doc = nullptr) {
    const auto get = [member](const Pipeline& pipeline) -> py::object {
        const NodeHandle& handle = pipeline.*member;
        // A node assigned but still marked not created reads as None, and an assigned None reads
        // as None too, though it is marked created.
        return handle.created ? handle.node : py::none();
    };
    const auto set = [member](Pipeline& pipeline, py::object node) {
        NodeHandle& handle = pipeline.*member;
        handle.node = std::move(node);
        handle.created = true;
    };
    // The xout handles are registered without a docstring, so they fall through to the overload
    // without one.
    if (doc != nullptr) {
        cls.def_property(name, get, set, doc);
    } else {
        cls.def_property(name, get, set);
    }
}

void defineConstructors(PipelineClass& cls) {
    // Overloads are tried in order. Pipeline(p) matches this one, explicit configurations match
    // the next two, and only other keyword calls reach pipelineFromKwargs, registered last.
    cls.def(py::init<py::object>());
    cls.def(py::init<py::object, const Configuration&>(),
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
    cls.def(py::init([](py::object daiPipeline, const Configuration& configuration,
                         const std::optional<py::function>& callback) {
        // Passing None for the callback arrives as an empty std::optional.
        return Pipeline(std::move(daiPipeline), configuration, mapperCallback(callback));
    }),
        "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback function");
    cls.def(py::init(&pipelineFromKwargs),
        "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");
}

void defineMembers(PipelineClass& cls) {
    cls.def("startSession", &startSession, "Start a VIO session. The argument must be a ``depthai.Device``");
    // reference_internal hands Python the pipeline's own Hooks and keeps the pipeline alive while
    // that object lives. pipeline.hooks.imu = f therefore changes the hooks the pipeline holds.
    cls.def_property_readonly(
        "hooks", [](Pipeline& pipeline) -> Hooks& { return pipeline.hooks; },
        py::return_value_policy::reference_internal,
        "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames");
    // def_readwrite reads by reference, so an in-place change to the returned object changes the
    // pipeline's member.
    cls.def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft, "IMU to left camera extrinsic matrix");
    cls.def_readwrite("quorvaneConfigurationYAML", &Pipeline::quorvaneConfigurationYAML,
        "SDK internal override parameters (do not touch)");
}

void defineNodes(PipelineClass& cls) {
    nodeProperty(cls, "imu", &Pipeline::imu, "DepthAI IMU node");
    nodeProperty(cls, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(cls, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    nodeProperty(cls, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
    nodeProperty(cls, "monoSecondary", &Pipeline::monoSecondary, "DepthAI secondary monocular camera node");
    nodeProperty(cls, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
    nodeProperty(cls, "colorRight", &Pipeline::colorRight, "DepthAI right color stereo camera node");
    nodeProperty(cls, "colorPrimary", &Pipeline::colorPrimary, "DepthAI primary color stereo camera node");
    nodeProperty(cls, "colorSecondary", &Pipeline::colorSecondary, "DepthAI secondary color stereo camera node");
    nodeProperty(cls, "color", &Pipeline::color,
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    nodeProperty(cls, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    nodeProperty(cls, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    nodeProperty(cls, "xoutImu", &Pipeline::xoutImu);
    nodeProperty(cls, "xoutLeft", &Pipeline::xoutLeft);
    nodeProperty(cls, "xoutRight", &Pipeline::xoutRight);
    nodeProperty(cls, "xoutFeatures", &Pipeline::xoutFeatures);
    nodeProperty(cls, "xoutDepth", &Pipeline::xoutDepth);
}

}  // namespace

Pipeline pipelineFromKwargs(py::object daiPipeline, const py::kwargs& kwargs) {
    // The configuration is fully built before the Pipeline constructor runs, so a refused keyword
    // raises before any node exists.
    return Pipeline(std::move(daiPipeline), configurationFromKwargs(kwargs));
}

void registerPipeline(py::module_& depthai) {
    // Hooks is registered before Pipeline so that the hooks property's signature names the Python
    // type.
    registerHooks(depthai);
    PipelineClass cls(depthai, "Pipeline",
        "Quorvane pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it "
        "is also possible to replace or configure all parts manually. The class properties correspond to Depth AI "
        "objects created by the Quorvane SDK and it is possbile to share them, e.g., by creating new output links "
        "from them, but modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
    defineConstructors(cls);
    defineMembers(cls);
    defineNodes(cls);
    registerSession(depthai);
}

}  // namespace bindings
