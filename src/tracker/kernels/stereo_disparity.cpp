/*
 * Wraps cv::StereoBM behind StereoDisparity: the constructor fixes the disparity range from the
 * width and keeps Q in both double and float precision. compute() creates the matcher on its first
 * call and writes each result into a 16-bit bitmap taken from a pool. getPoint() reprojects one
 * pixel through the float Q, and getDistance() takes the root of its squared norm. Both pictures
 * go through paint(), which turns each 1/16-pixel value into pixels and asks a per-pixel lambda
 * for its RGBA colour.
 */
#include "tracker/kernels/stereo_disparity.hpp"

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "util/allocator.hpp"

namespace tracker {
namespace {

constexpr int kBlockSize = 21;
constexpr int kSpeckleWindowSize = 500;
constexpr int kSpeckleRange = 10;
const cv::Vec4b NO_VALUE(170, 170, 170, 255);
const cv::Vec4b BELOW_ONE(0, 0, 255, 255);

// Truncates towards zero and clamps to a byte; NaN gives 0.
std::uint8_t clampByte(float value) {
    if (!(value > 0)) return 0;
    if (value >= 255) return 255;
    return static_cast<std::uint8_t>(value);
}

// The three colour bytes of a value v = 255 * quantity over three divisors,
// from the largest divisor to the smallest.
cv::Vec4b colour(float v, float d0, float d1, float d2) {
    // Worked example: with a range of 64, visualizeDisparity passes divisors 64, 42.67 and 21.33;
    // for d = 32, v = 8160, which gives bytes 127, 191 and 255.
    return cv::Vec4b(clampByte(v / d0), clampByte(v / d1), clampByte(v / d2), 255);
}

// Worked example: width 640 gives 64.0 / 32 = 2, so 64; width 641 gives about 2.003, which rounds
// up to 96. Multiples of 32 also meet StereoBM's rule that the count divide by 16.
int disparityCount(int width) {
    // A tenth of the width rounded up to a multiple of 32, in single precision.
    const float tenth = static_cast<float>(width) * 0.1f;
    return static_cast<int>(std::ceil(tenth * (1.0f / 32.0f)) * 32.0f);
}

class StereoDisparityImpl : public StereoDisparity {
public:
    // The pool's factory makes one-channel INT16 bitmaps of the rectified size, which is the form
    // StereoBM writes its output in.
    StereoDisparityImpl(int width, int height, const Eigen::Matrix4d& Q)
        : width_(width),
          height_(height),
          Q_(Q),
          Qf_(Q.cast<float>()),
          disparityCount_(disparityCount(width)),
          pool_(
              [width, height] { return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::INT16); },
              "disparity image factory", 0) {}

    std::unique_ptr<util::Bitmap> createVisualization() const override {
        return util::Bitmap::createWithType(width_, height_, 4, util::Bitmap::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> compute(const util::Bitmap& left, const util::Bitmap& right) override {
        // The matcher is built once, with the range, block size 21 and speckle filter, and then
        // reused by every later call.
        if (!matcher_) {
            matcher_ = cv::StereoBM::create(disparityCount_, kBlockSize);
            matcher_->setSpeckleWindowSize(kSpeckleWindowSize);
            matcher_->setSpeckleRange(kSpeckleRange);
        }
        std::shared_ptr<util::Bitmap> disparity = pool_.acquire();
        matcher_->compute(left.asMat(), right.asMat(), disparity->asMat());
        return disparity;
    }

    float getDistance(const util::Bitmap& disparity, const Eigen::Vector2f& pixel) const override {
        Eigen::Vector3f point;
        const float r = getPoint(disparity, pixel, point);
        return r >= 0 ? std::sqrt(r) : r;
    }

    float getPoint(const util::Bitmap& disparity, const Eigen::Vector2f& pixel, Eigen::Vector3f& point) const override {
        const cv::Mat& mat = disparity.asMat();
        // The cast truncates toward zero, so an x in (-1, 0) still maps to column 0 and passes the
        // bounds check below.
        const int i = static_cast<int>(pixel.x());
        const int j = static_cast<int>(pixel.y());
        // The bitmap's own size bounds the read too, whatever bitmap is passed.
        if (i < 0 || j < 0 || i >= width_ || j >= height_ || i >= mat.cols || j >= mat.rows) return -1;
        // Raw values are in 1/16 pixel: a raw 40 is 2.5 pixels, and any raw value below 16 is
        // rejected on the next line.
        const float d = mat.at<std::int16_t>(j, i) / 16.0f;
        if (d <= 0 || d < 1) return -1;  // valid disparities are at least one pixel
        // Homogeneous reprojection of (column, row, disparity, 1). The metric point is h.xyz /
        // h.w.
        const Eigen::Vector4f h = Qf_ * Eigen::Vector4f(static_cast<float>(i), static_cast<float>(j), d, 1.0f);
        // w <= 0: the point would lie at or beyond infinity, not in front of the
        // cameras (possible with shifted principal points).
        if (!(h.w() > 0)) return -1;
        point = h.head<3>() / h.w();
        return point.squaredNorm();
    }

    void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const override {
        // Byte k saturates once d reaches (3 - k) * e: the first byte at the full range, the
        // second at two thirds of it and the third at one third.
        const float e = static_cast<float>(disparityCount_) / 3.0f;
        paint(disparity, out, [&](int, int, float d) {
            if (d <= 0) return NO_VALUE;
            if (d < 1) return BELOW_ONE;
            return colour(255.0f * d, 3.0f * e, 2.0f * e, e);
        });
    }

    void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const override {
        paint(disparity, out, [&](int row, int column, float d) {
            // Every pixel is reprojected, including invalid disparities, through the double Q.
            // Only the sign and size of z pick grey or red.
            const Eigen::Vector4d h = Q_ * Eigen::Vector4d(column, row, d, 1.0);
            const float z = static_cast<float>(h.z() / h.w());
            if (z <= 0) return NO_VALUE;
            if (z < 1) return BELOW_ONE;
            // Saturates at 40, 26.7 and 13.3 metres.
            return colour(255.0f * z, 40.0f, 26.666666f, 13.333333f);
        });
    }

private:
    template <typename PixelColour>
    void paint(const util::Bitmap& disparity, util::Bitmap& out, const PixelColour& pixelColour) const {
        const cv::Mat& in = disparity.asMat();
        cv::Mat& rgba = out.asMat();
        // cv::Mat::create reallocates only when the size or type differs, so a matching `out`
        // keeps its buffer.
        rgba.create(in.rows, in.cols, CV_8UC4);
        for (int row = 0; row < in.rows; ++row) {
            const std::int16_t* src = in.ptr<std::int16_t>(row);
            cv::Vec4b* dst = rgba.ptr<cv::Vec4b>(row);
            for (int column = 0; column < in.cols; ++column)
                dst[column] = pixelColour(row, column, src[column] / 16.0f);
        }
    }

    int width_;
    int height_;
    // The double copy is used for the depth picture and the float copy for getPoint.
    Eigen::Matrix4d Q_;
    Eigen::Matrix4f Qf_;
    int disparityCount_;
    util::Allocator<util::Bitmap> pool_;
    // Null until the first compute().
    cv::Ptr<cv::StereoBM> matcher_;
};

}  // namespace

std::unique_ptr<StereoDisparity> StereoDisparity::build(int width, int height, const Eigen::Matrix4d& Q) {
    return std::make_unique<StereoDisparityImpl>(width, height, Q);
}

}  // namespace tracker
