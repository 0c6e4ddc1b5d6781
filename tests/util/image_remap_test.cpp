// util::ImageRemap: table construction at its limits, the bilinear weights,
// and agreement with cv::remap on the same map, packed and strided; the
// table build and the resampling at every kernel level.
#include <gtest/gtest.h>

#include "common/kernel_levels.hpp"
#include "common/smooth_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/image_remap.hpp"

namespace {

using util::ImageRemap;

std::string buildError(int sw, int sh, int tw, int th) {
    try {
        ImageRemap::create(
            sw, sh, tw, th,
            [](int x, int y) {
                return ImageRemap::Point{float(x), float(y)};
            },
            false, false);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<built>";
}

TEST(ImageRemapBuild, SidesUpTo65535AreAcceptedAndTheSourceIsCheckedFirst) {
    EXPECT_EQ(buildError(65535, 1, 1, 1), "<built>");
    EXPECT_EQ(buildError(1, 1, 65535, 1), "<built>");
    EXPECT_EQ(buildError(65536, 1, 1, 1), "Quorvane error: Source image is too large (65536x1). Maximum=65535");
    EXPECT_EQ(buildError(1, 65536, 1, 65536), "Quorvane error: Source image is too large (1x65536). Maximum=65535");
    EXPECT_EQ(buildError(1, 1, 2, 65536), "Quorvane error: Target image is too large (2x65536). Maximum=65535");
}

// One-row images make single table entries observable through apply.
std::vector<std::uint8_t> applyRow(const std::vector<std::uint8_t>& source, float u, float v, bool bilinear,
    int sourceHeight = 1, std::vector<std::uint8_t>* valid = nullptr) {
    const int sw = static_cast<int>(source.size()) / sourceHeight;
    auto remap = ImageRemap::create(
        sw, sourceHeight, 1, 1,
        [&](int, int) {
            return ImageRemap::Point{u, v};
        },
        bilinear, false);
    std::vector<std::uint8_t> out(1, 77);
    std::vector<std::uint8_t> mask(1, 77);
    remap->apply(source.data(), 1, 1, out.data(), mask.data());
    if (valid) *valid = mask;
    return out;
}

TEST(ImageRemapBuild, NearestCoversHalfOpenPixelsAroundIntegerCentres) {
    const std::vector<std::uint8_t> row = {10, 20, 30, 40};
    std::vector<std::uint8_t> valid;
    EXPECT_EQ(applyRow(row, -0.4f, 0, false, 1, &valid)[0], 10);
    EXPECT_EQ(valid[0], 1);
    EXPECT_EQ(applyRow(row, 2.49f, 0, false)[0], 30);
    EXPECT_EQ(applyRow(row, 3.5f, 0, false, 1, &valid)[0], 0);  // u = width - 0.5
    EXPECT_EQ(valid[0], 0);
    EXPECT_EQ(applyRow(row, -0.6f, 0, false)[0], 0);
    EXPECT_EQ(applyRow(row, std::numeric_limits<float>::quiet_NaN(), 0, false, 1, &valid)[0], 0);
    EXPECT_EQ(valid[0], 0);
}

TEST(ImageRemapBuild, BilinearWeightsAreRoundedAndAddUpTo255WithTheRemainderOnTheFirst) {
    // u = x + 0.25: w01 = round(0.25 * 255) = 64, w00 = 255 - 64 = 191.
    EXPECT_EQ(applyRow({255, 0, 0}, 1.25f - 1.0f, 0, true)[0], 191);
    EXPECT_EQ(applyRow({0, 255, 0}, 0.25f, 0, true)[0], 64);
    // Last column: right-hand weights are 0 and w00 = 255 - w10. Here fy =
    // 0.5, fx = 0.25: w10 = round(0.75 * 0.5 * 255) = 96, w00 = 159, and the
    // value is the rounded weighted sum.
    const std::vector<std::uint8_t> twoRows = {0, 0, 200, 0, 0, 100};
    EXPECT_EQ(applyRow(twoRows, 2.25f, 0.5f, true, 2)[0], (159 * 200 + 96 * 100 + 127) / 255);
    EXPECT_EQ(applyRow({0, 0, 200}, 2.25f, 0, true)[0], 200);
}

// Last row: the lower weights are 0, so nothing of the memory after the
// source (here a row of 255 in the same buffer) reaches the value.
TEST(ImageRemapApply, BilinearInTheLastRowReadsNothingBelowIt) {
    const int w = 4, h = 3;
    std::vector<std::uint8_t> buffer(w * (h + 1), 0);
    std::fill(buffer.begin() + w * h, buffer.end(), 255);
    buffer[(h - 1) * w + 1] = 100;
    buffer[(h - 1) * w + 2] = 200;
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "with an input mask" : "unmasked");
        auto remap = ImageRemap::create(
            w, h, 1, 1,
            [](int, int) {
                return ImageRemap::Point{1.25f, 2.5f};
            },
            true, false);
        const std::vector<std::uint8_t> inValid(w * h, 1);
        std::uint8_t out = 77;
        remap->apply(buffer.data(), 1, 1, &out, nullptr, masked ? inValid.data() : nullptr);
        // fx = 0.25, fy = 0.5: w01 = round(0.5 * 0.25 * 255) = 32 and w00 =
        // 255 - 32 = 223 take all; the lower neighbours get nothing.
        EXPECT_EQ(out, (223 * 100 + 32 * 200 + 127) / 255);
    }
}

