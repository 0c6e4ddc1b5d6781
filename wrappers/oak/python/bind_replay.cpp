// The replay of recordings: a recording folder played back into a new
// engine, with the outputs handed to Python callables.
//
// Python programs keep what callbacks hand them (outputs.append is the usual
// callback), while the engine draws its outputs and the replay its frame
// images from pools of 100: Python gets copies that hold nothing of either
// pool, so keeping them never makes the engine drop an output.
#include <cstdint>
#include <optional>
#include <string>

#include <quorvane/mapping.hpp>
#include <quorvane/replay.hpp>

#include "api/vio_output.hpp"
#include "bindings.hpp"
#include "util/engine_bitmap.hpp"

namespace bindings {

namespace {

using quorvane::Replay;
using quorvane::VioOutput;
using MapperOutput = quorvane::mapping::MapperOutput;
using Frames = std::vector<std::shared_ptr<const quorvane::Frame>>;

// The frame with a copy of its image in a buffer of its own.
std::shared_ptr<quorvane::Frame> frameCopy(const quorvane::Frame& frame) {
    auto copy = std::make_shared<quorvane::Frame>(frame);
    if (const auto* image = dynamic_cast<const util::Bitmap*>(frame.image.get())) {
        std::shared_ptr<util::Bitmap> own = util::Bitmap::createLike(image->asMat());
        image->asMat().copyTo(own->asMat());
        copy->image = std::move(own);
    }
    return copy;
}

py::tuple outputArguments(std::shared_ptr<const VioOutput> output) { return py::make_tuple(outputCopy(output)); }

py::tuple extendedArguments(std::shared_ptr<const VioOutput> output, const Frames& frames) {
    py::list list;
    for (const auto& frame : frames) list.append(frame ? frameCopy(*frame) : nullptr);
    return py::make_tuple(outputCopy(output), list);
}

py::tuple mapperArguments(std::shared_ptr<const MapperOutput> output) {
    return py::make_tuple(std::const_pointer_cast<MapperOutput>(output));
}

// The engine configuration lines of a dict: "key: str(value)" each.
std::string configurationText(const py::dict& configuration) {
    std::string text;
    for (const auto& item : textItems(configuration)) text += item.first + ": " + item.second + "\n";
    return text;
}

// Destroying a replay joins its threads, which may be waiting for the
// interpreter lock inside a callback: the lock is let go meanwhile.
std::shared_ptr<Replay> shareReplay(std::unique_ptr<Replay> replay) {
    return std::shared_ptr<Replay>(replay.release(), [](Replay* r) {
        if (PyGILState_Check()) {
            py::gil_scoped_release release;
            delete r;
        } else {
            delete r;
        }
    });
}

std::shared_ptr<Replay> buildReplay(const std::string& folder, const std::optional<py::function>& mapperCallback,
    const py::dict& configuration, bool ignoreFolderConfiguration, const py::object& startTime,
    const py::object& stopTime) {
    quorvane::Vio::Builder vio = quorvane::Vio::builder();
    if (mapperCallback) vio.setMapperCallback(bindings::mapperCallback(mapperCallback));
    if (!configuration.empty()) vio.setConfigurationYAML(configurationText(configuration));
    Replay::Builder builder = Replay::builder(folder, vio);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    if (!startTime.is_none()) builder.setStartTime(startTime.cast<double>());
    if (!stopTime.is_none()) builder.setStopTime(stopTime.cast<double>());
    return shareReplay(builder.build());
}

// Line by line without the interpreter lock; between lines the lock is taken
// to run Python's signal handlers, so Ctrl-C stops the loop after the line in
// progress (KeyboardInterrupt) and a later call goes on from the next line.
// A replay that ends here with dropped outputs also says so as a Python
// RuntimeWarning.
void runReplay(Replay& replay) {
    bool replayed = false;
    {
        py::gil_scoped_release release;
        while (replay.replayOneLine()) {
            replayed = true;
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    const std::uint64_t dropped = replay.droppedOutputs();
    if (!replayed || dropped == 0) return;
    const std::string message = std::to_string(dropped) + " outputs dropped: the engine found its pooled outputs held";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

void defineConstructors(py::class_<Replay, std::shared_ptr<Replay>>& replay) {
    using namespace pybind11::literals;
    const auto build = [](const std::string& folder, const std::optional<py::function>& mapperCallback,
                           const py::dict& configuration, bool ignoreFolderConfiguration, const py::object& startTime,
                           const py::object& stopTime) {
        return buildReplay(folder, mapperCallback, configuration, ignoreFolderConfiguration, startTime, stopTime);
    };
    replay.def(py::init(build), "folder"_a, py::kw_only(), "mapperCallback"_a = py::none(),
        "configuration"_a = py::dict(), "ignoreFolderConfiguration"_a = false, "startTime"_a = py::none(),
        "stopTime"_a = py::none(), "Build a replay from a given folder containing the dataset");
    replay.def(py::init(build), "folder"_a, "mapperCallback"_a, py::kw_only(), "configuration"_a = py::dict(),
        "ignoreFolderConfiguration"_a = false, "startTime"_a = py::none(), "stopTime"_a = py::none(),
        "Build a replay from a given folder containing the dataset with a mapping callback");
}

}  // namespace

std::shared_ptr<VioOutput> outputCopy(const std::shared_ptr<const VioOutput>& output) {
    return std::const_pointer_cast<VioOutput>(api::unpooledCopy(output));
}

std::function<void(std::shared_ptr<const MapperOutput>)> mapperCallback(const std::optional<py::function>& callable) {
    if (!callable) return {};
    // Its argument reaches Python only as quorvane.mapping.MapperOutput:
    // refused at once rather than failing on the mapper's thread.
    if (py::detail::get_type_info(typeid(MapperOutput)) == nullptr) {
        throwBindingError("mapperCallback: this build has no quorvane.mapping.MapperOutput");
    }
    return wrapCallable(*callable, &mapperArguments);
}

void registerReplay(py::module_& root) {
    py::class_<Replay, std::shared_ptr<Replay>> replay(root, "Replay", "Replay previously recorded data");
    defineConstructors(replay);
    replay
        .def("setPlaybackSpeed", &Replay::setPlaybackSpeed,
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == unlimited. "
            "Defaults to 1.0: a replay stands in for the device it was recorded from and delivers its outputs at the "
            "device's pace. Use -1.0 to process a recording as fast as the engine takes it (the command-line "
            "``quorvane_run --replay``, an evaluation, does so by default).")
        .def("startReplay", &Replay::startReplay,
            "Starts replaying the data in the background until close() is called or entire session has been played.")
        .def("runReplay", &runReplay,
            "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &Replay::close, py::call_guard<py::gil_scoped_release>(), "Closes replay.")
        .def("droppedOutputs", &Replay::droppedOutputs,
            "Number of outputs the engine dropped because all of its pooled outputs were held (0 from this module, "
            "whose callbacks receive copies)")
        // None removes the callback.
        .def(
            "setOutputCallback",
            [](Replay& r, const std::optional<py::function>& callback) {
                r.setOutputCallback(callback ? wrapCallable(*callback, &outputArguments) : Replay::OutputCallback());
            },
            "Set a callback that's called for new output")
        .def(
            "setExtendedOutputCallback",
            [](Replay& r, const std::optional<py::function>& callback) {
                r.setExtendedOutputCallback(
                    callback ? wrapCallable(*callback, &extendedArguments) : Replay::ExtendedOutputCallback());
            },
            "Set a callback that's called for new output");
}

}  // namespace bindings
