/*
 * Creates map points by triangulation, both between two key frames seen by one camera and between
 * two cameras of one frame set. triangulateWithKeyFrame takes the epipolar-search matches, filters
 * them through the unique matcher, triangulates each pair and keeps points within the reprojection
 * bound. triangulateStereo has selectKeyPoints list usable key points. It then either reads depth
 * from a depth frame or tracks the points into the second image with optical flow and triangulates
 * them. Both passes take ids from the shared counter behind nextMapPointId and advance it once per
 * created point. The per-pass vectors listed_, firstPixels_, secondPixels_ and statuses_ are
 * index-aligned.
 */
#include "slam/triangulation/triangulator.hpp"

#include <algorithm>
#include <optional>

#include <Eigen/Core>

#include "slam/triangulation/epipolar_search.hpp"
#include "slam/triangulation/map_point_creation.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "triangulation/two_view_triangulation.hpp"
#include "util/unique_matcher.hpp"

namespace slam {
namespace {

// The region of the first image that the second camera also sees, in pixels
// of the first image.
struct OverlapRegion {
    float x0, y0, x1, y1;
    // Half-open bounds: x1 and y1 themselves lie outside the region.
    bool contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The first overlap of frame 1 onto frame 0 recorded in the set's layout.
std::optional<OverlapRegion> stereoOverlap(const tracker::FrameSet& frameSet) {
    // Without a config, or with fewer than two layout entries, there is no overlap.
    // selectKeyPoints then treats every pixel as usable.
    if (!frameSet.config) return std::nullopt;
    const auto& entries = frameSet.config->layout().entries;
    if (entries.size() < 2) return std::nullopt;
    // Only an overlap stored on entry 1 that goes from frame 1 to frame 0 counts, and the first
    // such overlap wins.
    for (const tracker::OverlapRect& r : entries[1].overlaps) {
        if (r.from == 1 && r.to == 0) return OverlapRegion{r.x0, r.y0, r.x1, r.y1};
    }
    return std::nullopt;
}

// (x/z, y/z) of a ray or point.
Eigen::Vector2d planar(const Eigen::Vector3d& p) { return p.head<2>() / p.z(); }

class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(const tracker::FrameSet& frameSet, int* nextMapPointId, const odometry::Parameters& parameters)
        : parameters_(parameters),
          nextMapPointId_(nextMapPointId),
          pyramids_(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          flow_(tracker::OpticalFlow::build(parameters.tracker)),
          overlap_(stereoOverlap(frameSet)),
          epipolarSearch_(parameters),
          matcher_(util::UniqueMatcher::build()) {}

    int triangulateWithKeyFrame(Map& map, const Camera& camera, float focalLength, int otherKeyFrameId, int keyFrameId,
        const KeyPointDescriptors& other, const KeyPointDescriptors& current,
        const util::SE3& keyFrame_T_other) override {
        // The other key frame's camera in this key frame's camera.
        const util::SE3 P = camera.pose * keyFrame_T_other * camera.pose.inverse();
        // A baseline under 1e-6 (squared 1e-12) gives no parallax, so nothing is triangulated.
        if (P.translation.squaredNorm() < 1e-12) return 0;
        const Eigen::Matrix4d current_T_other = P.matrix();
        const Eigen::Matrix4d other_T_current = P.inverse().matrix();

        // The matcher is reused across calls, so earlier matches are cleared before adding the new
        // ones.
        matcher_->clear();
        for (const cv::DMatch& m :
            epipolarSearch_.computeMatches(map, keyFrameId, other, current, camera, focalLength, keyFrame_T_other)) {
            matcher_->add(m);
        }
        const KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
        const double maxError = maxSquaredError();
        int created = 0;
        // Only the matches returned by the matcher's uniqueQueryAndTrain are triangulated.
        for (const cv::DMatch& m : matcher_->uniqueQueryAndTrain()) {
            const std::uint64_t u = static_cast<std::uint64_t>(m.trainIdx);  // other key frame's key point
            const std::uint64_t v = static_cast<std::uint64_t>(m.queryIdx);  // current key point
            const float pixelU[2] = {other.keyPoint(u).x, other.keyPoint(u).y};
            const float pixelV[2] = {current.keyPoint(v).x, current.keyPoint(v).y};
            float modelU[2], modelV[2];
            Eigen::Vector3d ru, rv, X;
            if (!camera.model->imagePixelToUnitRay(pixelU, ru.data(), modelU) ||
                !camera.model->imagePixelToUnitRay(pixelV, rv.data(), modelV) ||
                !odometry::triangulateUnitRays(rv, ru, current_T_other, 0.0, 1e100, X)) {
                continue;
            }
            // Y is the same point in the other camera's coordinates.
            const Eigen::Vector3d Y =
                other_T_current.topLeftCorner<3, 3>() * X + other_T_current.topRightCorner<3, 1>();
            float pixel[2];
            // Both views must project the point into the image. The pixel values themselves are
            // discarded.
            if (!camera.model->projectCameraPointToImage(X.data(), pixel) ||
                !camera.model->projectCameraPointToImage(Y.data(), pixel)) {
                continue;
            }
            // Ray errors on the normalised image plane.
            const double e1 = (planar(ru) - planar(Y)).squaredNorm();
            const double e2 = (planar(rv) - planar(X)).squaredNorm();
            // Negated so that a NaN error is rejected too.
            if (!(std::max(e1, e2) <= maxError)) continue;

            // Post-increment: the current counter value is used and the shared counter moves on.
            const int id = (*nextMapPointId_)++;
            MapPointObservation& o = createMapPointFrom(
                map, id, MapPointSource{X, keyFrame, camera, current, v, focalLength, parameters_.slam.orbScaleFactor});
            o.flag = false;
            o.depth = static_cast<float>(X.norm());
            o.pixels.push_back(PixelObservation{camera.id, modelV[0], modelV[1]});
            // A negative other id adds only the current key frame's observation.
            if (otherKeyFrameId >= 0) {
                MapPointObservation& q = map.addObservation(otherKeyFrameId, id);
                q.flag = false;
                q.depth = static_cast<float>(Y.norm());
                q.pixels.push_back(PixelObservation{camera.id, modelU[0], modelU[1]});
            }
            ++created;
        }
        return created;
    }

    int triangulateStereo(Map& map, const tracker::FrameSet& frameSet, const Camera& first, const Camera& second,
        float focalLength, const KeyPointDescriptors& keyPoints, KeyPointDescriptors& leftover,
        std::vector<int>& createdIds, KeyFrame& keyFrame) override {
        const odometry::ParametersSlam& slam = parameters_.slam;
        const util::SE3 second_T_first = second.pose * first.pose.inverse();
        std::shared_ptr<tracker::DepthFrame> depthFrame;
        // Depth mode is used unless stereo is configured as two observations.
        if (frameSet.hasDepth(frames_) && !slam.slamStereoAsTwoObservations) {
            depthFrame = frameSet.primaryDepthFrame(frames_);
        }
        const bool depthMode = depthFrame != nullptr;
        leftover.clear();
        // Indexed by the key point's position in keyPoints, with -1 for every key point not
        // triangulated.
        createdIds.assign(keyPoints.size(), -1);
        selectKeyPoints(keyPoints, leftover, depthFrame.get(), second_T_first, first, second);
        // Without depth, flow is needed. With no second image the result is 0, although leftover
        // has already been filled.
        if (!depthMode && !trackIntoSecondImage(frameSet)) return 0;

        const double maxError = maxSquaredError();
        const double minDepth = parameters_.odometry.minVisualPointDistance;
        const double maxDepth = parameters_.odometry.maxVisualPointDistance;
        const Eigen::Matrix4d first_T_second = second_T_first.inverse().matrix();
        int created = 0;
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            // Status 1 marks usable entries. Depth mode sets it in selectKeyPoints; otherwise the
            // flow sets it.
            if (statuses_[i] != 1) continue;
            const std::uint64_t k = listed_[i];
            const float pixel[2] = {firstPixels_[i].x, firstPixels_[i].y};
            float nFirst[2], nSecond[2];
            Eigen::Vector3d r1, X;
            if (!first.model->imagePixelToUnitRay(pixel, r1.data(), nFirst)) continue;
            if (depthMode) {
                const double z = depthFrame->depthAt(firstPixels_[i]);
                // The negated test rejects NaN and any depth outside (minDepth, maxDepth].
                if (!(z > minDepth && z <= maxDepth)) continue;
                // The point lies z along the unit ray, so |X| is z.
                X = z * r1;
            } else {
                const float tracked[2] = {secondPixels_[i].x, secondPixels_[i].y};
                Eigen::Vector3d r2;
                if (!second.model->imagePixelToUnitRay(tracked, r2.data(), nSecond) ||
                    !odometry::triangulateUnitRays(r1, r2, first_T_second, minDepth, maxDepth, X)) {
                    continue;
                }
                const Eigen::Vector3d Y = second_T_first.transformPoint(X);
                // Errors here are squared distances between unit vectors, unlike the
                // normalised-plane errors of triangulateWithKeyFrame.
                const double e1 = (X.normalized() - r1).squaredNorm();
                const double e2 = (Y.normalized() - r2).squaredNorm();
                if (!(std::max(e1, e2) <= maxError)) continue;
            }
            const int id = (*nextMapPointId_)++;
            MapPointObservation& o = createMapPointFrom(
                map, id, MapPointSource{X, keyFrame, first, keyPoints, k, focalLength, slam.orbScaleFactor});
            o.depth = static_cast<float>(X.norm());
            o.pixels.push_back(PixelObservation{first.id, nFirst[0], nFirst[1]});
            // Depth mode requires slamStereoAsTwoObservations off, so the flag always equals
            // !slamStereoAsTwoObservations.
            o.flag = depthMode || !slam.slamStereoAsTwoObservations;
            // A second pixel is added only in flow mode, where nSecond was set.
            if (!o.flag) o.pixels.push_back(PixelObservation{second.id, nSecond[0], nSecond[1]});
            createdIds[k] = id;
            ++created;
        }
        return created;
    }

private:
    // Squared, so the comparisons against it use squared errors directly.
    double maxSquaredError() const {
        const double e = parameters_.slam.triangulationMaxReprojectionError;
        return e * e;
    }

