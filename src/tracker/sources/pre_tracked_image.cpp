/*
 * Implements the pre-tracked image factory, where tracking is a table look-up rather than image
 * search. Each primary image builds two maps from its features: exact first-camera position to
 * track id, and track id to both camera positions. Tracking from a previous primary turns each
 * previous position into an id through the previous image's position map, then into a new position
 * through this image's id map. The stereo image shares the primary's maps and reads the
 * second-camera positions; the depth image projects through the primary's depth. Bitmaps are
 * prepared by a plain image factory, and the shared data is created on the first call and reused
 * after that.
 */
#include "tracker/sources/pre_tracked_image.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>

#include "parameters/parameters.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/sources/image_factory.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// A first-camera position, compared by exact float equality.
struct Position {
    float x;
    float y;
    // Plain float ==, so 0.0 and -0.0 are the same key, and a NaN coordinate can be stored but
    // never found.
    bool operator==(const Position& other) const { return x == other.x && y == other.y; }
};

// 64-bit FNV-1a over the float's four bytes in memory order; -0.0 hashes as
// 0.0 so that equal keys hash alike.
std::uint64_t hashFloat(float value) {
    if (value == 0.0f) value = 0.0f;
    unsigned char bytes[sizeof(float)];
    std::memcpy(bytes, &value, sizeof(float));
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// Mixes y's hash into x's with shifts of the running value, so swapped coordinates such as (1, 2)
// and (2, 1) normally hash differently. The 64-bit result is cast to size_t.
struct PositionHash {
    std::size_t operator()(const Position& p) const {
        std::uint64_t h = hashFloat(p.x);
        h ^= hashFloat(p.y) + 2654435769ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

using PositionToId = std::unordered_map<Position, int, PositionHash>;
// First- and second-camera positions of a track id.
using IdToPoints = std::unordered_map<int, std::array<Feature::Point, 2>>;

// Only exactly (-1, -1) means absent; any other value, including other negative coordinates,
// counts as a position.
bool isSet(const Feature::Point& p) { return !(p.x == -1.0f && p.y == -1.0f); }

// Adds to the base shared data an all-zero one-channel picture of the first call's size. Every
// image that has no pixels hands out this picture.
struct PreTrackedSharedData : ImageWithDepthMap::SharedDataBase {
    PreTrackedSharedData(
        const odometry::Parameters& parameters, const std::vector<Eigen::Matrix4d>& imuToCameras, int width, int height)
        : SharedDataBase(parameters, imuToCameras), zeroMat(cv::Mat::zeros(height, width, CV_8UC1)) {
        zeroBitmap = util::Bitmap::createEmpty();
        // The bitmap only refers to zeroMat's pixels and row step. zeroMat is already built in the
        // initialiser list, so the pointer is valid, and zeroMat must not be reassigned afterwards
        // or the bitmap would point at freed memory.
        zeroBitmap->setReference(
            width, height, 1, util::Bitmap::DataType::UINT8, zeroMat.data, static_cast<int>(zeroMat.step));
    }

    cv::Mat zeroMat;  // the picture of images that came without pixels
    std::unique_ptr<util::Bitmap> zeroBitmap;
};

// What an image of a pre-tracked frame is made of.
struct PreTrackedSource {
    int width;
    int height;
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<const Camera> depthCamera;  // empty: the camera itself
    double depthScale;
    bool aligned;
    std::shared_ptr<util::Bitmap> bitmap;  // prepared pixels, may be empty
};

class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(const PreTrackedSource& source, PreTrackedSharedData& shared)
        : ImageWithDepthMap(source.width, source.height, 0, source.camera, source.depthCamera, source.depthScale,
              source.aligned, shared),
          shared_(shared),
          bitmap_(source.bitmap) {
        // mat_ is taken once from the prepared bitmap. Without a bitmap it stays empty, and getMat
        // falls back to the shared zero picture.
        if (bitmap_) mat_ = bitmap_->asMat();
    }

    bool hasImageData() const override { return bitmap_ != nullptr; }
    bool isPreTracked() const override { return true; }
    bool allowsEpipolarCheck(float) const override { return false; }
    bool differsFrom(Image&) override { return true; }
    // getBitmap never returns null: an image without pixels gives the zero picture, whose size is
    // the first call's and may differ from this image's width and height.
    const util::Bitmap* getBitmap() const override { return bitmap_ ? bitmap_.get() : shared_.zeroBitmap.get(); }
    // Unlike getBitmap, this returns an empty pointer when the image has no pixels.
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap_; }
    const cv::Mat& getMat() const override { return bitmap_ ? mat_ : shared_.zeroMat; }
    void drawDebugImage(cv::Mat&, int) override {}

protected:
    PreTrackedSharedData& shared_;
    std::shared_ptr<util::Bitmap> bitmap_;
    cv::Mat mat_;
};

class PreTrackedPrimary : public PreTrackedBase {
public:
    // Each image starts its own generator from the same seed, so two images with equal remaining
    // sets shuffle them alike on their first detect.
    PreTrackedPrimary(
        const PreTrackedSource& source, const std::vector<Feature>& features, PreTrackedSharedData& shared)
        : PreTrackedBase(source, shared),
          positionToId(std::make_shared<PositionToId>()),
          idToPoints(std::make_shared<IdToPoints>()),
          random_(static_cast<std::uint32_t>(shared.parameters->odometry.randomSeed)) {
        // Later features overwrite earlier ones with the same id or position.
        for (const Feature& feature : features) {
            // Duplicates collapse. With features (id 5 at (1,2)) and (id 5 at (3,4)),
            // idToPoints[5] becomes (3,4), while both (1,2) and (3,4) map to id 5.
            remainingIds.insert(feature.id);
            (*idToPoints)[feature.id] = {feature.pixel[0], feature.pixel[1]};
            (*positionToId)[{feature.pixel[0].x, feature.pixel[0].y}] = feature.id;
        }
    }

    // The first-camera positions of the features not consumed by tracking,
    // ascending by id, then shuffled (the generator continues across calls).
    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out, int) override {
        out.clear();
        out.reserve(remainingIds.size());
        // The existing points and the requested count are ignored: every remaining feature is
        // returned, starting in the set's ascending id order.
        for (int id : remainingIds) {
            const Feature::Point& p = idToPoints->at(id)[0];
            out.emplace_back(p.x, p.y);
        }
        // Fisher–Yates shuffle from the back. With three points, i=2 swaps with j in [0,2], then
        // i=1 swaps with j in [0,1]. With zero or one point the loop does not run.
        for (std::size_t i = out.size(); i-- > 1;) {
            const std::size_t j = random_() % (i + 1);
            std::swap(out[i], out[j]);
        }
    }

    // Follows each previous position's track id into this image.
    void track(Image& previous, const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool, int) override {
        // Throws std::bad_cast unless the previous image is also a PreTrackedPrimary. Its position
        // map turns old positions into ids, and this image's id map then gives the new positions.
        const PositionToId& previousIds = *dynamic_cast<PreTrackedPrimary&>(previous).positionToId;
        points.clear();
        status.clear();
        for (const cv::Point2f& p : previousPoints) {
            const auto byPosition = previousIds.find({p.x, p.y});
            const auto byId =
                byPosition == previousIds.end() ? idToPoints->end() : idToPoints->find(byPosition->second);
            // A lost point keeps its previous position, so points and status stay index-parallel
            // with previousPoints.
            if (byId == idToPoints->end()) {
                points.push_back(p);
                status.push_back(kImagePointLost);
                continue;
            }
            const Feature::Point& here = byId->second[0];
            points.emplace_back(here.x, here.y);
            status.push_back(kImagePointTracked);
            // Example: the previous image had id 7 at (10,20) and this image has id 7 at (12,21).
            // Then (10,20) is tracked to (12,21), and id 7 is removed so that detect will not
            // offer it again.
            remainingIds.erase(byId->first);
        }
    }

    // These are public so the stereo image can copy the map pointers. Shared ownership keeps the
    // maps alive if the primary is destroyed first.
    std::set<int> remainingIds;
    std::shared_ptr<PositionToId> positionToId;
    std::shared_ptr<IdToPoints> idToPoints;

private:
    std::mt19937 random_;
};

