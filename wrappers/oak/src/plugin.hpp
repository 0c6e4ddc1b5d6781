// The OAK-D device node graph: quorvane::daiPlugin::Pipeline adds the nodes
// a Configuration needs to a `depthai.Pipeline` object of the Python depthai
// package, links them and keeps a handle on every node it made, together
// with the engine configuration text, the user's hooks and the optional
// mapper callback that a session reads.
//
// The device library is reached only through Python calls by attribute name.
// Every operation here, the destructor and the moves included, touches
// Python objects and must run with the interpreter lock held.
#ifndef QUORVANE_WRAPPERS_OAK_SRC_PLUGIN_HPP
#define QUORVANE_WRAPPERS_OAK_SRC_PLUGIN_HPP

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include <quorvane/mapping.hpp>

#include "plugin_configuration.hpp"

namespace quorvane {
namespace daiPlugin {

// An optional Python object: a node's port or port mapping.
using Port = std::optional<pybind11::object>;

// A node of the graph: `created` stays false until the node exists; a
// created handle carries every port of its type, fetched right after the
// node was made, used or not. A handle that shares another's node is a copy
// of it (new references to the same Python objects).
struct NodeHandle {
    bool created = false;
    pybind11::object node;
};

struct ImuNode : NodeHandle {
    Port out;
};

struct MonoNode : NodeHandle {
    Port out, inputControl;
};

struct ColorNode : NodeHandle {
    pybind11::object initialControl;
    Port isp, video, preview, inputControl;
};

struct ImageManipNode : NodeHandle {
    pybind11::object initialConfig;
    Port inputImage, out;
};

struct StereoNode : NodeHandle {
    pybind11::object initialConfig;
    Port left, right, syncedLeft, syncedRight, depth, rectifiedLeft, rectifiedRight;
};

struct FeatureTrackerNode : NodeHandle {
    Port inputImage, passthroughInputImage, outputFeatures;
};

// A Script node's `inputs` or `outputs` mapping and the ports taken from it
// by name, each fetched once on first request.
struct ScriptPorts {
    Port mapping;
    std::map<std::string, Port> ports;

    const pybind11::object& operator[](const std::string& name);
};

struct ScriptNode : NodeHandle {
    ScriptPorts inputs, outputs;
};

struct VideoEncoderNode : NodeHandle {
    Port input, bitstream;
};

struct XLinkInNode : NodeHandle {
    Port out;
};

struct XLinkOutNode : NodeHandle {
    Port input;
};

// Python callables that receive the raw device messages; each holds no
// object until one is assigned.
struct Hooks {
    pybind11::object imu, monoPrimary, monoSecondary, depth, color, trackedFeatures;
};

class Session;

struct Pipeline {
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using Matrix4 = std::array<std::array<double, 4>, 4>;

    // The caller's configuration, with useSlam switched on when a mapper
    // callback or a marker path is given.
    Configuration configuration;
    ImuNode imu;
    MonoNode monoLeft;       // CAM_B
    MonoNode monoRight;      // CAM_C
    MonoNode monoPrimary;    // monoLeft in stereo, else monoRight
    MonoNode monoSecondary;  // the other one
    ColorNode colorLeft;     // colour stereo cameras, CAM_B and CAM_C
    ColorNode colorRight;
    ColorNode colorPrimary;
    ColorNode colorSecondary;
    ColorNode color;            // the colour camera, CAM_A
    ImageManipNode imageManip;  // colour preview to gray for the tracker
    StereoNode stereo;          // depth or rectification only
    FeatureTrackerNode featureTracker;
    ScriptNode primaryScript;  // passes on every Nth frame for SLAM
    ScriptNode secondaryScript;
    VideoEncoderNode videoEncoderLeft;  // H.264
    VideoEncoderNode videoEncoderRight;
    XLinkInNode xinControl;  // camera control stream
    XLinkOutNode xoutImu;
    XLinkOutNode xoutLeft;   // xoutPrimary or xoutSecondary
    XLinkOutNode xoutRight;  // the other one
    XLinkOutNode xoutPrimaryScript;
    XLinkOutNode xoutSecondaryScript;
    XLinkOutNode xoutPrimary;
    XLinkOutNode xoutSecondary;
    XLinkOutNode xoutFeatures;
    XLinkOutNode xoutDepth;
    // IMU to left camera; all zero unless the user sets it (a zero
    // bottom-right element counts as not given).
    Matrix4 imuToCameraLeft{};
    std::string quorvaneConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;

    // Build the graph inside `daiPipeline`, which is held only during the
    // construction. Failures throw (util/tool_error.hpp: std::invalid_argument
    // for a configuration refused, ValueError in Python; or a Python error
    // raised by a depthai call); nodes made before the failure stay in
    // `daiPipeline`. The first two take the default configuration and no
    // mapper callback.
    explicit Pipeline(pybind11::object daiPipeline);
    Pipeline(pybind11::object daiPipeline, const Configuration& configuration);
    Pipeline(pybind11::object daiPipeline, const Configuration& configuration, MapperCallback mapperCallback);
    Pipeline(Pipeline&&) = default;
    ~Pipeline();

    // Reads the started `depthai.Device`'s calibration, opens its queues,
    // builds the engine and starts the session thread (session.hpp). The
    // session copies what it needs of the pipeline. Fails (the plug-in's
    // errors, an engine build error or a Python error) with nothing left
    // running.
    std::unique_ptr<Session> startSession(pybind11::object device) const;
};

// Stream names of the device queues: "quorvane_" followed by the suffix
// ("imu", "primary", "secondary", "trackedFeatures", "primaryScript",
// "secondaryScript", "depth", "control").
std::string streamName(const char* suffix);

// The program of the keyframe Script nodes: passes on frames 0, N, 2N, ...
// of its input "in" to its output "out" (N = keyframeCandidateEveryNthFrame).
std::string keyframeScript(int everyNthFrame);

}  // namespace daiPlugin
}  // namespace quorvane

#endif