class ImageRemapLevels : public test::KernelLevelTest {};

// Rounded to nearest, a remap is unbiased: over a smooth image and sub-pixel
// positions its values average the exact bilinear ones (truncation would
// lose about half a grey level).
TEST_P(ImageRemapLevels, BilinearValuesAreRoundedWithoutBias) {
    const int sw = 96, sh = 64;
    const cv::Mat image = test::smoothImage(sw, sh, 1, 3);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> position(0.0f, 1.0f);
    cv::Mat mapX(sh, sw, CV_32F), mapY(sh, sw, CV_32F);
    for (int y = 0; y < sh; ++y) {
        for (int x = 0; x < sw; ++x) {
            mapX.at<float>(y, x) = std::min(x + position(rng), sw - 1.001f);
            mapY.at<float>(y, x) = std::min(y + position(rng), sh - 1.001f);
        }
    }
    auto remap = ImageRemap::create(
        sw, sh, sw, sh,
        [&](int x, int y) {
            return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
        },
        true, false);
    cv::Mat out(sh, sw, CV_8UC1);
    remap->applyStrided(image.data, image.step, 1, 1, out.data, out.step);
    double sum = 0, worst = 0;
    for (int y = 0; y < sh; ++y) {
        for (int x = 0; x < sw; ++x) {
            const double u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
            const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
            const double fx = u - x0, fy = v - y0;
            const auto at = [&](int dx, int dy) { return double(image.at<std::uint8_t>(y0 + dy, x0 + dx)); };
            const double exact =
                (1 - fy) * ((1 - fx) * at(0, 0) + fx * at(1, 0)) + fy * ((1 - fx) * at(0, 1) + fx * at(1, 1));
            const double error = out.at<std::uint8_t>(y, x) - exact;
            sum += error;
            worst = std::max(worst, std::abs(error));
        }
    }
    EXPECT_LT(std::abs(sum / (sw * sh)), 0.05);
    EXPECT_LT(worst, 1.0);
}

