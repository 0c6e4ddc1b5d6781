// Back ends whose sliding window runs the engine's own SLAM step inside a
// test's decorator: `wrap` receives the SLAM the run builds (one, which
// outlives the odometry's resets) and returns what the window talks to.
#ifndef QUORVANE_TESTS_COMMON_WRAPPED_WINDOW_SLAM_HPP
#define QUORVANE_TESTS_COMMON_WRAPPED_WINDOW_SLAM_HPP

#include <functional>
#include <memory>

#include "odometry/aft_session/aft_session.hpp"
#include "slam/window/slam_link/window_slam.hpp"

namespace test {

using SlamWrap = std::function<std::unique_ptr<aft::SyncSlam>(std::unique_ptr<aft::SyncSlam>)>;

inline odometry::BackEndFactory windowWithWrappedSlam(SlamWrap wrap) {
    odometry::BackEndFactory backEnds = odometry::BackEndFactory::fromParameters();
    backEnds.build = [wrap](const odometry::Parameters& parameters, api::OutputProcessor* processor,
                         odometry::Barometer*) -> std::unique_ptr<odometry::BackEnd> {
        return odometry::AftSession::build(parameters, processor,
            [wrap](const odometry::Parameters& p) { return wrap(aft::SyncSlam::build(p, nullptr)); });
    };
    return backEnds;
}

}  // namespace test

#endif
