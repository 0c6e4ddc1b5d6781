// The frame-set layout tests' fixture: frame sets of given frame
// specifications, each frame with a pinhole camera of its size, configured
// against a test calibration.
#ifndef QUORVANE_TESTS_TRACKER_FRAMES_LAYOUT_FIXTURE_HPP
#define QUORVANE_TESTS_TRACKER_FRAMES_LAYOUT_FIXTURE_HPP

#include <gtest/gtest.h>

#include <vector>

#include "common/frame_set_fixtures.hpp"
#include "common/image_test_support.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace test {

class LayoutTest : public ::testing::Test {
protected:
    void fill(tracker::FrameSet& set, const std::vector<test::FrameSpec>& frames) {
        set.setFromInputFrameSet(input.build(frames), nullptr);
        for (auto& frame : set.frames)
            frame->camera = test::pinhole(frame->getWidthOverride(), frame->getHeightOverride());
    }

    odometry::Parameters parameters;
    test::InputBuilder input;
    test::Calibration calibration;
};

}  // namespace test

#endif
