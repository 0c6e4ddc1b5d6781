/*
 * Builds the JSON frame lines that describe each camera input, and the binary descriptor files of
 * frame sets. The free functions turn one camera image, its intrinsics and its features into an
 * entry. FrameLineWriter keeps the running line number, which startLine hands out and advances,
 * and the per-camera image numbers. Each line kind copies a template entry for every camera it
 * covers and appends it to the line's "frames" array. frameSet also writes its descriptor files
 * before it returns the line, and it throws if they cannot be written.
 */
#include "recorder/frame_lines.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "recorder/color_format_names.hpp"
#include "recorder/recording_file.hpp"
#include "util/files.hpp"

namespace recorder {

namespace {

using quorvane::ColorFormat;

constexpr int kFreakExtraDataType = 7;
// These asserts pin the input layout that descriptorRecord copies from: 84 bytes, with the integer
// at offset 80 and outside the 77 bytes it copies.
static_assert(sizeof(quorvane::FreakFeature) == 84, "FREAK input records are 84 bytes");
static_assert(offsetof(quorvane::FreakFeature, id) == 80, "the FREAK record's integer is at offset 80");

// The colour format is mapped through frameLineColorFormat before it is named, so the name in the
// line may differ from the input format's own.
std::string formatName(ColorFormat colorFormat) { return colorFormatName(frameLineColorFormat(colorFormat)); }

// A zero or negative size leaves the key out, so a line does not claim a size it does not have.
void setSize(Json& entry, int width, int height) {
    if (width > 0) entry["width"] = width;
    if (height > 0) entry["height"] = height;
}

void setMissing(Json& entry, bool recorded) {
    if (!recorded) entry["missingBitmap"] = true;
}

// Lets callers pass an optional as the nullable pointer that writeCameraEntry expects: a null
// pointer when the optional is empty.
const Intrinsics* pointer(const util::Optional<Intrinsics>& intrinsics) { return intrinsics ? &*intrinsics : nullptr; }

}  // namespace

DescriptorRecord descriptorRecord(const quorvane::FreakFeature& input) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&input);
    DescriptorRecord record{};
    std::memcpy(record.data(), bytes, 77);  // descriptor, three floats and the uint8 value
    // Only the integer's low byte fits in the record: an id of 300 is stored as 44.
    record[77] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(input.id) & 0xffu);
    return record;
}

std::vector<DescriptorRecord> descriptorRecords(const quorvane::InputFrame& frame) {
    std::vector<DescriptorRecord> records;
    // Any other extra data type, missing extra data or a null record array gives no records rather
    // than an error.
    if (frame.extraData == nullptr || frame.extraDataType != kFreakExtraDataType) return records;
    const auto& list = *static_cast<const quorvane::FreakFeatureList*>(frame.extraData);
    if (list.records == nullptr) return records;
    records.reserve(list.count);
    for (std::size_t i = 0; i < list.count; ++i) records.push_back(descriptorRecord(list.records[i]));
    return records;
}

Json featuresJson(const MonoFeatures& features) {
    Json list = Json::array();
    for (const quorvane::MonocularFeature& f : features) {
        // Each feature becomes {"id":..,"point":[x,y]}, with the coordinates widened to double.
        list.push_back(Json{{"id", f.id}, {"point", Json::array({double(f.point.x), double(f.point.y)})}});
    }
    return list;
}

void writeCameraEntry(
    Json& entry, int cameraInd, const CameraImage& image, const Intrinsics* intrinsics, const MonoFeatures* features) {
    entry["cameraInd"] = cameraInd;
    setSize(entry, image.width, image.height);
    if (image.recorded) entry["colorFormat"] = formatName(image.colorFormat);
    setMissing(entry, image.recorded);
    // Intrinsics whose focal length x and principal point x are both zero or negative count as
    // unset and add no "cameraParameters".
    if (intrinsics != nullptr && (intrinsics->focalLengthX > 0.0 || intrinsics->principalPointX > 0.0)) {
        entry["cameraParameters"] =
            Json{{"focalLengthX", intrinsics->focalLengthX}, {"focalLengthY", intrinsics->focalLengthY},
                {"principalPointX", intrinsics->principalPointX}, {"principalPointY", intrinsics->principalPointY}};
    }
    if (features != nullptr) entry["features"] = featuresJson(*features);
}

