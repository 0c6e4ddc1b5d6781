// The data.jsonl frame lines: {"frames":[camera entries],"number":n,
// "time":t}, one per camera-frame input, with a running frame-line number
// (0 for the first frame line, one more for each frame line of any kind),
// per-camera image numbers, and the FREAK descriptor files of frame sets.
//
// Every camera entry starts from a fresh copy of its template (the basic
// entry {"cameraInd":0} or the depth entry), so an entry holds only the keys
// its own line kind sets: nothing carries over from earlier lines or cameras.
// An entry whose image did not reach its video carries "missingBitmap" true.
//
// A FrameLineWriter lives on the recorder's writer thread; it is not locked.
#ifndef QUORVANE_RECORDER_FRAME_LINES_HPP
#define QUORVANE_RECORDER_FRAME_LINES_HPP

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvane/types.hpp"
#include "recorder/json_lines.hpp"
#include "recorder/recorder.hpp"
#include "util/optional.hpp"

namespace recorder {

using MonoFeatures = std::vector<quorvane::MonocularFeature>;

// A FREAK descriptor record as descriptor files store it (78 bytes, host
// byte order, layout "64BfffBB"): the 64 descriptor bytes, x, y and the third
// value (float32), the record's uint8 value and the low byte of its integer.
using DescriptorRecord = std::array<std::uint8_t, 78>;
DescriptorRecord descriptorRecord(const quorvane::FreakFeature& input);
// The records of a frame with extra data of type 7; empty for any other frame.
std::vector<DescriptorRecord> descriptorRecords(const quorvane::InputFrame& frame);

// What a line needs of one camera image beyond its index.
struct CameraImage {
    int width = 0;
    int height = 0;
    quorvane::ColorFormat colorFormat = quorvane::ColorFormat::NONE;
    bool recorded = false;  // the image went into its video
};

// The keys of a basic camera entry: "cameraInd"; "width" and "height" when
// positive; "colorFormat" when recorded; "missingBitmap" when not;
// "cameraParameters" when intrinsics are given with a positive focal length
// x or principal point x; "features" when `features` is given (for stereo
// features the entry's camera index chooses the first or second point).
void writeCameraEntry(
    Json& entry, int cameraInd, const CameraImage& image, const Intrinsics* intrinsics, const MonoFeatures* features);
Json featuresJson(const MonoFeatures& features);

struct MonoFrameLine {
    double t = 0.0;
    CameraImage image;
    util::Optional<Intrinsics> intrinsics;
    bool withFeatures = false;  // the feature form
    MonoFeatures features;
};

struct FeatureLine {  // monocular features, or stereo features as two lists
    double t = 0.0;
    int width = 0;
    int height = 0;
    bool stereo = false;
    std::array<MonoFeatures, 2> features;  // the second only for stereo
};

struct StereoFrameLine {
    double t = 0.0;
    std::array<CameraImage, 2> images;
    std::array<util::Optional<Intrinsics>, 2> intrinsics;
};

// A depth camera with features and up to two further images (camera indices
// `cameraInds`); with `depthSize`, the depth image of another size than the
// images (recordUnalignedStereoDepth: one further image, not aligned).
struct DepthCameraLine {
    double t = 0.0;
    int width = 0;
    int height = 0;
    util::Optional<std::array<int, 2>> depthSize;
    bool hasDepth = false;  // a depth image came
    quorvane::ColorFormat depthFormat = quorvane::ColorFormat::NONE;
    quorvane::ColorFormat colorFormat = quorvane::ColorFormat::NONE;
    double depthScale = 0.0;
    std::array<int, 3> cameraInds{};
    std::array<bool, 3> recorded{};
    MonoFeatures features;
};

struct RgbdLine {
    double t = 0.0;
    CameraImage color;  // "colorFormat" always written
    CameraImage depth;
    double depthScale = 0.0;
    bool aligned = false;
};

struct FrameSetLine {
    struct Frame {
        int width = 0;
        int height = 0;
        bool hasDepth = false;
        float depthScale = 0.0f;
        float exposureTimeSeconds = 0.0f;
        float gain = 0.0f;
        bool missing = false;
        MonoFeatures features;
        std::vector<DescriptorRecord> descriptors;
    };
    double t = 0.0;
    std::vector<Frame> frames;
};

class FrameLineWriter {
public:
    // Descriptor files go below `folder`.
    FrameLineWriter(const JsonLineTemplates& templates, std::string folder);

    Json monoFrame(const MonoFrameLine& line);
    Json features(const FeatureLine& line);
    Json stereoFrame(const StereoFrameLine& line);
    Json depthCamera(const DepthCameraLine& line);
    Json rgbd(const RgbdLine& line);
    // Writes the descriptor files freak<i+1>/<number as 8 digits>.bin first,
    // each whole or not at all; one that cannot be written throws
    // RecordingWriteError ("<file>: <system error>").
    Json frameSet(const FrameSetLine& line);

    int nextNumber() const { return number_; }

private:
    // A fresh frame line with "time" and "number"; the counter moves on.
    Json startLine(double t);
    // The camera's image number: 0 on its first use, then one more each time.
    int perCameraNumber(int cameraInd);
    Json frameSetEntry(const FrameSetLine& line, std::size_t i, int number);
    std::string writeDescriptorFile(std::size_t frameIndex, int number, const std::vector<DescriptorRecord>& records);

    const JsonLineTemplates& templates_;
    std::string folder_;
    int number_ = 0;
    std::map<int, int> perCamera_;
};

}  // namespace recorder

#endif
