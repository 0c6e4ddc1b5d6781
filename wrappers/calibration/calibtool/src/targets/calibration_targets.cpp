/*
 * Builds a calibration pattern from a JSON target description: the target's 3D corner positions,
 * together with a factory that makes a detector for each use. makeCalibrationPattern chooses the
 * kind by searching the raw text for a keyword before parsing it. Checkerboard and circle grid
 * detectors find corners with OpenCV in the high byte of each image. Custom and ext_checker
 * targets instead look up their 2D points in the description's images list by nanosecond timestamp
 * and camera. Those records are parsed once and shared read-only by every detector the factory
 * makes, and sizes and types are checked before corner arrays are built.
 */
#include "calibtool/targets/calibration_targets.hpp"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibtool/readers/json_values.hpp"
#include "util/tool_error.hpp"

namespace quorvane {
namespace calibration {

namespace {

using calibcore::AbstractCalibrationPattern;
using calibcore::DatasetImage;
using calibcore::DetectedCorners;
using Json = nlohmann::json;
using GridLines = std::vector<std::vector<std::int32_t>>;

// An integer key: a JSON integer only (6.0 is refused).
std::int32_t integerKey(const Json& object, const char* key) {
    const Json& value = object.at(key);
    // An integral float such as 6.0 is refused here, and jsonInteger then refuses integers outside
    // int32, such as 3000000000.
    if (!value.is_number_integer()) throwJsonTypeError(value, std::string("type must be integer for \"") + key + "\"");
    return jsonInteger(value);
}

double numberKey(const Json& object, const char* key) { return jsonNumber(object.at(key)); }

// Corners a side of a checkerboard or circle grid may count: a larger
// target could not be seen whole in a camera image (over 4000 pixels a side
// at 4 pixels a square); the limit holds before anything is allocated.
constexpr std::int32_t kMaxGridSide = 1000;

// A count of corners along a side, 1 to kMaxGridSide.
std::int32_t sideKey(const Json& object, const char* key) {
    const std::int32_t value = integerKey(object, key);
    if (value <= 0 || value > kMaxGridSide) {
        util::throwToolError("Calibration pattern \"%s\" = %d: must be 1 to %d", key, value, kMaxGridSide);
    }
    return value;
}

// A distance in metres: positive and finite.
double spacingKey(const Json& object, const char* key) {
    const double value = numberKey(object, key);
    // NaN fails the first test and infinity fails the second.
    if (!(value > 0) || !std::isfinite(value)) {
        util::throwToolError("Calibration pattern \"%s\" = %g: must be a positive distance in metres", key, value);
    }
    return value;
}

void clearCorners(DetectedCorners& corners) {
    // The three vectors are parallel, with entry i of each describing one corner. Every
    // detect_corners clears both outputs first, so nothing carries over from the previous image.
    corners.corner_positions.clear();
    corners.corner_ids.clear();
    corners.radii.clear();
}

// The high byte of every pixel.
cv::Mat highByteImage(const calibcore::ManagedImage<std::uint16_t>& image) {
    cv::Mat out(static_cast<int>(image.height()), static_cast<int>(image.width()), CV_8UC1);
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            // ManagedImage is indexed (x, y) and cv::Mat (row, column). Shifting by 8 keeps the
            // top byte: 4660 (0x1234) becomes 18 (0x12).
            out.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(image(x, y) >> 8);
        }
    }
    return out;
}

void appendFound(const std::vector<cv::Point2f>& found, DetectedCorners& detected) {
    for (std::size_t i = 0; i < found.size(); ++i) {
        detected.corner_positions.emplace_back(found[i].x, found[i].y);
        // The id is the position in found, which follows the row-major order of the pattern's 3D
        // corners.
        detected.corner_ids.push_back(static_cast<std::int32_t>(i));
        detected.radii.push_back(2.0);
    }
}

struct CheckerboardSize {
    std::int32_t cols = 0, rows = 0;
    double row_spacing = 0, col_spacing = 0;
};

CheckerboardSize readCheckerboard(const Json& j) {
    CheckerboardSize size;
    size.cols = sideKey(j, "targetCols");
    size.rows = sideKey(j, "targetRows");
    size.row_spacing = spacingKey(j, "rowSpacingMeters");
    size.col_spacing = spacingKey(j, "colSpacingMeters");
    return size;
}

std::vector<Eigen::Vector4d> checkerboardCorners(const CheckerboardSize& size) {
    std::vector<Eigen::Vector4d> corners;
    for (int r = 0; r < size.rows; ++r) {
        // Corner id r * cols + c sits at (c * colSpacing, r * rowSpacing, 0) in homogeneous form.
        for (int c = 0; c < size.cols; ++c) corners.emplace_back(c * size.col_spacing, r * size.row_spacing, 0, 1);
    }
    return corners;
}

GridLines checkerboardLines(const CheckerboardSize& size) {
    // Gives one line per row of corner ids; 3 columns and 2 rows give {0, 1, 2} and {3, 4, 5}.
    GridLines lines(static_cast<std::size_t>(std::max(size.rows, 0)));
    for (int r = 0; r < size.rows; ++r) {
        for (int c = 0; c < size.cols; ++c) lines[static_cast<std::size_t>(r)].push_back(r * size.cols + c);
    }
    return lines;
}

class Checkerboard : public AbstractCalibrationPattern {
public:
    explicit Checkerboard(const CheckerboardSize& size) : size_(size) {}

