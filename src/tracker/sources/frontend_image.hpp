// Images processed by a user-supplied front end (quorvane::Frontend), which
// detects and tracks features itself on the prepared single-channel 8-bit
// pixels. The front end's results are checked before they reach the tracker.
#ifndef QUORVANE_TRACKER_SOURCES_FRONTEND_IMAGE_HPP
#define QUORVANE_TRACKER_SOURCES_FRONTEND_IMAGE_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include <quorvane/frontend.hpp>

#include "tracker/frames/image.hpp"

namespace tracker {

class Image::FrontendFactory {
public:
    // The image of camera `cameraIndex`, prepared by the plain image factory.
    virtual std::unique_ptr<Image> makeFrontendImage(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
    virtual ~FrontendFactory() = default;

    // Takes ownership of `frontend`, which lives as long as the factory;
    // throws "Quorvane error: Frontend factory needs a front end" when it is
    // empty. `parameters` is not owned and must outlive the factory and its
    // images.
    //
    // Tracking results are checked: a status list shorter than the previous
    // points is padded with lost entries (status 3) and a shorter point list
    // with the previous positions (lost); a front end that returns more
    // entries than it was given points is refused with "Quorvane error:
    // Frontend::trackFeatures returned N points and M statuses for K points".
    // Tracking between images of different sizes is refused with "Quorvane
    // error: Front-end images differ in size (WxH and WxH)": the front end
    // reads both buffers with one size.
    static std::unique_ptr<FrontendFactory> build(
        std::unique_ptr<quorvane::Frontend> frontend, const odometry::Parameters& parameters);
    static std::unique_ptr<FrontendFactory> build(
        std::unique_ptr<quorvane::Frontend> frontend, const odometry::Parameters&&) = delete;
};

}  // namespace tracker

#endif
