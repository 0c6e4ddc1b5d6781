#include "calibcore/calibration/aprilgrid_tag_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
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

}  // namespace

std::size_t aprilgrid_tag_family_size() { return tag36h11_table().codes.size(); }

namespace {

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

Eigen::Vector2f centre_of(const Quad& q) { return 0.25f * (q[0] + q[1] + q[2] + q[3]); }

float perimeter_of(const Quad& q) {
    float perimeter = 0.0f;
    for (int k = 0; k < 4; ++k) perimeter += (q[(k + 1) % 4] - q[k]).norm();
    return perimeter;
}

// A crossing of two dark and two light regions (a saddle of the grey
// values), as where the grid's corner squares touch the tags.
struct Saddle {
    Eigen::Vector2d at;
    Eigen::Vector2d light;           // unit bisector of the light regions
    double light_level, dark_level;  // grey levels around it
};

// The saddle candidates of the image: local maxima of the negative Hessian
// determinant of the image smoothed by one pixel, relative to the local
// contrast, strong enough for a crossing. `smooth` receives the smoothed
// image.
std::vector<Saddle> saddle_candidates(const cv::Mat& grey, cv::Mat& smooth) {
    constexpr double kSigma = 1.0, kLeastResponse = 0.02, kLeastContrast = 20;
    cv::Mat f, dxx, dyy, dxy;
    grey.convertTo(f, CV_32F);
    cv::GaussianBlur(f, smooth, cv::Size(0, 0), kSigma);
    cv::Sobel(smooth, dxx, CV_32F, 2, 0, 3, 0.25);
    cv::Sobel(smooth, dyy, CV_32F, 0, 2, 3, 0.25);
    cv::Sobel(smooth, dxy, CV_32F, 1, 1, 3, 0.25);
    cv::Mat hi, lo;
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9));
    cv::dilate(grey, hi, kernel);
    cv::erode(grey, lo, kernel);
    // Normalised by scale and contrast: a crossing responds alike whatever
    // its contrast and blur.
    const double s4 = (kSigma * kSigma + 1.0) * (kSigma * kSigma + 1.0);
    cv::Mat response(grey.size(), CV_32F, cv::Scalar(0));
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            const double c = double(hi.at<std::uint8_t>(y, x)) - lo.at<std::uint8_t>(y, x);
            if (c < kLeastContrast) continue;
            const double det =
                double(dxx.at<float>(y, x)) * dyy.at<float>(y, x) - double(dxy.at<float>(y, x)) * dxy.at<float>(y, x);
            response.at<float>(y, x) = float(-det * s4 / (c * c));
        }
    }
    cv::Mat peak;
    cv::dilate(response, peak, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    std::vector<Saddle> saddles;
    for (int y = 0; y < grey.rows; ++y) {
        for (int x = 0; x < grey.cols; ++x) {
            const float r = response.at<float>(y, x);
            if (r < kLeastResponse || r < peak.at<float>(y, x)) continue;
            const double a = dxx.at<float>(y, x), b = dxy.at<float>(y, x), d = dyy.at<float>(y, x);
            // The direction of the positive curvature leads into the light regions.
            const double lambda = 0.5 * (a + d) + std::sqrt(0.25 * (a - d) * (a - d) + b * b);
            const Eigen::Vector2d v = std::abs(b) > 1e-9 ? Eigen::Vector2d(b, lambda - a)
                                                         : (a >= d ? Eigen::Vector2d(1, 0) : Eigen::Vector2d(0, 1));
            saddles.push_back({Eigen::Vector2d(x, y), v.normalized(), double(hi.at<std::uint8_t>(y, x)),
                double(lo.at<std::uint8_t>(y, x))});
        }
    }
    return saddles;
}

// The image with a light line across every crossing that is light `reach`
// pixels out on both sides along its light bisector and dark on both sides
// across it (beyond `margin` of the contrast from the middle grey): the
// line parts the dark regions that meet there and joins the light ones;
// elsewhere the image is unchanged.
cv::Mat cut_crossings(
    const cv::Mat& grey, const cv::Mat& smooth, const std::vector<Saddle>& saddles, double reach, double margin) {
    cv::Mat out = grey.clone();
    auto level = [&](const Eigen::Vector2d& p) {
        const int x = std::clamp(int(std::lround(p.x())), 0, grey.cols - 1);
        const int y = std::clamp(int(std::lround(p.y())), 0, grey.rows - 1);
        return double(smooth.at<float>(y, x));
    };
    for (const Saddle& s : saddles) {
        const Eigen::Vector2d across(-s.light.y(), s.light.x());
        const double mid = 0.5 * (s.light_level + s.dark_level), m = margin * (s.light_level - s.dark_level);
        bool crossing = true;
        for (double side : {-reach, reach}) {
            crossing = crossing && level(s.at + side * s.light) > mid + m && level(s.at + side * across) < mid - m;
        }
        if (!crossing) continue;
        const Eigen::Vector2d a = s.at - reach * s.light, b = s.at + reach * s.light;
        cv::line(out, cv::Point2d(a.x(), a.y()), cv::Point2d(b.x(), b.y()), cv::Scalar(s.light_level), 2);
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
        // Its pixel centres lie at half-integers, ours at integers.
        for (int k = 0; k < 4; ++k) {
            tag.corners[k] = Eigen::Vector2f(float(det->p[k][0] - 0.5), float(det->p[k][1] - 0.5));
        }
    }
    apriltag_detections_destroy(detections);
    return tags;
}

