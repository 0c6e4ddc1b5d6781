// AprilGrid images rendered through a camera model from a known target pose,
// with the true pixel of every target corner. As printed AprilGrids have
// them, a small black square sits at every crossing of the gaps between tags. Tags are drawn from OpenCV's
// ArUco tables of the 36h11 family (border two bits wide), independent of
// the detector's tables; OpenCV draws each tag a half turn from the family's
// own view, which the renderer undoes.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_APRILGRID_SCENE_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_CALIBRATION_APRILGRID_SCENE_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "calibcore/camera/camera_model_variant.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "util/rigid_transform.hpp"

namespace test {

struct AprilGridSpec {
    int cols = 6, rows = 6;
    double tag_size = 0.04, spacing = 0.3;
    double step() const { return tag_size * (1.0 + spacing); }
    int tag_count() const { return cols * rows; }
    // Corner k of tag t, in the target frame.
    Eigen::Vector3d corner(int t, int k) const {
        const double x0 = (t % cols) * step(), y0 = (t / cols) * step();
        return {x0 + ((k == 1 || k == 2) ? tag_size : 0.0), y0 + (k >= 2 ? tag_size : 0.0), 0.0};
    }
};

// The 10 × 10 cells of tag `id` in the family's view (row 0 on top):
// true = white.
inline cv::Mat tagCells(int id) {
    static const cv::Ptr<cv::aruco::Dictionary> dictionary =
        cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
    cv::Mat drawn, cells;
    cv::aruco::drawMarker(dictionary, id, 10, drawn, 2);
    cv::rotate(drawn, cells, cv::ROTATE_180);
    return cells;
}

struct AprilGridRender {
    AprilGridSpec grid;
    // Extra tags: (id, target position of its corner 0), printed like grid tags.
    std::vector<std::pair<int, Eigen::Vector2d>> extra_tags;
    // Grid tags left blank (white).
    std::vector<int> hidden_tags;
    double white = 220, black = 25;
    int samples = 6;  // per pixel and axis, each jittered in its stratum
    // The blur of the optics acts before the pixels integrate the light: the
    // scene is sampled on a grid `fine` times finer than the pixels (samples
    // / fine per fine cell and axis; `fine` divides `samples`), blurred there
    // and averaged over each pixel's fine cells. With 1 the blur acts on the
    // pixels themselves, whose values are already averaged over sharp edges:
    // that moves an edge by up to about 0.02 px and a crossing of small,
    // foreshortened tags by up to 0.1 px, depending on where the edges cross
    // the pixels, against the true projection.
    int fine = 1;
    bool squares = true;
    double blur_sigma = 0.0;   // pixels
    double noise_sigma = 0.0;  // grey levels
    unsigned seed = 7;

    // The grey value of target point (x, y).
    double shade(double x, double y, const std::map<int, cv::Mat>& cells) const {
        auto tag_at = [&](int id, double x0, double y0) -> int {
            const double u = (x - x0) / grid.tag_size, v = (y - y0) / grid.tag_size;
            if (u < 0 || u >= 1 || v < 0 || v >= 1) return -1;
            const int cx = std::min(9, int(u * 10)), cy = 9 - std::min(9, int(v * 10));
            return cells.at(id).at<std::uint8_t>(cy, cx) > 127 ? 1 : 0;
        };
        for (const auto& [id, origin] : extra_tags) {
            const int cell = tag_at(id, origin.x(), origin.y());
            if (cell >= 0) return cell ? white : black;
        }
        // The small squares at every crossing of the gaps, which make each
        // tag corner a crossing of two dark and two light quadrants.
        const double gap = grid.step() - grid.tag_size;
        const int gc = int(std::floor((x + gap) / grid.step())), gr = int(std::floor((y + gap) / grid.step()));
        if (squares && gc >= 0 && gr >= 0 && gc <= grid.cols && gr <= grid.rows && x >= gc * grid.step() - gap &&
            x < gc * grid.step() && y >= gr * grid.step() - gap && y < gr * grid.step()) {
            return black;
        }
        const int c = int(std::floor(x / grid.step())), r = int(std::floor(y / grid.step()));
        if (c < 0 || r < 0 || c >= grid.cols || r >= grid.rows) return white;
        const int t = r * grid.cols + c;
        if (std::find(hidden_tags.begin(), hidden_tags.end(), t) != hidden_tags.end()) return white;
        const int cell = tag_at(t, c * grid.step(), r * grid.step());
        return cell == 0 ? black : white;
    }

