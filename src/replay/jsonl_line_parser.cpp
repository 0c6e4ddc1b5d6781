/*
 * Turns one recording line into an InputSample. `parse` clears the sample, parses the JSON and
 * hands it to `parseValue`, which checks keys in a fixed order and lets the first match pick a
 * reader that fills one group of sample fields. Malformed values and JSON type errors thrown by
 * the readers end in a warning and a cleared sample. Any other exception gets a warning and is
 * rethrown. Between calls the parser keeps the current line number for warnings, one-time lidar
 * warnings, a lidar warning throttle and `vpsPoseSeen_`, which makes later "externalPose" lines
 * ignored. Parameters are read through the stored reference each time a line needs them.
 */
#include "replay/jsonl_line_parser.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "recorder/color_format_names.hpp"
#include "replay/json_fields.hpp"
#include "replay/lidar_points.hpp"
#include "replay/recording_paths.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/lidar_model.hpp"

namespace odometry {
namespace {

using namespace json_fields;

// Pass-through lines: the key and the text that replaces its first
// occurrence in the line (none when empty).
const std::pair<const char*, const char*> kPassThroughKeys[] = {
    {"groundTruth", ""},
    {"ARKit", ""},
    {"arengine", ""},
    {"arcore", ""},
    {"realsense", ""},
    {"outputPrevious", "output"},
};

// A line quoted in a warning is cut here: a corrupt file may hold
// megabytes without a line feed.
constexpr std::size_t kQuotedLineLimit = 300;

// Only long lines are cut: a 1000-character line comes back as its first 300 characters plus
// "...", 303 in all.
std::string quoted(const std::string& line) {
    if (line.size() <= kQuotedLineLimit) return line;
    return line.substr(0, kQuotedLineLimit) + "...";
}

// One instance carries state from line to line, so each input file needs its own parser.
class JsonlLineParserImpl : public JsonlLineParser {
public:
    JsonlLineParserImpl(
        const std::string& folder, CommandLineParameters& parameters, bool recordingInit, const std::string& source)
        : folder_(folder), parameters_(parameters), recordingInit_(recordingInit), source_(source) {}

    void parse(const std::string& line, std::size_t lineNumber, InputSample& sample) final {
        // Clearing first means every early return (not an object, a "version" line, no "time", an
        // unknown kind) leaves an empty sample rather than the previous line's values.
        sample.clear();
        lineNumber_ = lineNumber;
        Json value;
        try {
            // A failure here is only warned about; the sample stays cleared and nothing is
            // rethrown.
            value = Json::parse(line, nullptr, true, false);
        } catch (const Json::exception& e) {
            util::warnf("Failed to parse JSONL input: `%s`", quoted(line).c_str());
            util::warnf("exception %s", lineLabel(e.what()).c_str());
            return;
        }
        try {
            // Readers may set fields before they throw (time is set first), so the skip paths
            // clear the sample again.
            parseValue(value, line, sample);
        } catch (const MalformedLine& e) {
            skip(sample, e.what());
        } catch (const Json::exception& e) {
            skip(sample, e.what());
        } catch (const std::exception& e) {
            // Errors other than malformed values, such as a frames line without "number", stop the
            // replay: the caller gets the exception after this warning.
            util::warnf("%s: refused (%s)", lineLabel("").c_str(), e.what());
            throw;
        }
    }

private:
    std::string lineLabel(const std::string& message) const {
        std::string label = util::format("line %zu of %s", lineNumber_, source_.c_str());
        return message.empty() ? label : label + ": " + message;
    }

    // Both kinds of bad content end here, so a skipped line never leaves part of a sample behind.
    void skip(InputSample& sample, const std::string& reason) const {
        sample.clear();
        util::warnf("Skipped %s", lineLabel(reason).c_str());
    }

