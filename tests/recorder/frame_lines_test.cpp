// Frame lines of every input kind, byte-exact: frame-line and per-camera
// numbers, "missingBitmap" with its dropped-frame line, fresh entries (no key
// of an earlier line carries over), frame-set rules and descriptor files.
// Videos are raw image files, so no ffmpeg is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_text.hpp"
#include "recorder/color_format_names.hpp"
#include "recorder/frame_lines.hpp"
#include "recorder/jsonl_fixture.hpp"

namespace {

using quorvane::ColorFormat;
using quorvane::InputFrame;
using quorvane::InputFrameSet;
using quorvane::MonocularFeature;

// Every image shares these bytes, so the tests check lines and files, not pixel content.
const std::vector<std::uint8_t> kPixels(64, 7);  // enough for every image of these tests
const std::uint8_t* const kImage = kPixels.data();

// Fields not set here keep InputFrame's own defaults. Tests set isDepth, exposure, gain, features
// or extraData on the returned copy.
InputFrame frame(int width, int height, ColorFormat format, const std::uint8_t* data = kImage) {
    InputFrame f;
    f.data = data;
    f.width = width;
    f.height = height;
    f.colorFormat = format;
    f.depthScale = 1.0f;
    return f;
}

// The set points into `frames`, so the vector must outlive the record call and must not be resized
// before it.
InputFrameSet frameSet(double t, const std::vector<InputFrame>& frames) {
    InputFrameSet set;
    set.frames = frames.data();
    set.frameCount = static_cast<int>(frames.size());
    set.time = t;
    return set;
}

// The frame-line "number" rises by one across mono, RGBD, frame-set and stereo calls (0 to 5). The
// "number" inside each stereo entry counts stereo calls only (0, 1, 2) and is the same for both
// cameras.
TEST(FrameLinesTest, FrameLineNumbersCountEveryKindAndStereoNumbersCountPerCamera) {
    test::Recording recording;
    recording->recordMonoFrame(1.0, 4, 2, kImage, nullptr, ColorFormat::GRAY, 30.0);
    recording->recordRGBDFrame(
        2.0, 4, 2, 2, 1, kImage, nullptr, ColorFormat::RGB, ColorFormat::GRAY16, 0.001, 30.0, true);
    const std::vector<InputFrame> frames{frame(4, 2, ColorFormat::GRAY)};
    // Frame-set entries carry no colorFormat key, unlike the mono and stereo entries.
    recording->recordFrameSet(frameSet(3.0, frames), 30.0);
    for (int i = 0; i < 3; ++i) {
        recording->recordStereoFrame(4.0 + i, 4, 2, kImage, kImage, nullptr, nullptr, ColorFormat::GRAY, 30.0);
    }
    // finishBody returns the data lines only; finish, used in the other file, returns the header
    // line first.
    const std::vector<std::string> lines = recording.finishBody();
    const std::vector<std::string> expected = {
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":4}],"number":0,"time":1.0})",
        // A null depth image: neither image is written and both count as recorded.
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"width":4},{"aligned":true,"cameraInd":1,)"
        R"("colorFormat":"gray16","depthScale":0.001,"features":[],"hasDepth":true,"height":1,"number":1,)"
        R"("type":"depth","width":2}],"number":1,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"width":4}],"number":2,"time":3.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":0,"width":4},)"
        R"({"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"width":4}],"number":3,"time":4.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":1,"width":4},)"
        R"({"cameraInd":1,"colorFormat":"gray","height":2,"number":1,"width":4}],"number":4,"time":5.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":2,"width":4},)"
        R"({"cameraInd":1,"colorFormat":"gray","height":2,"number":2,"width":4}],"number":5,"time":6.0})",
    };
    // Comparing whole lines pins key order, which is alphabetical in every object, and number
    // forms such as 1.0.
    EXPECT_EQ(lines, expected);
}

