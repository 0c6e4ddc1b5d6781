// Builders shared by the frame-set tests: public input frames over owned
// pixel buffers, a stand-in tracker image, and configure() with identity
// calibrations (cameras and bitmaps come from image_test_support.hpp).
#ifndef QUORVANE_TESTS_COMMON_FRAME_SET_FIXTURES_HPP
#define QUORVANE_TESTS_COMMON_FRAME_SET_FIXTURES_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <quorvane/types.hpp>

#include "common/image_test_support.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/image.hpp"

namespace test {

struct FrameSpec {
    int width = 64;
    int height = 48;
    quorvane::ColorFormat format = quorvane::ColorFormat::GRAY;
    bool isDepth = false;
    bool hasData = true;
    int featureCount = 0;
};

inline FrameSpec gray(int w = 64, int h = 48) { return {w, h, quorvane::ColorFormat::GRAY, false, true, 0}; }
inline FrameSpec rgb(int w = 64, int h = 48) { return {w, h, quorvane::ColorFormat::RGB, false, true, 0}; }
inline FrameSpec depth(int w = 64, int h = 48, int features = 0) {
    return {w, h, quorvane::ColorFormat::GRAY16, true, true, features};
}
inline FrameSpec noData(int w = 64, int h = 48) { return {w, h, quorvane::ColorFormat::GRAY, false, false, 0}; }
inline FrameSpec withFeatures(FrameSpec spec, int count) {
    spec.featureCount = count;
    return spec;
}

// Owns the pixels and feature lists an InputFrameSet points to, until its
// next build frees them: a frame set made from one build and still read
// after the next (by odometry::Control, for one) needs its own copies.
class InputBuilder {
public:
    quorvane::InputFrameSet build(const std::vector<FrameSpec>& specs, double time = 1.5, int tag = 3) {
        pixels_.clear();
        features_.clear();
        frames_.clear();
        for (const FrameSpec& s : specs) {
            const int bytes = s.format == quorvane::ColorFormat::RGB ? 3
                : s.format == quorvane::ColorFormat::GRAY16          ? 2
                                                                     : 1;
            pixels_.emplace_back(static_cast<std::size_t>(s.width * s.height * bytes), std::uint8_t(50));
            features_.emplace_back();
            for (int k = 0; k < s.featureCount; ++k) features_.back().push_back({k + 1, {float(k), float(k)}});
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const FrameSpec& s = specs[i];
            quorvane::InputFrame f;
            f.data = s.hasData ? pixels_[i].data() : nullptr;
            f.width = s.width;
            f.height = s.height;
            f.stride = 0;
            f.colorFormat = s.format;
            f.isDepth = s.isDepth;
            f.depthScale = s.isDepth ? 0.001f : 0.0f;
            f.features = features_[i].empty() ? nullptr : features_[i].data();
            f.featureCount = features_[i].size();
            frames_.push_back(f);
        }
        quorvane::InputFrameSet set;
        set.frames = frames_.data();
        set.frameCount = static_cast<int>(frames_.size());
        set.time = time;
        set.tag = tag;
        return set;
    }

private:
    std::vector<std::vector<std::uint8_t>> pixels_;
    std::vector<std::vector<quorvane::MonocularFeature>> features_;
    std::vector<quorvane::InputFrame> frames_;
};

// A tracker image with a grey matrix and nothing else.
class StandInImage : public tracker::CpuImage {
public:
    StandInImage(int w, int h) : mat_(h, w, CV_8UC1, cv::Scalar(9)) {
        bitmap_ = std::shared_ptr<util::Bitmap>(util::Bitmap::createZeroed(w, h, quorvane::ColorFormat::GRAY));
    }
    const util::Bitmap* getBitmap() const override { return bitmap_.get(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap_; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
    const cv::Mat& getMat() const override { return mat_; }
    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&, int) override {}
    void track(tracker::Image&, const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&, std::vector<int>&, bool,
        int) override {}
    float depthAt(const cv::Point2f&) override { return -1; }
    bool hasImageData() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck(float) const override { return true; }
    bool differsFrom(tracker::Image&) override { return true; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    void drawDebugImage(cv::Mat&, int) override {}

private:
    cv::Mat mat_;
    std::shared_ptr<util::Bitmap> bitmap_;
};

// Calibration lists for `cameras` cameras: frame i -> camera i, identity
// transforms unless given, no rolling shutter.
struct Calibration {
    std::vector<std::size_t> frameToCamera;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::vector<tracker::RollingShutter> rollingShutters;

    explicit Calibration(std::size_t cameras = 4) {
        for (std::size_t i = 0; i < cameras; ++i) {
            frameToCamera.push_back(i);
            imuToCamera.push_back(Eigen::Matrix4d::Identity());
        }
    }

    void configure(
        tracker::FrameSetConfig& config, tracker::FrameSet& set, const odometry::Parameters& parameters) const {
        config.configure(set, frameToCamera, imuToCamera, rollingShutters, parameters);
    }
};

// A frame set filled from input frames and configured with a fresh layout,
// identity calibrations and `parameters`.
struct ConfiguredSet {
    odometry::Parameters parameters;
    InputBuilder input;
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::build();
    tracker::FrameSet set;

    tracker::FrameSet& fill(const std::vector<FrameSpec>& frames) {
        set.setFromInputFrameSet(input.build(frames), config);
        Calibration().configure(*config, set, parameters);
        return set;
    }
};

}  // namespace test

#endif
