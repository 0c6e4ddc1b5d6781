// Descriptor families of the SLAM side: which keypoint detector and
// descriptor the map uses (`slamDescriptorType`), the properties of those
// descriptors (distance, thresholds, length) and brute-force matching.
//
//   type  family                 descriptor
//   0     own ORB                32 bytes, binary (Hamming distance)
//   1     OpenCV ORB             32 bytes, binary
//   2     OpenCV SIFT            128 floats (512 bytes), squared L2, scale 1e6
//   3     refused by the family  256 floats, scale 6
//   4-7   refused by the family  128 floats, scale 6
//   8     refused (ONNX)         256 floats, scale 6
//
// Properties exist for types 0 to 8, so stored descriptors of every type can
// be compared; the family builder makes only types 0 to 2.
#ifndef QUORVANE_SLAM_DESCRIPTORS_DESCRIPTORS_HPP
#define QUORVANE_SLAM_DESCRIPTORS_DESCRIPTORS_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/keypoint_descriptors.hpp"
#include "slam/descriptors/map_descriptors.hpp"

namespace slam {

class DescriptorProperties {
public:
    virtual ~DescriptorProperties() = default;
    // Distance of two descriptors of `words` 64-bit words each.
    virtual float distance(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t words) const = 0;
    // The distances of `a` to each of `count` descriptors of `words` words
    // laid end to end from `set`, into out[0, count): distance's values.
    virtual void distances(
        const std::uint8_t* a, const std::uint8_t* set, std::uint64_t count, std::uint64_t words, float* out) const;
    virtual float maxViewingAngle() const = 0;  // degrees
    virtual float maxScaleRatio() const = 0;
    // The absolute distance that a relative threshold stands for.
    virtual float distanceThreshold(std::uint64_t descriptorBytes, float relative) const = 0;
    virtual std::uint64_t descriptorBytes() const = 0;
    // Element type of the descriptors these properties compare.
    virtual DescriptorElement element() const = 0;

    // By slamDescriptorType: 0, 1 binary ORB properties; 2 to 8 float
    // properties; anything else throws check 652. The ORB properties keep a
    // reference to `slam`, which must outlive them.
    static std::unique_ptr<DescriptorProperties> build(const odometry::ParametersSlam& slam);
    static std::unique_ptr<DescriptorProperties> build(const odometry::ParametersSlam&&) = delete;
};

class DescriptorsPropertiesBinary : public DescriptorProperties {
public:
    DescriptorElement element() const override { return DescriptorElement::BINARY; }
};

// 32-byte ORB descriptors: Hamming distance.
class DescriptorsPropertiesORB : public DescriptorsPropertiesBinary {
public:
    // Keeps a reference to the group, which must outlive the properties.
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam& slam) : slam_(slam) {}
    explicit DescriptorsPropertiesORB(const odometry::ParametersSlam&&) = delete;
    float distance(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t words) const override;
    void distances(const std::uint8_t* a, const std::uint8_t* set, std::uint64_t count, std::uint64_t words,
        float* out) const override;
    float maxViewingAngle() const override { return 60.0f; }
    float maxScaleRatio() const override { return 2.0f * slam_.orbScaleFactor; }
    float distanceThreshold(std::uint64_t descriptorBytes, float relative) const override {
        return static_cast<float>(descriptorBytes * 8) * relative;
    }
    std::uint64_t descriptorBytes() const override { return 32; }

private:
    const odometry::ParametersSlam& slam_;
};

// Float descriptors: squared Euclidean distance, no root.
class DescriptorsPropertiesFloat32 : public DescriptorProperties {
public:
    // Throws "DescriptorsPropertiesFloat32 does not support ORB" for types 0
    // and 1 and check 484 above 8.
    explicit DescriptorsPropertiesFloat32(const odometry::ParametersSlam& slam);
    float distance(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t words) const override;
    float maxViewingAngle() const override { return 60.0f; }
    float maxScaleRatio() const override { return 10.0f; }
    float distanceThreshold(std::uint64_t, float relative) const override { return relative * distanceScale_; }
    std::uint64_t descriptorBytes() const override { return descriptorBytes_; }
    DescriptorElement element() const override { return DescriptorElement::FLOAT32; }

private:
    std::uint64_t descriptorBytes_;
    float distanceScale_;
};

class DescriptorUtils {
public:
    virtual ~DescriptorUtils() = default;

    // Brute force: for every descriptor of `second` (keypoint order, then
    // descriptor order) the nearest descriptor of `first` (the first on
    // ties), as DMatch(query = second's keypoint, train = first's keypoint,
    // imgIdx -1, distance). No threshold, no uniqueness; empty when either
    // set has no descriptor. The descriptors are read with the containers'
    // own length; containers of different lengths or element types, or of
    // another element type than the properties, throw std::invalid_argument.
    virtual void matchKeyPoints(
        const KeyPointDescriptors& first, const KeyPointDescriptors& second, std::vector<cv::DMatch>& out) = 0;

    // For every map point u that key frame `keyFrameId` observes and that
    // has descriptors: the candidate (other than u) with the nearest stored
    // descriptor, as DMatch(query = u, train = candidate, -1, distance) when
    // that distance is at most the threshold for `relativeThreshold`.
    virtual void matchMapPoints(const MapDescriptors& map, const std::uint32_t& keyFrameId,
        const std::vector<std::int32_t>& candidates, std::vector<cv::DMatch>& out, float relativeThreshold) = 0;

    // A picture of the camera's keypoints for visualisation.
    virtual cv::Mat renderKeyPoints(cv::Mat image, const FrameDescriptors& descriptors, int camera) = 0;

    // slamDescriptorMatcherKind 1 is refused (checks 621, 609, 630 by
    // descriptor type); otherwise utilities bound to `properties` (not
    // owned, must outlive them).
    static std::unique_ptr<DescriptorUtils> build(
        const DescriptorProperties& properties, const odometry::ParametersSlam& slam);
    // Utilities bound to `properties`, whatever the matcher kind.
    static std::unique_ptr<DescriptorUtils> bind(const DescriptorProperties& properties);
};

class Descriptors {
public:
    class Detector {
    public:
        // Clears `out` and fills it with the keypoints and descriptors of the
        // 8-bit grey image; `mask` may be null.
        virtual void detect(const cv::Mat& image, KeyPointDescriptors& out, const cv::Mat* mask) = 0;
        // A picture of the detector's working images.
        virtual cv::Mat& write(cv::Mat& image) = 0;
        virtual ~Detector() = default;
    };

    virtual ~Descriptors() = default;
    // The parameter record must outlive the detector.
    virtual std::unique_ptr<Detector> createDetector(
        int width, int height, int maxKeyPoints, float responseThreshold, const odometry::Parameters& parameters) = 0;
    virtual DescriptorUtils& utils() = 0;
    virtual DescriptorProperties& properties() = 0;

    // By slamDescriptorType: 0 the own ORB family, 1 and 2 the OpenCV family;
    // 3 to 7 throw check 600, 8 "ONNX descriptors are not supported in this
    // build.", anything else check 584. The record must outlive the family.
    static std::unique_ptr<Descriptors> build(const odometry::Parameters& parameters);
    static std::unique_ptr<Descriptors> build(const odometry::Parameters&&) = delete;
};

}  // namespace slam

#endif
