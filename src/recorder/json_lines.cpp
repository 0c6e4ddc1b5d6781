/*
 * Builds each data.jsonl line as an nlohmann::json object and turns it into text.
 * JsonLineTemplates parses one zero-valued object per line kind, once. Each line function copies
 * its template, overwrites the values and "time", and returns the copy, so a template is never
 * changed after construction. globalPoseLine and headerLine build their objects directly because
 * their keys vary. VPS matches are first split into parallel lists by vpsMatches and then written
 * by vpsLine.
 */
#include "recorder/json_lines.hpp"

#include <cmath>

#include "api/output_json.hpp"
#include "util/error.hpp"

namespace recorder {

namespace {

// Zero values spliced into template text wherever a key holds a vector object, a quaternion object
// or a 3×3 matrix, so those keys exist with their shape before a value is written.
const char* const kZeroVector = R"({"x":0.0,"y":0.0,"z":0.0})";
const char* const kZeroQuaternion = R"({"w":0.0,"x":0.0,"y":0.0,"z":0.0})";
const char* const kZeroMatrix = "[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]";

Json parse(const std::string& text) { return Json::parse(text); }

// Makes {"sensor":{"type":type,"values":[...]},"time":0.0} with valueCount zeros; ("gyroscope", 3)
// gives "values":[0.0,0.0,0.0].
Json sensorTemplate(const char* type, int valueCount) {
    Json line = parse(R"({"sensor":{"type":"","values":[]},"time":0.0})");
    line["sensor"]["type"] = type;
    for (int i = 0; i < valueCount; ++i) line["sensor"]["values"].push_back(0.0);
    return line;
}

// Three numbers as a JSON array [a,b,c], the form used for rays, VPS targets and the world
// magnetic field.
Json triple(const std::array<double, 3>& v) { return Json::array({v[0], v[1], v[2]}); }

}  // namespace

// Barometer has two templates so that a line without a temperature has no "temperatureKelvins" key
// at all, rather than a zero.
JsonLineTemplates::JsonLineTemplates()
    : gyroscope(sensorTemplate("gyroscope", 3)),
      accelerometer(sensorTemplate("accelerometer", 3)),
      barometer(parse(R"({"barometer":{"pressureHectopascals":0.0},"time":0.0})")),
      barometerWithTemperature(
          parse(R"({"barometer":{"pressureHectopascals":0.0,"temperatureKelvins":0.0},"time":0.0})")),
      magnetometer(sensorTemplate("magnetometer", 3)),
      worldMagneticField(parse(R"({"time":0.0,"worldMagneticField":{"vector":[0.0,0.0,0.0]}})")),
      altitude(sensorTemplate("altitude", 1)),
      heading(sensorTemplate("heading", 1)),
      speed(parse(R"({"sensor":{"type":"speed","values":[0.0],"variance":0.0},"time":0.0})")),
      vps3d(parse(R"({"time":0.0,"vps":{"cameraInd":0,"points":[],"rays":[],"variances":[]}})")),
      vpsWgs(parse(R"({"time":0.0,"vps":{"cameraInd":0,"latLonAlt":[],"rays":[],"variances":[]}})")),
      externalVelocity(parse(std::string(R"({"externalVelocity":{"velocity":)") + kZeroVector +
          R"(,"velocityCovariance":)" + kZeroMatrix + R"(},"time":0.0})")),
      basicEntry(parse(R"({"cameraInd":0})")),
      depthEntry(parse(
          R"({"aligned":false,"cameraInd":0,"colorFormat":"","depthScale":0.0,"features":[],"height":0,"width":0})")),
      frameLine(parse(R"({"frames":[],"number":0,"time":0.0})")),
      namedPose(parse(std::string(R"({"pose":{"name":"","orientation":)") + kZeroQuaternion + R"(,"position":)" +
          kZeroVector + R"(},"time":0.0})")),
      namedWgsPose(parse(std::string(R"({"pose":{"altitude":0.0,"enuOrientation":)") + kZeroQuaternion +
          R"(,"latitude":0.0,"longitude":0.0,"name":""},"time":0.0})")),
      externalPose(parse(std::string(R"({"externalPose":{"orientation":)") + kZeroQuaternion +
          R"(,"orientationVariance":-1.0,"position":)" + kZeroVector + R"(,"positionCovariance":)" + kZeroMatrix +
          R"(},"time":0.0})")),
      droppedFrame(parse(R"({"droppedFrame":true,"time":0.0})")) {}

// dump(-1) writes no whitespace, ensure_ascii false keeps non-ASCII text as UTF-8 bytes, and the
// strict handler makes dump throw on invalid UTF-8 instead of replacing it.
std::string serializeLine(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::strict); }