    // Lists the key points of the pass with their first-image pixels (and, with
    // flow prediction, their predicted second-image pixels); key points that
    // cannot be used go to `leftover` when a later pass wants them.
    void selectKeyPoints(const KeyPointDescriptors& keyPoints, KeyPointDescriptors& leftover,
        tracker::DepthFrame* depthFrame, const util::SE3& second_T_first, const Camera& first, const Camera& second) {
        const odometry::ParametersSlam& slam = parameters_.slam;
        // When no later pass wants leftovers, unusable key points are listed anyway.
        const bool keepLeftovers = slam.slamStereoLocalMapSearch || slam.slamStereoTemporalTriangulation;
        const bool predict = depthFrame == nullptr && slam.slamStereoFlowPrediction;
        listed_.clear();
        firstPixels_.clear();
        secondPixels_.clear();
        statuses_.clear();
        for (std::uint64_t k = 0; k < keyPoints.size(); ++k) {
            const cv::Point2f pixel(keyPoints.keyPoint(k).x, keyPoints.keyPoint(k).y);
            if (keepLeftovers) {
                // In depth mode a point needs positive depth. Otherwise it must lie inside the
                // overlap, or anywhere when there is none.
                const bool usable = depthFrame != nullptr ? depthFrame->depthAt(pixel) > 0
                                                          : !overlap_ || overlap_->contains(pixel.x, pixel.y);
                if (!usable) {
                    leftover.appendFrom(keyPoints, k);
                    continue;
                }
            }
            if (predict) {
                cv::Point2f predicted;
                // A failed prediction drops the key point without sending it to leftover, which
                // keeps secondPixels_ aligned with listed_.
                if (!predictInSecondImage(pixel, second_T_first, first, second, predicted)) continue;
                secondPixels_.push_back(predicted);
            }
            listed_.push_back(k);
            firstPixels_.push_back(pixel);
            // Status 1 means ready in depth mode; 0 waits for the flow to set it.
            statuses_.push_back(depthFrame != nullptr ? 1 : 0);
        }
    }

