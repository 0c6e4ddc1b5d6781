// A closed box-shaped room with a texture on each of its six faces, for
// rendering synthetic camera images.
//
// Texture placement: every face is seen from inside the room, texture rows
// running downwards and columns to the right as a viewer facing the face sees
// them (walls upright, the floor with world +y up, the ceiling with world +y
// up as seen from below). Texel (i, j) of level 0 covers the square
// [i, i + 1) x [j, j + 1) in texel units, so its centre is at (i + 0.5, j + 0.5);
// texture coordinates below are in texel units with texel centres at integers.
#ifndef QUORVANE_SIMULATION_ROOM_HPP
#define QUORVANE_SIMULATION_ROOM_HPP

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace simulation {

// Face indices: the walls at x = min, x = max, y = min, y = max, the floor
// (z = min) and the ceiling (z = max).
enum RoomFace { kWallXMin = 0, kWallXMax, kWallYMin, kWallYMax, kFloor, kCeiling, kFaceCount };

struct RoomTexture {
    // levels[0] is the face texture (8-bit grey); each further level halves
    // both sides by averaging 2x2 blocks, as long as both sides are even and
    // at least 16 texels.
    std::vector<cv::Mat> levels;
    // Texture coordinates of a world point p on the face, at level 0:
    // x = uAxis . p + uOffset, y = vAxis . p + vOffset.
    Eigen::Vector3d uAxis = Eigen::Vector3d::Zero();
    double uOffset = 0;
    Eigen::Vector3d vAxis = Eigen::Vector3d::Zero();
    double vOffset = 0;
    double texelsPerMetre = 0;  // geometric mean of the u and v scales
};

class Room {
public:
    // The box [min, max] (metres, world) with one 8-bit grey texture per face
    // in RoomFace order; each texture is stretched over its whole face. Throws
    // std::invalid_argument for an empty box or a texture that is empty or not
    // 8-bit single-channel.
    Room(const Eigen::Vector3d& min, const Eigen::Vector3d& max, const std::array<cv::Mat, kFaceCount>& textures);

    const Eigen::Vector3d& min() const { return min_; }
    const Eigen::Vector3d& max() const { return max_; }
    const RoomTexture& face(int face) const { return faces_[face]; }

    // Width and height (metres) of a face as its texture spans it.
    static Eigen::Vector2d faceSize(int face, const Eigen::Vector3d& min, const Eigen::Vector3d& max);

    // World point at texture coordinates (x, y) of level 0 on `face`.
    Eigen::Vector3d textureToWorld(int face, double x, double y) const;

private:
    Eigen::Vector3d min_;
    Eigen::Vector3d max_;
    std::array<RoomTexture, kFaceCount> faces_;
};

struct RoomParameters {
    Eigen::Vector3d min = Eigen::Vector3d(-4, -3, 0);  // metres
    Eigen::Vector3d max = Eigen::Vector3d(4, 3, 3);
    double texelSize = 0.005;  // metres, about one pixel at 2 m for a 460-pixel focal length
    // A face (RoomFace) painted plain instead of with photographs: mid grey
    // with a faint smooth shading of a few grey levels over metres, so that
    // it offers almost nothing to track. -1: none.
    int plainFace = -1;
};

// Where OpenCV's sample images are installed (Debian package opencv-doc).
extern const char* const kDefaultPhotoDirectory;

// The room of `parameters` with its faces covered by OpenCV's sample
// photographs read from `photoDirectory`: a grid of cells per face, one
// photograph per cell (grey, histogram-equalised, scaled to cover the cell and
// cropped to it), 18 photographs in all, none repeated, except the plain face
// if one is asked for. Face textures are sized to whole multiples of 32
// texels near the nominal texel size. Throws std::runtime_error naming a
// photograph that cannot be read, and std::invalid_argument for a texel size
// that is not positive or a plain face that is neither -1 nor a face index.
std::shared_ptr<const Room> buildPhotoRoom(const RoomParameters& parameters, const std::string& photoDirectory);

}  // namespace simulation

#endif
