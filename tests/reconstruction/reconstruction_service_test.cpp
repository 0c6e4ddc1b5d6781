#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <quorvane/bitmap.hpp>

#include "common/gate.hpp"
#include "common/mapping_key_frames.hpp"
#include "common/temp_folder.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/reconstruction.hpp"

namespace {

using reconstruction::MeshFace;

// A mesh that counts what it gets and writes a one-line summary as its OBJ;
// a test can hold its clear() until a gate opens.
struct ServiceMesh : reconstruction::StoredMesh {
    std::vector<Eigen::Vector3f> vertices;
    std::size_t faces = 0;
    cv::Mat texture;
    test::Gate* hold = nullptr;
    test::Gate* entered = nullptr;
    bool failWrite = false;

    void clear() override {
        if (entered) entered->open();
        if (hold) hold->wait();
        vertices.clear();
        faces = 0;
        texture = cv::Mat();
    }
    void addVertex(const Eigen::Vector3f& p, const std::array<std::uint8_t, 3>&) override { vertices.push_back(p); }
    void addFace(const MeshFace&) override { ++faces; }
    void setTexture(const cv::Mat& image) override { texture = image; }
    void writeObj(const std::string& path) const override {
        if (failWrite) throw std::runtime_error("Quorvane error: disk full");
        std::ofstream(path) << vertices.size() << " " << faces << "\n";
    }
};

// A grey wall of points 2 m ahead of a camera at the origin looking along z.
quorvane::mapping::KeyFrame wallKeyFrame(std::int64_t id) {
    auto cloud = std::make_shared<test::VectorPointCloud>();
    for (int i = 0; i < 60; ++i) {
        for (int j = 0; j < 60; ++j) {
            cloud->positions.push_back({-0.6f + 0.02f * i, -0.6f + 0.02f * j, 2.0f});
            cloud->normals.push_back({0, 0, -1});
            cloud->colors.push_back({90, 90, 90});
        }
    }
    return test::keyFrameAt(id, util::SE3(), cloud);
}

// The wall with a grey camera image for texturing.
quorvane::mapping::KeyFrame texturedWallKeyFrame(std::int64_t id) {
    quorvane::mapping::KeyFrame keyFrame = wallKeyFrame(id);
    keyFrame.frameSet->rgbFrame = std::make_shared<quorvane::mapping::Frame>(*keyFrame.frameSet->primaryFrame);
    auto image = quorvane::Bitmap::create(160, 120, quorvane::ColorFormat::GRAY);
    std::fill(image->getMutableData(), image->getMutableData() + 160 * 120, std::uint8_t{90});
    keyFrame.frameSet->rgbFrame->image = std::move(image);
    keyFrame.frameSet->rgbFrame->cameraPose.camera =
        quorvane::Camera::buildPinhole({{{100, 0, 79.5}, {0, 100, 59.5}, {0, 0, 1}}}, 160, 120);
    return keyFrame;
}

std::shared_ptr<quorvane::mapping::MapperOutput> outputOf(const std::vector<quorvane::mapping::KeyFrame>& keyFrames) {
    auto output = std::make_shared<quorvane::mapping::MapperOutput>();
    output->map = std::make_shared<quorvane::mapping::Map>();
    for (const auto& keyFrame : keyFrames) {
        output->map->keyFrames[keyFrame.id] = std::make_shared<quorvane::mapping::KeyFrame>(keyFrame);
    }
    return output;
}

odometry::ParametersSlam enabled(const std::string& meshPath = "") {
    odometry::ParametersSlam parameters;
    parameters.reconstructionEnabled = true;
    parameters.meshOutputPath = meshPath;
    return parameters;
}

std::unique_ptr<reconstruction::Reconstruction> serviceOf(
    const odometry::ParametersSlam& parameters, std::function<void(ServiceMesh&)> setUp = {}) {
    return reconstruction::Reconstruction::build(parameters, [setUp] {
        auto mesh = std::make_unique<ServiceMesh>();
        if (setUp) setUp(*mesh);
        return mesh;
    });
}

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ReconstructionService, OffByDefault) {
    EXPECT_EQ(reconstruction::Reconstruction::build({}, [] { return std::make_unique<ServiceMesh>(); }), nullptr);
}

