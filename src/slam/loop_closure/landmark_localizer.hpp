// slam::LandmarkLocalizer: localisation from marker observations. Before its
// first success it moves the whole map rigidly so that the pending key frame
// sits where its first marker puts it; every call then re-optimises the map
// with its landmark observations. Each change is made on a scratch copy and
// committed only when the optimisation and its checks pass.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_LANDMARK_LOCALIZER_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_LANDMARK_LOCALIZER_HPP

#include <memory>

#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class LandmarkLocalizer {
public:
    virtual ~LandmarkLocalizer() = default;

    // Set by the first successful localize, never cleared.
    virtual bool isLocalized() const = 0;
    // Localises the pending key frame; false without one, without an accepted
    // marker observation by it, before the first success with fewer than
    // landmarkMinObservations accepted observations in the stored key frames
    // (these three count no failure), or when the optimisation fails.
    virtual bool localize(Map& map, ReRecognition::Result& result) = 0;
    // True once landmarkMaxFailures (> 0) failures in a row are reached on a
    // map with key frames; the count then restarts.
    virtual bool shouldReset(const Map& map) = 0;

    // Keeps references to the group and the optimiser (not owned).
    static std::unique_ptr<LandmarkLocalizer> build(
        const odometry::ParametersSlam& parameters, LoopClosureOptimizer* optimizer);
    static std::unique_ptr<LandmarkLocalizer> build(
        const odometry::ParametersSlam&&, LoopClosureOptimizer* optimizer) = delete;
};

}  // namespace slam

#endif
