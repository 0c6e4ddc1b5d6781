// The plug-in's device calibration reader and queue synchroniser over a
// stand-in device, and the engine's calibration.json reader, so that tests
// can read back what the plug-in writes.
#include "oak_support.hpp"

#include <memory>
#include <sstream>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <opencv2/imgcodecs.hpp>

#include "device_calibration.hpp"
#include "parameters/calibration_json.hpp"
#include "parameters/command_line_parameters.hpp"
#include "queue_sync.hpp"

namespace py = pybind11;

namespace {

using quorvane::daiPlugin::Matrix4;

// Runs the plug-in's calibration reader on the given device object and copies each part of its
// result into a dict; image sizes become (width, height) tuples.
py::dict deviceCalibration(
    const quorvane::daiPlugin::Configuration& configuration, const Matrix4& imuToCameraLeft, py::object device) {
    const auto result = quorvane::daiPlugin::readDeviceCalibration(configuration, imuToCameraLeft, device);
    py::dict out;
    out["calibrationJson"] = result.calibrationJson;
    out["rgbToPrimary"] = result.rgbToPrimary;
    out["rgbIntrinsics"] = result.rgbIntrinsics;
    out["rgbDistortion"] = result.rgbDistortion;
    out["imageSize"] = py::make_tuple(result.imageSize.width, result.imageSize.height);
    out["rgbImageSize"] = py::make_tuple(result.rgbImageSize.width, result.rgbImageSize.height);
    out["depthScale"] = result.depthScale;
    return out;
}

// The cameras and the IMU-to-GNSS translation as the engine reads them.
py::dict loadCalibration(const std::string& text) {
    // Built with zero arguments, this object serves only as the target that loadCalibrationJson
    // fills from the text.
    CommandLineParameters commandLine(0, nullptr, true);
    std::istringstream stream(text);
    odometry::loadCalibrationJson(commandLine, stream);
    py::list cameras;
    for (const api::CameraCalibration& camera : commandLine.cameras) {
        py::dict entry;
        entry["focalLengthX"] = camera.focalLengthX;
        entry["focalLengthY"] = camera.focalLengthY;
        entry["principalPointX"] = camera.principalPointX;
        entry["principalPointY"] = camera.principalPointY;
        entry["imageWidth"] = camera.imageWidth;
        entry["imageHeight"] = camera.imageHeight;
        entry["model"] = camera.model;
        entry["distortionCoefficients"] = camera.distortionCoefficients;
        py::list rows;
        // imuToCamera goes out as four row tuples of four entries each, so Python reads the 4 x 4
        // matrix row by row.
        for (int i = 0; i < 4; ++i) {
            rows.append(py::make_tuple(camera.imuToCamera(i, 0), camera.imuToCamera(i, 1), camera.imuToCamera(i, 2),
                camera.imuToCamera(i, 3)));
        }
        entry["imuToCamera"] = rows;
        cameras.append(entry);
    }
    // Of the loaded parameters, only the IMU-to-GNSS translation is returned, as an (x, y, z)
    // tuple.
    const Eigen::Vector3d& g = commandLine.parameters.imuToGnss;
    py::dict out;
    out["cameras"] = cameras;
    out["imuToGnss"] = py::make_tuple(g.x(), g.y(), g.z());
    return out;
}

using quorvane::daiPlugin::internal::QueueSync;

// A taken set: its number and time, the frame messages by stream and the
// feature messages with their lists.
py::dict syncedSet(const QueueSync::SyncedSet& set) {
    py::dict frames, features, out;
    // Both maps are keyed by stream name; a frame entry gives its message, and a feature entry
    // gives a (message, tracked features) pair.
    for (const auto& [name, entry] : set.frames) frames[py::str(name)] = entry.message;
    for (const auto& [name, entry] : set.features) {
        features[py::str(name)] = py::make_tuple(entry.message, entry.trackedFeatures);
    }
    out["sequenceNumber"] = set.sequenceNumber;
    out["time"] = set.time;
    out["hasTime"] = set.hasTime;
    out["frames"] = frames;
    out["features"] = features;
    return out;
}

// An 8-bit gray image file as rows x columns, read by OpenCV.
py::array_t<std::uint8_t> readGrayImage(const std::string& path) {
    // IMREAD_GRAYSCALE turns colour files into one channel; a missing or unreadable file gives an
    // empty Mat, which raises the error.
    const cv::Mat image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::runtime_error("cannot read " + path);
    py::array_t<std::uint8_t> array({image.rows, image.cols});
    // Copies row by row through ptr(r), which works whether or not the Mat's rows are contiguous,
    // into the packed rows x cols array.
    for (int r = 0; r < image.rows; ++r) {
        std::copy(image.ptr<std::uint8_t>(r), image.ptr<std::uint8_t>(r) + image.cols, array.mutable_data(r, 0));
    }
    return array;
}

}  // namespace

void registerOakSupport(py::module_& module) {
    module.def("read_gray_image", &readGrayImage);
    // Python constructs QueueSync through its build function; takeSynced's result is converted to
    // a dict by syncedSet.
    py::class_<QueueSync>(module, "QueueSync")
        .def(py::init(&QueueSync::build))
        .def("addFrameQueue", &QueueSync::addFrameQueue)
        .def("addFeatureQueue", &QueueSync::addFeatureQueue)
        .def("poll", &QueueSync::poll)
        .def("ready", &QueueSync::ready)
        .def("takeSynced", [](QueueSync& sync) { return syncedSet(sync.takeSynced()); });
    module.def("device_calibration", &deviceCalibration);
    // Exposes the plug-in's board function unchanged, so tests can get the IMU-to-left-camera
    // matrix that device_calibration takes.
    module.def("board_imu_to_camera_left", &quorvane::daiPlugin::imuToCameraLeftForBoard);
    module.def("load_calibration", &loadCalibration);
}