Json headerLine() { return Json{{"sdkVersion", quorvane::getSdkVersion()}, {"version", "1.0.0"}}; }

// Writes values over the template's zeros by index, so a shorter list keeps the remaining zeros:
// the gyroscope template with {1, 2} gives [1.0,2.0,0.0].
Json sensorLine(const Json& lineTemplate, double t, const std::vector<double>& values) {
    Json line = lineTemplate;
    Json& out = line["sensor"]["values"];
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    line["time"] = t;
    return line;
}

Json speedLine(const JsonLineTemplates& templates, double t, double speed, double variance) {
    Json line = sensorLine(templates.speed, t, {speed});
    line["sensor"]["variance"] = variance;
    return line;
}

Json barometerLine(
    const JsonLineTemplates& templates, double t, double pressureHectopascals, util::Optional<double> temperature) {
    // The temperature picks the template, so with no temperature the key is absent rather than
    // written as zero.
    Json line = temperature ? templates.barometerWithTemperature : templates.barometer;
    line["barometer"]["pressureHectopascals"] = pressureHectopascals;
    if (temperature) line["barometer"]["temperatureKelvins"] = *temperature;
    line["time"] = t;
    return line;
}

Json worldMagneticFieldLine(const JsonLineTemplates& templates, double t, const quorvane::Vector3d& field) {
    Json line = templates.worldMagneticField;
    // The field is written as a plain array, not the x/y/z object used for velocities and poses.
    line["worldMagneticField"]["vector"] = triple({field.x, field.y, field.z});
    line["time"] = t;
    return line;
}

Json externalVelocityLine(const JsonLineTemplates& templates, double t, const quorvane::Vector3d& velocity,
    const std::array<std::array<double, 3>, 3>& covariance) {
    Json line = templates.externalVelocity;
    Json& v = line["externalVelocity"];
    v["velocity"] = api::vectorJson(velocity);
    v["velocityCovariance"] = api::matrixJson(covariance);
    line["time"] = t;
    return line;
}

Json externalPoseLine(const JsonLineTemplates& templates, const quorvane::Pose& pose,
    const std::array<std::array<double, 3>, 3>& positionCovariance, double orientationVariance) {
    Json line = templates.externalPose;
    Json& p = line["externalPose"];
    p["orientation"] = api::quaternionJson(pose.orientation);
    // Replaces the template's -1.0 with the caller's value as given.
    p["orientationVariance"] = orientationVariance;
    p["position"] = api::vectorJson(pose.position);
    p["positionCovariance"] = api::matrixJson(positionCovariance);
    line["time"] = pose.time;
    return line;
}

Json namedPoseLine(const JsonLineTemplates& templates, const std::string& name, const quorvane::Pose& pose) {
    Json line = templates.namedPose;
    Json& p = line["pose"];
    p["name"] = name;
    p["orientation"] = api::quaternionJson(pose.orientation);
    p["position"] = api::vectorJson(pose.position);
    line["time"] = pose.time;
    return line;
}

Json namedWgsPoseLine(const JsonLineTemplates& templates, const std::string& name, double t,
    const quorvane::WgsCoordinates& coordinates, const quorvane::Quaternion& orientation) {
    Json line = templates.namedWgsPose;
    Json& p = line["pose"];
    p["altitude"] = coordinates.altitude;
    p["enuOrientation"] = api::quaternionJson(orientation);
    p["latitude"] = coordinates.latitude;
    p["longitude"] = coordinates.longitude;
    p["name"] = name;
    line["time"] = t;
    return line;
}

