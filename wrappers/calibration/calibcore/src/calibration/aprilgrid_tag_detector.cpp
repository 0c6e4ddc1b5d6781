#include "calibcore/calibration/aprilgrid_tag_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/common/zarray.h>
#include <apriltag/tag36h11.h>
#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/tool_error.hpp"

namespace calibcore {

namespace {

// The published 36h11 codes and bit layout (one-bit border), read once from
// the library and only read afterwards.
struct Tag36h11Table {
    std::vector<std::uint64_t> codes;
    std::vector<std::uint32_t> bit_x, bit_y;
    int data_width = 6;
    std::uint32_t min_hamming = 11;
};

const Tag36h11Table& tag36h11_table() {
    static const Tag36h11Table table = [] {
        apriltag_family_t* family = tag36h11_create();
        Tag36h11Table t;
        t.codes.assign(family->codes, family->codes + family->ncodes);
        t.bit_x.assign(family->bit_x, family->bit_x + family->nbits);
        t.bit_y.assign(family->bit_y, family->bit_y + family->nbits);
        t.data_width = family->width_at_border - 2;
        t.min_hamming = family->h;
        tag36h11_destroy(family);
        return t;
    }();
    return table;
}

// Bit errors a detection may have been corrected for and still count.
constexpr int kMaxCorrectedBits = 2;

// One tag as the library reports it, corners in the grid's order.
struct TagObservation {
    int id = 0;
    bool valid = false;
    std::array<Eigen::Vector2f, 4> corners;  // the grid's order
    float perimeter = 0.0f;
};

using Quad = std::array<Eigen::Vector2f, 4>;

float perimeter_of(const Quad& q) {
    float perimeter = 0.0f;
    for (int k = 0; k < 4; ++k) perimeter += (q[(k + 1) % 4] - q[k]).norm();
    return perimeter;
}

// The quad whose sides are those of `q` moved `distance` pixels outward.
Quad widened(const Quad& q, double distance) {
    double area2 = 0;  // twice the signed area: its sign gives the winding
    for (int k = 0; k < 4; ++k) area2 += double(q[k].x()) * q[(k + 1) % 4].y() - double(q[(k + 1) % 4].x()) * q[k].y();
    const double outward = area2 > 0 ? 1.0 : -1.0;
    std::array<Eigen::Vector2d, 4> point, direction;  // side k from corner k to k + 1
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector2d a = q[k].cast<double>(), b = q[(k + 1) % 4].cast<double>();
        direction[k] = (b - a).normalized();
        point[k] = a + distance * outward * Eigen::Vector2d(direction[k].y(), -direction[k].x());
    }
    Quad out = q;
    for (int k = 0; k < 4; ++k) {
        // Corner k is where side k − 1 meets side k.
        const int j = (k + 3) % 4;
        Eigen::Matrix2d A;
        A << direction[j], -direction[k];
        if (std::abs(A.determinant()) < 1e-9) continue;
        const Eigen::Vector2d st = A.inverse() * (point[k] - point[j]);
        out[k] = (point[j] + st[0] * direction[j]).cast<float>();
    }
    return out;
}

}  // namespace

// The family with a black border of `black_border` bits (its bit positions
// shifted inward), owned here because the library keeps a detector's decode
// table in the family record; and the library's detector over it.
struct AprilGridTagDetector::Data {
    Settings settings;
    std::vector<std::uint64_t> tag_codes;
    std::vector<std::uint32_t> bit_x, bit_y;
    std::string family_name = "tag36h11";
    apriltag_family_t family{};
    apriltag_detector_t* tag_detector = nullptr;
    int tag_count = 0;

    ~Data() {
        if (tag_detector != nullptr) apriltag_detector_destroy(tag_detector);
    }

    void build(int count);
    std::vector<TagObservation> extract(const cv::Mat& grey) const;
    std::vector<TagObservation> extract_grid_tags(const cv::Mat& grey) const;
};

