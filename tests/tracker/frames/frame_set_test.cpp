// Frame sets: frame selection over a table of camera arrangements, filtered
// frame lists, fills of reused frames, the SLAM-side accessors and pooling.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/frame_set_fixtures.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "util/allocator.hpp"

namespace {

using quorvane::ColorFormat;
using test::FrameSpec;
using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Positions of the selected frames in the set; -1 for a null entry.
std::vector<int> positions(const FrameSet& set, const FrameSet::FrameList& list) {
    std::vector<int> out;
    for (const Frame* frame : list) {
        int position = -1;
        for (std::size_t i = 0; i < set.frames.size(); ++i) {
            // The scan visits every slot without stopping and records the index of the slot whose
            // pointer equals the list entry; the null check keeps a null list entry at -1.
            if (set.frames[i].get() == frame && frame != nullptr) position = static_cast<int>(i);
        }
        out.push_back(position);
    }
    return out;
}

// Turns the set's VIO selection into slot indices, so an expectation such as {0, -1} reads as
// "slot 0, then a null selection".
std::vector<int> vioPositions(const FrameSet& set) {
    FrameSet::FrameList list;
    set.getVioFrames(list);
    return positions(set, list);
}

// One camera arrangement: the frames to fill, whether descriptors are computed, an optional
// tracker image in slot 0, the expected VIO slot indices and which depth pair, if any, the set
// should report.
struct SelectionCase {
    std::string name;
    std::vector<FrameSpec> frames;
    bool freakDescriptors;
    bool trackerImage;  // primary tracker image set
    std::vector<int> expected;
    std::string pair;  // "aligned", "unaligned" or ""
};

// Prints only the case name, so a failure names the arrangement instead of dumping the struct's
// bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// Each parameterised test gets its own fixture object, so the member config starts empty and no
// layout carries over from one arrangement to the next.
class Selection : public ::testing::TestWithParam<SelectionCase> {
protected:
    // Fills a set from the case's input and configures a fresh layout.
    void fill(FrameSet& set, const std::vector<FrameSpec>& frames) {
        set.setFromInputFrameSet(input.build(frames), config);
        // The tracker image is placed before configure runs; in the TrackerImages case both frames
        // carry no pixels, and this image is what the expected selection {0} rests on.
        if (GetParam().trackerImage) set.trackerImages[0] = std::make_shared<test::StandInImage>(64, 48);
        test::Calibration().configure(*config, set, parameters);
    }

    // SetUp runs before the test body, so the descriptor flag is in the parameters by the time
    // fill calls configure.
    void SetUp() override { parameters.tracker.computeFreakDescriptors = GetParam().freakDescriptors; }

