/*
 * Builds the 3-D point outputs of a frame. Lidar samples are trimmed and handed to
 * processLidarScan. Depth clouds from tracker images or depth frames are coloured by projecting
 * each point into the colour camera, stereo depth is attached to feature points, and triangulated
 * track points are gathered with their pixels. One PointCloudHandlerImpl, made by
 * PointCloudHandler::build, keeps the lidar work area, a lazily built depth frame factory and
 * reusable frame lists across calls. Every debug cloud passes through the scratch cloud
 * workCloud_, which each path overwrites before filling, and pixelColor is the pixel lookup they
 * share.
 */
#include "odometry/tracking/point_cloud_handler.hpp"

#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/tracking/lidar_scan.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/depth_frame.hpp"
#include "tracker/frames/depth_frame_factory.hpp"
#include "tracker/frames/image.hpp"
#include "util/error.hpp"
#include "util/pose_matrix.hpp"

namespace odometry {

namespace {

// Appends the colour of a pixel as one grey byte or three bytes.
void addColor(util::PointColors& colors, const cv::Mat& image, const std::uint8_t rgb[3]) {
    // The channel count of the image the colour came from decides the format, so a grey picture
    // yields one grey value per point and a colour picture one RGB triple.
    if (image.channels() > 1) {
        colors.addRgb(rgb);
    } else {
        colors.addGray(rgb[0]);
    }
}

// Colour of a camera-frame point in `image`: the pixel it projects to, or
// black.
void pointColor(const tracker::Camera& camera, const cv::Mat& image, const Eigen::Vector3d& p_camera, bool swap,
    std::uint8_t rgb[3]) {
    Eigen::Vector2d pixel;
    // When rayToPixel fails the point is coloured black rather than skipped, so callers still add
    // one colour per point. The pixel is truncated toward zero, e.g. (12.8, 3.9) reads pixel (12,
    // 3), and pixelColor gives black outside the image.
    if (camera.rayToPixel(p_camera, pixel)) {
        pixelColor(image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), swap, rgb);
    } else {
        rgb[0] = rgb[1] = rgb[2] = 0;
    }
}

// The debug publisher is null until setDebugPublisher, and every debug path checks it; the other
// members are buffers reused between calls.
class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters& parameters) : parameters_(parameters) {}

    void processLidar(const VioAdapter& trail, std::vector<std::shared_ptr<util::LidarSample>>& samples,
        util::PointCloud& cloud, int frameId, double time, const Eigen::Matrix4d& worldToTarget) override {
        cloud.points.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        // Drop older samples; the newest always stays.
        std::size_t drop = 0;
        while (samples.size() - drop > 1 && (time < 0 || time > samples[drop]->time)) ++drop;
        // Only a leading run is removed: counting stops at the first sample not older than `time`,
        // or at one remaining sample. With times 1.0, 2.0, 3.0 and time 2.5 the first two go and
        // 3.0 is processed; with time 2.0 only 1.0 goes, the test being strict; with time -1 all
        // but 3.0 go.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
        // For an empty queue samples.size() - drop is 0, so the loop above does not run and this
        // returns.
        if (samples.empty()) return;
        const util::LidarSample& sample = *samples.front();
        // Returning here keeps the sample queued and leaves the cloud empty, as it was cleared
        // above.
        if (sample.points.empty() || trail.trailSize() == 0) return;

        const LidarCalibration* calibration = nullptr;
        // The first calibration whose model matches wins; later entries with the same model are
        // never read.
        for (const LidarCalibration& c : parameters_.lidars) {
            if (c.model == sample.model) {
                calibration = &c;
                break;
            }
        }
        if (calibration == nullptr) {
            util::throwError("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
                static_cast<int>(sample.model));
        }
        processLidarScan(sample, worldToTarget, cloud, *calibration, trail, parameters_, lidarWork_);

        if (debugPublisher_) {
            debugPublisher_->publishPointCloud(frameId, &cloud, &cloud.colors, 0);
            publishRawScan(trail, sample, *calibration, frameId, time, worldToTarget);
        }
        // Erased only after processing and publishing finished, so an exception above leaves the
        // sample at the front for the next call.
        samples.erase(samples.begin());
    }

    void colorDepthPointCloud(
        const tracker::FrameSet& frameSet, const std::vector<const tracker::Frame*>& vioFrames) override {
        if (!parameters_.tracker.depthPointCloud) return;
        // at(0) throws std::out_of_range on an empty list; this frame's camera, not the depth
        // frame's, projects every point.
        const tracker::Frame* colorFrame = vioFrames.at(0);
        if (colorFrame == nullptr || !colorFrame->camera) {
            throw std::out_of_range("Quorvane error: no colour camera for the depth point cloud");
        }
        cv::Mat image;
        std::shared_ptr<tracker::DepthFrame> depth;
        const std::shared_ptr<tracker::Image>& first = frameSet.trackerImages[0];
        if (first) {
            // A tracker image without depth publishes an empty debug cloud, when a publisher is
            // set, and stores no colours.
            if (!first->hasDepth()) return publishEmpty(frameSet.frameNumber);
            workCloud_ = *first->getPointCloud();
            if (const auto* cpu = dynamic_cast<const tracker::CpuImage*>(first.get())) image = cpu->getMat();
            // When both exist the colour bitmap replaces the CPU image's matrix, being assigned
            // second.
            if (const std::shared_ptr<util::Bitmap> color = first->getColorBitmap()) image = color->asMat();
            // May be null; colours are then computed and published but not stored.
            depth = first->getDepthFrame();
        } else {
            std::pair<tracker::Frame*, tracker::Frame*> pair{nullptr, nullptr};
            // An aligned pair is preferred over an unaligned one; its first frame supplies the
            // picture and its second the depth.
            if (frameSet.hasAlignedDepthPair()) {
                pair = frameSet.getAlignedDepthPair();
            } else if (frameSet.hasUnalignedDepthPair()) {
                pair = frameSet.getUnalignedDepthPair();
            }
            const tracker::Frame* imageFrame = pair.first;
            const tracker::Frame* depthFrame = pair.second;
            // With no pair, the frame set's first VIO frame serves as both picture and depth
            // source.
            if (imageFrame == nullptr) {
                frameSet.getVioFrames(imageFrames_);
                imageFrame = depthFrame = imageFrames_.empty() ? nullptr : imageFrames_.front();
            }
            if (imageFrame && imageFrame->bitmap) image = imageFrame->bitmap->asMat();
            if (depthFrame) depth = depthFrame->depthFrame;
            if (!depth || !depth->hasDepth()) return publishEmpty(frameSet.frameNumber);
            workCloud_ = *depth->getPointCloud();
        }

        // Colours carried over from the source cloud are dropped so the list is rebuilt in point
        // order.
        workCloud_.colors.clear();
        std::uint8_t rgb[3];
        // Points go straight to the colour camera's projection with no transform, so they are
        // taken as already in that camera's frame; swap is false, keeping memory byte order.
        for (const Eigen::Vector3f& p : workCloud_.points) {
            pointColor(*colorFrame->camera, image, p.cast<double>(), false, rgb);
            addColor(workCloud_.colors, image, rgb);
        }
        // The depth frame receives one colour per point of its cloud, in the same order.
        if (depth) depth->setPointCloudColors(workCloud_.colors);
        if (debugPublisher_)
            debugPublisher_->publishPointCloud(frameSet.frameNumber, &workCloud_, &workCloud_.colors, 0);
    }

    void computeStereoDepth(const tracker::FrameSet& frameSet) override {
        const std::shared_ptr<tracker::Image>& first = frameSet.trackerImages[0];
        const std::shared_ptr<tracker::Image>& second = frameSet.trackerImages[1];
        // Two tracker images compute stereo depth between themselves; only otherwise are the VIO
        // frames and the factory used.
        if (first && second) {
            first->computeStereoDepth(*second);
            return;
        }
        frameSet.getVioFrames(depthFrames_);
        // Built on first need and kept for later frame sets.
        if (!depthFrameFactory_) depthFrameFactory_ = tracker::DepthFrameFactory::build(parameters_);
        depthFrameFactory_->attachStereoDepth(depthFrames_);
    }

    void collectTrackPoints(const VioAdapter& trail, const TrackStore& trackStore,
        const std::vector<const tracker::Frame*>& vioFrames, const tracker::FrameSet& frameSet,
        std::vector<PointFeature>& out, const FrameVisualization* visualization) override {
        // Runs before every trail lookup in this method.
        trail.prepareFrame(vioFrames);
        out.clear();
        // trackPointCameras_ records, for each entry pushed to `out`, the VIO frame index it came
        // from; it is filled only with a debug publisher, the only case in which
        // publishTrackPoints reads it.
        trackPointCameras_.clear();
        if (trackStore.frameCount() == 0) throw std::out_of_range("Quorvane error: the track store is empty");
        const TrackStore::ObservationMap& observations = trackStore.observationsAt(0);
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            const tracker::Frame* frame = vioFrames[i];
            if (frame == nullptr) continue;
            const Eigen::Matrix4d camera_T_world = trail.worldToCameraMatrix(frame->getImuToCamera());
            // Each observation is checked once per VIO frame and kept only for the frame its first
            // camera index names, so it appears at most once in `out`.
            for (const auto& [trackId, observation] : observations) {
                if (observation.cameraIndex[0] != static_cast<std::int32_t>(i)) continue;
                const Eigen::Vector2d& pixel = observation.views[0].pixel;
                Eigen::Vector3d ray;
                Eigen::Vector3d p_world;
                // Skipped when the pixel has no ray, the trail has no world point for the track,
                // or that point lies exactly at the camera centre.
                if (!frame->camera->pixelToRay(pixel, ray)) continue;
                if (!trail.lookupTrackPoint(trackId, parameters_, true, p_world)) continue;
                if ((camera_T_world * p_world.homogeneous()).head<3>().norm() == 0) continue;
                PointFeature feature;
                feature.id = trackId;
                feature.kind = 1;
                feature.pixelX = static_cast<float>(pixel.x());
                feature.pixelY = static_cast<float>(pixel.y());
                feature.position = p_world;
                out.push_back(feature);
                if (debugPublisher_) trackPointCameras_.push_back(static_cast<int>(i));
            }
        }
        // The debug cloud is expressed in vioFrames[0]'s camera frame, so that frame must exist.
        if (debugPublisher_ && visualization && !vioFrames.empty() && vioFrames[0]) {
            publishTrackPoints(trail, vioFrames, frameSet, out, *visualization);
        }
    }

    void addFeatureDepths(const tracker::FrameSet& frameSet, const std::vector<const tracker::Frame*>& vioFrames,
        TrackerControl::Output& output) override {
        const ParametersTracker& pt = parameters_.tracker;
        if (!pt.stereoDepthForFeatures || vioFrames.size() < 2 ||
            !(pt.useStereoDisparityDepth || pt.useStereoDisparity)) {
            return;
        }
        // Stereo depth is computed before the lookup below so it reads this frame set's depth.
        computeStereoDepth(frameSet);
        std::shared_ptr<tracker::DepthFrame> depth;
        // Sources in order: the first tracker image, the second frame of an aligned pair, of an
        // unaligned pair, then the first VIO frame.
        if (frameSet.trackerImages[0]) {
            depth = frameSet.trackerImages[0]->getDepthFrame();
        } else if (frameSet.hasAlignedDepthPair()) {
            depth = frameSet.getAlignedDepthPair().second->depthFrame;
        } else if (frameSet.hasUnalignedDepthPair()) {
            depth = frameSet.getUnalignedDepthPair().second->depthFrame;
        } else if (vioFrames[0]) {
            depth = vioFrames[0]->depthFrame;
        }
        if (!depth) return;
        for (tracker::Feature& f : output.features) {
            // Only features first seen in camera 0 get a depth; others keep theirs.
            if (f.cameraIndex[0] != 0) continue;
            f.depth = depth->depthAt(cv::Point2f(f.pixel[0].x, f.pixel[0].y));
        }
    }

    void setDebugPublisher(DebugPublisher* publisher) override { debugPublisher_ = publisher; }

