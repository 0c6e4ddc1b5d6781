/*
 * Implements the SLAM descriptor families. The builders choose properties, matching utilities and
 * a family by slamDescriptorType. The properties compute Hamming or squared Euclidean distances
 * and their thresholds. DescriptorUtilsImpl brute-force matches keypoint sets or map points
 * through whichever properties it is bound to. The own ORB family owns its properties and
 * utilities together, while the OpenCV family is built from the same DescriptorProperties and
 * DescriptorUtils builders. Every distance routine takes a descriptor length in 64-bit words, so
 * callers divide byte lengths by 8 first.
 */
#include "slam/descriptors/descriptors.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "slam/descriptors/descriptors_opencv.hpp"
#include "slam/descriptors/orb_detector.hpp"
#include "util/error.hpp"
#include "util/hamming.hpp"

namespace slam {

namespace {

// Gives the element type's name for error messages; any element other than binary or float reads
// as "none".
const char* elementName(DescriptorElement element) {
    switch (element) {
        case DescriptorElement::BINARY: return "binary";
        case DescriptorElement::FLOAT32: return "float";
        default: return "none";
    }
}

class DescriptorUtilsImpl : public DescriptorUtils {
public:
    // Keeps only a pointer to the properties, which must outlive these utilities. The vectors
    // below are scratch space kept between calls so their capacity is reused; they point into the
    // inputs only while a call runs.
    explicit DescriptorUtilsImpl(const DescriptorProperties& properties) : properties_(&properties) {}

    void matchKeyPoints(
        const KeyPointDescriptors& first, const KeyPointDescriptors& second, std::vector<cv::DMatch>& out) override {
        // Flattens both sets to one entry per descriptor, each tagged with its keypoint index, so
        // a keypoint with several descriptors is matched once per descriptor.
        listDescriptors(first, firstDescriptors_, firstKeyPoints_);
        listDescriptors(second, secondDescriptors_, secondKeyPoints_);
        out.clear();
        // Returns before the length check, so an empty set never throws, even when its length or
        // element type differs from the other set's.
        if (firstDescriptors_.empty() || secondDescriptors_.empty()) return;
        const std::uint64_t bytes = checkedLength(first, second);
        // Example: 32-byte ORB descriptors give 4 words; 512-byte SIFT descriptors give 64.
        const std::uint64_t words = bytes / 8;
        for (std::size_t i = 0; i < secondDescriptors_.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            std::size_t bestIndex = 0;
            for (std::size_t j = 0; j < firstDescriptors_.size(); ++j) {
                const float d = properties_->distance(secondDescriptors_[i], firstDescriptors_[j], words);
                // The strict comparison keeps the earliest descriptor of `first` on ties.
                if (d < best) {
                    best = d;
                    bestIndex = j;
                }
            }
            out.emplace_back(
                static_cast<int>(secondKeyPoints_[i]), static_cast<int>(firstKeyPoints_[bestIndex]), -1, best);
        }
    }

    void matchMapPoints(const MapDescriptors& map, const std::uint32_t& keyFrameId,
        const std::vector<std::int32_t>& candidates, std::vector<cv::DMatch>& out, float relativeThreshold) override {
        out.clear();
        if (candidates.empty()) return;
        // For ORB this is bytes × 8 × relative, e.g. 32 × 8 × 0.25 = 64 bits. For float
        // descriptors it is relative × the type's scale, whatever the length.
        const float threshold = properties_->distanceThreshold(map.descriptorBytes(), relativeThreshold);
        // The candidates' descriptors end to end, each with its candidate's index.
        const std::uint64_t words = map.descriptorBytes() / 8;
        const std::size_t stride = 8 * words;
        candidateBytes_.clear();
        candidateOwner_.clear();
        // candidateOwner_[k] records which candidate the k-th copied descriptor came from, so a
        // candidate with three stored descriptors fills three consecutive slots.
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            for (const DescriptorObservationView& view : map.descriptorObservations(candidates[c])) {
                candidateBytes_.insert(candidateBytes_.end(), view.descriptor(), view.descriptor() + stride);
                candidateOwner_.push_back(c);
            }
        }
        const std::size_t count = candidateOwner_.size();
        distances_.resize(count);
        // Each observed point compares every one of its own descriptors with every candidate
        // descriptor and keeps the overall minimum; distances_ was sized once for all of them.
        for (std::int32_t u : map.observedMapPoints(keyFrameId)) {
            if (!map.hasDescriptors(u)) continue;
            float best = std::numeric_limits<float>::infinity();
            int bestId = -1;
            for (const DescriptorObservationView& own : map.descriptorObservations(u)) {
                properties_->distances(own.descriptor(), candidateBytes_.data(), count, words, distances_.data());
                for (std::size_t k = 0; k < count; ++k) {
                    const int candidate = candidates[candidateOwner_[k]];
                    // Skipping u keeps a point from matching its own descriptors when it is also
                    // one of the candidates.
                    if (candidate != u && distances_[k] < best) {
                        best = distances_[k];
                        bestId = candidate;
                    }
                }
            }
            // If no candidate descriptor counts (count 0, or all belong to u), best stays infinity
            // and bestId -1, so a finite threshold adds nothing; a distance equal to the threshold
            // still matches.
            if (threshold >= best) out.emplace_back(u, bestId, -1, best);
        }
    }

