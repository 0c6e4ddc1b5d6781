/*
 * Builds the window-side sync base for the VIO or the SLAM: a key-frame creator sharing the id
 * counter, an aligner when the absolute-pose prior is on, and check failures 83–85.
 */
#include "slam/vio_window/sync_slam_base.hpp"

#include "util/error.hpp"

namespace aft {
namespace {

const char* driverName(const odometry::Parameters& parameters, bool vio) {
    if (parameters.verbosity < 2) return nullptr;
    return vio ? "VIO" : "SLAM";
}

}  // namespace

SyncSlamBase::SyncSlamBase(const odometry::Parameters& parameters, bool vio, slam::DebugPublisher* debugPublisher)
    : slam::SyncSlamBase(driverName(parameters, vio), parameters, debugPublisher) {
    // The base's parameters member is passed because the aligner keeps a reference that must
    // outlive it.
    keyFrameCreator = KeyFrameCreator::build(nextMapPointId, this->parameters, vio, debugPublisher);
    if (this->parameters.slam.useAbsolutePosePrior) aligner = AbsolutePoseAligner::build(this->parameters);
    if (slamParameters.useLandmarks) util::throwCheckFailure(83);
    if (!slamParameters.mapLoadPath.empty()) util::throwCheckFailure(84);
    if (slamParameters.icpEnabled) util::throwCheckFailure(85);
    // The SLAM instance numbers its map points from 1000000000.
    if (!vio) nextMapPointId = 1000000000;
}

SyncSlamBase::~SyncSlamBase() = default;

}  // namespace aft