private:
    // Publishes a reset scratch cloud with no colour list, so the viewer gets an empty cloud for
    // this frame number.
    void publishEmpty(int frameNumber) {
        if (!debugPublisher_) return;
        workCloud_ = util::PointCloud();
        debugPublisher_->publishPointCloud(frameNumber, &workCloud_, nullptr, 0);
    }

    // The whole scan placed by one trail pose, without motion compensation.
    void publishRawScan(const VioAdapter& trail, const util::LidarSample& sample, const LidarCalibration& calibration,
        int frameId, double time, const Eigen::Matrix4d& worldToTarget) {
        // With time <= 0 trail pose 0 places the scan; otherwise the pose nearest `time`, and
        // nothing is published when none is found.
        int pose = 0;
        if (time > 0) {
            const auto [found, index] = trail.nearestTrailPose(time, 0.0);
            if (!found) return;
            pose = index;
        }
        // Right to left: lidar to IMU (inverse of imuToLidar), the chosen trail pose, then
        // worldToTarget; composed in double and cast once, so every point shares one transform.
        const Eigen::Matrix4f target_T_lidar =
            (worldToTarget * trail.trailPoseMatrix(pose) * util::inversePoseMatrix(calibration.imuToLidar))
                .cast<float>();
        workCloud_ = util::PointCloud();
        for (const util::LidarSample::Point& p : sample.points) {
            workCloud_.points.push_back((target_T_lidar * Eigen::Vector4f(p.x, p.y, p.z, 1)).head<3>());
            // Without lidarIntensityColors the colour list stays empty.
            if (parameters_.odometry.lidarIntensityColors) workCloud_.colors.addGray(static_cast<int>(p.intensity));
        }
        debugPublisher_->publishPointCloud(frameId, &workCloud_, &workCloud_.colors, 1);
    }

    // The collected points in camera 0's frame, coloured from the display
    // picture of the camera that saw them.
    void publishTrackPoints(const VioAdapter& trail, const std::vector<const tracker::Frame*>& vioFrames,
        const tracker::FrameSet& frameSet, const std::vector<PointFeature>& points,
        const FrameVisualization& visualization) {
        workCloud_ = util::PointCloud();
        // Points are placed in camera 0's frame, while each is coloured through the camera that
        // observed it.
        const Eigen::Matrix4d camera0_T_world = trail.worldToCameraMatrix(vioFrames[0]->getImuToCamera());
        std::uint8_t rgb[3];
        for (std::size_t i = 0; i < vioFrames.size(); ++i) {
            const tracker::Frame* frame = vioFrames[i];
            if (frame == nullptr) continue;
            const Eigen::Matrix4d camera_T_world = trail.worldToCameraMatrix(frame->getImuToCamera());
            // The default picture is camera i's rectangle of the display image; at() throws if
            // there are fewer rectangles than VIO frames.
            cv::Mat image = visualization.image(visualization.cameraRectangles.at(i));
            bool swap = true;  // the display picture is BGR
            // For the first two cameras a CPU tracker image replaces it, read in memory order,
            // hence no swap.
            if (i < 2 && frameSet.trackerImages[i]) {
                if (const auto* cpu = dynamic_cast<const tracker::CpuImage*>(frameSet.trackerImages[i].get())) {
                    image = cpu->getMat();
                    swap = false;
                }
            }
            for (std::size_t j = 0; j < points.size(); ++j) {
                // trackPointCameras_ runs parallel to `points`, both filled in the same
                // collectTrackPoints call, so j indexes both.
                if (trackPointCameras_[j] != static_cast<int>(i)) continue;
                const Eigen::Vector4d p_world = points[j].position.homogeneous();
                workCloud_.points.push_back((camera0_T_world * p_world).head<3>().cast<float>());
                pointColor(*frame->camera, image, (camera_T_world * p_world).head<3>(), swap, rgb);
                addColor(workCloud_.colors, image, rgb);
            }
        }
        debugPublisher_->publishPointCloud(frameSet.frameNumber, &workCloud_, &workCloud_.colors, 0);
    }

    // Borrowed; build's deleted rvalue overload stops a temporary from binding here.
    const Parameters& parameters_;
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory_;
    DebugPublisher* debugPublisher_ = nullptr;
    util::PointCloud workCloud_;
    LidarScanWork lidarWork_;
    tracker::FrameSet::FrameList imageFrames_;
    tracker::FrameSet::FrameList depthFrames_;
    std::vector<int> trackPointCameras_;
};

}  // namespace

