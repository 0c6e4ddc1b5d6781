/*
 * Runs `SyncReconstruction` end to end on a simulated room. Each view renders depth and a grey
 * image from a wall viewpoint. The depth becomes a noisy point cloud coloured from the image, and
 * textured runs also attach the image as an RGB frame. `reconstruct` writes into a `MeshOutput`:
 * `RecordedMesh` logs each call, or the engine's `Mesh` record is filled and exported to OBJ.
 * Checks re-render the textured mesh against every key frame and compare the record and export
 * with the handed-over faces. They also cover untextured colours, skipped key frames warned once
 * each, the face-quality filter and parameters that `build` rejects.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <quorvane/bitmap.hpp>

#include "common/mapping_key_frames.hpp"
#include "common/temp_folder.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "simulation/renderer.hpp"
#include "simulation/room.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using reconstruction::MeshFace;

// The mesh as the reconstruction hands it over.
struct RecordedMesh : reconstruction::MeshOutput {
    // Vertices and colours are parallel: `addVertex` pushes one of each, and faces index into
    // both.
    std::vector<Eigen::Vector3f> vertices;
    std::vector<std::array<std::uint8_t, 3>> colors;
    std::vector<MeshFace> faces;
    cv::Mat texture;
    int clears = 0;

    // Counts clears so tests can see that `reconstruct` empties its output.
    void clear() override {
        vertices.clear();
        colors.clear();
        faces.clear();
        texture = cv::Mat();
        ++clears;
    }
    void addVertex(const Eigen::Vector3f& p, const std::array<std::uint8_t, 3>& color) override {
        vertices.push_back(p);
        colors.push_back(color);
    }
    void addFace(const MeshFace& face) override { faces.push_back(face); }
    // Clones so the stored texture keeps its own pixels apart from the caller's image.
    void setTexture(const cv::Mat& image) override { texture = image.clone(); }
};

// The focal length shared by the RGB frames' camera and `renderMesh`; with principal point (79.5,
// 59.5), the centre of a 160 x 120 image, both project the same way.
constexpr double kFocal = 150;

// The room ([-4, 4] x [-3, 3] x [0, 3]) with smooth grey patterns (a few
// cycles per face), so that 160 x 120 views sample them without aliasing.
std::shared_ptr<const simulation::Room> patternRoom() {
    const simulation::RoomParameters room;
    std::array<cv::Mat, simulation::kFaceCount> textures;
    for (int face = 0; face < simulation::kFaceCount; ++face) {
        cv::Mat texture(256, 256, CV_8UC1);
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                // Values span 128 +/- (60 + 30) = 38..218, so `saturate_cast` never clips; 256 *
                // 0.05 / 2pi gives about two cycles across a face in x.
                texture.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(
                    128 + 60 * std::sin(x * 0.05 + face) * std::cos(y * 0.04) + 30 * std::sin(y * 0.11));
            }
        }
        textures[face] = texture;
    }
    return std::make_shared<const simulation::Room>(room.min, room.max, textures);
}

// A key frame of the room at `pose`: a point cloud from its depth image with
// the grey values as colours, and its grey image as the RGB frame.
struct RoomView {
    util::SE3 pose;
    cv::Mat image;
    quorvane::mapping::KeyFrame keyFrame;
};

// Builds one key frame: renders depth and grey image at `pose`, samples a noisy cloud from the
// depth and colours each point from the image.
RoomView roomView(std::int64_t id, const util::SE3& pose, const simulation::Renderer& renderer,
    const tracker::Camera& camera, std::mt19937& random, bool withImage) {
    RoomView view{pose, {}, {}};
    cv::Mat depth;
    renderer.renderDepth(pose, depth);
    renderer.render(pose, view.image);
    auto cloud = test::cloudFromDepth(depth, camera, 2, 0.002, random);
    for (const quorvane::Vector3f& p : cloud->positions) {
        Eigen::Vector2d pixel;
        std::uint8_t grey = 0;
        if (camera.rayToPixel(Eigen::Vector3d(p.x, p.y, p.z), pixel)) {
            // Rounding can land on 160 or 120 at the border, so pixels are clamped into the image;
            // points that do not project stay black.
            const int u = std::clamp(static_cast<int>(std::lround(pixel.x())), 0, 159);
            const int v = std::clamp(static_cast<int>(std::lround(pixel.y())), 0, 119);
            grey = view.image.at<std::uint8_t>(v, u);
        }
        cloud->colors.push_back({grey, grey, grey});
    }
    view.keyFrame = test::keyFrameAt(id, pose, cloud);
    if (withImage) {
        // The RGB frame copies the primary frame, then takes a clone of the grey image and a
        // pinhole camera matching `renderMesh`.
        auto rgb = std::make_shared<quorvane::mapping::Frame>(*view.keyFrame.frameSet->primaryFrame);
        cv::Mat copy = view.image.clone();
        rgb->image = quorvane::Bitmap::createReference(copy);
        rgb->cameraPose.camera =
            quorvane::Camera::buildPinhole({{{kFocal, 0, 79.5}, {0, kFocal, 59.5}, {0, 0, 1}}}, 160, 120);
        view.keyFrame.frameSet->rgbFrame = rgb;
    }
    return view;
}

// One view per wall viewpoint, looking from its centre toward its target; ids start at 1, and the
// fixed seed makes the cloud noise repeatable.
std::vector<RoomView> roomViews(bool withImages) {
    const auto camera = test::smallRoomCamera();
    const auto renderer = simulation::Renderer::build(patternRoom(), *camera);
    const auto poses = test::wallViewpoints();
    std::mt19937 random(5);
    std::vector<RoomView> views;
    std::int64_t id = 1;
    for (const auto& [centre, target] : poses) {
        views.push_back(
            roomView(id++, test::lookingAlong(centre, target - centre), *renderer, *camera, random, withImages));
    }
    return views;
}

std::vector<quorvane::mapping::KeyFrame> keyFramesOf(const std::vector<RoomView>& views) {
    std::vector<quorvane::mapping::KeyFrame> keyFrames;
    for (const RoomView& view : views) keyFrames.push_back(view.keyFrame);
    return keyFrames;
}

// The textured mesh seen from `pose` (grey, bilinear texture look-up,
// perspective-correct coordinates, z-buffered); pixels the mesh does not
// cover are -1.
cv::Mat renderMesh(const RecordedMesh& mesh, const util::SE3& pose) {
    cv::Mat grey;
    // The texture is handed over as three channels, so it is converted to grey for comparison with
    // the grey key-frame images.
    cv::cvtColor(mesh.texture, grey, cv::COLOR_BGR2GRAY);
    cv::Mat out(120, 160, CV_32F, cv::Scalar(-1)), depth(120, 160, CV_32F, cv::Scalar(1e9));
    // Inverts the camera pose: R is world-to-camera and t = -R * translation, so R * p + t gives
    // camera coordinates.
    const Eigen::Matrix3d R = pose.rotation.normalized().toRotationMatrix().transpose();
    const Eigen::Vector3d t = -R * pose.translation;
    for (const MeshFace& face : mesh.faces) {
        if (!face.textured) continue;
        std::array<Eigen::Vector3d, 3> c;
        bool front = true;
        for (int k = 0; k < 3; ++k) {
            c[k] = R * mesh.vertices[face.vertices[k]].cast<double>() + t;
            // A face is drawn only when all three corners lie more than 0.1 in front of the
            // camera, which keeps the division by z bounded.
            front = front && c[k].z() > 0.1;
        }
        if (!front) continue;
        std::array<Eigen::Vector2d, 3> px;
        for (int k = 0; k < 3; ++k) px[k] = {kFocal * c[k].x() / c[k].z() + 79.5, kFocal * c[k].y() / c[k].z() + 59.5};
        // Twice the signed area in pixels; near-zero faces would make the barycentric division
        // blow up, so they are skipped.
        const double area = (px[1] - px[0]).x() * (px[2] - px[0]).y() - (px[1] - px[0]).y() * (px[2] - px[0]).x();
        if (std::abs(area) < 1e-12) continue;
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min({px[0].x(), px[1].x(), px[2].x()}))));
        const int x1 = std::min(159, static_cast<int>(std::ceil(std::max({px[0].x(), px[1].x(), px[2].x()}))));
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min({px[0].y(), px[1].y(), px[2].y()}))));
        const int y1 = std::min(119, static_cast<int>(std::ceil(std::max({px[0].y(), px[1].y(), px[2].y()}))));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const Eigen::Vector2d p(x, y);
                std::array<double, 3> b;
                for (int k = 0; k < 3; ++k) {
                    const Eigen::Vector2d a = px[(k + 1) % 3] - p, e = px[(k + 2) % 3] - p;
                    // Each weight is the signed area opposite corner k over the full signed area,
                    // so the weights sum to 1 for either winding.
                    b[k] = (a.x() * e.y() - a.y() * e.x()) / area;
                }
                if (b[0] < 0 || b[1] < 0 || b[2] < 0) continue;
                // Perspective-correct weights.
                double w = 0;
                std::array<double, 3> q;
                // Screen weights divided by depth interpolate 1/z linearly; z = 1 / w is the true
                // depth at the pixel.
                for (int k = 0; k < 3; ++k) w += q[k] = b[k] / c[k].z();
                const double z = 1 / w;
                if (z >= depth.at<float>(y, x)) continue;
                double u = 0, v = 0;
                for (int k = 0; k < 3; ++k) {
                    // q[k] * z are the perspective-correct weights (they sum to 1), applied to the
                    // texture coordinates.
                    u += q[k] * z * face.texCoords[k][0];
                    v += q[k] * z * face.texCoords[k][1];
                }
                cv::Mat sample;
                cv::getRectSubPix(
                    grey, {1, 1}, cv::Point2f(u * grey.cols - 0.5f, (1 - v) * grey.rows - 0.5f), sample, CV_32F);
                depth.at<float>(y, x) = static_cast<float>(z);
                out.at<float>(y, x) = sample.at<float>(0, 0);
            }
        }
    }
    return out;
}

TEST(SyncReconstruction, TexturedRoomLooksLikeItsKeyFrames) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexturing = true;
    parameters.reconstructionMaxTextureSize = 1024;
    const std::vector<RoomView> views = roomViews(true);
    auto reconstruction = reconstruction::SyncReconstruction::build(parameters);
    RecordedMesh mesh;
    reconstruction->reconstruct(keyFramesOf(views), mesh);
    // Every face must be textured, with all texture coordinates inside [0, 1].
    ASSERT_GT(mesh.faces.size(), 1000u);
    ASSERT_EQ(mesh.texture.type(), CV_8UC3);
    EXPECT_EQ(mesh.texture.cols, 960);  // 6 x 160 under 1024
    for (const MeshFace& face : mesh.faces) {
        ASSERT_TRUE(face.textured);
        for (const auto& st : face.texCoords) {
            ASSERT_TRUE(st[0] >= 0 && st[0] <= 1 && st[1] >= 0 && st[1] <= 1);
        }
    }
    // Seen from each key frame, the textured mesh matches its image to a few
    // grey levels where it covers it; a flat grey of the image's mean is far
    // off.
    for (const RoomView& view : views) {
        // Over covered pixels, the mean absolute difference must stay under 4 grey levels, while a
        // flat image of the mean must miss by over 20, so the pattern itself is reproduced.
        const cv::Mat rendered = renderMesh(mesh, view.pose);
        double difference = 0, flat = 0, count = 0;
        const double mean = cv::mean(view.image)[0];
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 160; ++x) {
                if (rendered.at<float>(y, x) < 0) continue;
                difference += std::abs(rendered.at<float>(y, x) - view.image.at<std::uint8_t>(y, x));
                flat += std::abs(mean - view.image.at<std::uint8_t>(y, x));
                ++count;
            }
        }
        // More than half of the 160 x 120 pixels must be covered for the comparison to count.
        ASSERT_GT(count, 0.5 * 160 * 120) << view.keyFrame.id;
        std::printf("key frame %lld: covered %.0f %%, mean absolute grey difference %.2f (flat %.2f)\n",
            static_cast<long long>(view.keyFrame.id), 100 * count / (160 * 120), difference / count, flat / count);
        EXPECT_LT(difference / count, 4.0) << view.keyFrame.id;
        EXPECT_GT(flat / count, 20.0) << view.keyFrame.id;
    }
}

// The engine's mesh record filled by a textured reconstruction: every face
// reads back as handed over, and the export holds every vertex a face uses
// and every face after the material line, with the texture as its PNG.
TEST(SyncReconstruction, TexturedRoomThroughTheMeshRecord) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexturing = true;
    parameters.reconstructionMaxTextureSize = 1024;
    const auto keyFrames = keyFramesOf(roomViews(true));
    RecordedMesh recorded;
    reconstruction::SyncReconstruction::build(parameters)->reconstruct(keyFrames, recorded);
    reconstruction::Mesh mesh;
    mesh.addVertex(Eigen::Vector3f::Ones(), {1, 2, 3});  // cleared first
    // A second build with the same key frames fills the engine's `Mesh`, so its content is
    // compared against the recorded calls.
    reconstruction::SyncReconstruction::build(parameters)->reconstruct(keyFrames, mesh);
    ASSERT_EQ(mesh.faces.size(), recorded.faces.size());
    ASSERT_EQ(mesh.vertices, recorded.vertices);
    for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
        const reconstruction::Mesh::Face face = mesh.getFace(i, false);
        const MeshFace& expected = recorded.faces[i];
        ASSERT_EQ(face.textured, 1);
        ASSERT_EQ(face.weight, expected.weight);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(face.positions[k], recorded.vertices[expected.vertices[k]]);
            // Every corner carries the face's single normal, and colours come back as bytes / 255.
            ASSERT_EQ(face.normals[k], expected.normal);
            ASSERT_EQ(face.texCoords[k], Eigen::Vector2f(expected.texCoords[k][0], expected.texCoords[k][1]));
            const auto& rgb = recorded.colors[expected.vertices[k]];
            ASSERT_EQ(face.colors[k], Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f);
        }
    }

    test::TempFolder folder;
    mesh.writeObj(folder / "room.obj");
    std::istringstream obj(test::readFileBytes(folder / "room.obj"));
    std::map<std::string, std::size_t> counts;
    std::string line, firstFaceTag;
    std::getline(obj, line);
    // The OBJ's first line names its material file after the OBJ.
    EXPECT_EQ(line, "mtllib room.mtl");
    while (std::getline(obj, line)) {
        const std::string tag = line.substr(0, line.find(' '));
        // Records which of `f` and `usemtl` comes first, so the material must be selected before
        // any face.
        if (firstFaceTag.empty() && (tag == "f" || tag == "usemtl")) firstFaceTag = tag;
        ++counts[tag];
    }
    EXPECT_EQ(firstFaceTag, "usemtl");
    // Only the vertices that faces use (the extraction's other vertices
    // belong to faces the reconstruction left out).
    std::set<std::uint32_t> used;
    for (const auto& face : mesh.faces) used.insert(face.begin(), face.end());
    EXPECT_LT(used.size(), mesh.vertices.size());
    EXPECT_EQ(counts["v"], used.size());
    // The export writes three `vt` lines and one `vn` line per face, and the PNG must equal the
    // texture pixel for pixel.
    EXPECT_EQ(counts["vt"], 3 * mesh.faces.size());
    EXPECT_EQ(counts["vn"], mesh.faces.size());
    EXPECT_EQ(counts["f"], mesh.faces.size());
    EXPECT_EQ(counts["usemtl"], 1u);
    EXPECT_EQ(cv::norm(cv::imread(folder / "room.png", cv::IMREAD_UNCHANGED), mesh.texture, cv::NORM_INF), 0.0);
}

TEST(SyncReconstruction, UntexturedMeshAndSkippedKeyFrames) {
    const std::vector<RoomView> views = roomViews(false);
    const odometry::ParametersSlam parameters;
    auto reconstruction = reconstruction::SyncReconstruction::build(parameters);
    RecordedMesh mesh;
    reconstruction->reconstruct(keyFramesOf(views), mesh);
    ASSERT_GT(mesh.faces.size(), 1000u);
    EXPECT_TRUE(mesh.texture.empty());
    ASSERT_EQ(mesh.colors.size(), mesh.vertices.size());
    std::size_t coloured = 0;
    // Counts vertices with a non-black grey colour (equal channels above 0); over 90 % must have
    // one, since the clouds carry grey colours.
    for (const auto& color : mesh.colors) coloured += color[0] > 0 && color[0] == color[1] && color[1] == color[2];
    EXPECT_GT(coloured, mesh.vertices.size() * 9 / 10);
    for (const MeshFace& face : mesh.faces) {
        ASSERT_FALSE(face.textured);
        // Untextured faces carry weights in [0, 1], a normal of zero or unit length, and vertex
        // indices within range.
        ASSERT_TRUE(face.weight >= 0 && face.weight <= 1);
        ASSERT_TRUE(face.normal.squaredNorm() == 0 || std::abs(face.normal.norm() - 1) < 1e-5);
        for (const std::uint32_t v : face.vertices) ASSERT_LT(v, mesh.vertices.size());
    }

    // Key frames without a cloud or a camera pose are skipped (with one
    // warning each), and the others give the same mesh as without them.
    auto noCloud = views[0].keyFrame;
    // Fresh ids 40 to 42 make each warning findable in the captured text.
    noCloud.id = 40;
    noCloud.pointCloud = nullptr;
    auto noPose = views[1].keyFrame;
    noPose.id = 41;
    noPose.frameSet = std::make_shared<test::PrimaryOnlyFrameSet>();
    auto noFrameSet = views[2].keyFrame;
    noFrameSet.id = 42;
    noFrameSet.frameSet = nullptr;
    std::vector<quorvane::mapping::KeyFrame> keyFrames = keyFramesOf(views);
    // The three faulty key frames go in at position 2, between valid ones.
    keyFrames.insert(keyFrames.begin() + 2, {noCloud, noPose, noFrameSet});
    auto again = reconstruction::SyncReconstruction::build(parameters);
    RecordedMesh withSkipped;
    testing::internal::CaptureStderr();
    again->reconstruct(keyFrames, withSkipped);
    // Two runs on the same instance: `find == rfind` below shows each key frame is warned about
    // only once in total.
    again->reconstruct(keyFrames, withSkipped);
    const std::string warnings = testing::internal::GetCapturedStderr();
    for (const char* id : {"40", "41", "42"}) {
        const std::string text = std::string("Quorvane WARN: key frame ") + id;
        EXPECT_NE(warnings.find(text), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find(text), warnings.rfind(text)) << warnings;
    }
    // The valid key frames alone must give the same faces and vertices as the first run.
    ASSERT_EQ(withSkipped.faces.size(), mesh.faces.size());
    EXPECT_EQ(withSkipped.vertices, mesh.vertices);

    // No key frames: the mesh is emptied.
    const int clears = withSkipped.clears;
    // An empty key-frame list still clears the output.
    again->reconstruct({}, withSkipped);
    EXPECT_GT(withSkipped.clears, clears);
    EXPECT_TRUE(withSkipped.vertices.empty());
    EXPECT_TRUE(withSkipped.faces.empty());
}

TEST(SyncReconstruction, TexturingWithoutImagesWarnsAndLeavesTheMeshEmpty) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexturing = true;
    auto reconstruction = reconstruction::SyncReconstruction::build(parameters);
    RecordedMesh mesh;
    mesh.vertices.push_back({1, 2, 3});
    testing::internal::CaptureStderr();
    // With texturing on but no RGB frames, exactly one warning line is printed, and the pre-filled
    // vertex shows the output was cleared.
    reconstruction->reconstruct(keyFramesOf(roomViews(false)), mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane WARN: no color data for texturization\n");
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.faces.empty());
}

TEST(SyncReconstruction, MinimumFaceQualityFiltersFaces) {
    const std::vector<RoomView> views = roomViews(false);
    std::vector<std::size_t> counts;
    // Kept faces must weigh strictly more than the minimum; since weights stay at or below 1, a
    // minimum of 1 leaves no face.
    for (const float minimum : {-1.0f, 0.5f, 1.0f}) {
        odometry::ParametersSlam parameters;
        parameters.reconstructionMinFaceQuality = minimum;
        RecordedMesh mesh;
        reconstruction::SyncReconstruction::build(parameters)->reconstruct(keyFramesOf(views), mesh);
        for (const MeshFace& face : mesh.faces) ASSERT_GT(face.weight, minimum);
        counts.push_back(mesh.faces.size());
    }
    EXPECT_GT(counts[0], counts[1]);
    EXPECT_GT(counts[1], 0u);
    EXPECT_EQ(counts[2], 0u);
}

TEST(SyncReconstruction, RefusesParametersThatCannotWork) {
    struct Case {
        const char* key;
        void (*set)(odometry::ParametersSlam&);
    };
    const Case cases[] = {
        {"reconstructionImageKeepFraction", [](auto& p) { p.reconstructionImageKeepFraction = -0.5f; }},
        {"reconstructionImageKeepFraction", [](auto& p) { p.reconstructionImageKeepFraction = std::nanf(""); }},
        {"reconstructionMaxTextureSize",
            [](auto& p) { p.reconstructionTexturing = true, p.reconstructionMaxTextureSize = 0; }},
        {"reconstructionResolution", [](auto& p) { p.reconstructionResolution = 0; }},
    };
    // Each case sets one unworkable parameter; `build` must throw `invalid_argument` naming it,
    // and returning normally is a failure.
    for (const Case& c : cases) {
        odometry::ParametersSlam parameters;
        c.set(parameters);
        try {
            reconstruction::SyncReconstruction::build(parameters);
            ADD_FAILURE() << c.key;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

}  // namespace
