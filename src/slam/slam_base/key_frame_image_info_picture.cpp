/*
 * Builds the image-info debug picture. The image is made into an 8-bit three-channel copy. Each of
 * the key frame's observations in the chosen camera is drawn as a circle, with a line to its
 * reprojected map point. A horizontal line marks the rolling-shutter reference row, and four text
 * rows follow. Each camera-model conversion is checked by its boolean result and by catching
 * exceptions, and points far outside the picture are dropped before drawing.
 */
#include "slam/slam_base/key_frame_image_info_picture.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <opencv2/imgproc.hpp>

#include "util/three_channels.hpp"

namespace slam {
namespace {

const cv::Scalar kShared(80, 220, 80);       // green (BGR)
const cv::Scalar kOwn(40, 220, 240);         // yellow
const cv::Scalar kShutterRow(240, 160, 60);  // blue
const cv::Scalar kText(255, 255, 255);

cv::Mat colourCopy(const cv::Mat& image) {
    cv::Mat eightBit = image;
    if (image.depth() != CV_8U) {
        // 16-bit values are divided by 256 (40000 becomes 156); 8-bit signed values keep scale 1,
        // and convertTo saturates negatives to 0; any other depth, such as float in 0 to 1, is
        // multiplied by 255.
        const double scale = image.depth() == CV_16U ? 1.0 / 256.0 : (image.depth() == CV_8S ? 1.0 : 255.0);
        image.convertTo(eightBit, CV_MAKETYPE(CV_8U, image.channels()), scale);
    }
    return util::threeChannelCopy(eightBit);
}

// Model coordinates to the image pixel; false when the model cannot.
bool toPixel(const Camera::Model& model, float x, float y, cv::Point2f& out) {
    const float in[2] = {x, y};
    float pixel[2] = {0, 0};
    try {
        if (!model.normalizedToPixel(in, pixel)) return false;
    } catch (const std::exception&) {
        return false;  // a model without an image
    }
    out = cv::Point2f(pixel[0], pixel[1]);
    return true;
}

// Within a few image sizes of the picture (and finite): safe to draw to.
bool near(const cv::Mat& picture, float x, float y) {
    const float w = static_cast<float>(picture.cols), h = static_cast<float>(picture.rows);
    // Allows four picture sizes beyond each edge; for 640 columns x must lie in (-2560, 3200). NaN
    // and infinities fail the comparisons and are rejected.
    return x > -4 * w && x < 5 * w && y > -4 * h && y < 5 * h;
}

void drawObservations(cv::Mat& picture, const Map& map, const KeyFrame& keyFrame, const Camera& camera) {
    // Takes map coordinates into this camera: the camera's pose composed with the inverse of the
    // key frame's map pose.
    const util::SE3 camera_T_world = camera.pose * keyFrame.mapPose.inverse();
    for (const MapPointObservation& o : map.observationsOfKeyFrame(keyFrame.id)) {
        for (const PixelObservation& p : o.pixels) {
            if (p.cameraId != camera.id) continue;
            cv::Point2f observed;
            if (!toPixel(*camera.model, p.x, p.y, observed) || !near(picture, observed.x, observed.y)) continue;
            // Green when other key frames also observe the map point, yellow otherwise.
            const cv::Scalar colour = map.observerCount(o.mapPointId) > 1 ? kShared : kOwn;
            const Eigen::Vector3d point = camera_T_world.transformPoint(map.mapPoint(o.mapPointId).position);
            float projected[2];
            // A failed or far-off projection drops only the line; the circle at the observed pixel
            // is still drawn.
            try {
                if (camera.model->projectCameraPointToImage(point.data(), projected) &&
                    near(picture, projected[0], projected[1])) {
                    cv::line(picture, observed, cv::Point2f(projected[0], projected[1]), colour, 1, cv::LINE_AA);
                }
            } catch (const std::exception&) {
            }
            cv::circle(picture, observed, 3, colour, 1, cv::LINE_AA);
        }
    }
}

void drawText(cv::Mat& picture, int row, const std::string& text) {
    // Rows are 18 pixels apart, starting at y 18, so row 3 sits at y 72.
    cv::putText(picture, text, cv::Point(8, 18 + 18 * row), cv::FONT_HERSHEY_SIMPLEX, 0.45, kText, 1, cv::LINE_AA);
}

std::string vectorText(const char* name, const Eigen::Vector3d& v) {
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "%s %.3f %.3f %.3f", name, v.x(), v.y(), v.z());
    return buffer;
}

}  // namespace

cv::Mat keyFrameImageInfoPicture(
    const KeyFrameImageInfo& info, const cv::Mat& image, const Map& map, int keyFrameId, int cameraId) {
    if (image.empty()) return cv::Mat();
    cv::Mat picture = colourCopy(image);
    const KeyFrame* keyFrame = map.findKeyFrame(keyFrameId, true);
    const Camera* camera = map.hasCamera(cameraId) ? &map.camera(cameraId) : nullptr;
    if (keyFrame != nullptr && camera != nullptr && camera->model) drawObservations(picture, map, *keyFrame, *camera);
    cv::Point2f row;
    // The reference is a model y coordinate; converting (0, reference) gives the row. near tests x
    // as the literal 0 rather than the converted column.
    if (info.present() && camera != nullptr && camera->model &&
        toPixel(*camera->model, 0.0f, info.rollingShutterReference, row) && near(picture, 0.0f, row.y)) {
        const int y = cvRound(row.y);
        cv::line(picture, cv::Point(0, y), cv::Point(picture.cols - 1, y), kShutterRow, 1);
    }
    drawText(picture, 0, "key frame " + std::to_string(keyFrameId));
    drawText(picture, 1, vectorText("angular velocity (rad/s)", info.angularVelocity));
    drawText(picture, 2, vectorText("velocity (m/s)", info.velocity));
    char readout[64];
    // %.3g keeps three significant digits, switching to exponent form for very small or very large
    // readout times.
    std::snprintf(readout, sizeof(readout), "readout %.3g s per unit", info.rollingShutterSecondsPerUnit);
    drawText(picture, 3, readout);
    return picture;
}

}  // namespace slam