// A refused image writes a droppedFrame line with the same time before its frame line. The frame
// line keeps the intrinsics but marks missingBitmap, drops colorFormat and reports the refused
// size. A null image gives missingBitmap with no droppedFrame line.
TEST(FrameLinesTest, RefusedImageGivesDroppedFrameLineThenMissingBitmap) {
    test::Recording recording;
    // The fields appear as focalLengthX 100, focalLengthY 101, principalPointX 2, principalPointY
    // 1.5 in the line.
    const recorder::Intrinsics intrinsics{100.0, 101.0, 2.0, 1.5};
    recording->recordMonoFrame(1.0, 4, 2, kImage, &intrinsics, ColorFormat::GRAY, 30.0);
    // Another size than the stream's first image: refused.
    recording->recordMonoFrame(2.0, 2, 2, kImage, &intrinsics, ColorFormat::GRAY, 30.0);
    // The stream keeps its first size of 4x2, so this image is accepted again. Its frame-line
    // number is 2 because the refused frame still used number 1.
    recording->recordMonoFrame(3.0, 4, 2, kImage, nullptr, ColorFormat::GRAY, 30.0);
    // No image at all: not recorded, but nothing was refused.
    recording->recordMonoFrame(4.0, 4, 2, nullptr, nullptr, ColorFormat::GRAY, 30.0);
    // Only a left image: the right one counts as refused.
    recording->recordStereoFrame(5.0, 4, 2, kImage, nullptr, nullptr, nullptr, ColorFormat::GRAY, 30.0);
    // With both images null nothing was refused, so no droppedFrame line; the per-camera number
    // still advances to 1.
    recording->recordStereoFrame(6.0, 4, 2, nullptr, nullptr, nullptr, nullptr, ColorFormat::GRAY, 30.0);
    const std::vector<std::string> expected = {
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,)"
        R"("principalPointX":2.0,"principalPointY":1.5},"colorFormat":"gray","height":2,"width":4}],)"
        R"("number":0,"time":1.0})",
        R"({"droppedFrame":true,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,)"
        R"("principalPointX":2.0,"principalPointY":1.5},"height":2,"missingBitmap":true,"width":2}],)"
        R"("number":1,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":4}],"number":2,"time":3.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":true,"width":4}],"number":3,"time":4.0})",
        R"({"droppedFrame":true,"time":5.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"number":0,"width":4},)"
        R"({"cameraInd":1,"height":2,"missingBitmap":true,"number":0,"width":4}],"number":4,"time":5.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":true,"number":1,"width":4},)"
        R"({"cameraInd":1,"height":2,"missingBitmap":true,"number":1,"width":4}],"number":5,"time":6.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
}

// All-zero intrinsics write no cameraParameters. One nonzero field, principal point x = 3, is
// enough to write all four values, zeros included.
TEST(FrameLinesTest, IntrinsicsAndFormatNamesOfMonocularEntries) {
    test::Recording recording;
    const recorder::Intrinsics zero{};
    const recorder::Intrinsics principalOnly{0.0, 0.0, 3.0, 0.0};
    // Each feature is an id, which may be negative, and a float point. 0.1f widened to double
    // prints as 0.10000000149011612.
    const std::vector<MonocularFeature> features{{5, {1.5f, 0.1f}}, {-2, {0.0f, 3.0f}}};
    recording->recordMonoFrame(1.0, 4, 2, kImage, &zero, ColorFormat::RGBA, 30.0);
    recording->recordMonoFrame(
        2.0, 4, 2, features.data(), features.size(), kImage, &principalOnly, ColorFormat::RGBA, 30.0);
    // With a null image the entry has no colorFormat, and width 0 with height -1 write no size
    // keys.
    recording->recordMonoFrame(3.0, 0, -1, nullptr, 0, nullptr, nullptr, ColorFormat::RGBA, 30.0);
    const std::vector<std::string> expected = {
        // RGBA is named "rgb"; all-zero intrinsics write no cameraParameters.
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"width":4}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":0.0,"focalLengthY":0.0,)"
        R"("principalPointX":3.0,"principalPointY":0.0},"colorFormat":"rgb","features":[{"id":5,"point":)"
        R"([1.5,0.10000000149011612]},{"id":-2,"point":[0.0,3.0]}],"height":2,"width":4}],"number":1,"time":2.0})",
        // The feature form always writes "features"; sizes only when positive.
        R"({"frames":[{"cameraInd":0,"features":[],"missingBitmap":true}],"number":2,"time":3.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
}

