// slam::ReRecognition: does a key frame see a part of the map it is not
// connected to? It collects candidate map points from key frames that are
// neither covisible with the key frame nor recent, matches the key frame's own
// map points against them (by reprojection from a pose prior, or by
// descriptors followed by a RANSAC pose estimate), verifies the result with a
// reprojection search and a second estimate, and votes for the old key frame
// that the matched points belong to. Loop closure and relocalisation take its
// result.
//
// A successful result has a key frame; a failed one has none, no matches and
// the key frame's own map pose, and its statistics name the failing stage.
#ifndef QUORVANE_SLAM_LOOP_CLOSURE_RE_RECOGNITION_HPP
#define QUORVANE_SLAM_LOOP_CLOSURE_RE_RECOGNITION_HPP

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "slam/loop_closure/loop_closure_ransac.hpp"
#include "slam/loop_closure/loop_closure_stats.hpp"
#include "slam/map/map.hpp"
#include "util/rigid_transform.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugPublisher;

class ReRecognition {
public:
    struct Result {
        // The recognised old key frame; null when nothing was recognised.
        const KeyFrame* keyFrame = nullptr;
        // queryIdx a map point the key frame observes, trainIdx the matched
        // old map point, imgIdx -1, distance the descriptor distance; after a
        // success the unique inliers of the final estimate, else empty.
        std::vector<cv::DMatch> matches;
        LoopClosureRansac::Result ransacResult;        // the accepted estimate
        LoopClosureRansac::Result verificationResult;  // scratch of the second estimate
        bool usedPosePrior = false;                    // succeeded from the key frame's own pose
        // The key frame's map pose; after a success the one the accepted
        // estimate gives it.
        util::SE3 pose;
        LoopClosureStats statistics;
    };

    virtual ~ReRecognition() = default;

    // Recognition against the map points of key frames that are neither
    // covisible with `keyFrame` (50 shared points) nor within
    // reRecognitionMinTimeGap seconds of it, that `camera` could see from the
    // key frame's map pose. `tryPosePrior` first verifies the key frame's own
    // map pose; `tryDescriptorMatching` then matches descriptors and estimates
    // a pose. The map is not changed.
    virtual void matchMapPointsOutsideLocalMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
        bool tryPosePrior, bool tryDescriptorMatching, Result& result) = 0;

    // Recognition against every map point that has descriptors, by
    // descriptor matching (relocalisation in a whole map); every key frame
    // may win, however close in time.
    virtual void matchWholeMap(const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result) = 0;

    // Key frames with ids up to `lastId` have no odometry link to the newer
    // ones: a loaded map's (their times are another session's clock) or
    // those from before a restart of the odometry (in another odometry
    // world). None of them counts as recent: the time gap keeps out only the
    // recent key frames the odometry links to the newest.
    virtual void setUnlinkedKeyFrames(int lastId);

    // matchWholeMap against the map points that the unlinked key frames
    // observe (setUnlinkedKeyFrames): a way back into their world from a
    // world the odometry's restart began. Recognises nothing without
    // unlinked key frames (and in this base version).
    virtual void matchUnlinkedKeyFrames(const Map& map, const KeyFrame& keyFrame, const Camera& camera, Result& result);

    // The module draws nothing.
    virtual bool hasDebugOutput(const Map& map, const KeyFrame& keyFrame, const Camera& camera) const;
    virtual cv::Mat debugImage(const cv::Mat& image) const;

    // Keeps a reference to the parameters, which must outlive it; the RANSAC
    // inside is seeded with randomSeed. `debugPublisher` may be null.
    static std::unique_ptr<ReRecognition> build(const odometry::Parameters& parameters, DebugPublisher* debugPublisher);
    static std::unique_ptr<ReRecognition> build(const odometry::Parameters&&, DebugPublisher* debugPublisher) = delete;
};

}  // namespace slam

#endif