std::string applyError(ImageRemap& remap, int channels, int bytesPerChannel) {
    std::vector<std::uint8_t> source(4 * 4 * 8), target(4 * 4 * 8);
    try {
        remap.apply(source.data(), channels, bytesPerChannel, target.data());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<applied>";
}

TEST(ImageRemapApply, RefusesUnsupportedPixelLayouts) {
    auto identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    auto bilinear = ImageRemap::create(4, 4, 4, 4, identity, true, false);
    auto nearest = ImageRemap::create(4, 4, 4, 4, identity, false, false);
    EXPECT_EQ(applyError(*bilinear, 2, 2), "Quorvane error: x:232");
    EXPECT_EQ(applyError(*bilinear, 6, 1), "Quorvane error: unsupported bytes per pixel");
    EXPECT_EQ(applyError(*nearest, 3, 2), "Quorvane error: unsupported bytes per pixel");
    // Nearest mode copies 16-bit pixels byte for byte.
    EXPECT_EQ(applyError(*nearest, 2, 2), "<applied>");
}

TEST(ImageRemapApply, InputMaskRemovesSourcesAndNeighbours) {
    const int w = 4, h = 3;
    std::vector<std::uint8_t> source(w * h, 100);
    std::vector<std::uint8_t> inValid(w * h, 1);
    inValid[1 * w + 2] = 0;
    auto shift = [](int x, int y) { return ImageRemap::Point{float(x) + 0.5f, float(y)}; };
    std::vector<std::uint8_t> target(w * h), outValid(w * h);

    auto nearest = ImageRemap::create(
        w, h, w, h,
        [](int x, int y) {
            return ImageRemap::Point{float(x), float(y)};
        },
        false, false);
    nearest->apply(source.data(), 1, 1, target.data(), outValid.data(), inValid.data());
    EXPECT_EQ(target[1 * w + 2], 0);
    EXPECT_EQ(outValid[1 * w + 2], 0);
    EXPECT_EQ(target[1 * w + 1], 100);
    EXPECT_EQ(outValid[1 * w + 1], 1);

    // Bilinear: pixel (1, 1) reads (1, 1) and the masked (2, 1) at half weight
    // each; the masked half is dropped, not compensated.
    auto bilinear = ImageRemap::create(w, h, w, h, shift, true, false);
    bilinear->apply(source.data(), 1, 1, target.data(), outValid.data(), inValid.data());
    EXPECT_EQ(outValid[1 * w + 1], 1);
    EXPECT_LT(target[1 * w + 1], 55);
    EXPECT_GT(target[1 * w + 1], 45);
    EXPECT_EQ(target[0], 100);
}

// A smooth warp (rotation, scale, shift and a radial term) that maps part of
// the target outside the source.
struct Warp {
    cv::Mat mapX, mapY;
    ImageRemap::Mapping mapping;
};

Warp makeWarp(int sw, int sh, int tw, int th) {
    Warp warp;
    warp.mapX.create(th, tw, CV_32F);
    warp.mapY.create(th, tw, CV_32F);
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const double dx = x - tw / 2.0, dy = y - th / 2.0;
            const double r2 = (dx * dx + dy * dy) / (tw * tw);
            const double s = 1.05 + 0.2 * r2;
            warp.mapX.at<float>(y, x) = static_cast<float>(sw / 2.0 + s * (0.98 * dx - 0.17 * dy) + 0.37);
            warp.mapY.at<float>(y, x) = static_cast<float>(sh / 2.0 + s * (0.17 * dx + 0.98 * dy) - 0.21);
        }
    }
    const cv::Mat mx = warp.mapX, my = warp.mapY;
    warp.mapping = [mx, my](int x, int y) { return ImageRemap::Point{mx.at<float>(y, x), my.at<float>(y, x)}; };
    return warp;
}

struct RemapCase {
    std::string name;
    int channels;
    bool bilinear;
    bool strided;
};

void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class RemapVersusOpenCv : public test::KernelLevelCaseTest<RemapCase> {};