// Feature-only calls have no image, so each entry is missingBitmap and carries no per-camera
// number.
TEST(FrameLinesTest, FeatureLines) {
    test::Recording recording;
    const std::vector<MonocularFeature> mono{{1, {2.0f, 3.0f}}};
    // Each stereo feature is an id with a left and a right point. The line gives camera 0 the left
    // points and camera 1 the right ones under the same ids.
    const std::vector<quorvane::StereoFeature> stereo{{7, {1.0f, 2.0f}, {0.5f, 2.0f}}, {8, {4.0f, 5.0f}, {3.0f, 5.0f}}};
    recording->recordMonoFeatures(1.0, 640, 480, mono.data(), mono.size());
    recording->recordStereoFeatures(2.0, 640, 480, stereo.data(), stereo.size());
    const std::vector<std::string> expected = {
        R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[2.0,3.0]}],"height":480,"missingBitmap":true,)"
        R"("width":640}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"features":[{"id":7,"point":[1.0,2.0]},{"id":8,"point":[4.0,5.0]}],)"
        R"("height":480,"missingBitmap":true,"width":640},{"cameraInd":1,"features":[{"id":7,"point":[0.5,2.0]},)"
        R"({"id":8,"point":[3.0,5.0]}],"height":480,"missingBitmap":true,"width":640}],"number":1,"time":2.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
}

// A depth call writes its depth entry at cameraInd 0 with type "depth", aligned, hasDepth,
// depthScale, features and a number equal to the frame-line number. Gray entries for further
// cameras follow it.
TEST(FrameLinesTest, DepthCameraLines) {
    test::Recording recording;
    const std::vector<MonocularFeature> features{{3, {1.0f, 1.0f}}};
    recording->recordDepthFeatures(1.0, 2, 2, features.data(), features.size(), kImage, ColorFormat::GRAY16, kImage,
        nullptr, ColorFormat::GRAY, 0.001, 30.0);
    // Without a depth image and without further images.
    recording->recordDepthFeatures(
        2.0, 2, 2, nullptr, 0, nullptr, ColorFormat::GRAY16, nullptr, nullptr, ColorFormat::NONE, 0.5, 30.0);
    // One call writes two frame lines with the same time 4.0: the first camera's depth entry at
    // cameraInd 0 (number 2) and the second's at cameraInd 3 (number 3). The second has no depth
    // image and zero features, so it shows hasDepth false and an empty list.
    recording->recordStereoDepthFeatures2(4.0, 2, 2, features.data(), nullptr, features.size(), 0, kImage, nullptr,
        ColorFormat::GRAY16, kImage, nullptr, nullptr, nullptr, ColorFormat::NONE, 1.0, 30.0);
    const std::vector<std::string> expected = {
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[{"id":3,)"
        R"("point":[1.0,1.0]}],"hasDepth":true,"height":2,"number":0,"type":"depth","width":2},{"cameraInd":1,)"
        R"("colorFormat":"gray","height":2,"number":0,"width":2},{"cameraInd":2,"colorFormat":"gray","height":2,)"
        R"("number":0,"width":2}],"number":0,"time":1.0})",
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":0.5,"features":[],)"
        R"("hasDepth":false,"height":2,"number":1,"type":"depth","width":2}],"number":1,"time":2.0})",
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":1.0,"features":[{"id":3,)"
        R"("point":[1.0,1.0]}],"hasDepth":true,"height":2,"number":2,"type":"depth","width":2}],"number":2,)"
        R"("time":4.0})",
        R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"none","depthScale":1.0,"features":[],)"
        R"("hasDepth":false,"height":2,"number":3,"type":"depth","width":2}],"number":3,"time":4.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);

    // A depth image of another size than the colour image.
    test::Recording unaligned;
    // Colour 4x2 and depth 2x2 differ, so the entry is aligned false and adds depthWidth and
    // depthHeight. width and height stay the colour size.
    unaligned->recordUnalignedStereoDepth(3.0, 4, 2, features.data(), features.size(), 2, 2, kImage,
        ColorFormat::GRAY16, 0.25, kImage, ColorFormat::GRAY, 30.0);
    // Without a colour image only the depth entry is written.
    unaligned->recordUnalignedStereoDepth(
        3.5, 4, 2, nullptr, 0, 2, 2, kImage, ColorFormat::GRAY16, 0.25, nullptr, ColorFormat::NONE, 30.0);
    const std::vector<std::string> expectedUnaligned = {
        R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,"depthScale":0.25,)"
        R"("depthWidth":2,"features":[{"id":3,"point":[1.0,1.0]}],"hasDepth":true,"height":2,"number":0,)"
        R"("type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":2,"number":0,"width":4}],)"
        R"("number":0,"time":3.0})",
        R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":2,"depthScale":0.25,)"
        R"("depthWidth":2,"features":[],"hasDepth":true,"height":2,"number":1,"type":"depth","width":4}],)"
        R"("number":1,"time":3.5})",
    };
    EXPECT_EQ(unaligned.finishBody(), expectedUnaligned);
}

