// Resampling of camera images into a fixed target camera: a distortion-free
// pinhole (or cylindrical) camera made from the tracker parameters, or a
// camera handed in, such as a rectified camera of a stereo pair.
//
// The pixel mapping is computed on the first image from its size and camera
// and stored as a util::ImageRemap; every later image costs one table look-up
// per target pixel and lands in a bitmap of the pool "Undistorter image". An
// image of another size or channel count rebuilds the mapping or the pool, so
// pooled bitmaps always match what is written into them.
#ifndef QUORVANE_TRACKER_CAMERAS_UNDISTORTER_HPP
#define QUORVANE_TRACKER_CAMERAS_UNDISTORTER_HPP

#include <memory>

#include "util/engine_bitmap.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

// Size of undistorted and rectified images: the input size, or the tracker's
// undistortWidth with the height scaled alike (rounded) when that is positive.
struct UndistortedSize {
    float scale = 1.0f;  // output width / input width
    int width = 0;
    int height = 0;
};
UndistortedSize undistortedSize(int width, int height, const odometry::ParametersTracker& parameters);

class Camera;

class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera;  // the target camera
        std::shared_ptr<util::Bitmap> bitmap;  // the resampled image, from the pool
    };

    virtual ~Undistorter();

    // Owned by the undistorter.
    virtual const Camera* getTargetCamera() const = 0;

    // Resamples an image with 8-bit elements (any row stride) taken by
    // `imageCamera` into the target camera; target pixels whose ray the image
    // camera does not see are 0. A later image whose camera has another focal
    // length prints "Quorvane WARN: Per-frame camera parameters ignored in
    // undistortion (diff D)" and uses the stored mapping. Throws "Quorvane
    // error: Undistorter needs 8-bit images" for other element types and the
    // pool's exhaustion error when more than 100 results are held at once.
    virtual Result undistort(const util::Bitmap& image, std::shared_ptr<const Camera> imageCamera) = 0;

    // An undistorter into a pinhole (or, with the cylindrical switch, a
    // cylindrical) camera with the given focal length, scaled to the
    // configured undistorted width; null when rectification is off. Throws
    // "Quorvane error: x:116" for input declared already rectified unless
    // `allowRectifiedInput`.
    static std::unique_ptr<Undistorter> build(int width, int height, float focalLength,
        const odometry::ParametersTracker& parameters, bool allowRectifiedInput);

    // An undistorter into `target`; null when rectification is off or the
    // input is declared already rectified. Width and height are not used.
    static std::unique_ptr<Undistorter> build(
        int width, int height, std::shared_ptr<const Camera> target, const odometry::ParametersTracker& parameters);
};

}  // namespace tracker

#endif