// The AprilGrid's small squares touch the tags at their corners, where
// they join a tag's border to its neighbours' in one dark region that the
// library cannot take for a tag (the more so the more the view is tilted:
// the blurred crossing of two obtuse dark corners stays dark). The tags are
// therefore sought on copies of the image with a light line cut across
// every such crossing (several reaches and contrast margins, as blur and
// tag size vary), and last on the image as it is; a grid tag is taken from
// the first image that shows it. The cuts only join light regions and part
// dark ones at crossings, so the tags' sides stay where they are.
std::vector<TagObservation> AprilGridTagDetector::Data::extract_grid_tags(const cv::Mat& grey) const {
    cv::Mat smooth;
    const std::vector<Saddle> saddles = saddle_candidates(grey, smooth);
    // Every corner of a grid tag is a crossing with its corner square; a quad
    // with a corner far from every crossing was fitted to a broken outline.
    auto at_crossings = [&](const TagObservation& tag) {
        constexpr double kNear = 2.0;  // pixels
        for (const Eigen::Vector2f& c : tag.corners) {
            const Eigen::Vector2d corner = c.cast<double>();
            if (std::none_of(saddles.begin(), saddles.end(),
                    [&](const Saddle& s) { return (s.at - corner).squaredNorm() <= kNear * kNear; })) {
                return false;
            }
        }
        return true;
    };
    std::vector<TagObservation> tags, doubtful;
    std::vector<bool> seen(std::size_t(std::max(tag_count, 0)), false);
    std::size_t seen_count = 0;
    // A seen id detected away from its accepted copy is a second print: it is
    // kept, so that the grid is refused, whichever pass found it.
    auto second_print = [&](const TagObservation& tag) {
        const auto first =
            std::find_if(tags.begin(), tags.end(), [&](const TagObservation& t) { return t.id == tag.id; });
        return first != tags.end() &&
            (centre_of(first->corners) - centre_of(tag.corners)).norm() > 0.25f * first->perimeter;
    };
    auto take_new = [&](std::vector<TagObservation> found) {
        for (TagObservation& tag : found) {
            if (tag.id < 0 || tag.id >= tag_count) continue;
            tag.perimeter = perimeter_of(tag.corners);
            if (seen[std::size_t(tag.id)]) {
                if (second_print(tag)) tags.push_back(tag);
                continue;
            }
            (at_crossings(tag) ? tags : doubtful).push_back(tag);
        }
        // Marked after the whole image: a tag printed twice shows twice.
        for (const TagObservation& tag : tags) {
            if (!seen[std::size_t(tag.id)]) ++seen_count;
            seen[std::size_t(tag.id)] = true;
        }
    };
    // Once every grid id is seen the further images are skipped: they could
    // only show a second print that the earlier images all missed.
    auto all_seen = [&] { return seen_count == seen.size(); };
    // (reach in pixels, contrast margin)
    constexpr std::array<std::pair<double, double>, 4> kCuts{{{3.5, 0.05}, {4.5, 0.05}, {5.5, 0.1}, {2.5, 0.05}}};
    for (const auto& [reach, margin] : kCuts) {
        if (all_seen()) break;
        take_new(extract(cut_crossings(grey, smooth, saddles, reach, margin)));
    }
    if (!all_seen()) take_new(extract(grey));
    // A tag seen only with a doubtful corner is taken as first seen.
    for (const TagObservation& tag : doubtful) {
        if (seen[std::size_t(tag.id)]) {
            if (second_print(tag)) tags.push_back(tag);
            continue;
        }
        tags.push_back(tag);
        seen[std::size_t(tag.id)] = true;
    }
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

int tag_refinement_window(double radius, double side) {
    return std::max(static_cast<int>(std::ceil(radius + 1.0)), static_cast<int>(std::lround(0.15 * side)));
}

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

// Corner k of a tag refined by cornerSubPix on the image resampled around
// it so that the tag looks square there, its sides as long as its longer
// side at that corner: the crossing there is a right-angled, point-symmetric
// one, so the window can be as large as the black border allows in both
// directions, however oblique the view. Nothing when the search left its
// window (cornerSubPix then gives back its start).
std::optional<Eigen::Vector2f> refine_corner(
    const cv::Mat& grey, const Quad& quad, int k, double radius, const cv::TermCriteria& criteria) {
    const Eigen::Vector2d c0 = quad[k].cast<double>();
    const Eigen::Vector2d e1 = quad[(k + 1) % 4].cast<double>() - c0, e2 = quad[(k + 3) % 4].cast<double>() - c0;
    const double side = std::max(e1.norm(), e2.norm());
    if (!(side > 0)) return std::nullopt;
    // Image point = c + A (u, v) for resampled offsets (u, v) from the centre.
    Eigen::Matrix2d A;
    A.col(0) = e1 / side;
    A.col(1) = e2 / side;
    if (std::abs(A.determinant()) < 1e-3) return std::nullopt;
    const int w = tag_refinement_window(radius, side);
    const int half = w + 4;
    Eigen::Vector2d c = c0;
    for (int pass = 0; pass < 2; ++pass) {
        const cv::Matx23d map(
            A(0, 0), A(0, 1), c.x() - half * (A(0, 0) + A(0, 1)), A(1, 0), A(1, 1), c.y() - half * (A(1, 0) + A(1, 1)));
        cv::Mat patch;
        cv::warpAffine(grey, patch, map, cv::Size(2 * half + 1, 2 * half + 1), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
            cv::BORDER_REPLICATE);
        std::vector<cv::Point2f> point{cv::Point2f(float(half), float(half))};
        cv::cornerSubPix(patch, point, cv::Size(w, w), cv::Size(-1, -1), criteria);
        if (point[0] == cv::Point2f(float(half), float(half))) return std::nullopt;
        c += A * Eigen::Vector2d(point[0].x - half, point[0].y - half);
    }
    return c.cast<float>();
}

// The four corners of a tag refined, nothing for a corner whose search
// left its window; `start` holds the detected corners and receives where
// each refinement counts its shift from. A quad fitted to a broken outline
// can have one corner too far off: when the other three refine within
// `bound` (squared pixels) of their start, that corner is sought from where
// they put it (a parallelogram, close at a tag's scale) and, found within
// `bound` of there, counted from there.
std::array<std::optional<Eigen::Vector2f>, 4> refine_tag_corners(
    const cv::Mat& grey, double radius, double bound, Quad& start) {
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01);
    std::array<std::optional<Eigen::Vector2f>, 4> corners;
    for (int k = 0; k < 4; ++k) corners[k] = refine_corner(grey, start, k, radius, criteria);
    auto settled = [&](int k) { return corners[k] && double((*corners[k] - start[k]).squaredNorm()) <= bound; };
    for (int k = 0; k < 4; ++k) {
        const int prev = (k + 3) % 4, next = (k + 1) % 4, opposite = (k + 2) % 4;
        if (settled(k) || !settled(prev) || !settled(next) || !settled(opposite)) continue;
        Quad guess = start;
        guess[k] = *corners[prev] + *corners[next] - *corners[opposite];
        const std::optional<Eigen::Vector2f> corner = refine_corner(grey, guess, k, radius, criteria);
        if (corner && double((*corner - guess[k]).squaredNorm()) <= bound) {
            corners[k] = corner;
            start[k] = guess[k];
        }
        break;  // one corner at most
    }
    return corners;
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
    const double m2 = s.max_refine_shift * s.max_refine_shift;
    cv::Mat refined = detected.clone();
    if (s.refine_corners) {
        for (int i = 0; i < n; ++i) {
            const double bound = m2 > 0 ? std::min(radius[i] * radius[i], m2) : radius[i] * radius[i];
            Quad start = tags[i].corners;
            const auto corners = refine_tag_corners(grey, radius[i], bound, start);
            for (int k = 0; k < 4; ++k) {
                detected.at<float>(4 * i + k, 0) = start[k].x();
                detected.at<float>(4 * i + k, 1) = start[k].y();
                // Left at its start when the search left its window.
                if (!corners[k]) continue;
                refined.at<float>(4 * i + k, 0) = corners[k]->x();
                refined.at<float>(4 * i + k, 1) = corners[k]->y();
            }
        }
    }

    for (int i = 0; i < n; ++i) {
        const double bound = m2 > 0 ? std::min(radius[i] * radius[i], m2) : radius[i] * radius[i];
        for (int k = 0; k < 4; ++k) {
            const int r = 4 * i + k;
            const Eigen::Vector2d p(refined.at<float>(r, 0), refined.at<float>(r, 1));
            const Eigen::Vector2d q(detected.at<float>(r, 0), detected.at<float>(r, 1));
            // cornerSubPix gives back the start when its search left the
            // window: the corner moved too far.
            const bool wandered_off = s.refine_corners && p == q;
            const bool accepted = !wandered_off && (p - q).squaredNorm() <= bound;
            (accepted ? detected_positions : rejected_positions).push_back(p);
            (accepted ? detected_ids : rejected_ids).push_back(4 * tags[i].id + k);
            (accepted ? detected_radii : rejected_radii).push_back(radius[i]);
        }
    }
}

}  // namespace calibcore
