// Scripted samples and checks shared by the replay filter tests.
#ifndef QUORVANE_TESTS_REPLAY_FILTER_SAMPLES_HPP
#define QUORVANE_TESTS_REPLAY_FILTER_SAMPLES_HPP

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/input_filter.hpp"
#include "replay_fixture.hpp"

namespace test {

using odometry::InputSample;

inline InputSample gyroSample(double t) {
    InputSample s;
    s.time = t;
    s.gyroscope = quorvane::Vector3d{t, 0, 0};
    return s;
}

inline InputSample accSample(double t) {
    InputSample s;
    s.time = t;
    s.accelerometer = quorvane::Vector3d{t, 0, 0};
    return s;
}

// A fix of `type` (0 GNSS, 1 external pose, 2 ground truth).
inline InputSample fixSample(double t, int type) {
    InputSample s;
    s.time = t;
    s.globalPose = quorvane::InputGlobalPose{};
    s.globalPose->time = t;
    s.globalPose->type = type;
    return s;
}

// A grey 8-bit image of `width` x 4 pixels, every pixel `value`.
inline std::shared_ptr<util::Bitmap> greyImage(int value, int width = 6) {
    std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(width, 4, quorvane::ColorFormat::GRAY);
    image->asMat().setTo(value);
    return image;
}

// A bitmap holding a copy of `mat`.
inline std::shared_ptr<util::Bitmap> bitmapOfMat(const cv::Mat& mat) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(mat);
    mat.copyTo(bitmap->asMat());
    return bitmap;
}

// A frames sample of `cameras` entries with an image per camera, camera c's
// pixels all `value + c`; every sample gets bitmaps of its own.
inline InputSample framesSample(double t, int number, int value, int cameras = 2) {
    InputSample s;
    s.time = t;
    s.frameNumber = number;
    InputSample::Frame entry;
    entry.time = t;
    s.frames = std::vector<InputSample::Frame>(static_cast<std::size_t>(cameras), entry);
    s.images = std::map<int, std::shared_ptr<util::Bitmap>>{};
    for (int c = 0; c < cameras; ++c) (*s.images)[c] = greyImage(value + c);
    return s;
}

// The first pixel of camera c's image; -1 for a null or missing image.
inline int pixel(const InputSample& s, int c) {
    if (!s.images || s.images->count(c) == 0 || !s.images->at(c)) return -1;
    return s.images->at(c)->asMat().at<std::uint8_t>(0, 0);
}

// Every sample `filter` (built over a source of `samples`) delivers.
template <typename Build>
std::vector<InputSample> runFilter(std::vector<InputSample> samples, Build build) {
    auto source = std::make_shared<ScriptedSource>(std::move(samples));
    const std::shared_ptr<odometry::InputFilter> filter = build(source);
    return drain(*filter);
}

// "kind: text" of the exception `f` throws, kind one of invalid_argument,
// out_of_range, runtime_error; "<no error>" when it throws none.
inline std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "<no error>";
}

}  // namespace test

#endif