    // The order of the checks matters: a line holding both "sensor" and "gps" is read only as a
    // sensor line. Lines that match no key fall through to the pass-through table, and unknown
    // lines still leave their time set.
    void parseValue(const Json& j, const std::string& line, InputSample& sample) {
        // Header lines (with "version") and lines without "time" are dropped silently, with no
        // warning.
        if (!j.is_object() || j.contains("version") || !j.contains("time")) return;
        // Time is read before dispatch so every reader can stamp its values with it.
        sample.time = number(j, "time", "time");
        // Recorded global poses are only used when the parser was built with `recordingInit`;
        // otherwise such a line goes on through the later checks.
        if (recordingInit_ && j.contains("globalPose")) return readRecordedGlobalPose(j["globalPose"], sample);
        if (j.contains("sensor")) return readSensor(j["sensor"], sample);
        if (j.contains("barometer")) return readBarometer(j["barometer"], sample);
        if (j.contains("frames")) return readFrames(j, sample);
        if (j.contains("lidar")) return readLidar(j["lidar"], sample);
        // Depth lines carry nothing the sample uses; only their time is kept.
        if (j.contains("depth")) return;
        if (j.contains("gps")) return void(sample.globalPose = globalPoseFromGnss(j["gps"], sample.time));
        if (j.contains("rtkgps")) return void(sample.globalPose = globalPoseFromGnss(j["rtkgps"], sample.time));
        if (j.contains("externalPose")) return readNamedPose(sample, "externalPose", j["externalPose"]);
        // A "pose" holding "latitude" is a WGS pose and must be caught before the named-pose check
        // below, which would otherwise take it.
        if (has(j, "pose") && has(j["pose"], "latitude")) return readWgsPose(j["pose"], sample);
        // Other poses must carry a "name". `readNamedPose` keeps the pose only when that name
        // equals the configured external-pose name.
        if (j.contains("pose")) return readNamedPose(sample, text(j["pose"], "name", "pose.name"), j["pose"]);
        if (j.contains("trigger")) return readTrigger(j["trigger"], sample);
        if (j.contains("vps")) return readVps(j["vps"], sample);
        if (j.contains("externalVelocity")) return readVelocity(j["externalVelocity"], sample);
        if (j.contains("worldMagneticField")) {
            return void(sample.worldMagneticField =
                            vectorArray(field(j["worldMagneticField"], "vector"), "worldMagneticField.vector"));
        }
        readPassThrough(j, line, sample);
    }

    // Pairs the required-field lookup with string conversion; `name` is the key path shown in the
    // skip warning.
    static std::string text(const Json& object, const char* key, const char* name) {
        return json_fields::text(field(object, key), name);
    }

    // Coordinates, orientation and velocity are required, so a line missing any of them is
    // skipped. The covariance is optional.
    void readRecordedGlobalPose(const Json& g, InputSample& sample) const {
        InputSample::RecordedGlobalPose pose;
        pose.time = sample.time;
        const Json& c = field(g, "coordinates");
        pose.coordinates = {number(c, "latitude", "globalPose.coordinates.latitude"),
            number(c, "longitude", "globalPose.coordinates.longitude"),
            number(c, "altitude", "globalPose.coordinates.altitude")};
        pose.orientation = quaternionObject(field(g, "orientation"), "globalPose.orientation");
        pose.velocity = vectorObject(field(g, "velocity"), "globalPose.velocity");
        if (has(g, "enuPositionCovariance")) {
            pose.positionCovariance = matrix3(g["enuPositionCovariance"], "globalPose.enuPositionCovariance");
        }
        sample.recordedGlobalPose = pose;
    }

    // The value of a one-value sensor line: a number, or the first element
    // of an array, as the recorder writes every sensor line's values.
    static const Json& scalar(const Json& values) {
        return values.is_array() ? element(values, 0, "sensor.values") : values;
    }

