/*
 * Draws three figures from an AlignedError with OpenCV and writes them with cv::imwrite: a top
 * view of the aligned estimate over the true path, position and rotation error against time, and
 * height against time. Panel maps data coordinates into a rectangle of the canvas and draws the
 * grid, tick labels, polylines and shaded bands; Range, tickStep and tickLabel choose the span
 * shown and the tick spacing. The time figures first shade the stretches that are not TRACKING,
 * worked out from the compared frames' times and statuses, and then draw lines that break where
 * outputs are missing. Legend lays its entries out left to right along one row.
 */
#include "evaluation/trajectory_plots.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace evaluation {
namespace {

// Okabe and Ito's colours (BGR), and neutral greys.
const cv::Scalar kTruth(233, 180, 86);   // sky blue
const cv::Scalar kEstimate(0, 94, 213);  // vermillion
const cv::Scalar kStart(115, 158, 0);    // bluish green
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kGrid(230, 230, 230);
const cv::Scalar kNotTracking(205, 205, 205);
// The truth is drawn much wider than the estimate, so the estimate stays visible on top of it
// where the two coincide.
constexpr int kTruthWidth = 7;
constexpr int kEstimateWidth = 2;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kTextScale = 0.5;

void text(cv::Mat& canvas, const std::string& s, cv::Point at, double scale = kTextScale, int thickness = 1) {
    cv::putText(canvas, s, at, kFont, scale, kBlack, thickness, cv::LINE_AA);
}

cv::Size textSize(const std::string& s, double scale = kTextScale) {
    // The baseline is required by the call but not used; only the box size is returned.
    int baseline = 0;
    return cv::getTextSize(s, kFont, scale, 1, &baseline);
}

// Text turned a quarter counter-clockwise, centred on `centre`.
void verticalText(cv::Mat& canvas, const std::string& s, cv::Point centre) {
    const cv::Size size = textSize(s);
    // The strip is white, like the canvas, so the rotated copy blends in. The extra pixels keep
    // descenders and antialiasing inside it.
    cv::Mat strip(size.height + 8, size.width + 4, CV_8UC3, kWhite);
    text(strip, s, cv::Point(2, size.height + 3));
    cv::Mat turned;
    cv::rotate(strip, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    // The target rectangle is clipped to the canvas, so a label centred near an edge is cut off
    // rather than written out of bounds.
    const cv::Rect where = cv::Rect(centre.x - turned.cols / 2, centre.y - turned.rows / 2, turned.cols, turned.rows) &
        cv::Rect(0, 0, canvas.cols, canvas.rows);
    turned(cv::Rect(0, 0, where.width, where.height)).copyTo(canvas(where));
}

struct Range {
    double low = 0;
    double high = 1;

    double span() const { return high - low; }
    // Widened by `fraction` of the span on both sides; an empty span becomes
    // one of `minimum` around its value.
    Range padded(double fraction, double minimum) const {
        const double margin = std::max(span(), minimum) * fraction;
        // Example: low = high = 2, fraction 0.04, minimum 1 gives margin 0.04 and the range 1.46
        // to 2.54. Every padded range therefore has a positive span, which Panel divides by.
        if (span() < minimum) return {(low + high - minimum) / 2 - margin, (low + high + minimum) / 2 + margin};
        return {low - margin, high + margin};
    }
};

Range rangeOf(const std::vector<double>& values) {
    // An empty list gives the default 0 to 1, so the figures still have a range to draw when there
    // are no compared frames.
    if (values.empty()) return {};
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {*low, *high};
}

Range joined(const Range& a, const Range& b) { return {std::min(a.low, b.low), std::max(a.high, b.high)}; }

// 1, 2 or 5 times a power of ten: about `wanted` steps over the span.
double tickStep(double span, int wanted) {
    const double raw = span / wanted;
    // The span must be positive for log10 to give a finite power; the padded ranges used here
    // always are.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double multiple : {1.0, 2.0, 5.0}) {
        // Example: span 7.3 with 6 wanted gives raw 1.22 and power 1; 1 is too small, so the step
        // is 2. A raw of 9.5 fails 1, 2 and 5 and gets 10.
        if (multiple * power >= raw) return multiple * power;
    }
    return 10 * power;
}

std::string tickLabel(double value, double step) {
    // Enough decimals to show the step: 0.2 gives 1 and 0.05 gives 2, steps of 1 or more give 0.
    // The 1e-9 keeps a step of exactly 0.1 at one decimal even if log10 comes out slightly below
    // -1.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    // Tick values come from repeated additions, so zero may come out as a tiny number; it is
    // printed as 0 rather than as a signed tiny value.
    return util::format("%.*f", decimals, std::abs(value) < 1e-9 * step ? 0.0 : value);
}

// A plot area of the canvas showing the data ranges x and y.
class Panel {
public:
    Panel(cv::Mat& canvas, cv::Rect area, Range x, Range y) : canvas_(canvas), area_(area), x_(x), y_(y) {}

