/*
 * Tracks colour-camera features by optical flow from the previous frame set and detects new ones,
 * then gives each feature a second observation by projecting its depth point into the depth
 * camera. Both track and detect fill colourPoints_ first. projectToDepthFrame then derives
 * depthPoints_ and secondStatuses_ from colourPoints_, and writeStatuses copies both into the
 * Feature records. The status and point vectors stay index-aligned with the features being
 * written. allowMonoTracks decides whether a feature without a depth observation keeps a valid
 * first status.
 */
#include "tracker/variants/tracker_rgbd.hpp"

#include <Eigen/Dense>

#include "tracker/cameras/camera.hpp"
#include "tracker/detection/feature_detector.hpp"
#include "tracker/detection/optical_flow.hpp"
#include "tracker/detection/sub_pixel_adjuster.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/frame.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/kernels/image_pyramid.hpp"
#include "util/engine_bitmap.hpp"

namespace tracker {
namespace {

class TrackerRgbdImpl : public TrackerRgbd {
public:
    TrackerRgbdImpl(const odometry::Parameters& parameters, bool aligned)
        : parameters_(parameters),
          opticalFlow_(OpticalFlow::build(parameters.tracker)),
          pyramidFactory_(ImagePyramid::Factory::build(parameters.tracker)),
          aligned_(aligned) {
        // The adjuster exists only for a positive iteration count; detect skips sub-pixel
        // refinement while it is null.
        if (parameters.tracker.subPixelIterations > 0) subPixel_ = SubPixelAdjuster::build(parameters.tracker);
    }

    void track(const TrackerInput& input, const std::shared_ptr<FrameSet>& previousFrameSet,
        const std::vector<Feature>&, std::vector<Feature>& features, std::vector<std::uint64_t>&,
        TrackerDebug* debug) override {
        // Without a previous frame set there is nothing to flow from, so features stay as the
        // caller copied them.
        if (!previousFrameSet) return;
        trackIds_.clear();
        previousPoints_.clear();
        for (const Feature& f : features) {
            trackIds_.push_back(f.id);
            previousPoints_.push_back(f.pixel[0]);
        }
        // Both pairs use the same aligned or unaligned choice; the colour frames get pyramids
        // before the flow step reads them.
        const auto [previousColour, previousDepth] = pair(*previousFrameSet);
        const auto [colour, depth] = pair(*input.frameSet);
        previousColour->ensureImagePyramid(*pyramidFactory_);
        colour->ensureImagePyramid(*pyramidFactory_);
        OpticalFlowStep{previousPoints_, colourPoints_, trackIds_, firstStatuses_, previousColour, colour, 1, 0,
            *opticalFlow_, input.predictor, parameters_.tracker, 1, debug, 0, 0}
            .run();
        // Must follow the flow step, since projection reads the new colourPoints_.
        projectToDepthFrame(*colour, *depth);

        const odometry::ParametersTracker& p = parameters_.tracker;
        for (std::size_t i = 0; i < features.size(); ++i) {
            std::int32_t& first = firstStatuses_[i];
            std::int32_t& second = secondStatuses_[i];
            const Feature& before = features[i];
            // Example: a feature that was {valid, invalid} and now has both statuses TRACKED
            // becomes {NEW_MATCH, NEW_MATCH} when stereo pair tracks and mono-to-stereo upgrade
            // are both on; otherwise its second status is set to LOST, so it stays mono.
            if (p.allowMonoTracks) {
                const bool wasMono = Feature::isValid(before.status[0]) && !Feature::isValid(before.status[1]);
                if (wasMono && first == Feature::TRACKED && second == Feature::TRACKED) {
                    if (p.stereoPairTracks && p.upgradeMonoTracksToStereo) {
                        first = Feature::NEW_MATCH;
                        second = Feature::NEW_MATCH;
                    } else {
                        second = Feature::LOST;
                    }
                }
            } else if (Feature::isValid(first) && !Feature::isValid(second)) {
                // Mono tracks are not allowed here: a track whose depth projection failed takes
                // the second status as its first, so writeStatuses then clears its second slot.
                first = second;
            }
        }
        for (std::size_t i = 0; i < features.size(); ++i) {
            Feature& f = features[i];
            f.pixel[0] = colourPoints_[i];
            writeStatuses(f, firstStatuses_[i], secondStatuses_[i], depthPoints_[i]);
        }
    }

