/*
 * Draws a human-readable picture of one frame. The visualisation image is copied into an 8-bit
 * three-channel picture. Trails, tracker observations and output points are then drawn over it,
 * each kept to its camera's rectangle and shifted by that rectangle's top-left corner. Two black
 * text banners are painted last, so they cover anything drawn beneath them. TrackTrails::add takes
 * one frame's points at a time, such as those firstCameraPoints collects, and keeps per-id pixel
 * histories that drawFramePicture reads.
 */
#include "evaluation/frame_picture.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <string>

#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/three_channels.hpp"

namespace evaluation {
namespace {

// BGR.
const cv::Scalar kTrailColour(0, 255, 255);
const cv::Scalar kTrackColour(255, 128, 0);
const cv::Scalar kOutputColour(0, 255, 0);
const cv::Scalar kProjectionColour(0, 0, 255);
const cv::Scalar kTextColour(255, 255, 255);
// Banner height in pixels: the bottom banner starts this many rows above the lower edge, and a
// text baseline 15 rows down fits inside it.
constexpr int kBannerHeight = 22;

cv::Mat threeChannelCopy(const cv::Mat& image) {
    cv::Mat out = util::threeChannelCopy(image);
    // convertTo with its default scale keeps values as they are and saturates them to 0..255.
    if (out.depth() != CV_8U) out.convertTo(out, CV_8U);
    return out;
}

// Pixels are rectangle-local, so only width and height are tested, not the rectangle's position; a
// 640-wide rectangle takes x 639.9 and refuses 640.
bool inside(const cv::Rect& rectangle, const cv::Point2f& pixel) {
    return std::isfinite(pixel.x) && std::isfinite(pixel.y) && pixel.x >= 0 && pixel.y >= 0 &&
        pixel.x < static_cast<float>(rectangle.width) && pixel.y < static_cast<float>(rectangle.height);
}

// The pixel of a world point in a camera, when it lies in front of it.
bool projectInFront(const quorvane::CameraPose& camera, const quorvane::Vector3d& point, cv::Point2f& pixel) {
    // The depth is the third row of the world-to-camera matrix applied to the point in homogeneous
    // form.
    const auto worldToCamera = camera.getWorldToCameraMatrix();
    const double z = worldToCamera[2][0] * point.x + worldToCamera[2][1] * point.y + worldToCamera[2][2] * point.z +
        worldToCamera[2][3];
    quorvane::PixelCoordinates p{};
    // Writing !(z > 0) also refuses a NaN depth, so points behind or on the camera plane are never
    // drawn even where worldToPixel would give a pixel.
    if (!(z > 0) || !camera.worldToPixel(point, p)) return false;
    pixel = cv::Point2f(p.x, p.y);
    return true;
}

void drawTrails(cv::Mat& picture, const cv::Rect& first, const TrackTrails& trails) {
    const cv::Point2f offset(first.tl());
    for (const auto& [id, trail] : trails.trails()) {
        for (std::size_t i = 1; i < trail.size(); ++i) {
            // A segment is drawn only when both of its ends lie inside the first rectangle.
            if (!inside(first, trail[i - 1]) || !inside(first, trail[i])) continue;
            cv::line(picture, trail[i - 1] + offset, trail[i] + offset, kTrailColour, 1, cv::LINE_AA);
        }
    }
}

void drawTracks(
    cv::Mat& picture, const std::vector<cv::Rect>& rectangles, const std::vector<tracker::Feature>& tracks) {
    for (const tracker::Feature& feature : tracks) {
        // Each feature has two observation slots, each with its own camera index and status; a
        // slot whose index falls outside the rectangles is skipped.
        for (int k = 0; k < 2; ++k) {
            const int camera = feature.cameraIndex[k];
            if (!tracker::Feature::isValid(feature.status[k]) || camera < 0 ||
                camera >= static_cast<int>(rectangles.size())) {
                continue;
            }
            const cv::Rect& rectangle = rectangles[static_cast<std::size_t>(camera)];
            const cv::Point2f pixel(feature.pixel[k].x, feature.pixel[k].y);
            if (!inside(rectangle, pixel)) continue;
            cv::circle(picture, pixel + cv::Point2f(rectangle.tl()), 2, kTrackColour, cv::FILLED, cv::LINE_AA);
        }
    }
}

void drawOutput(cv::Mat& picture, const std::vector<cv::Rect>& rectangles, const quorvane::VioOutput& output) {
    // front() needs at least one rectangle, which drawFramePicture checks before calling.
    const cv::Rect& first = rectangles.front();
    for (const quorvane::FeaturePoint& point : output.featurePoints) {
        const cv::Point2f pixel(point.pixelCoordinates.x, point.pixelCoordinates.y);
        if (!inside(first, pixel)) continue;
        cv::circle(picture, pixel + cv::Point2f(first.tl()), 5, kOutputColour, 1, cv::LINE_AA);
    }
    for (std::size_t camera = 0; camera < rectangles.size(); ++camera) {
        const cv::Rect& rectangle = rectangles[camera];
        // A camera with an empty rectangle has nothing to draw into.
        if (rectangle.area() <= 0) continue;
        const quorvane::CameraPose pose = output.getCameraPose(static_cast<int>(camera));
        for (const quorvane::FeaturePoint& point : output.featurePoints) {
            cv::Point2f pixel;
            if (!projectInFront(pose, point.position, pixel) || !inside(rectangle, pixel)) continue;
            cv::drawMarker(
                picture, pixel + cv::Point2f(rectangle.tl()), kProjectionColour, cv::MARKER_CROSS, 9, 1, cv::LINE_AA);
        }
    }
}

void drawBanner(cv::Mat& picture, int top, const std::string& text) {
    // The height is clipped to the rows left below top: on a 10-row picture the top banner is 10
    // rows high.
    const int height = std::min(kBannerHeight, picture.rows - top);
    if (height <= 0) return;
    cv::rectangle(picture, cv::Rect(0, top, picture.cols, height), cv::Scalar::all(0), cv::FILLED);
    cv::putText(picture, text, cv::Point(6, top + 15), cv::FONT_HERSHEY_SIMPLEX, 0.45, kTextColour, 1, cv::LINE_AA);
}

const char* statusName(quorvane::TrackingStatus status) {
    switch (status) {
        case quorvane::TrackingStatus::TRACKING: return "TRACKING";
        case quorvane::TrackingStatus::LOST_TRACKING: return "LOST_TRACKING";
        // Any status other than the two named ones shows as INIT.
        default: return "INIT";
    }
}

}  // namespace

std::vector<TrailPoint> firstCameraPoints(const std::vector<tracker::Feature>& features) {
    std::vector<TrailPoint> points;
    for (const tracker::Feature& feature : features) {
        // Only slot 0 is examined, and only when it belongs to camera 0, is valid and has a
        // non-negative id.
        if (feature.id < 0 || feature.cameraIndex[0] != 0 || !tracker::Feature::isValid(feature.status[0])) continue;
        points.push_back({feature.id, cv::Point2f(feature.pixel[0].x, feature.pixel[0].y)});
    }
    return points;
}

void TrackTrails::add(const std::vector<TrailPoint>& points) {
    std::set<std::int64_t> seen;
    for (const TrailPoint& point : points) {
        // operator[] starts an empty trail for a new id.
        Trail& trail = trails_[point.id];
        trail.push_back(point.pixel);
        // With the default length 8, a ninth point drops the oldest, so a trail holds at most 8
        // pixels.
        if (trail.size() > length_) trail.erase(trail.begin());
        seen.insert(point.id);
    }
    for (auto it = trails_.begin(); it != trails_.end();) {
        // Ids absent from this call are erased, so a track missing for one frame starts a fresh
        // trail when it returns.
        it = seen.count(it->first) ? std::next(it) : trails_.erase(it);
    }
}

cv::Mat drawFramePicture(const odometry::FrameVisualization& drawing, const quorvane::VioOutput& output,
    const TrackTrails& trails, const std::vector<tracker::Feature>& tracks) {
    // Refuses an empty image or an empty rectangle list, which the copy and drawOutput's front()
    // rely on.
    if (drawing.image.empty() || drawing.cameraRectangles.empty()) util::throwError("frame picture: empty drawing");
    cv::Mat picture = threeChannelCopy(drawing.image);
    // The drawing order layers trails under dots under output markers.
    drawTrails(picture, drawing.cameraRectangles.front(), trails);
    drawTracks(picture, drawing.cameraRectangles, tracks);
    drawOutput(picture, drawing.cameraRectangles, output);

    const quorvane::Vector3d& p = output.pose.position;
    const quorvane::Vector3d& v = output.velocity;
    // The speed is the norm of the velocity: (3, 4, 0) prints 5.00 m/s.
    drawBanner(picture, 0,
        util::format("t %.2f s  %s  position (%.2f, %.2f, %.2f) m  speed %.2f m/s  %zu tracks  %zu output points",
            output.pose.time, statusName(output.status), p.x, p.y, p.z, std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z),
            tracks.size(), output.featurePoints.size()));
    drawBanner(picture, picture.rows - kBannerHeight,
        "blue: tracked points   yellow: their trails   green: output points   red: output points projected by the "
        "output camera poses");
    return picture;
}

}  // namespace evaluation
