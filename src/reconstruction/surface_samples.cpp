/*
 * Turns one key frame's point cloud into world-frame surface samples appended to a caller's list.
 * Each point goes through the primary frame's camera-to-world pose, is kept only within the
 * distance band around the camera centre, and gets a view direction, a normal, a colour and, when
 * texturing, the id of the key frame whose texture camera sees it. seenByTexture projects the
 * camera-frame point into the texture image.
 */
#include "reconstruction/surface_samples.hpp"

#include <array>

namespace reconstruction {
namespace {

Eigen::Vector3f toEigen(const quorvane::Vector3f& v) { return {v.x, v.y, v.z}; }

// Whether the texture camera sees the cloud point (key-frame camera frame).
bool seenByTexture(const TextureView& texture, const quorvane::Vector3f& point) {
    if (!texture.camera) return false;
    quorvane::PixelCoordinates pixel{};
    const quorvane::Vector3d ray{point.x, point.y, point.z};
    if (!texture.camera->rayToPixel(ray, pixel)) return false;
    // Pixel coordinates must lie in [0, width) and [0, height).
    return pixel.x >= 0 && pixel.x < static_cast<float>(texture.width) && pixel.y >= 0 &&
        pixel.y < static_cast<float>(texture.height);
}

}  // namespace

bool appendKeyFrameSamples(const quorvane::mapping::KeyFrame& keyFrame, const odometry::ParametersSlam& parameters,
    const TextureView& texture, std::vector<SurfaceSample>& samples) {
    // False only for a key frame missing these parts; a cloud whose points are all rejected still
    // returns true.
    if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame || !keyFrame.pointCloud) return false;
    const quorvane::CameraPose& pose = keyFrame.frameSet->primaryFrame->cameraPose;
    const quorvane::Vector3d centre = pose.getPosition();
    const Eigen::Vector3f c(static_cast<float>(centre.x), static_cast<float>(centre.y), static_cast<float>(centre.z));
    const std::array<std::array<double, 4>, 4> m = pose.getCameraToWorldMatrix();
    Eigen::Matrix4f world_T_camera;
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) world_T_camera(r, k) = static_cast<float>(m[r][k]);
    }
    const Eigen::Matrix3f world_R_camera = world_T_camera.topLeftCorner<3, 3>();
    const quorvane::mapping::PointCloud& cloud = *keyFrame.pointCloud;
    const bool normals = cloud.hasNormals();
    const bool colors = cloud.hasColors();
    const auto id = static_cast<std::int32_t>(keyFrame.id);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        const quorvane::Vector3f local = cloud.getPosition(i);
        const Eigen::Vector4f h = world_T_camera * Eigen::Vector4f(local.x, local.y, local.z, 1.0f);
        SurfaceSample sample;
        sample.position = h.head<3>() / h.w();
        const float d = (sample.position - c).norm();
        // The negated test also drops a NaN distance, and d > 0 keeps the division below finite.
        // Example: with limits 0.1 and 5, a point 6 from the camera is skipped.
        if (!(d >= parameters.reconstructionMinDistance && d <= parameters.reconstructionMaxDistance && d > 0)) {
            continue;
        }
        sample.viewDirection = (sample.position - c) / d;
        // Only the rotation is applied to a normal, which is then negated; without cloud normals
        // the unit view direction, pointing away from the camera, stands in.
        sample.normal =
            normals ? Eigen::Vector3f(-(world_R_camera * toEigen(cloud.getNormal(i)))) : sample.viewDirection;
        if (colors) {
            const std::array<std::uint8_t, 3> rgb = cloud.getRGB24(i);
            sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
            // Only pure black (0, 0, 0) has a zero squared norm.
            if (parameters.reconstructionSkipBlack && sample.color.squaredNorm() <= 0) continue;
            if (parameters.reconstructionTexturing) {
                // The test uses the camera-frame point; an unseen point is blackened and, with
                // skipBlack, dropped like a black one. Texturing applies only to clouds with
                // colours.
                if (seenByTexture(texture, local)) {
                    sample.keyFrameId = id;
                } else {
                    sample.color.setZero();
                    if (parameters.reconstructionSkipBlack) continue;
                }
            }
        }
        sample.distance = d;
        samples.push_back(sample);
    }
    return true;
}

}  // namespace reconstruction
