/*
 * Builds a Pipeline's device node graph by calling methods of the Python depthai package by
 * attribute name. The Pipeline constructor first switches on useSlam when a mapper callback or
 * marker path is given, then GraphBuilder refuses unsupported combinations before any node exists,
 * the engine YAML is written, and build() adds nodes stage by stage. Stages talk through each
 * handle's created flag and through the builder's optional ports: an earlier stage records where
 * images should go, and a later one links only to the ports that are engaged. Every call here
 * touches Python objects.
 */
#include "plugin.hpp"

#include <tuple>
#include <utility>

#include "depthai_module.hpp"
#include "sensor_resolution.hpp"
#include "util/error.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace daiPlugin {

namespace {

namespace py = pybind11;

// Reads the attribute at once and wraps it, so a port missing on the node raises a Python error
// while the node is being filled.
Port port(const py::object& node, const char* name) { return Port(node.attr(name)); }

// An output port's link to an input port; both must exist.
void link(const Port& from, const Port& to) { from.value().attr("link")(to.value()); }

// Only the destination is checked. An empty source still reaches value() in link and throws
// std::bad_optional_access.
void linkIfPresent(const Port& from, const Port& to) {
    if (to) link(from, to);
}

// Handles of new nodes, every port fetched at once.
void fill(ImuNode& h) { h.out = port(h.node, "out"); }
void fill(MonoNode& h) {
    h.out = port(h.node, "out");
    h.inputControl = port(h.node, "inputControl");
}
// initialControl is kept as a plain object, not a Port, because it is a settings object rather
// than a link point.
void fill(ColorNode& h) {
    h.initialControl = h.node.attr("initialControl");
    h.isp = port(h.node, "isp");
    h.video = port(h.node, "video");
    h.preview = port(h.node, "preview");
    h.inputControl = port(h.node, "inputControl");
}
void fill(ImageManipNode& h) {
    h.initialConfig = h.node.attr("initialConfig");
    h.inputImage = port(h.node, "inputImage");
    h.out = port(h.node, "out");
}
void fill(StereoNode& h) {
    h.initialConfig = h.node.attr("initialConfig");
    h.left = port(h.node, "left");
    h.right = port(h.node, "right");
    h.syncedLeft = port(h.node, "syncedLeft");
    h.syncedRight = port(h.node, "syncedRight");
    h.depth = port(h.node, "depth");
    h.rectifiedLeft = port(h.node, "rectifiedLeft");
    h.rectifiedRight = port(h.node, "rectifiedRight");
}
void fill(FeatureTrackerNode& h) {
    h.inputImage = port(h.node, "inputImage");
    h.passthroughInputImage = port(h.node, "passthroughInputImage");
    h.outputFeatures = port(h.node, "outputFeatures");
}
// Only the two mappings are fetched here; single ports are looked up by name later through
// ScriptPorts::operator[].
void fill(ScriptNode& h) {
    h.inputs.mapping = port(h.node, "inputs");
    h.outputs.mapping = port(h.node, "outputs");
}
void fill(VideoEncoderNode& h) {
    h.input = port(h.node, "input");
    h.bitstream = port(h.node, "bitstream");
}
void fill(XLinkInNode& h) { h.out = port(h.node, "out"); }
void fill(XLinkOutNode& h) { h.input = port(h.node, "input"); }

// Builds the graph into a Pipeline whose configuration, YAML and matrix are
// set; one function per stage, called in order.
class GraphBuilder {
public:
    // c_ refers to the Pipeline's own configuration, so the three flags see useSlam as already
    // adjusted by the Pipeline constructor; dai_ is held only while the builder lives.
    GraphBuilder(Pipeline& pipeline, py::object daiPipeline)
        : p_(pipeline),
          c_(pipeline.configuration),
          dai_(std::move(daiPipeline)),
          rectified_(isRectified(c_)),
          useDepth_(usesDepth(c_)),
          primaryIsLeft_(c_.useStereo) {}

    // The refusal that needs no node: depth from unrectified stereo.
    void checkCombination() const {
        // Runs before any node is made, so this refusal leaves the depthai pipeline untouched.
        if (useDepth_ && !rectified_) {
            util::throwToolArgumentError(
                "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported");
        }
    }

