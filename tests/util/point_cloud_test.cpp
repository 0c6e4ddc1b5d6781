/*
 * Tests util::PointColors, which stores colours as a flat byte vector with a channel count fixed
 * by the first add: 1 for grey and 3 for RGB. Reads expand grey to three equal channels and throw
 * past the last whole colour. A last test checks that every util::PointCloud field survives
 * assignment, including self-assignment.
 */
#include "util/point_cloud.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using Rgb = std::array<uint8_t, 3>;

Rgb rgbOf(const util::PointColors& colors, size_t i) {
    // The output starts as {1, 2, 3}, so a getRgb that writes nothing stays visible.
    Rgb out = {1, 2, 3};
    colors.getRgb(i, out.data());
    return out;
}

TEST(PointColors, FloatColoursAreTruncatedAndClamped) {
    util::PointColors colors;
    colors.addRgbFloat(1.0f, 0.5f, -0.2f);
    colors.addRgbFloat(1.001f, 0.999f, 0.0f);
    // Out of the 0..1 range by far: clamped, never wrapped or overflowed.
    colors.addRgbFloat(200.0f, -1e30f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(colors.channels, 3);
    // Each channel is value·255 truncated, then clamped: 0.5 gives 127, 0.999 gives 254, 1.001
    // gives 255, and NaN gives 0.
    EXPECT_EQ(colors.bytes, (std::vector<uint8_t>{255, 127, 0, 255, 254, 0, 255, 0, 0}));
}

TEST(PointColors, GreyIsRepeatedOnReadAndTheFirstAddFixesTheChannels) {
    util::PointColors colors;
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(rgbOf(colors, 0), (Rgb{1, 2, 3}));  // no channel count: output untouched
    EXPECT_EQ(colors.getRgbFloat(0), Eigen::Vector3f::Zero());

    colors.addGray(200);
    colors.addGray(200 + 256);  // the low byte
    EXPECT_EQ(colors.channels, 1);
    EXPECT_EQ(colors.size(), 2u);
    EXPECT_EQ(rgbOf(colors, 1), (Rgb{200, 200, 200}));
    // A grey byte read as float is byte/255 in all three channels.
    EXPECT_EQ(colors.getRgbFloat(1), Eigen::Vector3f::Constant(200.0f / 255.0f));
    EXPECT_THROW(rgbOf(colors, 2), std::out_of_range);

    // After clear the next add fixes the channel count again, here 3 for RGB.
    colors.clear();
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.size(), 0u);
    const uint8_t red[3] = {255, 0, 0};
    colors.addRgb(red);
    EXPECT_EQ(colors.channels, 3);
    EXPECT_EQ(rgbOf(colors, 0), (Rgb{255, 0, 0}));
}

TEST(PointColors, PartialColoursCountAsAbsent) {
    util::PointColors colors;
    colors.channels = 3;
    colors.bytes = {10, 20, 30, 40};
    // size is the byte count divided by channels, rounded down: 4 bytes at 3 channels make one
    // whole colour.
    EXPECT_EQ(colors.size(), 1u);
    EXPECT_FALSE(colors.empty());
    EXPECT_THROW(rgbOf(colors, 1), std::out_of_range);  // bytes 3..5, only 3 stored

    colors.bytes = {10, 20};
    // Two bytes make no whole colour, so empty() follows size() rather than the bytes.
    EXPECT_EQ(colors.size(), 0u);
    EXPECT_TRUE(colors.empty());
    EXPECT_THROW(rgbOf(colors, 0), std::out_of_range);
}

TEST(PointCloud, NewCloudIsEmptyAndCopiesCarryEveryField) {
    util::PointCloud source;
    EXPECT_TRUE(source.points.empty() && source.normals.empty() && source.colors.empty());
    EXPECT_EQ(source.centroid, Eigen::Vector3f::Zero());

    source.points = {Eigen::Vector3f(1, 2, 3), Eigen::Vector3f(4, 5, 6)};
    source.normals = {Eigen::Vector3f::UnitZ(), Eigen::Vector3f::UnitX()};
    source.colors.addGray(7);
    source.colors.addGray(9);
    source.centroid = Eigen::Vector3f(2.5f, 3.5f, 4.5f);

    util::PointCloud target;
    target = source;
    EXPECT_EQ(target.points, source.points);
    EXPECT_EQ(target.normals, source.normals);
    EXPECT_EQ(target.colors.channels, 1);
    EXPECT_EQ(target.colors.bytes, source.colors.bytes);
    EXPECT_EQ(target.centroid, source.centroid);

    util::PointCloud& alias = target;
    // Self-assignment through a reference must leave every field intact.
    target = alias;
    EXPECT_EQ(target.points, source.points);
    EXPECT_EQ(target.colors.bytes, source.colors.bytes);
}

}  // namespace