    void detect_corners(const DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected, std::int64_t,
        std::int32_t) override {
        clearCorners(detected);
        clearCorners(rejected);
        if (!image.image) return;
        const cv::Mat grey = highByteImage(*image.image);
        std::vector<cv::Point2f> found;
        // cv::Size takes the corners per row first, then the number of rows.
        const cv::Size pattern(size_.cols, size_.rows);
        // Corners are reported only when the whole grid is found; a failed search leaves detected
        // empty.
        if (!cv::findChessboardCorners(
                grey, pattern, found, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
            return;
        }
        // The refinement window is 2w+1 pixels wide, and refinement is skipped for a half window
        // of 1 or less.
        const int w = refinementHalfWindow(found);
        if (w > 1) {
            // Refinement stops after 30 iterations or once a corner moves less than 0.1 pixel.
            cv::cornerSubPix(grey, found, cv::Size(w, w), cv::Size(-1, -1),
                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1));
        }
        appendFound(found, detected);
    }

    GridLines grid_lines() const override { return checkerboardLines(size_); }

private:
    // Half the smallest horizontal neighbour distance, rounded, at most 8.
    int refinementHalfWindow(const std::vector<cv::Point2f>& found) const {
        // Starting at 225 = 15 squared caps the result at 15 * 0.5 + 0.5 = 8. Nearest horizontal
        // neighbours 10 px apart give m = 100 and 10 * 0.5 + 0.5 = 5.5, so 5. With a single column
        // the loop is empty and the result is 8.
        double m = 225.0;
        for (int r = 0; r < size_.rows; ++r) {
            for (int c = 0; c + 1 < size_.cols; ++c) {
                // found holds rows * cols points in row-major order once findChessboardCorners has
                // succeeded.
                const cv::Point2f d = found[r * size_.cols + c + 1] - found[r * size_.cols + c];
                m = std::min(m, static_cast<double>(d.dot(d)));
            }
        }
        return static_cast<int>(std::sqrt(m) * 0.5 + 0.5);
    }

    CheckerboardSize size_;
};

class CircleGrid : public AbstractCalibrationPattern {
public:
    CircleGrid(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
        // The blob detector thresholds in steps of 5 grey levels and keeps blobs of at least 10
        // pixels with convexity from 0.9 to 1.
        cv::SimpleBlobDetector::Params params;
        params.thresholdStep = 5;
        params.minArea = 10;
        params.minConvexity = 0.9f;
        params.maxConvexity = 1.0f;
        blob_detector_ = cv::SimpleBlobDetector::create(params);
    }

    void detect_corners(const DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected, std::int64_t,
        std::int32_t) override {
        clearCorners(detected);
        clearCorners(rejected);
        if (!image.image) return;
        std::vector<cv::Point2f> found;
        if (!cv::findCirclesGrid(highByteImage(*image.image), cv::Size(width_, height_), found,
                cv::CALIB_CB_ASYMMETRIC_GRID, blob_detector_, settings_)) {
            return;
        }
        // a runs along the first row, and b runs from the first point to the start of the last
        // row. A negative cross product means the rows came out with the opposite handedness.
        const cv::Point2f a = found[static_cast<std::size_t>(width_ - 1)] - found[0];
        const cv::Point2f b = found[static_cast<std::size_t>(width_ * (height_ - 1))] - found[0];
        if (a.x * b.y - a.y * b.x < 0) {
            std::vector<cv::Point2f> reversed(found.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                const std::size_t w = static_cast<std::size_t>(width_);
                // Rows are reversed and columns kept; with width 4 and height 3, reversed[0] takes
                // found[8] and reversed[9] takes found[1].
                reversed[i] = found[(i % w) + (static_cast<std::size_t>(height_) - 1 - i / w) * w];
            }
            found.swap(reversed);
        }
        appendFound(found, detected);
    }