// Also: the whole-row resampling equals the pixel-by-pixel one of a mask
// that keeps every source pixel, bit for bit.
TEST_P(RemapVersusOpenCv, AgreesOnTheSameMap) {
    const RemapCase& c = testCase();
    const int sw = 160, sh = 120, tw = 150, th = 110;
    const cv::Mat packed = test::smoothImage(sw, sh, c.channels, 7);
    // Strided: the same pixels inside a wider buffer with garbage padding.
    cv::Mat wide(sh, sw + 13, packed.type(), cv::Scalar::all(255));
    cv::randu(wide, cv::Scalar::all(0), cv::Scalar::all(255));
    packed.copyTo(wide(cv::Rect(0, 0, sw, sh)));
    const cv::Mat source = c.strided ? wide(cv::Rect(0, 0, sw, sh)) : packed;
    ASSERT_EQ(source.isContinuous(), !c.strided);

    const Warp warp = makeWarp(sw, sh, tw, th);
    auto remap = ImageRemap::create(sw, sh, tw, th, warp.mapping, c.bilinear, false);
    cv::Mat ours(th, tw + (c.strided ? 5 : 0), packed.type(), cv::Scalar::all(33));
    cv::Mat oursView = ours(cv::Rect(0, 0, tw, th));
    std::vector<std::uint8_t> valid(tw * th);
    remap->applyStrided(source.data, source.step, c.channels, 1, oursView.data, oursView.step, valid.data());
    const std::vector<std::uint8_t> keepAll(sw * sh, 1);
    cv::Mat pixelByPixel(th, tw, packed.type());
    std::vector<std::uint8_t> pixelByPixelValid(tw * th);
    remap->applyStrided(source.data, source.step, c.channels, 1, pixelByPixel.data, pixelByPixel.step,
        pixelByPixelValid.data(), keepAll.data());
    EXPECT_EQ(cv::norm(oursView, pixelByPixel, cv::NORM_INF), 0.0);
    EXPECT_EQ(valid, pixelByPixelValid);

    cv::Mat reference;
    cv::remap(packed, reference, warp.mapX, warp.mapY, c.bilinear ? cv::INTER_LINEAR : cv::INTER_NEAREST,
        cv::BORDER_CONSTANT, cv::Scalar::all(0));

    int compared = 0, invalid = 0;  // invalid: no source in nearest mode
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const float u = warp.mapX.at<float>(y, x), v = warp.mapY.at<float>(y, x);
            const bool inside = u >= -0.5f && v >= -0.5f && u < sw - 0.5f && v < sh - 0.5f;
            if (!c.bilinear) {
                EXPECT_EQ(valid[y * tw + x], inside ? 1 : 0) << x << "," << y;
            }
            // OpenCV blends border pixels with the constant; compare where all
            // four bilinear neighbours lie inside.
            if (c.bilinear && !(u >= 0 && v >= 0 && u < sw - 1 && v < sh - 1)) continue;
            if (!inside) {
                for (int k = 0; k < c.channels; ++k) ASSERT_EQ(oursView.ptr<std::uint8_t>(y)[x * c.channels + k], 0);
                ++invalid;
                continue;
            }
            // At an exact half OpenCV rounds to even, the table rounds up.
            const bool tie = u - std::floor(u) == 0.5f || v - std::floor(v) == 0.5f;
            if (!c.bilinear && tie) continue;
            for (int k = 0; k < c.channels; ++k) {
                const int a = oursView.ptr<std::uint8_t>(y)[x * c.channels + k];
                const int b = reference.ptr<std::uint8_t>(y)[x * c.channels + k];
                if (c.bilinear) {
                    ASSERT_LE(std::abs(a - b), 1) << "pixel " << x << "," << y;
                } else {
                    ASSERT_EQ(a, b) << "pixel " << x << "," << y;
                }
            }
            ++compared;
        }
    }
    EXPECT_GT(compared, tw * th / 2);
    if (!c.bilinear) {
        EXPECT_GT(invalid, 0);  // the warp reaches outside the source
    }
    // Padding of the strided target stays untouched.
    if (c.strided) {
        EXPECT_EQ(ours.ptr<std::uint8_t>(th - 1)[tw * c.channels], 33);
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS_AND_CASES(RemapVersusOpenCv, RemapCase,
    ::testing::Values(RemapCase{"NearestGray", 1, false, false}, RemapCase{"NearestRgb", 3, false, false},
        RemapCase{"NearestRgbaStrided", 4, false, true}, RemapCase{"BilinearGray", 1, true, false},
        RemapCase{"BilinearGrayStrided", 1, true, true}, RemapCase{"BilinearRgbStrided", 3, true, true},
        RemapCase{"BilinearTwoChannel", 2, true, false}, RemapCase{"BilinearRgba", 4, true, false}),
    [](const RemapCase& c) { return c.name; });

// Whole rows are built several entries at a time; every entry must be the one
// a single-pixel remap of the same point gives, inside the source, at its
// last column and row, and outside it, with and without an input mask and
// half-pixel centres.
TEST_P(ImageRemapLevels, RowsBuiltTogetherEqualEntriesBuiltOneByOne) {
    const int sw = 24, sh = 10, tw = 41, th = 7;
    const Warp warp = makeWarp(sw, sh, tw, th);
    cv::Mat mapX = warp.mapX.clone(), mapY = warp.mapY.clone();
    mapX.at<float>(2, 5) = sw - 1 + 0.5f;   // last column
    mapY.at<float>(3, 9) = sh - 1 + 0.25f;  // last row
    mapX.at<float>(4, 13) = sw - 0.999f;
    mapY.at<float>(4, 13) = sh - 0.999f;
    // Interior points, one of whose rounded weights leave w00 at -1 (fx =
    // fy = 0.99), in one vector's lanes.
    for (int x = 16; x < 24; ++x) {
        mapX.at<float>(5, x) = static_cast<float>(x - 14) + (x == 19 ? 0.99f : 0.3f);
        mapY.at<float>(5, x) = x == 19 ? 4.99f : 4.6f;
    }
    const auto at = [&](int x, int y) { return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)}; };
    const cv::Mat source = test::smoothImage(sw, sh, 1, 5);
    cv::Mat mask(sh, sw, CV_8UC1);
    cv::randu(mask, 0, 4);  // about a quarter masked
    for (const int variant : {0, 1, 2, 3}) {
        const bool masked = variant & 1, halfPixelCenters = variant & 2;
        SCOPED_TRACE(
            testing::Message() << (masked ? "masked" : "unmasked") << ", half-pixel centres " << halfPixelCenters);
        const std::uint8_t* inValid = masked ? mask.data : nullptr;
        auto rows = ImageRemap::create(sw, sh, tw, th, at, true, halfPixelCenters);
        cv::Mat together(th, tw, CV_8UC1), valid(th, tw, CV_8UC1);
        rows->apply(source.data, 1, 1, together.data, valid.data, inValid);
        for (int y = 0; y < th; ++y) {
            for (int x = 0; x < tw; ++x) {
                auto single = ImageRemap::create(
                    sw, sh, 1, 1, [&](int, int) { return at(x, y); }, true, halfPixelCenters);
                std::uint8_t value = 77, singleValid = 77;
                single->apply(source.data, 1, 1, &value, &singleValid, inValid);
                ASSERT_EQ(together.at<std::uint8_t>(y, x), value) << x << "," << y;
                ASSERT_EQ(valid.at<std::uint8_t>(y, x), singleValid) << x << "," << y;
            }
        }
    }
}

