// The data.jsonl lines of samples, poses, VPS matches and dropped frames,
// and the header line. Every line is a JSON object serialised compactly with
// its keys in byte order at every depth, doubles in their shortest exact form
// (integral values with ".0", exponent form like 1e-05 and 1.5e+20 outside
// plain range), non-finite numbers as null; floats are widened to double
// first, so the float 0.1 is written 0.10000000149011612.
//
// Lines are built on the recorder's writer thread; each starts from a fresh
// copy of its kind's template, so no key of an earlier line carries over.
#ifndef QUORVANE_RECORDER_JSON_LINES_HPP
#define QUORVANE_RECORDER_JSON_LINES_HPP

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvane/types.hpp"
#include "util/optional.hpp"

namespace recorder {

using Json = nlohmann::json;

// One JSON object per line kind, parsed once from constant text: every key
// of its kind with a zero value, "droppedFrame" true and
// "orientationVariance" -1.0.
struct JsonLineTemplates {
    JsonLineTemplates();

    Json gyroscope, accelerometer;
    Json barometer, barometerWithTemperature;
    Json magnetometer;
    Json worldMagneticField;
    Json altitude, heading, speed;
    Json vps3d, vpsWgs;
    Json externalVelocity;
    Json basicEntry, depthEntry;
    Json frameLine;
    Json namedPose, namedWgsPose, externalPose;
    Json droppedFrame;
};

// The serialised line, without line end: compact, non-ASCII text as UTF-8,
// invalid UTF-8 a std::runtime_error ("invalid UTF-8 in a recording line:
// ...").
std::string serializeLine(const Json& line);

// {"sdkVersion":"1.53.1","version":"1.0.0"}
Json headerLine();

// A "sensor" line of a template with "values" (and "variance" for speed).
Json sensorLine(const Json& lineTemplate, double t, const std::vector<double>& values);
Json speedLine(const JsonLineTemplates& templates, double t, double speed, double variance);
Json barometerLine(
    const JsonLineTemplates& templates, double t, double pressureHectopascals, util::Optional<double> temperature);
Json worldMagneticFieldLine(const JsonLineTemplates& templates, double t, const quorvane::Vector3d& field);
Json externalVelocityLine(const JsonLineTemplates& templates, double t, const quorvane::Vector3d& velocity,
    const std::array<std::array<double, 3>, 3>& covariance);
Json externalPoseLine(const JsonLineTemplates& templates, const quorvane::Pose& pose,
    const std::array<std::array<double, 3>, 3>& positionCovariance, double orientationVariance);
Json namedPoseLine(const JsonLineTemplates& templates, const std::string& name, const quorvane::Pose& pose);
Json namedWgsPoseLine(const JsonLineTemplates& templates, const std::string& name, double t,
    const quorvane::WgsCoordinates& coordinates, const quorvane::Quaternion& orientation);
// "name" by kind: 0 "gps", 1 "external", 2 "groundTruth"; any other kind
// throws "Quorvane error: Unknown pose type <kind> in recording".
Json globalPoseLine(const quorvane::InputGlobalPose& pose);
Json droppedFrameLine(const JsonLineTemplates& templates, double t);

// The matches of one VPS call, split into lists.
struct VpsMatches {
    int cameraInd = 0;
    bool withVariances = false;  // some variance is not -1 (NaN counts as not -1)
    std::vector<std::array<double, 3>> rays;
    std::vector<std::array<double, 3>> targets;  // points, or latitude, longitude, altitude
    std::vector<double> variances;
};
VpsMatches vpsMatches(const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd);
VpsMatches vpsMatches(const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd);
// The 3-D form writes the targets as "points", the WGS form as "latLonAlt".
Json vpsLine(const JsonLineTemplates& templates, double t, const VpsMatches& matches, bool wgs);

// How recordJsonString writes a text: unchanged when it has no line feed
// (a line feed is then added) or when its only line feed ends it, else the
// parsed document compactly. The result always ends in one line feed. Throws
// on a text that does not parse as one JSON document.
std::string jsonStringLine(const std::string& text);

}  // namespace recorder

#endif