    GridLines grid_lines() const override {
        GridLines lines(static_cast<std::size_t>(std::max(width_, 0)));
        for (int j = 0; j < width_; ++j) {
            // Only every other row lines up, because the odd rows are offset, so column j lists
            // ids 2k*width+j. Width 4 and height 5 give {0, 8, 16} for column 0.
            for (int k = 0; k < (height_ + 1) / 2; ++k)
                lines[static_cast<std::size_t>(j)].push_back(2 * k * width_ + j);
        }
        return lines;
    }

private:
    std::int32_t width_, height_;
    cv::Ptr<cv::FeatureDetector> blob_detector_;
    cv::CirclesGridFinderParameters settings_;
};

// One image's detections from the description.
struct ImageRecord {
    // The image's id from the description; lookups go through the index instead.
    std::int32_t id = 0;
    // Pairs of corner id and pixel position.
    std::vector<std::pair<std::int32_t, Eigen::Vector2d>> points;
};

struct ImageRecords {
    std::vector<ImageRecord> images;
    // Maps (timestamp in nanoseconds, camera id) to the position in images.
    std::map<std::pair<std::int64_t, std::int32_t>, std::int32_t> index;
};

ImageRecords readImageRecords(const Json& j) {
    ImageRecords records;
    for (const Json& image : j.at("images")) {
        ImageRecord record;
        record.id = integerKey(image, "id");
        const std::int32_t camera = integerKey(image, "cameraId");
        // Converts seconds to nanoseconds; the bound below keeps the int64 cast in range and
        // refuses NaN.
        const double time = numberKey(image, "time") * 1e9;
        if (!(std::abs(time) < 9.2e18)) throwJsonTypeError(image.at("time"), "time out of range");
        // The cast truncates toward zero, so 1.5000000004 s gives 1500000000 ns.
        const std::pair<std::int64_t, std::int32_t> key(static_cast<std::int64_t>(time), camera);
        for (const Json& point : image.at("points2d")) {
            const Json& pixel = point.at("pixel");
            record.points.emplace_back(
                integerKey(point, "id"), Eigen::Vector2d(jsonNumber(pixel.at(0)), jsonNumber(pixel.at(1))));
        }
        // A duplicate key only produces a warning. The later image takes the index, and the
        // earlier one stays in images but can no longer be reached.
        if (records.index.count(key)) {
            std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                      << ") in custom calibration target!" << std::endl;
        }
        records.index[key] = static_cast<std::int32_t>(records.images.size());
        records.images.push_back(std::move(record));
    }
    return records;
}

void detectFromRecords(const ImageRecords& records, DetectedCorners& detected, DetectedCorners& rejected,
    std::int64_t timestamp_ns, std::int32_t cam_index) {
    clearCorners(detected);
    clearCorners(rejected);
    // Lookup needs an exact match on timestamp and camera; a miss leaves both outputs empty.
    const auto it = records.index.find({timestamp_ns, cam_index});
    if (it == records.index.end()) return;
    // Corner ids come straight from the description, not from the order of the points.
    for (const auto& point : records.images[static_cast<std::size_t>(it->second)].points) {
        detected.corner_ids.push_back(point.first);
        detected.corner_positions.push_back(point.second);
        detected.radii.push_back(2.0);
    }
}

class CustomCalibrationTarget : public AbstractCalibrationPattern {
public:
    explicit CustomCalibrationTarget(std::shared_ptr<const ImageRecords> records) : records_(std::move(records)) {}

    void detect_corners(const DatasetImage&, DetectedCorners& detected, DetectedCorners& rejected,
        std::int64_t timestamp_ns, std::int32_t cam_index) override {
        // The image itself is ignored; corners come only from the records.
        detectFromRecords(*records_, detected, rejected, timestamp_ns, cam_index);
    }

    GridLines grid_lines() const override {
        // A custom target has no grid lines, so every call throws.
        util::throwToolError("Custom calibration pattern requires base calibration");
    }

private:
    std::shared_ptr<const ImageRecords> records_;
};

class ExternalCheckerboard : public AbstractCalibrationPattern {
public:
    ExternalCheckerboard(const CheckerboardSize& size, std::shared_ptr<const ImageRecords> records)
        : size_(size), records_(std::move(records)) {}

    void detect_corners(const DatasetImage&, DetectedCorners& detected, DetectedCorners& rejected,
        std::int64_t timestamp_ns, std::int32_t cam_index) override {
        detectFromRecords(*records_, detected, rejected, timestamp_ns, cam_index);
    }