// Each entry is built fresh from its own input, so keys such as exposure, gain, features,
// depthScale or cameraParameters appear only on the line whose input set them.
TEST(FrameLinesTest, FrameSetRulesWithFreshEntries) {
    test::Recording recording;
    const std::vector<MonocularFeature> features{{9, {1.0f, 2.0f}}};
    std::vector<InputFrame> first{frame(2, 2, ColorFormat::GRAY), frame(2, 2, ColorFormat::GRAY16)};
    first[1].isDepth = true;
    first[1].depthScale = 0.001f;
    // Float fields are widened: 0.01f prints as 0.009999999776482582 and 0.001f as
    // 0.0010000000474974513.
    first[0].exposureTimeSeconds = 0.01f;
    first[0].gain = 2.0f;
    first[0].features = features.data();
    first[0].featureCount = features.size();
    recording->recordFrameSet(frameSet(1.0, first), 30.0);
    // Plain frames after the first set: none of its keys carry over.
    const std::vector<InputFrame> plain{frame(2, 2, ColorFormat::GRAY), frame(2, 2, ColorFormat::GRAY16)};
    // second[1] keeps frame()'s depthScale of 1.0, and its entry has hasDepth but no depthScale
    // key.
    std::vector<InputFrame> second = plain;
    second[1].isDepth = true;
    recording->recordFrameSet(frameSet(2.0, second), 30.0);
    // Then a monocular frame without intrinsics after one with them.
    const recorder::Intrinsics intrinsics{100.0, 100.0, 1.0, 1.0};
    recording->recordMonoFrame(3.0, 2, 2, kImage, &intrinsics, ColorFormat::GRAY, 30.0);
    // After a line with intrinsics, this line has no cameraParameters.
    recording->recordMonoFrame(4.0, 2, 2, kImage, nullptr, ColorFormat::GRAY, 30.0);
    // A set of three whose second frame has no image: only that one is
    // missing, and no dropped-frame line is written.
    std::vector<InputFrame> three{
        frame(2, 2, ColorFormat::GRAY), frame(2, 2, ColorFormat::GRAY16, nullptr), frame(2, 2, ColorFormat::GRAY)};
    // Once one frame of a set lacks its image, every entry of that line carries missingBitmap,
    // false for those that have one. The first set here had all images and no such key.
    recording->recordFrameSet(frameSet(5.0, three), 30.0);
    const std::vector<std::string> expected = {
        R"({"frames":[{"cameraInd":0,"exposureTimeSeconds":0.009999999776482582,"features":[{"id":9,"point":)"
        R"([1.0,2.0]}],"gain":2.0,"height":2,"width":2},{"cameraInd":1,"depthScale":0.0010000000474974513,)"
        R"("hasDepth":true,"height":2,"width":2}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"width":2},{"cameraInd":1,"hasDepth":true,"height":2,"width":2}],)"
        R"("number":1,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":100.0,"focalLengthY":100.0,)"
        R"("principalPointX":1.0,"principalPointY":1.0},"colorFormat":"gray","height":2,"width":2}],)"
        R"("number":2,"time":3.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":2}],"number":3,"time":4.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":false,"width":2},{"cameraInd":1,"height":2,)"
        R"("missingBitmap":true,"width":2},{"cameraInd":2,"height":2,"missingBitmap":false,"width":2}],)"
        R"("number":4,"time":5.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
    // Video files are named by camera: data.bin for camera 0, then the index plus one, so camera 2
    // writes data3.bin.
    EXPECT_TRUE(test::exists(recording.folder() / "data.bin"));
    EXPECT_TRUE(test::exists(recording.folder() / "data3.bin"));
}