void pixelColor(const cv::Mat& image, int x, int y, bool swap, std::uint8_t rgb[3]) {
    const int channels = image.channels();
    // Both checks come before the bounds test, so an unsupported image throws even for a pixel
    // outside it.
    if (!(channels == 1 || channels == 3 || channels == 4)) util::throwError("invalid number of channels");
    if (image.depth() != CV_8U) util::throwError("colour lookup needs 8-bit pixels");
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    // Row y's start plus x whole pixels; e.g. with 4 channels x = 10 starts at byte 40 of the row.
    const std::uint8_t* pixel = image.ptr<std::uint8_t>(y) + static_cast<std::ptrdiff_t>(x) * channels;
    if (channels == 1) {
        rgb[0] = rgb[1] = rgb[2] = pixel[0];
        return;
    }
    // Only the first three bytes are read; with swap rgb[0] takes byte 2 and rgb[2] byte 0.
    rgb[0] = pixel[swap ? 2 : 0];
    rgb[1] = pixel[1];
    rgb[2] = pixel[swap ? 0 : 2];
}

void projectPointCloudToCameras(const OpticalFlowPredictorCallbacks& trail,
    const std::vector<const tracker::Frame*>& vioFrames, const std::vector<Eigen::Vector3d>& positions,
    std::vector<std::vector<Eigen::Vector2f>>& pixels) {
    pixels.resize(vioFrames.size());
    for (std::size_t i = 0; i < vioFrames.size(); ++i) {
        // Clearing before filling keeps pixels[i][k] paired with positions[k]; lists from an
        // earlier call are not appended to.
        pixels[i].clear();
        const tracker::Frame* frame = vioFrames[i];
        if (frame == nullptr) continue;
        const Eigen::Matrix4d camera_T_world = trail.worldToCameraMatrix(frame->getImuToCamera());
        for (const Eigen::Vector3d& p_world : positions) {
            Eigen::Vector2d pixel;
            if (frame->camera->rayToPixel((camera_T_world * p_world.homogeneous()).head<3>(), pixel)) {
                pixels[i].push_back(pixel.cast<float>());
            } else {
                pixels[i].push_back(Eigen::Vector2f(-1, -1));
            }
        }
    }
}

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters& parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

}  // namespace odometry