    cv::Point pixel(double x, double y) const {
        const double column = area_.x + (x - x_.low) / x_.span() * area_.width;
        // Rows grow downward in the image, so y is measured up from the bottom edge of the area.
        const double row = area_.y + area_.height - (y - y_.low) / y_.span() * area_.height;
        return {static_cast<int>(std::lround(column)), static_cast<int>(std::lround(row))};
    }

    // Grid lines at the ticks, their labels, the frame and the axis names
    // (xName under the axis, yName turned, left of the labels).
    void axes(const std::string& xName, const std::string& yName) {
        // About one x tick per 110 pixels and one y tick per 70, and never fewer than two wanted.
        const double xStep = tickStep(x_.span(), std::max(2, area_.width / 110));
        // The first tick is the first multiple of the step at or above the low end, so ticks sit
        // on round values.
        for (double x = std::ceil(x_.low / xStep) * xStep; x <= x_.high; x += xStep) {
            const cv::Point bottom = pixel(x, y_.low);
            cv::line(canvas_, cv::Point(bottom.x, area_.y), bottom, kGrid, 1);
            const std::string label = tickLabel(x, xStep);
            text(canvas_, label, cv::Point(bottom.x - textSize(label).width / 2, area_.br().y + 18));
        }
        const double yStep = tickStep(y_.span(), std::max(2, area_.height / 70));
        int widest = 0;
        for (double y = std::ceil(y_.low / yStep) * yStep; y <= y_.high; y += yStep) {
            const cv::Point left = pixel(x_.low, y);
            cv::line(canvas_, left, cv::Point(area_.br().x, left.y), kGrid, 1);
            const std::string label = tickLabel(y, yStep);
            // The widest y label is tracked so the turned axis name can be placed clear of all of
            // them.
            widest = std::max(widest, textSize(label).width);
            text(canvas_, label, cv::Point(area_.x - 6 - textSize(label).width, left.y + 5));
        }
        cv::rectangle(canvas_, area_, kBlack, 1);
        if (!xName.empty()) {
            text(canvas_, xName, cv::Point(area_.x + (area_.width - textSize(xName).width) / 2, area_.br().y + 40));
        }
        verticalText(canvas_, yName, cv::Point(area_.x - widest - 22, area_.y + area_.height / 2));
    }

    // A polyline, broken before every point i where `gaps` (when given) is
    // true.
    void line(const std::vector<double>& xs, const std::vector<double>& ys, const cv::Scalar& colour, int width,
        const std::vector<bool>& gaps = {}) {
        for (std::size_t i = 1; i < xs.size(); ++i) {
            // gaps[i] drops the segment from point i-1 to point i; an empty gaps vector draws an
            // unbroken line.
            if (i < gaps.size() && gaps[i]) continue;
            cv::line(canvas_, pixel(xs[i - 1], ys[i - 1]), pixel(xs[i], ys[i]), colour, width, cv::LINE_AA);
        }
    }

