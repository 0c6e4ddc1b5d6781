// ORB keypoints for the engine's descriptor trackers, detected in the frame
// images during a replay and attached to the frame entries.
#ifndef QUORVANE_REPLAY_ORB_DETECTOR_FILTER_HPP
#define QUORVANE_REPLAY_ORB_DETECTOR_FILTER_HPP

#include <memory>

#include "parameters/parameters.hpp"
#include "replay/input_filter.hpp"

namespace odometry {

// For every frame entry i of a frames sample with images, detects keypoints
// in camera i's image with the SLAM descriptor family (slamDescriptorType)
// and a budget of slamKeyPointCount, and replaces the entry's orbFeatures
// with one record per descriptor (keypoint position, descriptor bytes,
// level and angle). Colour images (3 or 4 channels, BGR order) are converted
// to grey first. One detector serves every camera; it is rebuilt when the
// image size changes. An entry whose image is null, empty, not 8-bit (depth)
// or of 2 channels is left unchanged; a frame entry without an image entry
// throws std::out_of_range.
//
// `parameters` must outlive the filter. Throws at construction what the
// descriptor family's builder throws for types this build lacks, and
// std::invalid_argument naming slamDescriptorType for a family whose
// descriptors are not 32-byte ORB ones.
class FilterOrbDetector : public InputFilter {
public:
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const Parameters& parameters);
    static std::unique_ptr<InputFilter> build(std::shared_ptr<InputFilter> upstream, const Parameters&&) = delete;
};

}  // namespace odometry

#endif
