/*
 * Turns features already tracked by an external source into tracker features, matching them by the
 * source's ids. track looks up each valid track's externalId among the chosen frame's monocular
 * features. It either moves the track to the reported point, sampling depth when the frame set has
 * a depth-with-features frame, or marks it LOST. detect then adds every reported feature whose id
 * no track holds. It uses the id map built by the latest track call that found a usable frame, so
 * track is expected to run first.
 */
#include "tracker/variants/tracker_pre_tracked.hpp"

#include <random>

#include <absl/container/btree_map.h>

#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/records/shuffle.hpp"

namespace tracker {
namespace {

class PreTrackedImpl : public PreTracked {
public:
    PreTrackedImpl() = default;

    void track(const TrackerInput& input, const std::shared_ptr<FrameSet>&, const std::vector<Feature>&,
        std::vector<Feature>& features, std::vector<std::uint64_t>&, TrackerDebug*) override {
        bool withDepth = false;
        const Frame* frame = inputFrame(*input.frameSet, withDepth);
        if (!usable(frame, withDepth)) return;

        listIndexByExternalId_.clear();
        for (std::size_t k = 0; k < frame->monoFeatures.size(); ++k) {
            // If the frame lists the same id twice, the later entry wins.
            listIndexByExternalId_[frame->monoFeatures[k].id] = k;
        }
        trackIndexByExternalId_.clear();
        // Holds every track's external id, valid or not, so detect does not re-add a lost track's
        // id as new. When the frame is unusable this map is not rebuilt, and detect sees the
        // previous call's map.
        for (std::size_t k = 0; k < features.size(); ++k) trackIndexByExternalId_[features[k].externalId] = k;

        for (Feature& feature : features) {
            // Invalid tracks stay as they are, so a lost track is not revived even if its id
            // reappears.
            if (!Feature::isValid(feature.status[0])) continue;
            const auto found = listIndexByExternalId_.find(feature.externalId);
            if (found == listIndexByExternalId_.end()) {
                feature.status[0] = Feature::LOST;
                continue;
            }
            const quorvane::PixelCoordinates& p = frame->monoFeatures[found->second].point;
            feature.status[0] = Feature::TRACKED;
            feature.pixel[0] = {p.x, p.y};
            if (withDepth) feature.depth = frame->depthFrame->depthAt(cv::Point2f(p.x, p.y));
        }
    }

    void detect(const TrackerInput& input, const std::vector<Feature>&, std::vector<Feature>& newFeatures, int,
        TrackerDebug*) override {
        newFeatures.clear();
        bool withDepth = false;
        const Frame* frame = inputFrame(*input.frameSet, withDepth);
        // Unlike track, an empty feature list is accepted here and simply yields no new features.
        if (frame == nullptr || (withDepth && !frame->depthFrame)) return;
        for (const quorvane::MonocularFeature& entry : frame->monoFeatures) {
            if (trackIndexByExternalId_.count(entry.id)) continue;
            Feature feature;
            feature.externalId = entry.id;
            feature.cameraIndex[0] = 0;
            feature.status[0] = Feature::TRACKED;
            feature.pixel[0] = {entry.point.x, entry.point.y};
            if (withDepth) feature.depth = frame->depthFrame->depthAt(cv::Point2f(entry.point.x, entry.point.y));
            newFeatures.push_back(feature);
        }
        // The fixed seed makes the order repeat for the same sequence of calls.
        shuffleFromBack(newFeatures, generator_);
    }

private:
    // The depth-with-features frame when the layout has one, else the
    // feature frame.
    static const Frame* inputFrame(const FrameSet& frameSet, bool& withDepth) {
        withDepth = frameSet.hasDepthFeatureFrame();
        if (withDepth) return frameSet.getDepthFeatureFrame();
        return frameSet.hasFeatureFrame() ? frameSet.getFeatureFrame() : nullptr;
    }

    // A frame without features, or a depth frame without depth data, leaves
    // the tracks as they are.
    static bool usable(const Frame* frame, bool withDepth) {
        return frame != nullptr && !frame->monoFeatures.empty() && (!withDepth || frame->depthFrame);
    }

    // The generator's standard default seed.
    std::mt19937 generator_{5489u};
    absl::btree_map<std::int32_t, std::size_t> trackIndexByExternalId_;
    absl::btree_map<std::int32_t, std::size_t> listIndexByExternalId_;
};

}  // namespace

std::unique_ptr<PreTracked> PreTracked::build(const FrameSet&) {
    // Every call reads the layout anew, so nothing of the first set is kept.
    return std::make_unique<PreTrackedImpl>();
}

}  // namespace tracker