TEST(ReconstructionService, BusyUntilTheMeshIsPublished) {
    auto service = serviceOf(enabled());
    EXPECT_EQ(service->getMesh(), nullptr);
    EXPECT_FALSE(service->isBusy());
    service->addKeyFrames(outputOf({}));
    EXPECT_FALSE(service->isBusy());
    service->addKeyFrames(outputOf({wallKeyFrame(1)}));
    EXPECT_TRUE(service->isBusy());
    service->waitUntilIdle();
    const auto first = std::dynamic_pointer_cast<ServiceMesh>(service->getMesh());
    ASSERT_NE(first, nullptr);
    ASSERT_GT(first->faces, 0u);
    const std::vector<Eigen::Vector3f> firstVertices = first->vertices;
    // A second reconstruction fills another mesh; the first stays as it was.
    service->addKeyFrames(outputOf({wallKeyFrame(1), wallKeyFrame(2)}));
    service->waitUntilIdle();
    const auto second = service->getMesh();
    EXPECT_NE(second, first);
    EXPECT_EQ(first->vertices, firstVertices);
    EXPECT_EQ(service->takeError(), nullptr);
}

// The wall with a 6x4 colour image of one value, for the image store.
quorvane::mapping::KeyFrame withImage(std::int64_t id, std::uint8_t value) {
    quorvane::mapping::KeyFrame keyFrame = wallKeyFrame(id);
    auto rgb = std::make_shared<quorvane::mapping::Frame>();
    cv::Mat image(4, 6, CV_8UC3, cv::Scalar::all(value));
    rgb->image = quorvane::Bitmap::createReference(image);
    keyFrame.frameSet->rgbFrame = rgb;
    return keyFrame;
}

// The stored image each key frame of a reconstructed output carries (its
// first byte), 0 for none.
std::map<std::int64_t, int> attachedImages(reconstruction::Reconstruction& service, std::vector<std::int64_t> ids) {
    std::vector<quorvane::mapping::KeyFrame> keyFrames;
    for (std::int64_t id : ids) keyFrames.push_back(wallKeyFrame(id));
    auto output = outputOf(keyFrames);
    service.addKeyFrames(output);
    service.waitUntilIdle();
    std::map<std::int64_t, int> attached;
    for (const auto& [id, keyFrame] : output->map->keyFrames) {
        const auto& rgb = keyFrame->frameSet->rgbFrame;
        attached[id] = rgb && rgb->image ? rgb->image->getData()[0] : 0;
    }
    return attached;
}

TEST(ReconstructionService, StoredImagesJoinTheirKeyFrames) {
    auto service = serviceOf(enabled());
    const auto seven = withImage(7, 70);
    service->addKeyFrameImage(seven);
    service->addKeyFrameImage(withImage(7, 71));  // the first copy stays
    service->addKeyFrameImage(withImage(9, 90));
    // Without an image: ignored; without an RGB frame: refused.
    quorvane::mapping::KeyFrame bare = wallKeyFrame(8);
    bare.frameSet->rgbFrame = std::make_shared<quorvane::mapping::Frame>();
    service->addKeyFrameImage(bare);
    EXPECT_THROW(service->addKeyFrameImage(wallKeyFrame(10)), std::runtime_error);

    auto output = outputOf({wallKeyFrame(7), wallKeyFrame(8)});
    service->addKeyFrames(output);
    service->waitUntilIdle();
    const auto& attached = output->map->keyFrames.at(7)->frameSet->rgbFrame;
    ASSERT_NE(attached, nullptr);
    ASSERT_NE(attached->image, nullptr);
    EXPECT_NE(attached->image->getData(), seven.frameSet->rgbFrame->image->getData());  // a deep copy
    EXPECT_EQ(attached->image->getData()[0], 70);
    EXPECT_EQ(attached->image->getWidth(), 6);
    EXPECT_EQ(output->map->keyFrames.at(8)->frameSet->rgbFrame, nullptr);

    // Key frame 9's image survives an output up to id 8 ...
    auto again = outputOf({wallKeyFrame(7), wallKeyFrame(8)});
    service->addKeyFrames(again);
    service->waitUntilIdle();
    EXPECT_EQ(again->map->keyFrames.at(7)->frameSet->rgbFrame, nullptr);  // taken already
    // ... and is dropped by one whose largest id is 11, without key frame 9.
    service->addKeyFrames(outputOf({wallKeyFrame(11)}));
    service->waitUntilIdle();
    auto late = outputOf({wallKeyFrame(9)});
    service->addKeyFrames(late);
    service->waitUntilIdle();
    EXPECT_EQ(late->map->keyFrames.at(9)->frameSet->rgbFrame, nullptr);
}

