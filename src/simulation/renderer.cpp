#include "simulation/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "util/error.hpp"

namespace simulation {
namespace {

// One pixel's ray in camera coordinates (unit length, zero when the model has
// none) and the angle (radians) between neighbouring pixel rays there.
struct PixelRay {
    float x, y, z;
    float angle;
};

// log2 of a positive normal float, piecewise linear between powers of two:
// exponent plus mantissa fraction. Exact at powers of two and monotonic,
// which is all the mip-level choice needs.
inline float fastLog2(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127;
    const float mantissa = static_cast<float>(bits & 0x7fffff) * (1.0f / 8388608.0f);
    return static_cast<float>(exponent) + mantissa;
}

// Bilinear sample of an 8-bit image at (x, y), texel centres at integers,
// coordinates clamped to the image.
inline float bilinear(const cv::Mat& image, float x, float y) {
    const float maxX = static_cast<float>(image.cols - 1), maxY = static_cast<float>(image.rows - 1);
    x = std::min(std::max(x, 0.0f), maxX);
    y = std::min(std::max(y, 0.0f), maxY);
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
    const int dx = ix < image.cols - 1 ? 1 : 0;
    const size_t dy = iy < image.rows - 1 ? image.step[0] : 0;
    const uint8_t* p = image.ptr<uint8_t>(iy) + ix;
    const float top = p[0] + fx * (static_cast<float>(p[dx]) - p[0]);
    const float bottom = p[dy] + fx * (static_cast<float>(p[dy + dx]) - p[dy]);
    return top + fy * (bottom - top);
}

// A face's texture mapping in float for the inner loop.
struct FaceSampler {
    float ux, uy, uz, uo;  // x = u . p + uo (level 0)
    float vx, vy, vz, vo;
    float texelsPerMetre;
    const std::vector<cv::Mat>* levels;

    // Trilinear sample at world point (px, py, pz) for a footprint of
    // `footprint` level-0 texels.
    float sample(float px, float py, float pz, float footprint) const {
        const float x = ux * px + uy * py + uz * pz + uo;
        const float y = vx * px + vy * py + vz * pz + vo;
        const int top = static_cast<int>(levels->size()) - 1;
        const float level = footprint > 1.0f ? std::min(fastLog2(footprint), static_cast<float>(top)) : 0.0f;
        const int l0 = static_cast<int>(level);
        const float blend = level - static_cast<float>(l0);
        const float a = atLevel(l0, x, y);
        if (blend <= 0.0f || l0 >= top) return a;
        return a + blend * (atLevel(l0 + 1, x, y) - a);
    }

    // Level-0 coordinates at level l: texel i of level l spans level-0 texels
    // [2^l i, 2^l (i + 1)), so x_l = (x + 0.5) / 2^l - 0.5.
    float atLevel(int l, float x, float y) const {
        const float scale = 1.0f / static_cast<float>(1 << l);
        return bilinear((*levels)[static_cast<size_t>(l)], (x + 0.5f) * scale - 0.5f, (y + 0.5f) * scale - 0.5f);
    }
};

class RendererImpl : public Renderer {
public:
    RendererImpl(std::shared_ptr<const Room> room, const tracker::Camera& camera) : room_(std::move(room)) {
        camera.getSize(width_, height_);
        if (width_ <= 0 || height_ <= 0) util::throwError("renderer: camera image size %dx%d", width_, height_);
        rays_.resize(static_cast<size_t>(width_) * height_);
        std::vector<Eigen::Vector3d> rays(rays_.size(), Eigen::Vector3d::Zero());
        std::vector<bool> valid(rays_.size(), false);
        for (int v = 0; v < height_; ++v) {
            for (int u = 0; u < width_; ++u) {
                const size_t i = static_cast<size_t>(v) * width_ + u;
                Eigen::Vector3d ray;
                if (camera.pixelToRay(Eigen::Vector2d(u, v), ray) && ray.allFinite() && ray.norm() > 0) {
                    rays[i] = ray.normalized();
                    valid[i] = true;
                } else {
                    ++invalid_;
                }
            }
        }
        // Angle to the next pixel along each axis (the previous one at the last
        // column or row); the footprint uses their geometric mean.
        const auto angle = [&](size_t a, size_t b) {
            return valid[a] && valid[b] ? std::acos(std::min(1.0, rays[a].dot(rays[b]))) : 0.0;
        };
        for (int v = 0; v < height_; ++v) {
            for (int u = 0; u < width_; ++u) {
                const size_t i = static_cast<size_t>(v) * width_ + u;
                const size_t horizontal = u + 1 < width_ ? i + 1 : i - (u > 0 ? 1 : 0);
                const size_t vertical = v + 1 < height_ ? i + width_ : i - (v > 0 ? width_ : 0);
                const double spacing = std::sqrt(angle(i, horizontal) * angle(i, vertical));
                rays_[i] = {static_cast<float>(rays[i].x()), static_cast<float>(rays[i].y()),
                    static_cast<float>(rays[i].z()), static_cast<float>(spacing)};
            }
        }
        for (int f = 0; f < kFaceCount; ++f) {
            const RoomTexture& t = room_->face(f);
            faces_[f] = {static_cast<float>(t.uAxis.x()), static_cast<float>(t.uAxis.y()),
                static_cast<float>(t.uAxis.z()), static_cast<float>(t.uOffset), static_cast<float>(t.vAxis.x()),
                static_cast<float>(t.vAxis.y()), static_cast<float>(t.vAxis.z()), static_cast<float>(t.vOffset),
                static_cast<float>(t.texelsPerMetre), &t.levels};
        }
    }

