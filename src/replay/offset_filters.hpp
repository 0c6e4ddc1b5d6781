// Constant offsets on recorded global inputs, to test the engine against a
// biased GNSS receiver or velocity sensor: the options `poseOffset` and
// `velocityOffset`. Settings that do not parse are skipped with a warning;
// the filter goes on with the ones that did.
#ifndef QUORVANE_REPLAY_OFFSET_FILTERS_HPP
#define QUORVANE_REPLAY_OFFSET_FILTERS_HPP

#include <memory>
#include <string>

#include "replay/input_filter.hpp"

namespace odometry {

// Moves, turns and rotates every global pose (`globalPose`, of every kind)
// and turns external velocities. The text is groups separated by ':':
//   gnss-pos,E,N,U      east, north, up offset in metres; a value with a
//                       trailing '%' is that percentage of the first
//                       global pose's altitude
//   gnss-ori,W,X,Y,Z    world-to-world quaternion q, orientations become q ⊗ o
//   gnss-heading,DEG    turn about the up axis (from east towards north) of
//                       positions, orientations, position covariances and
//                       external velocities with their covariances
// for example "gnss-pos,1,2,3:gnss-ori,1,0,0,0". Positions are offset in the
// local east-north-up frame of the first global pose; the heading turns
// first, then the position offset is added. A later group of a kind replaces
// an earlier one. Values are single precision.
//
// Warnings (the group skipped): "Failed parsing position for sensor kind
// `K` in -poseOffset (skipping).", the same with orientation and heading,
// and "Failed to parse -poseOffset sensor kind `K`.". Throws at
// construction: the number errors of option_numbers (stof), and
// std::out_of_range "invalid vector subscript" for an empty group.
class FilterPoseOffset : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const std::string& text);
};

// Adds a constant to every external velocity (its covariance unchanged). The
// text is one number for all three axes ("10") or X,Y,Z ("1,2,3"), in m/s,
// or with a trailing '%' a percentage of the first velocity's component.
// Any other form warns "Failed parsing -velocityOffset (skipping)." and the
// filter passes every sample unchanged. Throws at construction the number
// errors of option_numbers (stof).
class FilterVelocityOffset : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const std::string& text);
};

}  // namespace odometry

#endif
