/*
 * Holds key-frame images in an atlas, a square grid of equal cells, and draws the output texture
 * from it. addImage places each image in a cell, reusing freed cells first, and atlasCoords maps
 * image coordinates into the atlas. Each reconstruction calls beginAtlas, which copies the atlas
 * into texture_; vertexColorTriangle and renderTriangle then draw on that copy, which atlas()
 * returns. The first image and maxTextureSize_ fix the grid. When cells run out, grow doubles the
 * grid and halves every stored image, so cells are numbered in a Morton order of blocks.
 * Vertex-coloured faces take 2x2 pixel blocks from cells without images, counted by ordinal_ and
 * block_.
 */
#include "reconstruction/texture_renderer.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameter_checks.hpp"
#include "util/error.hpp"
#include "util/three_channels.hpp"

namespace reconstruction {
namespace {

// The image as 8-bit blue-green-red.
cv::Mat threeChannels(quorvane::Bitmap& image) {
    const cv::Mat mat = image.asOpenCV(true);
    // Only 8-bit channels are accepted, and grey, BGR or BGRA is converted to three channels.
    if (mat.depth() != CV_8U) util::throwError("texture images must have 8-bit channels");
    if (mat.channels() != 1 && mat.channels() != 3 && mat.channels() != 4) util::throwError("invalid channels");
    return util::threeChannels(mat);
}

// Half of a plus half of b per channel, each half rounded, saturated.
cv::Vec3b halfSum(const cv::Vec3b& a, const cv::Vec3b& b) {
    cv::Vec3b sum;
    // 10 and 20 give 5 + 10 = 15. 255 and 255 give 256, saturated to 255.
    for (int c = 0; c < 3; ++c) sum[c] = cv::saturate_cast<std::uint8_t>(cvRound(a[c] * 0.5) + cvRound(b[c] * 0.5));
    return sum;
}

// Colours come as red, green, blue; OpenCV pixels store blue first.
cv::Vec3b bgr(const std::array<std::uint8_t, 3>& rgb) { return {rgb[2], rgb[1], rgb[0]}; }

class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(int maxTextureSize) : maxTextureSize_(maxTextureSize) {}

    void addImage(std::int32_t keyFrameId, quorvane::Bitmap& image) override {
        const cv::Mat source = threeChannels(image);
        int cell = 0;
        if (free_.empty()) {
            // With no grid yet, used_ is 0 and equals the 0 cells, so the first image builds the
            // grid. Later this doubles a full grid.
            if (used_ >= grid_ * grid_) grow(&source);
            cell = used_++;
        } else {
            cell = free_.back();
            free_.pop_back();
        }
        cells_[keyFrameId] = cell;
        // A view into atlas_, so writing target fills the cell in place.
        cv::Mat target = atlas_(cellRect(cell));
        // Images of another size than the cells are scaled into them too.
        if (scale_ == 1 && source.size() == target.size()) {
            source.copyTo(target);
        } else {
            cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
        }
    }

    void removeImage(std::int32_t keyFrameId) override {
        const auto found = cells_.find(keyFrameId);
        if (found == cells_.end()) return;
        // Only the cell number is freed. Its pixels stay until another image or a vertex-colour
        // block overwrites them.
        free_.push_back(found->second);
        cells_.erase(found);
    }

    TexturePoint atlasCoords(std::int32_t keyFrameId, const TexturePoint& p) const override {
        if (keyFrameId == 0) return {0.0f, 0.0f};
        // Throws for an id without a cell.
        const auto [column, row] = cellPosition(cells_.at(keyFrameId));
        const auto grid = static_cast<float>(grid_);
        // Rows count from the top, t from the bottom. With grid 4, column 1, row 2 and p = (0.5,
        // 0.75): s = 1.5 / 4 = 0.375 and t = 1 − 2.25 / 4 = 0.4375.
        return {(static_cast<float>(column) + p[0]) / grid, 1.0f - (static_cast<float>(row) + 1.0f - p[1]) / grid};
    }

    void beginAtlas() override {
        ordinal_ = 0;
        block_ = 0;
        // A new image: the previous output may be a published mesh's texture.
        if (grid_ > 0) texture_ = atlas_.clone();
    }

