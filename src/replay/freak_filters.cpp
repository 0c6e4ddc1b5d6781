/*
 * Attaches FREAK keypoints to the frame entries of frames samples after the upstream filter has
 * produced them, by reading fixed-size binary records from files in the recording folder. The
 * parser decides at construction, from info.json, whether files come from each entry's
 * descriptorPath or from a per-camera counter, and in which record layout. The detector always
 * uses the counter and the cached 84-byte layout. Both count the frames samples carrying images
 * and use that count to pick the n-th file, so they must see every sample in order.
 */
#include "replay/freak_filters.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace odometry {
namespace {

// File records are little-endian, as the host: fields are copied byte for byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "descriptor files are read on little-endian hosts");

constexpr int kLayoutFloats = 0;  // "64Bfffffii"
constexpr int kLayoutBytes = 1;   // "64BfffBB"
// Size of one record in the detector's cached freak-bin files, decoded by cachedFeature.
constexpr std::size_t kCachedRecordBytes = 84;

// memcpy reads the float at any byte offset of the buffer without relying on alignment.
float floatAt(const std::uint8_t* record, std::size_t offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// Any value other than kLayoutFloats is treated as the 78-byte layout.
std::size_t recordBytes(int layout) { return layout == kLayoutFloats ? 96 : 78; }

// Both layouts share the first 76 bytes: 64 descriptor bytes, then floats at 64, 68 and 72. The
// float layout takes a4 from the float at 76; the byte layout skips byte 76 and converts byte 77,
// so a byte of 200 becomes 200.0f. a5 is set to -1 for every record.
FreakDescriptorFeature recordedFeature(const std::uint8_t* record, int layout) {
    FreakDescriptorFeature f;
    std::memcpy(f.descriptor, record, sizeof(f.descriptor));
    f.x = floatAt(record, 64);
    f.y = floatAt(record, 68);
    f.a3 = floatAt(record, 72);
    f.a4 = layout == kLayoutFloats ? floatAt(record, 76) : static_cast<float>(record[77]);
    f.a5 = -1.0f;
    return f;
}

// Same first 76 bytes as recordedFeature; bytes 76 to 79 are not read, a5 comes from the float at
// 80 and a4 is set to -1.
FreakDescriptorFeature cachedFeature(const std::uint8_t* record) {
    FreakDescriptorFeature f;
    std::memcpy(f.descriptor, record, sizeof(f.descriptor));
    f.x = floatAt(record, 64);
    f.y = floatAt(record, 68);
    f.a3 = floatAt(record, 72);
    f.a4 = -1.0f;
    f.a5 = floatAt(record, 80);
    return f;
}

// Calls `use` with every whole record of the file, in order.
template <typename Use>
bool readRecords(const std::string& path, std::size_t size, Use use) {
    // A file that cannot be opened returns false without calling `use`; an opened but empty file
    // returns true with no calls.
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // One buffer is reused for every record, so `use` must copy what it needs. The loop ends at
    // the first short read: a 200-byte file in the 96-byte layout gives two records and drops the
    // last 8 bytes.
    std::vector<std::uint8_t> record(size);
    while (file.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(size))) use(record.data());
    return true;
}

// Cameras are numbered from 1 in folder names: camera 0, number 5, prefix "freak" gives
// <folder>/freak1/00000005.bin.
std::string cameraFile(const std::string& folder, const char* prefix, std::size_t camera, std::uint64_t number) {
    return util::format(
        "%s/%s%zu/%08llu.bin", folder.c_str(), prefix, camera + 1, static_cast<unsigned long long>(number));
}

// A relative path that stays inside the folder it is relative to.
bool staysInside(const std::string& path) {
    // Whole path components are compared: "a/../b" and "/a" are refused, "a/..b" is accepted, and
    // an empty path is refused.
    if (path.empty() || path.front() == '/') return false;
    for (const std::string& part : util::splitString(path, '/')) {
        if (part == "..") return false;
    }
    return true;
}

class FilterFreakParserImpl : public FilterFreakParser {
public:
    FilterFreakParserImpl(std::shared_ptr<InputFilter> upstream, const std::string& folder)
        : upstream_(std::move(upstream)), folder_(folder) {
        // Runs before the first sample, so layout and naming are fixed up front and a malformed
        // info.json throws from the constructor.
        readInfo();
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        // Samples lacking frames or images pass unchanged and do not advance framesCounted_, so
        // file numbers count only samples carrying both.
        if (!sample.frames || !sample.images) return true;
        // Each entry's position is its camera index, whether or not that camera has an image in
        // this sample.
        for (std::size_t i = 0; i < sample.frames->size(); ++i) parseEntry((*sample.frames)[i], i);
        ++framesCounted_;
        return true;
    }

private:
    void readInfo() {
        const std::string path = folder_ + "/info.json";
        if (!util::fileExists(path)) return;
        // Parsed without exceptions: invalid JSON yields a discarded value, which is not an
        // object, so the file is ignored and counter naming stays on.
        const nlohmann::json info = nlohmann::json::parse(util::readFile(path), nullptr, false);
        if (!info.is_object() || !info.contains("data")) return;
        const nlohmann::json& data = info["data"];
        if (!data.is_array()) util::throwError("info.json: \"data\" is not an array");
        for (const nlohmann::json& element : data) {
            if (!element.is_object()) util::throwError("info.json: an element of \"data\" is not an object");
            const auto name = element.find("name");
            // A "name" that is not the text "freak1/", including a non-string one, moves on; only
            // the first matching element is used.
            if (name == element.end() || *name != "freak1/") continue;
            const auto layout = element.find("binary layout");
            if (layout == element.end() || !layout->is_string()) {
                util::throwError("info.json: \"freak1/\" has no text \"binary layout\"");
            }
            // at() throws std::out_of_range for a layout name not in the table.
            layout_ = freakBinaryLayouts().at(layout->get<std::string>());
            // From here on files are found only through descriptorPath; entries without one get no
            // keypoints.
            counterNaming_ = false;
            return;
        }
    }

