// An engine output with a value of every number form the output JSON writes,
// used by the byte-exact JSON test and by the dump that Python's json parses.
#ifndef QUORVANE_TESTS_API_SAMPLE_OUTPUT_HPP
#define QUORVANE_TESTS_API_SAMPLE_OUTPUT_HPP

#include <limits>
#include <memory>

#include "api/gnss_vio_output.hpp"
#include "api/vio_output.hpp"

namespace test {

inline std::shared_ptr<api::GnssVioOutputImpl> sampleGlobalPose() {
    auto g = std::make_shared<api::GnssVioOutputImpl>();
    g->coordinates = {60.17, 24.94, 12.5};
    g->orientation = {0, 0, 0, 1};
    g->velocity = {1, 2, 3};
    g->angularVelocity = {9, 9, 9};  // not written
    g->enuPositionCovariance = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};
    g->velocityCovariance = {};
    g->status = quorvane::GnssVioOutputStatus::GNSS;
    return g;
}

// Numbers: whole (1 → 1.0), small (1e-05, 0.0001), large (1.5e+20), negative
// zero, NaN (null), shortest forms (0.1, 1/3).
inline void fillSampleOutput(api::Output& output, bool withGlobalPose) {
    output.status = quorvane::TrackingStatus::TRACKING;
    output.pose = {1234.5, {1, -2.25, 0.00001}, {0.5, -0.5, 0.5, 0.5}};
    output.velocity = {0.0001, 1.5e20, -0.0};
    output.angularVelocity = {0, 0, 1};
    output.acceleration = {std::numeric_limits<double>::quiet_NaN(), 0.1, 1.0 / 3};
    output.positionCovariance = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    output.velocityCovariance = {{{0.01, 0, 0}, {0, 0.02, 0}, {0, 0, 0.03}}};
    output.globalPose = withGlobalPose ? sampleGlobalPose() : nullptr;
}

// asJson of fillSampleOutput(output, true).
inline const char* sampleOutputJson() {
    return R"({"acceleration":{"x":null,"y":0.1,"z":0.3333333333333333},)"
           R"("angularVelocity":{"x":0.0,"y":0.0,"z":1.0},)"
           R"("globalPose":{"coordinates":{"altitude":12.5,"latitude":60.17,"longitude":24.94},)"
           R"("enuPositionCovariance":[[2.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,2.0]],)"
           R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"status":"GNSS",)"
           R"("velocity":{"x":1.0,"y":2.0,"z":3.0},)"
           R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]},)"
           R"("orientation":{"w":0.5,"x":0.5,"y":-0.5,"z":0.5},)"
           R"("position":{"x":1.0,"y":-2.25,"z":1e-05},)"
           R"("positionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],)"
           R"("status":"TRACKING","time":1234.5,)"
           R"("velocity":{"x":0.0001,"y":1.5e+20,"z":-0.0},)"
           R"("velocityCovariance":[[0.01,0.0,0.0],[0.0,0.02,0.0],[0.0,0.0,0.03]]})";
}

}  // namespace test

#endif
