// The OpenCV descriptor family: keypoints and descriptors from OpenCV's ORB
// (slamDescriptorType 1) or SIFT (type 2), with the common properties and
// matching utilities.
#ifndef QUORVANE_SLAM_DESCRIPTORS_DESCRIPTORS_OPENCV_HPP
#define QUORVANE_SLAM_DESCRIPTORS_DESCRIPTORS_OPENCV_HPP

#include <memory>
#include <vector>

#include <opencv2/features2d.hpp>

#include "slam/descriptors/descriptors.hpp"

namespace slam {

class DescriptorsOpenCV : public Descriptors {
public:
    // The properties and utilities of the group's descriptor type; the group
    // must outlive the family.
    static std::unique_ptr<Descriptors> build(const odometry::ParametersSlam& slam);
    static std::unique_ptr<Descriptors> build(const odometry::ParametersSlam&&) = delete;
};

class OpenCVDetector : public Descriptors::Detector {
public:
    // ORB for slamDescriptorType 1, SIFT for 2, check 56 otherwise. Keypoints
    // with a response below a positive `responseThreshold` are skipped.
    OpenCVDetector(int maxKeyPoints, float responseThreshold, const odometry::Parameters& parameters);

    // Every descriptor is stored with the length and element type of OpenCV's
    // output (ORB 32 bytes; SIFT 128 floats), whatever OpenCV's version.
    void detect(const cv::Mat& image, KeyPointDescriptors& out, const cv::Mat* mask) override;
    // Not supported: throws check 107.
    cv::Mat& write(cv::Mat& image) override;

private:
    std::shared_ptr<cv::Feature2D> detector_;
    float responseThreshold_;
    bool hasOrientation_;
    cv::Mat descriptors_;
    const cv::Mat noMask_;
    std::vector<cv::KeyPoint> keyPoints_;
};

}  // namespace slam

#endif
