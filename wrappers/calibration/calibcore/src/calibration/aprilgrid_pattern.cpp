/*
 * Builds the AprilGrid calibration pattern. make_aprilgrid_pattern checks the grid against the tag
 * family and the tag sizes, places four corners per tag and the crossings of the gaps in target
 * coordinates, and passes them to CalibrationPattern together with a factory for AprilGrid
 * objects. Each AprilGrid runs a tag detector sized to the grid on one image and lists the grid's
 * straight lines by corner id.
 */
#include "calibcore/calibration/aprilgrid_pattern.hpp"

#include <cmath>

#include "calibcore/calibration/aprilgrid_tag_detector.hpp"
#include "util/tool_error.hpp"

namespace calibcore {

namespace {

class AprilGrid : public AbstractCalibrationPattern {
public:
    AprilGrid(int cols, int rows) : cols_(cols), rows_(rows) {}

    void detect_corners(const DatasetImage& image, DetectedCorners& detected, DetectedCorners& rejected, std::int64_t,
        std::int32_t) override {
        // A camera without an image at this frame gets three empty lists in both outputs.
        if (!image.image) {
            detected = {};
            rejected = {};
            return;
        }
        // A new detector is built on every call, for cols·rows tags.
        AprilGridTagDetector detector;
        detector.build(cols_ * rows_);
        detector.find_tags(*image.image, detected.corner_positions, detected.corner_ids, detected.radii,
            rejected.corner_positions, rejected.corner_ids, rejected.radii);
    }

    std::vector<std::vector<std::int32_t>> grid_lines() const override {
        std::vector<std::vector<std::int32_t>> lines;
        // Each tag row gives two lines. All rows first give the lines through corners 0 and 1 of
        // every tag, then the lines through corners 2 and 3; e.g. with 2 columns, row 0 gives [0,
        // 1, 4, 5] and [2, 3, 6, 7].
        for (int first : {0, 2}) {
            for (int r = 0; r < rows_; ++r) {
                std::vector<std::int32_t> line;
                for (int c = 0; c < cols_; ++c) {
                    const int t = r * cols_ + c;
                    line.push_back(4 * t + first);
                    line.push_back(4 * t + first + 1);
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    int cols_, rows_;
};

}  // namespace

CalibrationPattern make_aprilgrid_pattern(int tag_cols, int tag_rows, double tag_size, double tag_spacing) {
    if (tag_cols <= 0 || tag_rows <= 0) {
        util::throwToolArgumentError("tagCols and tagRows = %d, %d: must be positive", tag_cols, tag_rows);
    }
    // Checked before anything is allocated: the family's ids bound the grid.
    const long long tags = static_cast<long long>(tag_cols) * tag_rows;
    // The product is taken in long long, so large column and row counts cannot overflow before the
    // comparison.
    if (tags > static_cast<long long>(aprilgrid_tag_family_size())) {
        util::throwToolArgumentError("tagCols and tagRows = %d, %d: %lld tags, but the tag family has only %zu",
            tag_cols, tag_rows, tags, aprilgrid_tag_family_size());
    }
    if (!(std::isfinite(tag_size) && tag_size > 0)) {
        util::throwToolArgumentError("tagSize = %g: must be positive and finite", tag_size);
    }
    if (!(std::isfinite(tag_spacing) && tag_spacing >= 0)) {
        util::throwToolArgumentError("tagSpacing = %g: must be finite and not negative", tag_spacing);
    }
    // Spacing is a fraction of the tag size; e.g. size 0.1 and spacing 0.3 give a step of 0.13 and
    // a gap of 0.03.
    const double s = tag_size, step = tag_size * (1.0 + tag_spacing);
    std::vector<Eigen::Vector4d> corners;
    // Tag r·cols + c owns ids 4·(r·cols + c) + k, with k following (x0,y0), (x0+s,y0),
    // (x0+s,y0+s), (x0,y0+s); grid_lines relies on this order.
    for (int r = 0; r < tag_rows; ++r) {
        for (int c = 0; c < tag_cols; ++c) {
            const double x0 = c * step, y0 = r * step;
            corners.emplace_back(x0, y0, 0, 1);
            corners.emplace_back(x0 + s, y0, 0, 1);
            corners.emplace_back(x0 + s, y0 + s, 0, 1);
            corners.emplace_back(x0, y0 + s, 0, 1);
        }
    }
    // The centres of the gaps' crossings, the outer ones included.
    const double gap = step - s;
    std::vector<Eigen::Vector4d> crossings;
    // (rows+1)·(cols+1) points, each half a gap before a tag's top-left corner; a gap of 0.03 puts
    // the first at (−0.015, −0.015).
    for (int r = 0; r <= tag_rows; ++r) {
        for (int c = 0; c <= tag_cols; ++c) crossings.emplace_back(c * step - 0.5 * gap, r * step - 0.5 * gap, 0, 1);
    }
    return CalibrationPattern(
        std::move(corners), [tag_cols, tag_rows] { return std::make_unique<AprilGrid>(tag_cols, tag_rows); },
        std::move(crossings));
}

}  // namespace calibcore
