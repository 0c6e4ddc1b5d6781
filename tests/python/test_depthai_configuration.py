"""quorvane.depthai.Configuration: defaults, keyword construction, update,
asDict, the conversions of its properties and the containers it shares."""
import pytest

import quorvane

Configuration = quorvane.depthai.Configuration

# Every property asDict lists, in order, with its default.
DEFAULTS = [
    ("useStereo", True), ("useSlam", True), ("lowLatency", False), ("useGrayDepth", False), ("mapSavePath", ""),
    ("mapLoadPath", ""), ("useVioAutoExposure", False), ("aprilTagPath", ""), ("useFeatureTracker", True),
    ("fastVio", False), ("forceRectified", False), ("forceUnrectified", False), ("useColor", False),
    ("useColorStereoCameras", False), ("useEncodedVideo", False), ("meshRectification", False),
    ("depthScaleCorrection", False), ("extendedDisparity", False), ("fastImu", False), ("useReaderThread", True),
    ("imuFrequencyHz", 0), ("accFrequencyHz", 500), ("gyroFrequencyHz", 400), ("keyframeCandidateEveryNthFrame", 6),
    ("ensureSufficientUsbSpeed", True), ("silenceUsbWarnings", False), ("monoQueueSize", 8), ("depthQueueSize", 20),
    ("imuQueueSize", 50), ("inputResolution", "400p"), ("recordingFolder", ""), ("recordingOnly", False),
    ("disableCameras", False),
]


def test_defaults_through_as_dict():
    for configuration in (Configuration(), Configuration(**{})):
        values = configuration.asDict()
        assert list(values.items()) == DEFAULTS
        assert [type(v) for v in values.values()] == [type(v) for _, v in DEFAULTS]
        assert configuration.imuToGnss is None
        assert list(configuration.parameterSets) == ["wrapper-base", "oak-d", "live"]
        assert dict(configuration.internalParameters) == {}


def test_keywords_are_attribute_assignments():
    assigned = Configuration()
    assigned.useStereo = False
    assigned.inputResolution = "800p"
    assert Configuration(useStereo=False, inputResolution="800p").asDict() == assigned.asDict()
    with_lists = Configuration(parameterSets=["oak-d"], internalParameters={"maxTracks": 150})
    assert list(with_lists.parameterSets) == ["oak-d"]
    assert dict(with_lists.internalParameters) == {"maxTracks": "150"}


@pytest.mark.parametrize("keywords", [{"noSuchOption": 1}, {"useStereo": False, "noSuchOption": 1}])
def test_unknown_keyword_makes_no_configuration(keywords):
    with pytest.raises(AttributeError):
        Configuration(**keywords)


def test_update_stops_at_the_first_refusal():
    configuration = Configuration()
    configuration.update(useSlam=False, mapSavePath="/maps/a.bin")
    assert (configuration.useSlam, configuration.mapSavePath) == (False, "/maps/a.bin")
    with pytest.raises(TypeError):
        configuration.update(accFrequencyHz=-1)
    with pytest.raises(TypeError):
        configuration.update(gyroFrequencyHz=200, accFrequencyHz=-1, imuQueueSize=7)
    assert (configuration.gyroFrequencyHz, configuration.accFrequencyHz, configuration.imuQueueSize) == (200, 500, 50)
    with pytest.raises(AttributeError):
        configuration.update(fastVio=True, noSuchOption=1)
    assert configuration.fastVio


@pytest.mark.parametrize("name,value,stored", [
    ("accFrequencyHz", 2**32 - 1, 2**32 - 1),
    ("keyframeCandidateEveryNthFrame", 0, 0),
    ("keyframeCandidateEveryNthFrame", -5, -5),
    ("inputResolution", b"1200p", "1200p"),
    ("mapSavePath", "/karte/\u00e9t\u00e9.bin", "/karte/\u00e9t\u00e9.bin"),
    ("useColor", True, True),
])
def test_accepted_values(name, value, stored):
    configuration = Configuration()
    setattr(configuration, name, value)
    assert getattr(configuration, name) == stored