    // A sensor type not listed here leaves only the time in the sample.
    static void readSensor(const Json& s, InputSample& sample) {
        const std::string type = text(s, "type", "sensor.type");
        const Json& values = field(s, "values");
        if (type == "gyroscope") {
            sample.gyroscope = vectorArray(values, "sensor.values");
        } else if (type == "accelerometer") {
            sample.accelerometer = vectorArray(values, "sensor.values");
        } else if (type == "magnetometer") {
            sample.magnetometer = vectorArray(values, "sensor.values");
        } else if (type == "altitude") {
            sample.altitude = floatNumber(scalar(values), "sensor.values");
        } else if (type == "heading") {
            sample.heading = floatNumber(scalar(values), "sensor.values");
        } else if (type == "speed") {
            InputSample::Speed speed;
            speed.speed = floatNumber(scalar(values), "sensor.values");
            // The variance stays at the Speed default unless the line gives one.
            if (has(s, "variance")) speed.variance = floatNumber(s["variance"], "sensor.variance");
            sample.speed = speed;
        }
    }

    static void readBarometer(const Json& b, InputSample& sample) {
        InputSample::Barometer barometer;
        barometer.pressureHectopascals = number(b, "pressureHectopascals", "barometer.pressureHectopascals");
        if (has(b, "temperatureKelvins")) {
            barometer.temperatureKelvins = number(b["temperatureKelvins"], "barometer.temperatureKelvins");
        }
        sample.barometer = barometer;
    }

    // Frames are stored at the index given by "cameraInd", not in array order. Entries for cameras
    // 0 and 2 give three frames, and frame 1 is a default frame stamped with the line time.
    void readFrames(const Json& j, InputSample& sample) {
        // A false or absent "shouldSkip" keeps the cleared default.
        if (has(j, "shouldSkip") && boolean(j["shouldSkip"], "shouldSkip")) sample.shouldSkip = true;
        const Json& entries = arrayValue(j["frames"], "frames");
        // This check comes after "frames" has been checked as an array, so a non-array "frames" is
        // skipped, while a missing "number" stops the replay.
        if (!j.contains("number")) util::throwError("`frames` line does not contain field `number`.");
        sample.frameNumber = integer(j["number"], "number");
        std::vector<InputSample::Frame> frames;
        for (const Json& entry : entries) {
            InputSample::Frame frame = readFrame(objectValue(entry, "frames[]"), sample.time);
            const int camera = integer(entry, "cameraInd", "cameraInd");
            // The index is checked against the fixed number of cameras; an index outside that
            // range is refused, not skipped.
            if (camera < 0 || camera >= InputSample::kMaxCameras) {
                util::warnf(
                    "%s: camera index %d outside 0 to %d", lineLabel("").c_str(), camera, InputSample::kMaxCameras - 1);
                util::throwCheckFailure(1203);
            }
            InputSample::Frame fill;
            fill.time = sample.time;
            // The vector only grows. A repeated camera index overwrites the earlier entry.
            if (frames.size() <= static_cast<std::size_t>(camera)) frames.resize(camera + 1, fill);
            frames[camera] = std::move(frame);
        }
        sample.frames = std::move(frames);
    }