Json globalPoseLine(const quorvane::InputGlobalPose& pose) {
    static const char* const kNames[] = {"gps", "external", "groundTruth"};
    // The kind is checked before kNames is indexed, so a kind outside 0..2 throws instead of
    // reading past the array.
    if (pose.type < 0 || pose.type > 2) util::throwError("Unknown pose type %d in recording", pose.type);
    const quorvane::Quaternion& q = pose.enuOrientation;
    Json p{{"altitude", pose.coordinates.altitude},
        {"enuPositionCovariance", api::matrixJson(pose.enuPositionCovariance)}, {"latitude", pose.coordinates.latitude},
        {"longitude", pose.coordinates.longitude}, {"name", kNames[pose.type]}};
    // A NaN component compares unequal to zero, so such an orientation is written (as null).
    if (!(q.x == 0.0 && q.y == 0.0 && q.z == 0.0 && q.w == 0.0)) p["enuOrientation"] = api::quaternionJson(q);
    // Only a positive variance is written; zero, negative values and NaN leave the key out.
    if (pose.enuOrientationVariance > 0.0) p["enuOrientationVariance"] = pose.enuOrientationVariance;
    return Json{{"pose", std::move(p)}, {"time", pose.time}};
}

Json droppedFrameLine(const JsonLineTemplates& templates, double t) {
    Json line = templates.droppedFrame;
    line["time"] = t;
    return line;
}

namespace {

// Splits matches into three lists of equal length, one entry per match in input order. Variances
// {-1, -1} leave withVariances false; {-1, 0.5} set it true.
template <typename Match, typename Target>
VpsMatches splitMatches(const std::vector<Match>& matches, int cameraInd, Target target) {
    VpsMatches out;
    out.cameraInd = cameraInd;
    for (const Match& m : matches) {
        out.rays.push_back({m.ray.x, m.ray.y, m.ray.z});
        out.targets.push_back(target(m));
        out.variances.push_back(m.variance);
        if (m.variance != -1.0) out.withVariances = true;
    }
    return out;
}

}  // namespace

VpsMatches vpsMatches(const std::vector<quorvane::CameraRayTo3DMatch>& matches, int cameraInd) {
    return splitMatches(matches, cameraInd, [](const quorvane::CameraRayTo3DMatch& m) {
        return std::array<double, 3>{m.point.x, m.point.y, m.point.z};
    });
}

VpsMatches vpsMatches(const std::vector<quorvane::CameraRayToWgsMatch>& matches, int cameraInd) {
    return splitMatches(matches, cameraInd, [](const quorvane::CameraRayToWgsMatch& m) {
        // Latitude, longitude, altitude in that order, the order vpsLine writes under "latLonAlt".
        return std::array<double, 3>{m.coordinates.latitude, m.coordinates.longitude, m.coordinates.altitude};
    });
}

// Fills the template's empty "rays" and target arrays pair by pair. Indexing targets by the ray
// count relies on vpsMatches giving both lists the same length.
Json vpsLine(const JsonLineTemplates& templates, double t, const VpsMatches& matches, bool wgs) {
    Json line = wgs ? templates.vpsWgs : templates.vps3d;
    Json& v = line["vps"];
    v["cameraInd"] = matches.cameraInd;
    Json& targets = v[wgs ? "latLonAlt" : "points"];
    Json& rays = v["rays"];
    for (std::size_t i = 0; i < matches.rays.size(); ++i) {
        rays.push_back(triple(matches.rays[i]));
        targets.push_back(triple(matches.targets[i]));
    }
    if (matches.withVariances) {
        v["variances"] = matches.variances;
    } else {
        // With every variance at -1 the template's empty "variances" key is removed, so such a
        // line has no variances at all.
        v.erase("variances");
    }
    line["time"] = t;
    return line;
}

std::string jsonStringLine(const std::string& text) {
    // Parsed even when the text is returned unchanged, so invalid JSON throws here; comments are
    // not accepted. "{\"a\": 1}" comes back with a line feed added and its spacing kept, while a
    // pretty-printed text spanning several lines comes back as one compact line.
    const Json document = Json::parse(text, nullptr, true, false);
    const std::size_t firstLineFeed = text.find('\n');
    if (firstLineFeed == std::string::npos) return text + "\n";
    if (firstLineFeed + 1 == text.size()) return text;
    return serializeLine(document) + "\n";
}

}  // namespace recorder
