"""A stand-in for a started OAK-D device: the calls the session makes on a
depthai.Device, its calibration handler, queues and messages, serving given
calibration data, recorded frames and IMU packets. Board sockets, USB speeds
and image types are the real depthai enumerations, each returned value a new
instance as the device library hands them out."""
import datetime

import numpy as np

import depthai as dai

SOCKETS = ("CAM_A", "CAM_B", "CAM_C", "CAM_D", "CAM_E")


def rigid(rotation_degrees_z, translation_cm):
    """Camera-to-board transform: a rotation about z and a translation (cm)."""
    a = np.radians(rotation_degrees_z)
    m = np.eye(4)
    m[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
    m[:3, 3] = translation_cm
    return m


def rotation_x(degrees):
    a = np.radians(degrees)
    return np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])


class StandInCalibration:
    """The device's calibration handler. `poses` maps a socket name to its
    camera-to-board transform (translation in cm); `intrinsics` a socket name
    to (fx, fy, cx, cy, width, height) at the calibrated size, scaled to the
    size asked for; `distortion` a socket name to its coefficients."""

    def __init__(self, board="DM9098", poses=None, intrinsics=None, distortion=None, left_rectification=None,
                 right_rectification=None):
        self.board = board
        self.poses = poses or {"CAM_A": rigid(2, [3.7, 0.1, -0.2]), "CAM_B": rigid(-1, [-3.75, 0.05, 0.1]),
                               "CAM_C": rigid(1.5, [3.75, -0.05, 0.0]), "CAM_D": rigid(180, [-4.0, 0, 0]),
                               "CAM_E": rigid(179, [4.0, 0.1, 0])}
        self.intrinsics = intrinsics or {
            "CAM_A": (3075.5, 3074.25, 1917.125, 1096.5, 3840, 2160), "CAM_B": (801.25, 800.5, 640.75, 402.25, 1280, 800),
            "CAM_C": (798.5, 799.125, 637.5, 398.75, 1280, 800), "CAM_D": (285.5, 285.0, 320.5, 200.25, 640, 400),
            "CAM_E": (286.0, 285.75, 319.0, 201.5, 640, 400)}
        self.distortion = distortion or {
            name: [round(-0.1 * (i + 1) / (k + 1), 7) for k in range(14)] for i, name in enumerate(SOCKETS)}
        self.left_rectification = rotation_x(0.75) if left_rectification is None else left_rectification
        self.right_rectification = rotation_x(-0.5) if right_rectification is None else right_rectification
        self.calls = []

    def getCameraExtrinsics(self, source, destination):
        self.calls.append(("getCameraExtrinsics", source.name, destination.name))
        return (np.linalg.inv(self.poses[destination.name]) @ self.poses[source.name]).tolist()

    def eepromToJson(self):
        return {"boardName": self.board, "productName": "stand-in"}

    def getStereoLeftRectificationRotation(self):
        return self.left_rectification.tolist()

    def getStereoRightRectificationRotation(self):
        return self.right_rectification.tolist()

    def getCameraIntrinsics(self, socket, width, height):
        self.calls.append(("getCameraIntrinsics", socket.name, width, height))
        fx, fy, cx, cy, w, h = self.intrinsics[socket.name]
        sx, sy = width / w, height / h
        return [[fx * sx, 0.0, cx * sx], [0.0, fy * sy, cy * sy], [0.0, 0.0, 1.0]]

    def getDistortionCoefficients(self, socket):
        return list(self.distortion[socket.name])


def seconds(value):
    return datetime.timedelta(seconds=value)


def message_time(message):
    packets = getattr(message, "packets", None)
    if packets is not None:
        return packets[0].acceleroMeter.time if packets else -1.0
    return message.time


class Queue:
    """A device queue of recorded messages (output) or of sent ones (input).
    In a device that streams in time order, a message is ready only when no
    other opened queue holds an earlier one, as on a device running live."""

    def __init__(self, messages=()):
        self.messages = list(messages)
        self.sent = []
        self.device = None
        self.opened = False  # handed out by the device

    def next_time(self):
        return message_time(self.messages[0]) if self.messages else float("inf")

    def has(self):
        if not self.messages:
            return False
        if self.device is None or not self.device.in_time_order:
            return True
        return all(self.next_time() <= q.next_time() for q in self.device.queues.values() if q is not self and q.opened)

    def get(self):
        return self.messages.pop(0)

    def send(self, message):
        self.sent.append(message)


class ImageMessage:
    """An image frame: device time, exposure, sequence number, pixels."""

    def __init__(self, time, sequence=0, pixels=None, exposure=0.0, kind="RAW8", size=None):
        self.time, self.sequence, self.exposure, self.kind = time, sequence, exposure, kind
        self.pixels = np.zeros((4, 6), np.uint8) if pixels is None else pixels
        # (width, height) of a message that carries no pixels (metadata only)
        self.size = size or (self.pixels.shape[1], self.pixels.shape[0])

    def getTimestampDevice(self):
        return seconds(self.time)

    def getExposureTime(self):
        return seconds(self.exposure)

    def getSequenceNum(self):
        return self.sequence

    def getData(self):
        return self.pixels.reshape(-1)

    def getWidth(self):
        return self.size[0]

    def getHeight(self):
        return self.size[1]

    def getType(self):
        return getattr(dai.RawImgFrame.Type, self.kind)


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = dai.Point2f(x, y)


class FeaturesMessage(ImageMessage):
    """Tracked features: (id, x, y) each."""

    def __init__(self, time, sequence=0, features=()):
        super().__init__(time, sequence)
        self.trackedFeatures = [TrackedFeature(*f) for f in features]


class StandInDevice:
    """The started device: calibration, connected cameras, USB speed and the
    queues by stream name (a missing output queue is an empty one)."""

    def __init__(self, calibration=None, cameras=("CAM_A", "CAM_B", "CAM_C"), usb_speed="SUPER", queues=None,
                 in_time_order=False):
        self.calibration = calibration or StandInCalibration()
        self.cameras = cameras
        self.usb_speed = usb_speed
        self.queues = dict(queues or {})
        self.in_time_order = in_time_order
        for queue in self.queues.values():
            queue.device = self
        self.opened = []

    def readCalibration(self):
        return self.calibration

    def getConnectedCameras(self):
        return [dai.CameraBoardSocket(int(getattr(dai.CameraBoardSocket, name))) for name in self.cameras]

    def getUsbSpeed(self):
        return dai.UsbSpeed(int(getattr(dai.UsbSpeed, self.usb_speed)))

    def getOutputQueue(self, name, maxSize, blocking):
        self.opened.append((name, maxSize, blocking))
        return self.queue(name)

    def getInputQueue(self, name):
        self.opened.append((name,))
        return self.queue(name)

    def queue(self, name):
        if name not in self.queues:
            self.queues[name] = Queue()
            self.queues[name].device = self
        self.queues[name].opened = True
        return self.queues[name]


class ImuReading:
    def __init__(self, time, x, y, z):
        self.time, self.x, self.y, self.z = time, x, y, z

    def getTimestampDevice(self):
        return seconds(self.time)


class ImuPacket:
    def __init__(self, time, acc, gyro):
        self.acceleroMeter = ImuReading(time, *acc)
        self.gyroscope = ImuReading(time, *gyro)


class ImuMessage:
    """One IMU message: packets of (time, accelerometer, gyroscope)."""

    def __init__(self, packets):
        self.packets = [ImuPacket(*p) for p in packets]
