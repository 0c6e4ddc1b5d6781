// The factory of ordinary camera images: turns a camera bitmap into a
// tracker image of one 8-bit grey channel, undistorted (mono) or rectified
// (stereo) when the tracker parameters ask for it, with the detector,
// sub-pixel adjuster, pyramid factory, optical flow and block matcher that
// its images share.
//
// The first call fixes the mode (mono for makeImage and prepareBitmap,
// stereo for makeStereoImages), the prepared image size, the undistorters and
// the tools for the factory's whole life. Images point at the factory's
// shared data and must not outlive the factory.
#ifndef QUORVANE_TRACKER_SOURCES_IMAGE_FACTORY_HPP
#define QUORVANE_TRACKER_SOURCES_IMAGE_FACTORY_HPP

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/image.hpp"

namespace tracker {

class Image::Factory {
public:
    // A prepared grey bitmap and the camera its pixels are in.
    using Prepared = std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

    // The image of camera `cameraIndex` (0 or 1), prepared with undistorter 0.
    virtual std::unique_ptr<Image> makeImage(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    // The (first, second) images of a stereo pair; a factory first used here
    // builds the stereo rectifier and, when the tracker parameters ask for
    // rectification, rectifies both images.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeStereoImages(const util::Bitmap& first,
        const util::Bitmap& second, std::shared_ptr<const Camera> firstCamera,
        std::shared_ptr<const Camera> secondCamera, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    // The preparation alone: grey conversion into a pooled buffer and
    // undistortion with undistorter `undistorterIndex` (0 or 1). Throws
    // "(Legacy) Tracker does not support 16 bit images." for GRAY16, "Legacy
    // tracker does not support YUV images" for two-channel input, "Tracker
    // images need 8-bit pixels (data type N)" for other non-8-bit input and
    // "Input image has unsupported amount of channels" for more than four
    // channels; the factory stays usable after each of them.
    virtual Prepared prepareBitmap(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera,
        int undistorterIndex, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    virtual ~Factory() = default;

    // An uninitialised factory; the IMU-to-camera transforms of the first
    // call initialise it. `parameters` is not owned and must outlive the
    // factory and its images.
    static std::unique_ptr<Factory> build(const odometry::Parameters& parameters);
    static std::unique_ptr<Factory> build(const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