FrameLineWriter::FrameLineWriter(const JsonLineTemplates& templates, std::string folder)
    : templates_(templates), folder_(std::move(folder)) {}

// The template is copied by value, so nothing set on one line reaches the next. Example: the first
// call returns number 0 and leaves the counter at 1.
Json FrameLineWriter::startLine(double t) {
    Json line = templates_.frameLine;
    line["time"] = t;
    line["number"] = number_++;
    return line;
}

int FrameLineWriter::perCameraNumber(int cameraInd) {
    auto it = perCamera_.find(cameraInd);
    // The first call for a camera stores and returns 0, and each later call returns one more: 0,
    // 1, 2 and so on.
    if (it == perCamera_.end()) return perCamera_[cameraInd] = 0;
    return ++it->second;
}

Json FrameLineWriter::monoFrame(const MonoFrameLine& line) {
    Json entry = templates_.basicEntry;
    // A mono line is always camera 0, and it gets no per-camera "number", unlike stereo and depth
    // lines.
    writeCameraEntry(entry, 0, line.image, pointer(line.intrinsics), line.withFeatures ? &line.features : nullptr);
    Json out = startLine(line.t);
    out["frames"].push_back(std::move(entry));
    return out;
}

Json FrameLineWriter::features(const FeatureLine& line) {
    Json out = startLine(line.t);
    // A feature line has no image, so each entry is written as not recorded: it carries
    // "missingBitmap" true and no "colorFormat".
    const int cameras = line.stereo ? 2 : 1;
    for (int c = 0; c < cameras; ++c) {
        Json entry = templates_.basicEntry;
        writeCameraEntry(
            entry, c, CameraImage{line.width, line.height, ColorFormat::NONE, false}, nullptr, &line.features[c]);
        out["frames"].push_back(std::move(entry));
    }
    return out;
}

Json FrameLineWriter::stereoFrame(const StereoFrameLine& line) {
    Json out = startLine(line.t);
    for (int c = 0; c < 2; ++c) {
        Json entry = templates_.basicEntry;
        writeCameraEntry(entry, c, line.images[c], pointer(line.intrinsics[c]), nullptr);
        // Each camera counts on its own, so the two entries of one line carry matching numbers
        // only if both cameras were counted equally before.
        entry["number"] = perCameraNumber(c);
        out["frames"].push_back(std::move(entry));
    }
    return out;
}

Json FrameLineWriter::depthCamera(const DepthCameraLine& line) {
    // The counter is read before startLine advances it, so the depth entry's "number" equals the
    // line's own "number".
    const int number = number_;
    Json out = startLine(line.t);
    Json depth = templates_.depthEntry;
    depth["cameraInd"] = line.cameraInds[0];
    depth["type"] = "depth";
    if (line.depthSize) {
        depth["depthWidth"] = (*line.depthSize)[0];
        depth["depthHeight"] = (*line.depthSize)[1];
    }
    depth["width"] = line.width;
    depth["height"] = line.height;
    depth["hasDepth"] = line.hasDepth;
    depth["colorFormat"] = line.hasDepth ? formatName(line.depthFormat) : std::string("none");
    setMissing(depth, line.recorded[0]);
    depth["depthScale"] = line.depthScale;
    // An unaligned depth image is one whose own size was given, so the depth size being present
    // decides alignment.
    depth["aligned"] = !line.depthSize;
    depth["features"] = featuresJson(line.features);
    depth["number"] = number;
    out["frames"].push_back(std::move(depth));
    // Without a colour format the line carries only the depth entry, and no per-camera numbers
    // advance.
    if (line.colorFormat == ColorFormat::NONE) return out;
    // The unaligned form has one further image, camera cameraInds[1], and the aligned form has
    // two, cameraInds[1] and cameraInds[2].
    const int further = line.depthSize ? 1 : 2;
    for (int k = 1; k <= further; ++k) {
        Json entry = templates_.basicEntry;
        writeCameraEntry(entry, line.cameraInds[k],
            CameraImage{line.width, line.height, line.colorFormat, line.recorded[k]}, nullptr, nullptr);
        entry["number"] = perCameraNumber(line.cameraInds[k]);
        out["frames"].push_back(std::move(entry));
    }
    return out;
}

