// The engine's input operations with outside values: each input is a list of
// calls on a fresh engine (stereo calibration without image sizes, odometry
// on the caller's thread, outputs delivered there). A call is one opcode byte
// followed by its arguments; a number is either one of a few sensible values
// or any eight bytes (NaN, infinities and huge values included). Images are
// buffers of exactly the size their call describes, so that any read beyond
// them is a finding. Refusals are standard exceptions (the engine's, OpenCV's
// and the standard library's).
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <quorvane/vio.hpp>

#include "front_door/internal_api.hpp"
#include "fuzz_target.hpp"

namespace {

// Hands out the input bytes front to back. Once they run out, every read yields zero, so an input
// that ends in the middle of a call still makes a complete call with zero-filled arguments.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The main loop stops at this point, so trailing bytes never start a call that reads nothing.
    bool done() const { return size_ == 0; }

    template <typename T>
    T take() {
        // Value-initialised so that the bytes the input cannot supply stay zero.
        T value{};
        // At most sizeof(T) bytes are copied. With 3 bytes left, take<double>() fills the first 3
        // bytes of the double in memory order, leaves the other 5 zero and sets size_ to 0.
        const std::size_t n = std::min(size_, sizeof(T));
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }

    // A time, a measurement or a covariance entry.
    double number() {
        // The kind byte picks between a table value and raw bits.
        const std::uint8_t kind = take<std::uint8_t>();
        static const double sensible[] = {0, 1, -1, 0.5, 9.81, 1e-3, 0.1, 2, 1e20, 1.0000001e20, 3e38, -1e-9};
        // Kinds 0 to 199 pick a table value plus a small offset. Kind 25 gives sensible[25 % 12] =
        // 1 plus (25 / 12) * 0.05, so 1.1. Kind 199 gives sensible[7] = 2 plus 16 * 0.05, so 2.8.
        if (kind < 200) return sensible[kind % (sizeof(sensible) / sizeof(sensible[0]))] + (kind / 12) * 0.05;
        // Kinds 200 to 255 take the next eight bytes as a double, which can be NaN, an infinity, a
        // denormal or a huge value.
        return take<double>();
    }

    quorvane::Vector3d vector() { return {number(), number(), number()}; }

    quorvane::Quaternion quaternion() { return {number(), number(), number(), number()}; }

    // Zero-initialised, so the identity branch only has to set the diagonal.
    quorvane::Vio::Covariance covariance() {
        quorvane::Vio::Covariance c{};
        // A first byte below 128 gives the identity in the upper-left 3x3, which is a well-formed
        // covariance. Any other byte reads every entry independently, so the matrix need not be
        // symmetric or positive.
        if (take<std::uint8_t>() < 128) {
            for (int i = 0; i < 3; ++i) c[i][i] = 1;  // the identity
            return c;
        }
        for (auto& row : c) {
            for (double& value : row) value = number();
        }
        return c;
    }

    // 1..64 pixels, or something else now and then.
    int side() {
        const std::uint8_t value = take<std::uint8_t>();
        // Bytes 250 to 255 map to -4 to 1. For example, 254 gives 0 and 252 gives -2, which
        // exercises zero and negative image sizes.
        if (value >= 250) return static_cast<int>(value) - 254;  // -4 .. 1
        // Otherwise the side is 1 to 64. A byte of 100 gives 1 + 36 = 37.
        return 1 + value % 64;
    }

    // The byte is reduced to codes 0 to 11 and cast without checking it against the enumeration.
    quorvane::ColorFormat format() { return static_cast<quorvane::ColorFormat>(take<std::uint8_t>() % 12); }

