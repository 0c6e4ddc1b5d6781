/*
 * Builds the OpenCV descriptor family and its detector. The family owns properties and matching
 * utilities made by the common builders, and hands out an OpenCVDetector that wraps an OpenCV ORB
 * or SIFT object chosen by slamDescriptorType. Each detect call runs OpenCV's detect-and-compute.
 * It then copies each kept keypoint and its descriptor row into the output container, with the
 * element type read from OpenCV's descriptor depth.
 */
#include "slam/descriptors/descriptors_opencv.hpp"

#include "util/error.hpp"

namespace slam {

namespace {

class DescriptorsOpenCVImpl : public Descriptors {
public:
    // properties_ is declared first, so it exists before the utilities are bound to it, and the
    // utilities are destroyed before it.
    explicit DescriptorsOpenCVImpl(const odometry::ParametersSlam& slam)
        : properties_(DescriptorProperties::build(slam)), utils_(DescriptorUtils::build(*properties_, slam)) {}

    std::unique_ptr<Detector> createDetector(
        int, int, int maxKeyPoints, float responseThreshold, const odometry::Parameters& parameters) override {
        return std::make_unique<OpenCVDetector>(maxKeyPoints, responseThreshold, parameters);
    }
    DescriptorUtils& utils() override { return *utils_; }
    DescriptorProperties& properties() override { return *properties_; }

private:
    std::unique_ptr<DescriptorProperties> properties_;
    std::unique_ptr<DescriptorUtils> utils_;
};

}  // namespace

std::unique_ptr<Descriptors> DescriptorsOpenCV::build(const odometry::ParametersSlam& slam) {
    return std::make_unique<DescriptorsOpenCVImpl>(slam);
}

OpenCVDetector::OpenCVDetector(int maxKeyPoints, float responseThreshold, const odometry::Parameters& parameters)
    : responseThreshold_(responseThreshold) {
    const odometry::ParametersSlam& slam = parameters.slam;
    switch (slam.slamDescriptorType) {
        case 1:
            // Edge threshold 31, first level 0, WTA_K 2, Harris score, patch
            // size 31, FAST threshold 20.
            detector_ = cv::ORB::create(
                maxKeyPoints, slam.orbScaleFactor, slam.orbLevels, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
            hasOrientation_ = true;
            break;
        case 2:
            // Float descriptors asked for explicitly: OpenCV's overload with a
            // sixth argument takes it as the descriptor type, and a `false`
            // there would give 8-bit descriptors.
            detector_ = cv::SIFT::create(maxKeyPoints, 4, 0.0066667, 10.0, 1.6, CV_32F);
            hasOrientation_ = false;
            break;
        default: util::throwCheckFailure(56);
    }
}

void OpenCVDetector::detect(const cv::Mat& image, KeyPointDescriptors& out, const cv::Mat* mask) {
    out.clear();
    // A null mask becomes the empty noMask_, which OpenCV treats as no mask. keyPoints_ and
    // descriptors_ are overwritten on each call.
    detector_->detectAndCompute(image, mask ? *mask : noMask_, keyPoints_, descriptors_, false);
    // With no keypoints, out stays cleared and the descriptor depth is never checked.
    if (keyPoints_.empty()) return;
    DescriptorElement element;
    switch (descriptors_.depth()) {
        case CV_8U: element = DescriptorElement::BINARY; break;
        case CV_32F: element = DescriptorElement::FLOAT32; break;
        default: util::throwError("unsupported OpenCV descriptor depth %d", descriptors_.depth());
    }
    // Example: ORB gives 32 one-byte columns, so 32 bytes; SIFT with CV_32F gives 128 × 4 = 512
    // bytes.
    const std::uint64_t length = static_cast<std::uint64_t>(descriptors_.cols) * descriptors_.elemSize();
    for (std::size_t i = 0; i < keyPoints_.size(); ++i) {
        const cv::KeyPoint& k = keyPoints_[i];
        // Row i of descriptors_ belongs to keypoint i, so a skipped keypoint skips its row too. A
        // threshold of zero or less keeps every keypoint.
        if (responseThreshold_ > 0 && k.response < responseThreshold_) continue;
        DescriptorKeyPoint keyPoint;
        keyPoint.x = k.pt.x;
        keyPoint.y = k.pt.y;
        keyPoint.hasResponse = true;
        keyPoint.response = k.response;
        keyPoint.hasSize = true;
        keyPoint.size = k.size;
        keyPoint.hasAngle = true;
        keyPoint.angle = k.angle;
        out.addKeyPoint(keyPoint);
        const std::uint8_t* bytes = descriptors_.ptr<std::uint8_t>(static_cast<int>(i));
        // Only ORB descriptors carry octave and angle; SIFT descriptors carry neither, though the
        // keypoint itself still records its angle.
        if (hasOrientation_) {
            out.addDescriptor(bytes, length, k.octave, k.angle, element);
        } else {
            out.addDescriptor(bytes, length, element);
        }
    }
}

// Always fails, whatever image is passed.
cv::Mat& OpenCVDetector::write(cv::Mat&) { util::throwCheckFailure(107); }

}  // namespace slam
