// Pixel conversions of the frame inputs: the colour copies kept for the
// frame-set callback and the grey copies the tracker works on, the pooled
// copies and the copy path's staging frame set, and the wrapping of caller
// memory as bitmaps.
#ifndef QUORVANE_FRONT_DOOR_IMAGE_COPIES_HPP
#define QUORVANE_FRONT_DOOR_IMAGE_COPIES_HPP

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>
#include <quorvane/types.hpp>

#include "tracker/frames/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/engine_bitmap.hpp"

namespace api {

// `destination` becomes a three-channel copy of `source` (its buffer is
// reused when it has the size and type already): one channel expanded to
// three equal ones; three or four channels in a BGR layout (BGR, BGRA)
// turned into RGB; three or four channels in any other format copied as
// they are. Other channel counts throw "Quorvane error: unsuppored number
// of channels N".
void copyColorPixels(const cv::Mat& source, quorvane::ColorFormat format, cv::Mat& destination);

// `destination` becomes the grey image of `source`: one channel copied, two
// channels the first, three RGB and four RGBA converted (the format is not
// consulted, so BGR layouts are weighted as RGB). Other channel counts
// throw as above.
void copyGrayPixels(const cv::Mat& source, cv::Mat& destination);

// A bitmap over width x height pixels of caller memory with packed rows
// (never written through). Throws "Quorvane error: unsupported colorFormat"
// for a format a bitmap cannot hold.
std::unique_ptr<util::Bitmap> wrapImage(
    int width, int height, quorvane::ColorFormat format, const std::uint8_t* data, int stride = 0);

// Refuses what cannot be a picture before anything reads it: "Missing image
// data (LABEL)." for null pixels and "Invalid image size WxH (LABEL)." unless
// both sides lie in [1, kMaxImageSide].
constexpr int kMaxImageSide = 32768;
void checkImage(const char* label, int width, int height, const void* data);

// The pooled copies of the frame inputs. Each pool is made on first use,
// with bitmaps of the size and format of its first picture. The copy path
// copies the caller's pictures into one staging frame set, which the next
// staging empties. Input thread only.
class ImageCopies {
public:
    ImageCopies();

    // A three-channel copy (copyColorPixels) and a grey copy (copyGrayPixels).
    std::shared_ptr<util::Bitmap> colorCopy(const util::Bitmap& bitmap, quorvane::ColorFormat colorFormat);
    std::shared_ptr<util::Bitmap> grayCopy(const util::Bitmap& bitmap);

    // The staging frame set at time t holding copies of one picture, of a
    // stereo pair, or of a colour picture and its depth (frame 1, marked as
    // depth with its scale).
    tracker::FrameSet& stageMono(double t, const util::Bitmap& bitmap, quorvane::ColorFormat colorFormat, int tag);
    tracker::FrameSet& stageStereo(
        double t, const util::Bitmap& left, const util::Bitmap& right, quorvane::ColorFormat colorFormat, int tag);
    // Makes the two pools of the RGB-D copies; true when this call made them.
    bool prepareRgbd(int width, int height, quorvane::ColorFormat colorFormat, const cv::Mat& depth,
        quorvane::ColorFormat depthFormat);
    // After prepareRgbd.
    tracker::FrameSet& stageRgbd(double t, const util::Bitmap& color, const cv::Mat& depth, double depthScale, int tag);

private:
    using BitmapPool = util::Allocator<util::Bitmap>;

    std::unique_ptr<BitmapPool> colorCopyPool_;
    std::unique_ptr<BitmapPool> grayCopyPool_;
    std::unique_ptr<BitmapPool> inputCopyPool_;
    std::unique_ptr<BitmapPool> rgbdColorPool_;
    std::unique_ptr<BitmapPool> rgbdDepthPool_;
    std::unique_ptr<tracker::FrameSet> staging_;
};

}  // namespace api

#endif