    // The pixel of the point at stereoPredictionDepth along the key point's
    // ray, in the second image.
    bool predictInSecondImage(const cv::Point2f& pixel, const util::SE3& second_T_first, const Camera& first,
        const Camera& second, cv::Point2f& predicted) const {
        const float p[2] = {pixel.x, pixel.y};
        Eigen::Vector3d ray;
        if (!first.model->imagePixelToUnitRay(p, ray.data())) return false;
        // The prediction uses the point stereoPredictionDepth along the unit ray, moved into the
        // second camera.
        const Eigen::Vector3d point = second_T_first.transformPoint(parameters_.tracker.stereoPredictionDepth * ray);
        float out[2];
        if (!second.model->projectCameraPointToImage(point.data(), out)) return false;
        predicted = cv::Point2f(out[0], out[1]);
        return true;
    }

    // Pyramidal Lucas-Kanade flow of the listed pixels into the second image
    // (from the predictions when there are any); false without two images.
    bool trackIntoSecondImage(const tracker::FrameSet& frameSet) {
        frameSet.getVioFrames(frames_);
        // Fewer than two VIO frames means there is no second image to track into.
        if (frames_.size() < 2) return false;
        const std::shared_ptr<tracker::ImagePyramid> a = pyramidOf(frames_[0]);
        const std::shared_ptr<tracker::ImagePyramid> b = pyramidOf(frames_[1]);
        if (!a || !b) return false;
        // An empty list counts as success, with nothing to track.
        if (listed_.empty()) return true;
        const bool fromPredictions = !secondPixels_.empty();
        // With predictions, secondPixels_ holds the starting guesses; otherwise the flow fills it.
        // The resulting statuses_ decide which entries triangulateStereo uses.
        flow_->track(*a, *b, firstPixels_, secondPixels_, statuses_, fromPredictions, -1);
        return true;
    }

