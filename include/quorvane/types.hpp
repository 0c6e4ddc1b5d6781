// Plain value types of the exported interface.
#ifndef QUORVANE_TYPES_HPP
#define QUORVANE_TYPES_HPP

#include <cstddef>
#include <cstdint>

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
    INIT = 0,
    TRACKING = 1,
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
    std::uint64_t reserved = 0;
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

}  // namespace quorvane

#endif
