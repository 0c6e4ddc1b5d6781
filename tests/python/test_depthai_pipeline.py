"""quorvane.depthai.Pipeline on the real depthai package: the node, stream
and link table of the graph it builds, read back from the depthai.Pipeline
(its nodes, their settings and its connections), its refusals, its
constructors and the properties it exposes."""
import numpy as np
import pytest

import quorvane

dai = pytest.importorskip("depthai")

Configuration = quorvane.depthai.Configuration
Pipeline = quorvane.depthai.Pipeline


def graph(pipeline):
    """(sorted node labels, sorted links) of a depthai.Pipeline. A node's label
    is its kind, its board socket for cameras and its stream for XLink nodes;
    Script and VideoEncoder nodes are named after the node they feed."""
    nodes = {node.id: node for node in pipeline.getAllNodes()}
    connections = pipeline.getConnections()

    def label(node):
        kind = node.getName()
        if kind in ("XLinkOut", "XLinkIn"):
            return node.getStreamName()
        if kind in ("MonoCamera", "ColorCamera"):
            return f"{kind} {node.getBoardSocket().name}"
        if kind in ("Script", "VideoEncoder"):
            fed = [nodes[c.inputId] for c in connections if c.outputId == node.id]
            return f"{kind} {label(fed[0])}" if fed else kind
        return kind

    links = sorted(f"{label(nodes[c.outputId])}.{c.outputName} -> {label(nodes[c.inputId])}.{c.inputName}"
                   for c in connections)
    return sorted(label(node) for node in nodes.values()), links


def build(**keywords):
    pipeline = dai.Pipeline()
    return pipeline, Pipeline(pipeline, Configuration(**keywords))


def node_of(pipeline, kind, socket=None):
    found = [n for n in pipeline.getAllNodes()
             if n.getName() == kind and (socket is None or n.getBoardSocket() == socket)]
    assert len(found) == 1, kind
    return found[0]


def stream(pipeline, name):
    return next(n for n in pipeline.getAllNodes() if n.getName() in ("XLinkOut", "XLinkIn") and n.getStreamName() == name)


IMU_LINK = "IMU.out -> quorvane_imu.in"
MONO_TO_STEREO = ["MonoCamera CAM_B.out -> StereoDepth.left", "MonoCamera CAM_C.out -> StereoDepth.right"]
FEATURES = "FeatureTracker.outputFeatures -> quorvane_trackedFeatures.in"
PRIMARY_SCRIPT = "Script quorvane_primaryScript.out -> quorvane_primaryScript.in"
SECONDARY_SCRIPT = "Script quorvane_secondaryScript.out -> quorvane_secondaryScript.in"
DEPTH = "StereoDepth.depth -> quorvane_depth.in"
COLOR_TO_TRACKER = ["ColorCamera CAM_A.preview -> ImageManip.inputImage", "ImageManip.out -> FeatureTracker.inputImage"]

DEFAULT_NODES = ["IMU", "quorvane_imu", "StereoDepth", "MonoCamera CAM_B", "MonoCamera CAM_C", "FeatureTracker",
                 "quorvane_trackedFeatures", "Script quorvane_primaryScript", "quorvane_primaryScript",
                 "Script quorvane_secondaryScript", "quorvane_secondaryScript", "quorvane_depth"]
DEFAULT_LINKS = [IMU_LINK, *MONO_TO_STEREO, "StereoDepth.rectifiedLeft -> FeatureTracker.inputImage",
                 "StereoDepth.rectifiedLeft -> Script quorvane_primaryScript.in",
                 "StereoDepth.rectifiedRight -> Script quorvane_secondaryScript.in", PRIMARY_SCRIPT, SECONDARY_SCRIPT,
                 FEATURES, DEPTH]