    // The frame's own pyramid, or one built for this pass: frame sets are
    // shared with the odometry, so this thread does not write into them.
    std::shared_ptr<tracker::ImagePyramid> pyramidOf(const tracker::Frame* frame) {
        // A missing frame or bitmap yields null, which makes trackIntoSecondImage return false.
        if (frame == nullptr || !frame->bitmap) return nullptr;
        if (frame->imagePyramid) return frame->imagePyramid;
        return pyramids_->build(*frame->bitmap);
    }

    const odometry::Parameters& parameters_;
    int* nextMapPointId_;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramids_;
    std::unique_ptr<tracker::OpticalFlow> flow_;
    std::optional<OverlapRegion> overlap_;
    EpipolarSearch epipolarSearch_;
    std::unique_ptr<util::UniqueMatcher> matcher_;

    // Per stereo pass.
    tracker::FrameSet::FrameList frames_;
    std::vector<std::uint64_t> listed_;
    std::vector<cv::Point2f> firstPixels_;
    std::vector<cv::Point2f> secondPixels_;
    std::vector<int> statuses_;
};

}  // namespace

std::unique_ptr<Triangulator> Triangulator::build(
    const tracker::FrameSet& frameSet, int* nextMapPointId, const odometry::Parameters& parameters) {
    // The overlap region is read from frameSet only here, once, when the triangulator is built.
    return std::make_unique<TriangulatorImpl>(frameSet, nextMapPointId, parameters);
}

}  // namespace slam
