// Records a scripted list of inputs for tests/python/test_recording_round_trip.py,
// either straight through recorder::Recorder or through the engine's input
// operations in recording-only mode:
//
//   recording_script SCRIPT.json FOLDER
//   recording_script --engine CALIBRATION.json CONFIGURATION.yaml SCRIPT.json FOLDER
//
// SCRIPT.json is an array of inputs, each an object with "kind" and the
// input's values (see the test). Images are recorded as raw image files
// (rawRecording), so no ffmpeg is needed; every pixel of the image given with
// input number n (its position in the script) has the value n mod 256. The
// recorder or engine is destroyed right after the last input.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "quorvane/vio.hpp"
#include "recorder/recorder.hpp"

namespace {

using nlohmann::json;
using quorvane::ColorFormat;

// Reads the JSON array by position. nlohmann's at() throws when an element is missing, so a short
// array in the script stops the run instead of giving zeros.
quorvane::Vector3d vector3(const json& v) { return {v.at(0), v.at(1), v.at(2)}; }
quorvane::Quaternion quaternion(const json& q) { return {q.at(0), q.at(1), q.at(2), q.at(3)}; }

// The {} sets every entry to zero before the loop. m.at(r).at(c) reads row r, column c, so the
// script gives "cov" as a list of three rows of three numbers.
recorder::Matrix3 matrix3(const json& m) {
    recorder::Matrix3 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m.at(r).at(c);
    }
    return out;
}

// Builds the GNSS input from "t", "lat", "lon", "alt", "cov", "q", "var" and "type". Both record
// and feed use it, so the two paths read the script the same way.
quorvane::InputGlobalPose globalPose(const json& input) {
    quorvane::InputGlobalPose pose;
    pose.time = input.at("t");
    pose.coordinates = {input.at("lat"), input.at("lon"), input.at("alt")};
    pose.enuPositionCovariance = matrix3(input.at("cov"));
    pose.enuOrientation = quaternion(input.at("q"));
    pose.enuOrientationVariance = input.at("var");
    pose.type = input.at("type");
    return pose;
}

// Builds the pose from "t", position "p" and orientation "q", in the member order of
// quorvane::Pose.
quorvane::Pose pose(const json& input) { return {input.at("t"), vector3(input.at("p")), quaternion(input.at("q"))}; }

// Images of one input, all filled with the input's number.
class Images {
public:
    // Only the low byte is kept, so input 300 fills its images with 300 - 256 = 44.
    explicit Images(int number) : value_(static_cast<std::uint8_t>(number & 0xff)) {}
    // Each call allocates a fresh width*height*bytesPerPixel buffer filled with value_. The
    // product is widened to size_t first. The returned pointer stays valid for the life of this
    // object: when buffers_ grows, the inner vectors are moved, and a moved vector keeps its heap
    // storage.
    const std::uint8_t* image(int width, int height, int bytesPerPixel) {
        buffers_.emplace_back(static_cast<std::size_t>(width) * height * bytesPerPixel, value_);
        return buffers_.back().data();
    }

private:
    std::uint8_t value_;
    // Owns every image handed out, so an Images object must outlive the recorder or engine call
    // that reads its pointers.
    std::vector<std::vector<std::uint8_t>> buffers_;
};

// Storage that the InputFrame pointers refer to, with one slot per frame in each vector. It must
// stay alive and must not be resized until the frame set has been recorded or fed, or
// frames[i].features and extraData would dangle.
struct FrameSetInput {
    std::vector<quorvane::InputFrame> frames;
    std::vector<std::vector<quorvane::MonocularFeature>> features;
    std::vector<std::vector<quorvane::FreakFeature>> descriptors;
    std::vector<quorvane::FreakFeatureList> lists;
};

// Copies the 64 descriptor bytes from "bits", then x, y and response. The script's "value" is
// stored in padding[0] and "id" in id.
quorvane::FreakFeature freakFeature(const json& d) {
    quorvane::FreakFeature f{};
    for (int i = 0; i < 64; ++i) f.descriptor[i] = d.at("bits").at(i).get<std::uint8_t>();
    f.x = d.at("x").get<float>();
    f.y = d.at("y").get<float>();
    f.response = d.at("response").get<float>();
    f.padding[0] = d.at("value").get<std::uint8_t>();
    f.id = d.at("id").get<std::int32_t>();
    return f;
}