GRAPHS = {
    "defaults": ({}, DEFAULT_NODES, DEFAULT_LINKS),
    "imu only": ({"disableCameras": True}, ["IMU", "quorvane_imu"], [IMU_LINK]),
    "host tracking": (
        {"useFeatureTracker": False},
        ["IMU", "quorvane_imu", "StereoDepth", "MonoCamera CAM_B", "MonoCamera CAM_C", "quorvane_primary",
         "quorvane_secondary"],
        [IMU_LINK, *MONO_TO_STEREO, "StereoDepth.rectifiedLeft -> quorvane_primary.in",
         "StereoDepth.rectifiedRight -> quorvane_secondary.in"]),
    "mono": (
        {"useStereo": False},
        ["IMU", "quorvane_imu", "MonoCamera CAM_C", "quorvane_primary", "FeatureTracker", "quorvane_trackedFeatures",
         "Script quorvane_primaryScript", "quorvane_primaryScript"],
        [IMU_LINK, "MonoCamera CAM_C.out -> FeatureTracker.inputImage",
         "MonoCamera CAM_C.out -> Script quorvane_primaryScript.in",
         "FeatureTracker.passthroughInputImage -> quorvane_primary.in", FEATURES, PRIMARY_SCRIPT]),
    "mono rectified": (
        {"useStereo": False, "forceRectified": True},
        ["IMU", "quorvane_imu", "StereoDepth", "MonoCamera CAM_B", "MonoCamera CAM_C", "quorvane_primary",
         "FeatureTracker", "quorvane_trackedFeatures", "Script quorvane_primaryScript", "quorvane_primaryScript",
         "Script quorvane_secondaryScript", "quorvane_secondaryScript"],
        [IMU_LINK, *MONO_TO_STEREO, "StereoDepth.rectifiedRight -> FeatureTracker.inputImage",
         "StereoDepth.rectifiedRight -> Script quorvane_primaryScript.in",
         "StereoDepth.rectifiedLeft -> Script quorvane_secondaryScript.in",
         "FeatureTracker.passthroughInputImage -> quorvane_primary.in", FEATURES, PRIMARY_SCRIPT, SECONDARY_SCRIPT]),
    "colour and depth": (
        {"useColor": True},
        ["IMU", "quorvane_imu", "StereoDepth", "ColorCamera CAM_A", "MonoCamera CAM_B", "MonoCamera CAM_C",
         "ImageManip", "FeatureTracker", "quorvane_trackedFeatures", "Script quorvane_primaryScript",
         "quorvane_primaryScript", "quorvane_depth"],
        [IMU_LINK, *MONO_TO_STEREO, *COLOR_TO_TRACKER, "ColorCamera CAM_A.preview -> Script quorvane_primaryScript.in",
         FEATURES, PRIMARY_SCRIPT, DEPTH]),
    "colour mono": (
        {"useColor": True, "useStereo": False},
        ["IMU", "quorvane_imu", "ColorCamera CAM_A", "ImageManip", "FeatureTracker", "quorvane_primary",
         "quorvane_trackedFeatures", "Script quorvane_primaryScript", "quorvane_primaryScript"],
        [IMU_LINK, *COLOR_TO_TRACKER, "ColorCamera CAM_A.preview -> Script quorvane_primaryScript.in",
         "FeatureTracker.passthroughInputImage -> quorvane_primary.in", FEATURES, PRIMARY_SCRIPT]),
    "gray and depth": (
        {"useGrayDepth": True, "useFeatureTracker": False},
        ["IMU", "quorvane_imu", "StereoDepth", "MonoCamera CAM_B", "MonoCamera CAM_C", "quorvane_primary",
         "quorvane_depth"],
        [IMU_LINK, *MONO_TO_STEREO, "StereoDepth.rectifiedLeft -> quorvane_primary.in", DEPTH]),
    "unrectified stereo": (
        {"forceUnrectified": True, "useFeatureTracker": False},
        ["IMU", "quorvane_imu", "MonoCamera CAM_B", "MonoCamera CAM_C", "quorvane_primary", "quorvane_secondary"],
        [IMU_LINK, "MonoCamera CAM_B.out -> quorvane_primary.in", "MonoCamera CAM_C.out -> quorvane_secondary.in"]),
    "encoded video": (
        {"useEncodedVideo": True},
        ["IMU", "quorvane_imu", "MonoCamera CAM_B", "MonoCamera CAM_C", "VideoEncoder quorvane_primary",
         "VideoEncoder quorvane_secondary", "quorvane_primary", "quorvane_secondary"],
        [IMU_LINK, "MonoCamera CAM_B.out -> VideoEncoder quorvane_primary.in",
         "MonoCamera CAM_C.out -> VideoEncoder quorvane_secondary.in",
         "VideoEncoder quorvane_primary.bitstream -> quorvane_primary.in",
         "VideoEncoder quorvane_secondary.bitstream -> quorvane_secondary.in"]),
    "auto exposure": (
        {"useVioAutoExposure": True},
        sorted(DEFAULT_NODES + ["quorvane_control"]),
        DEFAULT_LINKS + ["quorvane_control.out -> MonoCamera CAM_B.inputControl",
                         "quorvane_control.out -> MonoCamera CAM_C.inputControl"]),
    "colour stereo cameras with colour": (
        {"useColorStereoCameras": True, "inputResolution": "1080p", "useColor": True},
        ["IMU", "quorvane_imu", "StereoDepth", "ColorCamera CAM_A", "ColorCamera CAM_B", "ColorCamera CAM_C",
         "ImageManip", "FeatureTracker", "quorvane_trackedFeatures", "Script quorvane_primaryScript",
         "quorvane_primaryScript", "quorvane_depth"],
        [IMU_LINK, "ColorCamera CAM_B.video -> StereoDepth.left", "ColorCamera CAM_C.video -> StereoDepth.right",
         *COLOR_TO_TRACKER, "ColorCamera CAM_A.preview -> Script quorvane_primaryScript.in", FEATURES, PRIMARY_SCRIPT,
         DEPTH]),
}


