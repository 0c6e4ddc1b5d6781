/*
 * Tests the replay filters that attach keypoint descriptors to frames samples. FilterFreakParser
 * reads fixed-size FREAK records from binary files of a recording. Without info.json it uses the
 * 96-byte layout and per-camera folders counted by frames samples with images. With info.json it
 * uses the layouts that file names, and each frame's descriptorPath. FilterFreakDetector replays
 * cached per-camera files. FilterOrbDetector runs the SLAM ORB detector on each camera's image and
 * must match the detector's own output exactly. Helpers build raw records, run a filter over
 * scripted samples, and compare fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "common/test_images.hpp"
#include "filter_samples.hpp"
#include "parameters/command_line_parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/freak_filters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/orb_detector_filter.hpp"
#include "slam/descriptors/descriptors.hpp"

namespace {

using odometry::FreakDescriptorFeature;
using odometry::InputFilter;
using odometry::InputSample;
using test::failureOf;
using test::framesSample;
using test::TempFolder;

// Record bytes: descriptor bytes 0, 1, 2, ... from `seed`, then the given
// float fields at their offsets and bytes at theirs.
std::string record(std::size_t size, int seed, std::vector<std::pair<std::size_t, float>> floats,
    std::vector<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
    // The record starts as size zero bytes. The first 64 bytes are seed, seed + 1, and so on. Each
    // float is copied as 4 raw bytes at its offset, and the single bytes are written last, so they
    // may overwrite a float.
    std::string r(size, '\0');
    for (int i = 0; i < 64; ++i) r[static_cast<std::size_t>(i)] = static_cast<char>(seed + i);
    for (const auto& f : floats) std::memcpy(&r[f.first], &f.second, 4);
    for (const auto& b : bytes) r[b.first] = static_cast<char>(b.second);
    return r;
}

void expectFeature(const FreakDescriptorFeature& f, int seed, float x, float y, float a3, float a4, float a5) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(f.descriptor[i], static_cast<std::uint8_t>(seed + i));
    EXPECT_EQ(f.x, x);
    EXPECT_EQ(f.y, y);
    EXPECT_EQ(f.a3, a3);
    EXPECT_EQ(f.a4, a4);
    EXPECT_EQ(f.a5, a5);
}

// Runs FilterFreakParser over the samples in the given recording folder and returns what comes
// out.
std::vector<InputSample> parse(const std::string& folder, std::vector<InputSample> in) {
    return test::runFilter(
        std::move(in), [&](std::shared_ptr<InputFilter> up) { return odometry::FilterFreakParser::build(up, folder); });
}

TEST(FilterFreakParser, WithoutInfoFileTheNthFramesSampleReadsFileNInTheWideLayout) {
    TempFolder folder;
    // Files are named by camera folder freakN for camera N - 1 and an 8-digit counter. The counter
    // counts frames samples that have images.
    test::writeFile(folder / "freak1/00000000.bin",
        record(96, 1, {{64, 1.5f}, {68, 2.5f}, {72, 3.5f}, {76, 4.5f}}) + record(96, 9, {{64, 7}, {68, 8}}) + "short");
    test::writeFile(folder / "freak2/00000001.bin", record(96, 3, {{64, 5}, {68, 6}}));
    InputSample noImages = framesSample(0.5, 1, 0);
    noImages.images.reset();
    // Neither the sample without images nor the gyro sample advances the counter. So the fourth
    // sample is frames sample 1 and reads freak2/00000001.bin for camera 1.
    const auto out =
        parse(folder.path(), {framesSample(0, 0, 0), noImages, test::gyroSample(0.6), framesSample(1, 2, 0)});
    ASSERT_EQ(out[0].frames->at(0).freakFeatures.size(), 2u) << "the partial record at the end is ignored";
    expectFeature(out[0].frames->at(0).freakFeatures[0], 1, 1.5f, 2.5f, 3.5f, 4.5f, -1.0f);
    // The floats at offsets 72 and 76 are zero, so a3 and a4 read 0. a5 comes out -1 in this
    // layout.
    expectFeature(out[0].frames->at(0).freakFeatures[1], 9, 7, 8, 0, 0, -1.0f);
    EXPECT_TRUE(out[0].frames->at(1).freakFeatures.empty()) << "no file";
    EXPECT_TRUE(out[1].frames->at(1).freakFeatures.empty()) << "without images: not counted, not read";
    ASSERT_EQ(out[3].frames->at(1).freakFeatures.size(), 1u) << "the second frames sample with images reads file 1";
    expectFeature(out[3].frames->at(1).freakFeatures[0], 3, 5, 6, 0, 0, -1.0f);
}

TEST(FilterFreakParser, TheInfoFileNamesTheLayoutAndTheEntriesTheirFiles) {
    TempFolder folder;
    test::writeFile(folder / "info.json",
        R"({"other": 1, "data": [{"name": "freak2/", "binary layout": "64Bfffffii"}, )"
        R"({"name": "freak1/", "binary layout": "64BfffBB"}]})");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 200 bytes: two 78-byte records, the second with a NaN x, and 44 bytes more.
    test::writeFile(folder / "freak1/00000005.bin",
        record(78, 2, {{64, 1}, {68, 2}, {72, 3}}, {{76, 99}, {77, 200}}) + record(78, 4, {{64, nan}, {68, 2}}) +
            std::string(44, 'x'));
    test::writeFile(folder / "freak1/00000000.bin", record(78, 5, {{64, 1}, {68, 2}}));
    InputSample s = framesSample(0, 0, 0);
    s.frames->at(1).descriptorPath = "freak1/00000005.bin";
    std::vector<InputSample> out;
    const std::string warnings = test::stderrOf([&] { out = parse(folder.path(), {s}); });
    EXPECT_EQ(warnings, "Quorvane WARN: Non-finite point coordinates: [nan, 2.000000].\n");
    // freak1/00000000.bin exists, but a frame without descriptorPath reads nothing under an info
    // file.
    EXPECT_TRUE(out[0].frames->at(0).freakFeatures.empty()) << "no descriptorPath: no keypoints, no counter file";
    ASSERT_EQ(out[0].frames->at(1).freakFeatures.size(), 1u);
    // a3 comes from the float at 72, and a4 from the byte at 77 (200), not the byte at 76.
    expectFeature(out[0].frames->at(1).freakFeatures[0], 2, 1, 2, 3, 200, -1);
}

TEST(FilterFreakParser, InfoFilesItCannotUseFailConstruction) {
    // Which info files fail construction and with what message. A layout string the parser does
    // not know fails with map::at's out_of_range. Text that does not parse, or a top level that is
    // not an object, is handled like having no info file. An entry without a layout, for a folder
    // no frame uses, passes.
    const struct {
        const char* info;
        const char* failure;
    } cases[] = {
        {R"({"data": [{"name": "freak1/", "binary layout": "64Bfff"}]})", "out_of_range: map::at"},
        {R"({"data": [{"name": "freak1/"}]})",
            "runtime_error: Quorvane error: info.json: \"freak1/\" has no text \"binary layout\""},
        {R"({"data": [{"name": "freak1/", "binary layout": 1}]})",
            "runtime_error: Quorvane error: info.json: \"freak1/\" has no text \"binary layout\""},
        {R"({"data": [3]})", "runtime_error: Quorvane error: info.json: an element of \"data\" is not an object"},
        {R"({"data": {}})", "runtime_error: Quorvane error: info.json: \"data\" is not an array"},
        {R"({"data": [{"name": "freak2/"}]})", "<no error>"},
        {R"({"data": )", "<no error>"},  // does not parse: as no file
        {R"([1, 2])", "<no error>"},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        test::writeFile(folder / "info.json", c.info);
        EXPECT_EQ(failureOf([&] { odometry::FilterFreakParser::build(nullptr, folder.path()); }), c.failure) << c.info;
    }
}

// A relative path that climbs out and an absolute path outside the folder both give no features.
// The relative one is named in a warning.
TEST(FilterFreakParser, DescriptorPathsStayInsideTheRecording) {
    TempFolder outer;
    test::writeFile(outer / "secret.bin", record(78, 1, {{64, 1}, {68, 2}}));
    test::writeFile(outer / "rec/info.json", R"({"data": [{"name": "freak1/", "binary layout": "64BfffBB"}]})");
    InputSample s = framesSample(0, 0, 0);
    s.frames->at(0).descriptorPath = "../secret.bin";
    s.frames->at(1).descriptorPath = outer / "secret.bin";
    std::vector<InputSample> out;
    const std::string warnings = test::stderrOf([&] { out = parse(outer / "rec", {s}); });
    EXPECT_TRUE(out[0].frames->at(0).freakFeatures.empty());
    EXPECT_TRUE(out[0].frames->at(1).freakFeatures.empty());
    EXPECT_NE(
        warnings.find("descriptorPath `../secret.bin` leaves the recording folder (not read)."), std::string::npos);
}

// Adds an empty image to every camera of a frames sample, as the image
// reading does for cameras without video.
class AttachImages : public InputFilter {
public:
    explicit AttachImages(std::shared_ptr<InputFilter> upstream) : upstream_(std::move(upstream)) {}
    // Frames samples get an images map with a null bitmap for each camera index. This marks them
    // as having images, which the parser needs in order to count them and read their files.
    bool next(InputSample& s) override {
        if (!upstream_->next(s)) return false;
        if (!s.frames) return true;
        s.images = std::map<int, std::shared_ptr<util::Bitmap>>{};
        for (std::size_t i = 0; i < s.frames->size(); ++i) (*s.images)[static_cast<int>(i)] = nullptr;
        return true;
    }

private:
    std::shared_ptr<InputFilter> upstream_;
};

// Records three frame sets through a raw Recorder, with k + 1 descriptors on camera k % 2. It then
// replays the folder through InputJSONL, AttachImages and the parser.
TEST(FilterFreakParser, ReadsBackTheDescriptorFilesOfARecording) {
    TempFolder folder;
    {
        odometry::Parameters parameters;
        parameters.odometry.rawRecording = true;
        const auto recorder = recorder::Recorder::build(folder.path(), parameters);
        const std::vector<std::uint8_t> image(8 * 4, 6);
        for (int k = 0; k < 3; ++k) {
            std::vector<quorvane::FreakFeature> records(static_cast<std::size_t>(k + 1));
            for (std::size_t r = 0; r < records.size(); ++r) {
                quorvane::FreakFeature& f = records[r];
                for (int i = 0; i < 64; ++i) f.descriptor[i] = static_cast<std::uint8_t>(10 * k + i + r);
                f.x = 1.25f * float(r + 1);
                f.y = 2.5f + float(k);
                f.response = 0.75f;
                f.padding[0] = 3;
                // 256 * 7 + r + 40 has low byte r + 40, and that is the value read back as a4.
                f.id = 256 * 7 + int(r) + 40;  // the files keep its low byte
            }
            const quorvane::FreakFeatureList list{records.data(), records.size()};
            std::vector<quorvane::InputFrame> frames(2);
            for (quorvane::InputFrame& frame : frames) {
                frame.data = image.data();
                frame.width = 8, frame.height = 4;
                frame.colorFormat = quorvane::ColorFormat::GRAY;
                frame.depthScale = 1.0f;
            }
            frames[k % 2].extraData = &list;  // camera 0 in sets 0 and 2, camera 1 in set 1
            frames[k % 2].extraDataType = 7;
            quorvane::InputFrameSet set;
            set.frames = frames.data();
            set.frameCount = 2;
            set.time = 1.0 + 0.05 * k;
            recorder->recordFrameSet(set, 20);
        }
    }
    EXPECT_TRUE(test::exists(folder / "freak1/00000000.bin"));
    EXPECT_TRUE(test::exists(folder / "freak2/00000001.bin"));
    EXPECT_TRUE(test::exists(folder / "freak1/00000002.bin"));
    // The recorder writes no info.json, so the parser reads these files in its layout for
    // recordings without one.
    EXPECT_FALSE(test::exists(folder / "info.json"));

    CommandLineParameters parameters(0, nullptr, true);
    std::shared_ptr<InputFilter> head = odometry::InputJSONL::build(folder.path(), parameters, false);
    head = std::make_shared<AttachImages>(head);
    head = odometry::FilterFreakParser::build(head, folder.path());
    std::vector<const InputSample::Frame*> entries;
    const std::vector<InputSample> out = test::drain(*head);
    for (const InputSample& s : out) {
        if (s.frames) entries.push_back(&s.frames->at(0)), entries.push_back(&s.frames->at(1));
    }
    ASSERT_EQ(entries.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        // entries holds two frames per sample. Index 2k + k % 2 picks the camera that had
        // descriptors: for k = 1 that is entries[3], camera 1 of the second set.
        const InputSample::Frame& with = *entries[2 * k + k % 2];
        const InputSample::Frame& without = *entries[2 * k + 1 - k % 2];
        EXPECT_TRUE(without.freakFeatures.empty()) << k;
        ASSERT_EQ(with.freakFeatures.size(), std::size_t(k + 1)) << k;
        for (std::size_t r = 0; r < with.freakFeatures.size(); ++r) {
            const FreakDescriptorFeature& f = with.freakFeatures[r];
            for (int i = 0; i < 64; ++i) EXPECT_EQ(f.descriptor[i], static_cast<std::uint8_t>(10 * k + i + r));
            EXPECT_EQ(f.x, 1.25f * float(r + 1));
            EXPECT_EQ(f.y, 2.5f + float(k));
            EXPECT_EQ(f.a3, 0.75f);
            EXPECT_EQ(f.a4, float(r + 40)) << "the low byte of the id";
            EXPECT_EQ(f.a5, -1.0f);
        }
    }
}

TEST(FilterFreakDetector, ReplaysCachedDetectionsAndHasNoDetectorOfItsOwn) {
    TempFolder folder;
    // One 84-byte record. x, y and a3 come from offsets 64, 68 and 72, and a5 from offset 80. a4
    // is -1 and not the float 9 stored at offset 76.
    test::writeFile(folder / "freak-bin1/00000000.bin", record(84, 7, {{64, 1}, {68, 2}, {72, 3}, {76, 9}, {80, 5}}));
    test::writeFile(folder / "freak-bin2/00000000.bin", "");
    InputSample one = framesSample(0, 0, 0);
    InputSample gyro = test::gyroSample(0.1);
    const odometry::ParametersTracker tracker;
    auto source = std::make_shared<test::ScriptedSource>(std::vector<InputSample>{one, gyro, one});
    const auto filter = odometry::FilterFreakDetector::build(source, folder.path(), tracker);
    InputSample s;
    ASSERT_TRUE(filter->next(s));
    ASSERT_EQ(s.frames->at(0).freakFeatures.size(), 1u);
    expectFeature(s.frames->at(0).freakFeatures[0], 7, 1, 2, 3, -1, 5);
    EXPECT_TRUE(s.frames->at(1).freakFeatures.empty());
    ASSERT_TRUE(filter->next(s));
    // The second frames sample has counter 1, and there is no 00000001.bin for it. Without a
    // cached file the filter throws, because it has no detector of its own. The gyro sample in
    // between passes without a file.
    EXPECT_EQ(
        failureOf([&] { filter->next(s); }), "runtime_error: Quorvane error: Built without FREAK detector support.")
        << "no file 00000001.bin";
}

// The ORB filter over one frames sample whose cameras show `images`.
std::vector<InputSample::Frame> detectOrb(
    const odometry::Parameters& parameters, const std::vector<std::vector<cv::Mat>>& samples) {
    // Builds one frames sample per list, with one camera per image. An empty Mat becomes a null
    // bitmap. All frames of all samples are returned in order.
    std::vector<InputSample> in;
    for (const std::vector<cv::Mat>& images : samples) {
        InputSample s = framesSample(0.1 * double(in.size()), int(in.size()), 0, int(images.size()));
        for (std::size_t c = 0; c < images.size(); ++c) {
            (*s.images)[int(c)] = images[c].empty() ? nullptr : test::bitmapOfMat(images[c]);
        }
        in.push_back(s);
    }
    std::vector<InputSample::Frame> entries;
    for (const InputSample& s : test::runFilter(
             in, [&](std::shared_ptr<InputFilter> up) { return odometry::FilterOrbDetector::build(up, parameters); })) {
        for (const InputSample::Frame& f : *s.frames) entries.push_back(f);
    }
    return entries;
}

// The records the SLAM's own detector gives for a grey image.
std::vector<tracker::OrbDescriptorFeature> reference(const odometry::Parameters& parameters, const cv::Mat& grey) {
    // Runs the SLAM detector directly. Each keypoint becomes one record per descriptor, with that
    // descriptor's level as octave and its angle.
    const auto family = slam::Descriptors::build(parameters);
    const auto detector =
        family->createDetector(grey.cols, grey.rows, parameters.slam.slamKeyPointCount, 0, parameters);
    slam::KeyPointDescriptors found;
    detector->detect(grey, found, nullptr);
    std::vector<tracker::OrbDescriptorFeature> out;
    for (std::uint64_t k = 0; k < found.size(); ++k) {
        for (const slam::DescriptorRef d : found.descriptorsOf(k)) {
            tracker::OrbDescriptorFeature f;
            f.x = found.keyPoint(k).x;
            f.y = found.keyPoint(k).y;
            std::memcpy(f.descriptor, d.bytes, 32);
            f.octave = d.level;
            f.angle = d.angle;
            out.push_back(f);
        }
    }
    return out;
}

void expectSameRecords(const std::vector<tracker::OrbDescriptorFeature>& got,
    const std::vector<tracker::OrbDescriptorFeature>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // Compares whole records byte by byte, so every field, floats included, must match
        // exactly.
        EXPECT_EQ(std::memcmp(&got[k], &want[k], sizeof(got[k])), 0) << where << " record " << k;
    }
}

TEST(FilterOrbDetector, DetectsOnTheGreyVersionOfEachCameraAndEverySize) {
    odometry::Parameters parameters;
    parameters.slam.slamKeyPointCount = 300;
    parameters.slam.orbMergeRadius = 3;  // keypoints found on several levels keep a descriptor per level
    const cv::Mat grey = test::texture(320, 240, 3);
    cv::Mat bgra, bgr;
    cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
    // Reshaped to one row per pixel, column 3 is a view of the alpha channel. randu therefore
    // fills the alpha values in place.
    cv::Mat alpha = bgra.reshape(1, bgra.rows * bgra.cols).col(3);
    cv::randu(alpha, 0, 255);  // alpha plays no part
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    const cv::Mat small = test::texture(200, 150, 5);
    const cv::Mat depth(240, 320, CV_16UC1, cv::Scalar(1000));
    const std::vector<tracker::OrbDescriptorFeature> want = reference(parameters, grey);
    ASSERT_GT(want.size(), 100u);
    std::uint64_t keyPoints = 0;
    for (std::size_t k = 0; k < want.size(); ++k)
        keyPoints += k == 0 || want[k].x != want[k - 1].x || want[k].y != want[k - 1].y;
    EXPECT_LT(keyPoints, want.size()) << "some keypoints carry several descriptors";

    // Three samples of three cameras give 9 entries in order. BGRA, grey and BGR of the same scene
    // must all give the grey reference. A different size must give its own reference, on first use
    // and again. A null image and a 16-bit depth image give no records.
    const auto entries = detectOrb(parameters, {{bgra, grey, small}, {small, bgr, cv::Mat()}, {depth, grey, grey}});
    ASSERT_EQ(entries.size(), 9u);
    expectSameRecords(entries[0].orbFeatures, want, "4 channels");
    expectSameRecords(entries[1].orbFeatures, want, "grey");
    expectSameRecords(entries[2].orbFeatures, reference(parameters, small), "another size");
    expectSameRecords(entries[3].orbFeatures, reference(parameters, small), "that size again");
    expectSameRecords(entries[4].orbFeatures, want, "3 channels, back to the first size");
    EXPECT_TRUE(entries[5].orbFeatures.empty()) << "no image";
    EXPECT_TRUE(entries[6].orbFeatures.empty()) << "16-bit depth";
    expectSameRecords(entries[7].orbFeatures, want, "grey");
}

TEST(FilterOrbDetector, NeedsAnImageEntryPerCameraAndOrbDescriptors) {
    odometry::Parameters parameters;
    InputSample s = framesSample(0, 0, 0, 2);
    // Camera 1 has no entry in the images map, so the filter's lookup fails with map::at when it
    // runs.
    s.images->erase(1);
    auto source = std::make_shared<test::ScriptedSource>(std::vector<InputSample>{s});
    const auto filter = odometry::FilterOrbDetector::build(source, parameters);
    InputSample got;
    EXPECT_EQ(failureOf([&] { filter->next(got); }), "out_of_range: map::at");

    // Descriptor type 2 is refused when the filter is built. Type 8 fails with the ONNX message.
    parameters.slam.slamDescriptorType = 2;
    EXPECT_EQ(failureOf([&] { odometry::FilterOrbDetector::build(nullptr, parameters); }),
        "invalid_argument: slamDescriptorType: ORB detection for replayed frames needs ORB descriptors");
    parameters.slam.slamDescriptorType = 8;
    EXPECT_EQ(failureOf([&] { odometry::FilterOrbDetector::build(nullptr, parameters); }),
        "runtime_error: Quorvane error: ONNX descriptors are not supported in this build.");
}

}  // namespace