// The second image of a pre-tracked pair: detection is not available.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;
    void detect(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&, int) override {
        // Only primaries detect; calling detect on a second-camera or depth image is a check
        // failure.
        util::throwCheckFailure(137);
    }
};

// The second camera of a stereo pre-tracked frame; its positions are the
// features' second-camera positions.
class PreTrackedStereo : public PreTrackedSecondary {
public:
    // Copies the primary's map pointers, so the primary must be complete before this image is
    // built.
    PreTrackedStereo(const PreTrackedSource& source, const PreTrackedPrimary& primary, PreTrackedSharedData& shared)
        : PreTrackedSecondary(source, shared), positionToId_(primary.positionToId), idToPoints_(primary.idToPoints) {}

    // A feature without a second-camera position ((-1, -1)) is lost here
    // rather than matched to a pixel outside the image.
    void track(Image&, const std::vector<cv::Point2f>& primaryPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool, int) override {
        if (!idToPoints_) util::throwCheckFailure(444);
        if (!positionToId_) util::throwCheckFailure(445);
        points.clear();
        status.clear();
        // The image argument is ignored. primaryPoints must be the primary's exact first-camera
        // positions, because each one is looked up in the primary's position map.
        for (const cv::Point2f& p : primaryPoints) {
            const auto byPosition = positionToId_->find({p.x, p.y});
            const auto byId =
                byPosition == positionToId_->end() ? idToPoints_->end() : idToPoints_->find(byPosition->second);
            if (byId == idToPoints_->end() || !isSet(byId->second[1])) {
                points.push_back(p);
                status.push_back(kImagePointLost);
                continue;
            }
            points.emplace_back(byId->second[1].x, byId->second[1].y);
            status.push_back(kImagePointTracked);
        }
    }

private:
    std::shared_ptr<const PositionToId> positionToId_;
    std::shared_ptr<const IdToPoints> idToPoints_;
};