    // Stage order matters: addStereo and addColor set the created flags that addStereoCameras
    // reads, trackingSize_ must be known before colour preview and video sizes are set, and
    // addImageStreams must precede addFeatureTracker, which rewires its targets.
    void build() {
        addImu();
        // With cameras disabled the graph is the IMU and its stream only.
        if (c_.disableCameras) return;
        if (rectified_ || useDepth_) addStereo();
        trackingSize_ = trackingImageSize(c_);
        if (c_.useColor) addColor();
        addStereoCameras();
        // When the tracker and depth are both on, no raw image streams are made, so the left,
        // right and primary targets stay empty.
        if (!(c_.useFeatureTracker && useDepth_)) addImageStreams();
        // Encoded video ends the graph: no tracker, Scripts, camera links or control stream are
        // added.
        if (c_.useEncodedVideo) {
            addEncoders();
            return;
        }
        // The default destination of the primary image; addFeatureTracker may replace or clear it.
        primaryTarget_ = p_.xoutPrimary.created ? p_.xoutPrimary.input : Port();
        if (c_.useFeatureTracker) addFeatureTracker();
        if (c_.useSlam && c_.useFeatureTracker) addScripts();
        linkCameras();
        if (c_.useVioAutoExposure) addControl();
    }

private:
    // created is set only after every port was fetched, so a failing fill leaves the flag false.
    template <typename Handle>
    void created(Handle& handle, py::object node) {
        handle.node = std::move(node);
        fill(handle);
        handle.created = true;
    }

    template <typename Handle>
    void create(Handle& handle, const char* method) {
        created(handle, dai_.attr(method)());
    }

    template <typename Handle>
    void createOfClass(Handle& handle, const char* nodeClass) {
        created(handle, dai_.attr("create")(depthaiValue(nodeClass)));
    }

    void createXLinkOut(XLinkOutNode& handle, const char* suffix) {
        create(handle, "createXLinkOut");
        // The stream name gets the "quorvane_" prefix from streamName, the same form as the queue
        // names listed in plugin.hpp.
        handle.node.attr("setStreamName")(streamName(suffix));
    }

