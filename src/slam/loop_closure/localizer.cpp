#include "slam/loop_closure/localizer.hpp"

namespace slam {
namespace {

class SingleShotLocalizer : public Localizer {
public:
    SingleShotLocalizer(ReRecognition* reRecognition, bool rollingShutterDepth)
        : reRecognition_(reRecognition), rollingShutterDepth_(rollingShutterDepth) {}

    bool localize(Map& map, const Camera& camera, ReRecognition::Result& result) override {
        KeyFrame* pending = map.pendingKeyFrame();
        if (pending == nullptr) return false;
        reRecognition_->matchWholeMap(map, *pending, camera, result);
        // Only a recognised key frame vouches for the pose: a failed
        // recognition may still have had matches along the way.
        if (result.keyFrame == nullptr || result.matches.empty()) return false;
        pending->mapPose = result.pose;
        pending->odometryPose = result.pose;
        if (map.findConstraint(pending->id, KeyFrameConstraint::POSE_PRIOR) == nullptr) {
            map.addConstraint(pending->id) = KeyFrameConstraint::makePosePrior();
        }
        placeOwnPoints(map, *pending, rollingShutterDepth_);
        return true;
    }

    cv::Mat visualize(const cv::Mat& image) override { return reRecognition_->debugImage(image); }

private:
    // Map points only the pending key frame sees follow it to its new pose.
    static void placeOwnPoints(Map& map, const KeyFrame& pending, bool rollingShutterDepth) {
        const KeyFrameImageInfo* rs = rollingShutterDepth ? rollingShutterInfo(pending.id, map) : nullptr;
        for (const MapPointObservation& o : map.observationsOfKeyFrame(pending.id)) {
            if (map.observerCount(o.mapPointId) > 1) continue;
            MapPointObservation::pointFromDepth(o, pending.mapPose, map, map.mapPoint(o.mapPointId).position, rs);
        }
    }

    ReRecognition* reRecognition_;
    bool rollingShutterDepth_;
};

}  // namespace

std::unique_ptr<Localizer> Localizer::build(ReRecognition* reRecognition, bool rollingShutterDepth) {
    return std::make_unique<SingleShotLocalizer>(reRecognition, rollingShutterDepth);
}

}  // namespace slam
