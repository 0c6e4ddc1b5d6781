// Plain value types of the exported interface.
#ifndef QUORVANE_TYPES_HPP
#define QUORVANE_TYPES_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvane {

// Pixel formats. A bitmap holds every code but NONE, 4 and 9 (encoded H.264).
enum class ColorFormat : int {
    NONE = 0,
    GRAY = 1,
    RGB = 2,
    RGBA = 3,
    RGBA_EXTERNAL_OES = 4,
    BGR = 5,
    BGRA = 6,
    GRAY16 = 7,
    FLOAT32 = 8,
    H264 = 9,
    GRAY_GRAY = 10,
};

// State of the odometry as reported with each output.
enum class TrackingStatus : int {
    // Initialising: the pose is not yet to be trusted. Delivered only with
    // the configuration key deliverInitOutputs or deliverAllOutputs.
    INIT = 0,
    // Tracking: the outputs a program normally reads.
    TRACKING = 1,
    // Tracking was lost (or frames stopped giving outputs, see VioOutput):
    // by default the last TRACKING output is delivered once more with this
    // status, and the odometry starts again (from the last pose,
    // resetWhenLost) until it is TRACKING again.
    LOST_TRACKING = 2,
};

// Source of the global reference of a GNSS-fused output.
enum class GnssVioOutputStatus : int {
    VIO = 0,
    GNSS = 1,
    VPS = 2,
};

struct Vector3d {
    double x, y, z;
};

struct Vector3f {
    float x, y, z;
};

// WGS-84 geodetic coordinates.
struct WgsCoordinates {
    double latitude;   // degrees
    double longitude;  // degrees
    double altitude;   // metres above the ellipsoid
};

struct PixelCoordinates {
    float x, y;
};

// Hamilton convention, stored x, y, z, w (w is the scalar part).
struct Quaternion {
    double x, y, z, w;
};

// A pose at a time: position and orientation of a local frame in the world
// (the orientation rotates local coordinates into world coordinates).
struct Pose {
    double time;  // seconds
    Vector3d position;
    Quaternion orientation;

    // The 4x4 local-to-world matrix [R p; 0 0 0 1], outer index the row. R is
    // the Hamilton rotation matrix of `orientation` as it stands: a quaternion
    // of norm n scales it by n².
    std::array<std::array<double, 4>, 4> asMatrix() const;

    // The pose of a matrix laid out as asMatrix: position from the last column,
    // orientation from the rotation block by the trace method, neither
    // normalised nor sign-adjusted. The last row is not read.
    static Pose fromMatrix(double time, const std::array<std::array<double, 4>, 4>& matrix);
};

// A sparse feature point seen in a frame.
struct FeaturePoint {
    std::int64_t id;  // the same for one point in every frame
    PixelCoordinates pixelCoordinates;
    Vector3d position;  // world coordinates, metres
    // Where the point comes from: 1 a track of the odometry, 3 a SLAM map
    // point; 0 when not given.
    std::int32_t kind;
};

// Read-only model of one camera: pixels to rays and back, and its matrices.
// Camera coordinates: x right, y down, z along the optical axis. Cameras never
// change; any thread may use one at any time. Shared through
// std::shared_ptr<const Camera> by the engine, its outputs and camera poses.
class Camera {
public:
    // The ray in camera coordinates through a pixel (distortion included).
    // False when the model cannot convert the pixel; `ray` is written either way.
    virtual bool pixelToRay(const PixelCoordinates& pixel, Vector3d& ray) const = 0;

    // The pixel of a ray in camera coordinates (distortion included). False
    // when the model cannot project it. A true result may lie outside the image.
    virtual bool rayToPixel(const Vector3d& ray, PixelCoordinates& pixel) const = 0;

    // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], outer index the row: the focal
    // lengths and principal point only, so for a distorted model it describes
    // the undistorted image.
    virtual std::array<std::array<double, 3>, 3> getIntrinsicMatrix() const = 0;

    // OpenGL projection of the undistorted image for clip distances zNear and
    // zFar: [2fx/w, 0, 2cx/w − 1, 0], [0, −2fy/h, 1 − 2cy/h, 0],
    // [0, 0, (f + n)/(f − n), −2fn/(f − n)], [0, 0, 1, 0] for an image of w × h.
    virtual std::array<std::array<double, 4>, 4> getProjectionMatrixOpenGL(double zNear, double zFar) const = 0;

    virtual ~Camera();

    // A distortion-free pinhole camera of the given image size with
    // fx = K[0][0], fy = K[1][1], cx = K[0][2], cy = K[1][2]; the other
    // entries of K are not read.
    static std::unique_ptr<Camera> buildPinhole(
        const std::array<std::array<double, 3>, 3>& intrinsicMatrix, int width, int height);
};