    void reserveVertexColorTriangles(std::size_t count) override {
        // Block 0 of the first free cell is never used. Grows while the blocks
        // do not fit and a growth makes room for more of them.
        if (grid_ == 0) return;
        const auto needed = static_cast<long long>(count);
        // Stops when a doubled grid would not add capacity, as once cells get too small for 2x2
        // blocks.
        while (count > 0 && blockCapacity(grid_) < needed && blockCapacity(2 * grid_) > blockCapacity(grid_)) {
            grow(nullptr);
        }
    }

    void renderTriangle(
        const TextureRenderRecord& record, const TextureCandidate* candidates, std::size_t count) override {
        // Does nothing before the first image has built the atlas.
        if (grid_ == 0 || texture_.empty()) return;
        std::array<cv::Point2f, 3> destination;
        for (int k = 0; k < 3; ++k) destination[k] = pixelOf(record.keyFrameId, record.imageCoords[k]);
        const cv::Rect rect = cv::boundingRect(std::vector<cv::Point2f>(destination.begin(), destination.end()));
        if (rect.width <= 0 || rect.height <= 0) return;
        // Moves the corners into the rectangle's own frame, matching the scratch images.
        for (cv::Point2f& p : destination) p -= cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));
        prepareScratch(rect.size(), destination);
        cv::Mat accumulator = accumulator_(cv::Rect({0, 0}, rect.size()));
        cv::Mat warped = warp_(cv::Rect({0, 0}, rect.size()));
        for (std::size_t i = 0; i < count; ++i) {
            // One failing candidate ends the face before the copy, so it keeps whatever texture_
            // holds there.
            if (!warpCandidate(candidates[i], destination, warped)) return;
            // Blended weights sum to 1, as assign produces, so the sum stays within 8 bits;
            // convertTo and add saturate anyway.
            warped.convertTo(warped, -1, candidates[i].blendWeight);
            cv::add(accumulator, warped, accumulator);
        }
        // The mask limits the copy to the triangle's pixels, leaving the rest of the box
        // untouched.
        accumulator.copyTo(texture_(rect), mask_(cv::Rect({0, 0}, rect.size())));
    }

    TextureTriangle vertexColorTriangle(const TextureCandidate& candidate) override {
        TextureTriangle coords{};
        // A block needs at least 2 x 2 pixels.
        if (grid_ == 0 || texture_.cols < 2 || texture_.rows < 2) return coords;
        const cv::Point block = nextBlock();
        for (int i = 0; i < 3; ++i) {
            const int x = block.x + i % 2, y = block.y + i / 2;
            texture_.at<cv::Vec3b>(y, x) = bgr(candidate.vertexColors[i]);
            // Texel centres: the pixel (10, 20) in a 1024 x 1024 texture gives (10.5 / 1024, 1 −
            // 20.5 / 1024).
            coords[i] = {(static_cast<float>(x) + 0.5f) / static_cast<float>(texture_.cols),
                1.0f - (static_cast<float>(y) + 0.5f) / static_cast<float>(texture_.rows)};
        }
        // The pixel diagonal to the first gets the mean of the other two.
        texture_.at<cv::Vec3b>(block.y + 1, block.x + 1) =
            halfSum(texture_.at<cv::Vec3b>(block.y, block.x + 1), texture_.at<cv::Vec3b>(block.y + 1, block.x));
        return coords;
    }

    const cv::Mat& atlas() const override { return texture_; }