    // Corners come from the records, and grid lines from the checkerboard size.
    GridLines grid_lines() const override { return checkerboardLines(size_); }

private:
    CheckerboardSize size_;
    std::shared_ptr<const ImageRecords> records_;
};

void requireKind(const Json& j, const char* kind) {
    // Needed because dispatch matches substrings: a description that merely mentions "custom"
    // elsewhere reaches makeCustom and is refused here unless kind is exactly "custom".
    if (j.at("kind").get<std::string>() != kind) util::throwToolError("Calibration pattern kind must be %s", kind);
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

std::shared_ptr<calibcore::CalibrationPattern> makeCheckerboard(const Json& j) {
    const CheckerboardSize size = readCheckerboard(j);
    return std::make_shared<calibcore::CalibrationPattern>(
        checkerboardCorners(size), [size] { return std::make_unique<Checkerboard>(size); });
}

std::shared_ptr<calibcore::CalibrationPattern> makeCustom(const Json& j) {
    requireKind(j, "custom");
    std::vector<Eigen::Vector4d> corners;
    for (const Json& feature : j.at("features3d")) {
        // Only the first three numbers of each feature are read, as x, y and z.
        corners.emplace_back(jsonNumber(feature.at(0)), jsonNumber(feature.at(1)), jsonNumber(feature.at(2)), 1.0);
    }
    // Parsed once here; every detector the factory makes shares the same const records.
    auto records = std::make_shared<const ImageRecords>(readImageRecords(j));
    return std::make_shared<calibcore::CalibrationPattern>(
        std::move(corners), [records] { return std::make_unique<CustomCalibrationTarget>(records); });
}

std::shared_ptr<calibcore::CalibrationPattern> makeExternalCheckerboard(const Json& j) {
    requireKind(j, "ext_checker");
    const CheckerboardSize size = readCheckerboard(j);
    auto records = std::make_shared<const ImageRecords>(readImageRecords(j));
    std::cout << "Found " << records->images.size() << " frames" << std::endl;
    return std::make_shared<calibcore::CalibrationPattern>(
        checkerboardCorners(size), [size, records] { return std::make_unique<ExternalCheckerboard>(size, records); });
}

std::shared_ptr<calibcore::CalibrationPattern> makeAprilGrid(const Json& j) {
    // Tag counts must be integers and the sizes numbers; no side or spacing limit is applied here,
    // unlike the checkerboard and circle grid.
    return std::make_shared<calibcore::CalibrationPattern>(calibcore::make_aprilgrid_pattern(
        integerKey(j, "tagCols"), integerKey(j, "tagRows"), numberKey(j, "tagSize"), numberKey(j, "tagSpacing")));
}

std::shared_ptr<calibcore::CalibrationPattern> makeCircleGrid(const Json& j) {
    const std::int32_t width = sideKey(j, "rows"), height = sideKey(j, "cols");
    const double d = spacingKey(j, "pointDistanceMeters");
    std::vector<Eigen::Vector4d> centres;
    for (int i = 0; i < height; ++i) {
        // Centre (i*d/2, k*d, 0) is shifted by d/2 along y for odd i; with d = 0.02, i = 1 and k =
        // 0 give (0.01, 0.01, 0).
        for (int k = 0; k < width; ++k) centres.emplace_back(i * d / 2, k * d + (i % 2 == 1 ? d / 2 : 0.0), 0, 1);
    }
    return std::make_shared<calibcore::CalibrationPattern>(
        std::move(centres), [width, height] { return std::make_unique<CircleGrid>(width, height); });
}

}  // namespace

std::shared_ptr<calibcore::CalibrationPattern> makeCalibrationPattern(
    const std::string& description, const std::string& source) {
    // Parsing waits until a kind has matched, and parse errors are prefixed with source.
    const auto parsed = [&] { return parseJson(description, source); };
    // The order of the tests decides ties: a custom description that mentions "checkerboard"
    // anywhere is read as a checkerboard.
    if (contains(description, "checkerboard")) return makeCheckerboard(parsed());
    if (contains(description, "custom")) return makeCustom(parsed());
    if (contains(description, "ext_checker")) return makeExternalCheckerboard(parsed());
    // A description containing "tagCols" counts as an AprilGrid even without the word.
    if (contains(description, "aprilgrid") || contains(description, "tagCols")) return makeAprilGrid(parsed());
    if (contains(description, "circlegrid")) return makeCircleGrid(parsed());
    util::throwToolError("Unknown calibration pattern type");
}

}  // namespace calibration
}  // namespace quorvane