    // A frame without its own "time" uses the line time. Optional keys keep the Frame defaults.
    InputSample::Frame readFrame(const Json& e, double lineTime) {
        InputSample::Frame frame;
        frame.time = hasValue(e, "time") ? number(e["time"], "frames[].time") : lineTime;
        if (hasValue(e, "cameraParameters"))
            readCameraParameters(objectValue(e["cameraParameters"], "cameraParameters"), frame);
        if (has(e, "features")) {
            for (const Json& f : arrayValue(e["features"], "features")) {
                const Json& point = field(f, "point");
                frame.features.push_back({integer(f, "id", "features[].id"),
                    {floatNumber(element(point, 0, "features[].point"), "features[].point"),
                        floatNumber(element(point, 1, "features[].point"), "features[].point")}});
            }
        }
        if (has(e, "colorFormat"))
            frame.colorFormat = recorder::parseColorFormat(text(e, "colorFormat", "colorFormat"));
        if (has(e, "missingBitmap")) frame.missingBitmap = boolean(e["missingBitmap"], "missingBitmap");
        readDepth(e, frame);
        if (has(e, "width")) frame.width = integer(e["width"], "width");
        if (has(e, "height")) frame.height = integer(e["height"], "height");
        // Depth dimensions default to the image dimensions, so this must come after width and
        // height are read. Without "width" either, the Frame default is used.
        frame.depthWidth = has(e, "depthWidth") ? integer(e["depthWidth"], "depthWidth") : frame.width;
        frame.depthHeight = has(e, "depthHeight") ? integer(e["depthHeight"], "depthHeight") : frame.height;
        if (has(e, "exposureTimeSeconds")) {
            frame.exposureTimeSeconds = floatNumber(e["exposureTimeSeconds"], "exposureTimeSeconds");
        }
        if (has(e, "gain")) frame.gain = floatNumber(e["gain"], "gain");
        if (has(e, "descriptorPath"))
            frame.descriptorPath = descriptorPath(text(e, "descriptorPath", "descriptorPath"));
        return frame;
    }

    static void readCameraParameters(const Json& c, InputSample::Frame& frame) {
        const std::pair<const char*, double*> keys[] = {{"focalLengthX", &frame.focalLengthX},
            {"focalLengthY", &frame.focalLengthY}, {"principalPointX", &frame.principalPointX},
            {"principalPointY", &frame.principalPointY}};
        for (const auto& key : keys) {
            if (hasValue(c, key.first)) *key.second = number(c[key.first], key.first);
        }
        // The older single focal length.
        if ((!(frame.focalLengthX > 0) || !(frame.focalLengthY > 0)) && hasValue(c, "focalLength")) {
            frame.focalLengthX = frame.focalLengthY = number(c["focalLength"], "focalLength");
        }
    }

    // Depth counts only with a positive "depthScale", and "hasDepth": false turns it off even when
    // a scale is present.
    static void readDepth(const Json& e, InputSample::Frame& frame) {
        if (has(e, "hasDepth") && !boolean(e["hasDepth"], "hasDepth")) return;
        if (!has(e, "depthScale")) return;
        const double scale = number(e["depthScale"], "depthScale");
        // Rejects zero, negative and NaN scales; the frame then stays without depth.
        if (!(scale > 0)) return;
        frame.depthScale = scale;
        frame.hasDepth = true;
        // Depth counts as aligned unless "aligned" is explicitly false.
        if (has(e, "aligned")) frame.unalignedDepth = !boolean(e["aligned"], "aligned");
    }

    // An empty path is passed through as is. A path leaving the folder becomes empty, and this is
    // warned about on every occurrence.
    std::string descriptorPath(const std::string& path) const {
        if (path.empty() || staysInsideRecording(path)) return path;
        util::warnf("%s: descriptor path `%s` leaves the recording folder; ignored", lineLabel("").c_str(),
            quoted(path).c_str());
        return "";
    }

