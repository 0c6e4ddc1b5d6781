/*
 * Detects keypoints in replayed frame images with the configured SLAM descriptor family and stores
 * them in each frame entry as ORB feature records. The constructor checks the family's descriptor
 * size once. Each next() passes samples without frames or images through unchanged. For every
 * usable 8-bit image it converts to grey, creates or rebuilds the detector when the size changes,
 * detects into a reused store and copies every descriptor out.
 */
#include "replay/orb_detector_filter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "slam/descriptors/descriptors.hpp"

namespace odometry {
namespace {

class FilterOrbDetectorImpl : public FilterOrbDetector {
public:
    FilterOrbDetectorImpl(std::shared_ptr<InputFilter> upstream, const Parameters& parameters)
        : upstream_(std::move(upstream)), parameters_(parameters), family_(slam::Descriptors::build(parameters)) {
        // The records hold 32-byte binary descriptors.
        if (family_->properties().descriptorBytes() != sizeof(tracker::OrbDescriptorFeature::descriptor)) {
            // Descriptors of any other length could not be copied into the fixed ORB record
            // without truncating or padding them.
            throw std::invalid_argument("slamDescriptorType: ORB detection for replayed frames needs ORB descriptors");
        }
    }

    bool next(InputSample& sample) final {
        if (!upstream_->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        for (std::size_t i = 0; i < sample.frames->size(); ++i) {
            // at() throws for a frame entry that has no image entry.
            const std::shared_ptr<util::Bitmap>& image = sample.images->at(static_cast<int>(i));
            if (!image || image->empty() || !detectable(image->asMat())) continue;
            detect(image->asMat(), (*sample.frames)[i]);
        }
        return true;
    }

private:
    static bool detectable(const cv::Mat& image) {
        return image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3 || image.channels() == 4);
    }

    void detect(const cv::Mat& image, InputSample::Frame& entry) {
        const cv::Mat& gray = greyVersion(image);
        // One detector serves all cameras. Cameras of 640x480 and 1280x720 in the same sample
        // therefore rebuild it on every frame.
        if (!detector_ || gray.cols != width_ || gray.rows != height_) {
            width_ = gray.cols;
            height_ = gray.rows;
            detector_ = family_->createDetector(width_, height_, parameters_.slam.slamKeyPointCount, 0.0f, parameters_);
        }
        // Slot 0 is reused for every camera, because each result is copied out before the next
        // detection overwrites it.
        slam::KeyPointDescriptors& found = store_.forCamera(0);
        detector_->detect(gray, found, nullptr);
        // The entry is cleared even when nothing is found, so features from the recording do not
        // survive alongside new ones.
        entry.orbFeatures.clear();
        for (std::uint64_t k = 0; k < found.size(); ++k) {
            const slam::DescriptorKeyPoint& point = found.keyPoint(k);
            // A keypoint can carry several descriptors, and each one becomes its own record with
            // the same x and y.
            for (const slam::DescriptorRef d : found.descriptorsOf(k)) {
                tracker::OrbDescriptorFeature f;
                f.x = point.x;
                f.y = point.y;
                std::memcpy(f.descriptor, d.bytes, std::min<std::uint64_t>(d.length, sizeof(f.descriptor)));
                f.octave = d.level;
                f.angle = d.angle;
                entry.orbFeatures.push_back(f);
            }
        }
    }

    // A colour input returns gray_, which the next call overwrites; a single-channel input is
    // returned as is.
    const cv::Mat& greyVersion(const cv::Mat& image) {
        if (image.channels() == 3) {
            cv::cvtColor(image, gray_, cv::COLOR_BGR2GRAY);
            return gray_;
        }
        if (image.channels() == 4) {
            cv::cvtColor(image, gray_, cv::COLOR_BGRA2GRAY);
            return gray_;
        }
        return image;
    }

    std::shared_ptr<InputFilter> upstream_;
    const Parameters& parameters_;
    std::unique_ptr<slam::Descriptors> family_;
    std::unique_ptr<slam::Descriptors::Detector> detector_;
    int width_ = 0;
    int height_ = 0;
    cv::Mat gray_;
    slam::FrameDescriptors store_;
};

}  // namespace

std::unique_ptr<InputFilter> FilterOrbDetector::build(
    std::shared_ptr<InputFilter> upstream, const Parameters& parameters) {
    return std::make_unique<FilterOrbDetectorImpl>(std::move(upstream), parameters);
}

}  // namespace odometry