// Which stored images an output leaves in the store: those of its own key
// frames join them, every other one up to its largest id goes, the larger
// ones stay. Images are stored for key frames 0, 4, 6 and 8 (values 10, 40,
// 60, 80); a later output holding all four shows what is left.
TEST(ReconstructionService, AnOutputDropsTheStoredImagesUpToItsLargestId) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> output;
        std::map<std::int64_t, int> attached;  // to the output's key frames
        std::map<std::int64_t, int> left;      // for the later output
    };
    const std::map<std::int64_t, std::uint8_t> stored = {{0, 10}, {4, 40}, {6, 60}, {8, 80}};
    const std::vector<Case> cases = {
        {"no key frames: the largest id is 0", {}, {}, {{0, 0}, {4, 40}, {6, 60}, {8, 80}}},
        {"largest 3, between stored ids", {1, 3}, {{1, 0}, {3, 0}}, {{0, 0}, {4, 40}, {6, 60}, {8, 80}}},
        {"largest 4, a stored id", {4}, {{4, 40}}, {{0, 0}, {4, 0}, {6, 60}, {8, 80}}},
        {"largest 6, with 4 absent", {2, 6}, {{2, 0}, {6, 60}}, {{0, 0}, {4, 0}, {6, 0}, {8, 80}}},
        {"largest 7, above 6", {5, 7}, {{5, 0}, {7, 0}}, {{0, 0}, {4, 0}, {6, 0}, {8, 80}}},
        {"largest 8, the newest stored", {8}, {{8, 80}}, {{0, 0}, {4, 0}, {6, 0}, {8, 0}}},
        {"largest 12, beyond every one", {12}, {{12, 0}}, {{0, 0}, {4, 0}, {6, 0}, {8, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = serviceOf(enabled());
        for (const auto& [id, value] : stored) service->addKeyFrameImage(withImage(id, value));
        EXPECT_EQ(attachedImages(*service, c.output), c.attached);
        EXPECT_EQ(attachedImages(*service, {0, 4, 6, 8}), c.left);
    }
}

// A key frame whose 16-bit colour image cannot be textured: its
// reconstruction fails.
quorvane::mapping::KeyFrame untexturableKeyFrame(std::int64_t id) {
    quorvane::mapping::KeyFrame keyFrame = wallKeyFrame(id);
    keyFrame.frameSet->rgbFrame = std::make_shared<quorvane::mapping::Frame>();
    keyFrame.frameSet->rgbFrame->image = quorvane::Bitmap::create(8, 8, quorvane::ColorFormat::GRAY16);
    return keyFrame;
}

TEST(ReconstructionService, WorkerSurvivesAFailedReconstruction) {
    // A 16-bit colour image cannot be textured: that reconstruction fails,
    // the service turns idle and the next one succeeds.
    odometry::ParametersSlam parameters = enabled();
    parameters.reconstructionTexturing = true;
    auto service = serviceOf(parameters);
    testing::internal::CaptureStderr();
    service->addKeyFrames(outputOf({untexturableKeyFrame(1)}));
    service->waitUntilIdle();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorvane WARN: reconstruction failed: Quorvane error: "
                                                          "texture images must have 8-bit channels"),
        std::string::npos);
    EXPECT_EQ(service->getMesh(), nullptr);
    const std::exception_ptr error = service->takeError();
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    EXPECT_EQ(service->takeError(), nullptr);

    service->addKeyFrames(outputOf({texturedWallKeyFrame(2)}));
    service->waitUntilIdle();
    const auto mesh = std::dynamic_pointer_cast<ServiceMesh>(service->getMesh());
    ASSERT_NE(mesh, nullptr);
    EXPECT_GT(mesh->faces, 0u);
}