@pytest.mark.parametrize("name", GRAPHS)
def test_graph_nodes_streams_and_links(name):
    keywords, nodes, links = GRAPHS[name]
    pipeline, _ = build(**keywords)
    assert graph(pipeline) == (sorted(nodes), sorted(links))


def test_default_settings():
    pipeline, plugin = build()
    left = node_of(pipeline, "MonoCamera", dai.CameraBoardSocket.CAM_B)
    right = node_of(pipeline, "MonoCamera", dai.CameraBoardSocket.CAM_C)
    for camera in (left, right):
        assert camera.getResolution() == dai.MonoCameraProperties.SensorResolution.THE_400_P
    stereo = node_of(pipeline, "StereoDepth").properties
    control = stereo.initialConfig.algorithmControl
    assert control.depthAlign == dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT
    assert (control.enableLeftRightCheck, control.enableSubpixel, control.enableExtended) == (True, True, False)
    assert (stereo.enableRectification, stereo.rectifyEdgeFillColor) == (True, 0)
    tracker = node_of(pipeline, "FeatureTracker").properties
    assert (tracker.numShaves, tracker.numMemorySlices) == (2, 2)
    assert stream(pipeline, "quorvane_imu").getMetadataOnly() is False
    # The handles are the depthai nodes, primary and left the same.
    assert plugin.monoLeft is left and plugin.monoPrimary is left
    assert plugin.monoRight is right and plugin.monoSecondary is right
    assert plugin.stereo is node_of(pipeline, "StereoDepth")
    assert plugin.xoutImu is stream(pipeline, "quorvane_imu")
    assert plugin.xoutFeatures is stream(pipeline, "quorvane_trackedFeatures")
    assert plugin.xoutDepth is stream(pipeline, "quorvane_depth")
    for absent in ("color", "colorLeft", "colorRight", "colorPrimary", "colorSecondary", "xoutLeft", "xoutRight"):
        assert getattr(plugin, absent) is None, absent


def test_keyframe_scripts_pass_every_nth_frame():
    pipeline, _ = build(keyframeCandidateEveryNthFrame=3)
    serialized = pipeline.serializeToJson()
    storage = bytes(serialized["assetStorage"])
    scripts = [storage[a["offset"]:a["offset"] + a["size"]].decode() for a in serialized["assets"]["map"].values()]
    program = ("counter = 0\nwhile True:\n    frame = node.io['in'].get()\n"
               "    if counter % 3 == 0: node.io['out'].send(frame)\n    counter = counter + 1\n")
    assert scripts == [program, program]
    # The program's own behaviour: frames 0, N, 2N, ... go on.
    sent = []

    class Port:
        def __init__(self, frames):
            self.frames = iter(frames)

        def get(self):
            return next(self.frames)

        def send(self, frame):
            sent.append(frame)

    node = type("Node", (), {"io": {"in": Port(range(10)), "out": Port([])}})()
    with pytest.raises(StopIteration):
        exec(program, {"node": node})
    assert sent == [0, 3, 6, 9]


