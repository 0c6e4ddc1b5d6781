// The OAK-D plug-in's configuration as quorvane.depthai.Configuration: one
// read-write property per field, a keyword constructor, update and asDict.
#include <string>
#include <type_traits>
#include <vector>

#include "bind_depthai.hpp"

namespace bindings {

namespace {

using quorvane::daiPlugin::Configuration;
using ConfigurationClass = py::class_<Configuration>;

// Properties that asDict lists, in registration order.
using PropertyNames = std::vector<std::string>;

// What a property of C++ type T takes, as a Python user names it.
template <typename T>
const char* pythonTypeName() {
    // The tests run in order and bool must come first: std::is_unsigned_v<bool> is true, so
    // without this branch a bool property would be described as an int from 0 to 4294967295.
    if constexpr (std::is_same_v<T, bool>) {
        return "a bool";
    } else if constexpr (std::is_unsigned_v<T>) {
        // The text is fixed, so every unsigned T is described by the same range, whatever its
        // width.
        return "an int from 0 to 4294967295";
    } else if constexpr (std::is_integral_v<T>) {
        return "an int";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a str";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return "a list of str";
    } else {
        // Every type that passes none of the tests above is described as a dict, not only map
        // types.
        return "a dict";
    }
}

// Assigns the converted value; a value that does not convert raises the
// TypeError that names the property and the type it takes.
template <typename T>
auto namedSetter(const char* name, T Configuration::*field) {
    // The lambda keeps name as a raw pointer; each caller in this file passes a string literal,
    // which lives as long as the module.
    return [name, field](Configuration& configuration, const py::handle& value) {
        try {
            // value.cast<T>() throws py::cast_error when the object cannot become T, and the field
            // is assigned only after the cast succeeds, so a refused value leaves the old one in
            // place.
            configuration.*field = value.cast<T>();
        } catch (const py::cast_error&) {
            const std::string given = py::str(py::type::handle_of(value).attr("__name__"));
            // Example: assigning 5 to a std::string field raises TypeError "Configuration.<name>
            // must be a str, not the int 5".
            throw py::type_error(std::string("Configuration.") + name + " must be " + pythonTypeName<T>() +
                ", not the " + given + " " + std::string(py::repr(value)));
        }
    };
}

// A read-write property read as def_readwrite reads it (the containers by
// reference, keeping the configuration alive).
template <typename T>
void readWrite(ConfigurationClass& cls, const char* name, T Configuration::*field, const char* doc) {
    // The getter returns const T& rather than T. A by-value getter would hand Python a copy of a
    // container, so configuration.parameterSets.append(...) would change only that copy.
    const auto getter = [field](const Configuration& c) -> const T& { return c.*field; };
    // The setter takes a py::handle rather than T, so pybind11's own argument conversion never
    // runs and namedSetter's message replaces pybind11's generic one.
    const auto setter = namedSetter(name, field);
    if (doc != nullptr) {
        cls.def_property(name, getter, setter, doc);
    } else {
        cls.def_property(name, getter, setter);
    }
}

// Registers the field as readWrite does and also records its name for asDict. Fields registered
// with readWrite alone, such as the containers, and imuToGnss are left out of asDict.
template <typename T>
void property(ConfigurationClass& cls, PropertyNames& names, const char* name, T Configuration::*field,
    const char* doc = nullptr) {
    readWrite(cls, name, field, doc);
    // Names are appended in call order, so asDict lists the camera properties first, then the
    // device properties.
    names.emplace_back(name);
}

void defineCameraProperties(ConfigurationClass& cls, PropertyNames& names) {
    property(cls, names, "useStereo", &Configuration::useStereo,
        "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
    property(cls, names, "useSlam", &Configuration::useSlam, "Enable the SLAM module");
    property(cls, names, "lowLatency", &Configuration::lowLatency,
        "When enabled, outputs pose at very low latency on every IMU sample instead of camera frame");
    property(cls, names, "useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking");
    property(cls, names, "mapSavePath", &Configuration::mapSavePath,
        "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin "
        "(Quorvane SLAM map). NOTE: requires useSlam=true.");
    property(cls, names, "mapLoadPath", &Configuration::mapLoadPath,
        "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: requires useSlam=true.");
    property(cls, names, "useVioAutoExposure", &Configuration::useVioAutoExposure,
        "Enable Quorvane auto exposure which optimizes exposure parameters for VIO performance (BETA)");
    property(cls, names, "aprilTagPath", &Configuration::aprilTagPath,
        "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the file "
        "format see: docs/formats.md, section AprilTag marker map. Note: sets useSlam=true");
    property(cls, names, "useFeatureTracker", &Configuration::useFeatureTracker,
        "Use Movidius VPU-accelelerated feature tracking");
    property(cls, names, "fastVio", &Configuration::fastVio, "Use more light-weight VIO settings");
    property(cls, names, "forceRectified", &Configuration::forceRectified);
    property(cls, names, "forceUnrectified", &Configuration::forceUnrectified);
    property(cls, names, "useColor", &Configuration::useColor,
        "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
    property(cls, names, "useColorStereoCameras", &Configuration::useColorStereoCameras,
        "When device has stereo color cameras");
    property(cls, names, "useEncodedVideo", &Configuration::useEncodedVideo,
        "Encode stereo camera video on the OAK-D device, cannot be used for live tracking");
    property(cls, names, "meshRectification", &Configuration::meshRectification, "DEPRECATED");
    property(cls, names, "depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED");
    property(cls, names, "extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode");
}

void defineDeviceProperties(ConfigurationClass& cls, PropertyNames& names) {
    property(cls, names, "fastImu", &Configuration::fastImu);
    property(cls, names, "useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
    property(cls, names, "imuFrequencyHz", &Configuration::imuFrequencyHz,
        "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
    property(cls, names, "accFrequencyHz", &Configuration::accFrequencyHz);
    property(cls, names, "gyroFrequencyHz", &Configuration::gyroFrequencyHz);
    property(cls, names, "keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
        "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a mono "
        "gray image is captured every N frames for SLAM.");
    property(cls, names, "ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed);
    property(cls, names, "silenceUsbWarnings", &Configuration::silenceUsbWarnings);
    property(cls, names, "monoQueueSize", &Configuration::monoQueueSize);
    property(cls, names, "depthQueueSize", &Configuration::depthQueueSize);
    property(cls, names, "imuQueueSize", &Configuration::imuQueueSize);
    property(cls, names, "inputResolution", &Configuration::inputResolution);
    property(cls, names, "recordingFolder", &Configuration::recordingFolder);
    property(cls, names, "recordingOnly", &Configuration::recordingOnly,
        "Disables VIO and only records session when recordingFolder is set.");
    property(cls, names, "disableCameras", &Configuration::disableCameras,
        "Disables cameras + VIO, only useful for recording.");
}

// Reads a copy, or None while empty; assigning stores a new shared copy.
// None is refused with the binding library's cast error (RuntimeError), so
// once set the field cannot be emptied from Python.
void defineImuToGnss(ConfigurationClass& cls) {
    // imuToGnss is registered directly rather than through property, so asDict omits it and a
    // wrong type gets pybind11's argument error instead of namedSetter's TypeError.
    cls.def_property(
        "imuToGnss",
        [](const Configuration& c) -> py::object {
            if (!c.imuToGnss) return py::none();
            return py::cast(*c.imuToGnss);
        },
        [](Configuration& c, const quorvane::Vector3d* vector) {
            // The setter takes a pointer so that a None argument arrives as nullptr and can be
            // refused here; a reference parameter would not let the code see None at all.
            if (vector == nullptr) throw py::cast_error("imuToGnss: None is not a Vector3d");
            // Each assignment makes a new shared object, so a holder of the previous pointer keeps
            // the old vector unchanged.
            c.imuToGnss = std::make_shared<quorvane::Vector3d>(*vector);
        },
        ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS position/antenna");
}

// The containers read by reference (the configuration's own list and map)
// and assign a copy; their types are registered right after them.
void defineContainers(ConfigurationClass& cls, py::module_& root) {
    // readWrite without a names list, so parameterSets does not appear in asDict.
    readWrite(cls, "parameterSets", &Configuration::parameterSets,
        "Parameter sets used, use append unless you really know what you are doing");
    // Besides binding the type, this makes a Python list implicitly convertible. The cast in
    // namedSetter runs with conversion enabled, so configuration.parameterSets = ["a"] is
    // accepted.
    registerStringVector(root);
    readWrite(cls, "internalParameters", &Configuration::internalParameters,
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user input");
    registerStringStringMap(root);
}

}  // namespace

// The record is built inside a Python object so that update runs through the same property setters
// as attribute assignment.
Configuration configurationFromKwargs(const py::kwargs& kwargs) {
    // Updated as a Python object of its own, so that nothing the update
    // leaves behind (an exception's context) can outlive the record.
    py::object updated = py::cast(Configuration());
    // A keyword that names no property is refused as well: a pybind11 class without a dynamic
    // attribute dictionary raises AttributeError on setattr of an unknown name.
    updated.attr("update")(**kwargs);
    // The record is moved out of the Python-owned instance. The moved-from object stays with
    // updated and is released when updated goes out of scope.
    return std::move(updated.cast<Configuration&>());
}

// The property definitions must run before asDict is defined, because asDict captures names by
// value. Defined earlier, it would capture an empty list and always return {}.
void registerConfiguration(py::module_& root, py::module_& depthai) {
    ConfigurationClass cls(depthai, "Configuration", "Plugin and Quorvane VIO SDK configuration variables.");
    cls.def(py::init<>());
    PropertyNames names;
    defineCameraProperties(cls, names);
    defineDeviceProperties(cls, names);
    defineImuToGnss(cls);
    defineContainers(cls, root);
    cls.def(
        "update",
        [](const py::object& self, const py::kwargs& kwargs) {
            // Keywords are applied in the order given, and each goes through its property's
            // setter. update is not atomic: the assignments before a refused one stay applied on
            // self.
            for (const auto& item : kwargs) py::setattr(self, py::str(item.first), item.second);
        },
        "Update the contents of this object with kwargs corresponding to a subset of the member names");
    // pybind11 tries overloads in registration order. Configuration() matches the no-argument
    // constructor first, and any call with keywords falls through to this one.
    cls.def(py::init(&configurationFromKwargs));
    cls.def(
        "asDict",
        [names](const py::object& self) {
            py::dict dict;
            // Each value is read through the property's getter, e.g. {"useStereo": True, ...}.
            // Keys follow the order of the names list.
            for (const std::string& name : names) dict[py::str(name)] = self.attr(name.c_str());
            return dict;
        },
        "Dictionary representation of this configuration.");
}

}  // namespace bindings