void AprilGridTagDetector::Data::build(int count) {
    const Tag36h11Table& table = tag36h11_table();
    tag_count = count;
    tag_codes = table.codes;
    const int shift = settings.black_border - 1;
    bit_x = table.bit_x;
    bit_y = table.bit_y;
    for (auto& b : bit_x) b += static_cast<std::uint32_t>(shift);
    for (auto& b : bit_y) b += static_cast<std::uint32_t>(shift);
    family.ncodes = static_cast<std::uint32_t>(tag_codes.size());
    family.codes = tag_codes.data();
    family.width_at_border = table.data_width + 2 * settings.black_border;
    family.total_width = family.width_at_border + 2;
    family.reversed_border = false;
    family.nbits = static_cast<std::uint32_t>(bit_x.size());
    family.bit_x = bit_x.data();
    family.bit_y = bit_y.data();
    family.h = table.min_hamming;
    family.name = family_name.data();
    family.impl = nullptr;

    tag_detector = apriltag_detector_create();
    QUORVANE_TOOL_CHECK(tag_detector != nullptr);
    // Full resolution, no pre-blur, one thread: each corner-detection
    // worker owns its detector.
    tag_detector->nthreads = 1;
    tag_detector->quad_decimate = 1.0f;
    tag_detector->quad_sigma = 0.0f;
    tag_detector->refine_edges = true;
    apriltag_detector_add_family_bits(tag_detector, &family, kMaxCorrectedBits);
}

std::vector<TagObservation> AprilGridTagDetector::Data::extract(const cv::Mat& grey) const {
    image_u8_t image{grey.cols, grey.rows, static_cast<std::int32_t>(grey.step[0]), grey.data};
    zarray_t* detections = apriltag_detector_detect(tag_detector, &image);
    std::vector<TagObservation> tags(static_cast<std::size_t>(zarray_size(detections)));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        apriltag_detection_t* det = nullptr;
        zarray_get(detections, static_cast<int>(i), &det);
        TagObservation& tag = tags[i];
        tag.id = det->id;
        tag.valid = det->hamming <= kMaxCorrectedBits;
        // The library's corners are, in the family's own view (rows down),
        // bottom-left, bottom-right, top-right, top-left: the grid's order.
        for (int k = 0; k < 4; ++k) tag.corners[k] = Eigen::Vector2f(float(det->p[k][0]), float(det->p[k][1]));
    }
    apriltag_detections_destroy(detections);
    return tags;
}

// The AprilGrid's small squares touch the tags at their corners, where they
// can join a tag's border to its neighbours' in one dark region that the
// library cannot take for a tag. The tags are therefore sought on the image
// enlarged twice (linear interpolation) with its dark regions eroded by one,
// then by two pixels of the enlarged image (square maximum filters), which
// parts them while keeping most code cells, and last on the image as it is;
// a grid tag is taken from the first of these images that shows it. The
// sides of a tag found on an eroded image lie the erosion inside the tag's
// true sides: they are moved out by it, the corners are their crossings,
// scaled back.
std::vector<TagObservation> AprilGridTagDetector::Data::extract_grid_tags(const cv::Mat& grey) const {
    std::vector<TagObservation> tags;
    std::vector<bool> seen(std::size_t(std::max(tag_count, 0)), false);
    auto take_new = [&](std::vector<TagObservation> found, const std::function<Quad(const Quad&)>& to_image) {
        for (TagObservation& tag : found) {
            if (tag.id < 0 || tag.id >= tag_count || seen[std::size_t(tag.id)]) continue;
            tag.corners = to_image(tag.corners);
            tag.perimeter = perimeter_of(tag.corners);
            tags.push_back(tag);
        }
        for (const TagObservation& tag : tags) seen[std::size_t(tag.id)] = true;
    };
    cv::Mat enlarged, separated;
    cv::resize(grey, enlarged, cv::Size(grey.cols * 2, grey.rows * 2), 0, 0, cv::INTER_LINEAR);
    for (int erosion : {1, 2}) {
        const int size = 2 * erosion + 1;
        cv::dilate(enlarged, separated, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size)));
        take_new(extract(separated), [erosion](const Quad& q) {
            Quad out = widened(q, erosion);
            // Pixel centre i of the image is 2i + 0.5 in the enlarged one.
            for (Eigen::Vector2f& c : out) c = (c - Eigen::Vector2f(0.5f, 0.5f)) * 0.5f;
            return out;
        });
    }
    take_new(extract(grey), [](const Quad& q) { return q; });
    return tags;
}

AprilGridTagDetector::AprilGridTagDetector() = default;
AprilGridTagDetector::~AprilGridTagDetector() = default;

void AprilGridTagDetector::build(int tag_count) {
    data_ = std::make_unique<Data>();
    data_->build(tag_count);
}

const AprilGridTagDetector::Settings& AprilGridTagDetector::settings() const {
    QUORVANE_TOOL_CHECK(data_ != nullptr);
    return data_->settings;
}