def test_rectification_only_and_extended_disparity():
    pipeline, _ = build(useFeatureTracker=False)
    stereo = node_of(pipeline, "StereoDepth").properties
    assert stereo.initialConfig.costMatching.confidenceThreshold == 200
    assert stereo.initialConfig.postProcessing.median == dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF
    control = stereo.initialConfig.algorithmControl
    assert (control.enableLeftRightCheck, control.enableSubpixel) == (False, False)
    assert stream(pipeline, "quorvane_primary").getMetadataOnly() is False

    pipeline, _ = build(extendedDisparity=True)
    control = node_of(pipeline, "StereoDepth").properties.initialConfig.algorithmControl
    assert (control.enableSubpixel, control.enableExtended) == (False, True)


def test_mono_primary_is_the_right_camera_and_sends_metadata():
    pipeline, plugin = build(useStereo=False)
    right = node_of(pipeline, "MonoCamera", dai.CameraBoardSocket.CAM_C)
    assert plugin.monoPrimary is right and plugin.monoRight is right
    assert plugin.monoLeft is None and plugin.monoSecondary is None
    assert plugin.xoutRight is stream(pipeline, "quorvane_primary") and plugin.xoutLeft is None
    assert stream(pipeline, "quorvane_primary").getMetadataOnly() is True


@pytest.mark.parametrize("keywords,sensor,preview", [
    ({"useColor": True}, "THE_1080_P", (640, 360)),
    ({"useColor": True, "inputResolution": "1200p"}, "THE_1080_P", (1920, 1200)),
    ({"useColor": True, "useColorStereoCameras": True, "inputResolution": "1080p"}, "THE_1080_P", (1280, 720)),
])
def test_colour_camera(keywords, sensor, preview):
    pipeline, plugin = build(**keywords)
    color = node_of(pipeline, "ColorCamera", dai.CameraBoardSocket.CAM_A)
    assert plugin.color is color
    assert color.getResolution() == getattr(dai.ColorCameraProperties.SensorResolution, sensor)
    assert color.getColorOrder() == dai.ColorCameraProperties.ColorOrder.RGB
    assert color.getPreviewSize() == preview
    manip = node_of(pipeline, "ImageManip")
    assert manip.initialConfig.getFormatConfig().type == dai.ImgFrame.Type.GRAY8
    assert plugin.xoutLeft is None and plugin.xoutRight is None


def test_colour_stereo_cameras():
    pipeline, plugin = build(useColorStereoCameras=True, inputResolution="1080p")
    for socket in (dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C):
        camera = node_of(pipeline, "ColorCamera", socket)
        assert camera.getResolution() == dai.ColorCameraProperties.SensorResolution.THE_1080_P
        assert camera.getVideoSize() == (1280, 800)
    assert plugin.colorPrimary is plugin.colorLeft is node_of(pipeline, "ColorCamera", dai.CameraBoardSocket.CAM_B)
    assert plugin.colorSecondary is plugin.colorRight
    assert plugin.monoLeft is None


def test_encoders():
    pipeline, _ = build(useEncodedVideo=True)
    for encoder in (n for n in pipeline.getAllNodes() if n.getName() == "VideoEncoder"):
        assert encoder.getProfile() == dai.VideoEncoderProperties.Profile.H264_MAIN
        assert encoder.getFrameRate() == 30.0


@pytest.mark.parametrize("keywords,threshold,reports", [
    ({}, 8, 15), ({"lowLatency": True}, 0, 0), ({"fastImu": True}, 0, 0)])
