// A user-supplied feature front end. The engine takes ownership of it and
// destroys it through the virtual destructor.
#ifndef QUORVANE_FRONTEND_HPP
#define QUORVANE_FRONTEND_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace quorvane {

class Frontend {
public:
    virtual ~Frontend() = default;

    // Receives the engine's YAML configuration text when the engine is built.
    virtual void configure(const std::string& /*yamlConfig*/) {}
    // Hooks around the processing of one frame; default to doing nothing.
    virtual void onFrameStart(double /*time*/) {}
    virtual void onFrameEnd(double /*time*/) {}

    // Detects features in the single-channel 8-bit image of the given size and
    // writes their pixel positions to `points`.
    virtual void detectFeatures(
        int width, int height, const std::uint8_t* pixels, std::vector<cv::Point2f>& points) = 0;

    // Tracks `previousPoints` into the current image. `points` holds predictions
    // on input when `pointsArePredicted`; `success` gets one entry per point.
    virtual void trackFeatures(int width, int height, const std::uint8_t* previousPixels, const std::uint8_t* pixels,
        const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points, std::vector<bool>& success,
        bool pointsArePredicted) = 0;
};

}  // namespace quorvane

#endif