    odometry::Parameters parameters;
    test::InputBuilder input;
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::build();
};

TEST_P(Selection, FirstApplicableRuleDecides) {
    const SelectionCase& c = GetParam();
    FrameSet set;
    fill(set, c.frames);
    EXPECT_EQ(vioPositions(set), c.expected);
    EXPECT_EQ(set.hasAlignedDepthPair(), c.pair == "aligned");
    EXPECT_EQ(set.hasUnalignedDepthPair(), c.pair == "unaligned");
    EXPECT_TRUE(set.hasAnyVioFrames());
    // usesDerivedFrames follows the descriptor flag; only the DescriptorInput case turns it on.
    EXPECT_EQ(set.usesDerivedFrames(), c.freakDescriptors);
}

// The default image size is 64x48, so depth(32, 24) differs from the rgb frame and gives the
// unaligned pair. RgbdDepthFirst puts depth in slot 0 and expects {1, 0}: the image slot comes
// first. DepthWithFeatures, whose depth frame gets a third argument, selects the depth frame
// alone.
INSTANTIATE_TEST_SUITE_P(Arrangements, Selection,
    ::testing::Values(SelectionCase{"Mono", {test::gray()}, false, false, {0}, ""},
        SelectionCase{"Stereo", {test::gray(), test::gray()}, false, false, {0, 1}, ""},
        SelectionCase{"RgbdAligned", {test::rgb(), test::depth()}, false, false, {0, 1}, "aligned"},
        SelectionCase{"RgbdUnaligned", {test::rgb(), test::depth(32, 24)}, false, false, {0, 1}, "unaligned"},
        // Depth frame first: the pair still names (image, depth).
        SelectionCase{"RgbdDepthFirst", {test::depth(), test::rgb()}, false, false, {1, 0}, "aligned"},
        SelectionCase{"DepthWithFeatures", {test::rgb(), test::depth(64, 48, 5)}, false, false, {1}, ""},
        SelectionCase{"FeatureFrame", {test::gray(), test::withFeatures(test::gray(), 3)}, false, false, {1}, ""},
        SelectionCase{"DescriptorInput", {test::rgb(), test::depth()}, true, false, {0, 1}, "aligned"},
        SelectionCase{"TrackerImages", {test::noData(), test::noData()}, false, true, {0}, ""}),
    [](const auto& info) { return info.param.name; });

// With both depth pairs declared, the aligned pair is the one the odometry
// processes and whose depth comes first, in whichever order they were set.
TEST(FrameSelection, TheAlignedDepthPairWinsOverTheUnalignedOne) {
    // Both orders of the two set calls are run to show that the outcome does not depend on which
    // pair was declared first.
    for (const bool alignedFirst : {true, false}) {
        SCOPED_TRACE(alignedFirst ? "aligned set first" : "unaligned set first");
        odometry::Parameters parameters;
        test::InputBuilder input;
        std::shared_ptr<FrameSetConfig> config = FrameSetConfig::build();
        FrameSet set;
        // Slot 1 is the 32x24 depth frame and slot 2 the full-size one; the pairs are declared on
        // the config after the fill and before configure.
        set.setFromInputFrameSet(input.build({test::rgb(), test::depth(32, 24), test::depth()}), config);
        if (alignedFirst) {
            config->setAlignedDepthPair(0, 2);
            config->setUnalignedDepthPair(0, 1);
        } else {
            config->setUnalignedDepthPair(0, 1);
            config->setAlignedDepthPair(0, 2);
        }
        test::Calibration().configure(*config, set, parameters);
        ASSERT_TRUE(set.hasAlignedDepthPair());
        ASSERT_TRUE(set.hasUnalignedDepthPair());
        // The VIO selection is the image and the aligned depth, slot 2; the unaligned depth in
        // slot 1 is left out.
        EXPECT_EQ(vioPositions(set), (std::vector<int>{0, 2}));
        // Both depth slots get a depth frame, so primaryDepthFrame has a real choice and must
        // return slot 2's.
        set.frames[1]->depthFrame = tracker::DepthFrame::build(parameters);
        set.frames[2]->depthFrame = tracker::DepthFrame::build(parameters);
        FrameSet::FrameList scratch;
        EXPECT_EQ(set.primaryDepthFrame(scratch), set.frames[2]->depthFrame);
    }
}

TEST(FrameSelection, ALaterFillWithoutABitmapGivesANullEntry) {
    test::ConfiguredSet configured;
    FrameSet& set = configured.fill({test::gray(), test::gray()});
    EXPECT_EQ(vioPositions(set), (std::vector<int>{0, 1}));

    // Same layout; frame 1 comes with its size but without pixels.
    configured.fill({test::gray(), test::noData()});
    // The second fill keeps the layout; frame 1 has no pixels, so it drops out of the selection as
    // null, while its width still comes from its layout entry.
    EXPECT_EQ(vioPositions(set), (std::vector<int>{0, -1}));
    EXPECT_EQ(set.frames[1]->getWidth(), 64);
}

TEST(FrameSelection, DescriptorKindReturnsEveryFrameWithNullsForUnfilledOnes) {
    test::ConfiguredSet configured;
    // With recorded descriptors the layout's descriptor kind becomes FREAK, which makes the
    // derived-frame list the one under test below.
    configured.parameters.tracker.recordedFreakDescriptors = true;
    FrameSet& set = configured.fill({test::rgb(), test::depth()});
    const std::shared_ptr<FrameSetConfig>& config = configured.config;
    EXPECT_EQ(config->layout().descriptorKind, tracker::DESCRIPTOR_FREAK);
    EXPECT_TRUE(config->layout().alignedDepthPair.isSet());

    // Refill only frame 0; frame 1 stays invalid after the reset.
    set.reset(2.0, 4, config);
    set.frames[0]->setFromInputFrame(configured.input.build({test::rgb(), test::depth()}).frames[0]);
    EXPECT_EQ(vioPositions(set), (std::vector<int>{0, -1}));
    FrameSet::FrameList derived;
    set.getDerivedFrames(derived);
    EXPECT_EQ(positions(set, derived), (std::vector<int>{0, -1}));
}

TEST(FrameSelection, UndistortedCopiesReplaceTheRawImageFrames) {
    odometry::Parameters parameters;
    test::InputBuilder input;
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::build();
    FrameSet set;
    set.setFromInputFrameSet(input.build({test::gray(), test::gray()}), config);
    // What the frame rectifier does: append copies that name their source.
    set.resize(4);
    for (int k = 0; k < 2; ++k) {
        Frame& copy = *set.frames[2 + k];
        copy.copyFrom(*set.frames[k]);
        copy.setUndistorted(true);
        copy.setSourceIndex(k);
    }
    test::Calibration().configure(*config, set, parameters);
    const auto& layout = config->layout();
    EXPECT_EQ(layout.rawImageFrames, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(layout.undistortedImageFrames, (std::vector<std::size_t>{2, 3}));
    // When undistorted copies exist, the image frames are the copies, and VIO selects slots 2 and
    // 3 rather than the raw frames.
    EXPECT_EQ(layout.imageFrames, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(vioPositions(set), (std::vector<int>{2, 3}));
    FrameSet::FrameList list;
    set.getUnflaggedImageFrames(list);
    EXPECT_EQ(positions(set, list), (std::vector<int>{0, 1}));
    set.getFlaggedImageFrames(list);
    EXPECT_EQ(positions(set, list), (std::vector<int>{2, 3}));
    EXPECT_TRUE(set.frames[3]->isUndistorted());
    EXPECT_EQ(set.frames[3]->getSourceIndex(), 1);

    // A depth frame is never an image frame; an invalid frame gives null.
    set.frames[2]->reset();
    // Resetting slot 2 makes it invalid, so the flagged list keeps its position but holds null
    // there.
    set.getFlaggedImageFrames(list);
    EXPECT_EQ(positions(set, list), (std::vector<int>{-1, 3}));
    EXPECT_TRUE(set.hasFlaggedImageFrames());
    // With slot 2 invalid and slot 3 now a depth frame, no flagged image frame is left.
    set.frames[3]->setIsDepth(true);
    EXPECT_FALSE(set.hasFlaggedImageFrames());
    // The layout still lists slots 2 and 3 as image frames; after shrinking to one frame both give
    // null, while raw slot 0 still exists and still counts as unflagged.
    set.resize(1);  // listed indices beyond the frames: null, and "has" stops there
    set.getImageFrames(list);
    EXPECT_EQ(list, (FrameSet::FrameList{nullptr, nullptr}));
    EXPECT_FALSE(set.hasImageFrames());
    EXPECT_TRUE(set.hasUnflaggedImageFrames());
}

TEST(FrameSelection, RoleIndicesOutsideTheFramesAreRangeErrors) {
    test::ConfiguredSet configured;
    FrameSet& set = configured.fill({test::gray(), test::withFeatures(test::gray(), 2)});
    // The feature frame was recorded as slot 1; after shrinking to one frame every role getter
    // that reaches past the end throws instead of returning null.
    set.resize(1);
    FrameSet::FrameList list;
    EXPECT_THROW(set.getVioFrames(list), std::out_of_range);
    EXPECT_THROW(set.getFeatureFrame(), std::out_of_range);
    EXPECT_THROW(set.getAlignedDepthPair(), std::out_of_range);
    EXPECT_THROW(set.getDepthFeatureFrame(), std::out_of_range);
    // Without a layout nothing is selected.
    FrameSet empty;
    empty.getVioFrames(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(empty.hasAnyVioFrames());
}

// ---------------------------------------------------------------------------
// Fills of a frame

quorvane::FreakFeature freakRecord(int id) {
    quorvane::FreakFeature r{};
    // Descriptor bytes are k plus the id, so records with different ids have different
    // descriptors; x is 10.5 times the id, so record 2 has x = 21.
    for (int k = 0; k < 64; ++k) r.descriptor[k] = static_cast<std::uint8_t>(k + id);
    r.x = 10.5f * id;
    r.y = 3.0f;
    r.response = 0.25f;
    r.id = id;
    return r;
}

TEST(FrameFill, InputFrameFieldsAndFreakRecords) {
    std::vector<std::uint8_t> pixels(80 * 48, 0);
    // The byte offset is row times stride plus column: 2 * 80 + 5 = 165. The 16 bytes at the end
    // of each row lie beyond the 64-pixel width.
    pixels[2 * 80 + 5] = 201;  // pixel (5, 2) of a 64-wide image in 80-byte rows
    const quorvane::FreakFeature records[2] = {freakRecord(1), freakRecord(2)};
    const quorvane::FreakFeatureList list{records, 2};
    quorvane::InputFrame in;
    in.data = pixels.data();
    in.width = 64;
    in.height = 48;
    in.stride = 80;
    in.colorFormat = ColorFormat::GRAY;
    in.exposureTimeSeconds = 0.008f;
    in.gain = 0;
    in.extraData = &list;
    // With this type value the fill reads the list into freakFeatures; the second fill below shows
    // that an unrecognised value is ignored with a warning.
    in.extraDataType = 7;

    tracker::FrameImpl frame;
    frame.setFromInputFrame(in);
    ASSERT_TRUE(frame.bitmap);
    EXPECT_EQ(frame.bitmap->getData(), pixels.data());  // referenced, not copied
    EXPECT_EQ(frame.bitmap->getStride(), 80u);
    // asMat reads through the 80-byte stride, so row 2, column 5 lands on byte 165.
    EXPECT_EQ(frame.bitmap->asMat().at<std::uint8_t>(2, 5), 201);
    EXPECT_TRUE(frame.isValid());
    EXPECT_EQ(frame.getExposureTimeSeconds(), 0.008f);
    // A gain of 0 is stored as no gain at all, not as the value 0.
    EXPECT_FALSE(frame.getGain().has_value());
    ASSERT_EQ(frame.freakFeatures.size(), 2u);
    const auto& f = frame.freakFeatures[1];
    EXPECT_EQ(std::memcmp(f.descriptor, records[1].descriptor, 64), 0);
    // x is 10.5 * 2 = 21 for record 2; a3 carries the record's response of 0.25, and a4 equals
    // that record's id, 2.
    EXPECT_EQ(f.x, 21.0f);
    EXPECT_EQ(f.a3, 0.25f);
    EXPECT_EQ(f.a4, 2.0f);
    EXPECT_EQ(f.a5, -1.0f);

    // Unknown extra data: a warning each time, no features.
    in.extraDataType = 3;
    in.data = nullptr;
    testing::internal::CaptureStderr();
    frame.setFromInputFrame(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type "
        "(3)! Ignoring it\n");
    EXPECT_TRUE(frame.freakFeatures.empty());
    EXPECT_FALSE(frame.bitmap);
    EXPECT_EQ(frame.getWidthOverride(), 64);
    EXPECT_EQ(frame.getHeightOverride(), 48);
}

TEST(FrameFill, EveryFillDropsTheColourCopyOfTheEarlierImage) {
    test::InputBuilder input;
    const auto in = input.build({test::rgb()});
    tracker::FrameImpl frame;
    frame.setFromInputFrame(in.frames[0]);
    // A colour copy is set by hand here, so the test can check that each kind of refill clears it.
    frame.colorBitmap = frame.bitmap;  // the front door's colour copy of this image

    frame.setFromInputFrame(in.frames[0]);
    EXPECT_FALSE(frame.colorBitmap);

    frame.colorBitmap = frame.bitmap;
    frame.setExposureTimeSeconds(0.01f);
    frame.setGain(2.0f);
    // reset invalidates the frame and drops the colour copy but keeps exposure and gain from
    // before.
    frame.reset();
    EXPECT_FALSE(frame.colorBitmap);
    EXPECT_FALSE(frame.isValid());
    EXPECT_EQ(frame.getExposureTimeSeconds(), 0.01f);  // kept by reset
    EXPECT_EQ(frame.getGain(), 2.0f);

    // A copy takes the colour copy that belongs to the shared image.
    tracker::FrameImpl source, copy;
    source.setFromInputFrame(in.frames[0]);
    copy.setFromInputFrame(in.frames[0]);
    copy.colorBitmap = copy.bitmap;
    // copyFrom shares the source's bitmap and drops the colour copy the target had made of its own
    // earlier image.
    copy.copyFrom(source);
    EXPECT_FALSE(copy.colorBitmap);
    EXPECT_EQ(copy.bitmap, source.bitmap);
}

TEST(FrameFill, LayoutGettersNeedAConfiguredSet) {
    tracker::FrameImpl frame;
    // Width and transform come from a layout entry, so an unconfigured frame throws; the override
    // getters return -1 instead.
    EXPECT_THROW(frame.getWidth(), std::runtime_error);
    EXPECT_THROW(frame.getImuToCamera(), std::runtime_error);
    EXPECT_EQ(frame.getWidthOverride(), -1);
    EXPECT_EQ(frame.getDepthScale(), -1.0);
}

// A count beyond the source is refused before anything changes: size,
// configuration, time and tag stay those of the previous fill.
TEST(FrameSetFill, CountsBeyondTheSourceAreRangeErrorsThatChangeNothing) {
    test::InputBuilder input;
    FrameSet other;
    other.setFromInputFrameSet(input.build({test::gray(), test::gray()}, 4.0, 9), nullptr);
    FrameSet set;
    // A count of -1 copies every source frame together with the source's time and tag; here that
    // is two frames, time 4 and tag 9.
    set.copyFrom(other, nullptr, -1);
    EXPECT_EQ(set.frames.size(), 2u);
    EXPECT_EQ(set.tag, 9);
    EXPECT_EQ(set.frames[1]->bitmap, other.frames[1]->bitmap);

    const std::shared_ptr<FrameSetConfig> otherConfig = FrameSetConfig::build();
    const auto expectUnchanged = [&set] {
        EXPECT_EQ(set.frames.size(), 2u);
        EXPECT_EQ(set.config, nullptr);
        EXPECT_EQ(set.time, 4.0);
        EXPECT_EQ(set.tag, 9);
    };
    // The other config is passed along too, but the check fails before it is attached, so the
    // set's config stays null.
    EXPECT_THROW(set.copyFrom(other, otherConfig, 3), std::out_of_range);
    expectUnchanged();
    // The input array holds two records: a count of three never reads a third.
    EXPECT_THROW(
        set.setFromInputFrameSet(input.build({test::gray(), test::gray()}, 7.0, 1), otherConfig, 3), std::out_of_range);
    expectUnchanged();
    // A negative frame count is refused too (it must not wrap to a huge size).
    quorvane::InputFrameSet negative = input.build({test::gray()}, 8.0, 2);
    // The input set is edited by hand so that its frame count is negative; the fill must refuse
    // it.
    negative.frameCount = -2;
    EXPECT_THROW(set.setFromInputFrameSet(negative, otherConfig), std::out_of_range);
    expectUnchanged();
}

// ---------------------------------------------------------------------------
// SLAM-side accessors

TEST(FrameSetAccessors, TrackerImagesAnswerForIndicesZeroAndOne) {
    test::ConfiguredSet configured;
    FrameSet& set = configured.fill({test::gray(), test::gray(), test::gray()});
    FrameSet::FrameList scratch;
    // With three frames and no tracker image, the count is 3, but the bitmap and image accessors
    // answer only for indices 0 and 1; imageCopyAt returns null for an index out of range instead
    // of throwing.
    EXPECT_EQ(set.frameCount(scratch), 3u);
    EXPECT_THROW(set.bitmapAt(2, scratch), std::out_of_range);
    EXPECT_EQ(set.bitmapAt(1, scratch), &set.frames[1]->bitmap->asMat());
    EXPECT_THROW(set.imageAt(3, scratch), std::out_of_range);
    EXPECT_EQ(set.imageCopyAt(5), nullptr);

    auto image = std::make_shared<test::StandInImage>(64, 48);
    set.trackerImages[0] = image;
    // Once tracker image 0 is set, the accessors read from it and report a single frame; index 1
    // gives null and index 2 still throws.
    EXPECT_EQ(set.frameCount(scratch), 1u);
    EXPECT_EQ(set.bitmapAt(0, scratch), &image->getMat());
    EXPECT_EQ(set.imageAt(0, scratch), image->getBitmap());
    EXPECT_EQ(set.imageAt(1, scratch), nullptr);
    EXPECT_THROW(set.imageAt(2, scratch), std::out_of_range);
    EXPECT_EQ(set.imageCopyAt(0), image->getSharedBitmap());
    EXPECT_FALSE(set.hasDepth(scratch));
}

TEST(FrameSetAccessors, SelectedFramesAndNullEntries) {
    test::ConfiguredSet configured;
    FrameSet& set = configured.fill({test::gray(), test::gray()});
    set.frames[0]->camera = test::pinhole(64, 48);
    auto color = std::shared_ptr<util::Bitmap>(util::Bitmap::createZeroed(64, 48, ColorFormat::RGB));
    set.frames[0]->colorBitmap = color;
    set.frames[1]->reset();
    // Frame 1 is made valid again but has no bitmap, so every accessor treats it as absent and
    // returns null.
    set.frames[1]->setValid(true);  // valid but without a bitmap: filtered out

    FrameSet::FrameList scratch;
    EXPECT_EQ(set.frameCount(scratch), 2u);
    EXPECT_EQ(set.cameraAt(0, scratch), set.frames[0]->camera);
    EXPECT_EQ(set.colorBitmapAt(0, scratch), color);
    EXPECT_EQ(set.imageAt(0, scratch), set.frames[0]->bitmap.get());
    EXPECT_EQ(set.imageAt(1, scratch), nullptr);
    EXPECT_EQ(set.cameraAt(1, scratch), nullptr);
    EXPECT_EQ(set.colorBitmapAt(1, scratch), nullptr);
    EXPECT_EQ(set.bitmapAt(1, scratch), nullptr);
    EXPECT_FALSE(set.hasDepth(scratch));
    set.frames[0]->colorBitmap = nullptr;
    // Without a colour copy, the colour accessor falls back to the frame's grey bitmap.
    EXPECT_EQ(set.colorBitmapAt(0, scratch), set.frames[0]->bitmap);
}

// ---------------------------------------------------------------------------
// Pooling

TEST(FrameSetPool, SetsAndFramesAreReusedFrameAfterFrame) {
    odometry::Parameters parameters;
    test::InputBuilder input;
    const test::Calibration calibration;
    util::Allocator<FrameSet> pool("FrameSet");
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::build();
    std::set<const FrameSet*> sets;
    std::set<const Frame*> frames;
    std::shared_ptr<FrameSet> previous;
    // Forty fills of the same two-camera arrangement, each from a set taken from the pool, while
    // the previous set is still held.
    for (int k = 0; k < 40; ++k) {
        std::shared_ptr<FrameSet> set = pool.acquire();
        set->setFromInputFrameSet(input.build({test::gray(), test::gray()}, k * 0.1, k), config);
        calibration.configure(*config, *set, parameters);
        EXPECT_EQ(vioPositions(*set), (std::vector<int>{0, 1}));
        sets.insert(set.get());
        for (const auto& frame : set->frames) frames.insert(frame.get());
        // Holding the previous set means two sets are alive while the next one is filled, so the
        // pool cannot hand back the same set every time.
        previous = set;  // one set in flight while the next is filled
    }
    // Five distinct sets with two frames each give ten distinct frames in all, and the repeated
    // arrangement never adds a third layout entry.
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_EQ(frames.size(), 10u);
    EXPECT_EQ(config->layout().entries.size(), 2u);
}

}  // namespace