    // The data file path is resolved against the recording folder. The leaving-folder and
    // not-found warnings each print once per parser, and `sample.lidar` is only set when the file
    // was opened.
    void readLidar(const Json& l, InputSample& sample) {
        const std::string model = text(l, "model", "lidar.model");
        const std::string dataFile = text(l, "dataFile", "lidar.dataFile");
        const std::string path = recordingFilePath(folder_, dataFile);
        // An empty result marks a data file path outside the recording folder.
        if (path.empty()) {
            if (!lidarPathWarned_) {
                util::warnf("%s: lidar data file `%s` leaves the recording folder; ignored", lineLabel("").c_str(),
                    quoted(dataFile).c_str());
            }
            lidarPathWarned_ = true;
            return;
        }
        // The error_code overload makes a filesystem error count as a missing file instead of
        // throwing.
        std::error_code error;
        std::ifstream file;
        if (std::filesystem::is_regular_file(path, error)) file.open(path, std::ios::binary);
        if (!file.is_open()) {
            if (!lidarWarned_) util::warnf("Lidar data file(s) not found: %s", path.c_str());
            lidarWarned_ = true;
            return;
        }
        util::LidarSample lidar;
        lidar.model = util::lidarModelFromName(model);
        lidar.time = sample.time;
        // The whole file is read into memory; the decoder ignores a partial record at the end.
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const LidarDecodeSummary summary =
            decodeLidarPoints(bytes, parameters_.parameters.odometry.lidarTimeOffsetSeconds, lidar);
        // The throttle keeps a run of faulty files from printing one warning per line.
        if ((summary.ringsOutOfRange > 0 || summary.nonFiniteTimes > 0) && lidarRecordThrottle_.shouldPrint()) {
            util::warnf(
                "%s: %zu lidar records with a ring number above 31 and %zu with a time that is not finite "
                "left out of %s",
                lineLabel("").c_str(), summary.ringsOutOfRange, summary.nonFiniteTimes, path.c_str());
        }
        sample.lidar = std::move(lidar);
    }

    // Used for "gps", "rtkgps" and external poses holding latitude. The result of `objectValue` is
    // discarded; the call only rejects a non-object value.
    static quorvane::InputGlobalPose globalPoseFromGnss(const Json& g, double time) {
        objectValue(g, "gps");
        quorvane::InputGlobalPose pose;
        if (has(g, "enuPositionCovariance")) {
            pose.enuPositionCovariance = matrix3(g["enuPositionCovariance"], "enuPositionCovariance");
        } else {
            // Without an explicit covariance, the horizontal accuracy defaults to 1.0 and the
            // vertical to the horizontal: "accuracy": 3 alone gives h = v = 3.
            const double h = has(g, "accuracy") ? number(g["accuracy"], "accuracy") : 1.0;
            const double v = has(g, "verticalAccuracy") ? number(g["verticalAccuracy"], "verticalAccuracy") : h;
            pose.enuPositionCovariance = quorvane::buildCovarianceMatrix(h, v);
        }
        pose.time = time;
        readCoordinates(g, pose);
        if (has(g, "enuOrientation")) {
            pose.enuOrientation = quaternionObject(g["enuOrientation"], "enuOrientation");
            // The orientation variance is only read together with an orientation.
            if (has(g, "enuOrientationVariance")) {
                pose.enuOrientationVariance = number(g["enuOrientationVariance"], "enuOrientationVariance");
            }
        }
        pose.type = 0;
        return pose;
    }

    static void readCoordinates(const Json& object, quorvane::InputGlobalPose& pose) {
        pose.coordinates = {number(object, "latitude", "latitude"), number(object, "longitude", "longitude"),
            number(object, "altitude", "altitude")};
    }

    // Maps "gps" to type 0, "external" or "externalPose" to 1 and "groundTruth" to 2. Any other
    // name leaves only the time. Unlike GNSS lines, a missing covariance becomes the identity
    // matrix here.
    static void readWgsPose(const Json& p, InputSample& sample) {
        const std::string name = text(p, "name", "pose.name");
        int type = -1;
        if (name == "gps") type = 0;
        if (name == "external" || name == "externalPose") type = 1;
        if (name == "groundTruth") type = 2;
        if (type < 0) return;
        quorvane::InputGlobalPose pose;
        pose.time = sample.time;
        readCoordinates(p, pose);
        pose.enuPositionCovariance = has(p, "enuPositionCovariance")
            ? matrix3(p["enuPositionCovariance"], "pose.enuPositionCovariance")
            : identityMatrix3();
        if (has(p, "enuOrientation"))
            pose.enuOrientation = quaternionObject(p["enuOrientation"], "pose.enuOrientation");
        if (has(p, "enuOrientationVariance")) {
            pose.enuOrientationVariance = number(p["enuOrientationVariance"], "pose.enuOrientationVariance");
        }
        pose.type = type;
        sample.globalPose = pose;
    }