def test_imu(keywords, threshold, reports):
    pipeline, _ = build(accFrequencyHz=250, gyroFrequencyHz=200, **keywords)
    imu = node_of(pipeline, "IMU")
    assert (imu.getBatchReportThreshold(), imu.getMaxBatchReports()) == (threshold, reports)
    sensors = [(s.sensorId, s.reportRate) for s in imu.properties.imuSensors]
    assert sensors == [(dai.IMUSensor.ACCELEROMETER_RAW, 250), (dai.IMUSensor.GYROSCOPE_RAW, 200)]


def test_warnings_do_not_stop_the_graph(capfd):
    build(imuFrequencyHz=100)
    assert capfd.readouterr().err == ("Quorvane WARN: ignored deprecated configuration.imuFrequencyHz. "
                                      "Use accFrequencyHz and gyroFrequencyHz instead\n")
    pipeline, _ = build(useVioAutoExposure=True, useSlam=False)
    assert capfd.readouterr().err == (
        "Quorvane WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n")
    assert "quorvane_control" in graph(pipeline)[0]


# Refused configurations: the message, and the nodes left in the depthai
# pipeline (none for the checks made before the graph).
REFUSALS = [
    ({"forceUnrectified": True},
     "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not supported", []),
    ({"keyframeCandidateEveryNthFrame": 0}, "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", []),
    ({"useSlam": False, "keyframeCandidateEveryNthFrame": 0, "aprilTagPath": "/maps/tags.json"},
     "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.", []),
    ({"mapSavePath": "/maps/a\nuseSlam: False"}, "mapSavePath must not contain a line break", []),
    ({"inputResolution": "720p"}, "invalid or unsupported mono input resolution 720p",
     ["IMU", "StereoDepth", "quorvane_imu"]),
    ({"useColorStereoCameras": True, "inputResolution": "8K"}, "invalid or unsupported color input resolution 8K",
     ["IMU", "StereoDepth", "quorvane_imu"]),
    ({"useColor": True, "useFeatureTracker": False}, "RGBD is currently not supported without feature tracker",
     ["IMU", "StereoDepth", "quorvane_imu"]),
    ({"useColor": True, "useEncodedVideo": True}, "useColor requires useDepth or !useStereo", ["IMU", "quorvane_imu"]),
]


@pytest.mark.parametrize("keywords,message,left", REFUSALS)
def test_refusals(keywords, message, left, capfd):
    """A refused configuration is a ValueError, as the engine's are."""
    pipeline = dai.Pipeline()
    with pytest.raises(ValueError) as raised:
        Pipeline(pipeline, Configuration(**keywords))
    assert str(raised.value) == "Quorvane " + message
    assert capfd.readouterr().err == f"Quorvane ERROR: {message}\n"
    assert graph(pipeline)[0] == left


def test_unsuitable_tracking_height(capfd):
    pipeline = dai.Pipeline()
    with pytest.raises(ValueError, match="^Quorvane cannot find suitable color resolution$"):
        Pipeline(pipeline, useColorStereoCameras=True, inputResolution="720p", useColor=True)
    assert capfd.readouterr().err == (
        "Quorvane WARN: unsuitable mono height 720\nQuorvane ERROR: cannot find suitable color resolution\n")


def test_depthai_errors_reach_python_unchanged():
    with pytest.raises(AttributeError, match="createIMU"):
        Pipeline(object())


def test_constructors():
    one, two = dai.Pipeline(), dai.Pipeline()
    first, second = Pipeline(one), Pipeline(two, Configuration())
    assert graph(one) == graph(two)
    assert first.quorvaneConfigurationYAML == second.quorvaneConfigurationYAML

    by_keyword, by_configuration = dai.Pipeline(), dai.Pipeline()
    Pipeline(by_keyword, useStereo=False)
    Pipeline(by_configuration, Configuration(useStereo=False))
    assert graph(by_keyword) == graph(by_configuration)

    # None for the mapper callback: none, and useSlam as configured.
    without = Pipeline(dai.Pipeline(), Configuration(useSlam=False), None)
    assert "useSlam" not in without.quorvaneConfigurationYAML

    untouched = dai.Pipeline()
    with pytest.raises(AttributeError):
        Pipeline(untouched, useStereo=False, noSuchOption=True)
    with pytest.raises(TypeError):
        Pipeline(untouched, accFrequencyHz=-1)
    assert untouched.getAllNodes() == []

    with pytest.raises(TypeError):
        Pipeline(pipeline=dai.Pipeline())
    with pytest.raises(TypeError):
        Pipeline(dai.Pipeline(), Configuration(), 5)


