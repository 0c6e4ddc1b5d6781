/*
 * Builds undistorters from the first frame set and writes rectified copies of its image frames
 * into extra slots after the original frames. The constructor picks the image frames, meaning
 * those with a bitmap that are not depth frames. With one such frame it builds a single
 * undistorter. With two or more, the first two form a stereo pair whose rectifier supplies the
 * rectified cameras and the disparity-to-depth matrix. rectify walks the pairs in the order the
 * undistorters were added, so the k-th undistorter serves the k-th source frame, and each copy
 * takes the next slot counted from the original frame count.
 */
#include "tracker/frames/frame_rectifier.hpp"

#include <array>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/cameras/stereo_rectifier.hpp"
#include "tracker/cameras/undistorter.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

class FrameRectifierImpl final : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet& first, const std::vector<std::size_t>& frameToCameraInd,
        const std::vector<Eigen::Matrix4d>& imuToCamera, const odometry::Parameters& parameters)
        : parameters_(&parameters), frameToCameraInd_(frameToCameraInd), imuToCamera_(imuToCamera) {
        for (std::size_t i = 0; i < first.frames.size(); ++i) {
            const Frame& frame = *first.frames[i];
            if (frame.bitmap && !frame.isDepthFrame()) imageFrameIndices_.push_back(static_cast<int>(i));
        }
        // Image frames past the second get no copy. With no image frames pairs_ stays empty, and
        // rectify writes nothing.
        if (imageFrameIndices_.size() == 1) pairs_.emplace_back(imageFrameIndices_[0], -1);
        if (imageFrameIndices_.size() >= 2) pairs_.emplace_back(imageFrameIndices_[0], imageFrameIndices_[1]);
        // Copies follow every original frame. For example, with 3 frames and a stereo pair the
        // copies land in slots 3 and 4, and frameCountWithCopies_ reaches 5 once both non-null
        // undistorters are added.
        firstCopyIndex_ = frameCountWithCopies_ = first.frames.size();
        for (const auto& [a, b] : pairs_) {
            if (b >= 0) {
                buildStereo(first, a, b);
            } else {
                buildSingle(first, a);
            }
        }
    }

    void rectify(FrameSet& frameSet) override {
        // The set is only ever grown here; a set that is already large enough keeps its extra
        // frames.
        if (frameSet.frames.size() < frameCountWithCopies_) frameSet.resize(frameCountWithCopies_);
        std::size_t next = firstCopyIndex_;
        std::size_t k = 0;
        for (const auto& [a, b] : pairs_) {
            // This order must match the order in which undistorters_ was filled: a, then b, for
            // each pair, with a missing partner skipped.
            for (const int idx : {a, b}) {
                if (idx < 0) continue;
                // Only the first frame of a stereo pair gets the matrix, which is what
                // DepthFrameFactory checks on frame 0.
                const bool stereoFirst = idx == a && b >= 0;
                Frame& source = *frameSet.frames.at(static_cast<std::size_t>(idx));
                Undistorter* undistorter = undistorters_.at(k++).get();
                // A null undistorter means no copy: the source frame itself gets the stereo
                // matrix, and no copy slot is used.
                if (undistorter == nullptr) {
                    if (stereoFirst) source.disparityToDepth = disparityToDepth_;
                    continue;
                }
                Frame& copy = *frameSet.frames.at(next++);
                writeCopy(source, idx, *undistorter, copy);
                // A copy left invalid because its source had no image gets no matrix, so it keeps
                // the zero matrix set by reset.
                if (stereoFirst && copy.isValid()) copy.disparityToDepth = disparityToDepth_;
            }
        }
    }

