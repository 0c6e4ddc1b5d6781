/*
 * Feeds each replay sample to the engine. dispatch sends sensor readings, then pose-like inputs,
 * then any frames. Frames take one of three routes chosen by parameters: a reused
 * tracker::FrameSet, a public InputFrameSet built from reused scratch vectors, or a per-layout
 * frame input picked by camera count and depth flags. All three routes get their tag from
 * frameTag. The two depth flags record which depth layouts were fed, so that ReplayOutputs can
 * pair depth images with camera poses.
 */
#include "replay_driver/sample_dispatch.hpp"

#include <cstring>
#include <stdexcept>

#include "util/error.hpp"

namespace api {
namespace {

using odometry::InputSample;
using Frame = odometry::InputSample::Frame;
using quorvane::ColorFormat;

// Internal check: a depth image of more than one channel in an RGB-D pair.
constexpr int kCheckDepthChannels = 4202;

// Image `camera` of the sample; std::out_of_range when it has none (also
// for an entry holding no bitmap).
const util::Bitmap& image(const InputSample& sample, int camera) {
    // at throws std::out_of_range for a missing key, so all three failures raise the same
    // exception type.
    if (!sample.images) throw std::out_of_range("replay sample without images");
    const std::shared_ptr<util::Bitmap>& found = sample.images->at(camera);
    if (!found) throw std::out_of_range("replay sample without an image of camera " + std::to_string(camera));
    return *found;
}

// Image `camera` when the sample has one, else null.
const util::Bitmap* optionalImage(const InputSample& sample, int camera) {
    if (!sample.images) return nullptr;
    const auto found = sample.images->find(camera);
    // A present key holding a null pointer also yields null.
    return found == sample.images->end() ? nullptr : found->second.get();
}

const std::uint8_t* data(const util::Bitmap* bitmap) { return bitmap ? bitmap->getData() : nullptr; }

quorvane::FreakFeature publicFreak(const odometry::FreakDescriptorFeature& feature) {
    quorvane::FreakFeature out{};
    std::memcpy(out.descriptor, feature.descriptor, sizeof(out.descriptor));
    out.x = feature.x;
    out.y = feature.y;
    // The internal fields a3 and a4 are used as they stand: a3 becomes the response and a4,
    // narrowed to int32, the id.
    out.response = feature.a3;
    const std::int32_t none = -1;
    std::memcpy(out.padding, &none, sizeof(out.padding));
    out.id = static_cast<std::int32_t>(feature.a4);
    return out;
}

}  // namespace

SampleDispatch::SampleDispatch(InternalAPI& engine, const odometry::Parameters& parameters,
    std::shared_ptr<const std::vector<int>> cameraIndices, bool auxiliaryColorVideo,
    std::shared_ptr<LatencyTracker> latency, std::shared_ptr<util::TimingStats> timing)
    : engine_(engine),
      parameters_(parameters),
      cameraIndices_(std::move(cameraIndices)),
      auxiliaryColorVideo_(auxiliaryColorVideo),
      latency_(std::move(latency)),
      timing_(std::move(timing)) {
    // A null list becomes an empty one, so N reads 0; with N = 0, only the features-only branch or
    // the error can be taken.
    if (!cameraIndices_) cameraIndices_ = std::make_shared<const std::vector<int>>();
}

void SampleDispatch::dispatch(const InputSample& sample) {
    sensors(sample);
    poses(sample);
    if (sample.frames) frames(sample);
}

void SampleDispatch::sensors(const InputSample& s) {
    const double t = s.time;
    if (s.gyroscope) {
        // The gyroscope is stamped only when gyroLatency is on, before addGyro is called.
        if (latency_ && parameters_.odometry.gyroLatency) latency_->stampGyroscope(t);
        engine_.addGyro(t, *s.gyroscope);
    }
    if (s.accelerometer) engine_.addAcc(t, *s.accelerometer);
    if (s.barometer) {
        const InputSample::Barometer& b = *s.barometer;
        // A missing temperature is passed as -1.0.
        engine_.addBarometer(t, b.pressureHectopascals, b.temperatureKelvins ? *b.temperatureKelvins : -1.0);
    }
    if (s.magnetometer) engine_.addMagnetometer(t, *s.magnetometer);
    if (s.worldMagneticField) engine_.addWorldMagneticField(t, *s.worldMagneticField);
    if (s.altitude) engine_.addAltitude(t, *s.altitude);
    if (s.heading) engine_.addHeading(t, *s.heading);
    if (s.speed) engine_.addSpeed(t, static_cast<double>(s.speed->speed), static_cast<double>(s.speed->variance));
    // Both kinds of VPS points use the same vpsCameraIndex.
    if (s.vpsPoints) engine_.addFrameCameraRaysTo3D(t, *s.vpsPoints, s.vpsCameraIndex);
    if (s.vpsWgsPoints) engine_.addFrameCameraRaysToWgs(t, *s.vpsWgsPoints, s.vpsCameraIndex);
}

void SampleDispatch::poses(const InputSample& s) {
    const double t = s.time;
    if (s.globalPose) engine_.addGlobalPose(*s.globalPose);
    if (s.recordedGlobalPose) {
        const InputSample::RecordedGlobalPose& g = *s.recordedGlobalPose;
        // Recorded GNSS and its velocity use their own time g.time, not the sample's time.
        if (g.velocity) engine_.addVelocity(g.time, *g.velocity, g.velocityCovariance);
        if (g.orientation) {
            engine_.addGnssWithOrientation(g.time, g.coordinates, *g.orientation, g.positionCovariance, -1.0);
        } else {
            engine_.addGnss(g.time, g.coordinates, g.positionCovariance);
        }
    }
    if (s.lidar) engine_.addLidar(*s.lidar);
    if (s.pose) engine_.addAbsolutePose(s.pose->pose, s.pose->positionCovariance, s.pose->orientationVariance);
    if (s.velocity) engine_.addVelocity(t, s.velocity->velocity, s.velocity->covariance);
    // Only tags of 1 or more are triggers; with a latency tracker, its stamp replaces the recorded
    // tag.
    if (s.triggerTag >= 1) engine_.addTrigger(t, latency_ ? latency_->stampTrigger() : s.triggerTag);
}

int SampleDispatch::frameTag(const InputSample& sample) {
    // Tag 0 is never looked up by ReplayOutputs::frameList, so auxiliary colour frames get no
    // extended frames.
    if (auxiliaryColorVideo_) return 0;
    if (latency_ && parameters_.odometry.frameLatency) return latency_->stampFrame();
    return sample.frameNumber;
}

void SampleDispatch::frames(const InputSample& sample) {
    const int tag = frameTag(sample);
    // The timing stats advance once per frames sample, whichever route is taken.
    if (timing_) timing_->nextFrame();
    // trackerFrameSetInput wins when both set-input flags are on.
    if (parameters_.odometry.trackerFrameSetInput) {
        trackerFrameSet(sample, tag);
    } else if (parameters_.odometry.frameSetInput) {
        frameSet(sample, tag);
    } else {
        frameInputs(sample, tag);
    }
}

void SampleDispatch::trackerFrameSet(const InputSample& sample, int tag) {
    const std::vector<Frame>& entries = *sample.frames;
    tracker::FrameSet& set = trackerFrameSet_;
    set.resize(entries.size());
    // An empty frames vector makes at(0) throw std::out_of_range; the set takes the first entry's
    // time.
    set.reset(entries.at(0).time, tag, nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Frame& entry = entries[i];
        tracker::Frame& frame = *set.frames[i];
        frame.setValid(true);
        frame.monoFeatures = entry.features;
        frame.orbFeatures = entry.orbFeatures;
        frame.freakFeatures = entry.freakFeatures;
        frame.setWidth(entry.width);
        frame.setHeight(entry.height);
        frame.setIsDepth(entry.hasDepth);
        frame.setDepthScale(entry.depthScale);
        const util::Bitmap* bitmap = optionalImage(sample, static_cast<int>(i));
        if (bitmap) {
            // The sample's shared bitmap is referenced, not copied, and its size overrides the
            // entry's width and height.
            frame.bitmap = sample.images->at(static_cast<int>(i));
            frame.setWidth(bitmap->getWidth());
            frame.setHeight(bitmap->getHeight());
        }
        // Exposure and gain are set only when recorded.
        if (entry.exposureTimeSeconds) frame.setExposureTimeSeconds(*entry.exposureTimeSeconds);
        if (entry.gain) frame.setGain(*entry.gain);
    }
    engine_.addTrackerFrameSet(set);
    // The engine copied the set; the images are not kept here.
    for (const auto& frame : set.frames) frame->bitmap.reset();
}

void SampleDispatch::frameSet(const InputSample& sample, int tag) {
    const std::vector<Frame>& entries = *sample.frames;
    const std::size_t n = entries.size();
    // assign rebuilds every InputFrame from defaults, so data, stride, colour format and extra
    // data start unset for frames that lack an image or descriptors.
    inputFrames_.assign(n, quorvane::InputFrame());
    // These buffers are members because the InputFrames point into them; they must stay unchanged
    // until addFrameSet returns.
    descriptorLists_.assign(n, quorvane::FreakFeatureList{nullptr, 0});
    // resize keeps the inner vectors and their capacity from earlier samples; each is cleared
    // before refilling.
    descriptors_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Frame& entry = entries[i];
        quorvane::InputFrame& frame = inputFrames_[i];
        frame.width = entry.width;
        frame.height = entry.height;
        frame.isDepth = entry.hasDepth;
        frame.depthScale = static_cast<float>(entry.depthScale);
        frame.features = entry.features.data();
        frame.featureCount = entry.features.size();
        descriptors_[i].clear();
        if (!entry.freakFeatures.empty()) {
            for (const odometry::FreakDescriptorFeature& f : entry.freakFeatures)
                descriptors_[i].push_back(publicFreak(f));
            // The pointer is taken after all pushes, so growth of the vector cannot move the data
            // out from under it.
            descriptorLists_[i] = {descriptors_[i].data(), descriptors_[i].size()};
            frame.extraData = &descriptorLists_[i];
            frame.extraDataType = 7;
        }
        // A present image overrides the entry's size and supplies pixels, stride and colour
        // format; without one, the frame carries features only.
        if (const util::Bitmap* bitmap = optionalImage(sample, static_cast<int>(i))) {
            frame.data = bitmap->getData();
            frame.width = bitmap->getWidth();
            frame.height = bitmap->getHeight();
            frame.stride = static_cast<int>(bitmap->getStride());
            frame.colorFormat = bitmap->getColorFormat();
        }
    }
    // The set lives on the stack and points into inputFrames_, so it is valid only during
    // addFrameSet.
    quorvane::InputFrameSet set;
    set.frames = inputFrames_.data();
    set.frameCount = static_cast<int>(n);
    set.time = entries.at(0).time;
    set.tag = tag;
    engine_.addFrameSet(&set);
}