double tag_refinement_radius(double perimeter) { return std::max(perimeter * 0.25 * 0.075 - 1.0, 2.0); }

namespace {

bool inside_margin(const TagObservation& tag, double margin, float width, float height) {
    for (const Eigen::Vector2f& c : tag.corners) {
        const double x = c.x(), y = c.y();
        if (x < margin || x > double(width) - margin || y < margin || y > double(height) - margin) return false;
    }
    return true;
}

// The library's tags that belong to the grid, are valid and keep the margin,
// sorted by id; empty when fewer than the minimum remain or a grid tag is
// seen twice.
std::vector<TagObservation> usable_tags(std::vector<TagObservation> tags, const AprilGridTagDetector::Settings& s,
    int tag_count, float width, float height) {
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                   [&](const TagObservation& t) {
                       return t.id >= tag_count || !t.valid || !inside_margin(t, s.border_margin, width, height);
                   }),
        tags.end());
    if (tags.size() < s.min_tags) return {};
    std::sort(tags.begin(), tags.end(), [](const TagObservation& a, const TagObservation& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < tags.size(); ++i) {
        if (tags[i].id == tags[i - 1].id) {
            std::fprintf(stderr, "Wild Apriltag detected. Hide them!\n");
            return {};
        }
    }
    return tags;
}

}  // namespace

void AprilGridTagDetector::find_tags(const ManagedImage<std::uint16_t>& image,
    std::vector<Eigen::Vector2d>& detected_positions, std::vector<std::int32_t>& detected_ids,
    std::vector<double>& detected_radii, std::vector<Eigen::Vector2d>& rejected_positions,
    std::vector<std::int32_t>& rejected_ids, std::vector<double>& rejected_radii) const {
    detected_positions.clear();
    detected_ids.clear();
    detected_radii.clear();
    rejected_positions.clear();
    rejected_ids.clear();
    rejected_radii.clear();
    QUORVANE_TOOL_CHECK(data_ != nullptr);
    const Settings& s = data_->settings;

    // The dataset's pixels are 8-bit grey values times 256.
    const int width = static_cast<int>(image.width()), height = static_cast<int>(image.height());
    cv::Mat grey(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        const std::uint16_t* src = image.data() + std::size_t(y) * image.width();
        auto* dst = grey.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) dst[x] = static_cast<std::uint8_t>(src[x] >> 8);
    }
    const std::vector<TagObservation> tags =
        usable_tags(data_->extract_grid_tags(grey), s, data_->tag_count, float(width), float(height));
    if (tags.empty()) return;

    const int n = static_cast<int>(tags.size());
    std::vector<double> radius(tags.size());
    cv::Mat detected(4 * n, 2, CV_32F);
    for (int i = 0; i < n; ++i) {
        radius[i] = tag_refinement_radius(double(tags[i].perimeter));
        for (int k = 0; k < 4; ++k) {
            detected.at<float>(4 * i + k, 0) = tags[i].corners[k].x();
            detected.at<float>(4 * i + k, 1) = tags[i].corners[k].y();
        }
    }
    cv::Mat refined = detected.clone();
    if (s.refine_corners) {
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01);
        for (int i = 0; i < n; ++i) {
            const int w = static_cast<int>(std::ceil(radius[i] + 1.0));
            cv::Mat rows = refined.rowRange(4 * i, 4 * i + 4).clone().reshape(2);
            cv::cornerSubPix(grey, rows, cv::Size(w, w), cv::Size(-1, -1), criteria);
            rows.reshape(1).copyTo(refined.rowRange(4 * i, 4 * i + 4));
        }
    }

    const double m2 = s.max_refine_shift * s.max_refine_shift;
    for (int i = 0; i < n; ++i) {
        const double bound = m2 > 0 ? std::min(radius[i] * radius[i], m2) : radius[i] * radius[i];
        for (int k = 0; k < 4; ++k) {
            const int r = 4 * i + k;
            const Eigen::Vector2d p(refined.at<float>(r, 0), refined.at<float>(r, 1));
            const Eigen::Vector2d q(detected.at<float>(r, 0), detected.at<float>(r, 1));
            const bool accepted = (p - q).squaredNorm() <= bound;
            (accepted ? detected_positions : rejected_positions).push_back(p);
            (accepted ? detected_ids : rejected_ids).push_back(4 * tags[i].id + k);
            (accepted ? detected_radii : rejected_radii).push_back(radius[i]);
        }
    }
}

}  // namespace calibcore
