// The tracker's geometric outlier rejection. After the features of a
// reference frame set have been carried into the current frame set, the
// matches are grouped by camera and a motion model is fitted to each group by
// RANSAC; every match the accepted model does not explain gets status 4.
// Stereo features seen in both cameras of an overlapping pair are tested as a
// group with a 3-D model (absolute pose of the triangulated reference points,
// or the upright two-point model with the filter's orientations); the other
// features per camera with a 2-D model (rotation only, or the five-point
// relative pose). A group that no model explains loses all its matches.
#ifndef QUORVANE_TRACKER_OUTLIERS_RANSAC_PIPELINE_HPP
#define QUORVANE_TRACKER_OUTLIERS_RANSAC_PIPELINE_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/records/feature.hpp"
#include "tracker/records/motion_priors.hpp"

namespace tracker {

// The outcome of one group.
struct RansacResult {
    enum Model : std::uint8_t { NONE = 0, ROTATION = 1, ABSOLUTE_POSE = 2, RELATIVE_POSE = 3, UPRIGHT = 4 };
    std::uint8_t model = NONE;
    std::uint64_t inlierCount = 0;
    std::vector<std::int32_t> statuses;  // 1 inlier, 4 outlier, per datum; 2-D models only
};

// The matches of one stereo group: features seen in cameras a and b (a < b)
// in the reference and in the current frame set. Index 0 is camera a, 1
// camera b; the pixel lists hold one entry per match.
struct StereoGroup {
    const Frame* referenceFrames[2] = {nullptr, nullptr};
    const Frame* currentFrames[2] = {nullptr, nullptr};
    std::vector<Feature::Point> referencePixels[2];
    std::vector<Feature::Point> currentPixels[2];
    std::vector<std::uint64_t> currentIndices;  // the matches' positions in the current list

    std::size_t size() const { return currentIndices.size(); }
    void clear() {
        for (int k = 0; k < 2; ++k) {
            referencePixels[k].clear();
            currentPixels[k].clear();
        }
        currentIndices.clear();
    }
};

class RansacPipeline {
public:
    virtual ~RansacPipeline() = default;

    // `current[referenceToCurrent[i]]` continues `reference[i]`; statuses of
    // `current` are set to 4 in place. Frames are indexed by VIO frame index
    // (reference and current frame set); only the two frame indices of the
    // overlap rectangles are read. `prior` may be null. Throws
    // std::out_of_range for a continuation index beyond `current` or a frame
    // index beyond the frame lists.
    virtual void run(const std::vector<Feature>& reference, std::vector<Feature>& current,
        const std::vector<std::uint64_t>& referenceToCurrent, const FrameSet::FrameList& referenceFrames,
        const FrameSet::FrameList& currentFrames, const std::vector<OverlapRect>& overlaps,
        const CameraPosePrior* prior) = 0;

    // The record of the last group decided (model 0 after a rejected 2-D
    // model choice; unchanged by a rejected 3-D model).
    virtual const RansacResult& lastResult() const = 0;

    // Seeds the generators from ransacSeed. The parameters are not owned and
    // must outlive the pipeline.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters& parameters);
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
