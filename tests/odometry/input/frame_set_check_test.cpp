// The frame-set check of Control's input: what is refused, with which text,
// and that a refused set never reaches processing nor stops the worker.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error_text.hpp"
#include "common/frame_set_fixtures.hpp"
#include "common/image_test_support.hpp"
#include "odometry/control_fixtures.hpp"
#include "odometry/input/frame_set_check.hpp"
#include "tracker/frames/frame.hpp"

namespace {

using test::gray;

// A stereo set of 64x48 grey frames with models of that size.
struct StereoSet : test::ConfiguredSet {
    // Fills both cameras and only then gives each a 64x48 pinhole model, so a case's image size is
    // always measured against a 64x48 calibration; gray(32, 24) therefore reads "image 32x24,
    // calibration 64x48".
    StereoSet(const test::FrameSpec& left = gray(), const test::FrameSpec& right = gray()) {
        fill({left, right});
        for (auto& frame : set.frames) frame->camera = test::pinhole(64, 48);
    }
};

TEST(FrameSetCheck, EachCameraNeedsAValidGreyImageOfItsCalibratedSize) {
    struct Case {
        const char* name;
        test::FrameSpec left, right;
        // Breaks one thing in an otherwise valid set after it is built, so each case isolates a
        // single refusal.
        std::function<void(tracker::FrameSet&)> spoil;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"good", gray(), gray(), [](tracker::FrameSet&) {}, nullptr},
        {"no bitmap", gray(), gray(), [](tracker::FrameSet& s) { s.frames[1]->bitmap.reset(); },
            "Quorvane error: camera 1: no image"},
        {"empty bitmap", gray(), gray(), [](tracker::FrameSet& s) { s.frames[0]->bitmap->clear(); },
            "Quorvane error: camera 0: no image"},
        {"invalid frame", gray(), gray(), [](tracker::FrameSet& s) { s.frames[1]->setValid(false); },
            "Quorvane error: camera 1: no image"},
        {"frame left out", gray(), gray(), [](tracker::FrameSet& s) { s.resize(1); },
            "Quorvane error: camera 1: no image"},
        {"no camera model", gray(), gray(), [](tracker::FrameSet& s) { s.frames[0]->camera.reset(); },
            "Quorvane error: camera 0: no camera model"},
        {"half size", gray(32, 24), gray(), [](tracker::FrameSet&) {},
            "Quorvane error: camera 0: image 32x24, calibration 64x48"},
        {"16-bit", gray(), {64, 48, quorvane::ColorFormat::GRAY16, false, true, 0}, [](tracker::FrameSet&) {},
            "Quorvane error: camera 1: image format 7, the odometry takes 8-bit grey (1)"},
    };
    for (const Case& c : cases) {
        StereoSet stereo(c.left, c.right);
        // Runs after the constructor, so spoilers that drop the bitmap, the model or a whole frame
        // undo what the fixture set up.
        c.spoil(stereo.set);
        // errorText yields the thrown message, or "<no error>" when the check returns normally,
        // which is what accepted cases are compared against.
        const std::string error = test::errorText([&] { odometry::checkFrameSet(stereo.set); });
        EXPECT_EQ(error, c.error ? c.error : "<no error>") << c.name;
    }
}

TEST(FrameSetCheck, SetsWithoutImagesToProcessPass) {
    // A default set with no configured frames has nothing to check and must not throw.
    tracker::FrameSet unconfigured;
    EXPECT_NO_THROW(odometry::checkFrameSet(unconfigured));
    test::ConfiguredSet depth;
    depth.fill({gray(), test::depth()});  // an aligned depth pair: the RGB-D tracker's business
    EXPECT_NO_THROW(odometry::checkFrameSet(depth.set));
}

TEST(FrameSetCheck, ARefusedSetNeverReachesTheWorkerNorStopsIt) {
    odometry::Parameters p = test::callerThreadParameters();
    // With a worker, the check still runs in the calling thread: the refusal is caught around
    // addFrameSet itself.
    p.odometry.vioThread = true;
    test::ControlRig rig(p);
    rig.log.onProcess = test::outputOnFrames;
    StereoSet bad(gray(32, 24));
    bad.set.time = bad.set.receivedTime = 0.05;
    bad.set.tag = 1;
    auto badSet = std::make_shared<tracker::FrameSet>();
    // The copy gets the 64x48 models again, so the refusal comes from the image size alone.
    badSet->copyFrom(bad.set, bad.config, -1);
    for (auto& frame : badSet->frames) frame->camera = test::pinhole(64, 48);
    EXPECT_EQ(test::errorText([&] { rig.control->addFrameSet(badSet); }),
        "Quorvane error: camera 0: image 32x24, calibration 64x48");
    // The good set, tagged 2, follows the refused one; the IMU samples up to 0.2 s let the worker
    // process it.
    rig.control->addFrameSet(test::frameSet(0.105, 2));
    rig.imu(0, 0.2);
    // The worker took the good set; no failure is latched.
    while (rig.outputCount() == 0) {
        rig.control->drainOutputs();
        std::this_thread::yield();
    }
    // No processed sample may carry the refused set's tag 1.
    for (const auto& s : rig.log.copySamples()) EXPECT_NE(s.frameTag, 1);
    EXPECT_EQ(rig.outputs.front().tag, 2);
}

}  // namespace
