// The enumerations and the small value classes: vectors, pixel coordinates,
// quaternion, pose, WGS-84 coordinates and the GNSS-fused output.
#include <quorvane/output.hpp>

#include "bindings.hpp"

namespace bindings {

namespace {

using Matrix4 = std::array<std::array<double, 4>, 4>;

// Each vector class gets a no-argument constructor that returns the value-initialised struct and
// one taking every component; the fields are read-write attributes on the object Python holds.
void registerVectors(py::module_& root) {
    py::class_<quorvane::Vector3d>(root, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a "
        "``float``.")
        .def(py::init([] { return quorvane::Vector3d{}; }))
        .def(py::init([](double x, double y, double z) {
            return quorvane::Vector3d{x, y, z};
        }))
        .def_readwrite("x", &quorvane::Vector3d::x)
        .def_readwrite("y", &quorvane::Vector3d::y)
        .def_readwrite("z", &quorvane::Vector3d::z);

    py::class_<quorvane::Vector3f>(root, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init([] { return quorvane::Vector3f{}; }))
        .def(py::init([](float x, float y, float z) {
            // Python floats are doubles, so the arguments are narrowed to float here:
            // Vector3f(0.1, 0, 0).x reads back as 0.10000000149011612.
            return quorvane::Vector3f{x, y, z};
        }))
        .def_readwrite("x", &quorvane::Vector3f::x)
        .def_readwrite("y", &quorvane::Vector3f::y)
        .def_readwrite("z", &quorvane::Vector3f::z);

    // Same pattern with two float coordinates, so subpixel values narrow exactly as in Vector3f.
    py::class_<quorvane::PixelCoordinates>(
        root, "PixelCoordinates", "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).")
        .def(py::init([] { return quorvane::PixelCoordinates{}; }))
        .def(py::init([](float x, float y) {
            return quorvane::PixelCoordinates{x, y};
        }))
        .def_readwrite("x", &quorvane::PixelCoordinates::x)
        .def_readwrite("y", &quorvane::PixelCoordinates::y);
}

// Vector3d must be registered before this runs: pybind11 writes each signature when a method is
// defined, and an unregistered type would show under its C++ name in help().
void registerPose(py::module_& root) {
    using quorvane::Pose;
    // No constructor is bound, so Quaternion() raises TypeError in Python; instances come from
    // getters such as Pose.orientation.
    py::class_<quorvane::Quaternion>(root, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.")
        .def_readwrite("w", &quorvane::Quaternion::w)
        .def_readwrite("x", &quorvane::Quaternion::x)
        .def_readwrite("y", &quorvane::Quaternion::y)
        .def_readwrite("z", &quorvane::Quaternion::z);

    // The position and orientation getters return copies, so pose.position.x = 1.0 changes only a
    // temporary and leaves the pose as it was; assign a whole Vector3d or Quaternion instead.
    // fromMatrix accepts any 4x4 nested sequence of numbers, a numpy array included; another shape
    // fails argument conversion with TypeError, and asMatrix always builds a new array.
    py::class_<Pose>(root, "Pose",
        "Represents the pose (position & orientation) of a device at a given time. This typically corresponds the "
        "pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the cameras. ")
        .def_readwrite(
            "time", &Pose::time, "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_property(
            "position", [](const Pose& p) { return p.position; },
            [](Pose& p, const quorvane::Vector3d& v) { p.position = v; },
            ":class:`.Vector3d` position of the IMU / camera")
        .def_property(
            "orientation", [](const Pose& p) { return p.orientation; },
            [](Pose& p, const quorvane::Quaternion& q) { p.orientation = q; },
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose& p) { return toNumpy(p.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        .def_static(
            "fromMatrix", [](double time, const Matrix4& matrix) { return Pose::fromMatrix(time, matrix); },
            "Create a pose from a timestamp and 4x4 local-to-world matrix");
}

// WgsCoordinates is registered before GnssVioOutput for the same reason as the vectors before
// Pose: its coordinates property then shows the bound name.
void registerGlobal(py::module_& root) {
    using quorvane::GnssVioOutput;
    // Only the empty constructor is bound; a program fills latitude, longitude and altitude
    // afterwards.
    py::class_<quorvane::WgsCoordinates>(root, "WgsCoordinates",
        "WGS-84 coordinates: latitude and longitude in degrees, altitude in metres above the ellipsoid. Each "
        "property is a ``float``.")
        .def(py::init([] { return quorvane::WgsCoordinates{}; }))
        .def_readwrite("latitude", &quorvane::WgsCoordinates::latitude)
        .def_readwrite("longitude", &quorvane::WgsCoordinates::longitude)
        .def_readwrite("altitude", &quorvane::WgsCoordinates::altitude);

    // Held by std::shared_ptr, the holder the engine's shared outputs use; with no constructor and
    // read-only properties, each of which returns a copy, Python can read an output but never
    // change the one the engine made.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(root, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput& o) { return o.coordinates; }, "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput& o) { return o.orientation; }, "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput& o) { return o.velocity; },
            "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
        .def_property_readonly(
            "angularVelocity", [](const GnssVioOutput& o) { return o.angularVelocity; },
            "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
        .def_property_readonly(
            "enuPositionCovariance", [](const GnssVioOutput& o) { return o.enuPositionCovariance; },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const GnssVioOutput& o) { return o.velocityCovariance; },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "status", [](const GnssVioOutput& o) { return o.status; }, "current :class:`.GnssVioOutputStatus`")
        .def("getEnuCameraPose", &GnssVioOutput::getEnuCameraPose,
            "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
            "East-North-Up system, whose origin is at the given WGS84 coordinates.");
}

}  // namespace

// Runs before the value classes so their signatures can name these types. Without export_values
// the members stay scoped: TrackingStatus.TRACKING, not a module-level TRACKING.
void registerEnums(py::module_& root) {
    py::enum_<quorvane::TrackingStatus>(root, "TrackingStatus")
        .value("INIT", quorvane::TrackingStatus::INIT)
        .value("TRACKING", quorvane::TrackingStatus::TRACKING)
        .value("LOST_TRACKING", quorvane::TrackingStatus::LOST_TRACKING);
    py::enum_<quorvane::GnssVioOutputStatus>(root, "GnssVioOutputStatus")
        .value("VIO", quorvane::GnssVioOutputStatus::VIO)
        .value("GNSS", quorvane::GnssVioOutputStatus::GNSS)
        .value("VPS", quorvane::GnssVioOutputStatus::VPS);
    py::enum_<quorvane::ColorFormat>(root, "ColorFormat")
        .value("NONE", quorvane::ColorFormat::NONE)
        .value("GRAY", quorvane::ColorFormat::GRAY)
        .value("RGB", quorvane::ColorFormat::RGB)
        .value("RGBA", quorvane::ColorFormat::RGBA)
        .value("GRAY16", quorvane::ColorFormat::GRAY16);
}

// Order matters for signatures: vectors first, then Quaternion and Pose, which use Vector3d, then
// the GNSS classes, which use Vector3d and Quaternion.
void registerValueClasses(py::module_& root) {
    registerVectors(root);
    registerPose(root);
    registerGlobal(root);
}

}  // namespace bindings