    // The image as the dataset stores it (8-bit values times 256) of the
    // target at pose T_c_t (target to camera) seen by `camera`.
    std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> render(
        const calibcore::CameraModelVariant& camera, const util::SE3& T_c_t, int width, int height) const {
        std::map<int, cv::Mat> cells;
        for (int t = 0; t < grid.tag_count(); ++t) cells[t] = tagCells(t);
        for (const auto& extra : extra_tags) cells[extra.first] = tagCells(extra.first);
        const util::SE3 T_t_c = T_c_t.inverse();
        const Eigen::Matrix3d R = T_t_c.rotationMatrix();
        const Eigen::Vector3d o = T_t_c.translation;
        if (fine < 1 || samples % fine != 0) throw std::invalid_argument("fine must divide samples");
        const int sub = samples / fine;
        cv::Mat img(height * fine, width * fine, CV_64F);
        // Jittered samples: a regular grid would place every straight edge at
        // a multiple of 1/samples pixel. Fine cell (fx, fy) starts at pixel
        // coordinates (fx / fine - 0.5, fy / fine - 0.5).
        cv::RNG jitter(seed + 1);
        for (int fy = 0; fy < img.rows; ++fy) {
            for (int fx = 0; fx < img.cols; ++fx) {
                const double x0 = double(fx) / fine - 0.5, y0 = double(fy) / fine - 0.5;
                double sum = 0;
                for (int sy = 0; sy < sub; ++sy) {
                    for (int sx = 0; sx < sub; ++sx) {
                        // One draw per statement: the order of a call's
                        // arguments is unspecified and differs by compiler.
                        const double jy = jitter.uniform(0.0, 1.0);
                        const double jx = jitter.uniform(0.0, 1.0);
                        const Eigen::Vector2d pixel(x0 + (sx + jx) / samples, y0 + (sy + jy) / samples);
                        const auto [ok, bearing] = calibcore::unproject_any_camera(camera, pixel);
                        const Eigen::Vector3d d = R * bearing.head<3>();
                        if (!ok || d.z() * o.z() >= 0) {
                            sum += white;
                            continue;
                        }
                        const double lambda = -o.z() / d.z();
                        sum += shade(o.x() + lambda * d.x(), o.y() + lambda * d.y(), cells);
                    }
                }
                img.at<double>(fy, fx) = sum / (sub * sub);
            }
        }
        if (blur_sigma > 0) cv::GaussianBlur(img, img, cv::Size(0, 0), blur_sigma * fine);
        // An integer factor: each pixel the mean of its fine cells.
        if (fine > 1) cv::resize(img, img, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        if (noise_sigma > 0) {
            cv::Mat noise(height, width, CV_64F);
            cv::RNG rng(seed);
            rng.fill(noise, cv::RNG::NORMAL, 0.0, noise_sigma);
            img += noise;
        }
        auto out = std::make_shared<calibcore::ManagedImage<std::uint16_t>>(width, height);
        for (int py = 0; py < height; ++py) {
            for (int px = 0; px < width; ++px) {
                const double v = std::clamp(std::round(img.at<double>(py, px)), 0.0, 255.0);
                (*out)(px, py) = static_cast<std::uint16_t>(v * 256);
            }
        }
        return out;
    }
};

// The pose (target to camera) of a camera `distance` metres in front of the
// grid's centre, looking at it, turned by the angle-axis `tilt` about the
// centre (radians), then rolled by `roll` about its optical axis. The camera
// sees the printed side: the target's z axis points toward it.
inline util::SE3 gridView(const AprilGridSpec& grid, double distance, const Eigen::Vector3d& tilt, double roll) {
    const Eigen::Vector3d centre(0.5 * ((grid.cols - 1) * grid.step() + grid.tag_size),
        0.5 * ((grid.rows - 1) * grid.step() + grid.tag_size), 0);
    // Frontal: camera x along target x, camera y along target −y (the tags
    // upright in the image), camera z along target −z.
    Eigen::Matrix3d R_c_t;
    R_c_t << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    const double angle = tilt.norm();
    const Eigen::Matrix3d tilt_rotation =
        angle > 0 ? Eigen::AngleAxisd(angle, tilt / angle).toRotationMatrix() : Eigen::Matrix3d::Identity();
    R_c_t = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix() * R_c_t * tilt_rotation;
    const Eigen::Vector3d t = Eigen::Vector3d(0, 0, distance) - R_c_t * centre;
    return util::SE3(t, Eigen::Quaterniond(R_c_t));
}

// The pixel of target point `p` at pose T_c_t.
inline Eigen::Vector2d projectTargetPoint(
    const calibcore::CameraModelVariant& camera, const util::SE3& T_c_t, const Eigen::Vector3d& p) {
    std::vector<Eigen::Vector2d> pixels;
    std::vector<bool> valid;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = T_c_t.rotationMatrix();
    T.topRightCorner<3, 1>() = T_c_t.translation;
    camera.project_points({Eigen::Vector4d(p.x(), p.y(), p.z(), 1)}, T, pixels, valid);
    return pixels[0];
}

inline calibcore::CameraModelVariant pinholeCamera(double f, int width, int height) {
    return calibcore::CameraModelVariant(
        calibcore::PinholeCamera<double>(Eigen::Vector4d(f, f, 0.5 * width - 0.5, 0.5 * height - 0.5)));
}

}  // namespace test

#endif
