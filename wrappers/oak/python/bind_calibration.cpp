// The submodule calibration: the calibration tool's arguments, its run, and
// the two functions that connect the arguments to argparse.
#include "bindings.hpp"
#include "calibtool/driver/calibration_run.hpp"

namespace bindings {

namespace {

using quorvane::calibration::Args;

// The exposed fields, in the order of their properties and options.
constexpr const char* kDatasetPathDoc = "Path to dataset";
// Each of these strings serves both as argparse help in defineArgs and as the property doc in
// defineCalibrationModule.
constexpr const char* kCamModelDoc =
    "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8 "
    "(default), eucm, ds.Can be a comma-separated list for multi-cam calibration with different models.";
constexpr const char* kPatternTypeDoc =
    "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM (default "
    "aprilgrid-6x6)";
constexpr const char* kTagSizeDoc = "Calibration pattern 'tag' size (meters)";
constexpr const char* kOutputDoc = "Path to output calibration.json (parent folder must exist)";
constexpr const char* kOptCamTimeOffsetDoc = "Optimize time camera-IMU offset";
constexpr const char* kVisualOnlyDoc = "Do not calibrate IMU-to-camera extrinsics";
constexpr const char* kUseBaseCalibrationDoc =
    "If set and calibration.json file exists in the dataset path, then that calibration will be used as base";
constexpr const char* kShiftDoc =
    "Before calibration, add this value (seconds) to every camera frame timestamp (in order to match camera and "
    "IMU clocks)";
constexpr const char* kReportPathDoc = "Save report data to this JSON file (parent folder must exist)";

// Adds one argparse option named after an Args field, with its default and its converter.
void addOption(py::object parser, const char* field, const char* help, py::object defaultValue, const char* type) {
    using namespace pybind11::literals;
    // dataset_path is the one positional argument; every other field becomes a "--" option.
    const std::string name = std::string(field) == "dataset_path" ? field : std::string("--") + field;
    // type names a Python builtin, so "float" gives builtins.float, which argparse uses to convert
    // the option text.
    const py::module_ builtins = py::module_::import("builtins");
    parser.attr("add_argument")(name, "help"_a = help, "default"_a = defaultValue, "type"_a = builtins.attr(type));
}

void addFlag(py::object parser, const char* field, const char* help) {
    using namespace pybind11::literals;
    // A store_true flag is false unless given.
    parser.attr("add_argument")(
        std::string("--") + field, "help"_a = help, "default"_a = false, "action"_a = "store_true");
}

}  // namespace

void defineArgs(py::object parser) {
    // The defaults come from a default-constructed Args, so argparse returns the same values the
    // C++ side starts from.
    const Args defaults;
    addOption(parser, "dataset_path", kDatasetPathDoc, py::str(defaults.dataset_path), "str");
    addOption(parser, "cam_model", kCamModelDoc, py::str(defaults.cam_model), "str");
    addOption(parser, "pattern_type", kPatternTypeDoc, py::str(defaults.pattern_type), "str");
    addOption(parser, "tag_size", kTagSizeDoc, py::float_(defaults.tag_size), "float");
    addOption(parser, "output", kOutputDoc, py::str(defaults.output), "str");
    // Flags take no default from Args; they always start false.
    addFlag(parser, "opt_cam_time_offset", kOptCamTimeOffsetDoc);
    addFlag(parser, "visual_only", kVisualOnlyDoc);
    addFlag(parser, "use_base_calibration", kUseBaseCalibrationDoc);
    addOption(parser, "shift_frame_timestamps_seconds", kShiftDoc, py::float_(defaults.shift_frame_timestamps_seconds),
        "float");
    addOption(parser, "report_path", kReportPathDoc, py::str(defaults.report_path), "str");
}

Args convertArgs(py::object ns) {
    Args args;
    // Each attribute is read by name, so ns must carry every one that define_args adds; a missing
    // attribute or a wrong type raises a Python exception through pybind11.
    args.dataset_path = ns.attr("dataset_path").cast<std::string>();
    args.cam_model = ns.attr("cam_model").cast<std::string>();
    args.pattern_type = ns.attr("pattern_type").cast<std::string>();
    // The Python float is narrowed to float here.
    args.tag_size = ns.attr("tag_size").cast<float>();
    args.output = ns.attr("output").cast<std::string>();
    args.opt_cam_time_offset = ns.attr("opt_cam_time_offset").cast<bool>();
    args.visual_only = ns.attr("visual_only").cast<bool>();
    args.use_base_calibration = ns.attr("use_base_calibration").cast<bool>();
    args.shift_frame_timestamps_seconds = ns.attr("shift_frame_timestamps_seconds").cast<double>();
    args.report_path = ns.attr("report_path").cast<std::string>();
    return args;
}

namespace {

// Serves as run's Python docstring.
constexpr const char* kRunDoc = R"(Calibrates the recording (or video) args.dataset_path: the cameras'
intrinsics and camera-to-camera extrinsics and, unless args.visual_only, the
IMU-to-camera transforms, IMU biases and optionally the camera time offset.
Writes calibration.json to args.output and the report to args.report_path
(when set) and returns the JSON text {"calibration": ..., "report": ...}; an
empty text when the dataset path does not exist or no corner was found.

The arguments, the output folders, the target and the camera model names
are checked before the corner detection. Errors print "Quorvane ERROR:
<message>" and raise RuntimeError, ValueError for a refused parameter value;
a run whose mean reprojection error is far beyond usable (a target other
than the one described) raises after writing the report, without writing
the calibration. The checks update args in place (visual_only, tag_size).

Build args with convert_args(parser.parse_args()) after define_args(parser).)";

constexpr const char* kDefineArgsDoc = R"(Adds the calibration options (dataset_path, --cam_model, --pattern_type,
--tag_size, --output, ...) to an argparse parser.)";

