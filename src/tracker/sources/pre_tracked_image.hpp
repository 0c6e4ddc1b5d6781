// Images of frames that arrive with the caller's own features (track id and
// pixel position, optionally a second position in a second camera), with or
// without pixels and depth. Tracking is a look-up by track id, detection
// hands out the features no earlier image continued, in a shuffled order
// seeded by the main group's randomSeed. Positions are kept exactly.
#ifndef QUORVANE_TRACKER_SOURCES_PRE_TRACKED_IMAGE_HPP
#define QUORVANE_TRACKER_SOURCES_PRE_TRACKED_IMAGE_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/image.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {

class Image::PreTrackedFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    // A primary image of the features (Feature::id, pixel[0], pixel[1]); no
    // pixels, no depth.
    virtual std::unique_ptr<Image> makeFeatureImage(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    // (primary, second-camera image). A given bitmap is prepared by the plain
    // image factory and its image takes the prepared camera.
    virtual ImagePair makeStereoFeatureImages(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap* firstBitmap, const util::Bitmap* secondBitmap,
        const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    // (primary with the depth, depth-camera image); neither has pixels.
    // `depthCamera` may be empty (the camera itself); `depth` may be null.
    virtual ImagePair makeDepthFeatureImages(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    // As makeDepthFeatureImages, the primary with the prepared first bitmap
    // (keeping `camera`), the depth-camera image with the prepared second
    // bitmap when one is given.
    virtual ImagePair makeDepthFeatureImagesWithBitmaps(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depth,
        const util::Bitmap& firstBitmap, const util::Bitmap* secondBitmap, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    virtual ~PreTrackedFactory() = default;

    // The first call fixes the shared data (IMU-to-camera transforms and the
    // all-zero picture of images without pixels, of that call's size).
    // `parameters` is not owned and must outlive the factory and its images.
    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters& parameters);
    static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
