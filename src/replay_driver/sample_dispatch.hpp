// Feeding one replay sample to the engine's input operations.
#ifndef QUORVANE_REPLAY_DRIVER_SAMPLE_DISPATCH_HPP
#define QUORVANE_REPLAY_DRIVER_SAMPLE_DISPATCH_HPP

#include <atomic>
#include <memory>
#include <vector>

#include <quorvane/types.hpp>

#include "front_door/internal_api.hpp"
#include "parameters/parameters.hpp"
#include "replay/input_sample.hpp"
#include "replay_driver/latency_tracker.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/timing_stats.hpp"

namespace api {

// Every member of a sample goes to its input operation, in a fixed order
// (gyroscope first, frames last). A frames sample becomes a tracker frame set
// (`trackerFrameSetInput`), a public frame set (`frameSetInput`), or the
// first matching of the frame inputs below, by the replayed camera count N
// and the first entries' depth flags:
//   1  features only (no colour format, or depth without useStereo)
//   2  N = 1, feature frame           addMonoFeatures
//   3  N = 1                          addMonoFrame
//   4  N = 2, second entry unaligned depth   addFrameRGBDUnaligned
//   5  N = 2, second entry aligned depth     addFrameRGBDAligned
//   6  first entry unaligned depth    addUnalignedStereoDepth
//   7  first entry aligned depth      addStereoDepthFeaturesWithImages
//   8  N >= 2                         addStereoFrames
//   9  otherwise "Unknown data/video combination"
// Frame inputs carry the frame number as tag (0 with an auxiliary colour
// video; the latency tracker's number when it measures frames). An image a
// row needs that the sample lacks throws std::out_of_range.
//
// Runs on the replay queue's single worker; the scratch buffers are reused.
class SampleDispatch {
public:
    // `cameraIndices`: the cameras replayed from video (filled by the
    // image-reading filter on the reading thread before the first frames
    // sample is queued). `latency` and `timing` may be null. Keeps a
    // reference to `parameters`, which must outlive the dispatch.
    SampleDispatch(InternalAPI& engine, const odometry::Parameters& parameters,
        std::shared_ptr<const std::vector<int>> cameraIndices, bool auxiliaryColorVideo,
        std::shared_ptr<LatencyTracker> latency, std::shared_ptr<util::TimingStats> timing);
    SampleDispatch(InternalAPI& engine, const odometry::Parameters&&,
        std::shared_ptr<const std::vector<int>> cameraIndices, bool auxiliaryColorVideo,
        std::shared_ptr<LatencyTracker> latency, std::shared_ptr<util::TimingStats> timing) = delete;

    void dispatch(const odometry::InputSample& sample);

    // Set once a depth map came as the first entry with features (rows 6, 7)
    // and once an aligned depth image was fed (rows 5, 7); never reset.
    bool firstFrameIsDepth() const { return firstFrameIsDepth_.load(); }
    bool depthAligned() const { return depthAligned_.load(); }

private:
    void sensors(const odometry::InputSample& sample);
    void poses(const odometry::InputSample& sample);
    void frames(const odometry::InputSample& sample);
    int frameTag(const odometry::InputSample& sample);
    void trackerFrameSet(const odometry::InputSample& sample, int tag);
    void frameSet(const odometry::InputSample& sample, int tag);
    void frameInputs(const odometry::InputSample& sample, int tag);

    InternalAPI& engine_;
    const odometry::Parameters& parameters_;
    std::shared_ptr<const std::vector<int>> cameraIndices_;
    const bool auxiliaryColorVideo_;
    std::shared_ptr<LatencyTracker> latency_;
    std::shared_ptr<util::TimingStats> timing_;
    std::atomic<bool> firstFrameIsDepth_{false};
    std::atomic<bool> depthAligned_{false};
    tracker::FrameSet trackerFrameSet_;
    std::vector<quorvane::InputFrame> inputFrames_;
    std::vector<quorvane::FreakFeatureList> descriptorLists_;
    std::vector<std::vector<quorvane::FreakFeature>> descriptors_;
};

}  // namespace api

#endif
