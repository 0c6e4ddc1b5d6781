"""The synchroniser of the device's camera queues over stand-in queues:
matching by device time and by sequence number, dropped and late messages,
abandoned sets, optional key-frame streams and the queue reads."""
import math

import pytest

import quorvane  # noqa: F401  (the helper module needs it first)

pytest.importorskip("depthai")
support = pytest.importorskip("quorvane_test_support")

from depthai_stand_in import FeaturesMessage, ImageMessage, Queue, StandInDevice  # noqa: E402

TOLERANCE = 0.01


def synchroniser(frames=(), scripts=(), features=(), tolerance=TOLERANCE):
    """A synchroniser over stand-in queues: each argument maps a stream name
    to its messages (times, or (time, sequence number) pairs)."""
    def messages(kind, items):
        return [kind(*(item if isinstance(item, tuple) else (item,))) for item in items]

    queues = {}
    for group, kind in ((frames, ImageMessage), (scripts, ImageMessage), (features, FeaturesMessage)):
        for name, items in dict(group).items():
            queues["quorvane_" + name] = Queue(messages(kind, items))
    device = StandInDevice(queues=queues)
    sync = support.QueueSync(device, tolerance)
    for name in dict(frames):
        sync.addFrameQueue(name, 8, False)
    for name in dict(scripts):
        sync.addFrameQueue(name, 8, True)
    for name in dict(features):
        sync.addFeatureQueue(name, 20)
    return sync, device


def times(taken):
    return {name: message.time for name, message in taken["frames"].items()} | \
        {name: entry[0].time for name, entry in taken["features"].items()}


@pytest.mark.parametrize("second, joins, set_time", [
    (10.010, True, 10.0), (9.990, True, 10.0), (10.0, True, 10.0),
    (10.011, False, 10.011), (9.989, False, 10.0)])
def test_time_window(second, joins, set_time):
    # "depth" is read before "primary" (name order) and fixes the set's time.
    sync, device = synchroniser(frames={"depth": [10.0], "primary": [second]})
    assert sync.poll()
    assert sync.ready() == joins
    taken = sync.takeSynced()
    assert taken["time"] == set_time and taken["hasTime"]
    if joins:
        assert times(taken) == {"depth": 10.0, "primary": second}
    elif second > 10:
        assert times(taken) == {"primary": second}  # the set at 10.0 was abandoned
    else:
        assert times(taken) == {"depth": 10.0}  # the late message was dropped


def test_sets_in_a_stream_with_drops_and_late_messages():
    sync, device = synchroniser(frames={"primary": [1.0, 1.1, 1.2, 1.3], "secondary": [1.0, 1.105, 1.25, 1.3]},
                                features={"trackedFeatures": [0.95, 1.1, 1.2, 1.3]})
    taken = []
    for _ in range(12):
        if sync.poll() and sync.ready():
            taken.append(times(sync.takeSynced()))
    assert taken == [
        {"primary": 1.1, "secondary": 1.105, "trackedFeatures": 1.1},
        {"primary": 1.3, "secondary": 1.3, "trackedFeatures": 1.3}]
    assert all(not q.messages for q in device.queues.values())


def test_each_queue_read_once_per_set_and_next_set_without_time():
    sync, device = synchroniser(frames={"primary": [2.0, 2.1, 2.2], "secondary": [2.0, 2.1, 2.2]})
    assert sync.poll() and sync.ready()
    assert [len(q.messages) for q in device.queues.values()] == [2, 2]
    assert not sync.poll()  # the set is full: nothing more is read
    assert [len(q.messages) for q in device.queues.values()] == [2, 2]
    first = sync.takeSynced()
    second_set = sync.takeSynced()  # taken at once: empty, no time, next number
    assert (first["sequenceNumber"], second_set["sequenceNumber"]) == (0, 1)
    assert (second_set["time"], second_set["hasTime"], second_set["frames"]) == (-1, False, {})
    assert sync.poll() and sync.ready()
    assert times(sync.takeSynced()) == {"primary": 2.1, "secondary": 2.1}


def test_features_keep_the_list_read_with_the_message():
    sync, device = synchroniser(features={"trackedFeatures": [3.0]})
    queue = device.queues["quorvane_trackedFeatures"]
    queue.messages[0].trackedFeatures = ["a", "b"]
    assert sync.poll() and sync.ready()
    message, features = sync.takeSynced()["features"]["trackedFeatures"]
    message.trackedFeatures = []
    assert features == ["a", "b"]


def test_optional_streams_never_hold_up_or_abandon_a_set():
    sync, device = synchroniser(frames={"primary": [5.0, 5.1]}, scripts={"primaryScript": [5.1]},
                                features={"trackedFeatures": [5.0, 5.1]})
    # The key-frame image of the next exposure arrives early: held, the set
    # at 5.0 is complete without it.
    assert sync.poll() and sync.ready()
    assert times(sync.takeSynced()) == {"primary": 5.0, "trackedFeatures": 5.0}
    assert sync.poll() and sync.ready()
    assert times(sync.takeSynced()) == {"primary": 5.1, "primaryScript": 5.1, "trackedFeatures": 5.1}