// Each H264 frame with dataSize zero prints a warning and writes its own droppedFrame line, both
// before the frame line. Its entry becomes missingBitmap while the gray frame between them is
// kept.
TEST(FrameLinesTest, EncodedFramesWithoutDataSizeAreDroppedOnePerFrame) {
    test::Recording recording;
    std::vector<InputFrame> frames{
        frame(2, 2, ColorFormat::H264), frame(2, 2, ColorFormat::GRAY), frame(2, 2, ColorFormat::H264)};
    testing::internal::CaptureStderr();
    recording->recordFrameSet(frameSet(1.5, frames), 30.0);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string warning = "Quorvane WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n";
    EXPECT_EQ(errors, warning + warning);
    const std::vector<std::string> expected = {
        R"({"droppedFrame":true,"time":1.5})",
        R"({"droppedFrame":true,"time":1.5})",
        R"({"frames":[{"cameraInd":0,"height":2,"missingBitmap":true,"width":2},{"cameraInd":1,"height":2,)"
        R"("missingBitmap":false,"width":2},{"cameraInd":2,"height":2,"missingBitmap":true,"width":2}],)"
        R"("number":0,"time":1.5})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
}

TEST(FrameLinesTest, EncodedFramesGoToTheCamerasPassThroughFile) {
    // Without ffmpeg on PATH the encoded stream is appended to data<N>.h264.
    test::TempFolder emptyBin;
    // PATH points at an empty folder for this scope, so no ffmpeg can be found.
    test::ScopedPath path(emptyBin.path());
    test::Recording recording;
    // The bytes start with zeros, so the length form is required; a plain char pointer would stop
    // at the first zero.
    const std::string bytes("\x00\x00\x00\x01\x67", 5);
    InputFrame encoded = frame(640, 480, ColorFormat::H264, reinterpret_cast<const std::uint8_t*>(bytes.data()));
    encoded.dataSize = bytes.size();
    const std::vector<InputFrame> frames{frame(2, 2, ColorFormat::GRAY), encoded};
    // The same frames are recorded twice, so camera 1's file holds the payload twice. Encoded
    // entries write only their size, with no missingBitmap.
    recording->recordFrameSet(frameSet(1.0, frames), 30.0);
    recording->recordFrameSet(frameSet(2.0, frames), 30.0);
    const std::vector<std::string> expected = {
        R"({"frames":[{"cameraInd":0,"height":2,"width":2},{"cameraInd":1,"height":480,"width":640}],)"
        R"("number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"width":2},{"cameraInd":1,"height":480,"width":640}],)"
        R"("number":1,"time":2.0})",
    };
    EXPECT_EQ(recording.finishBody(), expected);
    // Camera 1's file is data2.h264, following the index-plus-one naming.
    EXPECT_EQ(test::readFileBytes(recording.folder() / "data2.h264"), bytes + bytes);
}

// Every field depends on k or has a distinct value, so the three records differ and each field can
// be located in the file. The descriptor bytes are 3*i + k, x is 10.5 + k, response is 0.1*k,
// padding is 200 + k and 0xee, and k sits in the id's low byte.
quorvane::FreakFeature freakRecord(int k) {
    quorvane::FreakFeature f{};
    for (int i = 0; i < 64; ++i) f.descriptor[i] = static_cast<std::uint8_t>(3 * i + k);
    f.x = 10.5f + k;
    f.y = -2.25f;
    f.response = 0.1f * k;
    f.padding[0] = static_cast<std::uint8_t>(200 + k);
    f.padding[1] = 0xee;
    f.id = 0x1234500 + k;
    return f;
}