    // Shades the panel's height from x0 to x1.
    void band(double x0, double x1) {
        // The shaded span is clamped to the panel's x range; a is the top-left corner and b the
        // bottom-right.
        const cv::Point a = pixel(std::max(x0, x_.low), y_.high), b = pixel(std::min(x1, x_.high), y_.low);
        cv::rectangle(canvas_, cv::Rect(a, b), kNotTracking, cv::FILLED);
    }

private:
    cv::Mat& canvas_;
    cv::Rect area_;
    Range x_;
    Range y_;
};

// The median time between compared frames.
double frameInterval(const AlignedError& error) {
    std::vector<double> intervals;
    for (std::size_t i = 1; i < error.times.size(); ++i) intervals.push_back(error.times[i] - error.times[i - 1]);
    // With fewer than two compared frames there is no interval, so 0.05 s is used.
    if (intervals.empty()) return 0.05;
    // nth_element places the middle value without a full sort; for an even count this is the upper
    // of the two middle values.
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    return intervals[intervals.size() / 2];
}

// Per compared frame: whether frames without an output come before it (it
// follows the previous compared frame by more than 1.5 frame intervals).
std::vector<bool> outputGaps(const AlignedError& error) {
    const double frame = frameInterval(error);
    std::vector<bool> gaps(error.times.size(), false);
    // Example: with a median interval of 0.05 s, a step longer than 0.075 s between compared
    // frames marks a gap.
    for (std::size_t i = 1; i < gaps.size(); ++i) gaps[i] = error.times[i] - error.times[i - 1] > 1.5 * frame;
    return gaps;
}

// The time spans that are not TRACKING: around each compared frame whose
// output is not TRACKING (half a frame interval on either side), and the
// output gaps; touching spans merged.
std::vector<std::pair<double, double>> notTrackingSpans(const AlignedError& error) {
    const double frame = frameInterval(error);
    const std::vector<bool> gaps = outputGaps(error);
    std::vector<std::pair<double, double>> spans;
    const auto add = [&spans](double from, double to) {
        // Spans are added in time order, so only the last one needs checking. Example:
        // non-TRACKING frames at 1.00 and 1.05 with interval 0.05 give 0.975 to 1.025 and 1.025 to
        // 1.075, which merge into 0.975 to 1.075.
        if (!spans.empty() && from <= spans.back().second + 1e-9) {
            spans.back().second = std::max(spans.back().second, to);
        } else {
            spans.emplace_back(from, to);
        }
    };
    for (std::size_t i = 0; i < error.times.size(); ++i) {
        const double t = error.times[i];
        if (error.statuses[i] != quorvane::TrackingStatus::TRACKING) add(t - frame / 2, t + frame / 2);
        // A gap is shaded from this frame's time up to the next compared frame's time.
        if (i + 1 < gaps.size() && gaps[i + 1]) add(t, error.times[i + 1]);
    }
    return spans;
}

// One legend row from `at`: a sample glyph and a label per entry.
class Legend {
public:
    Legend(cv::Mat& canvas, cv::Point at) : canvas_(canvas), at_(at) {}

    void lineEntry(const std::string& label, const cv::Scalar& colour, int width) {
        cv::line(canvas_, at_ + cv::Point(0, -5), at_ + cv::Point(30, -5), colour, width, cv::LINE_AA);
        advance(label, 38);
    }
    void markerEntry(const std::string& label, void (*draw)(cv::Mat&, cv::Point)) {
        draw(canvas_, at_ + cv::Point(8, -5));
        advance(label, 22);
    }
    void bandEntry(const std::string& label) {
        cv::rectangle(canvas_, cv::Rect(at_.x, at_.y - 12, 30, 14), kNotTracking, cv::FILLED);
        advance(label, 38);
    }

private:
    void advance(const std::string& label, int offset) {
        text(canvas_, label, at_ + cv::Point(offset, 0));
        // The pen moves past the glyph offset, the label and 26 pixels of spacing, so the next
        // entry starts after this one.
        at_.x += offset + textSize(label).width + 26;
    }