    void addImu() {
        create(p_.imu, "createIMU");
        createXLinkOut(p_.xoutImu, "imu");
        // The deprecated rate is never applied; only the accelerometer and gyroscope rates below
        // are used.
        if (c_.imuFrequencyHz != 0) {
            util::warn(
                "ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead");
        }
        const py::object imu = p_.imu.node;
        imu.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c_.accFrequencyHz);
        imu.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c_.gyroFrequencyHz);
        // fastImu or lowLatency sets both the batch threshold and the maximum batch reports to 0;
        // otherwise they are 8 and 15.
        const bool unbatched = c_.fastImu || c_.lowLatency;
        imu.attr("setBatchReportThreshold")(unbatched ? 0 : 8);
        imu.attr("setMaxBatchReports")(unbatched ? 0 : 15);
        link(p_.imu.out, p_.xoutImu.input);
    }

    void addStereo() {
        create(p_.stereo, "createStereoDepth");
        const py::object stereo = p_.stereo.node;
        // The depth branch aligns depth to the rectified primary image, left in stereo and right
        // in mono, and turns subpixel off whenever extended disparity is on. The other branch uses
        // the node only to rectify images, with a fixed confidence threshold, no median filter, no
        // left-right check and no subpixel.
        if (useDepth_) {
            stereo.attr("setLeftRightCheck")(true);
            stereo.attr("setSubpixel")(!c_.extendedDisparity);
            stereo.attr("setRectifyEdgeFillColor")(0);
            stereo.attr("setDepthAlign")(
                depthaiValue(primaryIsLeft_ ? "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"
                                            : "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_RIGHT"));
        } else {
            p_.stereo.initialConfig.attr("setConfidenceThreshold")(200);
            p_.stereo.initialConfig.attr("setMedianFilter")(
                depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            stereo.attr("setRectifyEdgeFillColor")(0);
            stereo.attr("setLeftRightCheck")(false);
            stereo.attr("setSubpixel")(false);
        }
        stereo.attr("setExtendedDisparity")(c_.extendedDisparity);
        stereo.attr("setRectification")(true);
    }

    void addColor() {
        // Example: useStereo on without depth is refused. With depth, the colour camera also needs
        // the feature tracker.
        if (!useDepth_ && c_.useStereo) util::throwToolArgumentError("useColor requires useDepth or !useStereo");
        if (useDepth_ && !c_.useFeatureTracker) {
            util::throwToolArgumentError("RGBD is currently not supported without feature tracker");
        }
        // The preview size comes from the tracking height; that preview is what reaches the
        // tracker or the primary Script.
        const ColorImageSize size = colorImageSize("1080p", trackingSize_.height);
        create(p_.color, "createColorCamera");
        const py::object color = p_.color.node;
        color.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        color.attr("setResolution")(depthaiValue(size.sensor.enumeration));
        color.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        color.attr("setPreviewSize")(size.preview.width, size.preview.height);
    }

    template <typename Handle>
    void createCamera(Handle& handle, const char* method, const char* socket, const SensorResolution& resolution) {
        create(handle, method);
        handle.node.attr("setBoardSocket")(depthaiValue(socket));
        handle.node.attr("setResolution")(depthaiValue(resolution.enumeration));
    }

    // Left and right camera, and which of them is primary; no frame rate is
    // set on any camera.
    void addStereoCameras() {
        // Left is made for stereo or whenever the stereo node exists. Right is made in those cases
        // too, or whenever there is no colour camera. So mono with a colour camera and no stereo
        // node makes neither camera, and the colour preview becomes the image source in
        // linkCameras.
        const bool makeLeft = c_.useStereo || p_.stereo.created;
        const bool makeRight = makeLeft || !p_.color.created;
        if (c_.useColorStereoCameras) {
            const SensorResolution resolution = colorSensorResolution(c_.inputResolution);
            // The tuples hold pointers, so the copies made by the binding still write into the
            // Pipeline's handles.
            for (auto [handle, make, socket] : {std::tuple{&p_.colorLeft, makeLeft, "CameraBoardSocket.CAM_B"},
                     std::tuple{&p_.colorRight, makeRight, "CameraBoardSocket.CAM_C"}}) {
                if (!make) continue;
                createCamera(*handle, "createColorCamera", socket, resolution);
                handle->node.attr("setVideoSize")(trackingSize_.width, trackingSize_.height);
            }
            // The primary and secondary handles are copies sharing the same Python objects; a side
            // that was not made is copied as an uncreated handle with empty ports.
            p_.colorPrimary = primaryIsLeft_ ? p_.colorLeft : p_.colorRight;
            p_.colorSecondary = primaryIsLeft_ ? p_.colorRight : p_.colorLeft;
            leftImage_ = p_.colorLeft.video;
            rightImage_ = p_.colorRight.video;
            primaryImage_ = p_.colorPrimary.video;
        } else {
            const SensorResolution resolution = monoSensorResolution(c_.inputResolution);
            if (makeLeft) createCamera(p_.monoLeft, "createMonoCamera", "CameraBoardSocket.CAM_B", resolution);
            if (makeRight) createCamera(p_.monoRight, "createMonoCamera", "CameraBoardSocket.CAM_C", resolution);
            p_.monoPrimary = primaryIsLeft_ ? p_.monoLeft : p_.monoRight;
            p_.monoSecondary = primaryIsLeft_ ? p_.monoRight : p_.monoLeft;
            leftImage_ = p_.monoLeft.out;
            rightImage_ = p_.monoRight.out;
            primaryImage_ = p_.monoPrimary.out;
        }
    }

    // Raw image streams, sent to the host unless the tracker and the depth
    // cover them.
    void addImageStreams() {
        createXLinkOut(p_.xoutPrimary, "primary");
        // A secondary stream exists only in stereo without gray depth.
        if (c_.useStereo && !c_.useGrayDepth) createXLinkOut(p_.xoutSecondary, "secondary");
        // The left and right streams alias the primary and secondary ones only without a colour
        // camera. Example: mono, so primaryIsLeft_ is false; xoutRight copies xoutPrimary and
        // xoutLeft copies the uncreated xoutSecondary, leaving leftTarget_ empty.
        if (!p_.color.created) {
            p_.xoutLeft = primaryIsLeft_ ? p_.xoutPrimary : p_.xoutSecondary;
            p_.xoutRight = primaryIsLeft_ ? p_.xoutSecondary : p_.xoutPrimary;
        }
        leftTarget_ = p_.xoutLeft.input;
        rightTarget_ = p_.xoutRight.input;
    }

    // H.264 of the left and right images into their streams; the graph ends
    // here.
    void addEncoders() {
        // A side whose target is empty gets no encoder; with a colour camera both targets are
        // empty and nothing is encoded.
        for (auto [encoder, image, target] : {std::tuple{&p_.videoEncoderLeft, &leftImage_, &leftTarget_},
                 std::tuple{&p_.videoEncoderRight, &rightImage_, &rightTarget_}}) {
            if (!*target) continue;
            createOfClass(*encoder, "node.VideoEncoder");
            encoder->node.attr("setDefaultProfilePreset")(
                30.0, depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
            link(encoder->bitstream, *target);
            link(*image, encoder->input);
        }
    }

    void addFeatureTracker() {
        create(p_.featureTracker, "createFeatureTracker");
        p_.featureTracker.node.attr("setHardwareResources")(2, 2);
        createXLinkOut(p_.xoutFeatures, "trackedFeatures");
        // The colour preview is turned into GRAY8 by an ImageManip node before the tracker.
        // primaryTarget_ is cleared so linkCameras does not also link the preview straight to the
        // tracker.
        if (p_.color.created) {
            create(p_.imageManip, "createImageManip");
            link(p_.color.preview, p_.imageManip.inputImage);
            p_.imageManip.initialConfig.attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
            link(p_.imageManip.out, p_.featureTracker.inputImage);
            primaryTarget_.reset();
        } else {
            // Without colour, the primary camera image feeds the tracker and the secondary image
            // keeps its raw stream if one was made; left and right targets are reassigned from
            // these.
            primaryTarget_ = p_.featureTracker.inputImage;
            const Port secondaryTarget = p_.xoutSecondary.created ? p_.xoutSecondary.input : Port();
            leftTarget_ = primaryIsLeft_ ? primaryTarget_ : secondaryTarget;
            rightTarget_ = primaryIsLeft_ ? secondaryTarget : primaryTarget_;
        }
        if (p_.xoutPrimary.created) {
            // The primary stream then carries the frames' metadata, not pixels.
            link(p_.featureTracker.passthroughInputImage, p_.xoutPrimary.input);
            p_.xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        link(p_.featureTracker.outputFeatures, p_.xoutFeatures.input);
    }

    void addScript(ScriptNode& script, XLinkOutNode& xout, const char* suffix) {
        createOfClass(script, "node.Script");
        // The Script passes on every Nth frame, N being keyframeCandidateEveryNthFrame.
        script.node.attr("setScript")(keyframeScript(c_.keyframeCandidateEveryNthFrame));
        createXLinkOut(xout, suffix);
        // Looking up "out" fetches that port from the Script's outputs mapping and caches it.
        link(script.outputs["out"], xout.input);
    }

    // Frame-skipping Scripts that pass every Nth frame on for SLAM.
    void addScripts() {
        addScript(p_.primaryScript, p_.xoutPrimaryScript, "primaryScript");
        // A secondary Script is made only for stereo images (configured stereo or a stereo node)
        // without a colour camera.
        if ((c_.useStereo || p_.stereo.created) && !p_.color.created) {
            addScript(p_.secondaryScript, p_.xoutSecondaryScript, "secondaryScript");
        }
        // With a colour camera the Script inputs are not recorded here; the preview is linked to
        // the primary Script in linkCameras or linkThroughStereo.
        if (p_.color.created) return;
        const Port primary = p_.primaryScript.inputs["in"];
        const Port secondary = p_.secondaryScript.created ? Port(p_.secondaryScript.inputs["in"]) : Port();
        leftScriptInput_ = primaryIsLeft_ ? primary : secondary;
        rightScriptInput_ = primaryIsLeft_ ? secondary : primary;
    }

    // Three cases: images pass through the stereo node, raw stereo camera images are linked
    // directly, or a single source (colour preview or primary camera) is used.
    void linkCameras() {
        if (p_.stereo.created) {
            linkThroughStereo();
        } else if (c_.useStereo) {
            // Unrectified stereo without depth: the camera images themselves.
            link(leftImage_, leftTarget_);
            link(rightImage_, rightTarget_);
            linkIfPresent(leftImage_, leftScriptInput_);
            linkIfPresent(rightImage_, rightScriptInput_);
        } else {
            // The colour preview takes priority over the primary mono or colour stereo image.
            const Port& source = p_.color.created ? p_.color.preview : primaryImage_;
            linkIfPresent(source, primaryTarget_);
            if (p_.primaryScript.created) link(source, p_.primaryScript.inputs["in"]);
        }
    }

    void linkThroughStereo() {
        const StereoNode& stereo = p_.stereo;
        link(leftImage_, stereo.left);
        link(rightImage_, stereo.right);
        if (p_.color.created && p_.primaryScript.created) link(p_.color.preview, p_.primaryScript.inputs["in"]);
        // Skips choosing output ports when nothing downstream wants left or right images.
        if (leftTarget_ || rightTarget_ || leftScriptInput_ || rightScriptInput_) {
            // The rectified_ flag chooses between the rectified outputs and the synced,
            // unrectified outputs.
            const Port& left = rectified_ ? stereo.rectifiedLeft : stereo.syncedLeft;
            const Port& right = rectified_ ? stereo.rectifiedRight : stereo.syncedRight;
            linkIfPresent(left, leftTarget_);
            linkIfPresent(left, leftScriptInput_);
            linkIfPresent(right, rightTarget_);
            linkIfPresent(right, rightScriptInput_);
        }
        // The depth stream exists only when depth is computed.
        if (useDepth_) {
            createXLinkOut(p_.xoutDepth, "depth");
            link(stereo.depth, p_.xoutDepth.input);
        }
    }

    // The warning only informs; the control stream is still made and linked.
    void addControl() {
        if (c_.useFeatureTracker && !c_.useSlam) {
            util::warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        create(p_.xinControl, "createXLinkIn");
        p_.xinControl.node.attr("setStreamName")(streamName("control"));
        // One control stream feeds every camera control input that exists; inputs of cameras that
        // were never made are skipped.
        for (const Port* control : {&p_.monoRight.inputControl, &p_.monoLeft.inputControl, &p_.colorRight.inputControl,
                 &p_.colorLeft.inputControl, &p_.color.inputControl}) {
            linkIfPresent(p_.xinControl.out, *control);
        }
    }

    Pipeline& p_;
    const Configuration& c_;
    py::object dai_;
    const bool rectified_;
    const bool useDepth_;
    const bool primaryIsLeft_;  // the left camera is primary in stereo, the right one in mono
    ImageSize trackingSize_{0, 0};
    // Image ports of the cameras, and where their images go.
    Port leftImage_, rightImage_, primaryImage_;
    Port leftTarget_, rightTarget_, primaryTarget_;
    Port leftScriptInput_, rightScriptInput_;
};

}  // namespace

// A name never seen before inserts an empty Port, which is then filled through the mapping's
// __getitem__ and reused on later calls. The returned reference stays valid because std::map never
// moves its elements.
const pybind11::object& ScriptPorts::operator[](const std::string& name) {
    Port& found = ports[name];
    if (!found) found = mapping.value().attr("__getitem__")(name);
    return *found;
}

Pipeline::Pipeline(pybind11::object daiPipeline) : Pipeline(std::move(daiPipeline), Configuration()) {}

Pipeline::Pipeline(pybind11::object daiPipeline, const Configuration& configuration)
    : Pipeline(std::move(daiPipeline), configuration, MapperCallback()) {}

// The other two constructors delegate here with a default Configuration and an empty callback.
Pipeline::Pipeline(pybind11::object daiPipeline, const Configuration& configuration_, MapperCallback mapperCallback_)
    : configuration(configuration_), mapperCallback(std::move(mapperCallback_)) {
    // Turning useSlam on before the YAML is written and before build() keeps the engine
    // configuration consistent with the keyframe Scripts the graph adds.
    if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
    // Order: refuse first, so no node is made for a rejected configuration, then write the YAML,
    // then add the nodes.
    GraphBuilder builder(*this, std::move(daiPipeline));
    builder.checkCombination();
    quorvaneConfigurationYAML = configurationToYaml(configuration);
    builder.build();
}

Pipeline::~Pipeline() = default;

std::string streamName(const char* suffix) { return std::string("quorvane_") + suffix; }

// Example: everyNthFrame 3 makes the Script forward frames 0, 3, 6 and so on from its "in" input
// to its "out" output, counting every frame it receives.
std::string keyframeScript(int everyNthFrame) {
    return "counter = 0\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
        std::to_string(everyNthFrame) +
        " == 0: node.io['out'].send(frame)\n"
        "    counter = counter + 1\n";
}

}  // namespace daiPlugin
}  // namespace quorvane