    // Draws nothing: the image comes back unchanged.
    cv::Mat renderKeyPoints(cv::Mat image, const FrameDescriptors&, int) override { return image; }

private:
    static void listDescriptors(const KeyPointDescriptors& set, std::vector<const std::uint8_t*>& descriptors,
        std::vector<std::uint64_t>& keyPoints) {
        descriptors.clear();
        keyPoints.clear();
        for (std::uint64_t k = 0; k < set.size(); ++k) {
            const std::uint64_t first = set.firstDescriptor(k);
            const std::uint64_t count = set.descriptorCountOf(k);
            for (std::uint64_t i = 0; i < count; ++i) {
                descriptors.push_back(set.descriptorData(first + i));
                keyPoints.push_back(k);
            }
        }
    }

    // The common descriptor length of both sets, in whole 64-bit words.
    std::uint64_t checkedLength(const KeyPointDescriptors& first, const KeyPointDescriptors& second) const {
        // Both sets must share byte length and element type, and that type must be the bound
        // properties' type, because distance reads the bytes in the properties' layout.
        const std::uint64_t bytes = first.descriptorBytes();
        if (second.descriptorBytes() != bytes || second.descriptorElement() != first.descriptorElement()) {
            throw std::invalid_argument(util::format(
                "Quorvane error: cannot match %llu-byte %s descriptors with "
                "%llu-byte %s descriptors",
                static_cast<unsigned long long>(bytes), elementName(first.descriptorElement()),
                static_cast<unsigned long long>(second.descriptorBytes()), elementName(second.descriptorElement())));
        }
        if (first.descriptorElement() != properties_->element()) {
            throw std::invalid_argument(util::format("Quorvane error: %s descriptors matched with %s properties",
                elementName(first.descriptorElement()), elementName(properties_->element())));
        }
        // Callers pass length / 8 words and distance reads whole words, so the length must be a
        // multiple of 8; 32 and 512 both pass.
        if (bytes % 8 != 0) {
            throw std::invalid_argument(util::format("Quorvane error: descriptor length %llu is not whole 64-bit words",
                static_cast<unsigned long long>(bytes)));
        }
        return bytes;
    }

    const DescriptorProperties* properties_;
    std::vector<const std::uint8_t*> firstDescriptors_;
    std::vector<std::uint64_t> firstKeyPoints_;
    std::vector<const std::uint8_t*> secondDescriptors_;
    std::vector<std::uint64_t> secondKeyPoints_;
    std::vector<std::uint8_t> candidateBytes_;
    std::vector<std::size_t> candidateOwner_;
    std::vector<float> distances_;
};

// The own ORB family.
class DescriptorsImpl : public Descriptors {
public:
    // properties_ is declared before utils_, so it is built first and utils_ can take its address.
    // The ORB properties keep a reference to `slam`.
    explicit DescriptorsImpl(const odometry::ParametersSlam& slam) : properties_(slam), utils_(properties_) {}

