// A sequence input that keeps every frame set's images once read: a test that
// runs the engine several times over one rendered sequence renders each
// frame once (a 20 s stereo sequence keeps about 290 MB). Each read hands
// out copies, so a run that writes into its images changes no later run's.
// Read from one thread at a time.
#ifndef QUORVANE_TESTS_COMMON_KEPT_IMAGES_INPUT_HPP
#define QUORVANE_TESTS_COMMON_KEPT_IMAGES_INPUT_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "evaluation/sequence_input.hpp"

namespace test {

class KeptImagesInput : public evaluation::SequenceInput {
public:
    explicit KeptImagesInput(std::unique_ptr<evaluation::SequenceInput> input)
        : input_(std::move(input)), kept_(input_->frameTimes().size()) {}

    const std::vector<api::CameraCalibration>& cameras() const override { return input_->cameras(); }
    std::string calibrationJson() const override { return input_->calibrationJson(); }
    const std::vector<evaluation::ImuReading>& imu() const override { return input_->imu(); }
    const std::vector<double>& frameTimes() const override { return input_->frameTimes(); }

    void images(int frame, std::vector<cv::Mat>& out) const override {
        std::vector<cv::Mat>& kept = kept_.at(static_cast<std::size_t>(frame));
        if (kept.empty()) input_->images(frame, kept);
        out.resize(kept.size());
        for (std::size_t c = 0; c < kept.size(); ++c) kept[c].copyTo(out[c]);
    }

    bool hasDepth() const override { return input_->hasDepth(); }
    cv::Mat depth(int frame) const override { return input_->depth(frame); }
    evaluation::TruePose truth(int frame) const override { return input_->truth(frame); }
    double pathLength() const override { return input_->pathLength(); }
    double pathLengthBetween(double from, double to) const override { return input_->pathLengthBetween(from, to); }

private:
    std::unique_ptr<evaluation::SequenceInput> input_;
    mutable std::vector<std::vector<cv::Mat>> kept_;
};

}  // namespace test

#endif