    cv::Mat& canvas_;
    cv::Point at_;
};

void startMarker(cv::Mat& canvas, cv::Point at) {
    cv::circle(canvas, at, 8, kStart, cv::FILLED, cv::LINE_AA);
    cv::circle(canvas, at, 8, kBlack, 1, cv::LINE_AA);
}

void endMarker(cv::Mat& canvas, cv::Point at) {
    cv::rectangle(canvas, cv::Rect(at.x - 7, at.y - 7, 15, 15), kBlack, cv::FILLED);
}

void notTrackingMarker(cv::Mat& canvas, cv::Point at) {
    cv::drawMarker(canvas, at, kBlack, cv::MARKER_TILTED_CROSS, 11, 2, cv::LINE_AA);
}

void save(const cv::Mat& canvas, const std::string& path) {
    if (!cv::imwrite(path, canvas)) util::throwError("cannot write %s", path.c_str());
}

std::vector<double> coordinate(const std::vector<Eigen::Vector3d>& points, int axis) {
    std::vector<double> values;
    for (const Eigen::Vector3d& p : points) values.push_back(p(axis));
    return values;
}

std::string summary(const AlignedError& error) {
    return util::format(
        "%d poses: position error RMS %.3f m (max %.3f m), rotation error RMS %.2f deg, relative error %.2f %%",
        error.poses, error.rmsError, error.maxError, error.rmsRotationError, 100 * error.relativeErrorPerMetre);
}

void title(cv::Mat& canvas, const std::string& heading, const std::string& figures) {
    text(canvas, heading, cv::Point(20, 26), 0.6);
    text(canvas, figures, cv::Point(20, 50));
}

// Every time panel: the stretches that are not TRACKING shaded first.
Panel timePanel(cv::Mat& canvas, cv::Rect area, const AlignedError& error, Range y) {
    // Time is padded by 1% with at least 1 s of span. The bands are drawn before axes and lines so
    // that everything else lies on top of the shading.
    Panel panel(canvas, area, rangeOf(error.times).padded(0.01, 1.0), y);
    for (const auto& [from, to] : notTrackingSpans(error)) panel.band(from, to);
    return panel;
}

}  // namespace

void writeTopView(const AlignedError& error, const std::string& path) {
    // The canvas is 40 pixels taller than wide to make room for the title, summary and legend
    // above the square plot area.
    const int size = 900;
    cv::Mat canvas(size + 40, size, CV_8UC3, kWhite);
    title(canvas, "Top view, the estimate aligned onto the truth", summary(error));
    Legend legend(canvas, cv::Point(90, 80));
    legend.lineEntry("truth", kTruth, kTruthWidth);
    legend.lineEntry("estimate (aligned)", kEstimate, kEstimateWidth);
    legend.markerEntry("start", startMarker);
    legend.markerEntry("end", endMarker);
    legend.markerEntry("not TRACKING", notTrackingMarker);

    const std::vector<double> xs = coordinate(error.alignedPositions, 0), ys = coordinate(error.alignedPositions, 1);
    const std::vector<double> trueXs = coordinate(error.truePositions, 0), trueYs = coordinate(error.truePositions, 1);
    const cv::Rect area(90, 100, size - 120, size - 120);
    // One scale for both axes: the narrower range grows to fill its side.
    Range x = joined(rangeOf(xs), rangeOf(trueXs)).padded(0.04, 1.0);
    Range y = joined(rangeOf(ys), rangeOf(trueYs)).padded(0.04, 1.0);
    // Both axes get the same metres per pixel, so the path keeps its shape. Example: spans of 10 m
    // in x and 5 m in y on a 780 x 780 area give 10/780 m per pixel, and y is widened to 10 m
    // around its middle.
    const double metresPerPixel = std::max(x.span() / area.width, y.span() / area.height);
    const double xMiddle = (x.low + x.high) / 2, yMiddle = (y.low + y.high) / 2;
    x = {xMiddle - metresPerPixel * area.width / 2, xMiddle + metresPerPixel * area.width / 2};
    y = {yMiddle - metresPerPixel * area.height / 2, yMiddle + metresPerPixel * area.height / 2};

    Panel panel(canvas, area, x, y);
    panel.axes("world x (m)", "world y (m)");
    panel.line(trueXs, trueYs, kTruth, kTruthWidth);
    panel.line(xs, ys, kEstimate, kEstimateWidth, outputGaps(error));
    // The start and end markers sit on the ends of the true path; the guard skips them when there
    // are no positions to index.
    if (!xs.empty()) {
        startMarker(canvas, panel.pixel(trueXs.front(), trueYs.front()));
        endMarker(canvas, panel.pixel(trueXs.back(), trueYs.back()));
    }
    // The crosses mark the aligned estimated positions of compared frames whose output is not
    // TRACKING.
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (error.statuses[i] != quorvane::TrackingStatus::TRACKING)
            notTrackingMarker(canvas, panel.pixel(xs[i], ys[i]));
    }
    save(canvas, path);
}

