// Extension module quorvane_test_support: makes the engine objects that a
// Python program cannot make itself (bitmaps over padded memory or a region
// of a larger image, camera poses, odometry outputs with a global pose), so
// that the tests of quorvane_native can reach every binding. The objects come
// back as the classes quorvane_native registers (pybind11 shares its type
// registry between modules), so it must be imported after it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <quorvane/bitmap.hpp>
#include <quorvane/output.hpp>

#include "api/gnss_vio_output.hpp"
#include "api/vio_output.hpp"
#include "oak_support.hpp"

namespace py = pybind11;

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;

// A bitmap of `format` over the region (x, y, width, height) of `pixels`
// (rows, columns[, channels]), whose rows are stored `padding` bytes apart
// beyond their pixels. The buffer ends with the region's last pixel, so a
// reader that ignores the stride reads the wrong pixels or beyond the end.
std::shared_ptr<quorvane::Bitmap> stridedBitmap(
    int format, const py::array& pixels, int padding, int x, int y, int width, int height) {
    if (!(pixels.flags() & py::array::c_style)) throw std::invalid_argument("pixels must be C-contiguous");
    const auto rows = static_cast<std::size_t>(pixels.shape(0));
    const auto pixelBytes = static_cast<std::size_t>(pixels.strides(1));
    const std::size_t packedRow = static_cast<std::size_t>(pixels.shape(1)) * pixelBytes;
    const std::size_t stride = packedRow + static_cast<std::size_t>(padding);
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || static_cast<std::size_t>(y + height) > rows ||
        static_cast<std::size_t>(x + width) * pixelBytes > packedRow) {
        throw std::invalid_argument("region outside the pixels");
    }
    const std::size_t first = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * pixelBytes;
    const std::size_t size = first + static_cast<std::size_t>(height - 1) * stride + width * pixelBytes;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(size);
    const auto* source = static_cast<const std::uint8_t*>(pixels.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t offset = r * stride;
        if (offset >= size) break;
        std::memcpy(buffer->data() + offset, source + r * packedRow, std::min(packedRow, size - offset));
    }
    auto bitmap = quorvane::Bitmap::createReference(
        width, height, static_cast<quorvane::ColorFormat>(format), buffer->data() + first, static_cast<int>(stride));
    return std::shared_ptr<quorvane::Bitmap>(bitmap.release(), [buffer](quorvane::Bitmap* b) { delete b; });
}

std::shared_ptr<const quorvane::Camera> pinhole(const Matrix3& intrinsic, int width, int height) {
    return quorvane::Camera::buildPinhole(intrinsic, width, height);
}

quorvane::CameraPose cameraPose(
    double time, const Matrix4& cameraToWorld, const Matrix3& intrinsic, int width, int height, bool withCamera) {
    quorvane::CameraPose pose;
    pose.pose = quorvane::Pose::fromMatrix(time, cameraToWorld);
    pose.velocity = {0.5, -0.25, 1.0};
    if (withCamera) pose.camera = pinhole(intrinsic, width, height);
    return pose;
}

quorvane::Pose poseAt(double time, const quorvane::Vector3d& position) {
    return quorvane::Pose{time, position, quorvane::Quaternion{0, 0, 0, 1}};
}

// An output at `time` and `position` (identity orientation) with the given
// cameras (pinhole, 640 x 480, at the given camera-to-output transforms),
// a pose trail at the given times, and a global pose when asked.
std::shared_ptr<quorvane::VioOutput> vioOutput(double time, const quorvane::Vector3d& position,
    const std::vector<Matrix4>& cameraToOutput, const std::vector<double>& trailTimes, bool withGlobalPose) {
    auto output = std::make_shared<api::Output>();
    output->status = quorvane::TrackingStatus::TRACKING;
    output->pose = poseAt(time, position);
    output->velocity = {1.0, 2.0, 3.0};
    output->angularVelocity = {0.0, 0.0, 0.5};
    output->positionCovariance = {{{1.0, 0.1, 0.2}, {0.1, 2.0, 0.3}, {0.2, 0.3, 3.0}}};
    output->velocityCovariance = {{{0.5, 0.0, 0.0}, {0.0, 0.5, 0.0}, {0.0, 0.0, 0.5}}};
    output->tag = 7;
    for (double t : trailTimes) output->poseTrail.push_back(poseAt(t, position));
    output->cameraToOutput = cameraToOutput;
    for (std::size_t i = 0; i < cameraToOutput.size(); ++i) {
        output->cameras.push_back(pinhole({{{500, 0, 320}, {0, 500, 240}, {0, 0, 1}}}, 640, 480));
    }
    if (withGlobalPose) {
        auto global = std::make_shared<api::GnssVioOutputImpl>();
        global->copyFromVioOutput(*output);
        global->coordinates = {60.1, 24.9, 12.5};
        global->status = quorvane::GnssVioOutputStatus::GNSS;
        output->globalPose = global;
    }
    // Handed out like the engine's outputs: shared and read-only.
    std::shared_ptr<const quorvane::VioOutput> shared = output;
    return std::const_pointer_cast<quorvane::VioOutput>(shared);
}

}  // namespace

void registerMappingSupport(py::module_& m);

PYBIND11_MODULE(quorvane_test_support, m) {
    py::module_::import("quorvane_native");
    m.def("strided_bitmap", &stridedBitmap);
    m.def("camera_pose", &cameraPose);
    m.def("vio_output", &vioOutput);
    registerOakSupport(m);
    registerMappingSupport(m);
}