    std::unique_ptr<Detector> createDetector(
        int width, int height, int maxKeyPoints, float, const odometry::Parameters& parameters) override {
        // This family does not use the response threshold or the camera parameters beyond passing
        // them on.
        return std::make_unique<OrbDetector>(width, height, maxKeyPoints, parameters);
    }
    DescriptorUtils& utils() override { return utils_; }
    DescriptorProperties& properties() override { return properties_; }

private:
    DescriptorsPropertiesORB properties_;
    DescriptorUtilsImpl utils_;
};

}  // namespace

void DescriptorProperties::distances(
    const std::uint8_t* a, const std::uint8_t* set, std::uint64_t count, std::uint64_t words, float* out) const {
    // Default batch: descriptor k starts 8 × words × k bytes after `set`.
    for (std::uint64_t k = 0; k < count; ++k) out[k] = distance(a, set + 8 * words * k, words);
}

float DescriptorsPropertiesORB::distance(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t words) const {
    return static_cast<float>(util::hammingDistance(a, b, words));
}

void DescriptorsPropertiesORB::distances(
    const std::uint8_t* a, const std::uint8_t* set, std::uint64_t count, std::uint64_t words, float* out) const {
    // Hands the whole batch to the batched Hamming routine instead of calling distance once per
    // descriptor.
    util::hammingDistances(a, set, count, words, out);
}

DescriptorsPropertiesFloat32::DescriptorsPropertiesFloat32(const odometry::ParametersSlam& slam) {
    const int type = slam.slamDescriptorType;
    if (type == 0 || type == 1) util::throwError("DescriptorsPropertiesFloat32 does not support ORB");
    if (type > 8) util::throwCheckFailure(484);
    // Example: type 2 gives 512 bytes, and a relative threshold of 0.1 becomes 100000.
    descriptorBytes_ = (type == 3 || type == 8) ? 1024 : 512;
    distanceScale_ = type == 2 ? 1000000.0f : 6.0f;
}

float DescriptorsPropertiesFloat32::distance(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t words) const {
    float sum = 0;
    // Each 64-bit word holds two floats, so the 64 words of a 512-byte descriptor are 128 floats.
    // memcpy reads them without alignment or aliasing assumptions.
    const std::uint64_t n = 2 * words;
    for (std::uint64_t i = 0; i < n; ++i) {
        float x;
        float y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        const float d = x - y;
        sum += d * d;
    }
    // No square root is taken, so thresholds compare against squared distances.
    return sum;
}

std::unique_ptr<DescriptorProperties> DescriptorProperties::build(const odometry::ParametersSlam& slam) {
    const int type = slam.slamDescriptorType;
    if (type < 0 || type > 8) util::throwCheckFailure(652);
    // Types 0 and 1 share the binary ORB properties; every float type goes through the Float32
    // constructor, which sets length and scale.
    if (type <= 1) return std::make_unique<DescriptorsPropertiesORB>(slam);
    return std::make_unique<DescriptorsPropertiesFloat32>(slam);
}

std::unique_ptr<DescriptorUtils> DescriptorUtils::build(
    const DescriptorProperties& properties, const odometry::ParametersSlam& slam) {
    // Under matcher kind 1, every descriptor type ends in a check failure, so only other kinds
    // reach bind.
    if (slam.slamDescriptorMatcherKind == 1) {
        const int type = slam.slamDescriptorType;
        if (type == 0 || type == 1) util::throwCheckFailure(621);
        if (type >= 2 && type <= 7) util::throwCheckFailure(609);
        util::throwCheckFailure(630);
    }
    return bind(properties);
}

std::unique_ptr<DescriptorUtils> DescriptorUtils::bind(const DescriptorProperties& properties) {
    return std::make_unique<DescriptorUtilsImpl>(properties);
}

std::unique_ptr<Descriptors> Descriptors::build(const odometry::Parameters& parameters) {
    const int type = parameters.slam.slamDescriptorType;
    if (type == 0) return std::make_unique<DescriptorsImpl>(parameters.slam);
    // Types 1 and 2 share the OpenCV family, whose detector chooses ORB or SIFT by type.
    if (type == 1 || type == 2) return DescriptorsOpenCV::build(parameters.slam);
    if (type >= 3 && type <= 7) util::throwCheckFailure(600);
    if (type == 8) util::throwError("ONNX descriptors are not supported in this build.");
    util::throwCheckFailure(584);
}

}  // namespace slam