QUORVANE_INSTANTIATE_KERNEL_LEVELS(ImageRemapLevels);

TEST(ImageRemapApply, RefusesAStrideShorterThanARow) {
    auto remap = ImageRemap::create(
        8, 2, 8, 2,
        [](int x, int y) {
            return ImageRemap::Point{float(x), float(y)};
        },
        false, false);
    std::vector<std::uint8_t> buffer(64);
    EXPECT_THROW(remap->applyStrided(buffer.data(), 7, 1, 1, buffer.data() + 32, 0), std::runtime_error);
}

// A build that fails (sides too large, or a mapping function that throws part
// way) must not leave target sizes that outrun the table: apply then writes
// nothing instead of reading entries that were never made.
TEST(ImageRemapBuild, AFailedBuildLeavesARemapThatWritesNothing) {
    const ImageRemap::Mapping identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    const ImageRemap::Mapping throwsPartWay = [](int x, int y) {
        if (x + y > 0) throw std::runtime_error("mapping failed");
        return ImageRemap::Point{0.0f, 0.0f};
    };
    struct Case {
        int targetWidth;
        const ImageRemap::Mapping* mapping;
    };
    for (const Case& c : {Case{70000, &identity}, Case{4, &throwsPartWay}}) {
        auto remap = ImageRemap::create(4, 1, 4, 1, identity, false, false);
        EXPECT_THROW(remap->build(4, 1, c.targetWidth, 1, *c.mapping, false, false), std::runtime_error);
        EXPECT_EQ(remap->targetWidth(), -1);
        const std::vector<std::uint8_t> source = {1, 2, 3, 4};
        std::vector<std::uint8_t> target(70000, 77);
        remap->apply(source.data(), 1, 1, target.data());
        EXPECT_EQ(std::count(target.begin(), target.end(), 77), 70000);
    }
}

}  // namespace
