#include "simulation/room.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "simulation/value_checks.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace simulation {

const char* const kDefaultPhotoDirectory = "/usr/share/doc/opencv-doc/examples/data";

namespace {

// How a face's texture lies on it: the face is the plane p[planeAxis] =
// min or max, and the texture's u (columns) and v (rows) run along world axes
// with u = uSign * p[uAxis] + const, the constant putting u = 0 at the edge
// where the texture starts (likewise v).
struct FaceLayout {
    int planeAxis;
    bool planeAtMax;
    int uAxis;
    int uSign;
    int vAxis;
    int vSign;
};

// Walls upright (v runs down world z); each texture reads left to right for a
// viewer inside the room facing the face.
constexpr FaceLayout kLayouts[kFaceCount] = {
    {0, false, 1, +1, 2, -1},  // x = min: looking along -x, right is +y
    {0, true, 1, -1, 2, -1},   // x = max: right is -y
    {1, false, 0, -1, 2, -1},  // y = min: right is -x
    {1, true, 0, +1, 2, -1},   // y = max: right is +x
    {2, false, 0, +1, 1, -1},  // floor seen from above, +y up
    {2, true, 0, -1, 1, -1},   // ceiling seen from below, +y up
};

// The edge value where a coordinate with this sign starts at 0.
double originOf(int sign, int axis, const Eigen::Vector3d& min, const Eigen::Vector3d& max) {
    return sign > 0 ? min(axis) : max(axis);
}

std::vector<cv::Mat> mipLevels(const cv::Mat& texture) {
    std::vector<cv::Mat> levels{texture};
    for (;;) {
        const cv::Mat& last = levels.back();
        if (last.cols % 2 != 0 || last.rows % 2 != 0 || last.cols < 16 || last.rows < 16) break;
        cv::Mat half;
        // INTER_AREA at exactly half size is the mean of each 2x2 block.
        cv::resize(last, half, cv::Size(last.cols / 2, last.rows / 2), 0, 0, cv::INTER_AREA);
        levels.push_back(half);
    }
    return levels;
}

// Photographs per face (RoomFace order), laid out in a grid of cols x rows
// cells, row by row.
struct PhotoGrid {
    int cols;
    int rows;
    const char* names[4];
};

constexpr PhotoGrid kPhotoGrids[kFaceCount] = {
    {2, 1, {"graf1.png", "starry_night.jpg"}},
    {2, 1, {"leuvenA.jpg", "baboon.jpg"}},
    {3, 1, {"building.jpg", "box_in_scene.png", "aloeL.jpg"}},
    {3, 1, {"home.jpg", "board.jpg", "butterfly.jpg"}},
    {2, 2, {"aero1.jpg", "aero3.jpg", "rubberwhale1.png", "basketball1.png"}},
    {2, 2, {"fruits.jpg", "messi5.jpg", "chicky_512.png", "squirrel_cls.jpg"}},
};

// The photograph in grey, equalised, scaled to cover `size` and cropped to
// it around its centre.
cv::Mat photoCell(const std::string& path, const cv::Size& size) {
    const cv::Mat photo = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (photo.empty()) util::throwError("cannot read the texture photograph %s", path.c_str());
    cv::Mat equalised;
    cv::equalizeHist(photo, equalised);
    const double scale =
        std::max(static_cast<double>(size.width) / equalised.cols, static_cast<double>(size.height) / equalised.rows);
    const cv::Size scaled(std::max(size.width, static_cast<int>(std::ceil(equalised.cols * scale))),
        std::max(size.height, static_cast<int>(std::ceil(equalised.rows * scale))));
    cv::Mat resized;
    cv::resize(equalised, resized, scaled, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    const cv::Rect crop((scaled.width - size.width) / 2, (scaled.height - size.height) / 2, size.width, size.height);
    return resized(crop).clone();
}

// The plain face: grey 150 shaded by at most 4 levels along smooth waves of
// about a face's size.
cv::Mat plainTexture(const cv::Size& size) {
    cv::Mat texture(size, CV_8UC1);
    for (int j = 0; j < size.height; ++j) {
        for (int i = 0; i < size.width; ++i) {
            const double x = static_cast<double>(i) / size.width, y = static_cast<double>(j) / size.height;
            const double shade = 4 * std::sin(2 * M_PI * 0.7 * x + 0.3) * std::cos(2 * M_PI * 0.5 * y);
            texture.at<uint8_t>(j, i) = static_cast<uint8_t>(std::lround(150 + shade));
        }
    }
    return texture;
}

}  // namespace

Room::Room(const Eigen::Vector3d& min, const Eigen::Vector3d& max, const std::array<cv::Mat, kFaceCount>& textures)
    : min_(min), max_(max) {
    if (!(min.allFinite() && max.allFinite() && (max - min).minCoeff() > 0)) {
        throw std::invalid_argument("room box: max must exceed min on every axis");
    }
    for (int f = 0; f < kFaceCount; ++f) {
        const cv::Mat& texture = textures[f];
        if (texture.empty() || texture.type() != CV_8UC1) {
            throw std::invalid_argument("room texture " + std::to_string(f) + " must be a non-empty 8-bit grey image");
        }
        const FaceLayout& layout = kLayouts[f];
        const Eigen::Vector2d size = faceSize(f, min, max);
        const double su = texture.cols / size.x();
        const double sv = texture.rows / size.y();
        RoomTexture& face = faces_[f];
        face.levels = mipLevels(texture);
        // x = su * u - 0.5 with u = uSign * p[uAxis] - uSign * origin.
        face.uAxis = Eigen::Vector3d::Zero();
        face.uAxis(layout.uAxis) = su * layout.uSign;
        face.uOffset = -su * layout.uSign * originOf(layout.uSign, layout.uAxis, min, max) - 0.5;
        face.vAxis = Eigen::Vector3d::Zero();
        face.vAxis(layout.vAxis) = sv * layout.vSign;
        face.vOffset = -sv * layout.vSign * originOf(layout.vSign, layout.vAxis, min, max) - 0.5;
        face.texelsPerMetre = std::sqrt(su * sv);
    }
}

Eigen::Vector2d Room::faceSize(int face, const Eigen::Vector3d& min, const Eigen::Vector3d& max) {
    const FaceLayout& layout = kLayouts[face];
    const Eigen::Vector3d extent = max - min;
    return Eigen::Vector2d(extent(layout.uAxis), extent(layout.vAxis));
}

Eigen::Vector3d Room::textureToWorld(int face, double x, double y) const {
    const FaceLayout& layout = kLayouts[face];
    const RoomTexture& texture = faces_[face];
    Eigen::Vector3d p;
    p(layout.planeAxis) = layout.planeAtMax ? max_(layout.planeAxis) : min_(layout.planeAxis);
    // Invert x = uAxis . p + uOffset along the one axis uAxis uses.
    p(layout.uAxis) = (x - texture.uOffset) / texture.uAxis(layout.uAxis);
    p(layout.vAxis) = (y - texture.vOffset) / texture.vAxis(layout.vAxis);
    return p;
}

std::shared_ptr<const Room> buildPhotoRoom(const RoomParameters& parameters, const std::string& photoDirectory) {
    requirePositive(parameters.texelSize, "room texelSize");
    if (parameters.plainFace < -1 || parameters.plainFace >= kFaceCount) {
        throw std::invalid_argument(
            "room plainFace = " + std::to_string(parameters.plainFace) + ", must be -1 or a face index 0 to 5");
    }
    constexpr int kSizeMultiple = 32;  // keeps five halvings exact
    std::array<cv::Mat, kFaceCount> textures;
    for (int f = 0; f < kFaceCount; ++f) {
        const Eigen::Vector2d size = Room::faceSize(f, parameters.min, parameters.max);
        const auto texels = [&](double metres) {
            const double multiples = std::round(metres / parameters.texelSize / kSizeMultiple);
            return static_cast<int>(std::max(1.0, multiples)) * kSizeMultiple;
        };
        const int width = texels(size.x()), height = texels(size.y());
        if (f == parameters.plainFace) {
            textures[f] = plainTexture(cv::Size(width, height));
            continue;
        }
        cv::Mat texture(height, width, CV_8UC1);
        const PhotoGrid& grid = kPhotoGrids[f];
        for (int row = 0; row < grid.rows; ++row) {
            for (int col = 0; col < grid.cols; ++col) {
                const int x0 = col * width / grid.cols, x1 = (col + 1) * width / grid.cols;
                const int y0 = row * height / grid.rows, y1 = (row + 1) * height / grid.rows;
                const std::string path = util::joinPath(photoDirectory, grid.names[row * grid.cols + col]);
                photoCell(path, cv::Size(x1 - x0, y1 - y0)).copyTo(texture(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
            }
        }
        textures[f] = texture;
    }
    return std::make_shared<const Room>(parameters.min, parameters.max, textures);
}

}  // namespace simulation