// The depth camera of a pre-tracked frame with depth: positions come from
// projecting the primary's depth.
class PreTrackedDepth : public PreTrackedSecondary {
public:
    using PreTrackedSecondary::PreTrackedSecondary;

    void track(Image& primary, const std::vector<cv::Point2f>& primaryPoints, std::vector<cv::Point2f>& points,
        std::vector<int>& status, bool, int) override {
        // Throws std::bad_cast unless the primary has a depth map. The projection fills points and
        // status from the primary's depth.
        dynamic_cast<ImageWithDepthMap&>(primary).projectToDepthCamera(primaryPoints, points, status);
    }
};

class PreTrackedFactoryImplementation : public Image::PreTrackedFactory {
public:
    // The plain factory stays uninitialised until the first prepare call passes it transforms.
    explicit PreTrackedFactoryImplementation(const odometry::Parameters& parameters)
        : parameters_(&parameters), imageFactory_(Image::Factory::build(parameters)) {}

    std::unique_ptr<Image> makeFeatureImage(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        useSharedData(width, height, imuToCameras);
        // Features only: camera index 0, no depth camera, depth scale 0, aligned, and no bitmap.
        return makePrimary({width, height, std::move(camera), nullptr, 0, true, nullptr}, features, nullptr);
    }

    ImagePair makeStereoFeatureImages(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap* firstBitmap, const util::Bitmap* secondBitmap,
        const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        useSharedData(width, height, imuToCameras);
        PreTrackedSource first{width, height, std::move(camera), nullptr, 0, true, nullptr};
        PreTrackedSource second{width, height, std::move(secondCamera), nullptr, 0, true, nullptr};
        // The first bitmap uses undistorter 0 and the second undistorter 1. Each prepared camera
        // replaces the given one, while an image without a bitmap keeps its given camera.
        if (firstBitmap) prepare(*firstBitmap, 0, first.camera, imuToCameras, first.bitmap, first.camera);
        if (secondBitmap) prepare(*secondBitmap, 1, second.camera, imuToCameras, second.bitmap, second.camera);
        std::unique_ptr<PreTrackedPrimary> primary = makePrimary(first, features, nullptr);
        // Built after the primary because it copies the primary's map pointers.
        auto stereo = std::make_unique<PreTrackedStereo>(second, *primary, *sharedData_);
        return {std::move(primary), std::move(stereo)};
    }