private:
    const Camera& cameraOf(const FrameSet& set, int index) const {
        const Frame& frame = *set.frames.at(static_cast<std::size_t>(index));
        if (!frame.camera) util::throwError("Frame rectifier needs the camera of frame %d", index);
        return *frame.camera;
    }

    // Maps the frame index to a camera index and then to that camera's transform; an out-of-range
    // index at either step throws std::out_of_range.
    const Eigen::Matrix4d& camera_T_imu(int frameIndex) const {
        return imuToCamera_.at(frameToCameraInd_.at(static_cast<std::size_t>(frameIndex)));
    }

    // Null undistorters are stored too, so indices stay in step with rectify's counter k, but only
    // non-null ones reserve a copy slot.
    void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
        if (undistorter) ++frameCountWithCopies_;
        undistorters_.push_back(std::move(undistorter));
    }

    void buildStereo(const FrameSet& first, int a, int b) {
        // The size of both rectified images comes from frame a's bitmap; frame b's bitmap size is
        // not read.
        const util::Bitmap& bitmap = *first.frames.at(static_cast<std::size_t>(a))->bitmap;
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        const std::array<Camera::Parameters, 2> intrinsics = {
            cameraOf(first, a).getParameters(), cameraOf(first, b).getParameters()};
        const std::unique_ptr<StereoRectifier> rectifier =
            StereoRectifier::build(width, height, intrinsics, {camera_T_imu(a), camera_T_imu(b)}, *parameters_);
        for (const std::shared_ptr<const Camera>& rectified : rectifier->getRectifiedCameras()) {
            addUndistorter(Undistorter::build(width, height, rectified, parameters_->tracker));
        }
        disparityToDepth_ = rectifier->getDisparityToDepth();
    }

    void buildSingle(const FrameSet& first, int a) {
        const util::Bitmap& bitmap = *first.frames.at(static_cast<std::size_t>(a))->bitmap;
        const float focalLength = static_cast<float>(cameraOf(first, a).getFocalLength());
        camera_T_imu(a);  // the copies need it: fail now rather than on the first rectify
        addUndistorter(
            Undistorter::build(bitmap.getWidth(), bitmap.getHeight(), focalLength, parameters_->tracker, false));
    }

    void writeCopy(const Frame& source, int sourceIndex, Undistorter& undistorter, Frame& copy) {
        // reset also drops the slot's colour copy of the previous fill.
        copy.reset();
        // The colour copy is undistorted when there is one, so a colour source produces both a
        // grey bitmap and a colour copy.
        const std::shared_ptr<util::Bitmap>& input = source.colorBitmap ? source.colorBitmap : source.bitmap;
        if (!input) return;
        Undistorter::Result result = undistorter.undistort(*input, source.camera);
        copy.setValid(true);
        copy.setUndistorted(true);
        copy.setSourceIndex(sourceIndex);
        // A single-channel result is used as it is. A multi-channel result is converted to a grey
        // bitmap for tracking, and the colour result is kept as colorBitmap.
        if (result.bitmap->getChannelCount() < 2) {
            copy.bitmap = result.bitmap;
        } else {
            copy.bitmap = copyAsGrayFrame(*result.bitmap);
            copy.colorBitmap = result.bitmap;
        }
        copy.camera = result.camera;
        // The copy's own transform is the source camera's calibration transform, looked up by the
        // source frame's index.
        copy.setImuToCamera(camera_T_imu(sourceIndex));
    }

    // A grey copy of an RGB or RGBA bitmap (or a copy of a grey one) from the
    // pool "Frame Rectifier copy as gray frame".
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap) {
        // The pool's bitmap size is fixed by the first bitmap converted; every pooled bitmap is
        // single-channel UINT8.
        if (!grayPool_) {
            const int width = bitmap.getWidth();
            const int height = bitmap.getHeight();
            grayPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
                [width, height] {
                    return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::UINT8);
                },
                "Frame Rectifier copy as gray frame", 0);
        }
        const int channels = bitmap.getChannelCount();
        if (channels != 1 && channels != 3 && channels != 4) {
            util::throwError("unsuppored number of channels %d", channels);
        }
        std::shared_ptr<util::Bitmap> gray = grayPool_->acquire();
        if (channels == 1) {
            // A grey source is copied into the pooled bitmap; for other sources cvtColor reads 3
            // channels in RGB order and 4 in RGBA order.
            bitmap.asMat().copyTo(gray->asMat());
        } else {
            cv::cvtColor(bitmap.asMat(), gray->asMat(), channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
        }
        return gray;
    }

    // Not owned; the parameters must outlive the rectifier.
    const odometry::Parameters* parameters_;
    std::vector<std::pair<int, int>> pairs_;
    std::vector<std::size_t> frameToCameraInd_;
    std::vector<Eigen::Matrix4d> imuToCamera_;
    Eigen::Matrix4d disparityToDepth_ = Eigen::Matrix4d::Zero();
    std::vector<std::unique_ptr<Undistorter>> undistorters_;
    std::vector<int> imageFrameIndices_;
    std::size_t firstCopyIndex_ = 0;
    std::size_t frameCountWithCopies_ = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayPool_;
};

}  // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier> FrameRectifier::build(const FrameSet& first,
    const std::vector<std::size_t>& frameToCameraInd, const std::vector<Eigen::Matrix4d>& imuToCamera,
    const odometry::Parameters& parameters) {
    return std::make_unique<FrameRectifierImpl>(first, frameToCameraInd, imuToCamera, parameters);
}

}  // namespace tracker