// All four vectors are resized to the frame count before anything is filled. After that only their
// inner vectors grow, so &set.lists[i] and the frame addresses stay fixed.
void fillFrameSet(FrameSetInput& set, const json& input, Images& images) {
    const json& frames = input.at("frames");
    const std::size_t n = frames.size();
    set.frames.resize(n);
    set.features.resize(n);
    set.descriptors.resize(n);
    set.lists.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const json& f = frames[i];
        quorvane::InputFrame& frame = set.frames[i];
        frame.width = f.at("width");
        frame.height = f.at("height");
        frame.isDepth = f.at("hasDepth");
        // Depth frames are GRAY16 with 2 bytes per pixel and the others GRAY with 1. The image
        // allocated on the next line uses the same byte count.
        frame.colorFormat = frame.isDepth ? ColorFormat::GRAY16 : ColorFormat::GRAY;
        frame.data = images.image(frame.width, frame.height, frame.isDepth ? 2 : 1);
        frame.depthScale = f.at("depthScale").get<float>();
        for (const json& p : f.at("features")) {
            set.features[i].push_back({p.at(0).get<int>(), {p.at(1).get<float>(), p.at(2).get<float>()}});
        }
        // The pointer is taken only after every feature has been pushed, because an earlier
        // push_back could reallocate and leave it dangling.
        frame.features = set.features[i].data();
        frame.featureCount = set.features[i].size();
        for (const json& d : f.at("descriptors")) set.descriptors[i].push_back(freakFeature(d));
        // A frame with no descriptors keeps extraData and extraDataType as constructed. Only a
        // non-empty list is attached, with the type value 7.
        if (!set.descriptors[i].empty()) {
            set.lists[i] = {set.descriptors[i].data(), set.descriptors[i].size()};
            frame.extraData = &set.lists[i];
            frame.extraDataType = 7;
        }
    }
}

// The result borrows set.frames, so it can be used only while set lives unchanged.
quorvane::InputFrameSet inputFrameSet(const FrameSetInput& set, double t) {
    quorvane::InputFrameSet frameSet;
    frameSet.frames = set.frames.data();
    frameSet.frameCount = static_cast<int>(set.frames.size());
    frameSet.time = t;
    return frameSet;
}

// number is the input's position in the script. Here it decides only the pixel value. images lives
// until this function returns, which covers the recorder call.
void record(recorder::Recorder& r, const json& input, int number) {
    const std::string kind = input.at("kind");
    const double t = input.at("t");
    Images images(number);
    if (kind == "gyro") {
        r.recordGyro(t, vector3(input.at("v")));
    } else if (kind == "acc") {
        r.recordAcc(t, vector3(input.at("v")));
    } else if (kind == "barometer") {
        util::Optional<double> temperature;
        // When "temperature" is absent the Optional stays empty. feed, by contrast, passes 0.0 in
        // that case.
        if (input.contains("temperature")) temperature = input.at("temperature").get<double>();
        r.recordBarometer(t, input.at("pressure"), temperature);
    } else if (kind == "gnss") {
        r.recordGlobalPose(globalPose(input));
    } else if (kind == "externalPose") {
        r.recordExternalPose(pose(input), matrix3(input.at("cov")), input.at("var"));
    } else if (kind == "trigger") {
        // As the engine's addTrigger records it.
        r.recordJson(json{{"time", t}, {"trigger", json{{"tag", input.at("tag").get<int>()}}}});
    } else if (kind == "mono") {
        const int w = input.at("width"), h = input.at("height");
        r.recordMonoFrame(t, w, h, images.image(w, h, 1), nullptr, ColorFormat::GRAY, 30.0);
    } else if (kind == "stereo") {
        const int w = input.at("width"), h = input.at("height");
        // Either side may be left out. A false "left" or "right" passes nullptr in place of that
        // image.
        const std::uint8_t* left = input.at("left").get<bool>() ? images.image(w, h, 1) : nullptr;
        const std::uint8_t* right = input.at("right").get<bool>() ? images.image(w, h, 1) : nullptr;
        r.recordStereoFrame(t, w, h, left, right, nullptr, nullptr, ColorFormat::GRAY, 30.0);
    } else if (kind == "rgbd") {
        const int w = input.at("width"), h = input.at("height");
        const int dw = input.at("depthWidth"), dh = input.at("depthHeight");
        // The colour image is RGB at 3 bytes per pixel. The depth image is GRAY16 at 2 bytes per
        // pixel and has its own width and height, which may differ from the colour ones.
        r.recordRGBDFrame(t, w, h, dw, dh, images.image(w, h, 3), images.image(dw, dh, 2), ColorFormat::RGB,
            ColorFormat::GRAY16, input.at("depthScale"), 30.0, input.at("aligned"));
    } else if (kind == "frameSet") {
        FrameSetInput set;
        fillFrameSet(set, input, images);
        r.recordFrameSet(inputFrameSet(set, t), 30.0);
    } else {
        // main does not catch this, so an unknown kind ends the program with everything recorded
        // so far.
        throw std::runtime_error("unknown input kind " + kind);
    }
}