    void detect(const TrackerInput& input, const std::vector<Feature>& currentFeatures,
        std::vector<Feature>& newFeatures, int minDistance, TrackerDebug* debug) override {
        const auto [colour, depth] = pair(*input.frameSet);
        newFeatures.clear();
        existingPoints_.clear();
        for (const Feature& f : currentFeatures) {
            // Only features with a valid first status keep the detector from proposing points
            // within minDistance of them.
            if (Feature::isValid(f.status[0])) existingPoints_.push_back(f.pixel[0]);
        }
        if (debug) {
            debug->images.resize(2);
            if (debug->detectionMasks.size() < 1) debug->detectionMasks.resize(1);
        }
        // With no colour bitmap, newFeatures is left empty.
        if (!colour->bitmap) return;
        const cv::Mat& image = colour->bitmap->asMat();
        // The detector is built once, from the first image's size, and reused afterwards.
        if (!detector_) detector_ = FeatureDetector::build(image.cols, image.rows, parameters_.tracker, nullptr, 0);
        detector_->detect(*colour->bitmap, colourPoints_, existingPoints_, minDistance, debug);
        if (subPixel_) subPixel_->adjust(image, colourPoints_);
        projectToDepthFrame(*colour, *depth);
        for (std::size_t i = 0; i < colourPoints_.size(); ++i) {
            std::int32_t first = Feature::TRACKED;
            // A new point without a depth projection is marked lost at once unless mono tracks are
            // allowed.
            if (!parameters_.tracker.allowMonoTracks && !Feature::isValid(secondStatuses_[i])) first = Feature::LOST;
            Feature f;
            f.pixel[0] = colourPoints_[i];
            f.pixel[1] = depthPoints_[i];
            writeStatuses(f, first, secondStatuses_[i], depthPoints_[i]);
            newFeatures.push_back(f);
        }
    }

private:
    // (colour frame, depth frame) of the layout's depth pair.
    std::pair<Frame*, Frame*> pair(const FrameSet& frameSet) const {
        return aligned_ ? frameSet.getAlignedDepthPair() : frameSet.getUnalignedDepthPair();
    }

    // The second observation: the point behind each colour pixel, moved
    // into the depth camera (T = M_depth * M_colour^-1) and projected with
    // its model. Status 3 where there is no depth or no projection.
    void projectToDepthFrame(const Frame& colour, const Frame& depth) {
        // By default each depth point is a copy of its colour pixel with status LOST. The vectors
        // therefore stay index-aligned even when the depth frame or its camera is missing.
        depthPoints_.assign(colourPoints_.begin(), colourPoints_.end());
        secondStatuses_.assign(colourPoints_.size(), Feature::LOST);
        if (!depth.depthFrame || !depth.camera) return;
        // Both matrices map IMU coordinates into a camera, so this product maps colour-camera
        // coordinates into depth-camera coordinates.
        const Eigen::Matrix4d depth_T_colour = depth.getImuToCamera() * colour.getImuToCamera().inverse();
        for (std::size_t i = 0; i < colourPoints_.size(); ++i) {
            const Feature::Point& p = colourPoints_[i];
            Eigen::Vector3d point;
            // pointAt must return a positive value for a usable depth; otherwise the entry keeps
            // LOST.
            if (!(depth.depthFrame->pointAt(cv::Point2f(p.x, p.y), point) > 0)) continue;
            const Eigen::Vector4d moved = depth_T_colour * point.homogeneous();
            Eigen::Vector2d pixel;
            // A point that the depth camera model cannot project also stays LOST.
            if (!depth.camera->rayToPixel(moved.head<3>() / moved.w(), pixel)) continue;
            depthPoints_[i] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            secondStatuses_[i] = Feature::TRACKED;
        }
    }

    // Camera index 0 is the colour slot. The second slot (camera index 1) is filled only for a
    // valid first status; otherwise it gets status NONE and index -1, and pixel[1] is left
    // untouched.
    static void writeStatuses(Feature& f, std::int32_t first, std::int32_t second, const Feature::Point& depthPoint) {
        f.status[0] = first;
        f.status[1] = Feature::NONE;
        f.cameraIndex[0] = 0;
        f.cameraIndex[1] = -1;
        if (!Feature::isValid(first)) return;
        f.pixel[1] = depthPoint;
        f.status[1] = second;
        f.cameraIndex[1] = 1;
    }

    const odometry::Parameters& parameters_;
    std::unique_ptr<OpticalFlow> opticalFlow_;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory_;
    std::unique_ptr<SubPixelAdjuster> subPixel_;
    std::unique_ptr<FeatureDetector> detector_;
    bool aligned_;
    // Scratch buffers refilled on each call. trackIds_ and previousPoints_ follow the feature
    // list; the status and point vectors after them follow colourPoints_.
    std::vector<std::int32_t> trackIds_;
    std::vector<std::int32_t> firstStatuses_;
    std::vector<std::int32_t> secondStatuses_;
    std::vector<Feature::Point> previousPoints_;
    std::vector<Feature::Point> colourPoints_;
    std::vector<Feature::Point> depthPoints_;
    std::vector<Feature::Point> existingPoints_;
};

}  // namespace

std::unique_ptr<TrackerRgbd> TrackerRgbd::build(const odometry::Parameters& parameters, bool aligned) {
    return std::make_unique<TrackerRgbdImpl>(parameters, aligned);
}

}  // namespace tracker