    ImagePair makeDepthFeatureImages(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depth,
        double depthScale, bool aligned, const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        useSharedData(width, height, imuToCameras);
        // The primary's depth camera is the given one, which may be empty.
        const PreTrackedSource first{width, height, camera, depthCamera, depthScale, aligned, nullptr};
        const PreTrackedSource second = depthSource(width, height, camera, depthCamera, depthScale, aligned);
        std::unique_ptr<PreTrackedPrimary> primary = makePrimary(first, features, depth);
        return {std::move(primary), std::make_unique<PreTrackedDepth>(second, *sharedData_)};
    }

    ImagePair makeDepthFeatureImagesWithBitmaps(int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera, const util::Bitmap* depth,
        const util::Bitmap& firstBitmap, const util::Bitmap* secondBitmap, double depthScale, bool aligned,
        const std::vector<Eigen::Matrix4d>& imuToCameras) override {
        useSharedData(width, height, imuToCameras);
        PreTrackedSource first{width, height, camera, depthCamera, depthScale, aligned, nullptr};
        PreTrackedSource second = depthSource(width, height, camera, depthCamera, depthScale, aligned);
        // Receives the prepared camera only so that it can be discarded.
        std::shared_ptr<const Camera> unused;
        // Both bitmaps are prepared in the first camera; the images keep the
        // cameras they were given.
        prepare(firstBitmap, 0, camera, imuToCameras, first.bitmap, unused);
        // The second bitmap goes through undistorter 1, yet it is prepared in the first camera.
        if (secondBitmap) prepare(*secondBitmap, 1, camera, imuToCameras, second.bitmap, unused);
        std::unique_ptr<PreTrackedPrimary> primary = makePrimary(first, features, depth);
        return {std::move(primary), std::make_unique<PreTrackedDepth>(second, *sharedData_)};
    }

private:
    // Only the first call's size and transforms are used; later calls with other sizes still share
    // the first zero picture.
    void useSharedData(int width, int height, const std::vector<Eigen::Matrix4d>& imuToCameras) {
        if (!sharedData_)
            sharedData_ = std::make_unique<PreTrackedSharedData>(*parameters_, imuToCameras, width, height);
    }

    // The depth camera's image: camera and depth camera are both the depth
    // camera (the camera itself when none is given).
    static PreTrackedSource depthSource(int width, int height, const std::shared_ptr<const Camera>& camera,
        const std::shared_ptr<const Camera>& depthCamera, double depthScale, bool aligned) {
        const std::shared_ptr<const Camera>& own = depthCamera ? depthCamera : camera;
        return {width, height, own, own, depthScale, aligned, nullptr};
    }

    void prepare(const util::Bitmap& bitmap, int undistorterIndex, std::shared_ptr<const Camera> camera,
        const std::vector<Eigen::Matrix4d>& imuToCameras, std::shared_ptr<util::Bitmap>& preparedBitmap,
        std::shared_ptr<const Camera>& preparedCamera) {
        // If prepareBitmap throws, the assignments below do not run, so the caller's bitmap and
        // camera stay as they were.
        Image::Factory::Prepared prepared =
            imageFactory_->prepareBitmap(bitmap, std::move(camera), undistorterIndex, imuToCameras);
        preparedBitmap = std::move(prepared.first);
        preparedCamera = std::move(prepared.second);
    }

    std::unique_ptr<PreTrackedPrimary> makePrimary(
        const PreTrackedSource& source, const std::vector<Feature>& features, const util::Bitmap* depth) {
        auto primary = std::make_unique<PreTrackedPrimary>(source, features, *sharedData_);
        // The depth is copied through the shared data. A null depth leaves the primary's depth
        // frame unset.
        if (depth) primary->depthFrame->setDepth(sharedData_->copyDepthImage(*depth), nullptr);
        return primary;
    }

    const odometry::Parameters* parameters_;
    std::unique_ptr<Image::Factory> imageFactory_;
    std::unique_ptr<PreTrackedSharedData> sharedData_;
};

}  // namespace

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(const odometry::Parameters& parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

}  // namespace tracker