    // Signed, so tags range from -128 to 127.
    int tag() { return static_cast<int>(take<std::int8_t>()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Bytes per pixel, used only to size the buffers this harness hands out. Codes not listed get one
// byte per pixel.
std::size_t pixelBytes(quorvane::ColorFormat format) {
    switch (format) {
        case quorvane::ColorFormat::GRAY: return 1;
        case quorvane::ColorFormat::GRAY_GRAY: return 2;
        case quorvane::ColorFormat::GRAY16: return 2;
        case quorvane::ColorFormat::RGB:
        case quorvane::ColorFormat::BGR: return 3;
        case quorvane::ColorFormat::RGBA:
        case quorvane::ColorFormat::BGRA:
        case quorvane::ColorFormat::FLOAT32: return 4;
        default: return 1;
    }
}

// Buffers owned for the length of one input.
class Images {
public:
    // An image of exactly width x height pixels of `format` (none for a
    // non-positive size), filled from the reader.
    const std::uint8_t* make(Reader& in, int width, int height, quorvane::ColorFormat format) {
        // A side from the negative or zero range gives a null pointer, while the call still
        // receives those sizes.
        if (width <= 0 || height <= 0) return nullptr;
        // The size is exactly width x height x pixel bytes with no padding, so any read past the
        // last row runs off the allocation where a sanitizer sees it. The largest buffer is 64 x
        // 64 x 4 = 16384 bytes.
        const std::size_t bytes =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * pixelBytes(format);
        // Kept in buffers_ until the Images object is destroyed, so a pointer handed to an earlier
        // call stays valid during later calls of the same input.
        buffers_.push_back(std::make_unique<std::uint8_t[]>(bytes));
        const std::uint8_t seed = in.take<std::uint8_t>();
        // One seed byte gives a deterministic pattern. Byte i is seed + 7i + i/32, truncated to 8
        // bits. Seed 3 at i = 33 gives 3 + 231 + 1 = 235.
        for (std::size_t i = 0; i < bytes; ++i) buffers_.back()[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 5));
        return buffers_.back().get();
    }

    std::vector<quorvane::MonocularFeature>& features(Reader& in) {
        // 0 to 19 features. Growing mono_ moves the inner vectors without reallocating their
        // elements, so a data() pointer taken earlier stays valid.
        mono_.emplace_back(in.take<std::uint8_t>() % 20);
        for (auto& f : mono_.back()) {
            // A signed 16-bit id, so negative and repeated ids occur.
            f.id = in.take<std::int16_t>();
            // The double is narrowed to float, so large table values and raw values reach the
            // engine as extreme floats.
            f.point.x = static_cast<float>(in.number());
            f.point.y = static_cast<float>(in.number());
        }
        return mono_.back();
    }

    std::vector<quorvane::StereoFeature>& stereoFeatures(Reader& in) {
        // The same scheme as features(), with two points per feature.
        stereo_.emplace_back(in.take<std::uint8_t>() % 20);
        for (auto& f : stereo_.back()) {
            f.id = in.take<std::int16_t>();
            f.firstPoint.x = static_cast<float>(in.number());
            f.firstPoint.y = static_cast<float>(in.number());
            f.secondPoint.x = static_cast<float>(in.number());
            f.secondPoint.y = static_cast<float>(in.number());
        }
        return stereo_.back();
    }

private:
    // Pixel buffers for every image made during one input.
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    // Feature lists that outlive the call that reads them.
    std::vector<std::vector<quorvane::MonocularFeature>> mono_;
    std::vector<std::vector<quorvane::StereoFeature>> stereo_;
};

// Two pinhole cameras without image-size keys, so every frame size comes from the calls
// themselves. The two cameras differ in extrinsics only by the 0.1 translation in the first row.
const char* const kCalibration = R"({"cameras": [
  {"model": "pinhole", "focalLengthX": 40, "focalLengthY": 40, "principalPointX": 32, "principalPointY": 24,
   "imuToCamera": [[0, -1, 0, 0], [0, 0, -1, 0], [1, 0, 0, 0], [0, 0, 0, 1]]},
  {"model": "pinhole", "focalLengthX": 40, "focalLengthY": 40, "principalPointX": -1, "principalPointY": -1,
   "imuToCamera": [[0, -1, 0, 0.1], [0, 0, -1, 0], [1, 0, 0, 0], [0, 0, 0, 1]]}]})";

void frameSet(api::InternalAPI& vio, Reader& in, Images& images) {
    // 0 to 3 frames. An empty set reaches the engine with frameCount 0.
    std::vector<quorvane::InputFrame> frames(in.take<std::uint8_t>() % 4);
    for (quorvane::InputFrame& frame : frames) {
        frame.width = in.side();
        frame.height = in.side();
        frame.colorFormat = in.format();
        // Bit 1 marks a depth frame, bit 2 asks for pixels and bit 4 asks for features. Without
        // bit 2 no buffer is made for that frame.
        const std::uint8_t flags = in.take<std::uint8_t>();
        frame.isDepth = flags & 1;
        frame.depthScale = static_cast<float>(in.number());
        frame.exposureTimeSeconds = static_cast<float>(in.number());
        // Uses the frame's own sizes, so a non-positive side leaves data null.
        if (flags & 2) frame.data = images.make(in, frame.width, frame.height, frame.colorFormat);
        if (flags & 4) {
            std::vector<quorvane::MonocularFeature>& features = images.features(in);
            frame.features = features.data();
            frame.featureCount = features.size();
        }
    }
    // The frames and the set are locals that live only for this call.
    quorvane::InputFrameSet input;
    input.frames = frames.data();
    input.frameCount = static_cast<int>(frames.size());
    // The set's own time. The t read by call() is not used for this opcode.
    input.time = in.number();
    input.tag = in.tag();
    vio.addFrameSet(&input);
}