private:
    // Column and row of a cell: blocks of c0 x c0 cells (c0 the first grid)
    // filled row by row, the blocks themselves in Morton order.
    std::pair<int, int> cellPosition(int cell) const {
        const int c0 = grid_ / scale_;
        // c0 = 2 with grid 4: cell 5 gives b = 1 and d = 1, so e = 1 and f = 0, giving column 3,
        // row 0. The top-right quadrant holds cells 4 to 7.
        const int b = cell % (c0 * c0);
        int d = cell / (c0 * c0);
        int e = 0, f = 0;
        for (int k = 0; d != 0; ++k, d >>= 2) {
            e |= (d & 1) << k;
            f |= ((d >> 1) & 1) << k;
        }
        return {b % c0 + c0 * e, b / c0 + c0 * f};
    }

    cv::Rect cellRect(int cell) const {
        const auto [column, row] = cellPosition(cell);
        const int w = atlas_.cols / grid_, h = atlas_.rows / grid_;
        return {w * column, h * row, w, h};
    }

    // The pixel of an image point, clamped into the atlas.
    cv::Point2f pixelOf(std::int32_t keyFrameId, const TexturePoint& imagePoint) const {
        const TexturePoint st = atlasCoords(keyFrameId, imagePoint);
        const auto width = static_cast<float>(atlas_.cols), height = static_cast<float>(atlas_.rows);
        // The clamps keep corners inside the atlas for the bounding boxes and affine transforms.
        float x = width * st[0], y = height * (1.0f - st[1]) - 1.0f;
        x = x > 0.0f ? std::min(x, width - 1.0f) : 0.0f;
        y = y > 0.0f ? std::min(y, height - 1.0f) : 0.0f;
        return {x, y};
    }

    // Scratch images at least `size`; the accumulator cleared and the
    // triangle filled into the mask.
    void prepareScratch(const cv::Size& size, const std::array<cv::Point2f, 3>& triangle) {
        // The scratch images only grow and their contents are not kept, so the used area is
        // cleared each time.
        for (cv::Mat* m : {&warp_, &accumulator_, &mask_}) {
            if (m->cols < size.width || m->rows < size.height) {
                *m = cv::Mat(std::max(m->rows, size.height), std::max(m->cols, size.width), CV_8UC3);
            }
        }
        const cv::Rect area({0, 0}, size);
        accumulator_(area).setTo(cv::Scalar::all(0));
        mask_(area).setTo(cv::Scalar::all(0));
        std::array<cv::Point, 3> corners;
        // Corners are truncated to whole pixels for the mask fill.
        for (int k = 0; k < 3; ++k) corners[k] = {static_cast<int>(triangle[k].x), static_cast<int>(triangle[k].y)};
        cv::Mat mask = mask_(area);
        cv::fillConvexPoly(mask, corners.data(), 3, cv::Scalar::all(1), cv::LINE_8, 0);
    }

    // The candidate's view of the triangle warped onto `destination`; false
    // (with a warning) when its source covers no pixel.
    bool warpCandidate(
        const TextureCandidate& candidate, const std::array<cv::Point2f, 3>& destination, cv::Mat& warped) {
        cv::Mat& patch = colorPatch(candidate);
        std::array<cv::Point2f, 3> source;
        for (int k = 0; k < 3; ++k) source[k] = pixelOf(candidate.keyFrameId, candidate.imageCoords[k]);
        const cv::Rect rect = cv::boundingRect(std::vector<cv::Point2f>(source.begin(), source.end()));
        if (rect.width <= 0 || rect.height <= 0) {
            std::fputs("Quorvane WARN: empty src rect\n", stderr);
            return false;
        }
        for (cv::Point2f& p : source) p -= cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));
        // Reads from atlas_, not texture_, so earlier drawing never feeds into later blends.
        cv::Mat image = atlas_(rect);
        if (candidate.vertexColored) {
            // Patch pixels (0,0), (1,0) and (0,1) hold corners 0, 1 and 2, as colorPatch lays them
            // out.
            source = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
            image = patch;
        }
        const cv::Mat affine = cv::getAffineTransform(source.data(), destination.data());
        // Reflected borders supply pixels just outside the source box.
        cv::warpAffine(image, warped, affine, warped.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar());
        return true;
    }

    cv::Mat& colorPatch(const TextureCandidate& candidate) {
        if (patch_.empty()) patch_ = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(0));
        patch_.at<cv::Vec3b>(0, 0) = bgr(candidate.vertexColors[0]);
        patch_.at<cv::Vec3b>(0, 1) = bgr(candidate.vertexColors[1]);
        patch_.at<cv::Vec3b>(1, 0) = bgr(candidate.vertexColors[2]);
        patch_.at<cv::Vec3b>(1, 1) = halfSum(patch_.at<cv::Vec3b>(0, 1), patch_.at<cv::Vec3b>(1, 0));
        return patch_;
    }

    // 2 x 2 blocks per cell, and blocks in the cells without images, of the
    // atlas laid out as a grid of `grid` cells per side.
    long long blocksPerCell(int grid) const {
        // An atlas of 2048 at grid 8 has 256-pixel cells, so 128 × 128 = 16384 blocks.
        return static_cast<long long>(atlas_.cols / grid / 2) * static_cast<long long>(atlas_.rows / grid / 2);
    }
    long long blocksPerCell() const { return blocksPerCell(grid_); }
    long long blockCapacity(int grid) const {
        const long long freeCells = static_cast<long long>(grid) * grid + static_cast<long long>(free_.size()) - used_;
        // Cells never used plus freed ones. The minus one is block 0 of the first free cell, which
        // nextBlock skips.
        return blocksPerCell(grid) * freeCells - 1;
    }

    // The pixel of the next 2 x 2 vertex-colour block; (0, 0) when no cell is
    // left.
    cv::Point nextBlock() {
        if (blocksPerCell() == 0) return {0, 0};
        // The counter advances before it is used, so after beginAtlas the first block is block 1
        // of ordinal 0, while later cells start at block 0.
        if (block_ + 1 == blocksPerCell()) {
            ++ordinal_;
            block_ = 0;
        } else {
            ++block_;
        }
        const auto freeCount = static_cast<long long>(free_.size());
        const long long cell =
            ordinal_ < freeCount ? free_[static_cast<std::size_t>(ordinal_)] : ordinal_ + used_ - freeCount;
        if (cell >= static_cast<long long>(grid_) * grid_) return {0, 0};
        const cv::Rect rect = cellRect(static_cast<int>(cell));
        const int across = rect.width / 2;
        // Blocks fill their cell row by row, two pixels apart.
        return {rect.x + 2 * static_cast<int>(block_ % across), rect.y + 2 * static_cast<int>(block_ / across)};
    }

    // The first image fixes the grid; later growths halve every image into
    // the top-left quadrant of a doubled grid.
    void grow(const cv::Mat* first) {
        if (grid_ == 0) {
            if (!first) return;
            const int longest = std::max(first->cols, first->rows);
            if (longest >= maxTextureSize_) util::throwError("x:50");
            // maxTextureSize_ 4096 with a 640 x 480 image gives grid 6, so the atlas is 3840 wide
            // and 2880 high.
            grid_ = maxTextureSize_ / longest;
            atlas_ = cv::Mat(grid_ * first->rows, grid_ * first->cols, CV_8UC3, cv::Scalar::all(0));
            texture_ = atlas_.clone();
            return;
        }
        scale_ *= 2;
        grid_ *= 2;
        cv::Mat shrunk(atlas_.size(), CV_8UC3, cv::Scalar::all(0));
        cv::Mat quadrant = shrunk(cv::Rect(0, 0, atlas_.cols / 2, atlas_.rows / 2));
        // Cell numbers stay valid: in the Morton order every existing cell keeps its column and
        // row, which now lie in the top-left quadrant.
        cv::resize(atlas_, quadrant, quadrant.size(), 0, 0, cv::INTER_LINEAR);
        atlas_ = shrunk;
        // The texture is restarted from the atlas, discarding anything drawn on it, so this must
        // precede beginAtlas's drawing.
        texture_ = atlas_.clone();
    }

    int maxTextureSize_;
    // Doubled on each growth, so the first grid's cell count per side is grid_ / scale_.
    int scale_ = 1;
    int grid_ = 0;
    // Cells handed out from the end of the numbering; freed cells are tracked in free_ instead.
    int used_ = 0;
    absl::flat_hash_map<std::int32_t, std::int32_t> cells_;
    // Reused from the back, so the latest freed cell is taken first.
    std::vector<std::int32_t> free_;
    cv::Mat atlas_, texture_;
    long long ordinal_ = 0, block_ = 0;
    cv::Mat patch_, warp_, accumulator_, mask_;
};

}  // namespace

TextureRenderer::~TextureRenderer() = default;

std::unique_ptr<TextureRenderer> TextureRenderer::build(const odometry::ParametersSlam& parameters) {
    // The size must be at least 1 before the renderer is made.
    odometry::checkAtLeast("reconstructionMaxTextureSize", parameters.reconstructionMaxTextureSize, 1);
    return std::make_unique<TextureRendererImpl>(parameters.reconstructionMaxTextureSize);
}

}  // namespace reconstruction