    // Once a VPS pose has been seen, "externalPose" lines are ignored for the rest of the file,
    // because `vpsPoseSeen_` is never reset. Objects holding "latitude" take the GNSS route.
    void readNamedPose(InputSample& sample, const std::string& name, const Json& object) {
        if (name == "externalPose" && vpsPoseSeen_) return;
        if (name != parameters_.parameters.odometry.externalPoseName) return;
        if (has(object, "latitude")) return void(sample.globalPose = globalPoseFromGnss(object, sample.time));
        InputSample::Pose pose;
        if (has(object, "orientationVariance")) {
            pose.orientationVariance = number(object["orientationVariance"], "orientationVariance");
        }
        if (has(object, "positionCovariance")) {
            pose.positionCovariance = matrix3(object["positionCovariance"], "positionCovariance");
        }
        // The pose is stored only when `readPose` finds a usable position; the covariance fields
        // read above are otherwise discarded.
        if (readPose(object, "externalPose", sample.time, pose.pose)) sample.pose = pose;
    }

    // False (with a warning for a position or orientation without "x") when
    // the object holds no usable pose.
    static bool readPose(const Json& object, const char* label, double time, quorvane::Pose& pose) {
        // The pose is reset first so a false return leaves defined zeros. Without "orientation",
        // the orientation stays the all-zero quaternion.
        pose = quorvane::Pose{time, {0, 0, 0}, {0, 0, 0, 0}};
        // A missing position is not usable, and no warning is given for it.
        if (!has(object, "position")) return false;
        const Json& position = object["position"];
        if (!hasValue(position, "x")) {
            util::warnf("Invalid position in `%s` pose.", label);
            return false;
        }
        pose.position = vectorObject(position, "position");
        if (!has(object, "orientation")) return true;
        const Json& orientation = object["orientation"];
        if (!hasValue(orientation, "x")) {
            util::warnf("Invalid orientation in `%s` pose.", label);
            return false;
        }
        pose.orientation = quaternionObject(orientation, "orientation");
        return true;
    }

    // A trigger without a tag leaves only the time.
    static void readTrigger(const Json& t, InputSample& sample) {
        if (has(t, "tag")) sample.triggerTag = integer(t["tag"], "trigger.tag");
    }

    // Matches and the pose are read independently, so a line rejected for holding both "points"
    // and "latLonAlt" can still supply a pose.
    void readVps(const Json& v, InputSample& sample) {
        const auto& odometry = parameters_.parameters.odometry;
        // Without "cameraInd", the configured default camera index is used.
        sample.vpsCameraIndex =
            has(v, "cameraInd") ? integer(v["cameraInd"], "vps.cameraInd") : odometry.vpsDefaultCameraIndex;
        if (has(v, "points") && has(v, "latLonAlt")) {
            util::warn("vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is skipped");
        } else if (has(v, "points")) {
            sample.vpsPoints = vpsMatches<quorvane::CameraRayTo3DMatch>(v, "points");
        } else if (has(v, "latLonAlt")) {
            sample.vpsWgsPoints = vpsMatches<quorvane::CameraRayToWgsMatch>(v, "latLonAlt");
        }
        // The pose is used only when both VPS pose flags are set. `vpsPoseSeen_` is set before
        // reading, so even an unusable pose blocks later externalPose lines.
        if (has(v, "pose") && odometry.vpsUsePose && odometry.vpsUseRecordedPose) {
            vpsPoseSeen_ = true;
            const Json& p = v["pose"];
            InputSample::Pose pose;
            if (!readPose(p, "pose", sample.time, pose.pose)) return;
            if (has(p, "orientationVariance")) {
                pose.orientationVariance = number(p["orientationVariance"], "vps.pose.orientationVariance");
            }
            if (has(p, "positionCovariance")) {
                pose.positionCovariance = matrix3(p["positionCovariance"], "vps.pose.positionCovariance");
            }
            sample.pose = pose;
        }
    }