// Every argument is read into a local first: the order of evaluation of
// call arguments differs between compilers, and an input must mean the same
// call in the fuzz build (clang) and the replay build.
void call(api::InternalAPI& vio, Reader& in, Images& images) {
    // Opcodes 0 to 20 have their own cases. 21 falls to the default.
    const std::uint8_t op = in.take<std::uint8_t>() % 22;
    // Read for every opcode before its arguments, so each call consumes its time bytes in the same
    // place.
    const double t = in.number();
    switch (op) {
        case 0: {
            const quorvane::Vector3d v = in.vector();
            vio.addGyro(t, v);
            break;
        }
        case 1: {
            const quorvane::Vector3d v = in.vector();
            vio.addAcc(t, v);
            break;
        }
        case 2: {
            const double pressure = in.number();
            const double temperature = in.number();
            vio.addBarometer(t, pressure, temperature);
            break;
        }
        case 3: {
            const quorvane::Vector3d v = in.vector();
            vio.addMagnetometer(t, v);
            break;
        }
        // Only one argument here reads from the input, so the order of evaluation cannot change
        // its meaning.
        case 4: vio.addAltitude(t, static_cast<float>(in.number())); break;
        case 5: vio.addHeading(t, static_cast<float>(in.number())); break;
        case 6: {
            const quorvane::Vector3d c = in.vector();
            const quorvane::Quaternion q = in.quaternion();
            const quorvane::Vio::Covariance covariance = in.covariance();
            const double variance = in.number();
            // The vector's components are repacked into the coordinate argument's type.
            vio.addGnssWithOrientation(t, {c.x, c.y, c.z}, q, covariance, variance);
            break;
        }
        case 7: {
            quorvane::InputGlobalPose pose;
            pose.time = t;
            const quorvane::Vector3d c = in.vector();
            pose.coordinates = {c.x, c.y, c.z};
            pose.enuPositionCovariance = in.covariance();
            pose.enuOrientation = in.quaternion();
            pose.enuOrientationVariance = in.number();
            // The raw signed byte, so pose types outside any expected set are passed on.
            pose.type = in.take<std::int8_t>();
            vio.addGlobalPose(pose);
            break;
        }
        case 8: {
            quorvane::Pose pose;
            pose.time = t;
            pose.position = in.vector();
            pose.orientation = in.quaternion();
            const quorvane::Vio::Covariance covariance = in.covariance();
            const double variance = in.number();
            vio.addAbsolutePose(pose, covariance, variance);
            break;
        }
        case 9: {
            const quorvane::Vector3d v = in.vector();
            const quorvane::Vio::Covariance covariance = in.covariance();
            vio.addVelocity(t, v, covariance);
            break;
        }
        case 10: {
            const double speed = in.number();
            const double variance = in.number();
            vio.addSpeed(t, speed, variance);
            break;
        }
        // A single reader call in the argument list, so it is as safe as the cases above.
        case 11: vio.addTrigger(t, in.tag()); break;
        case 12: {
            const int w = in.side();
            const int h = in.side();
            const quorvane::ColorFormat f = in.format();
            const std::uint8_t* image = images.make(in, w, h, f);
            // A null image reaches the engine together with the sizes that produced it.
            vio.addMonoFrame(t, w, h, image, f, in.tag());
            break;
        }
        case 13: {
            const int w = in.side();
            const int h = in.side();
            const quorvane::ColorFormat f = in.format();
            const std::uint8_t* left = images.make(in, w, h, f);
            const std::uint8_t* right = images.make(in, w, h, f);
            vio.addStereoFrames(t, w, h, left, right, f, in.tag());
            break;
        }
        case 14: {
            const int w = in.side();
            const int h = in.side();
            const int dw = in.side();
            const int dh = in.side();
            const quorvane::ColorFormat f = in.format();
            const quorvane::ColorFormat df = in.format();
            // Picks one of three RGBD entry points. 0 makes the depth image the colour size and
            // ignores dw and dh.
            const std::uint8_t aligned = in.take<std::uint8_t>() % 3;
            const std::uint8_t* color = images.make(in, w, h, f);
            // Only one branch of the conditional is evaluated, so exactly one depth buffer is read
            // from the input.
            const std::uint8_t* depth = aligned == 0 ? images.make(in, w, h, df) : images.make(in, dw, dh, df);
            const double scale = in.number();
            const int tag = in.tag();
            if (aligned == 0) {
                vio.addFrameRGBD(t, w, h, color, depth, f, df, scale, tag);
            } else if (aligned == 1) {
                vio.addFrameRGBDAligned(t, w, h, dw, dh, color, depth, f, df, scale, tag);
            } else {
                vio.addFrameRGBDUnaligned(t, w, h, dw, dh, color, depth, f, df, scale, tag);
            }
            break;
        }
        case 15: {
            const int w = in.side();
            const int h = in.side();
            const quorvane::ColorFormat f = in.format();
            // The features are read before the image, which fixes which bytes become which
            // argument.
            std::vector<quorvane::MonocularFeature>& features = images.features(in);
            const std::uint8_t* image = images.make(in, w, h, f);
            vio.addMonoFeatures(t, w, h, features.data(), features.size(), image, f, in.tag());
            break;
        }
        case 16: {
            const int w = in.side();
            const int h = in.side();
            std::vector<quorvane::StereoFeature>& features = images.stereoFeatures(in);
            vio.addStereoFeaturesOnly(t, w, h, features.data(), features.size(), in.tag());
            break;
        }
        case 17: {
            const int w = in.side();
            const int h = in.side();
            const quorvane::ColorFormat f = in.format();
            const quorvane::ColorFormat df = in.format();
            std::vector<quorvane::MonocularFeature>& features = images.features(in);
            // Depth, first and second images all share the w x h size, each in its own format.
            const std::uint8_t* depth = images.make(in, w, h, df);
            const std::uint8_t* image = images.make(in, w, h, f);
            const std::uint8_t* second = images.make(in, w, h, f);
            const double scale = in.number();
            vio.addStereoDepthFeaturesWithImages(
                t, w, h, features.data(), features.size(), depth, df, image, second, f, scale, in.tag());
            break;
        }
        case 18: {
            const int w = in.side();
            const int h = in.side();
            const int dw = in.side();
            const int dh = in.side();
            const quorvane::ColorFormat f = in.format();
            const quorvane::ColorFormat df = in.format();
            std::vector<quorvane::MonocularFeature>& features = images.features(in);
            // The depth buffer has its own size, independent of the image's.
            const std::uint8_t* depth = images.make(in, dw, dh, df);
            const double scale = in.number();
            const std::uint8_t* image = images.make(in, w, h, f);
            vio.addUnalignedStereoDepth(
                t, w, h, features.data(), features.size(), dw, dh, depth, df, scale, image, f, in.tag());
            break;
        }
        case 19: frameSet(vio, in, images); break;
        case 20: {
            // 0 to 3 ray-to-point matches. An empty list is passed on as is.
            std::vector<quorvane::CameraRayTo3DMatch> matches(in.take<std::uint8_t>() % 4);
            for (auto& m : matches) {
                m.ray = in.vector();
                m.point = in.vector();
                m.variance = in.number();
            }
            vio.addFrameCameraRaysTo3D(t, matches, in.tag());
            break;
        }
        // Reached only by opcode 21.
        default: {
            const int w = in.side();
            const int h = in.side();
            const quorvane::ColorFormat f = in.format();
            // Only the focal lengths and principal point come from the input. The other fields
            // keep their defaults.
            api::CameraParameters p;
            p.focalLengthX = in.number();
            p.focalLengthY = in.number();
            p.principalPointX = in.number();
            p.principalPointY = in.number();
            const std::uint8_t* image = images.make(in, w, h, f);
            vio.addMonoFrameWithParameters(t, p, w, h, image, f, in.tag());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    // Mode bits 1, 2 and 4 each add configuration keys. The base keeps odometry and output
    // delivery on this thread, so callbacks run inside the calls.
    const std::uint8_t mode = in.take<std::uint8_t>();
    std::string yaml = "vioThread: false\nasyncOutputs: false\n";
    if (mode & 1) yaml += "useStereo: false\n";
    if (mode & 2) yaml += "directFrameAssembly: true\n";
    if (mode & 4) yaml += "useVps: true\nuseLidar: true\n";
    std::unique_ptr<quorvane::Vio> vio;
    try {
        // The same calibration is used with every mode combination.
        vio = quorvane::Vio::builder().setConfigurationYAML(yaml).setCalibrationJSON(kCalibration).build();
    } catch (const std::exception&) {
        // A build failure is a finding, not a refusal.
        __builtin_trap();  // the fixed configuration must build
    }
    // Outside the try, so an engine of another type ends the run as a finding.
    auto& engine = dynamic_cast<api::InternalAPI&>(*vio);
    int outputs = 0;
    // Counts outputs and turns each one into JSON, so the serialiser sees every state the inputs
    // produce.
    engine.setOutputCallback([&outputs](std::shared_ptr<const quorvane::VioOutput> output) {
        outputs += output ? 1 : 0;
        if (output) output->asJson();
    });
    Images images;
    // At most 64 calls per input. A call begun with too few bytes left still completes with
    // zero-filled arguments.
    for (int calls = 0; calls < 64 && !in.done(); ++calls) {
        try {
            // A refusal is caught per call, and the same engine receives the next call, so later
            // calls run on whatever state a refused call left behind.
            call(engine, in, images);
        } catch (const std::exception&) {
            // A refusal: the engine goes on.
        }
    }
    return 0;
}