// The pose of a camera at a time.
struct CameraPose {
    Pose pose;          // camera-to-world
    Vector3d velocity;  // of the camera centre, world coordinates, m/s
    // May be null; then pixelToWorld and worldToPixel return false.
    std::shared_ptr<const Camera> camera;

    // pose.asMatrix().
    std::array<std::array<double, 4>, 4> getCameraToWorldMatrix() const;
    // The general 4x4 inverse of getCameraToWorldMatrix.
    std::array<std::array<double, 4>, 4> getWorldToCameraMatrix() const;
    Vector3d getPosition() const;

    // Origin (the camera position) and direction (the camera's ray rotated
    // into the world, not normalised) of the ray through a pixel; the
    // camera's pixelToRay flag. Without a camera: false, nothing written.
    bool pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin, Vector3d& direction) const;
    // The pixel of a world point; the camera's rayToPixel flag (a true result
    // may lie outside the image). Without a camera: false, nothing written.
    bool worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const;
};

struct MonocularFeature {
    int id;
    PixelCoordinates point;
};

struct StereoFeature {
    int id;
    PixelCoordinates firstPoint;
    PixelCoordinates secondPoint;
};

// One camera frame of a multi-camera input.
struct InputFrame {
    const std::uint8_t* data = nullptr;  // may be null
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    ColorFormat colorFormat = ColorFormat::NONE;
    bool isDepth = false;
    float depthScale = 0.0f;           // metres per raw depth unit
    float exposureTimeSeconds = 0.0f;  // 0 or less when not given
    float gain = 0.0f;                 // 0 or less when not given
    const MonocularFeature* features = nullptr;
    std::size_t featureCount = 0;
    const void* extraData = nullptr;  // may be null
    int extraDataType = 0;            // 7: FREAK records, see FreakFeatureList
    std::size_t dataSize = 0;         // byte count of `data` when it holds encoded video (H264)
};

// FREAK descriptor record carried by an InputFrame with extraDataType 7.
struct FreakFeature {
    std::uint8_t descriptor[64];
    float x;
    float y;
    float response;
    std::uint8_t padding[4];
    std::int32_t id;
};

// What InputFrame::extraData points to when extraDataType is 7.
struct FreakFeatureList {
    const FreakFeature* records;
    std::size_t count;
};

// One multi-camera input.
struct InputFrameSet {
    const InputFrame* frames = nullptr;
    int frameCount = 0;
    double time = 0.0;  // seconds
    int tag = 0;
};

// A global (WGS-84) pose input: a GNSS fix, an external pose or ground truth.
struct InputGlobalPose {
    double time = 0.0;  // seconds
    WgsCoordinates coordinates{};
    std::array<std::array<double, 3>, 3> enuPositionCovariance{};  // east-north-up, m², outer index the row
    Quaternion enuOrientation{};           // to the ENU world; all four components 0 when not given
    double enuOrientationVariance = -1.0;  // -1 when not given
    std::int32_t type = 0;                 // 0 GNSS, 1 external pose, 2 ground truth
};

// A camera ray (camera coordinates) matched to a 3-D point in the world.
struct CameraRayTo3DMatch {
    Vector3d ray{};
    Vector3d point{};
    double variance = -1.0;  // -1 when not given
};

// A camera ray (camera coordinates) matched to WGS-84 coordinates.
struct CameraRayToWgsMatch {
    Vector3d ray{};
    WgsCoordinates coordinates{};
    double variance = -1.0;  // -1 when not given
};

// The version of the engine, also written into recordings and map files. It
// is the version of the Python package too (`pip show quorvane`,
// quorvane.__version__): one number for both.
std::string getSdkVersion();

// Hamilton quaternion qz(yaw) · qy(pitch) · qx(roll) of angles in degrees.
Quaternion eulerToQuaternion(double yawDegrees, double pitchDegrees, double rollDegrees);

// The z-y-x decomposition of a quaternion (normalised first unless zero), in
// degrees. The yaw lies in [0, 180]: a rotation whose heading angle is
// negative comes back as yaw + 180 with pitch and roll on the other branch,
// which is the same rotation.
double getQuaternionYaw(const Quaternion& q);
double getQuaternionPitch(const Quaternion& q);
double getQuaternionRoll(const Quaternion& q);

// diag(h², h², v²) from a horizontal and a vertical standard deviation.
std::array<std::array<double, 3>, 3> buildCovarianceMatrix(double horizontal, double vertical);
// The fourth root of the sum of squares of the horizontal 2x2 block.
double getHorizontalUncertainty(const std::array<std::array<double, 3>, 3>& covariance);
// sqrt(covariance[2][2]).
double getVerticalUncertainty(const std::array<std::array<double, 3>, 3>& covariance);

}  // namespace quorvane

#endif