constexpr const char* kConvertArgsDoc = R"(The parsed options (an object with the attributes define_args adds) as the
Args that run takes.)";

}  // namespace

void defineCalibrationModule(py::module_& root) {
    // Everything below is registered on this submodule.
    py::module_ calibration = root.def_submodule("calibration", "Camera and camera-IMU calibration from a recording");
    // The class first, so that the functions' signatures name it.
    py::class_<Args, std::unique_ptr<Args>>(calibration, "Args", "Calibration arguments (made by convert_args)")
        .def_readwrite("dataset_path", &Args::dataset_path, kDatasetPathDoc)
        .def_readwrite("cam_model", &Args::cam_model, kCamModelDoc)
        .def_readwrite("pattern_type", &Args::pattern_type, kPatternTypeDoc)
        .def_readwrite("tag_size", &Args::tag_size, kTagSizeDoc)
        .def_readwrite("output", &Args::output, kOutputDoc)
        .def_readwrite("opt_cam_time_offset", &Args::opt_cam_time_offset, kOptCamTimeOffsetDoc)
        .def_readwrite("visual_only", &Args::visual_only, kVisualOnlyDoc)
        .def_readwrite("use_base_calibration", &Args::use_base_calibration, kUseBaseCalibrationDoc)
        .def_readwrite("shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds, kShiftDoc)
        .def_readwrite("report_path", &Args::report_path, kReportPathDoc);
    // args reaches run by reference to the Python-held object, so changes run makes to it stay
    // visible to the caller.
    calibration.def(
        "run", [](Args& args) { return quorvane::calibration::run(args); }, py::arg("args"), kRunDoc);
    // define_args and convert_args are the helpers above, exposed with the keyword names parser
    // and namespace.
    calibration.def("define_args", &defineArgs, py::arg("parser"), kDefineArgsDoc);
    calibration.def("convert_args", &convertArgs, py::arg("namespace"), kConvertArgsDoc);
}

}  // namespace bindings