@pytest.mark.parametrize("name,value,message", [
    ("accFrequencyHz", -1, "Configuration.accFrequencyHz must be an int from 0 to 4294967295, not the int -1"),
    ("monoQueueSize", 2**32, "Configuration.monoQueueSize must be an int from 0 to 4294967295, not the int 4294967296"),
    ("imuFrequencyHz", 1.5, "Configuration.imuFrequencyHz must be an int from 0 to 4294967295, not the float 1.5"),
    ("keyframeCandidateEveryNthFrame", 2**31,
     "Configuration.keyframeCandidateEveryNthFrame must be an int, not the int 2147483648"),
    ("inputResolution", 400, "Configuration.inputResolution must be a str, not the int 400"),
    ("useStereo", "yes", "Configuration.useStereo must be a bool, not the str 'yes'"),
    ("parameterSets", "oak-d", "Configuration.parameterSets must be a list of str, not the str 'oak-d'"),
])
def test_refused_values_keep_the_field_and_name_it(name, value, message):
    def read(c):
        return list(c.parameterSets) if name == "parameterSets" else getattr(c, name)

    configuration = Configuration()
    with pytest.raises(TypeError) as error:
        setattr(configuration, name, value)
    assert str(error.value) == message
    assert read(configuration) == read(Configuration())
    # The same through the keyword constructor.
    with pytest.raises(TypeError) as error:
        Configuration(useSlam=True, **{name: value})
    assert str(error.value) == message


def test_parameter_sets_are_the_configurations_own_list():
    configuration = Configuration()
    sets = configuration.parameterSets
    sets.append("fast-vio")
    assert list(configuration.parameterSets) == ["wrapper-base", "oak-d", "live", "fast-vio"]
    configuration.parameterSets = ["oak-d"]
    assert list(configuration.parameterSets) == ["oak-d"]
    assert len(Configuration().parameterSets) == 3
    # The list read keeps its configuration alive.
    kept = Configuration().parameterSets
    kept.append("low-latency")
    assert list(kept) == ["wrapper-base", "oak-d", "live", "low-latency"]


def test_internal_parameters_are_text():
    configuration = Configuration()
    configuration.internalParameters = {"isRae": True, "maxTracks": 150}
    assert dict(configuration.internalParameters) == {"isRae": "True", "maxTracks": "150"}
    configuration.internalParameters["cameraTrailLength"] = "12"
    assert configuration.internalParameters["cameraTrailLength"] == "12"
    with pytest.raises(TypeError):
        configuration.internalParameters = {1: "x"}
    assert len(configuration.internalParameters) == 3


def test_imu_to_gnss_is_copied_and_cannot_be_emptied():
    configuration = Configuration()
    offset = quorvane.Vector3d(0.1, -0.2, 0.3)
    configuration.imuToGnss = offset
    offset.x = 5.0
    read = configuration.imuToGnss
    read.y = 7.0
    again = configuration.imuToGnss
    assert again is not read
    assert (again.x, again.y, again.z) == (0.1, -0.2, 0.3)
    with pytest.raises(RuntimeError):
        configuration.imuToGnss = None
    with pytest.raises(TypeError):
        configuration.imuToGnss = (1.0, 2.0, 3.0)
    assert configuration.imuToGnss.z == 0.3


def test_marker_path_leaves_use_slam_alone_here():
    configuration = Configuration(useSlam=False, aprilTagPath="/maps/tags.json")
    assert configuration.useSlam is False


def test_registration():
    assert Configuration.__module__ == "quorvane.depthai"
    assert Configuration.__doc__ == "Plugin and Quorvane VIO SDK configuration variables."
    assert Configuration.update.__doc__.endswith(
        "Update the contents of this object with kwargs corresponding to a subset of the member names\n")
    assert Configuration.asDict.__doc__.endswith("Dictionary representation of this configuration.\n")
    assert "self: object" in Configuration.asDict.__doc__
    assert Configuration.mapLoadPath.__doc__ == (
        "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: requires useSlam=true.")
    assert Configuration.internalParameters.__doc__ == (
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user input")
    assert isinstance(Configuration().parameterSets, quorvane.StringVector)
    assert isinstance(Configuration().internalParameters, quorvane.StringStringMap)
    assert not hasattr(quorvane.depthai, "StringVector") and not hasattr(quorvane.depthai, "StringStringMap")