void writeErrorOverTime(const AlignedError& error, const std::string& path) {
    const int width = 1000, height = 330;
    cv::Mat canvas(2 * height + 40, width, CV_8UC3, kWhite);
    title(canvas, "Error over time, the estimate aligned onto the truth", summary(error));
    Legend legend(canvas, cv::Point(90, 80));
    legend.lineEntry("position error", kEstimate, kEstimateWidth);
    legend.lineEntry("rotation error", kBlack, kEstimateWidth);
    legend.bandEntry("not TRACKING (INIT, LOST or no output)");

    const cv::Rect top(90, 105, width - 120, height - 90);
    // The error axis runs from 0 to 8% above the largest error. The 1e-3 floor keeps the span
    // positive when every error is 0.
    Panel position = timePanel(canvas, top, error, Range{0, std::max(error.maxError, 1e-3) * 1.08});
    position.axes("", "position error (m)");
    position.line(error.times, error.positionErrors, kEstimate, kEstimateWidth, outputGaps(error));

    // The lower panel uses the same time range as the upper one, through timePanel, so the two
    // line up in time.
    const cv::Rect bottom(90, top.br().y + 60, width - 120, height - 90);
    Panel rotation = timePanel(canvas, bottom, error, Range{0, std::max(error.maxRotationError, 1e-3) * 1.08});
    rotation.axes("time (s)", "rotation error (deg)");
    rotation.line(error.times, error.rotationErrors, kBlack, kEstimateWidth, outputGaps(error));
    save(canvas, path);
}

void writeHeightOverTime(const AlignedError& error, const std::string& path) {
    const int width = 1000, height = 440;
    cv::Mat canvas(height, width, CV_8UC3, kWhite);
    title(canvas, "Height over time (world z), the estimate aligned onto the truth", summary(error));
    Legend legend(canvas, cv::Point(90, 80));
    legend.lineEntry("truth", kTruth, kTruthWidth);
    legend.lineEntry("estimate (aligned)", kEstimate, kEstimateWidth);
    legend.bandEntry("not TRACKING (INIT, LOST or no output)");

    const std::vector<double> z = coordinate(error.alignedPositions, 2), trueZ = coordinate(error.truePositions, 2);
    Panel panel = timePanel(canvas, cv::Rect(90, 105, width - 120, height - 165), error,
        joined(rangeOf(z), rangeOf(trueZ)).padded(0.08, 0.1));
    panel.axes("time (s)", "height z (m)");
    panel.line(error.times, trueZ, kTruth, kTruthWidth);
    panel.line(error.times, z, kEstimate, kEstimateWidth, outputGaps(error));
    save(canvas, path);
}

}  // namespace evaluation