// Twelve feature-only lines first move the frame-line number to 12, which names the file
// 00000012.bin. The folder freak2 is camera 1's index plus one. An empty list or another
// extraDataType writes neither a file nor a descriptorPath key.
TEST(FrameLinesTest, DescriptorFileOfFrameLineTwelve) {
    test::Recording recording;
    for (int i = 0; i < 12; ++i) recording->recordMonoFeatures(0.1 * i, 2, 2, nullptr, 0);
    const std::vector<quorvane::FreakFeature> records{freakRecord(0), freakRecord(1), freakRecord(2)};
    const quorvane::FreakFeatureList list{records.data(), records.size()};
    // Same records pointer with count 0: no records.
    const quorvane::FreakFeatureList empty{records.data(), 0};
    std::vector<InputFrame> frames{frame(2, 2, ColorFormat::GRAY), frame(2, 2, ColorFormat::GRAY)};
    frames[0].extraData = &empty;  // type 7 with no records: no file
    frames[0].extraDataType = 7;
    frames[1].extraData = &list;
    frames[1].extraDataType = 7;
    recording->recordFrameSet(frameSet(2.0, frames), 30.0);
    frames[1].extraDataType = 3;  // another type: no records
    recording->recordFrameSet(frameSet(3.0, frames), 30.0);
    const std::vector<std::string> lines = recording.finishBody();
    // 12 feature lines plus the two frame sets.
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[12],
        R"({"frames":[{"cameraInd":0,"height":2,"width":2},{"cameraInd":1,)"
        R"("descriptorPath":"freak2/00000012.bin","height":2,"width":2}],"number":12,"time":2.0})");
    EXPECT_EQ(lines[13],
        R"({"frames":[{"cameraInd":0,"height":2,"width":2},{"cameraInd":1,"height":2,"width":2}],)"
        R"("number":13,"time":3.0})");

    const std::string bytes = test::readFileBytes(recording.folder() / "freak2/00000012.bin");
    // 234 = 3 records of 78 bytes: 64 descriptor bytes, then x, y and response as 4-byte floats at
    // 64, 68 and 72, then one byte at 76 and one at 77.
    ASSERT_EQ(bytes.size(), 234u);
    for (int k = 0; k < 3; ++k) {
        const quorvane::FreakFeature in = records[k];
        const char* out = bytes.data() + 78 * k;
        EXPECT_EQ(std::memcmp(out, in.descriptor, 64), 0);
        float x, y, third;
        std::memcpy(&x, out + 64, 4);
        std::memcpy(&y, out + 68, 4);
        std::memcpy(&third, out + 72, 4);
        EXPECT_EQ(x, in.x);
        EXPECT_EQ(y, in.y);
        EXPECT_EQ(third, in.response);
        // Byte 76 holds padding[0]; padding[1] (0xee) is not among the 78 bytes.
        EXPECT_EQ(static_cast<std::uint8_t>(out[76]), 200 + k);
        EXPECT_EQ(static_cast<std::uint8_t>(out[77]), k);  // the low byte of 0x12345_00 + k
    }
    // Camera 0's list was empty, so no folder was made for it.
    EXPECT_FALSE(test::exists(recording.folder() / "freak1"));
}

// colorFormatName gives "rgba" for both RGBA and RGBA_EXTERNAL_OES and throws for BGR, BGRA and
// unknown codes, putting the number in the message. parseColorFormat is not its inverse: "rgba"
// reads back as RGB, "encoded_h264" cannot be read, and names are case-sensitive.
TEST(FrameLinesTest, ColorFormatNames) {
    const std::vector<std::pair<ColorFormat, std::string>> named = {{ColorFormat::NONE, "none"},
        {ColorFormat::GRAY, "gray"}, {ColorFormat::RGB, "rgb"}, {ColorFormat::RGBA, "rgba"},
        {ColorFormat::RGBA_EXTERNAL_OES, "rgba"}, {ColorFormat::GRAY16, "gray16"}, {ColorFormat::H264, "encoded_h264"}};
    for (const auto& [code, name] : named) EXPECT_EQ(recorder::colorFormatName(code), name);
    for (ColorFormat bgr : {ColorFormat::BGR, ColorFormat::BGRA}) {
        // errorText runs the call and returns the text of the error it raises.
        EXPECT_EQ(test::errorText([&] { recorder::colorFormatName(bgr); }),
            "Quorvane error: BGR(A) color formats should not be used in JSONL");
    }
    for (int code : {8, 10, 11, -1}) {
        EXPECT_EQ(test::errorText([&] { recorder::colorFormatName(static_cast<ColorFormat>(code)); }),
            "Quorvane error: Unsupported recorder color format " + std::to_string(code));
    }
    const std::vector<std::pair<std::string, ColorFormat>> read = {{"none", ColorFormat::NONE},
        {"gray", ColorFormat::GRAY}, {"rgb", ColorFormat::RGB}, {"rgba", ColorFormat::RGB},
        {"gray16", ColorFormat::GRAY16}};
    for (const auto& [name, code] : read) EXPECT_EQ(recorder::parseColorFormat(name), code);
    for (const char* name : {"encoded_h264", "bgr", "GRAY", ""}) {
        EXPECT_EQ(test::errorText([&] { recorder::parseColorFormat(name); }),
            std::string("Quorvane error: Unsupported recorder color format ") + name);
    }
    // Frame lines fold the three-channel layouts to "rgb".
    for (ColorFormat c : {ColorFormat::RGBA, ColorFormat::BGR, ColorFormat::BGRA, ColorFormat::GRAY_GRAY}) {
        EXPECT_EQ(recorder::frameLineColorFormat(c), ColorFormat::RGB);
    }
    // RGBA_EXTERNAL_OES is not folded; colorFormatName still names it "rgba".
    EXPECT_EQ(recorder::frameLineColorFormat(ColorFormat::RGBA_EXTERNAL_OES), ColorFormat::RGBA_EXTERNAL_OES);
}

}  // namespace
