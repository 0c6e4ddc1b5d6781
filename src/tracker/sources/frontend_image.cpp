/*
 * Wraps images from the plain image factory so that detection and tracking go to a user front end
 * instead of the tracker's own code. The factory owns the front end and a record shared by all its
 * images; each image keeps a pointer to that record, so images must not outlive their factory.
 * Tracking hands the front end packed grey pixels of both images, checks and pads its answers,
 * then turns its success bits into tracker statuses.
 */
#include "tracker/sources/frontend_image.hpp"

#include "tracker/sources/image_factory.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// What the images of one front-end factory share.
struct FrontendRecord {
    const odometry::Parameters* parameters;
    std::unique_ptr<quorvane::Frontend> frontend;
    // Shared by every image of the factory, so each track call overwrites the previous call's
    // contents.
    std::vector<bool> success;  // reused for every tracking call
};

// Pixels of an 8-bit grey matrix as one packed block, as the front end
// expects them; `scratch` holds a packed copy when rows have gaps.
const std::uint8_t* packedPixels(const cv::Mat& mat, cv::Mat& scratch) {
    // A continuous matrix is passed without copying; otherwise the clone is packed, and scratch
    // keeps it alive until the caller's front-end call returns.
    if (mat.isContinuous()) return mat.data;
    scratch = mat.clone();
    return scratch.data;
}

class FrontendBase : public CpuImage {
public:
    FrontendBase(std::unique_ptr<CpuImage> wrapped, int cameraIndex, std::shared_ptr<const Camera> camera,
        FrontendRecord& record)
        : wrapped_(std::move(wrapped)), camera_(std::move(camera)), record_(&record) {
        width = wrapped_->width;
        height = wrapped_->height;
        this->cameraIndex = cameraIndex;
    }

    // The existing points, the half size and the last argument are ignored: the front end chooses
    // its own points.
    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out, int) override {
        const cv::Mat& mat = wrapped_->getMat();
        cv::Mat scratch;
        record_->frontend->detectFeatures(mat.cols, mat.rows, packedPixels(mat, scratch), out);
    }

    void track(Image& previous, const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool pointsArePredicted, int) override {
        // The previous image must also come from a front-end factory; dynamic_cast on a reference
        // throws std::bad_cast otherwise.
        const cv::Mat& before = dynamic_cast<FrontendBase&>(previous).wrapped_->getMat();
        const cv::Mat& now = wrapped_->getMat();
        // If both images share one pixel buffer, the call is refused as a check failure.
        if (before.data == now.data) util::throwCheckFailure(162);
        // The front end reads both buffers with the previous image's size.
        if (before.size() != now.size()) {
            util::throwError(
                "Front-end images differ in size (%dx%d and %dx%d)", before.cols, before.rows, now.cols, now.rows);
        }
        cv::Mat beforeScratch;
        cv::Mat nowScratch;
        std::vector<bool>& success = record_->success;
        success.clear();
        record_->frontend->trackFeatures(before.cols, before.rows, packedPixels(before, beforeScratch),
            packedPixels(now, nowScratch), previousPoints, points, success, pointsArePredicted);
        checkResults(previousPoints, points, success);
        // Every status starts as lost, and only entries with a set success bit become tracked, so
        // the list has one status per previous point.
        status.assign(previousPoints.size(), kImagePointLost);
        for (std::size_t i = 0; i < success.size(); ++i) {
            if (success[i]) status[i] = kImagePointTracked;
        }
    }

    // A front-end image has no depth.
    float depthAt(const cv::Point2f&) override { util::throwCheckFailure(113); }

    bool hasImageData() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool allowsEpipolarCheck(float) const override { return true; }
    // Always reports a difference, so front-end frames are never treated as duplicates.
    bool differsFrom(Image&) override { return true; }
    const util::Bitmap* getBitmap() const override { return wrapped_->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return wrapped_->getSharedBitmap(); }
    const cv::Mat& getMat() const override { return wrapped_->getMat(); }
    std::shared_ptr<const Camera> getCamera() const override { return camera_; }
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
    void drawDebugImage(cv::Mat& out, int kind) override { wrapped_->drawDebugImage(out, kind); }

private:
    // Shorter results are padded (lost, at the previous position); longer
    // ones are refused: their extra entries belong to no previous point.
    static void checkResults(
        const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points, std::vector<bool>& success) {
        const std::size_t n = previousPoints.size();
        if (points.size() > n || success.size() > n) {
            util::throwError("Frontend::trackFeatures returned %zu points and %zu statuses for %zu points",
                points.size(), success.size(), n);
        }
        // Example: five previous points, three returned points and four success bits pass the size
        // check; points 3 and 4 take their previous positions, the bits grow to five, and bits 3
        // and 4 end false, the set bit 3 included.
        const std::size_t returned = points.size();
        for (std::size_t i = returned; i < n; ++i) points.push_back(previousPoints[i]);
        success.resize(n, false);
        // A point the front end did not return is lost whatever its bit says.
        for (std::size_t i = returned; i < n; ++i) success[i] = false;
    }

    std::unique_ptr<CpuImage> wrapped_;
    std::shared_ptr<const Camera> camera_;
    FrontendRecord* record_;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<quorvane::Frontend> frontend, const odometry::Parameters& parameters)
        : imageFactory_(Image::Factory::build(parameters)), record_{&parameters, std::move(frontend), {}} {}

    std::unique_ptr<Image> makeFrontendImage(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        // The plain factory's image is taken as a CpuImage by static_cast, with no runtime check.
        std::unique_ptr<CpuImage> wrapped(
            static_cast<CpuImage*>(imageFactory_->makeImage(bitmap, camera, cameraIndex, imuToCameras).release()));
        return std::make_unique<FrontendBase>(std::move(wrapped), cameraIndex, std::move(camera), record_);
    }

private:
    std::unique_ptr<Image::Factory> imageFactory_;
    FrontendRecord record_;
};

}  // namespace

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(
    std::unique_ptr<quorvane::Frontend> frontend, const odometry::Parameters& parameters) {
    // An empty front end is refused here, so every image can call the record's front end without a
    // null check.
    if (!frontend) util::throwError("Frontend factory needs a front end");
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

}  // namespace tracker
