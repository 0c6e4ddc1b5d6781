// Bitmaps and the camera frames of the replay's extended output.
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <quorvane/bitmap.hpp>
#include <quorvane/replay.hpp>

#include "bindings.hpp"
#include "util/engine_bitmap.hpp"

namespace bindings {

namespace {

using quorvane::Bitmap;
using quorvane::ColorFormat;

struct PixelLayout {
    int channels;  // 0: two dimensions
    py::dtype element;
};

PixelLayout pixelLayout(ColorFormat format) {
    switch (format) {
        case ColorFormat::RGB: return {3, py::dtype::of<std::uint8_t>()};
        case ColorFormat::RGBA: return {4, py::dtype::of<std::uint8_t>()};
        case ColorFormat::GRAY: return {0, py::dtype::of<std::uint8_t>()};
        case ColorFormat::GRAY16: return {0, py::dtype::of<std::uint16_t>()};
        default: throwBindingError("Unsupported color format: %d", static_cast<int>(format));
    }
}

// Bytes from one row to the next: the engine's bitmaps know theirs (a view
// of a padded buffer or of a region of a larger image); any other bitmap has
// packed rows.
py::ssize_t rowStride(const Bitmap& bitmap, py::ssize_t packedRow) {
    if (const auto* own = dynamic_cast<const util::Bitmap*>(&bitmap)) return static_cast<py::ssize_t>(own->getStride());
    return packedRow;
}

// A new array of the pixels, copied row by row through the real row stride,
// so that nothing beyond a row's pixels is read.
py::array toArray(const Bitmap& bitmap) {
    const PixelLayout layout = pixelLayout(bitmap.getColorFormat());
    const py::ssize_t width = bitmap.getWidth(), height = bitmap.getHeight();
    const py::ssize_t element = layout.element.itemsize();
    const py::ssize_t pixel = element * (layout.channels == 0 ? 1 : layout.channels);
    const void* data = bitmap.getData();
    const py::ssize_t stride = rowStride(bitmap, width * pixel);
    // Without a base object pybind11 has numpy copy the described memory.
    if (layout.channels == 0) return py::array(layout.element, {height, width}, {stride, element}, data);
    return py::array(
        layout.element, {height, width, static_cast<py::ssize_t>(layout.channels)}, {stride, pixel, element}, data);
}

void registerBitmap(py::module_& root) {
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(root, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &toArray, "Returns array representation of the bitmap")
        .def("getWidth", &Bitmap::getWidth, "``int`` bitmap width")
        .def("getHeight", &Bitmap::getHeight, "``int`` bitmap height")
        .def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");
}

// A replay's frames are shared with every holder of the output's frame
// list: the camera pose is read as a copy, the image is shared and has no
// operation that changes it.
void registerFrame(py::module_& root) {
    using quorvane::Frame;
    py::class_<Frame, std::shared_ptr<Frame>>(root, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        .def_property_readonly(
            "cameraPose", [](const Frame& f) { return f.cameraPose; }, ":class:`.CameraPose` corresponding this camera")
        .def_readonly("image", &Frame::image, ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace

[[noreturn]] void throwBindingError(const char* format, int value) {
    char message[256] = {0};
    std::snprintf(message, sizeof(message), format, value);
    throwBindingError(std::string(message));
}

[[noreturn]] void throwBindingError(const std::string& message) {
    std::fprintf(stderr, "Quorvane ERROR: %s\n", message.c_str());
    throw std::runtime_error("Quorvane " + message);
}

void registerImageClasses(py::module_& root) {
    registerBitmap(root);
    registerFrame(root);
}

}  // namespace bindings
