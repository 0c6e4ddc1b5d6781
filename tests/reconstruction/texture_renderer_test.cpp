/*
 * Tests an atlas that packs key-frame images into a square grid of equal cells, maps image
 * coordinates into it and paints textured or vertex-coloured triangles. The first image fixes the
 * cell size. Once more images arrive than the grid holds, the grid side doubles and every image is
 * halved, with new cells numbered block by block; freed cells are reused. beginAtlas yields a new
 * buffer drawn from the stored images, and renderTriangle and vertexColorTriangle paint into it,
 * while a Mat taken earlier from atlas() keeps its pixels. Texture s runs rightwards and t
 * upwards, so atlas rows count from 1 - t.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/texture_renderer.hpp"

namespace {

using reconstruction::TextureCandidate;
using reconstruction::TexturePoint;
using reconstruction::TextureRenderer;

// Builds a renderer with the given size limit; in these tests the atlas side stays within it, and
// 0 is refused with invalid_argument.
std::unique_ptr<TextureRenderer> rendererOf(int maxTextureSize) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionMaxTextureSize = maxTextureSize;
    return TextureRenderer::build(parameters);
}

// An RGB bitmap of one colour (red, green, blue).
std::unique_ptr<quorvane::Bitmap> solid(int width, int height, std::array<std::uint8_t, 3> rgb) {
    auto bitmap = quorvane::Bitmap::create(width, height, quorvane::ColorFormat::RGB);
    std::uint8_t* data = bitmap->getMutableData();
    // Writes three bytes per pixel in red, green, blue order, treating rows as packed.
    for (int i = 0; i < width * height; ++i) std::memcpy(data + 3 * i, rgb.data(), 3);
    return bitmap;
}

std::array<std::uint8_t, 3> colorOf(int id) {
    // Derives a per-id colour from multiples of 7 and 13, so neighbouring ids differ; for example,
    // id 2 gives (14, 26, 200).
    return {static_cast<std::uint8_t>(id * 7 % 256), static_cast<std::uint8_t>(id * 13 % 256), 200};
}

// The atlas pixel (blue, green, red) at texture coordinates st.
cv::Vec3b pixelAt(const cv::Mat& atlas, const TexturePoint& st) {
    // Row (1 - t) * rows and column s * cols, truncated, so t = 1 is row 0, the top.
    return atlas.at<cv::Vec3b>(static_cast<int>((1 - st[1]) * static_cast<float>(atlas.rows)),
        static_cast<int>(st[0] * static_cast<float>(atlas.cols)));
}

// OpenCV stores channels blue first.
cv::Vec3b bgrOf(std::array<std::uint8_t, 3> rgb) { return {rgb[2], rgb[1], rgb[0]}; }

TEST(TextureRenderer, FirstImageFixesTheGrid) {
    auto renderer = rendererOf(8192);
    auto image = solid(640, 480, {1, 2, 3});
    renderer->addImage(5, *image);
    renderer->beginAtlas();
    // 640 fits 12 times into 8192 (7680 pixels), and the grid is square, so the atlas has 12 * 480
    // = 5760 rows.
    EXPECT_EQ(renderer->atlas().rows, 5760);
    EXPECT_EQ(renderer->atlas().cols, 7680);
    EXPECT_EQ(renderer->atlas().type(), CV_8UC3);
    const TexturePoint topLeft = renderer->atlasCoords(5, {0, 1});
    EXPECT_FLOAT_EQ(topLeft[0], 0);
    EXPECT_FLOAT_EQ(topLeft[1], 1);
    const TexturePoint bottomRight = renderer->atlasCoords(5, {1, 0});
    // A cell spans 1/12 of the atlas each way, so image corner (1, 0), its bottom-right, lands at
    // s = 1/12, t = 1 - 1/12.
    EXPECT_FLOAT_EQ(bottomRight[0], 1 / 12.0f);
    EXPECT_FLOAT_EQ(bottomRight[1], 1 - 1 / 12.0f);
    // Pixel (479, 639) is the last pixel of the copied image; one step diagonally further is the
    // next, empty cell.
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(479, 639), cv::Vec3b(3, 2, 1));
    EXPECT_EQ(renderer->atlas().at<cv::Vec3b>(480, 640), cv::Vec3b(0, 0, 0));
    // Extra parentheses stop the commas of the braced values from splitting the macro's arguments;
    // (0.5, 0.5) of id 0 maps to (0, 0).
    EXPECT_EQ((renderer->atlasCoords(0, {0.5f, 0.5f})), (TexturePoint{0, 0}));
    EXPECT_THROW(renderer->atlasCoords(6, {0, 0}), std::out_of_range);
}

TEST(TextureRenderer, GrowthKeepsCellsAndHalvesImages) {
    // 64 x 48 images under 819 pixels: a 12 x 12 grid as 640 x 480 under 8192.
    auto renderer = rendererOf(819);
    for (int id = 1; id <= 145; ++id) renderer->addImage(id, *solid(64, 48, colorOf(id)));
    renderer->beginAtlas();
    const cv::Mat& atlas = renderer->atlas();
    // 145 images exceed the 144 cells of a 12 x 12 grid, yet the atlas keeps its 12 * 64 by 12 *
    // 48 pixels.
    EXPECT_EQ(atlas.size(), cv::Size(768, 576));
    // Grid 24: cells of 32 x 24; image k at cell k - 1, the first 144 in the
    // top-left quadrant, cell 144 at column 12 of row 0 (first of the block to
    // the right).
    for (int id = 1; id <= 145; ++id) {
        const TexturePoint corner = renderer->atlasCoords(id, {0, 1});
        const int cell = id - 1;
        // For example, id 13 is cell 12, at column 0 of row 1 with corner t = 1 - 1/24, and id 145
        // is cell 144, at column 12 of row 0.
        const int column = cell < 144 ? cell % 12 : 12, row = cell < 144 ? cell / 12 : 0;
        EXPECT_FLOAT_EQ(corner[0], column / 24.0f) << id;
        EXPECT_FLOAT_EQ(corner[1], 1 - row / 24.0f) << id;
        // The cell middle samples the halved image, still in its id's solid colour.
        EXPECT_EQ(pixelAt(atlas, renderer->atlasCoords(id, {0.5f, 0.5f})), bgrOf(colorOf(id))) << id;
    }
    // The bottom-right quadrant holds no image yet and stays black.
    EXPECT_EQ(atlas.at<cv::Vec3b>(575, 767), cv::Vec3b(0, 0, 0));
    // Cells of the grown grid continue block by block: 288 lies at column 0,
    // row 12.
    for (int id = 146; id <= 289; ++id) renderer->addImage(id, *solid(64, 48, colorOf(id)));
    // Only coordinates are checked after this growth, without calling beginAtlas again.
    const TexturePoint cell288 = renderer->atlasCoords(289, {0, 1});
    EXPECT_FLOAT_EQ(cell288[0], 0);
    EXPECT_FLOAT_EQ(cell288[1], 1 - 12 / 24.0f);
}

TEST(TextureRenderer, RemovedCellIsReusedFirst) {
    auto renderer = rendererOf(100);
    // 20 x 10 images under 100 give a 5 x 5 grid, and ids 1 to 4 take the first four cells.
    for (int id = 1; id <= 4; ++id) renderer->addImage(id, *solid(20, 10, colorOf(id)));
    const TexturePoint second = renderer->atlasCoords(2, {0, 1});
    const TexturePoint third = renderer->atlasCoords(3, {0, 1});
    // 3 is freed before 2, so first-freed-first-reused would give 7 the third cell; the expected
    // result matches either lowest-cell-first or last-freed-first reuse.
    renderer->removeImage(3);
    renderer->removeImage(2);
    renderer->removeImage(42);  // no cell: ignored
    EXPECT_THROW(renderer->atlasCoords(2, {0, 1}), std::out_of_range);
    renderer->addImage(7, *solid(20, 10, colorOf(7)));
    renderer->addImage(8, *solid(20, 10, colorOf(8)));
    EXPECT_EQ(renderer->atlasCoords(7, {0, 1}), second);
    EXPECT_EQ(renderer->atlasCoords(8, {0, 1}), third);
    renderer->beginAtlas();
    // The reused cell now shows id 7's image, not the removed one.
    EXPECT_EQ(pixelAt(renderer->atlas(), renderer->atlasCoords(7, {0.5f, 0.5f})), bgrOf(colorOf(7)));
}

TEST(TextureRenderer, RefusesWhatCannotBeStored) {
    EXPECT_THROW(rendererOf(0), std::invalid_argument);
    struct Case {
        int width;
        quorvane::ColorFormat format;
        std::string message;
    };
    // A 100-pixel-wide RGB image under a limit of 100 is refused with the first message, and a
    // 16-bit grey image for its channel depth; each case uses a fresh renderer.
    const Case cases[] = {
        {100, quorvane::ColorFormat::RGB, "Quorvane error: x:50"},
        {99, quorvane::ColorFormat::GRAY16, "Quorvane error: texture images must have 8-bit channels"},
    };
    for (const Case& c : cases) {
        auto renderer = rendererOf(100);
        auto image = quorvane::Bitmap::create(c.width, 10, c.format);
        try {
            renderer->addImage(1, *image);
            // Reached only if addImage did not throw; the expected message doubles as the failure
            // text.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Grey and RGBA images become blue-green-red.
    auto renderer = rendererOf(100);
    auto grey = quorvane::Bitmap::create(10, 10, quorvane::ColorFormat::GRAY);
    std::memset(grey->getMutableData(), 77, 100);
    auto rgba = quorvane::Bitmap::create(10, 10, quorvane::ColorFormat::RGBA);
    // Every pixel gets the same four bytes; the expected atlas pixel is the first three bytes
    // reversed, with the fourth dropped.
    for (int i = 0; i < 100; ++i) std::memcpy(rgba->getMutableData() + 4 * i, "\x0a\x14\x1e\xff", 4);
    renderer->addImage(1, *grey);
    renderer->addImage(2, *rgba);
    renderer->beginAtlas();
    // Grey 77 fills all three channels.
    EXPECT_EQ(pixelAt(renderer->atlas(), renderer->atlasCoords(1, {0.5f, 0.5f})), cv::Vec3b(77, 77, 77));
    EXPECT_EQ(pixelAt(renderer->atlas(), renderer->atlasCoords(2, {0.5f, 0.5f})), cv::Vec3b(30, 20, 10));
}

TextureCandidate candidateOf(std::int32_t id, float weight, const reconstruction::TextureTriangle& coords) {
    TextureCandidate c;
    c.keyFrameId = id;
    c.blendWeight = weight;
    c.imageCoords = coords;
    return c;
}

TEST(TextureRenderer, TrianglesBlendTheirCandidatesInsideOnly) {
    // 100 x 80 images: key frame 1 a gradient, key frames 2 and 3 solid.
    auto renderer = rendererOf(400);
    cv::Mat gradient(80, 100, CV_8UC3);
    for (int y = 0; y < 80; ++y) {
        // Blue rises with x and green with y, so a warp that shifted pixels would break the
        // self-warp check at the end.
        for (int x = 0; x < 100; ++x) gradient.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 50);
    }
    auto image = quorvane::Bitmap::createReference(gradient);
    renderer->addImage(1, *image);
    renderer->addImage(2, *solid(100, 80, {200, 100, 40}));
    renderer->addImage(3, *solid(100, 80, {100, 60, 120}));
    // In cell pixels the triangle is (20, 16), (80, 24), (30, 64), with area 0.5 * |60 * 48 - 8 *
    // 10| = 1400 pixels, enough to exceed 800 once a 2-pixel band is trimmed.
    const reconstruction::TextureTriangle coords{{{0.2f, 0.8f}, {0.8f, 0.7f}, {0.3f, 0.2f}}};
    TextureCandidate vertexColored;
    vertexColored.vertexColored = 1;
    vertexColored.blendWeight = 1.0f;
    vertexColored.vertexColors = {{{8, 16, 32}, {8, 16, 32}, {8, 16, 32}}};
    struct Case {
        const char* what;
        std::vector<TextureCandidate> candidates;
        cv::Vec3b inside;  // blue, green, red
    };
    // Weights add source colours channel by channel and clamp: halves of (200, 100, 40) and (100,
    // 60, 120) give (150, 80, 80), while full weights give 300 in red, clamped to 255.
    const Case cases[] = {
        {"one other view", {candidateOf(2, 1.0f, coords)}, {40, 100, 200}},
        {"halves", {candidateOf(2, 0.5f, coords), candidateOf(3, 0.5f, coords)}, {80, 80, 150}},
        {"saturated", {candidateOf(2, 1.0f, coords), candidateOf(3, 1.0f, coords)}, {160, 160, 255}},
        {"vertex colours", {vertexColored}, {32, 16, 8}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh atlas holding the three images, so earlier cases leave no
        // paint behind.
        renderer->beginAtlas();
        const cv::Mat before = renderer->atlas().clone();
        // The target is key frame 1's cell at coords; each candidate samples its own image at the
        // same coords.
        renderer->renderTriangle({1, coords}, c.candidates.data(), c.candidates.size());
        const cv::Mat& after = renderer->atlas();
        std::vector<cv::Point2f> triangle;
        for (const TexturePoint& p : coords) {
            const TexturePoint st = renderer->atlasCoords(1, p);
            // Pixel rows as the renderer takes them: (1 - t) H - 1.
            triangle.emplace_back(
                st[0] * static_cast<float>(after.cols), (1 - st[1]) * static_cast<float>(after.rows) - 1);
        }
        int inside = 0;
        for (int y = 0; y < after.rows; ++y) {
            for (int x = 0; x < after.cols; ++x) {
                const double distance = cv::pointPolygonTest(triangle, cv::Point2f(x, y), true);
                // Pixels within 2 of the edge go unchecked, so edge rounding cannot fail the test.
                if (distance > 2) {
                    ++inside;
                    EXPECT_EQ(after.at<cv::Vec3b>(y, x), c.inside) << c.what << " " << x << " " << y;
                } else if (distance < -2) {
                    // An ASSERT here ends the whole test at the first changed pixel outside the
                    // triangle.
                    ASSERT_EQ(after.at<cv::Vec3b>(y, x), before.at<cv::Vec3b>(y, x)) << c.what << " " << x << " " << y;
                }
            }
        }
        EXPECT_GT(inside, 800) << c.what;
    }
    // The same view warps onto itself: the gradient stays (within rounding).
    renderer->beginAtlas();
    const cv::Mat before = renderer->atlas().clone();
    const TextureCandidate self = candidateOf(1, 1.0f, coords);
    renderer->renderTriangle({1, coords}, &self, 1);
    // A largest channel difference of at most 1 allows for resampling rounding.
    EXPECT_LE(cv::norm(renderer->atlas(), before, cv::NORM_INF), 1.0);
}

// A mesh keeps the texture atlas() hands out instead of a copy: no later
// texture, painting or growth writes into it.
TEST(TextureRenderer, AHandedOutTextureIsNeverWrittenAgain) {
    auto renderer = rendererOf(400);  // 100 x 80 cells, a 4 x 4 grid
    for (std::int32_t id = 1; id <= 3; ++id) renderer->addImage(id, *solid(100, 80, colorOf(id)));
    const reconstruction::TextureTriangle coords{{{0.2f, 0.8f}, {0.8f, 0.7f}, {0.3f, 0.2f}}};
    const TextureCandidate second = candidateOf(2, 1.0f, coords);
    const TextureCandidate third = candidateOf(3, 1.0f, coords);
    renderer->beginAtlas();
    renderer->renderTriangle({1, coords}, &second, 1);
    const cv::Mat published = renderer->atlas();  // shares the pixels
    const cv::Mat pixels = published.clone();

    renderer->beginAtlas();
    // beginAtlas allocates a new buffer instead of overwriting the published one.
    EXPECT_NE(renderer->atlas().data, published.data);
    renderer->renderTriangle({1, coords}, &third, 1);
    TextureCandidate colored;
    colored.vertexColored = 1;
    colored.vertexColors = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    renderer->vertexColorTriangle(colored);
    EXPECT_EQ(cv::norm(published, pixels, cv::NORM_INF), 0.0);
    // The new atlas did change, so the untouched published copy does not come from a lack of
    // drawing.
    EXPECT_GT(cv::norm(renderer->atlas(), pixels, cv::NORM_INF), 0.0);
    // Growth (the 17th image) and the next texture leave it alone too.
    for (std::int32_t id = 4; id <= 17; ++id) renderer->addImage(id, *solid(100, 80, colorOf(id)));
    renderer->beginAtlas();
    EXPECT_EQ(cv::norm(published, pixels, cv::NORM_INF), 0.0);
}

TEST(TextureRenderer, VertexColourBlocksFillCellsWithoutImages) {
    // 16 x 8 images under 80: a 5 x 5 grid of 16 x 8 cells, 32 2 x 2 blocks
    // each; one image leaves 24 cells, 767 blocks (block 0 of the first free
    // cell is skipped). One growth gives 99 cells of 8 blocks (791), a second
    // 399 cells of 2 blocks (797).
    struct Case {
        int count;
        int grid;
    };
    // Count 768 exceeds the 767 free blocks of grid 5, so the grid doubles to 10; 795 exceeds 791,
    // so it doubles again to 20.
    for (const Case& c : {Case{767, 5}, Case{768, 10}, Case{795, 20}}) {
        // Copied because the loop below declares a TextureCandidate also named c, which hides the
        // case.
        const int count = c.count;
        auto renderer = rendererOf(80);
        renderer->addImage(1, *solid(16, 8, {250, 250, 250}));
        // Reserving up front grows the grid before any block is drawn, which shows as s = 1/grid
        // at image 1's right edge.
        renderer->reserveVertexColorTriangles(static_cast<std::size_t>(count));
        EXPECT_FLOAT_EQ(renderer->atlasCoords(1, {1, 0})[0], 1.0f / static_cast<float>(c.grid)) << count;
        renderer->beginAtlas();
        // Image 1 keeps cell 0, which shrinks with the grid: 16 x 8 at grid 5, 8 x 4 at 10 and 4 x
        // 2 at 20.
        const cv::Rect image(0, 0, 80 / c.grid, 40 / c.grid);
        const cv::Mat imagePixels = renderer->atlas()(image).clone();
        std::vector<cv::Point> seen;
        for (int i = 0; i < count; ++i) {
            TextureCandidate c;
            c.vertexColored = 1;
            // Vertex 0's last channel varies with i, so consecutive blocks differ.
            c.vertexColors = {{{10, 20, static_cast<std::uint8_t>(i % 200)}, {30, 40, 50}, {70, 80, 90}}};
            const reconstruction::TextureTriangle coords = renderer->vertexColorTriangle(c);
            // Each corner's coordinates land on a pixel holding that vertex's colour.
            for (int k = 0; k < 3; ++k) EXPECT_EQ(pixelAt(renderer->atlas(), coords[k]), bgrOf(c.vertexColors[k]));
            const cv::Mat& atlas = renderer->atlas();
            const int x = static_cast<int>(coords[0][0] * static_cast<float>(atlas.cols));
            const int y = static_cast<int>((1 - coords[0][1]) * static_cast<float>(atlas.rows));
            // Halves of blue 50 and 90, green 40 and 80, red 30 and 70.
            EXPECT_EQ(atlas.at<cv::Vec3b>(y + 1, x + 1), cv::Vec3b(70, 60, 50));
            seen.emplace_back(x, y);
        }
        // Distinct blocks, none on the image.
        std::sort(seen.begin(), seen.end(), [](auto a, auto b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
        // No two sorted positions are equal, so every triangle got its own block.
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << count;
        // The image's pixels are unchanged, so no block overlaps it.
        EXPECT_EQ(cv::norm(renderer->atlas()(image), imagePixels, cv::NORM_INF), 0.0) << count;
    }
}

}  // namespace