Json FrameLineWriter::rgbd(const RgbdLine& line) {
    // As in depthCamera, the depth entry takes the line's number. The colour entry gets no
    // "number".
    const int number = number_;
    Json out = startLine(line.t);
    Json color = templates_.basicEntry;
    color["cameraInd"] = 0;
    color["width"] = line.color.width;
    color["height"] = line.color.height;
    color["colorFormat"] = formatName(line.color.colorFormat);
    setMissing(color, line.color.recorded);
    out["frames"].push_back(std::move(color));

    Json depth = templates_.depthEntry;
    depth["cameraInd"] = 1;
    depth["type"] = "depth";
    depth["width"] = line.depth.width;
    depth["height"] = line.depth.height;
    depth["hasDepth"] = true;
    depth["colorFormat"] = formatName(line.depth.colorFormat);
    depth["depthScale"] = line.depthScale;
    depth["aligned"] = line.aligned;
    depth["number"] = number;
    setMissing(depth, line.depth.recorded);
    out["frames"].push_back(std::move(depth));
    return out;
}

Json FrameLineWriter::frameSetEntry(const FrameSetLine& line, std::size_t i, int number) {
    const FrameSetLine::Frame& frame = line.frames[i];
    bool anyMissing = false;
    // If any frame of the set is missing, every entry gets "missingBitmap" with its own true or
    // false value. If none is missing, the key is left out everywhere.
    for (const FrameSetLine::Frame& f : line.frames) anyMissing = anyMissing || f.missing;
    Json entry = templates_.basicEntry;
    entry["cameraInd"] = static_cast<int>(i);
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    if (frame.hasDepth) entry["hasDepth"] = true;
    // A scale of exactly 1.0 is left out, and so are exposure and gain unless they are positive.
    if (frame.depthScale != 1.0f) entry["depthScale"] = double(frame.depthScale);
    if (anyMissing) entry["missingBitmap"] = frame.missing;
    if (frame.exposureTimeSeconds > 0.0f) entry["exposureTimeSeconds"] = double(frame.exposureTimeSeconds);
    if (frame.gain > 0.0f) entry["gain"] = double(frame.gain);
    if (!frame.features.empty()) entry["features"] = featuresJson(frame.features);
    // The file is written here, before the line exists, so a line never names a descriptor file
    // that failed to write.
    if (!frame.descriptors.empty()) entry["descriptorPath"] = writeDescriptorFile(i, number, frame.descriptors);
    return entry;
}

Json FrameLineWriter::frameSet(const FrameSetLine& line) {
    // Read before startLine, so the descriptor file names use this line's number.
    const int number = number_;
    Json out = startLine(line.t);
    for (std::size_t i = 0; i < line.frames.size(); ++i) out["frames"].push_back(frameSetEntry(line, i, number));
    return out;
}

std::string FrameLineWriter::writeDescriptorFile(
    std::size_t frameIndex, int number, const std::vector<DescriptorRecord>& records) {
    const std::string folderName = "freak" + std::to_string(frameIndex + 1);
    char fileName[32];
    // Example: frame index 0 and number 42 give the folder "freak1" and the file "00000042.bin".
    std::snprintf(fileName, sizeof(fileName), "%08d.bin", number);
    const std::string folder = folder_ + "/" + folderName;
    // An existing folder is reused. On failure, errno from the creation attempt goes into the
    // error text.
    if (!util::isDirectory(folder) && !util::createDirectories(folder)) {
        throw RecordingWriteError(systemError(folder, errno));
    }
    // The records are packed bytes: the file is their array as it lies in memory.
    static_assert(sizeof(DescriptorRecord) == 78, "descriptor records are packed");
    const std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(DescriptorRecord));
    // Whole or absent, never a file cut short that the line would name.
    const std::string failure = writeWholeFile(folder + "/" + fileName, bytes);
    if (!failure.empty()) throw RecordingWriteError(failure);
    // The returned path is relative to the writer's folder, for example "freak1/00000042.bin".
    return folderName + "/" + fileName;
}

}  // namespace recorder