    // The cleared list stays empty on every early return and when the file cannot be opened, as
    // readRecords' result is not checked here.
    void parseEntry(InputSample::Frame& entry, std::size_t camera) {
        entry.freakFeatures.clear();
        std::string path;
        int layout = layout_;
        // Four cases: counter naming without a path reads freak<camera+1>/<framesCounted_>.bin in
        // layout_; info.json naming without a path reads nothing; a path leaving the folder reads
        // nothing; any other path is read relative to the folder.
        if (counterNaming_ && entry.descriptorPath.empty()) {
            path = cameraFile(folder_, "freak", camera, framesCounted_);
        } else if (entry.descriptorPath.empty()) {
            return;
        } else if (!staysInside(entry.descriptorPath)) {
            if (outsideWarnings_.shouldPrint()) {
                util::warnf(
                    "descriptorPath `%s` leaves the recording folder (not read).", entry.descriptorPath.c_str());
            }
            return;
        } else {
            path = folder_ + "/" + entry.descriptorPath;
            // Without info.json, layout_ is still the float layout, so a named file is switched to
            // the byte layout here.
            if (counterNaming_) layout = kLayoutBytes;  // the recorder's files
        }
        readRecords(path, recordBytes(layout), [&](const std::uint8_t* record) {
            const FreakDescriptorFeature f = recordedFeature(record, layout);
            // Each non-finite record warns separately, without throttling, and is dropped while
            // the rest of the file is still read.
            if (!std::isfinite(f.x) || !std::isfinite(f.y)) {
                util::warnf("Non-finite point coordinates: [%f, %f].", f.x, f.y);
                return;
            }
            entry.freakFeatures.push_back(f);
        });
    }

    std::shared_ptr<InputFilter> upstream_;
    std::string folder_;
    std::uint64_t framesCounted_ = 0;
    int layout_ = kLayoutFloats;
    bool counterNaming_ = true;
    util::WarningThrottle outsideWarnings_;
};

class FilterFreakDetectorImpl : public FilterFreakDetector {
public:
    FilterFreakDetectorImpl(std::shared_ptr<InputFilter> upstream, const std::string& folder)
        : upstream_(std::move(upstream)), folder_(folder) {}

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        for (std::size_t i = 0; i < sample.frames->size(); ++i) {
            // Unlike the parser, cameras without an image are skipped entirely, so their entries'
            // keypoints are left as they arrived.
            if (sample.images->count(static_cast<int>(i)) == 0) continue;
            InputSample::Frame& entry = (*sample.frames)[i];
            entry.freakFeatures.clear();
            // The counter advances once per sample: cameras 0 and 1 of the third counted sample
            // read freak-bin1/00000002.bin and freak-bin2/00000002.bin.
            const bool opened = readRecords(cameraFile(folder_, "freak-bin", i, framesCounted_), kCachedRecordBytes,
                [&](const std::uint8_t* record) { entry.freakFeatures.push_back(cachedFeature(record)); });
            // A cached file that cannot be opened throws, since no detector runs here to produce
            // the keypoints instead.
            if (!opened) util::throwError("Built without FREAK detector support.");
        }
        ++framesCounted_;
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
    std::string folder_;
    std::uint64_t framesCounted_ = 0;
};

}  // namespace

// Function-local static, built once on the first call and shared by every caller.
const std::map<std::string, int>& freakBinaryLayouts() {
    static const std::map<std::string, int> layouts = {{"64Bfffffii", kLayoutFloats}, {"64BfffBB", kLayoutBytes}};
    return layouts;
}

std::unique_ptr<InputFilter> FilterFreakParser::build(
    std::shared_ptr<InputFilter> upstream, const std::string& folder) {
    return std::make_unique<FilterFreakParserImpl>(std::move(upstream), folder);
}

std::unique_ptr<InputFilter> FilterFreakDetector::build(
    std::shared_ptr<InputFilter> upstream, const std::string& folder, const ParametersTracker&) {
    return std::make_unique<FilterFreakDetectorImpl>(std::move(upstream), folder);
}

}  // namespace odometry
