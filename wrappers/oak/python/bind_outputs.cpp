// Feature points, cameras, camera poses and the odometry output.
#include <pybind11/stl_bind.h>

#include <quorvane/output.hpp>

#include "bindings.hpp"

namespace bindings {

namespace {

using quorvane::Camera;
using quorvane::CameraPose;
using quorvane::PixelCoordinates;
using quorvane::Vector3d;
using quorvane::VioOutput;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// The engine shares its cameras as pointers to const; Python only calls
// their const operations.
std::shared_ptr<Camera> shared(const std::shared_ptr<const Camera>& camera) {
    // const_pointer_cast shares the control block with the engine's pointer. Nothing is copied:
    // Python holds the engine's own Camera and keeps it alive.
    return std::const_pointer_cast<Camera>(camera);
}

void registerFeaturePoints(py::module_& root) {
    // Bound before FeaturePoint, so local to this module (pybind11's rule).
    py::bind_vector<std::vector<quorvane::FeaturePoint>>(root, "FeaturePointVector");

    // Every field is read-only, so a FeaturePoint made from Python keeps the value-initialised
    // contents the lambda returns. pixelCoordinates and position are returned by value, so
    // changing what Python receives does not change the point.
    py::class_<quorvane::FeaturePoint>(
        root, "FeaturePoint", "Sparse 3D feature point observed from a certain camera frame.")
        .def(py::init([] { return quorvane::FeaturePoint{}; }))
        .def_readonly("id", &quorvane::FeaturePoint::id, "An ``int`` ID to identify same points in different frames.")
        .def_property_readonly(
            "pixelCoordinates", [](const quorvane::FeaturePoint& p) { return p.pixelCoordinates; },
            ":class:`.PixelCoordinates` of the observation in the camera frame.")
        .def_property_readonly(
            "position", [](const quorvane::FeaturePoint& p) { return p.position; },
            ":class:`.Vector3d` global position of the feature point.");
}

void registerCamera(py::module_& root) {
    // The shared_ptr holder lets shared() hand the engine's cameras to Python, which is how
    // CameraPose.camera returns them.
    py::class_<Camera, std::shared_ptr<Camera>>(root, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the camera and "
        "projection matrices correspond to the undistorted / rectified image. ")
        .def(py::init([](const Matrix3& intrinsic, int width, int height) {
            // The factory result becomes the class's holder type, std::shared_ptr<Camera>.
            // pybind11 requires that holder from a factory of a class declared with it.
            return std::shared_ptr<Camera>(Camera::buildPinhole(intrinsic, width, height));
        }),
            "Build a pinhole camera")
        .def(
            "getIntrinsicMatrix", [](const Camera& c) { return toNumpy(c.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        .def(
            "getProjectionMatrixOpenGL",
            // The clip distances carry single precision.
            [](const Camera& c, float zNear, float zFar) { return toNumpy(c.getProjectionMatrixOpenGL(zNear, zFar)); },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def(
            "pixelToRay",
            [](const Camera& c, const PixelCoordinates& pixel) -> py::object {
                // pixelToRay reports success by its return value and fills ray through the
                // reference. On failure Python gets None rather than the value-initialised vector.
                Vector3d ray{};
                if (!c.pixelToRay(pixel, ray)) return py::none();
                return py::cast(ray);
            },
            "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 :class:`.PixelCoordinates`: "
            "pixel "
            "coordinates.\nReturns:\n   :class:`.Vector3d` ray in camera coordinates on succesful conversion. None "
            "otherwise. ")
        .def(
            "rayToPixel",
            [](const Camera& c, const Vector3d& ray) -> py::object {
                // Same pattern as pixelToRay: None when the conversion fails, otherwise a new
                // PixelCoordinates. The pixel may still lie outside the image.
                PixelCoordinates pixel{};
                if (!c.rayToPixel(ray, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: ray in "
            "camera "
            "coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful conversion (note "
            "that the pixel can be outside image boundaries). None otherwise. ");
}

void registerCameraPose(py::module_& root) {
    // The getters return pose and velocity by value, so an in-place change to the returned object
    // does not reach the CameraPose. Only assigning the property stores a new value.
    py::class_<CameraPose>(
        root, "CameraPose", "Represents the pose (position & orientation) and other parameters of a particular camera.")
        .def_property(
            "pose", [](const CameraPose& c) { return c.pose; },
            [](CameraPose& c, const quorvane::Pose& pose) { c.pose = pose; }, "latest :class:`.Pose`")
        .def_property(
            "velocity", [](const CameraPose& c) { return c.velocity; },
            [](CameraPose& c, const Vector3d& velocity) { c.velocity = velocity; },
            ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s")
        .def_property_readonly(
            "camera", [](const CameraPose& c) { return shared(c.camera); }, ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix", [](const CameraPose& c) { return toNumpy(c.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix", [](const CameraPose& c) { return toNumpy(c.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera")
        .def(
            "pixelToWorld",
            [](const CameraPose& c, const PixelCoordinates& pixel) -> py::object {
                // Both origin and direction are out parameters. On success Python gets the 2-tuple
                // (origin, direction), otherwise None.
                Vector3d origin{}, direction{};
                if (!c.pixelToWorld(pixel, origin, direction)) return py::none();
                return py::make_tuple(origin, direction);
            },
            "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: "
            "pixel coordinates to convert.\nReturns:\n   A tuple with :class:`.Vector3d` origin of the ray in world "
            "coordinates, :class:`.Vector3d` direction of ray from the origin on succesful conversion. None otherwise.")
        .def(
            "worldToPixel",
            [](const CameraPose& c, const Vector3d& point) -> py::object {
                // worldToPixel fills pixel only through the reference; its return value chooses
                // between the coordinates and None.
                PixelCoordinates pixel{};
                if (!c.worldToPixel(point, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: point in "
            "world "
            "coordinates coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful "
            "conversion (note that the pixel can be outside image boundaries). None otherwise. ");
}

void registerVioOutput(py::module_& root) {
    // Every property is read-only and returns by value, so each read builds a new Python object.
    // Reading pose twice gives two independent copies, and changing one never touches the output.
    // globalPose shares the pointer instead, and an empty pointer becomes None.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(root, "VioOutput", "Main output structure")
        .def_property_readonly(
            "status", [](const VioOutput& o) { return o.status; }, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "relocalizing", [](const VioOutput& o) { return o.relocalizing; },
            "``True`` while the odometry tracks but the SLAM has not yet placed it in its map (a map loaded "
            "with ``mapLoadPath``, or the map after a reset of the odometry): the status is then INIT. The "
            "first TRACKING output after such outputs is the first in the map's frame.")
        .def_property_readonly(
            "worldIndex", [](const VioOutput& o) { return o.worldIndex; },
            "which world the pose is in: 0 the first (the map's, with a map loaded at start); a new number (the "
            "largest so far plus one) when the engine gives up relocalising after a reset and goes on in the "
            "odometry's new world, and an earlier world's number again when a recognition brings the outputs back "
            "into it. Poses of different numbers are not comparable; a change of the number is a jump. Always 0 "
            "without the SLAM.")
        .def_property_readonly(
            "pose", [](const VioOutput& o) { return o.pose; },
            "latest :class:`.Pose`; with the SLAM on, in the SLAM map's world")
        .def_property_readonly(
            "positionCovariance", [](const VioOutput& o) { return toNumpy(o.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const VioOutput& o) { return toNumpy(o.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput& o) { return o.velocity; }, "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput& o) { return o.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        // Copies: the output is shared, read-only, with the engine and every
        // other holder.
        .def_property_readonly(
            "poseTrail", [](const VioOutput& o) { return o.poseTrail; },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_property_readonly(
            "tag", [](const VioOutput& o) { return o.tag; },
            "the tag of the input this output answers: the tag given with the frame (a replay gives each frame its "
            "frame line's ``number``; a device session gives 0), or for a trigger's output the tag given to "
            "``addTrigger``")
        .def_property_readonly(
            "globalPose",
            [](const VioOutput& o) { return std::const_pointer_cast<quorvane::GnssVioOutput>(o.globalPose); },
            ":class:`.GnssVioOutput` Global pose, or None: set only when the engine receives GNSS input, through "
            "``quorvane.depthai.Session.addGnss`` on a device session or the GNSS lines of a replayed recording")
        .def("getCameraPose", &VioOutput::getCameraPose,
            ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
            "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

}  // namespace

// Camera is registered before CameraPose, and CameraPose before VioOutput. pybind11 writes
// signatures when each method is defined, so a type registered later would appear there under its
// C++ name.
void registerOutputClasses(py::module_& root) {
    registerFeaturePoints(root);
    registerCamera(root);
    registerCameraPose(root);
    registerVioOutput(root);
}

}  // namespace bindings