// The same inputs through the engine's operations; the tag of a frame is
// its input number.
void feed(quorvane::Vio& engine, const json& input, int number) {
    // Each image-carrying operation here gets number as its tag. That lets a recording be matched
    // back to the script position.
    const std::string kind = input.at("kind");
    const double t = input.at("t");
    Images images(number);
    if (kind == "gyro") {
        engine.addGyro(t, vector3(input.at("v")));
    } else if (kind == "acc") {
        engine.addAcc(t, vector3(input.at("v")));
    } else if (kind == "barometer") {
        // value() gives 0.0 when "temperature" is absent, because addBarometer takes a plain
        // number.
        engine.addBarometer(t, input.at("pressure"), input.value("temperature", 0.0));
    } else if (kind == "gnss") {
        const quorvane::InputGlobalPose pose = globalPose(input);
        // Only time, coordinates and position covariance reach addGnss. The script's orientation,
        // variance and type are read but not passed on along this path.
        engine.addGnss(t, pose.coordinates, pose.enuPositionCovariance);
    } else if (kind == "externalPose") {
        engine.addAbsolutePose(pose(input), matrix3(input.at("cov")), input.at("var"));
    } else if (kind == "trigger") {
        engine.addTrigger(t, input.at("tag"));
    } else if (kind == "mono") {
        const int w = input.at("width"), h = input.at("height");
        engine.addMonoFrame(t, w, h, images.image(w, h, 1), ColorFormat::GRAY, number);
    } else if (kind == "stereo") {
        // The engine takes stereo frames with both images only.
        const int w = input.at("width"), h = input.at("height");
        // Both images are always allocated here, whatever "left" and "right" say in the script.
        engine.addStereoFrames(t, w, h, images.image(w, h, 1), images.image(w, h, 1), ColorFormat::GRAY, number);
    } else if (kind == "rgbd") {
        const int w = input.at("width"), h = input.at("height");
        const int dw = input.at("depthWidth"), dh = input.at("depthHeight");
        const std::uint8_t* color = images.image(w, h, 3);
        const std::uint8_t* depth = images.image(dw, dh, 2);
        const double scale = input.at("depthScale");
        // "aligned" picks one of two engine operations here, whereas record passes it as an
        // argument.
        if (input.at("aligned").get<bool>()) {
            engine.addFrameRGBDAligned(
                t, w, h, dw, dh, color, depth, ColorFormat::RGB, ColorFormat::GRAY16, scale, number);
        } else {
            engine.addFrameRGBDUnaligned(
                t, w, h, dw, dh, color, depth, ColorFormat::RGB, ColorFormat::GRAY16, scale, number);
        }
    } else if (kind == "frameSet") {
        FrameSetInput set;
        fillFrameSet(set, input, images);
        quorvane::InputFrameSet frameSet = inputFrameSet(set, t);
        // Set after inputFrameSet, so only this path gives the frame set a tag.
        frameSet.tag = number;
        engine.addFrameSet(&frameSet);
    } else {
        throw std::runtime_error("unknown input kind " + kind);
    }
}

// Reads the whole file as text. A file that cannot be opened yields an empty string here rather
// than an error.
std::string readText(const char* path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    // The engine form needs exactly six arguments: the program, the flag and four paths. Any count
    // other than 3 or that exact form prints the usage.
    const bool throughEngine = argc == 6 && std::string(argv[1]) == "--engine";
    if (argc != 3 && !throughEngine) {
        std::fprintf(stderr,
            "usage: recording_script SCRIPT.json FOLDER\n"
            "       recording_script --engine CALIBRATION.json CONFIGURATION.yaml SCRIPT.json FOLDER\n");
        return 2;
    }
    // In both forms the script and the folder are the last two arguments. So argv[argc - 2] and
    // argv[argc - 1] work for 3 and for 6 arguments. json::parse throws on malformed text.
    const json script = json::parse(std::ifstream(argv[argc - 2]));
    const std::string folder = argv[argc - 1];
    // Post-incremented per input, so the first input is number 0 and its pixels are 0.
    int number = 0;
    if (throughEngine) {
        std::unique_ptr<quorvane::Vio> engine = quorvane::Vio::builder()
                                                    .setCalibrationJSON(readText(argv[2]))
                                                    .setConfigurationYAML(readText(argv[3]))
                                                    .setRecordingFolder(folder)
                                                    .setRecordingOnly(true)
                                                    .build();
        for (const json& input : script) feed(*engine, input, number++);
        // Destroyed at once: every queued line must still reach data.jsonl.
        engine.reset();
        return 0;
    }
    odometry::Parameters parameters;
    // Makes the recorder write images as raw files instead of going through ffmpeg.
    parameters.odometry.rawRecording = true;
    std::unique_ptr<recorder::Recorder> recorder = recorder::Recorder::build(folder, parameters);
    for (const json& input : script) record(*recorder, input, number++);
    recorder.reset();
    return 0;
}