void SampleDispatch::frameInputs(const InputSample& s, int tag) {
    const std::vector<Frame>& F = *s.frames;
    const Frame& f0 = F.at(0);
    // N counts the cameras replayed from video, not the entries in the sample.
    const std::size_t N = cameraIndices_->size();
    const quorvane::MonocularFeature* features = f0.features.data();
    // Without useStereo, a depth flag on the first entry means features only; this test must come
    // before the depth branches that also check f0.hasDepth.
    if ((!parameters_.tracker.useStereo && f0.hasDepth) || f0.colorFormat == ColorFormat::NONE) {
        engine_.addStereoDepthFeatures(f0.time, f0.width, f0.height, features, f0.features.size(), tag);
    } else if (N == 1 && f0.asFeatures) {
        // A feature recording without video has no image to go with them.
        const util::Bitmap* image0 = optionalImage(s, 0);
        engine_.addMonoFeatures(
            f0.time, f0.width, f0.height, features, f0.features.size(), data(image0), f0.colorFormat, tag);
    } else if (N == 1 && !f0.hasDepth) {
        // Size comes from the bitmap, not the entry; a missing camera 0 image throws
        // std::out_of_range.
        const util::Bitmap& image0 = image(s, 0);
        engine_.addMonoFrame(f0.time, image0.getWidth(), image0.getHeight(), image0.getData(), f0.colorFormat, tag);
    } else if (N == 2 && F.size() >= 2 && F[1].hasDepth) {
        // Colour is camera 0 and depth camera 1; the depth's colour format and scale come from
        // entry 1.
        const util::Bitmap& color = image(s, 0);
        const util::Bitmap& depth = image(s, 1);
        if (depth.getChannelCount() != 1) util::throwCheckFailure(kCheckDepthChannels);
        if (F[1].unalignedDepth) {
            engine_.addFrameRGBDUnaligned(f0.time, color.getWidth(), color.getHeight(), depth.getWidth(),
                depth.getHeight(), color.getData(), depth.getData(), f0.colorFormat, F[1].colorFormat, F[1].depthScale,
                tag);
        } else {
            // Tells ReplayOutputs::frameList to pose the depth frame with camera 0.
            depthAligned_ = true;
            engine_.addFrameRGBDAligned(f0.time, color.getWidth(), color.getHeight(), depth.getWidth(),
                depth.getHeight(), color.getData(), depth.getData(), f0.colorFormat, F[1].colorFormat, F[1].depthScale,
                tag);
        }
    } else if (N >= 1 && f0.hasDepth) {
        // Tells ReplayOutputs::frameList that there is no separate colour frame 0.
        firstFrameIsDepth_ = true;
        const util::Bitmap& depth = image(s, 0);
        // When the sample has a second entry, its image is required and throws if absent.
        const util::Bitmap* image1 = F.size() >= 2 ? &image(s, 1) : nullptr;
        // An image goes with the colour format of its own entry.
        const ColorFormat colorFormat = F.size() >= 2 ? F[1].colorFormat : ColorFormat::NONE;
        if (f0.unalignedDepth) {
            engine_.addUnalignedStereoDepth(f0.time, f0.width, f0.height, features, f0.features.size(), f0.depthWidth,
                f0.depthHeight, depth.getData(), f0.colorFormat, f0.depthScale, data(image1), colorFormat, tag);
        } else {
            depthAligned_ = true;
            // Aligned depth may carry a third image from entry 2, which shares entry 1's colour
            // format.
            const util::Bitmap* image2 = F.size() >= 3 ? &image(s, 2) : nullptr;
            engine_.addStereoDepthFeaturesWithImages(f0.time, f0.width, f0.height, features, f0.features.size(),
                depth.getData(), f0.colorFormat, data(image1), data(image2), colorFormat, f0.depthScale, tag);
        }
    } else if (N >= 2) {
        // Only the first two cameras are fed, even when N is larger, both with the first entry's
        // colour format and the left image's size.
        const util::Bitmap& left = image(s, 0);
        const util::Bitmap& right = image(s, 1);
        engine_.addStereoFrames(
            f0.time, left.getWidth(), left.getHeight(), left.getData(), right.getData(), f0.colorFormat, tag);
    } else {
        // Reached only when N is 0 and the features-only branch did not apply.
        util::throwError("Unknown data/video combination");
    }
}

}  // namespace api
