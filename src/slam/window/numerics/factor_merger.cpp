/*
 * Removes key frame K from the map and replaces its odometry links P → K and K → N with one link P
 * → N. merge reads both links and sends the pair to VIO-factor recovery when either is a VIO
 * factor, or to the IMU-factor merger when both are IMU factors. When it merges, it changes the
 * map only after the merged link exists. The slice and its builder are members, reused by every
 * recovery.
 */
#include "slam/window/numerics/factor_merger.hpp"

#include "slam/map/map_slice.hpp"
#include "slam/window/numerics/imu_factor_merger.hpp"
#include "slam/window/numerics/vio_factor_recoverer.hpp"
#include "util/error.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

using slam::KeyFrameLink;

class FactorMergerImpl : public FactorMerger {
public:
    explicit FactorMergerImpl(const odometry::Parameters& parameters)
        : imuMerger_(ImuFactorMerger::build()), recoverer_(VioFactorRecoverer::build(parameters)) {}

    bool merge(slam::Map& map, slam::KeyFrame& keyFrame, int nextId, int) override {
        const int k = keyFrame.id;
        // p is -1 when K has no previous key frame, which sends K to the plain removal below.
        const int p = keyFrame.previous != nullptr ? keyFrame.previous->id : -1;
        // With no P or a missing link there is nothing to merge, so K is removed here without any
        // link handling and the call still reports success.
        if (p < 0 || !map.hasOdometryLink(p, k) || !map.hasOdometryLink(k, nextId)) {
            map.removeKeyFrame(k, false);
            return true;
        }
        const KeyFrameLink& first = map.odometryLink(p, k);
        const KeyFrameLink& second = map.odometryLink(k, nextId);
        KeyFrameLink merged;
        bool ok = false;
        // One VIO factor is enough to send the whole pair through recovery, even when the other
        // link is an IMU factor.
        if (first.kind == KeyFrameLink::VIO_FACTOR || second.kind == KeyFrameLink::VIO_FACTOR) {
            ok = recoverVioFactor(map, p, k, nextId, merged);
        } else {
            if (first.kind != KeyFrameLink::IMU_FACTOR || second.kind != KeyFrameLink::IMU_FACTOR) {
                util::throwError("x:97");
            }
            ok = mergeImuFactors(map, p, k, nextId, first, second, merged);
        }
        // Nothing has been removed yet, so a failure leaves both links and K in the map.
        if (!ok) {
            util::warn("unexpected IMU factor merge failure");
            return false;
        }
        // merged is a local copy, so it stays valid once the links that first and second refer to
        // are removed; the new link P → N is written last.
        map.removeOdometryLink(p, k);
        map.removeOdometryLink(k, nextId);
        map.removeKeyFrame(k, false);
        map.odometryLinkOrCreate(p, nextId) = merged;
        return true;
    }

private:
    // Every camera fixed; P, N and K; K's map points seen by at least two of
    // them (or fixed).
    bool recoverVioFactor(slam::Map& map, int p, int k, int n, KeyFrameLink& merged) {
        builder_.reset(map).addFixedCameras().addKeyFrame(p).addKeyFrame(n).addKeyFrame(k);
        builder_.addObservedMapPoints(k, slam::MapSlice::MapPointFilter{}).removeWeakMapPoints(2).build(slice_);
        slam::VioFactorPayload factor;
        // Recovery spans only P and N; if it fails, merged is never written.
        if (!recoverer_->recover(map, slice_, p, n, factor, nullptr, false)) return false;
        merged = KeyFrameLink::makeVioFactor(factor);
        return true;
    }

    bool mergeImuFactors(slam::Map& map, int p, int k, int n, const KeyFrameLink& first, const KeyFrameLink& second,
        KeyFrameLink& merged) {
        const slam::KeyFrame& kp = map.keyFrame(p, false);
        const slam::KeyFrame& kk = map.keyFrame(k, false);
        const slam::KeyFrame& kn = map.keyFrame(n, false);
        // The request holds references to the two factors and to three poses and IMU states in the
        // map; its time span is N's time minus P's, narrowed to float.
        const ImuFactorMergeRequest<NonLinearRecoveredImuFactor> request{first.imuFactor, second.imuFactor, kp.mapPose,
            kk.mapPose, kn.mapPose, map.imuState(p), map.imuState(k), map.imuState(n),
            static_cast<float>(kn.time - kp.time)};
        NonLinearRecoveredImuFactor factor;
        if (!imuMerger_->merge(request, factor)) return false;
        merged = KeyFrameLink::makeImuFactor(factor);
        return true;
    }

    std::unique_ptr<ImuFactorMerger> imuMerger_;
    std::unique_ptr<VioFactorRecoverer> recoverer_;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
};

}  // namespace

FactorMerger::~FactorMerger() = default;

std::unique_ptr<FactorMerger> FactorMerger::build(const odometry::Parameters& parameters) {
    return std::make_unique<FactorMergerImpl>(parameters);
}

}  // namespace mapCullingHelpers
}  // namespace aft