def test_optional_stream_alone_does_not_make_poll_true_and_old_images_drop():
    sync, device = synchroniser(frames={"primary": [6.0]}, scripts={"primaryScript": [5.5, 6.005]})
    assert sync.poll()  # primary fixes 6.0; the image at 5.5 is too old and dropped
    assert times(sync.takeSynced()) == {"primary": 6.0}
    assert not sync.poll()  # only the key-frame image: held, the set has no time
    device.queues["quorvane_primary"].messages.append(ImageMessage(6.006))
    assert sync.poll()
    assert times(sync.takeSynced()) == {"primary": 6.006, "primaryScript": 6.005}


def test_sequence_numbers_not_times():
    sync, device = synchroniser(tolerance=-1, frames={"primary": [(0.1, 0)], "secondary": [(0.7, 0)]})
    assert sync.poll() and sync.ready()
    assert times(sync.takeSynced()) == {"primary": 0.1, "secondary": 0.7}
    device.queues["quorvane_primary"].messages += [ImageMessage(1, 0), ImageMessage(1, 1)]
    device.queues["quorvane_secondary"].messages += [ImageMessage(1, 2)]
    assert sync.poll() and not sync.ready()  # 0 dropped, 2 abandons set 1
    assert not sync.poll()  # 1 is older than set 2: dropped
    device.queues["quorvane_primary"].messages.append(ImageMessage(9, 2))
    assert sync.poll() and sync.ready()
    last = sync.takeSynced()
    assert last["sequenceNumber"] == 2
    assert {n: m.sequence for n, m in last["frames"].items()} == {"primary": 2, "secondary": 2}


def test_sequence_number_rules_step_by_step():
    sync, device = synchroniser(tolerance=-1, frames={"primary": [], "secondary": []})
    primary, secondary = device.queues["quorvane_primary"], device.queues["quorvane_secondary"]
    for n in range(8):  # sets 0 .. 7
        primary.messages.append(ImageMessage(n, n))
        secondary.messages.append(ImageMessage(n, n))
        assert sync.poll() and sync.ready()
        sync.takeSynced()
    primary.messages.append(ImageMessage(0, 7))
    assert not sync.poll()  # 7 is of a set already taken: dropped
    primary.messages.append(ImageMessage(0, 8))
    assert sync.poll() and not sync.ready()  # 8 joins set 8
    secondary.messages.append(ImageMessage(0, 9))
    assert sync.poll() and not sync.ready()  # 9 abandons set 8
    primary.messages.append(ImageMessage(0, 9))
    assert sync.poll() and sync.ready()
    assert sync.takeSynced()["sequenceNumber"] == 9


def test_queues_opened_by_stream_name_once():
    device = StandInDevice()
    sync = support.QueueSync(device, TOLERANCE)
    sync.addFrameQueue("depth", 20, False)
    sync.addFrameQueue("depth", 3, False)
    sync.addFrameQueue("primaryScript", 8, True)
    sync.addFeatureQueue("trackedFeatures", 20)
    assert device.opened == [("quorvane_depth", 20, False), ("quorvane_primaryScript", 8, False),
                             ("quorvane_trackedFeatures", 20, False)]
    assert support.QueueSync(StandInDevice(), TOLERANCE).ready()  # no streams: always ready


def test_unusable_times_and_missing_messages():
    class NotANumber(ImageMessage):
        def getTimestampDevice(self):
            return type("Duration", (), {"total_seconds": lambda self: math.nan})()

    sync, device = synchroniser(frames={"primary": [4.0]})
    device.queues["quorvane_primary"].messages.insert(0, NotANumber(0))
    assert not sync.poll()  # a time that is not a number never joins
    assert sync.poll() and sync.takeSynced()["time"] == 4.0

    class Lying(Queue):
        def has(self):
            return True

        def get(self):
            return None

    device = StandInDevice(queues={"quorvane_primary": Lying()})
    sync = support.QueueSync(device, TOLERANCE)
    sync.addFrameQueue("primary", 8, False)
    with pytest.raises(RuntimeError, match=r"^Quorvane assert failed: wrappers/oak/src/queue_sync:\d+$"):
        sync.poll()


def test_device_errors_pass_through():
    class Broken(Queue):
        def has(self):
            raise ConnectionError("device gone")

    sync = support.QueueSync(StandInDevice(queues={"quorvane_depth": Broken()}), TOLERANCE)
    sync.addFrameQueue("depth", 8, False)
    with pytest.raises(ConnectionError, match="device gone"):
        sync.poll()