// When the last reconstruction failed, close() writes the mesh finished
// before it (if any) and says that the file does not hold the last key
// frames' mesh, so that an older mesh never passes for the final one.
TEST(ReconstructionService, CloseSaysWhenTheLastReconstructionFailed) {
    struct Case {
        const char* name;
        std::vector<bool> batches;  // succeeds
        std::string error;          // what close() throws after the path, empty for nothing
        bool written;
    };
    const Case cases[] = {
        {"a mesh, then a failure", {true, false}, " holds the mesh finished before it", true},
        {"only a failure", {false}, " is not written", false},
        {"a failure, then a mesh", {false, true}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const std::string path = folder.path() + "/mesh.obj";
        odometry::ParametersSlam parameters = enabled(path);
        parameters.reconstructionTexturing = true;
        auto service = serviceOf(parameters);
        testing::internal::CaptureStderr();
        for (std::size_t k = 0; k < c.batches.size(); ++k) {
            const auto id = static_cast<std::int64_t>(k + 1);
            service->addKeyFrames(outputOf({c.batches[k] ? texturedWallKeyFrame(id) : untexturableKeyFrame(id)}));
            service->waitUntilIdle();
        }
        testing::internal::GetCapturedStderr();
        std::string thrown;
        try {
            service->close();
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown,
            c.error.empty() ? ""
                            : "Quorvane error: the last meshing failed (texture images must have 8-bit channels): " +
                    path + c.error);
        EXPECT_EQ(std::ifstream(path).good(), c.written);
    }
}

// A cleared map's mesh is dropped: the latest one at once, and that of a
// reconstruction under way when it ends (the service stays busy until
// then); the next key frames are meshed as before, and close() writes no
// mesh of the cleared map.
TEST(ReconstructionService, AClearedMapsMeshIsDropped) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/mesh.obj";
    test::Gate entered, release;
    auto service = serviceOf(enabled(path), [&](ServiceMesh& mesh) {
        mesh.entered = &entered;
        mesh.hold = &release;
    });
    service->addKeyFrames(outputOf({wallKeyFrame(1)}));
    ASSERT_TRUE(entered.waitFor(30));
    service->clear();
    EXPECT_TRUE(service->isBusy()) << "the reconstruction under way";
    release.open();
    service->waitUntilIdle();
    EXPECT_EQ(service->getMesh(), nullptr);

    service->addKeyFrames(outputOf({wallKeyFrame(2)}));
    service->waitUntilIdle();
    EXPECT_NE(service->getMesh(), nullptr);
    service->clear();
    EXPECT_FALSE(service->isBusy());
    EXPECT_EQ(service->getMesh(), nullptr);
    service->close();
    EXPECT_FALSE(std::ifstream(path).good());
}

// A published mesh keeps its texture; the pooled meshes no one holds any more
// let go of theirs (a texture atlas each) instead of keeping them until they
// are filled again.
TEST(ReconstructionService, MeshesNoOneHoldsLetGoOfTheirTextures) {
    odometry::ParametersSlam parameters = enabled();
    parameters.reconstructionTexturing = true;
    std::vector<const ServiceMesh*> made;  // filled on the worker, read once it is idle
    auto service = serviceOf(parameters, [&](ServiceMesh& mesh) { made.push_back(&mesh); });
    for (std::int64_t id = 1; id <= 3; ++id) {
        service->addKeyFrames(outputOf({texturedWallKeyFrame(id)}));
        service->waitUntilIdle();
    }
    const auto latest = std::dynamic_pointer_cast<ServiceMesh>(service->getMesh());
    ASSERT_NE(latest, nullptr);
    EXPECT_FALSE(latest->texture.empty());
    ASSERT_GE(made.size(), 3u);
    for (const ServiceMesh* mesh : made) {
        if (mesh != latest.get()) {
            EXPECT_TRUE(mesh->texture.empty());
        }
    }
}

TEST(ReconstructionService, DestructionFinishesAndWritesTheLastMesh) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/mesh.obj";
    struct Case {
        const char* what;
        std::string path;
        bool reconstruct, failWrite;
        bool written;
    };
    const Case cases[] = {
        {"running reconstruction", path, true, false, true},
        {"no path", "", true, false, false},
        {"nothing finished", path, false, false, false},
        {"write fails", path, true, true, false},
    };
    for (const Case& c : cases) {
        std::remove(path.c_str());
        test::Gate entered, release;
        auto service = serviceOf(enabled(c.path), [&](ServiceMesh& mesh) {
            mesh.entered = &entered;
            mesh.hold = &release;
            mesh.failWrite = c.failWrite;
        });
        if (c.reconstruct) {
            service->addKeyFrames(outputOf({wallKeyFrame(1)}));
            ASSERT_TRUE(entered.waitFor(30)) << c.what;
        }
        testing::internal::CaptureStderr();
        std::thread destroy([&] { service.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release.open();
        destroy.join();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::ifstream(path).good(), c.written) << c.what;
        if (c.written) {
            EXPECT_NE(fileText(path), "0 0\n") << c.what;
        }
        EXPECT_EQ(warnings.find("could not write the mesh") != std::string::npos, c.failWrite) << warnings;
    }
}

}  // namespace
