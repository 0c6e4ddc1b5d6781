// Tests whether one camera's matches between a reference and the current
// frame are explained by a pure rotation of the camera: the rotation that
// maps unit bearings of the reference image onto those of the current image,
// fitted to pairs of matches by RANSAC and refitted on all inliers. Single
// precision throughout.
#ifndef QUORVANE_TRACKER_OUTLIERS_ROTATION_RANSAC_HPP
#define QUORVANE_TRACKER_OUTLIERS_ROTATION_RANSAC_HPP

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/records/feature.hpp"

namespace tracker {

// Pixels unprojected by their camera: each pixel's ray as pixelToRay
// writes it and whether pixelToRay succeeded.
struct UnprojectedPixels {
    std::vector<Eigen::Vector3d> rays;
    std::vector<std::uint8_t> valid;

    void unproject(const std::vector<Feature::Point>& pixels, const Camera& camera);
};

class RotRansac {
public:
    virtual ~RotRansac() = default;

    // Classifies the matches (reference[k], current[k]): `statuses` gets 1
    // for inliers of the best rotation (angle between the rotated reference
    // bearing and the current bearing at most rotationRansacThresholdDegrees)
    // and 4 for the others, one per match; `inlierCount` their number. A
    // pixel its camera cannot unproject makes the match an outlier. Samples
    // are two draws of `rng` per iteration. Fewer than two matches: all
    // outliers.
    virtual void run(const std::vector<Feature::Point>& reference, const std::vector<Feature::Point>& current,
        const Camera& referenceCamera, const Camera& currentCamera, std::vector<std::int32_t>& statuses,
        std::uint64_t& inlierCount, std::mt19937& rng) = 0;

    // The same with the pixels already unprojected (for a caller that needs
    // the rays too); the same outcome as run() on the pixels.
    virtual void runOnRays(const UnprojectedPixels& reference, const UnprojectedPixels& current,
        std::vector<std::int32_t>& statuses, std::uint64_t& inlierCount, std::mt19937& rng) = 0;

    static std::unique_ptr<RotRansac> build(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