    // The overload picks the target field by match type. For WGS matches the three array values
    // are copied in order into the coordinates.
    static void setTarget(quorvane::CameraRayTo3DMatch& match, const quorvane::Vector3d& p) { match.point = p; }
    static void setTarget(quorvane::CameraRayToWgsMatch& match, const quorvane::Vector3d& p) {
        match.coordinates = {p.x, p.y, p.z};
    }

    // Rays and targets in pairs; the shorter array ends the list.
    template <typename Match>
    static std::vector<Match> vpsMatches(const Json& v, const char* targetKey) {
        // "rays" is required even when no target array is present under `targetKey`.
        const Json& rays = arrayValue(field(v, "rays"), "vps.rays");
        const Json& targets = arrayValue(v[targetKey], targetKey);
        // The count is the shorter length: 5 rays and 3 targets give 3 matches.
        std::vector<Match> matches(std::min(rays.size(), targets.size()));
        for (std::size_t i = 0; i < matches.size(); ++i) {
            matches[i].ray = vectorArray(rays[i], "vps.rays");
            setTarget(matches[i], vectorArray(targets[i], targetKey));
        }
        if (has(v, "variances")) {
            const Json& variances = v["variances"];
            // One variance is read by index for each match.
            for (std::size_t i = 0; i < matches.size(); ++i) {
                matches[i].variance = number(element(variances, i, "vps.variances"), "vps.variances");
            }
        }
        return matches;
    }

    static void readVelocity(const Json& v, InputSample& sample) {
        InputSample::Velocity velocity;
        velocity.velocity = vectorObject(field(v, "velocity"), "externalVelocity.velocity");
        if (has(v, "velocityCovariance")) {
            velocity.covariance = matrix3(v["velocityCovariance"], "externalVelocity.velocityCovariance");
        }
        sample.velocity = velocity;
    }

    // Keys are tried in table order and the first one present wins. The raw line is kept as text,
    // not the parsed value. When no key matches, `jsonLine` stays empty.
    static void readPassThrough(const Json& j, const std::string& line, InputSample& sample) {
        for (const auto& row : kPassThroughKeys) {
            if (!j.contains(row.first)) continue;
            std::string copy = line;
            const std::string replacement = row.second;
            if (!replacement.empty()) {
                // The search runs on the raw text, so it replaces the first occurrence of the key
                // text anywhere in the line: {"time":1,"outputPrevious":{}} becomes
                // {"time":1,"output":{}}.
                const std::size_t at = copy.find(row.first);
                if (at != std::string::npos) copy.replace(at, std::char_traits<char>::length(row.first), replacement);
            }
            sample.jsonLine = std::move(copy);
            return;
        }
    }

    // Root that lidar data file names are resolved against.
    std::string folder_;
    // Held by reference and read at each line, so the values in effect at that moment apply.
    CommandLineParameters& parameters_;
    bool recordingInit_;
    std::string source_;
    // Line being parsed, used only in warning labels.
    std::size_t lineNumber_ = 0;
    // Set after the first missing lidar file so the warning prints once.
    bool lidarWarned_ = false;
    // Set after the first lidar path that leaves the folder, for the same reason.
    bool lidarPathWarned_ = false;
    util::WarningThrottle lidarRecordThrottle_;
    // Once set, "externalPose" lines are ignored; see `readNamedPose`.
    bool vpsPoseSeen_ = false;
};

}  // namespace

std::unique_ptr<JsonlLineParser> JsonlLineParser::build(
    const std::string& folder, CommandLineParameters& parameters, bool recordingInit, const std::string& source) {
    return std::make_unique<JsonlLineParserImpl>(folder, parameters, recordingInit, source);
}

}  // namespace odometry