    void render(const util::SE3& world_T_camera, cv::Mat& image) const override {
        const View view = prepare(world_T_camera);
        image.create(height_, width_, CV_8UC1);
        for (int v = 0; v < height_; ++v) {
            uint8_t* out = image.ptr<uint8_t>(v);
            const PixelRay* ray = &rays_[static_cast<size_t>(v) * width_];
            for (int u = 0; u < width_; ++u, ++ray) {
                const float value = shade(view, *ray);
                out[u] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, value + 0.5f)));
            }
        }
    }

    void renderLines(const std::vector<util::SE3>& linePoses, bool byColumn, cv::Mat& image) const override {
        const int lines = byColumn ? width_ : height_;
        if (linePoses.size() != static_cast<size_t>(lines)) {
            throw std::invalid_argument(util::format(
                "renderer: %zu line poses for %d %s", linePoses.size(), lines, byColumn ? "columns" : "rows"));
        }
        std::vector<View> views;
        views.reserve(linePoses.size());
        for (const util::SE3& pose : linePoses) views.push_back(prepare(pose));
        image.create(height_, width_, CV_32FC1);
        for (int v = 0; v < height_; ++v) {
            float* out = image.ptr<float>(v);
            const PixelRay* ray = &rays_[static_cast<size_t>(v) * width_];
            for (int u = 0; u < width_; ++u, ++ray) {
                out[u] = shade(views[static_cast<size_t>(byColumn ? u : v)], *ray);
            }
        }
    }

    void renderDepth(const util::SE3& world_T_camera, cv::Mat& depth) const override {
        const View view = prepare(world_T_camera);
        depth.create(height_, width_, CV_32FC1);
        for (int v = 0; v < height_; ++v) {
            float* out = depth.ptr<float>(v);
            const PixelRay* ray = &rays_[static_cast<size_t>(v) * width_];
            for (int u = 0; u < width_; ++u, ++ray) {
                float d[3];
                float t = 0.0f;
                int face = 0;
                out[u] = hit(view, *ray, d, t, face) ? t * ray->z : 0.0f;
            }
        }
    }

    int invalidPixelCount() const override { return invalid_; }

private:
    // A camera pose prepared for the per-pixel loop.
    struct View {
        Eigen::Matrix3f R;     // world_R_camera
        Eigen::Vector3f o;     // camera centre
        Eigen::Vector3f toLo;  // from the centre to the room's lower and upper planes per axis
        Eigen::Vector3f toHi;
    };

    View prepare(const util::SE3& world_T_camera) const {
        const Eigen::Vector3d origin = world_T_camera.translation;
        const Eigen::Vector3d& lo = room_->min();
        const Eigen::Vector3d& hi = room_->max();
        if (!(origin.array() > lo.array()).all() || !(origin.array() < hi.array()).all()) {
            util::throwError(
                "renderer: camera centre (%g, %g, %g) is outside the room", origin.x(), origin.y(), origin.z());
        }
        View view;
        view.R = world_T_camera.normalized().rotationMatrix().cast<float>();
        view.o = origin.cast<float>();
        view.toLo = lo.cast<float>() - view.o;
        view.toHi = hi.cast<float>() - view.o;
        return view;
    }

    // A pixel's (unit) ray d turned into the world and the distance t along it
    // to the face it hits; false without a ray.
    bool hit(const View& view, const PixelRay& ray, float d[3], float& t, int& face) const {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        if (ray.x == 0.0f && ray.y == 0.0f && ray.z == 0.0f) return false;  // no ray
        const Eigen::Matrix3f& R = view.R;
        d[0] = R(0, 0) * ray.x + R(0, 1) * ray.y + R(0, 2) * ray.z;
        d[1] = R(1, 0) * ray.x + R(1, 1) * ray.y + R(1, 2) * ray.z;
        d[2] = R(2, 0) * ray.x + R(2, 1) * ray.y + R(2, 2) * ray.z;
        // The first plane the ray meets on each axis; the nearest of the three
        // is the face it hits (the camera is inside the box).
        t = kInfinity;
        face = 0;
        for (int axis = 0; axis < 3; ++axis) {
            if (d[axis] == 0.0f) continue;
            const bool up = d[axis] > 0.0f;
            const float ta = (up ? view.toHi(axis) : view.toLo(axis)) / d[axis];
            if (ta < t) {
                t = ta;
                face = 2 * axis + (up ? 1 : 0);
            }
        }
        return true;
    }

    // The texture value (unrounded) seen along one pixel's ray; 0 without a ray.
    float shade(const View& view, const PixelRay& ray) const {
        float d[3];
        float t = 0.0f;
        int face = 0;
        if (!hit(view, ray, d, t, face)) return 0.0f;
        const FaceSampler& sampler = faces_[face];
        // Footprint of the pixel on the face in level-0 texels: the distance
        // times the ray spacing, stretched by 1 / sqrt(cos) of the incidence
        // angle (the geometric mean of the stretched and the unstretched side).
        const float cosine = std::abs(d[face / 2]);
        const float footprint = t * ray.angle * sampler.texelsPerMetre / std::sqrt(cosine);
        const Eigen::Vector3f& o = view.o;
        return sampler.sample(o.x() + t * d[0], o.y() + t * d[1], o.z() + t * d[2], footprint);
    }

    std::shared_ptr<const Room> room_;
    int width_ = 0;
    int height_ = 0;
    int invalid_ = 0;
    std::vector<PixelRay> rays_;
    FaceSampler faces_[kFaceCount];
};

}  // namespace

std::unique_ptr<Renderer> Renderer::build(std::shared_ptr<const Room> room, const tracker::Camera& camera) {
    if (!room) util::throwError("renderer: no room");
    return std::make_unique<RendererImpl>(std::move(room), camera);
}

}  // namespace simulation