def test_mapper_callback_switches_slam_on():
    configuration = Configuration(useSlam=False)
    if not hasattr(quorvane.mapping, "MapperOutput"):
        with pytest.raises(RuntimeError, match="MapperOutput"):
            Pipeline(dai.Pipeline(), configuration, lambda output: None)
        return
    pipeline = dai.Pipeline()
    plugin = Pipeline(pipeline, configuration, lambda output: None)
    assert "useSlam: True\n" in plugin.quorvaneConfigurationYAML
    assert "quorvane_primaryScript" in graph(pipeline)[0]


def test_marker_path_switches_slam_on():
    configuration = Configuration(useSlam=False, aprilTagPath="/maps/tags #1.json")
    pipeline = dai.Pipeline()
    plugin = Pipeline(pipeline, configuration)
    assert plugin.quorvaneConfigurationYAML == (
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: \"/maps/tags #1.json\"\n"
        "alreadyRectified: True\nparameterSets: [wrapper-base,oak-d,live,april-tags]\n")
    assert graph(pipeline) == (sorted(DEFAULT_NODES), sorted(DEFAULT_LINKS))
    assert configuration.useSlam is False


def test_node_properties():
    pipeline, plugin = build(useStereo=False)
    assert plugin.monoLeft is None
    plugin.monoLeft = None  # now counts as created, still reads None
    assert plugin.monoLeft is None
    camera = pipeline.createMonoCamera()
    plugin.monoLeft = camera
    assert plugin.monoLeft is camera
    assert plugin.monoSecondary is None  # a handle of its own
    plugin.imu = "anything"
    assert plugin.imu == "anything"


def test_matrix_yaml_and_hooks():
    _, plugin = build()
    assert plugin.imuToCameraLeft == [[0.0] * 4] * 4
    matrix = np.arange(16.0).reshape(4, 4)
    plugin.imuToCameraLeft = matrix
    assert plugin.imuToCameraLeft == matrix.tolist()
    plugin.imuToCameraLeft[0][0] = 99.0  # a new list each time
    assert plugin.imuToCameraLeft[0][0] == 0.0
    for shape in ((3, 4), (4, 3)):
        with pytest.raises(TypeError):
            plugin.imuToCameraLeft = np.zeros(shape).tolist()
    assert plugin.imuToCameraLeft == matrix.tolist()

    plugin.quorvaneConfigurationYAML = "maxTracks: 10\n"
    assert plugin.quorvaneConfigurationYAML == "maxTracks: 10\n"

    names = ("imu", "monoPrimary", "monoSecondary", "depth", "color", "trackedFeatures")
    hooks = plugin.hooks
    assert all(getattr(hooks, name) is None for name in names)
    callback = lambda message: None  # noqa: E731
    hooks.imu = callback
    hooks.depth = 5  # not checked until a session calls it
    assert plugin.hooks.imu is callback and plugin.hooks.depth == 5
    with pytest.raises(AttributeError):
        plugin.hooks = hooks
    with pytest.raises(TypeError, match="quorvane.depthai.Hooks: No constructor defined!"):
        quorvane.depthai.Hooks()


def test_hooks_keep_their_pipeline_alive():
    hooks = Pipeline(dai.Pipeline()).hooks
    hooks.color = print
    assert hooks.color is print


def test_registration():
    assert Pipeline.__module__ == "quorvane.depthai"
    assert Pipeline.__doc__.startswith("Quorvane pipeline for Depth AI API.")
    assert "it is possbile to share them" in Pipeline.__doc__
    assert quorvane.depthai.Hooks.__doc__ == "DepthAI data hooks"
    assert Pipeline.hooks.__doc__ == (
        "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames")
    assert Pipeline.color.__doc__ == (
        "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).")
